#include "disk_space.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace orvo {
namespace {

constexpr const char* kHeader =
    "Filesystem     1024-blocks     Used Available Capacity Mounted on\n";

std::string outcomeOf(const Expected<DiskSpace>& space) {
  if (!space) {
    return space.error().text;
  }
  return std::to_string(space.value().freeBytes) + " of " +
         std::to_string(space.value().sizeBytes);
}

TEST(DiskSpace, DfIsReadStrictly) {
  const std::string header = kHeader;
  struct Case {
    std::string output;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {header + "overlay 61255492 12000000 46114004 21% /\n",
       "47220740096 of 62725623808"},
      // A mount point with spaces, and tabs among the blanks.
      {header + "/dev/disk3s5\t1000 10\t990 1% /Volumes/My Disk\n",
       "1013760 of 1024000"},
      {header + "none 0 0 0 - /\n", "0 of 0"},
      {"", "df printed nothing"},
      {header, "df printed no figures"},
      {header + "overlay 61255492 12000000 46114004 21% /",
       "df's output was cut short"},
      {"overlay 61255492 12000000 46114004 21% /\n",
       "df printed no POSIX header"},
      {"Filesystem 1K-blocks Used Available Use% Mounted on\n"
       "overlay 61255492 12000000 46114004 21% /\n",
       "df printed no POSIX header"},
      {header + "overlay 61255492 12000000 46114004 21%\n",
       "df's figures are incomplete"},
      {header + "overlay 61255492 12000000 46114004 21% /\nshm 64 0 64 0% "
                "/dev/shm\n",
       "df printed more than one file system"},
      {header + "overlay 61255492 12000000 46114004 21% /\n\n",
       "df printed more than one file system"},
      {header + "overlay -1 0 0 0% /\n", "df's figures are not numbers"},
      {header + "overlay 1e9 0 0 0% /\n", "df's figures are not numbers"},
      {header + "overlay 100 10 90 a% /\n", "df's figures are not numbers"},
      {header + "overlay 99999999999999999999999 0 0 0% /\n",
       "df's figures are not numbers"},
      // Fits in 64 bits as blocks, not as bytes.
      {header + "overlay 18446744073709551615 0 1 0% /\n",
       "df's figures are too large"},
      {header + "overlay 100 10 200 10% /\n", "df's figures do not add up"},
      {header + "overlay 100 200 10 10% /\n", "df's figures do not add up"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcomeOf(parseDfPortable(c.output)), c.expected) << c.output;
  }
}

TEST(DiskSpace, GigabytesHaveOneDecimalRoundedHalfUp) {
  EXPECT_EQ(gigabytes(0), "0.0 GB");
  EXPECT_EQ(gigabytes(49'999'999), "0.0 GB");
  EXPECT_EQ(gigabytes(50'000'000), "0.1 GB");
  EXPECT_EQ(gigabytes(41'249'999'999), "41.2 GB");
  EXPECT_EQ(gigabytes(41'250'000'000), "41.3 GB");
  EXPECT_EQ(gigabytes(999'950'000'000), "1000.0 GB");
  EXPECT_EQ(gigabytes(std::numeric_limits<std::uint64_t>::max()),
            "18446744073.7 GB");
}

TEST(DiskSpace, TheImagesSize) {
  EXPECT_EQ(parseImageSize("301234567\n").value(), 301234567U);
  EXPECT_EQ(parseImageSize("301234567").value(), 301234567U);
  for (const char* bad : {"", "\n", "-5\n", "3e8\n", "1 2\n", "12\n\n",
                          "99999999999999999999999\n"}) {
    EXPECT_FALSE(parseImageSize(bad)) << bad;
  }
}

TEST(DiskSpace, TheRoomABuildNeeds) {
  EXPECT_EQ(roomForBuild(0), 1'000'000'000U);
  EXPECT_EQ(roomForBuild(300'000'000), 1'600'000'000U);
  EXPECT_EQ(roomForBuild(std::numeric_limits<std::uint64_t>::max() / 2),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(DiskSpace, TheFileSystemOfAPath) {
  const test::TempDir dir;
  const Expected<DiskSpace> space = fileSystemSpace(dir.path());
  ASSERT_TRUE(space) << space.error().text;
  EXPECT_GT(space.value().sizeBytes, 0U);
  EXPECT_LE(space.value().freeBytes, space.value().sizeBytes);
  EXPECT_EQ(outcomeOf(fileSystemSpace(dir.path() + "/missing")),
            "statvfs " + dir.path() + "/missing: No such file or directory");
}

}  // namespace
}  // namespace orvo
