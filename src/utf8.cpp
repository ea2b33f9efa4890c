#include "utf8.hpp"

namespace orvo {

namespace {

// What a lead byte says of its sequence: the length, the payload bits of
// the lead, and the range of the second byte.
struct SequenceShape {
  std::size_t length = 0;
  char32_t payload = 0;
  unsigned secondLow = 0x80U;
  unsigned secondHigh = 0xBFU;
};

// The well-formed sequences of the Unicode standard (its table 3-7): the
// narrower ranges of the second byte rule out overlong forms (after 0xE0
// and 0xF0), surrogates (after 0xED) and values beyond U+10FFFF (after
// 0xF4); 0xC0, 0xC1 and 0xF5 and up begin nothing.
std::optional<SequenceShape> shapeOf(unsigned lead) {
  if (lead >= 0xC2U && lead <= 0xDFU) {
    return SequenceShape{2, lead & 0x1FU};
  }
  if (lead >= 0xE0U && lead <= 0xEFU) {
    return SequenceShape{3, lead & 0x0FU, lead == 0xE0U ? 0xA0U : 0x80U,
                         lead == 0xEDU ? 0x9FU : 0xBFU};
  }
  if (lead >= 0xF0U && lead <= 0xF4U) {
    return SequenceShape{4, lead & 0x07U, lead == 0xF0U ? 0x90U : 0x80U,
                         lead == 0xF4U ? 0x8FU : 0xBFU};
  }
  return std::nullopt;
}

}  // namespace

std::optional<Utf8Character> readUtf8Character(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  const auto lead = static_cast<unsigned char>(text.front());
  if (lead < 0x80U) {
    return Utf8Character{lead, 1};
  }
  const std::optional<SequenceShape> shape = shapeOf(lead);
  if (!shape || text.size() < shape->length) {
    return std::nullopt;
  }
  char32_t codePoint = shape->payload;
  for (std::size_t i = 1; i < shape->length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const unsigned low = i == 1 ? shape->secondLow : 0x80U;
    const unsigned high = i == 1 ? shape->secondHigh : 0xBFU;
    if (byte < low || byte > high) {
      return std::nullopt;
    }
    codePoint = (codePoint << 6U) | (byte & 0x3FU);
  }
  return Utf8Character{codePoint, shape->length};
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::optional<Utf8Character> character =
        readUtf8Character(text.substr(i));
    if (!character) {
      return false;
    }
    i += character->length;
  }
  return true;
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
