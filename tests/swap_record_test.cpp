/*
 * Tests the swap record two ways: as a file written, read back, rewritten and removed through a
 * descriptor on its directory, and as text that must read back member for member or fail with one
 * fixed reason. The fixture gives each file test a fresh temporary directory and a descriptor open
 * on it. anUpdate builds the one record the tests change, with quotes, a bracket and a line feed
 * in its strings so that escaping is exercised.
 */
#include "swap_record.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>

#include "test_support.hpp"
#include "unique_fd.hpp"

namespace orvo {
namespace {

class SwapRecordFile : public ::testing::Test {
 protected:
  std::string file() const { return dir_ / std::string(swapRecordFileName); }
  test::TempDir dir_;
  // Members initialize in declaration order, so dir_ has already made the directory when this
  // opens it; each file test asserts the open succeeded before using it.
  UniqueFd fd_{::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
};

SwapRecord anUpdate() {
  SwapRecord record;
  record.road = SwapRoad::Update;
  record.step = SwapStep::MovingAside;
  record.currentId = "c0ffee";
  record.keptId = "";
  record.newId = "n3w";
  record.imageId = "sha256:ab";
  record.fallback = Fallback::Kept;
  // The quote, bracket and line feed here, and the quote in the endpoint below, must survive the
  // text form unchanged.
  record.validatorAddress = "0x a \"]b\n";
  record.dataDir = "/Users/me/node/data";
  record.currentRan = true;
  record.engine = {"desk", "unix:///d \".sock"};
  return record;
}

TEST_F(SwapRecordFile, WhatIsWrittenIsReadBackAndRemoved) {
  ASSERT_TRUE(fd_.isOpen());
  // With no file present, a read succeeds and holds nullopt, which is distinct from a failed read.
  const Expected<std::optional<SwapRecord>> none =
      readSwapRecord(fd_.get(), swapRecordFileName);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none.value().has_value());

  const SwapRecord written = anUpdate();
  ASSERT_TRUE(writeSwapRecord(fd_.get(), swapRecordFileName, written));
  // Private to the user, and no new file left beside it.
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
  // bits, so a record readable by group or others fails here.
  EXPECT_EQ(info.st_mode & 07777U, 0600U);
  // Exactly one entry: the record itself, with no "swap.json.new" or other temporary left beside
  // it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                          std::filesystem::directory_iterator()),
            1);
  const Expected<std::optional<SwapRecord>> read =
      readSwapRecord(fd_.get(), swapRecordFileName);
  ASSERT_TRUE(read) << read.error().text;
  ASSERT_TRUE(read.value().has_value());
  const SwapRecord& back = *read.value();
  EXPECT_EQ(back.road, written.road);
  EXPECT_EQ(back.step, written.step);
  EXPECT_EQ(back.currentId, written.currentId);
  EXPECT_EQ(back.keptId, written.keptId);
  EXPECT_EQ(back.newId, written.newId);
  EXPECT_EQ(back.imageId, written.imageId);
  EXPECT_EQ(back.fallback, written.fallback);
  EXPECT_EQ(back.validatorAddress, written.validatorAddress);
  EXPECT_EQ(back.dataDir, written.dataDir);
  EXPECT_EQ(back.currentRan, written.currentRan);
  EXPECT_EQ(back.engine.context, written.engine.context);
  EXPECT_EQ(back.engine.endpoint, written.engine.endpoint);

  // Rewritten whole at the next step.
  SwapRecord next = written;
  next.step = SwapStep::Waiting;
  ASSERT_TRUE(writeSwapRecord(fd_.get(), swapRecordFileName, next));
  EXPECT_EQ(readSwapRecord(fd_.get(), swapRecordFileName).value()->step,
            SwapStep::Waiting);

  ASSERT_TRUE(removeSwapRecord(fd_.get(), swapRecordFileName));
  EXPECT_FALSE(std::filesystem::exists(file()));
  // Removing a record that is already gone still counts as success.
  EXPECT_TRUE(removeSwapRecord(fd_.get(), swapRecordFileName));
}

TEST_F(SwapRecordFile, ANewFileLeftByAKilledWriteIsReplaced) {
  // A truncated file at the name the test expects the writer's temporary to take, as a write
  // killed partway would leave it; the next write must replace it rather than fail on it.
  test::writeFile(dir_ / "swap.json.new", "{\"record\":");
  ASSERT_TRUE(writeSwapRecord(fd_.get(), swapRecordFileName, anUpdate()));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "swap.json.new"));
  EXPECT_TRUE(readSwapRecord(fd_.get(), swapRecordFileName));
}

// Each engine's record file is its own, and the same for the same engine.
TEST(SwapRecordText, EachEngineNamesItsOwnFile) {
  // The file name is "swap-", eight hex digits and ".json". engineNameFrom of "context endpoint\n"
  // must give the same name as the pair itself. Changing either part changes the name, and so does
  // moving the whole string into the context (line below), so the name does not come from the two
  // parts simply joined by a space.
  const std::string desk = swapRecordFileFor({"desk", "unix:///d.sock"});
  EXPECT_TRUE(std::regex_match(desk, std::regex("swap-[0-9a-f]{8}\\.json")))
      << desk;
  EXPECT_EQ(swapRecordFileFor(engineNameFrom("desk unix:///d.sock\n")), desk);
  EXPECT_NE(swapRecordFileFor({"desk", "unix:///e.sock"}), desk);
  EXPECT_NE(swapRecordFileFor({"dusk", "unix:///d.sock"}), desk);
  EXPECT_NE(swapRecordFileFor({"desk unix:///d.sock", ""}), desk);
  EXPECT_NE(desk, swapRecordFileName);
}

TEST(SwapRecordText, OnlyAWholeRecordOfThisVersionIsOne) {
  const std::string whole = swapRecordText(anUpdate());
  ASSERT_TRUE(swapRecordFrom(whole));
  // Every step's name reads back as that step.
  for (const SwapStep step :
       {SwapStep::Begun, SwapStep::Creating, SwapStep::Created,
        SwapStep::Stopping, SwapStep::Clearing, SwapStep::MovingAside,
        SwapStep::Starting, SwapStep::Renaming, SwapStep::Waiting,
        SwapStep::Removing, SwapStep::Undoing}) {
    SwapRecord record = anUpdate();
    record.step = step;
    const Expected<SwapRecord> back = swapRecordFrom(swapRecordText(record));
    ASSERT_TRUE(back) << swapStepName(step);
    EXPECT_EQ(back.value().step, step);
  }
  struct Case {
    std::string text;
    std::string why;
  };
  // Replaces the first occurrence of `from`. If `from` is absent, find returns npos and replace
  // throws std::out_of_range, so each case also pins how swapRecordText spells that member.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = whole;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  for (const Case& c : {
           // Half the text, empty text and a JSON array all count as not whole. Only a changed
           // version number gets a reason that names the number.
           Case{whole.substr(0, whole.size() / 2), "it is not whole"},
           Case{"", "it is not whole"},
           Case{"[]", "it is not whole"},
           Case{replaced("swap record", "swap recorder"),
                "it is not a swap record of this program"},
           Case{replaced("\"version\":1", "\"version\":2"),
                "it is of another version of this program (2)"},
           Case{replaced("\"road\":\"update\"", "\"road\":\"sideways\""),
                "a member is missing or not of its kind"},
           Case{replaced("\"step\":\"moving aside\"", "\"step\":\"flying\""),
                "a member is missing or not of its kind"},
           Case{replaced("\"currentRan\":true", "\"currentRan\":1"),
                "a member is missing or not of its kind"},
           Case{replaced("\"current\":\"c0ffee\"", "\"current\":\"\""),
                "a member is missing or not of its kind"},
           Case{replaced(",\"dataDir\":\"/Users/me/node/data\"", ""),
                "a member is missing or not of its kind"},
           Case{replaced("\"context\":\"desk\"", "\"context\":7"),
                "a member is missing or not of its kind"},
       }) {
    const Expected<SwapRecord> read = swapRecordFrom(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().text, c.why) << c.text;
  }
}

// The old node's height reads back, none as none; a record of an earlier
// version, without the member, is still one, and says it holds none.
TEST(SwapRecordText, TheOldHeightReadsBackAndAnEarlierRecordStillReads) {
  SwapRecord record = anUpdate();
  // heightRecorded is true whether a height or null was written; only text without the member at
  // all leaves it false.
  record.currentHeight = "0x1388";
  const Expected<SwapRecord> known = swapRecordFrom(swapRecordText(record));
  ASSERT_TRUE(known);
  EXPECT_EQ(known.value().currentHeight, "0x1388");
  EXPECT_TRUE(known.value().heightRecorded);
  record.currentHeight.reset();
  const Expected<SwapRecord> none = swapRecordFrom(swapRecordText(record));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none.value().currentHeight);
  EXPECT_TRUE(none.value().heightRecorded);
  std::string earlier = swapRecordText(record);
  // The leading comma goes too, so the text stays valid JSON, like a record written before the
  // member existed.
  earlier.erase(earlier.find(R"(,"currentHeight":null)"),
                std::string_view(R"(,"currentHeight":null)").size());
  const Expected<SwapRecord> old = swapRecordFrom(earlier);
  ASSERT_TRUE(old) << earlier;
  EXPECT_FALSE(old.value().heightRecorded);
  std::string number = swapRecordText(record);
  number.replace(number.find(R"("currentHeight":null)"),
                 std::string_view(R"("currentHeight":null)").size(),
                 R"("currentHeight":5)");
  // The height must be a string or null; a JSON number is rejected.
  EXPECT_FALSE(swapRecordFrom(number));
}

}  // namespace
}  // namespace orvo
