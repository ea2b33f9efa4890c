#include "data_dir_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"

namespace orvo {
namespace {

using test::TempDir;

// Where no marker can be put, the directory itself is at fault: its own
// reason, no word of the engine, and no container started.
TEST(CheckEngineSeesDataDir, ADirectoryThatCannotTakeTheMarkerIsSaidSo) {
  TempDir tmp;
  test::FakeTools fakes({"docker"});
  test::ScopedEnv path("PATH", fakes.binDir());
  test::writeFile(tmp / "file", "");
  struct Case {
    std::string dataDir;
    std::string fault;
  };
  for (const Case& c : {
           Case{tmp / "missing/data", "does not exist and could not be made"},
           Case{tmp / "file", "is not a directory"},
       }) {
    const Expected<void> seen = checkEngineSeesDataDir("image", c.dataDir);
    ASSERT_FALSE(seen) << c.dataDir;
    const std::string& text = seen.error().text;
    EXPECT_TRUE(text.starts_with("the data directory " + c.dataDir + " " +
                                 c.fault + " (open " + c.dataDir +
                                 "/.orvo-node-installer-check-"))
        << text;
    EXPECT_TRUE(text.ends_with("); run this from a directory you may write"))
        << text;
  }
  EXPECT_EQ(fakes.calls(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvo
