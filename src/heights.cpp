#include "heights.hpp"

namespace orvo {

namespace {

std::optional<unsigned> hexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return static_cast<unsigned>(c - '0');
  }
  if (c >= 'a' && c <= 'f') {
    return static_cast<unsigned>(c - 'a' + 10);
  }
  if (c >= 'A' && c <= 'F') {
    return static_cast<unsigned>(c - 'A' + 10);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> heightNumber(std::string_view height) {
  if (!height.starts_with("0x") && !height.starts_with("0X")) {
    return std::nullopt;
  }
  const std::string_view digits = height.substr(2);
  if (digits.empty()) {
    return std::nullopt;
  }
  // By the value, not the number of digits: a padded height is the same
  // number. Below heightLimit before each step, so the next cannot wrap.
  std::uint64_t number = 0;
  for (const char c : digits) {
    const std::optional<unsigned> digit = hexDigit(c);
    if (!digit) {
      return std::nullopt;
    }
    number = number * 16 + *digit;
    if (number >= heightLimit) {
      return std::nullopt;
    }
  }
  return number;
}

std::optional<std::uint64_t> blocksBehind(const HeightTexts& heights) {
  const std::optional<std::uint64_t> local = heightNumber(heights.local);
  const std::optional<std::uint64_t> live = heightNumber(heights.live);
  if (!local || !live) {
    return std::nullopt;
  }
  return *live > *local ? *live - *local : 0;
}

}  // namespace orvo
