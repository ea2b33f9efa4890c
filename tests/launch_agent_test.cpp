#include "launch_agent.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "console.hpp"
#include "test_support.hpp"

namespace orvo {
namespace {

using Calls = std::vector<std::string>;
using test::FakeTools;
using test::ScopedEnv;
using test::TempDir;

constexpr uid_t kUser = 501;
const std::string kBootout =
    "launchctl [bootout] [gui/501/network.orvo.node-watch]";
const std::string kHandMadeLook =
    "launchctl [print] [gui/501/network.orvo.node-check]";

std::string bootstrapCall(const std::string& plist) {
  return "launchctl [bootstrap] [gui/501] [" + plist + "]";
}

// The plist as launchd's own reader would take it: Python's plistlib,
// which parses the XML strictly, as JSON.
boost::json::value parsedPlist(const std::string& path) {
  const TempDir out;
  test::ChildSetup child;
  child.path = PYTHON3_PATH;
  child.args = {"-c",
                "import json, plistlib, sys\n"
                "with open(sys.argv[1], 'rb') as f:\n"
                "    json.dump(plistlib.load(f), sys.stdout)\n",
                path};
  const std::string json = out / "plist.json";
  test::writeFile(json, "");
  const test::ScopedRedirect redirect(STDOUT_FILENO, json);
  const int status = test::waitForChild(test::startChild(child));
  EXPECT_EQ(status, 0) << "plistlib could not read " << path;
  return boost::json::parse(test::readFile(json).value_or("null"));
}

class Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program as Homebrew installs it: a link in bin/ to the Cellar.
    std::filesystem::create_directories(home_ / "cellar");
    std::filesystem::create_directories(home_ / "bin");
    test::writeScript(home_ / "cellar/orvo-node-installer", "exit 0");
    std::filesystem::create_symlink(home_ / "cellar/orvo-node-installer",
                                    home_ / "bin/orvo-node-installer");
    place_.home = home_.path();
    place_.programPath = home_ / "bin/orvo-node-installer";
    place_.user = kUser;
    place_.logPath = home_ / "state/notify.log";
  }

  std::string plistPath() const {
    return home_ / "Library/LaunchAgents/network.orvo.node-watch.plist";
  }

  // Runs `road` with its output in a file; what it printed.
  template <typename Road>
  std::string printed(const Road& road, bool& succeeded) const {
    const std::string out = home_ / "out";
    {
      const test::ScopedRedirect redirect(STDOUT_FILENO, out);
      succeeded = road();
    }
    return test::readFile(out).value_or("");
  }

  std::string watch(const WatchChoice& choice, bool& succeeded) const {
    return printed([&] { return watchNode(place_, choice); }, succeeded);
  }

  std::string unwatch(bool& succeeded) const {
    return printed([&] { return unwatchNode(place_); }, succeeded);
  }

  std::string setUpLines(const std::string& every) const {
    return "==> Watching the ORVO node\n"
           "    Agent:  " +
           plistPath() +
           "\n"
           "    Checks: every " +
           every +
           " and now, with a notification when the node needs a look and "
           "when it is well again\n"
           "    Log:    " +
           place_.logPath +
           "\n"
           "    Stop:   orvo-node-installer --unwatch\n"
           "    macOS may ask to allow orvo-node-installer in the background: "
           "System Settings, General, Login Items.\n";
  }

  FakeTools fakes_{"docker", "launchctl"};
  TempDir home_;
  WatchPlace place_;
  ScopedEnv path_{"PATH", fakes_.binDir()};
};

TEST_F(Watch, TheAgentIsWrittenForLaunchdAndLoaded) {
  // Nothing loaded yet, and no hand-made agent.
  fakes_.answer("launchctl.bootout",
                "echo 'Boot-out failed: 3: No such process' >&2; exit 3");
  fakes_.answer("launchctl.print",
                "echo 'Could not find service' >&2; exit 113");
  const ScopedEnv host("DOCKER_HOST", "tcp://a&b<c>\"d'e");
  const ScopedEnv context("DOCKER_CONTEXT", std::nullopt);
  const mode_t savedMask = ::umask(0);
  bool loaded = false;
  const std::string out = watch({5, 50, 7}, loaded);
  ::umask(savedMask);
  EXPECT_TRUE(loaded);
  EXPECT_EQ(out, setUpLines("5 minutes"));
  EXPECT_EQ(fakes_.calls(),
            (Calls{kBootout, bootstrapCall(plistPath()), kHandMadeLook}));

  struct stat info {};
  ASSERT_EQ(::lstat(plistPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777U, 0644U);
  const boost::json::value plist = parsedPlist(plistPath());
  const boost::json::value expected = {
      {"Label", "network.orvo.node-watch"},
      {"ProgramArguments",
       {place_.programPath, "--notify", "--max-behind", "50", "--min-free",
        "7"}},
      {"StartInterval", 300},
      {"RunAtLoad", true},
      {"EnvironmentVariables",
       {{"PATH",
         home_ / "bin:" + fakes_.binDir() + ":/usr/bin:/bin:/usr/sbin:/sbin"},
        {"DOCKER_HOST", "tcp://a&b<c>\"d'e"}}},
  };
  EXPECT_EQ(plist, expected) << boost::json::serialize(plist);
  // Nothing else is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(
                              home_ / "Library/LaunchAgents"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(Watch, ASecondWatchReplacesTheFirstAndNamesTheHandMadeAgent) {
  bool loaded = false;
  (void)watch({10, std::nullopt, std::nullopt}, loaded);
  ASSERT_TRUE(loaded);
  const ScopedEnv context("DOCKER_CONTEXT", "colima");
  // launchd reads the file as the user, and skips one others may write:
  // 0644 under any umask.
  const mode_t savedMask = ::umask(077);
  const std::string out = watch({1, std::nullopt, std::nullopt}, loaded);
  ::umask(savedMask);
  EXPECT_TRUE(loaded);
  struct stat info {};
  ASSERT_EQ(::stat(plistPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777U, 0644U);
  // The fake answers every print: the hand-made agent is loaded.
  EXPECT_EQ(out, setUpLines("1 minute") +
                     "    Your own agent network.orvo.node-check is loaded "
                     "too, and both would notify: launchctl bootout "
                     "gui/501/network.orvo.node-check stops it, and "
                     "deleting its file in ~/Library/LaunchAgents ends "
                     "it.\n");
  EXPECT_EQ(fakes_.calls(),
            (Calls{kBootout, bootstrapCall(plistPath()), kHandMadeLook,
                   kBootout, bootstrapCall(plistPath()), kHandMadeLook}));
  const boost::json::value plist = parsedPlist(plistPath());
  EXPECT_EQ(plist.at("StartInterval"), 60);
  EXPECT_EQ(plist.at("ProgramArguments"),
            (boost::json::array{place_.programPath, "--notify"}));
  EXPECT_EQ(plist.at("EnvironmentVariables").at("DOCKER_CONTEXT"), "colima");
}

TEST_F(Watch, ABootstrapIsTriedAgainAfterAnInputOutputError) {
  fakes_.answerCall(
      "launchctl.bootstrap", 1,
      "echo 'Bootstrap failed: 5: Input/output error' >&2; exit 5");
  bool loaded = false;
  (void)watch({10, std::nullopt, std::nullopt}, loaded);
  EXPECT_TRUE(loaded);
  EXPECT_EQ(fakes_.calls(), (Calls{kBootout, bootstrapCall(plistPath()),
                                   bootstrapCall(plistPath()), kHandMadeLook}));
  EXPECT_TRUE(test::exists(plistPath()));
}

TEST_F(Watch, AnAgentThatCannotBeLoadedIsRemovedAgain) {
  struct Case {
    std::string bootout;
    std::string bootstrap;
    std::string reason;
    std::size_t calls;
  };
  for (const Case& c : {
           // Over ssh: no GUI domain for the user.
           Case{"",
                "echo 'Bootstrap failed: 125: Domain does not support "
                "specified action' >&2; exit 125",
                "Bootstrap failed: 125: Domain does not support specified "
                "action",
                2},
           // Input/output errors that never end.
           Case{"", "echo 'Bootstrap failed: 5: Input/output error'; exit 5",
                "Bootstrap failed: 5: Input/output error", 6},
           Case{
               "printf 'Boot-out failed: 1:\\n  \\033]0;x\\007\\n' >&2; exit 1",
               "", "Boot-out failed: 1:; \\x1b]0;x\\x07", 1},
       }) {
    const FakeTools fakes{"docker", "launchctl"};
    const ScopedEnv path("PATH", fakes.binDir());
    fakes.answer("launchctl.bootout", c.bootout);
    fakes.answer("launchctl.bootstrap", c.bootstrap);
    bool loaded = true;
    const std::string out = watch({10, std::nullopt, std::nullopt}, loaded);
    EXPECT_FALSE(loaded) << c.reason;
    EXPECT_EQ(out,
              "==> Watching the ORVO node\n"
              "    launchctl could not load the agent, and its file is "
              "removed again: " +
                  c.reason +
                  " (an agent runs only in your login session on the Mac, "
                  "not over ssh)\n");
    EXPECT_FALSE(test::exists(plistPath())) << c.reason;
    EXPECT_EQ(fakes.calls().size(), c.calls) << c.reason;
  }
}

TEST_F(Watch, UnwatchRemovesTheAgentOrSaysThereWasNone) {
  bool done = false;
  (void)watch({10, std::nullopt, std::nullopt}, done);
  ASSERT_TRUE(test::exists(plistPath()));
  EXPECT_EQ(unwatch(done),
            "==> No longer watching the ORVO node\n"
            "    Stopped and removed the agent " +
                plistPath() + ".\n");
  EXPECT_TRUE(done);
  EXPECT_FALSE(test::exists(plistPath()));

  fakes_.answer("launchctl.bootout",
                "echo 'Boot-out failed: 113: Could not find specified "
                "service' >&2; exit 113");
  EXPECT_EQ(unwatch(done),
            "==> No longer watching the ORVO node\n"
            "    There was no watch to stop.\n");
  EXPECT_TRUE(done);

  fakes_.answer("launchctl.bootout",
                "echo 'Boot-out failed: 1: Operation not permitted' >&2; exit "
                "1");
  EXPECT_EQ(unwatch(done),
            "==> No longer watching the ORVO node\n"
            "    launchctl could not stop the agent: Boot-out failed: 1: "
            "Operation not permitted\n");
  EXPECT_FALSE(done);
  const std::vector<std::string> calls = fakes_.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), kBootout), 4);
}

TEST_F(Watch, TextsXmlCannotCarryAreRefusedInOneLineAndNothingIsWritten) {
  struct Case {
    std::string holder;  // what holds the text: the program's path or a
                         // variable of the agent's environment
    std::string text;
    std::string line;
  };
  const std::string noncharacter = "\xef\xbf\xbe";  // U+FFFE
  for (const Case& c : {
           Case{"program", "/opt/orvo\xef\xbf\xbe/orvo-node-installer",
                "the program's path (/opt/orvo" + noncharacter +
                    "/orvo-node-installer) cannot go into the agent: it "
                    "holds U+FFFE, which XML cannot carry"},
           Case{"DOCKER_HOST", "tcp://a\xef\xbf\xbe:2375",
                "DOCKER_HOST (tcp://a" + noncharacter +
                    ":2375) cannot go into the agent: it holds U+FFFE, which "
                    "XML cannot carry"},
           Case{"DOCKER_HOST", "unix:///x\xef\xbf\xbf",
                "DOCKER_HOST (unix:///x\xef\xbf\xbf) cannot go into the "
                "agent: it holds U+FFFF, which XML cannot carry"},
           Case{"DOCKER_CONTEXT", "colima\x01",
                "DOCKER_CONTEXT (colima\\x01) cannot go into the agent: it "
                "holds a control character (\\x01)"},
           Case{"DOCKER_CONTEXT", "colima\xff",
                "DOCKER_CONTEXT (colima\xff) cannot go into the agent: it is "
                "not valid UTF-8"},
           // The agent's PATH names the directory docker is found in.
           Case{"PATH", home_ / "tools\xef\xbf\xbe",
                "PATH (" + home_ / "bin:" + home_ / "tools" + noncharacter +
                    ":/usr/bin:/bin:/usr/sbin:/sbin) cannot go into the "
                    "agent: it holds U+FFFE, which XML cannot carry"},
       }) {
    SCOPED_TRACE(c.holder + " " + escapeControls(c.text));
    const FakeTools fakes{"docker", "launchctl"};
    if (c.holder == "PATH") {
      std::filesystem::create_directory(c.text);
      test::writeScript(c.text + "/docker", "exit 0");
    }
    const ScopedEnv path("PATH", c.holder == "PATH" ? c.text : fakes.binDir());
    const bool isProgram = c.holder == "program";
    const ScopedEnv host("DOCKER_HOST", c.holder == "DOCKER_HOST"
                                            ? std::optional<std::string>(c.text)
                                            : std::nullopt);
    const ScopedEnv context("DOCKER_CONTEXT",
                            c.holder == "DOCKER_CONTEXT"
                                ? std::optional<std::string>(c.text)
                                : std::nullopt);
    const std::string program = place_.programPath;
    if (isProgram) {
      place_.programPath = c.text;
    }
    bool loaded = true;
    const std::string out = watch({10, std::nullopt, std::nullopt}, loaded);
    place_.programPath = program;
    EXPECT_FALSE(loaded);
    EXPECT_EQ(out,
              "==> Watching the ORVO node\n    Could not write the agent: " +
                  c.line + "\n");
    EXPECT_FALSE(test::exists(home_ / "Library"));
    EXPECT_EQ(fakes.calls(), Calls{});
  }
}

TEST(WatchAgent, TextsXmlCannotCarryAreRefused) {
  EXPECT_EQ(xmlEscaped("a&b<c>\"d'e\tf\ng\rh").value(),
            "a&amp;b&lt;c&gt;&quot;d&apos;e&#9;f&#10;g&#13;h");
  EXPECT_EQ(xmlEscaped("caf\xc3\xa9").value(), "caf\xc3\xa9");
  // The characters around the two XML excludes, and the controls it takes.
  EXPECT_EQ(xmlEscaped("\xef\xbf\xbd\xf0\x90\x80\x80\x7f\xc2\x85").value(),
            "\xef\xbf\xbd\xf0\x90\x80\x80\x7f\xc2\x85");
  for (const std::string& text :
       {std::string("a\x01"), std::string("\x1b[0m"), std::string("\xff"),
        std::string("\x7f\x1f"), std::string("a\xef\xbf\xbe"),
        std::string("\xef\xbf\xbfz")}) {
    EXPECT_FALSE(xmlEscaped(text)) << escapeControls(text);
    AgentDefinition agent;
    agent.programArguments = {"/bin/orvo", text};
    EXPECT_FALSE(agentPlist(agent)) << escapeControls(text);
  }
}

TEST(WatchAgent, SearchPathHoldsEachDirectoryOnce) {
  EXPECT_EQ(agentSearchPath("/opt/homebrew/bin/orvo-node-installer",
                            "/usr/local/bin/docker"),
            "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
  EXPECT_EQ(agentSearchPath("/usr/local/bin/orvo-node-installer",
                            "/usr/local/bin/docker"),
            "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
  EXPECT_EQ(agentSearchPath("/usr/bin/orvo-node-installer", std::nullopt),
            "/usr/bin:/bin:/usr/sbin:/sbin");
}

TEST(WatchAgent, TheProgramsPathKeepsItsLastLink) {
  const TempDir dir;
  std::filesystem::create_directories(dir / "cellar");
  std::filesystem::create_directories(dir / "real/bin");
  test::writeScript(dir / "cellar/orvo-node-installer", "exit 0");
  std::filesystem::create_symlink(dir / "cellar/orvo-node-installer",
                                  dir / "real/bin/orvo-node-installer");
  // A directory that is a link is resolved; the program's own link is not.
  std::filesystem::create_directory_symlink(dir / "real/bin", dir / "bin");
  const std::string resolvedDir =
      std::filesystem::canonical(dir.path()).string();
  const std::string expected = resolvedDir + "/real/bin/orvo-node-installer";
  EXPECT_EQ(programPathFrom(dir / "bin/orvo-node-installer", "/").value(),
            expected);
  EXPECT_EQ(programPathFrom("bin/orvo-node-installer", dir.path()).value(),
            expected);
  EXPECT_EQ(programPathFrom("./real/bin/../bin/orvo-node-installer", dir.path())
                .value(),
            expected);
  {
    // Found on PATH: the entry it was found in, as PATH names it.
    const ScopedEnv path("PATH", "/nonexistent:" + dir / "bin");
    EXPECT_EQ(programPathFrom("orvo-node-installer", "/").value(),
              dir / "bin/orvo-node-installer");
  }
  EXPECT_FALSE(programPathFrom("bin/orvo-node-installer", ""));
}

TEST(WatchAgent, TheWatchRoadsAreForAMacWithAHome) {
  for (const std::string& option :
       std::vector<std::string>{"--watch", "--unwatch", "--notify"}) {
    EXPECT_EQ(watchRoadRefusal(Platform::Other, "/Users/me", option),
              option +
                  " is for macOS only: it uses launchd and Notification "
                  "Center");
    for (const char* home :
         {static_cast<const char*>(nullptr), "", "Users/me"}) {
      EXPECT_EQ(watchRoadRefusal(Platform::MacOS, home, option),
                option + " needs HOME set to your home folder");
    }
    EXPECT_EQ(watchRoadRefusal(Platform::MacOS, "/Users/me", option),
              std::nullopt);
  }
}

}  // namespace
}  // namespace orvo
