#include "heights.hpp"

namespace orvo {

namespace {

// Thirteen hexadecimal digits are 52 bits: below 2^53, the largest integer a
// JSON reader's double holds exactly.
constexpr std::size_t maxHeightDigits = 13;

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
  if (!height.starts_with("0x")) {
    return std::nullopt;
  }
  const std::string_view digits = height.substr(2);
  if (digits.empty() || digits.size() > maxHeightDigits) {
    return std::nullopt;
  }
  std::uint64_t number = 0;
  for (const char c : digits) {
    const std::optional<unsigned> digit = hexDigit(c);
    if (!digit) {
      return std::nullopt;
    }
    number = number * 16 + *digit;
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
