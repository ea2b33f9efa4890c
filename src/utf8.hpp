#pragma once

// Reading a text as UTF-8, the one way the program does it: for white space
// (white_space.hpp) and for the texts it hands to a JSON reader. Texts from
// outside (Docker, the nodes, the user) can hold any bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvo {

struct Utf8Character {
  char32_t codePoint = 0;
  std::size_t length = 0;  // in bytes, 1 to 4
};

// The character encoded at the start of `text`, or nullopt when the text is
// empty or does not start with a valid encoding: a stray continuation byte,
// a truncated sequence, an overlong form, a surrogate (U+D800 to U+DFFF) or
// a value beyond U+10FFFF.
std::optional<Utf8Character> readUtf8Character(std::string_view text);

// True when the whole text is valid UTF-8 (the empty text is).
bool isValidUtf8(std::string_view text);

// The text with each byte that is not part of a valid encoding replaced by
// U+FFFD (one per byte); valid characters, controls included, stay as they
// are.
std::string replaceInvalidUtf8(std::string_view text);

}  // namespace orvo
