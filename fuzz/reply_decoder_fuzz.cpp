// libFuzzer target for the reply decoder (decodeReply). Each input is one
// reply body. Checked on every input, an abort on any violation, so libFuzzer
// keeps the input as a finding:
//   - the outcome is exactly one of a height or an error: a height is never
//     empty and is valid UTF-8, an error always has a text;
//   - the outcome does not depend on how the body arrives: in one piece, cut
//     in two at every boundary (at evenly spread ones for long bodies), one
//     byte at a time, and cut at several boundaries picked from the input;
//   - once the first value gave a height or "no result in response",
//     anything sent after the body changes nothing.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "outcome.hpp"
#include "reply_decoder.hpp"

namespace {

using orvo::Expected;
using orvo::test::outcome;

[[noreturn]] void violated(const char* property, const std::string& expected,
                           const std::string& got) {
  static_cast<void>(std::fprintf(
      stderr, "property violated: %s\n  expected: %s\n  got:      %s\n",
      property, expected.c_str(), got.c_str()));
  std::abort();
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool isValidUtf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t extra = 0;
    char32_t c = 0;
    char32_t least = 0;
    if (lead < 0x80U) {
      ++pos;
      continue;
    }
    if (lead >= 0xC2U && lead <= 0xDFU) {
      extra = 1;
      c = lead & 0x1FU;
      least = 0x80;
    } else if (lead >= 0xE0U && lead <= 0xEFU) {
      extra = 2;
      c = lead & 0x0FU;
      least = 0x800;
    } else if (lead >= 0xF0U && lead <= 0xF4U) {
      extra = 3;
      c = lead & 0x07U;
      least = 0x10000;
    } else {
      return false;
    }
    if (pos + extra >= text.size()) {
      return false;
    }
    for (std::size_t i = 1; i <= extra; ++i) {
      const auto next = static_cast<unsigned char>(text[pos + i]);
      if ((next & 0xC0U) != 0x80U) {
        return false;
      }
      c = (c << 6U) | (next & 0x3FU);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      return false;
    }
    pos += extra + 1;
  }
  return true;
}

void checkOutcome(const Expected<std::string>& decoded) {
  if (decoded) {
    if (decoded.value().empty()) {
      violated("a height is never empty", "a non-empty height", "");
    }
    if (!isValidUtf8(decoded.value())) {
      violated("a height is valid UTF-8", "valid UTF-8", decoded.value());
    }
  } else if (decoded.error().text.empty()) {
    violated("an error has a text", "a text", "");
  }
}

// `body` cut before each of the ascending positions in `cuts`.
std::vector<std::string_view> cutAt(std::string_view body,
                                    const std::vector<std::size_t>& cuts) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (const std::size_t cut : cuts) {
    pieces.push_back(body.substr(start, cut - start));
    start = cut;
  }
  pieces.push_back(body.substr(start));
  return pieces;
}

void checkSameOutcome(const char* property, const std::string& expected,
                      const std::vector<std::string_view>& pieces) {
  const Expected<std::string> decoded = orvo::decodeReply(pieces);
  checkOutcome(decoded);
  const std::string got = outcome(decoded);
  if (got != expected) {
    violated(property, expected, got);
  }
}

// Every boundary of a short body is tried; a long one is cut at this many
// evenly spread boundaries, to keep each run quick.
constexpr std::size_t everyBoundaryUpTo = 512;
constexpr std::size_t spreadBoundaries = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const Expected<std::string> whole = orvo::decodeReply({body});
  checkOutcome(whole);
  const std::string expected = outcome(whole);

  const std::size_t step =
      size <= everyBoundaryUpTo ? 1 : size / spreadBoundaries + 1;
  for (std::size_t cut = 0; cut <= size; cut += step) {
    checkSameOutcome("cut in two gives the same outcome", expected,
                     cutAt(body, {cut}));
  }

  std::vector<std::string_view> bytes;
  bytes.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes.push_back(body.substr(i, 1));
  }
  checkSameOutcome("byte by byte gives the same outcome", expected, bytes);

  // Cuts picked from the input itself, so libFuzzer steers them too; empty
  // pieces (repeated cuts) are part of what is tried.
  if (size > 0) {
    std::vector<std::size_t> cuts;
    std::uint32_t seed = 2166136261U;
    for (std::size_t i = 0; i < size; ++i) {
      seed = (seed ^ data[i]) * 16777619U;
    }
    std::size_t position = 0;
    for (int i = 0; i < 8 && position <= size; ++i) {
      cuts.push_back(position);
      seed = seed * 1103515245U + 12345U;
      position += (seed >> 16U) % (size / 4 + 1);
    }
    checkSameOutcome("cut at several boundaries gives the same outcome",
                     expected, cutAt(body, cuts));
  }

  if (whole || expected == "error no result in response") {
    checkSameOutcome("what follows the first value is ignored", expected,
                     {body, R"( {"result":"0xff"} <not json)"});
  }
  return 0;
}
