#include "state_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace orvo {
namespace {

using test::readFile;
using test::TempDir;

// Another user, known by number only.
constexpr uid_t kOtherUser = 12345;

TEST(StateLocation, FollowsThePlatformsPlaceAndRefusesAHomeItCannotUse) {
  const std::string noPlace =
      ", so orvo-node-installer has no place for its state directory; set "
      "HOME to your home directory";
  struct Case {
    Platform platform;
    const char* home;
    const char* xdgStateHome;
    std::string path;  // empty: refused with `refusal`
    std::string variable;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {Platform::MacOS, "/Users/me", nullptr,
       "/Users/me/Library/Application Support/orvo-node-installer", "HOME", ""},
      // macOS has no XDG places.
      {Platform::MacOS, "/Users/me/", "/elsewhere",
       "/Users/me/Library/Application Support/orvo-node-installer", "HOME", ""},
      {Platform::Other, "/home/me", nullptr,
       "/home/me/.local/state/orvo-node-installer", "HOME", ""},
      {Platform::Other, "/home/me", "/var/state/me",
       "/var/state/me/orvo-node-installer", "XDG_STATE_HOME", ""},
      {Platform::Other, nullptr, "/var/state/me",
       "/var/state/me/orvo-node-installer", "XDG_STATE_HOME", ""},
      // The XDG rules ignore a relative or empty value.
      {Platform::Other, "/home/me", "state",
       "/home/me/.local/state/"
       "orvo-node-installer",
       "HOME", ""},
      {Platform::Other, "/home/me", "",
       "/home/me/.local/state/"
       "orvo-node-installer",
       "HOME", ""},
      {Platform::Other, nullptr, nullptr, "", "", "HOME is not set" + noPlace},
      {Platform::MacOS, "", nullptr, "", "", "HOME is not set" + noPlace},
      {Platform::Other, nullptr, "state", "", "", "HOME is not set" + noPlace},
      {Platform::MacOS, "me\x1b[2J", nullptr, "", "",
       "HOME is me\\x1b[2J, not an absolute path" + noPlace},
      {Platform::Other, "~/me", nullptr, "", "",
       "HOME is ~/me, not an absolute path" + noPlace},
  };
  for (const Case& c : cases) {
    const Expected<StateLocation> location = stateLocation(
        c.platform, {.home = c.home, .xdgStateHome = c.xdgStateHome});
    const std::string label = std::string(c.home ? c.home : "(unset)") + " " +
                              (c.xdgStateHome ? c.xdgStateHome : "(unset)");
    if (c.path.empty()) {
      ASSERT_FALSE(location) << label;
      EXPECT_EQ(location.error().text, c.refusal) << label;
      continue;
    }
    ASSERT_TRUE(location) << label << ": " << location.error().text;
    EXPECT_EQ(location.value().path, c.path) << label;
    EXPECT_EQ(location.value().variable, c.variable) << label;
  }
}

TEST(OpenStateDirectory, MakesItPrivateWithItsParentsAndKeepsItsFiles) {
  TempDir home;
  const std::string base = std::filesystem::canonical(home.path()).string();
  const StateLocation location{base + "/.local/state/orvo-node-installer",
                               "HOME"};
  for (int run = 0; run < 2; ++run) {
    const Expected<StateDirectory> dir =
        openStateDirectory(location, ::geteuid());
    ASSERT_TRUE(dir) << dir.error().text;
    EXPECT_EQ(dir.value().path, location.path);
    for (const std::string& made :
         {base + "/.local", base + "/.local/state", location.path}) {
      struct stat info {};
      ASSERT_EQ(::stat(made.c_str(), &info), 0) << made;
      EXPECT_EQ(info.st_mode & 07777, 0700U) << made;
    }
    struct stat opened {};
    struct stat named {};
    ASSERT_EQ(::fstat(dir.value().fd.get(), &opened), 0);
    ASSERT_EQ(::stat(location.path.c_str(), &named), 0);
    EXPECT_EQ(opened.st_ino, named.st_ino);
    if (run == 0) {
      test::writeFile(location.path + "/record", "kept");
    }
  }
  EXPECT_EQ(readFile(location.path + "/record"), "kept");
}

TEST(OpenStateDirectory, RefusesWhatOthersCouldSwapWithItsLine) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a directory to another user needs root";
  }
  TempDir tmp;
  const std::string base = std::filesystem::canonical(tmp.path()).string();
  const std::string advice = "; set XDG_STATE_HOME to a directory of your own";
  struct Case {
    const char* label;
    mode_t homeMode;
    uid_t homeOwner;
    std::string refusal;  // after "the state directory <path> "
  };
  const std::vector<Case> cases = {
      {"a home of another user's", 0755, kOtherUser,
       "is inside HOME, which is owned by uid 12345, who could swap the "
       "program's lock and records"},
      {"a home all may write", 0777, 0,
       "is inside HOME, which can be written by others and has no sticky "
       "bit, so they could swap the program's lock and records"},
  };
  int number = 0;
  for (const Case& c : cases) {
    const std::string parent = base + "/case-" + std::to_string(++number);
    const std::string state = parent + "/loc";
    test::makeTemporaryLocation(parent, {.parentMode = c.homeMode,
                                         .parentOwner = c.homeOwner,
                                         .mode = 0700,
                                         .owner = 0});
    const Expected<StateDirectory> dir =
        openStateDirectory({state, "XDG_STATE_HOME"}, 0);
    ASSERT_FALSE(dir) << c.label;
    std::string expected = c.refusal;
    expected.replace(expected.find("HOME"), 4, parent);
    EXPECT_EQ(dir.error().text,
              "the state directory " + state + " " + expected + advice)
        << c.label;
  }
  // The directory itself another user's, or root's when the user is not
  // root.
  const std::string theirs = base + "/theirs";
  std::filesystem::create_directory(theirs);
  test::chownTree(theirs, kOtherUser);
  const Expected<StateDirectory> another =
      openStateDirectory({theirs, "HOME"}, 0);
  ASSERT_FALSE(another);
  EXPECT_EQ(another.error().text,
            "the state directory " + theirs +
                " is owned by uid 12345, who could swap the program's lock "
                "and records; set HOME to a directory of your own");
  const std::string roots = base + "/roots";
  std::filesystem::create_directory(roots);
  const Expected<StateDirectory> root =
      openStateDirectory({roots, "HOME"}, kOtherUser);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().text,
            "the state directory " + roots +
                " is owned by uid 0, not by this user; set HOME to a "
                "directory of your own");
}

TEST(OpenStateDirectory, MakesEachMissingDirectoryOnlyInOneThatPassed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a directory to another user needs root";
  }
  TempDir tmp;
  const std::string base = std::filesystem::canonical(tmp.path()).string();
  struct Dir {
    std::string path;  // below the case's directory
    uid_t owner;
    mode_t mode;
  };
  struct Case {
    const char* label;
    std::vector<Dir> existing;  // the rest of t/a/b/orvo-node-installer
    std::string faulty;         // refused: it, and nothing made in it
    std::string fault;
  };
  const std::string owned =
      "is owned by uid 12345, who could swap the program's lock and records";
  const std::vector<Case> cases = {
      {"the top another user's", {{"t", kOtherUser, 0755}}, "t", owned},
      {"one on the way all may write",
       {{"t", 0, 0755}, {"t/a", 0, 0777}},
       "t/a",
       "can be written by others and has no sticky bit, so they could swap "
       "the program's lock and records"},
      // As another user may make one first in /tmp.
      {"another user's in a sticky directory of root's",
       {{"t", 0, 01777}, {"t/a", kOtherUser, 0700}},
       "t/a",
       owned},
      {"the one it goes into another user's",
       {{"t", 0, 0755}, {"t/a", 0, 0700}, {"t/a/b", kOtherUser, 0755}},
       "t/a/b",
       owned},
  };
  int number = 0;
  for (const Case& c : cases) {
    const std::string top = base + "/case-" + std::to_string(++number);
    std::filesystem::create_directory(top);
    for (const Dir& dir : c.existing) {
      const std::string path = top + "/" + dir.path;
      std::filesystem::create_directory(path);
      test::chownTree(path, dir.owner);
      ASSERT_EQ(::chmod(path.c_str(), dir.mode), 0);
    }
    const std::string tree = test::treeOf(top);
    const std::string state = top + "/t/a/b/orvo-node-installer";
    const Expected<StateDirectory> dir =
        openStateDirectory({state, "XDG_STATE_HOME"}, 0);
    ASSERT_FALSE(dir) << c.label;
    EXPECT_EQ(dir.error().text,
              "the state directory " + state + " is inside " + top + "/" +
                  c.faulty + ", which " + c.fault +
                  "; set XDG_STATE_HOME to a directory of your own")
        << c.label;
    EXPECT_EQ(test::treeOf(top), tree) << c.label;
  }
  // Passed, the same directories are made through a link on the way.
  const std::string elsewhere = base + "/elsewhere";
  std::filesystem::create_directory(elsewhere);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
  std::filesystem::create_directory_symlink(elsewhere, base + "/link");
  const Expected<StateDirectory> linked =
      openStateDirectory({base + "/link/a/orvo-node-installer", "HOME"}, 0);
  ASSERT_TRUE(linked) << linked.error().text;
  EXPECT_EQ(linked.value().path, elsewhere + "/a/orvo-node-installer");
  EXPECT_EQ(test::treeOf(elsewhere),
            ". 0 755\na 0 700\na/orvo-node-installer 0 700\n");
}

TEST(OpenStateDirectory, RootMakesNothingInTheHomeOfAnotherUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a directory to another user needs root";
  }
  TempDir tmp;
  const std::string base = std::filesystem::canonical(tmp.path()).string();
  const std::string home = base + "/home";
  std::filesystem::create_directory(home);
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  std::filesystem::create_directory_symlink(home, base + "/link");
  const std::string below = "/.local/state/orvo-node-installer";
  // Root's own home, as sudo -H gives it: made.
  const Expected<StateDirectory> roots =
      openStateDirectory({home + below, "HOME", home}, 0);
  ASSERT_TRUE(roots) << roots.error().text;
  std::filesystem::remove_all(home + "/.local");
  test::chownTree(home, kOtherUser);
  const std::string tree = test::treeOf(home);
  // Another user's, named through a link too: nothing is made, not even
  // ~/.local.
  for (const std::string& given : {home, base + "/link"}) {
    const Expected<StateDirectory> dir =
        openStateDirectory({given + below, "HOME", given}, 0);
    ASSERT_FALSE(dir) << given;
    EXPECT_EQ(dir.error().text,
              "HOME is " + given +
                  ", owned by uid 12345, but this run is root's: directories "
                  "made there would be root's and shut uid 12345's own runs "
                  "out of them; nothing was made: run the same command "
                  "without sudo, or with sudo -H")
        << given;
    EXPECT_EQ(test::treeOf(home), tree) << given;
  }
  // Another user's run with that home is refused as any home it cannot
  // trust, and makes nothing either.
  const Expected<StateDirectory> others =
      openStateDirectory({home + below, "HOME", home}, kOtherUser + 1);
  ASSERT_FALSE(others);
  EXPECT_EQ(others.error().text,
            "the state directory " + home + below + " is inside " + home +
                ", which is owned by uid 12345, who could swap the program's "
                "lock and records; set HOME to a directory of your own");
  EXPECT_EQ(test::treeOf(home), tree);
}

TEST(OpenStateDirectory, SaysWhyItCouldNotBeMade) {
  TempDir tmp;
  test::writeFile(tmp / "file", "");
  const Expected<StateDirectory> dir =
      openStateDirectory({tmp / "file/orvo-node-installer", "HOME"}, 0);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text,
            "could not create the state directory " + tmp.path() +
                "/file/orvo-node-installer: mkdir " + tmp.path() +
                "/file/orvo-node-installer: Not a directory; set HOME to a "
                "directory of your own");
}

Expected<RunLock> lockIn(const std::string& path) {
  Expected<StateDirectory> dir =
      openStateDirectory({path, "HOME"}, ::geteuid());
  if (!dir) {
    return dir.error();
  }
  return lockRuns(std::move(dir).value());
}

TEST(LockRuns, RefusesASecondHolderAtOnceNamingTheFirstUntilItGoes) {
  TempDir tmp;
  const std::string state = tmp / "state";
  std::optional<Expected<RunLock>> first(lockIn(state));
  ASSERT_TRUE(*first) << first->error().text;
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(readFile(state + "/lock"), pid + "\n");
  struct stat info {};
  ASSERT_EQ(::stat((state + "/lock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600U);
  // A lock is the open file's: another open, in this same process too,
  // is another holder.
  const Expected<RunLock> second = lockIn(state);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text,
            "another orvo-node-installer (process " + pid +
                ") is changing the node; nothing was changed: run this again "
                "when it has ended");
  // A file that names no process: the line says no number.
  for (const char* content : {"", "12x\n", "0\n", "\x1b[2J\n"}) {
    test::writeFile(state + "/lock", content, 0600);
    const Expected<RunLock> unnamed = lockIn(state);
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(unnamed.error().text,
              "another orvo-node-installer is changing the node; nothing was "
              "changed: run this again when it has ended");
  }
  first.reset();
  const Expected<RunLock> third = lockIn(state);
  ASSERT_TRUE(third) << third.error().text;
  EXPECT_EQ(readFile(state + "/lock"), pid + "\n");
  EXPECT_NE(::fcntl(third.value().file.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(LockRuns, FollowsNoLinkPlantedAsTheLockFile) {
  TempDir tmp;
  const std::string state = tmp / "state";
  std::filesystem::create_directory(state);
  ASSERT_EQ(::chmod(state.c_str(), 0700), 0);
  test::writeFile(tmp / "victim", "untouched");
  std::filesystem::create_symlink(tmp / "victim", state + "/lock");
  const Expected<RunLock> lock = lockIn(state);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().text, "could not open the lock file: open " + state +
                                   "/lock: Too many levels of symbolic links");
  EXPECT_EQ(readFile(tmp / "victim"), "untouched");
}

}  // namespace
}  // namespace orvo
