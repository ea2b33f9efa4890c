#include "files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace orvo {
namespace {

using test::readFile;
using test::ScopedCwd;
using test::ScopedEnv;
using test::TempDir;

// Another user, known by number only.
constexpr uid_t kOtherUser = 12345;

void skipUnlessRoot() {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a directory to another user needs root";
  }
}

TEST(MakeWorkDir, MakesAPrivateDirectoryInTheTemporaryLocation) {
  TempDir tmp;
  for (const std::string& location : {tmp.path(), tmp.path() + "/"}) {
    const Expected<BuildDirectory> dir = makeWorkDir(location);
    ASSERT_TRUE(dir) << dir.error().text;
    const std::string& path = dir.value().path;
    const std::string prefix = tmp.path() + "/orvo-node-";
    ASSERT_EQ(path.rfind(prefix, 0), 0U) << path;
    const std::string number = path.substr(prefix.size());
    ASSERT_FALSE(number.empty());
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_TRUE(number == "0" || number.front() != '0') << number;
    EXPECT_LE(std::stoull(number), 4294967295ULL);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700U);
    // The descriptor is of that same directory.
    struct stat opened {};
    ASSERT_EQ(::fstat(dir.value().fd.get(), &opened), 0);
    EXPECT_EQ(opened.st_dev, info.st_dev);
    EXPECT_EQ(opened.st_ino, info.st_ino);
  }
}

TEST(MakeWorkDir, DrawsAgainWhenTheNameIsTaken) {
  TempDir tmp;
  // Left behind by an earlier run, with a file in it.
  std::filesystem::create_directory(tmp / "orvo-node-7");
  test::writeFile(tmp / "orvo-node-7/Dockerfile", "old");
  std::vector<std::uint32_t> numbers = {7, 7, 4294967295U};
  std::size_t next = 0;
  const Expected<BuildDirectory> dir =
      makeWorkDir(tmp.path(), [&] { return numbers.at(next++); });
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir.value().path, tmp / "orvo-node-4294967295");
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

TEST(CheckTemporaryLocation, TrustsOnlyWhatNoOneElseCanSwap) {
  skipUnlessRoot();
  // Each case: a directory "parent" holding the location "loc" (or the
  // link "link" to it), with their owners and permission bits, and the user
  // the check is made for. A fault names the directory it is in.
  const std::string refusal = "; set TMPDIR to a directory of your own";
  const std::string byOther =
      "is owned by uid 12345, who could swap the image recipe";
  const std::string writable =
      "can be written by others and has no sticky bit, so they could swap "
      "the image recipe";
  enum class At { None, Location, Parent };
  struct Case {
    const char* label;
    mode_t parentMode;
    uid_t parentOwner;
    mode_t mode;
    uid_t owner;
    bool throughLink;
    uid_t user;
    At at;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {"another's sticky", 0700, 0, 01777, kOtherUser, false, 0, At::Location,
       byOther},
      {"another's private", 0700, 0, 0755, kOtherUser, false, 0, At::Location,
       byOther},
      {"a link to another's", 0700, 0, 0755, kOtherUser, true, 0, At::Location,
       byOther},
      {"own, in a parent all may write", 0777, 0, 0700, 0, false, 0, At::Parent,
       writable},
      {"own, in another's sticky parent", 01777, kOtherUser, 0700, 0, false, 0,
       At::Parent, byOther},
      {"own, through a link into a parent all may write", 0777, 0, 0700, 0,
       true, 0, At::Parent, writable},
      {"all may write", 0700, 0, 0777, 0, false, 0, At::Location, writable},
      {"its group may write", 0700, 0, 0770, 0, false, 0, At::Location,
       writable},
      {"others may write", 0700, 0, 0703, 0, false, 0, At::Location, writable},
      {"sticky, not root's", 0700, 0, 01777, kOtherUser, false, kOtherUser,
       At::Location,
       "can be written by others and is not root's, so its sticky bit does "
       "not count"},
      {"root's sticky (/tmp)", 0700, 0, 01777, 0, false, 0, At::None, ""},
      {"root's sticky for its group", 0700, 0, 01770, 0, false, 0, At::None,
       ""},
      {"own private", 0700, 0, 0700, 0, false, 0, At::None, ""},
      {"own private of a user", 0755, 0, 0700, kOtherUser, false, kOtherUser,
       At::None, ""},
      {"own, in root's sticky parent", 01777, 0, 0700, kOtherUser, false,
       kOtherUser, At::None, ""},
      {"a link to own private", 0700, 0, 0700, 0, true, 0, At::None, ""},
      {"root's, read by all", 0755, 0, 0755, 0, false, kOtherUser, At::None,
       ""},
      {"root's, read-only", 0700, 0, 0555, 0, false, 0, At::None, ""},
  };
  TempDir tmp;
  // The location is compared as resolved (macOS's TMPDIR is under a link).
  const std::string base = std::filesystem::canonical(tmp.path()).string();
  int number = 0;
  for (const Case& c : cases) {
    const std::string parent = base + "/case-" + std::to_string(++number);
    const std::string real = parent + "/loc";
    const std::string location =
        test::makeTemporaryLocation(parent, {.parentMode = c.parentMode,
                                             .parentOwner = c.parentOwner,
                                             .mode = c.mode,
                                             .owner = c.owner,
                                             .throughLink = c.throughLink});
    const Expected<std::string> checked =
        checkTemporaryLocation(location, c.user);
    if (c.at == At::None) {
      ASSERT_TRUE(checked) << c.label << ": " << checked.error().text;
      EXPECT_EQ(checked.value(), real) << c.label;
      continue;
    }
    ASSERT_FALSE(checked) << c.label;
    std::string expected = "the temporary location " + location;
    if (c.throughLink) {
      expected += " (" + real + ")";
    }
    if (c.at == At::Parent) {
      expected += " is inside " + parent + ", which";
    }
    EXPECT_EQ(checked.error().text, expected + " " + c.fault + refusal)
        << c.label;
  }
}

// The node's data directory is held to the temporary location's rule,
// links resolved, and its parents are checked also when it is not made yet.
TEST(CheckDataDirectoryOwners, TrustsOnlyWhatNoOneElseCanChange) {
  skipUnlessRoot();
  const std::string refusal =
      "; use a data directory that only you (or root) can change";
  const std::string byOther =
      "is owned by uid 12345, who could read or change the node's state";
  const auto writable = [](const std::string& who, const std::string& bits) {
    return "can be written by " + who + " (permission bits " + bits +
           ") and has no sticky bit, so others could change the node's state "
           "or put another directory in its place";
  };
  enum class At { None, Data, Parent };
  struct Case {
    const char* label;
    test::LocationSetup setup;
    bool dataMissing;  // "loc" is removed: the data directory is not made
    At at;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {"another's", {.owner = kOtherUser}, false, At::Data, byOther},
      {"all may write",
       {.mode = 0777},
       false,
       At::Data,
       writable("everyone", "0777")},
      {"a link to another's",
       {.owner = kOtherUser, .throughLink = true},
       false,
       At::Data,
       byOther},
      {"inside a parent its group may write",
       {.parentMode = 0770},
       false,
       At::Parent,
       writable("its group (gid 0)", "0770")},
      {"not made yet, in a parent all may write",
       {.parentMode = 0777},
       true,
       At::Parent,
       writable("everyone", "0777")},
      {"not made yet, in another's parent",
       {.parentOwner = kOtherUser},
       true,
       At::Parent,
       byOther},
      {"sticky, not root's",
       {.mode = 01777, .owner = kOtherUser},
       false,
       At::Data,
       byOther},
      {"own", {}, false, At::None, ""},
      {"own, not made yet", {}, true, At::None, ""},
      {"own, in root's sticky parent",
       {.parentMode = 01777},
       false,
       At::None,
       ""},
      {"a link to own", {.throughLink = true}, false, At::None, ""},
  };
  TempDir tmp;
  const std::string base = std::filesystem::canonical(tmp.path()).string();
  const auto keepsOwners = [](const std::string&) { return true; };
  // By path before the build, and as the directory is made (when missing)
  // and opened at the launch: the same rule in the same words, whoever made
  // what is found there.
  const std::vector<std::string> ways = {"by path", "opened"};
  int number = 0;
  for (const std::string& way : ways) {
    for (const Case& c : cases) {
      const std::string parent = base + "/case-" + std::to_string(++number);
      const std::string real = parent + "/loc";
      const std::string dataDir = test::makeTemporaryLocation(parent, c.setup);
      if (c.dataMissing) {
        std::filesystem::remove(real);
      }
      Expected<void> checked;
      if (way == "by path") {
        const Expected<bool> owners =
            checkDataDirectoryOwners(dataDir, 0, keepsOwners);
        checked = owners ? Expected<void>() : owners.error();
        EXPECT_TRUE(!owners || owners.value()) << c.label;
      } else {
        const Expected<std::optional<DirectoryIdentity>> opened =
            openDataDirectory(dataDir, true, 0, keepsOwners);
        checked = opened ? Expected<void>() : opened.error();
        struct stat info {};
        if (opened && ::stat(dataDir.c_str(), &info) == 0) {
          // What was checked is what the path leads to, made if missing.
          ASSERT_TRUE(opened.value()) << c.label;
          EXPECT_EQ(opened.value()->device, info.st_dev) << c.label;
          EXPECT_EQ(opened.value()->inode, info.st_ino) << c.label;
          if (c.dataMissing) {
            const mode_t mask = ::umask(0);
            ::umask(mask);
            EXPECT_EQ(info.st_mode & 0777U, 0755U & ~mask) << c.label;
          }
        } else if (opened) {
          ADD_FAILURE() << c.label << ": not made";
        }
      }
      if (c.at == At::None) {
        EXPECT_TRUE(checked)
            << way << ", " << c.label << ": " << checked.error().text;
        continue;
      }
      ASSERT_FALSE(checked) << way << ", " << c.label;
      std::string expected = "the data directory " + dataDir;
      if (c.setup.throughLink) {
        expected += " (" + real + ")";
      }
      if (c.at == At::Parent) {
        expected += " is inside " + parent + ", which";
      }
      EXPECT_EQ(checked.error().text, expected + " " + c.fault + refusal)
          << way << ", " << c.label;
    }
  }
}

TEST(CheckDataDirectoryOwners, AVolumeWithoutOwnersOrALinkToNowhere) {
  TempDir tmp;
  test::writeFile(tmp / "unused", "");
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
  // Where the volume keeps no owners nothing can be checked: said, not
  // refused. The question is asked of the resolved path.
  std::vector<std::string> asked;
  const Expected<bool> unchecked = checkDataDirectoryOwners(
      tmp / "data", ::geteuid(), [&](const std::string& path) {
        asked.push_back(path);
        return false;
      });
  ASSERT_TRUE(unchecked) << unchecked.error().text;
  EXPECT_FALSE(unchecked.value());
  EXPECT_EQ(asked, std::vector<std::string>{
                       std::filesystem::canonical(tmp.path()).string()});
  // A link that leads nowhere, which docker run -v would follow and make
  // wherever it points.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0700), 0);
  std::filesystem::create_directory_symlink(tmp / "nowhere", tmp / "data");
  const Expected<bool> dangling = checkDataDirectoryOwners(
      tmp / "data", ::geteuid(), [](const std::string&) { return true; });
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().text,
            "the data directory " + tmp / "data" +
                " is a symbolic link that leads nowhere, which docker run "
                "would follow and make; use a data directory that only you "
                "(or root) can change");
  // A named volume is the engine's own.
  EXPECT_TRUE(
      checkDataDirectoryOwners("data", ::geteuid(), [](const std::string&) {
        return true;
      }).value());
}

TEST(OpenDataDirectory, LeavesWhatIsNoDirectoryToTheEnginesCheck) {
  TempDir tmp;
  const auto keepsOwners = [](const std::string&) { return true; };
  // A file in its place, or a parent that is missing: nothing checked, for
  // the engine's check to say why (a named volume is the engine's own).
  test::writeFile(tmp / "file", "");
  for (const std::string& dataDir :
       {tmp / "file", tmp / "missing/data", std::string("data")}) {
    const Expected<std::optional<DirectoryIdentity>> opened =
        openDataDirectory(dataDir, true, ::geteuid(), keepsOwners);
    ASSERT_TRUE(opened) << dataDir << ": " << opened.error().text;
    EXPECT_FALSE(opened.value()) << dataDir;
  }
  EXPECT_FALSE(test::exists(tmp / "missing"));
  // Without `make` a missing directory stays missing.
  ASSERT_TRUE(openDataDirectory(tmp / "data", false, ::geteuid(), keepsOwners)
                  .value() == std::nullopt);
  EXPECT_FALSE(test::exists(tmp / "data"));
  // On a volume that keeps no owners what is there is taken unchecked.
  std::filesystem::create_directory(tmp / "data");
  ASSERT_EQ(::chmod((tmp / "data").c_str(), 0777), 0);
  EXPECT_TRUE(openDataDirectory(tmp / "data", false, ::geteuid(),
                                [](const std::string&) { return false; })
                  .value());
  EXPECT_FALSE(
      openDataDirectory(tmp / "data", false, ::geteuid(), keepsOwners));
}

TEST(CheckSameDirectory, ComparesDeviceAndInodeByPath) {
  TempDir tmp;
  const std::string dataDir = tmp / "data";
  const auto identity = [](const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return DirectoryIdentity{info.st_dev, info.st_ino};
  };
  const std::string swapped =
      "the data directory " + dataDir +
      " was swapped for another directory after it was checked; nothing was "
      "changed";
  const std::string gone =
      "the data directory " + dataDir +
      " could not be looked at again after its check: No such file or "
      "directory; nothing was changed";
  // Each case leaves `data` as it says, and compares it with what was
  // checked: the first directory made there, or nothing.
  struct Case {
    const char* label;
    std::string then;  // a shell command run in tmp after the check
    bool checkedNothing;
    std::string refusal;  // empty: the same directory
  };
  const std::vector<Case> cases = {
      {"the same directory", "", false, ""},
      {"another directory at the path", "mv data away && mkdir data", false,
       swapped},
      {"a link there to the same directory", "mv data away && ln -s away data",
       false, ""},
      {"a link there to another",
       "mv data away && mkdir other && ln -s other data", false, swapped},
      {"the path gone", "rmdir data", false, gone},
      {"nothing checked, nothing there", "rmdir data", true, ""},
      {"nothing checked, but a directory there", "", true, swapped},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(tmp / "away");
    std::filesystem::remove_all(tmp / "other");
    std::filesystem::remove_all(dataDir);
    std::filesystem::create_directory(dataDir);
    const std::optional<DirectoryIdentity> checked =
        c.checkedNothing ? std::nullopt
                         : std::optional<DirectoryIdentity>(identity(dataDir));
    if (!c.then.empty()) {
      ASSERT_EQ(std::system(("cd '" + tmp.path() + "' && " + c.then).c_str()),
                0)
          << c.label;
    }
    const Expected<void> same = checkSameDirectory(dataDir, checked);
    if (c.refusal.empty()) {
      EXPECT_TRUE(same) << c.label << ": " << same.error().text;
    } else {
      ASSERT_FALSE(same) << c.label;
      EXPECT_EQ(same.error().text, c.refusal) << c.label;
    }
  }
  // A named volume is the engine's own.
  EXPECT_TRUE(checkSameDirectory("data", std::nullopt));
}

TEST(CheckTemporaryLocation, LeavesWhatItCannotResolveToTheCreation) {
  TempDir tmp;
  // What cannot be looked at as a directory comes back as it stands, for
  // the directory's creation to report.
  test::writeFile(tmp / "file", "", 0666);
  for (const std::string& location : {tmp / "file", tmp / "missing"}) {
    const Expected<std::string> checked = checkTemporaryLocation(location);
    ASSERT_TRUE(checked) << checked.error().text;
    EXPECT_EQ(checked.value(), location);
  }
  // The name shown cannot drive the terminal.
  const std::string base = std::filesystem::canonical(tmp.path()).string();
  const std::string odd = base + "/odd\x1b[2J";
  std::filesystem::create_directory(odd);
  ASSERT_EQ(::chmod(odd.c_str(), 0777), 0);
  const Expected<std::string> checked = checkTemporaryLocation(odd);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text,
            "the temporary location " + base +
                "/odd\\x1b[2J can be written by others and has no sticky "
                "bit, so they could swap the image recipe; set TMPDIR to a "
                "directory of your own");
}

TEST(MakeWorkDir, ReportsALocationItCannotWriteTo) {
  const Expected<BuildDirectory> dir = makeWorkDir("/nonexistent-orvo-test");
  ASSERT_FALSE(dir);
  EXPECT_EQ(
      dir.error().text.rfind("mkdir /nonexistent-orvo-test/orvo-node-", 0), 0U)
      << dir.error().text;
  EXPECT_TRUE(dir.error().text.ends_with(": No such file or directory"));
}

TEST(OpenPrivateDirectory, RefusesALinkAnotherUsersOrAnOpenDirectory) {
  skipUnlessRoot();
  TempDir tmp;
  std::filesystem::create_directory(tmp / "own");
  ASSERT_EQ(::chmod((tmp / "own").c_str(), 0700), 0);
  std::filesystem::create_directory_symlink(tmp / "own", tmp / "link");
  std::filesystem::create_directory(tmp / "other");
  test::chownTree(tmp / "other", kOtherUser);
  std::filesystem::create_directory(tmp / "open");
  ASSERT_EQ(::chmod((tmp / "open").c_str(), 0750), 0);
  test::writeFile(tmp / "file", "");
  struct Case {
    std::string name;
    std::string error;  // how the error begins; empty: opened
  };
  for (const Case& c : {
           Case{"own", ""},
           // In the system's words, which differ: "Not a directory" on
           // Linux, "Too many levels of symbolic links" on macOS.
           Case{"link", "open " + tmp / "link" + ": "},
           Case{"other",
                tmp / "other" + " is owned by uid 12345, not by this user"},
           Case{"open", tmp / "open" + " is open to others (permission bits "
                                       "0750)"},
           Case{"file", "open " + tmp / "file" + ": Not a directory"},
       }) {
    const Expected<UniqueFd> opened = openPrivateDirectory(tmp / c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(opened) << opened.error().text;
      EXPECT_TRUE(opened.value().isOpen());
    } else {
      ASSERT_FALSE(opened) << c.name;
      EXPECT_TRUE(opened.error().text.starts_with(c.error))
          << opened.error().text;
    }
  }
}

TEST(WriteNewFile, WritesTheWholeTextWithMode0644AndFollowsNothingThere) {
  TempDir tmp;
  const Expected<BuildDirectory> made =
      makeWorkDir(tmp.path(), [] { return 7U; });
  ASSERT_TRUE(made) << made.error().text;
  const BuildDirectory& dir = made.value();
  ASSERT_TRUE(writeNewFile(dir, "Dockerfile", "new\n"));
  EXPECT_EQ(readFile(dir.path + "/Dockerfile"), "new\n");
  struct stat info {};
  ASSERT_EQ(::stat((dir.path + "/Dockerfile").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777 & ~0022U, 0644U & ~0022U);
  // Whatever is found under the name, planted by someone who could reach
  // the directory, stays as it is: a file, or a link to a file elsewhere
  // (which would be overwritten) or to none (which would be created).
  test::writeFile(tmp / "target", "root-only\n", 0600);
  std::filesystem::create_symlink(tmp / "target", dir.path + "/to-file");
  std::filesystem::create_symlink(tmp / "absent", dir.path + "/to-nothing");
  for (const char* name : {"Dockerfile", "to-file", "to-nothing"}) {
    const Expected<void> failed = writeNewFile(dir, name, "recipe\n");
    ASSERT_FALSE(failed) << name;
    EXPECT_EQ(failed.error().text,
              "open " + dir.path + "/" + name + ": File exists");
  }
  EXPECT_EQ(readFile(dir.path + "/Dockerfile"), "new\n");
  EXPECT_EQ(readFile(tmp / "target"), "root-only\n");
  EXPECT_FALSE(test::exists(tmp / "absent"));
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
