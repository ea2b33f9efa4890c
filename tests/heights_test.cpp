#include "heights.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvo {
namespace {

TEST(HeightNumber, ReadsOnlyExactHexadecimalQuantities) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> number;
  };
  const std::vector<Case> cases = {
      {"0x0", 0},
      {"0x1a2b", 0x1a2b},
      {"0x1A2B", 0x1a2b},
      {"0xaBcDeF", 0xabcdef},
      {"0x0000000000001", 1},
      {"0xFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFULL},
      // Fourteen digits could pass what JSON holds exactly.
      {"0x10000000000000", std::nullopt},
      {"0x00000000000001", std::nullopt},
      {"0x", std::nullopt},
      {"", std::nullopt},
      {"0X1", std::nullopt},
      {"1a2b", std::nullopt},
      {"0x1g", std::nullopt},
      {"0x-1", std::nullopt},
      {" 0x1", std::nullopt},
      {"0x1 ", std::nullopt},
      {"0x1\n", std::nullopt},
      {std::string("0x1\0", 4), std::nullopt},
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
  EXPECT_EQ(blocksBehind({.local = "0x1", .live = "0x10000000000000"}),
            std::nullopt);
  EXPECT_EQ(blocksBehind({.local = "one", .live = "0x1"}), std::nullopt);
  EXPECT_EQ(blocksBehind({.local = "0x1", .live = ""}), std::nullopt);
}

}  // namespace
}  // namespace orvo
