#include "build_directory.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include "test_support.hpp"

namespace orvo {
namespace {

using test::TempDir;

// Another user, known by number only.
constexpr uid_t kOtherUser = 12345;

// A build directory made as a run makes it, with its recipe in it.
BuildDirectoryOwner madeIn(const std::string& location) {
  Expected<BuildDirectory> made = makeWorkDir(location);
  EXPECT_TRUE(made) << made.error().text;
  BuildDirectoryOwner owner(std::move(made).value());
  EXPECT_TRUE(writeNewFile(owner.directory(), "Dockerfile", "FROM scratch\n"));
  return owner;
}

TEST(BuildDirectoryOwner, RemovesItsDirectoryWhenItGoesAndOnlyThen) {
  TempDir tmp;
  std::string path;
  {
    BuildDirectoryOwner last;
    {
      BuildDirectoryOwner first = madeIn(tmp.path());
      path = first.path();
      ASSERT_TRUE(std::filesystem::exists(path + "/Dockerfile"));
      // Moved, the directory stays when the owners moved from go: only its
      // last owner removes it.
      BuildDirectoryOwner second(std::move(first));
      last = std::move(second);
    }
    EXPECT_TRUE(std::filesystem::exists(path + "/Dockerfile"));
    EXPECT_EQ(last.path(), path);
    // An owner given another directory removes the one it had.
    BuildDirectoryOwner other = madeIn(tmp.path());
    const std::string otherPath = other.path();
    other = std::move(last);
    EXPECT_FALSE(std::filesystem::exists(otherPath));
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// Sets an entry's times (a link's own, not its target's) to `age` ago.
void ageBy(const std::string& path, std::chrono::seconds age) {
  const std::time_t then = std::time(nullptr) - age.count();
  const timespec times[2] = {{then, 0}, {then, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
      << path;
}

TEST(RemoveStaleBuildDirectories, TakesOnlyTheUsersOwnOldBuildDirectories) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a directory to another user needs root";
  }
  TempDir tmp;
  const std::string location = tmp / "loc";
  const std::string elsewhere = tmp / "elsewhere";
  std::filesystem::create_directory(location);
  std::filesystem::create_directory(elsewhere);
  test::writeFile(elsewhere + "/kept", "");
  constexpr std::chrono::seconds kDay = std::chrono::hours(24);
  constexpr std::chrono::seconds kOld = kDay + std::chrono::hours(1);
  constexpr std::chrono::seconds kFresh = kDay - std::chrono::hours(1);
  struct Case {
    const char* name;
    bool removed;
  };
  const Case cases[] = {
      {"orvo-node-1", true},           // old, ours, with a tree in it
      {"orvo-node-4294967295", true},  // old, empty
      {"orvo-node-2", false},          // less than a day old
      {"orvo-node-3", false},          // another user's
      {"orvo-node-4", false},          // a link to an old directory of ours
      {"orvo-node-5", false},          // a file
      {"orvo-node-6x", false},         // not a build directory's name
      {"orvo-node-", false},
      {"orvo-node-12345678901", false},  // more than 32 bits' digits
      {"orvo-node-installer", false},
  };
  for (const Case& c : cases) {
    const std::string path = location + "/" + c.name;
    if (std::string_view(c.name) == "orvo-node-4") {
      std::filesystem::create_directory_symlink(elsewhere, path);
    } else if (std::string_view(c.name) == "orvo-node-5") {
      test::writeFile(path, "");
    } else {
      std::filesystem::create_directory(path);
    }
  }
  // What a run leaves, and what nobody should have put there: a link out,
  // a directory below.
  test::writeFile(location + "/orvo-node-1/Dockerfile", "FROM scratch\n");
  std::filesystem::create_directories(location + "/orvo-node-1/a/b");
  test::writeFile(location + "/orvo-node-1/a/b/file", "");
  std::filesystem::create_directory_symlink(elsewhere,
                                            location + "/orvo-node-1/out");
  test::chownTree(location + "/orvo-node-3", kOtherUser);
  ageBy(elsewhere, kOld);
  for (const Case& c : cases) {
    const std::string path = location + "/" + c.name;
    if (std::string_view(c.name) == "orvo-node-1") {
      ageBy(path + "/a/b", kOld);
      ageBy(path + "/a", kOld);
    }
    ageBy(path, std::string_view(c.name) == "orvo-node-2" ? kFresh : kOld);
  }

  removeStaleBuildDirectories(location, ::geteuid(),
                              std::chrono::system_clock::now());
  for (const Case& c : cases) {
    EXPECT_EQ(std::filesystem::symlink_status(location + "/" + c.name).type() ==
                  std::filesystem::file_type::not_found,
              c.removed)
        << c.name;
  }
  // Nothing through a link was touched.
  EXPECT_TRUE(std::filesystem::exists(elsewhere + "/kept"));

  // The same, as the other user: its own old directory goes.
  removeStaleBuildDirectories(location, kOtherUser,
                              std::chrono::system_clock::now());
  EXPECT_FALSE(std::filesystem::exists(location + "/orvo-node-3"));
  EXPECT_TRUE(std::filesystem::exists(location + "/orvo-node-2"));
}

}  // namespace
}  // namespace orvo
