#include "white_space.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace orvo {
namespace {

struct TrimCase {
  std::string input;
  std::string expected;
};

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const std::vector<TrimCase> cases = {
      {"", ""},
      {"Up 5 minutes", "Up 5 minutes"},
      {" \t\n\v\f\rUp 5 minutes\r\n", "Up 5 minutes"},
      {"   ", ""},
      // U+0085, U+00A0, U+1680, U+2000, U+200A, U+2028, U+2029, U+202F,
      // U+205F, U+3000 at the ends; inner ones stay.
      {"\xC2\x85\xC2\xA0\xE1\x9A\x80x\xE2\x80\x80y\xE2\x80\x8A",
       "x\xE2\x80\x80y"},
      {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF"
       "addr"
       "\xE2\x81\x9F\xE3\x80\x80",
       "addr"},
      // Not white space: U+200B (zero width space), U+180E, U+FEFF.
      {"\xE2\x80\x8B"
       "a"
       "\xE1\xA0\x8E",
       "\xE2\x80\x8B"
       "a"
       "\xE1\xA0\x8E"},
      {"\xEF\xBB\xBF"
       "a",
       "\xEF\xBB\xBF"
       "a"},
      // Bytes that are not valid UTF-8 are never white space: a lone
      // continuation byte, a truncated NBSP, an overlong blank.
      {" \x85 ", "\x85"},
      {"a\xC2", "a\xC2"},
      {"\xC0\xA0"
       "a",
       "\xC0\xA0"
       "a"},
      // Truncated sequences right before white space.
      {"\xE2\x80 ", "\xE2\x80"},
  };
  for (const TrimCase& c : cases) {
    EXPECT_EQ(trimWhiteSpace(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(SplitFields, SplitsAtRunsOfWhiteSpace) {
  using Fields = std::vector<std::string_view>;
  EXPECT_EQ(splitFields(""), Fields{});
  EXPECT_EQ(splitFields(" \t "), Fields{});
  EXPECT_EQ(splitFields(" 0xabc]  --x\xC2\xA0y\n"),
            (Fields{"0xabc]", "--x", "y"}));
  EXPECT_EQ(splitFields("a\xC2"
                        "b c"),
            (Fields{"a\xC2"
                    "b",
                    "c"}));
}

TEST(SplitLines, SplitsAtLineFeedsOnly) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(splitLines(""), Lines{});
  EXPECT_EQ(splitLines("one"), Lines{"one"});
  EXPECT_EQ(splitLines("one\n"), Lines{"one"});
  EXPECT_EQ(splitLines("one\n\n two\r\nthree"),
            (Lines{"one", "", " two\r", "three"}));
}

}  // namespace
}  // namespace orvo
