#include "files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace orvo {
namespace {

using test::readFile;
using test::ScopedCwd;
using test::ScopedEnv;
using test::TempDir;

TEST(MakeWorkDir, MakesAPrivateDirectoryInTheTemporaryLocation) {
  TempDir tmp;
  for (const std::string& location : {tmp.path(), tmp.path() + "/"}) {
    ScopedEnv tmpdir("TMPDIR", location);
    const Expected<std::string> dir = makeWorkDir();
    ASSERT_TRUE(dir) << dir.error().text;
    const std::string prefix = tmp.path() + "/orvo-node-";
    ASSERT_EQ(dir.value().rfind(prefix, 0), 0U) << dir.value();
    const std::string number = dir.value().substr(prefix.size());
    ASSERT_FALSE(number.empty());
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_TRUE(number == "0" || number.front() != '0') << number;
    EXPECT_LE(std::stoull(number), 4294967295ULL);
    struct stat info {};
    ASSERT_EQ(::stat(dir.value().c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700U);
  }
}

TEST(MakeWorkDir, DrawsAgainWhenTheNameIsTaken) {
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  // Left behind by an earlier run, with a file in it.
  std::filesystem::create_directory(tmp / "orvo-node-7");
  test::writeFile(tmp / "orvo-node-7/Dockerfile", "old");
  std::vector<std::uint32_t> numbers = {7, 7, 4294967295U};
  std::size_t next = 0;
  const Expected<std::string> dir =
      makeWorkDir([&] { return numbers.at(next++); });
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir.value(), tmp / "orvo-node-4294967295");
  EXPECT_EQ(next, 3U);
  EXPECT_EQ(readFile(tmp / "orvo-node-7/Dockerfile"), "old");
}

TEST(TemporaryLocation, FallsBackToTmpWhenUnsetOrEmpty) {
  {
    ScopedEnv tmpdir("TMPDIR", std::nullopt);
    EXPECT_EQ(temporaryLocation(), "/tmp");
  }
  {
    ScopedEnv tmpdir("TMPDIR", "");
    EXPECT_EQ(temporaryLocation(), "/tmp");
  }
  ScopedEnv tmpdir("TMPDIR", "/var/tmp/x");
  EXPECT_EQ(temporaryLocation(), "/var/tmp/x");
}

TEST(CheckTemporaryLocation, RefusesALocationOthersMayWriteWithoutStickyBit) {
  TempDir tmp;
  const std::string refusal =
      " can be written by others and has no sticky bit, so they could swap "
      "the image recipe; set TMPDIR to a directory of your own";
  struct Case {
    mode_t mode;
    bool refused;
  };
  for (const Case& c : {
           Case{0777, true},
           Case{0770, true},
           Case{0703, true},
           Case{0730, true},
           Case{01777, false},  // like /tmp
           Case{01770, false},
           Case{0700, false},  // like macOS's per-user TMPDIR
           Case{0755, false},
           Case{0555, false},
       }) {
    const std::string location = tmp / ("mode-" + std::to_string(c.mode));
    std::filesystem::create_directory(location);
    ASSERT_EQ(::chmod(location.c_str(), c.mode), 0);
    const Expected<void> checked = checkTemporaryLocation(location);
    EXPECT_EQ(checked.hasValue(), !c.refused) << location;
    if (!checked) {
      EXPECT_EQ(checked.error().text,
                "the temporary location " + location + refusal);
    }
  }
  // What cannot be looked at is left to the directory's creation, which
  // reports it.
  test::writeFile(tmp / "file", "", 0666);
  EXPECT_TRUE(checkTemporaryLocation(tmp / "file"));
  EXPECT_TRUE(checkTemporaryLocation(tmp / "missing"));
  // The name shown cannot drive the terminal.
  const std::string odd = tmp / "odd\x1b[2J";
  std::filesystem::create_directory(odd);
  ASSERT_EQ(::chmod(odd.c_str(), 0777), 0);
  const Expected<void> checked = checkTemporaryLocation(odd);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text,
            "the temporary location " + tmp / "odd\\x1b[2J" + refusal);
}

TEST(MakeWorkDir, ReportsALocationItCannotWriteTo) {
  ScopedEnv tmpdir("TMPDIR", "/nonexistent-orvo-test");
  const Expected<std::string> dir = makeWorkDir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(
      dir.error().text.rfind("mkdir /nonexistent-orvo-test/orvo-node-", 0), 0U)
      << dir.error().text;
  EXPECT_TRUE(dir.error().text.ends_with(": No such file or directory"));
}

TEST(WriteTextFile, WritesTheWholeTextWithMode0644) {
  TempDir dir;
  const std::string path = dir / "Dockerfile";
  test::writeFile(path, "old content that is longer than the new one", 0600);
  ASSERT_TRUE(writeTextFile(path, "new\n"));
  EXPECT_EQ(readFile(path), "new\n");
  ASSERT_TRUE(writeTextFile(dir / "fresh", "x"));
  struct stat info {};
  ASSERT_EQ(::stat((dir / "fresh").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777 & ~0022U, 0644U & ~0022U);
  const Expected<void> failed = writeTextFile(dir / "missing/Dockerfile", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "open " + dir / "missing/Dockerfile" +
                                     ": No such file or directory");
}

TEST(CurrentDirectory, KeepsASymlinkedPwdAndDistrustsAWrongOne) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory(dir / "other");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  ScopedCwd cwd(dir / "real");
  const std::string real = std::filesystem::current_path().string();
  {
    ScopedEnv pwd("PWD", dir / "link");
    EXPECT_EQ(currentDirectory(), dir / "link");
  }
  for (const std::optional<std::string>& wrong :
       {std::optional<std::string>(dir / "other"),
        std::optional<std::string>("link"), std::optional<std::string>(),
        std::optional<std::string>(dir / "gone")}) {
    ScopedEnv pwd("PWD", wrong);
    EXPECT_EQ(currentDirectory(), real);
  }
}

TEST(JoinPath, PutsOneSlashBetween) {
  EXPECT_EQ(joinPath("/tmp", "x"), "/tmp/x");
  EXPECT_EQ(joinPath("/tmp/", "x"), "/tmp/x");
  EXPECT_EQ(joinPath("", "data"), "data");
}

TEST(CreateDirectories, MakesEveryMissingParentWithTheMode) {
  TempDir dir;
  createDirectories(dir / "a/b/c", 0750);
  for (const std::string& made : {dir / "a", dir / "a/b", dir / "a/b/c"}) {
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0) << made;
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777 & ~0022U, 0750U & ~0022U) << made;
  }
  createDirectories(dir / "a/b/c", 0750);  // all there already: no harm
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
}

TEST(CurrentDirectory, IsEmptyWhenTheDirectoryWasRemoved) {
  TempDir dir;
  std::filesystem::create_directory(dir / "gone");
  ScopedCwd cwd(dir / "gone");
  ScopedEnv pwd("PWD", dir / "gone");
  std::filesystem::remove(dir / "gone");
  EXPECT_EQ(currentDirectory(), "");
}

}  // namespace
}  // namespace orvo
