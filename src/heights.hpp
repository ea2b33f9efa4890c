#pragma once

// Block heights as numbers. A height is shown and compared as the text its
// endpoint sent; only where the program must know how far apart two heights
// are does it read them as numbers, and only texts it can read exactly.

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvo {

// 2^53: the heights read as numbers are below it, and so is any distance
// between two of them.
inline constexpr std::uint64_t heightLimit = std::uint64_t{1} << 53U;

// The number a height text names when it is "0x" or "0X" and one or more
// hexadecimal digits, of either letter case, leading zeros counting for
// nothing, and its value is below 2^53 (heightLimit), so that it is exact as
// a JSON number. Anything else (no "0x", a larger value, a sign, a blank) is
// no number: nullopt.
std::optional<std::uint64_t> heightNumber(std::string_view height);

// Two height texts to compare, named so that they cannot be swapped
// unnoticed.
struct HeightTexts {
  std::string_view local;
  std::string_view live;
};

// How many blocks the local height is behind the live one: the live number
// less the local one, and 0 when the local node is ahead. Nullopt when
// either text is no number (heightNumber).
std::optional<std::uint64_t> blocksBehind(const HeightTexts& heights);

}  // namespace orvo
