#include "heights.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvo {
namespace {

TEST(HeightNumber, ReadsHexadecimalQuantitiesByTheirValue) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> number;
  };
  const std::vector<Case> cases = {
      {"0x0", 0},
      {"0x1a2b", 0x1a2b},
      {"0x1A2B", 0x1a2b},
      {"0xaBcDeF", 0xabcdef},
      {"0X1", 1},
      {"0X00ff", 0xff},
      {"0x0000000000001", 1},
      // Leading zeros count for nothing, however many.
      {"0x00000000000001", 1},
      {"0x0000000000005000", 0x5000},
      {"0x" + std::string(100, '0') + "1", 1},
      {"0x00", 0},
      {"0xFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFULL},
      {"0x10000000000000", 0x10000000000000ULL},
      // 2^53 less 1 is the largest that a JSON reader's double holds
      // exactly; 2^53 and up are no number, even padded.
      {"0x1FFFFFFFFFFFFF", 0x1FFFFFFFFFFFFFULL},
      {"0x001fffffffffffff", 0x1FFFFFFFFFFFFFULL},
      {"0x20000000000000", std::nullopt},
      {"0x0020000000000000", std::nullopt},
      {"0xFFFFFFFFFFFFFFFF", std::nullopt},
      {"0x10000000000000000", std::nullopt},
      {"0x", std::nullopt},
      {"0X", std::nullopt},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"x1", std::nullopt},
      {"1a2b", std::nullopt},
      {"0x1g", std::nullopt},
      {"0x-1", std::nullopt},
      {"0x+1", std::nullopt},
      {"-0x1", std::nullopt},
      {" 0x1", std::nullopt},
      {"0x1 ", std::nullopt},
      {"0x 1", std::nullopt},
      {"0x1\n", std::nullopt},
      {std::string("0x1\0", 4), std::nullopt},
      {"0x0x1", std::nullopt},
      {"latest", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(heightNumber(c.text), c.number) << c.text;
  }
}

TEST(BlocksBehind, LiveLessLocalAndNothingWhenAhead) {
  EXPECT_EQ(blocksBehind({.local = "0x1", .live = "0x1"}), 0U);
  EXPECT_EQ(blocksBehind({.local = "0xabc", .live = "0xABC"}), 0U);
  EXPECT_EQ(blocksBehind({.local = "0x1", .live = "0x20"}), 31U);
  EXPECT_EQ(blocksBehind({.local = "0x20", .live = "0x1"}), 0U);
  EXPECT_EQ(blocksBehind({.local = "0x0", .live = "0xFFFFFFFFFFFFF"}),
            0xFFFFFFFFFFFFFULL);
  // A padded height is judged by its value.
  EXPECT_EQ(blocksBehind({.local = "0x00000000000001", .live = "0x5000"}),
            0x4fffU);
  EXPECT_EQ(blocksBehind({.local = "0X10", .live = "0x0000000000000020"}), 16U);
  EXPECT_EQ(blocksBehind({.local = "0x1", .live = "0x20000000000000"}),
            std::nullopt);
  EXPECT_EQ(blocksBehind({.local = "one", .live = "0x1"}), std::nullopt);
  EXPECT_EQ(blocksBehind({.local = "0x1", .live = ""}), std::nullopt);
}

}  // namespace
}  // namespace orvo
