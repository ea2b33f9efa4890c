#pragma once

// A value or an error text, returned by every operation that can fail; the
// caller decides whether the error is fatal, shown or ignored. (A small
// stand-in for std::expected, which not every target toolchain has yet.)

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace orvo {

struct Error {
  std::string text;
};

template <typename T>
class [[nodiscard]] Expected {
 public:
  Expected(T value)
      : state_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Expected(Error error)
      : state_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool hasValue() const { return state_.index() == 0; }
  explicit operator bool() const { return hasValue(); }

  // Only valid when hasValue() is true.
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  // Only valid when hasValue() is false.
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// Success, or an error with a text.
template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(Error error)
      : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool hasValue() const { return !error_.has_value(); }
  explicit operator bool() const { return hasValue(); }

  // Only valid when hasValue() is false.
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace orvo
