#include "white_space.hpp"

#include <array>

namespace orvo {

namespace {

// The UTF-8 encodings of the white space characters beyond ASCII. Each
// begins with a lead byte, which never occurs inside another character's
// encoding, so matching them byte by byte at any position finds exactly the
// valid encoded characters.
constexpr std::array<std::string_view, 19> kWideWhiteSpace = {
    "\xC2\x85",      // U+0085
    "\xC2\xA0",      // U+00A0
    "\xE1\x9A\x80",  // U+1680
    "\xE2\x80\x80",  // U+2000 to U+200A
    "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8",  // U+2028
    "\xE2\x80\xA9",  // U+2029
    "\xE2\x80\xAF",  // U+202F
    "\xE2\x81\x9F",  // U+205F
    "\xE3\x80\x80",  // U+3000
};

// Length in bytes of the white space character at the start of text, or 0
// when there is none.
std::size_t whiteSpaceLength(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  const char first = text.front();
  if (first == ' ' || (first >= '\t' && first <= '\r')) {
    return 1;
  }
  for (const std::string_view encoded : kWideWhiteSpace) {
    if (text.starts_with(encoded)) {
      return encoded.size();
    }
  }
  return 0;
}

}  // namespace

std::string_view trimWhiteSpace(std::string_view text) {
  std::size_t begin = 0;
  while (const std::size_t length = whiteSpaceLength(text.substr(begin))) {
    begin += length;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    if (const std::size_t length = whiteSpaceLength(text.substr(i))) {
      i += length;
    } else {
      ++i;
      end = i;
    }
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t fieldStart = 0;
  bool inField = false;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t length = whiteSpaceLength(text.substr(i))) {
      if (inField) {
        fields.push_back(text.substr(fieldStart, i - fieldStart));
        inField = false;
      }
      i += length;
    } else {
      if (!inField) {
        fieldStart = i;
        inField = true;
      }
      ++i;
    }
  }
  if (inField) {
    fields.push_back(text.substr(fieldStart));
  }
  return fields;
}

}  // namespace orvo
