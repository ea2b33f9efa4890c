#include "utf8.hpp"

namespace orvo {

std::optional<Utf8Character> readUtf8Character(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  const auto lead = static_cast<unsigned char>(text.front());
  if (lead < 0x80U) {
    return Utf8Character{lead, 1};
  }
  // The well-formed sequences of the Unicode standard (table 3-7): the lead
  // byte gives the length and its payload bits, and narrows the range of
  // the second byte, which rules out overlong forms, surrogates and values
  // beyond U+10FFFF.
  std::size_t length = 0;
  char32_t codePoint = 0;
  unsigned secondLow = 0x80U;
  unsigned secondHigh = 0xBFU;
  if (lead >= 0xC2U && lead <= 0xDFU) {
    length = 2;
    codePoint = lead & 0x1FU;
  } else if (lead >= 0xE0U && lead <= 0xEFU) {
    length = 3;
    codePoint = lead & 0x0FU;
    secondLow = lead == 0xE0U ? 0xA0U : secondLow;
    secondHigh = lead == 0xEDU ? 0x9FU : secondHigh;
  } else if (lead >= 0xF0U && lead <= 0xF4U) {
    length = 4;
    codePoint = lead & 0x07U;
    secondLow = lead == 0xF0U ? 0x90U : secondLow;
    secondHigh = lead == 0xF4U ? 0x8FU : secondHigh;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const unsigned low = i == 1 ? secondLow : 0x80U;
    const unsigned high = i == 1 ? secondHigh : 0xBFU;
    if (byte < low || byte > high) {
      return std::nullopt;
    }
    codePoint = (codePoint << 6U) | (byte & 0x3FU);
  }
  return Utf8Character{codePoint, length};
}

std::string replaceInvalidUtf8(std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (const std::optional<Utf8Character> character =
            readUtf8Character(text.substr(i))) {
      out.append(text.substr(i, character->length));
      i += character->length;
    } else {
      out.append(kReplacement);
      ++i;
    }
  }
  return out;
}

}  // namespace orvo
