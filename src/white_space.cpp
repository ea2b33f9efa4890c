#include "white_space.hpp"

#include <optional>

#include "utf8.hpp"

namespace orvo {

namespace {

// The white space characters beyond ASCII (U+2000 to U+200A as a range).
bool isWideWhiteSpace(char32_t c) {
  return c == U'\u0085' || c == U'\u00A0' || c == U'\u1680' ||
         (c >= U'\u2000' && c <= U'\u200A') || c == U'\u2028' ||
         c == U'\u2029' || c == U'\u202F' || c == U'\u205F' || c == U'\u3000';
}

// Length in bytes of the white space character at the start of text, or 0
// when there is none. Read through the UTF-8 decoder, so a byte that is not
// part of a valid encoding is never white space.
std::size_t whiteSpaceLength(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  const char first = text.front();
  if (first == ' ' || (first >= '\t' && first <= '\r')) {
    return 1;
  }
  if (static_cast<unsigned char>(first) < 0x80U) {
    return 0;
  }
  const std::optional<Utf8Character> character = readUtf8Character(text);
  return character && isWideWhiteSpace(character->codePoint) ? character->length
                                                             : 0;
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

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

}  // namespace orvo
