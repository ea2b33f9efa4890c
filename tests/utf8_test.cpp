#include "utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvo {
namespace {

TEST(ReadUtf8Character, TakesWellFormedSequencesOnly) {
  struct Case {
    std::string text;
    std::optional<char32_t> codePoint;  // none: not a valid start
    std::size_t length = 0;
  };
  const std::vector<Case> cases = {
      {"a rest", U'a', 1},
      {std::string(1, '\0'), U'\0', 1},
      {"\x7F", U'\x7F', 1},
      // The first and last code points of each length.
      {"\xC2\x80", U'\u0080', 2},
      {"\xDF\xBF", U'\u07FF', 2},
      {"\xE0\xA0\x80", U'\u0800', 3},
      {"\xEF\xBF\xBF", U'\uFFFF', 3},
      {"\xF0\x90\x80\x80", U'\U00010000', 4},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
      {"\xED\x9F\xBF", U'\uD7FF', 3},
      {"\xEE\x80\x80", U'\uE000', 3},
      {"\xC3\xB6x", U'\u00F6', 2},
      {"", std::nullopt},
      // A continuation byte without its lead.
      {"\x80", std::nullopt},
      {"\xBF", std::nullopt},
      // Overlong forms of "/" and of U+07FF, U+FFFF.
      {"\xC0\xAF", std::nullopt},
      {"\xC1\xBF", std::nullopt},
      {"\xE0\x9F\xBF", std::nullopt},
      {"\xF0\x8F\xBF\xBF", std::nullopt},
      // Surrogates, and beyond U+10FFFF.
      {"\xED\xA0\x80", std::nullopt},
      {"\xED\xBF\xBF", std::nullopt},
      {"\xF4\x90\x80\x80", std::nullopt},
      {"\xF5\x80\x80\x80", std::nullopt},
      {"\xFF", std::nullopt},
      // Truncated, or broken by a byte that is no continuation.
      {"\xE2\x82", std::nullopt},
      {"\xF0\x9F\x98", std::nullopt},
      {"\xE2\x82 ", std::nullopt},
      {"\xC3\xC3\xB6", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<Utf8Character> read = readUtf8Character(c.text);
    ASSERT_EQ(read.has_value(), c.codePoint.has_value())
        << ::testing::PrintToString(c.text);
    if (read) {
      EXPECT_EQ(read->codePoint, *c.codePoint)
          << ::testing::PrintToString(c.text);
      EXPECT_EQ(read->length, c.length) << ::testing::PrintToString(c.text);
    }
  }
}

TEST(ReplaceInvalidUtf8, ReplacesEachBadByteAndKeepsTheRest) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"0x1b4", "0x1b4"},
      // Controls and valid characters of every length stay.
      {std::string("\0\x1b[2J\x7F\xC2\x9B", 8),
       std::string("\0\x1b[2J\x7F\xC2\x9B", 8)},
      {"h\xC3\xB6he \xE2\x82\xAC \xF0\x9F\x98\x80",
       "h\xC3\xB6he \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"Up\xFF", "Up" + fffd},
      {"\x80\x80", fffd + fffd},
      // A truncated sequence gives one replacement per byte, and the
      // character after it is read afresh.
      {"\xE2\x82x", fffd + fffd + "x"},
      {"\xE2\x82\xC3\xB6", fffd + fffd + "\xC3\xB6"},
      {"a\xED\xA0\x80z", "a" + fffd + fffd + fffd + "z"},
      {"\xC0\xAF", fffd + fffd},
      // U+FFFD itself is valid and stays as it is.
      {fffd, fffd},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replaceInvalidUtf8(c.text), c.expected)
        << ::testing::PrintToString(c.text);
    // Valid exactly where nothing had to be replaced.
    EXPECT_EQ(isValidUtf8(c.text), c.text == c.expected)
        << ::testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace orvo
