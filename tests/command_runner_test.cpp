#include "command_runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "deadline.hpp"
#include "test_support.hpp"

namespace orvo {
namespace {

using test::exists;
using test::readFile;
using test::ScopedCwd;
using test::ScopedEnv;
using test::TempDir;
using test::writeFile;
using test::writeScript;

constexpr const char* kSystemPath = "/usr/bin:/bin";

std::string errorText(const CommandOutcome& outcome) {
  return outcome ? "success" : outcome.error().text;
}

// Runs `sh -c script` with captured output.
CapturedRun shell(const std::string& script) {
  return runQuiet("sh", {"-c", script});
}

class CommandRunner : public ::testing::Test {
 protected:
  ScopedEnv path_{"PATH", kSystemPath};
};

TEST_F(CommandRunner, CapturesStandardErrorAloneWithSuccess) {
  const CapturedRun result = shell("printf 'only on stderr' >&2");
  EXPECT_EQ(result.text, "only on stderr");
  EXPECT_EQ(errorText(result.outcome), "success");
}

TEST_F(CommandRunner, ReportsExitStatusAndKeepsTheText) {
  const CapturedRun result = shell("printf out; printf err >&2; exit 3");
  EXPECT_EQ(result.text, "outerr");
  EXPECT_EQ(errorText(result.outcome), "exit status 3");
  EXPECT_EQ(errorText(run("sh", {"-c", "exit 125"})), "exit status 125");
  EXPECT_EQ(errorText(runSilent("sh", {"-c", "exit 1"})), "exit status 1");
}

TEST_F(CommandRunner, KeepsBothStreamsInTheOrderWritten) {
  EXPECT_EQ(shell("echo 1; echo 2 >&2; echo 3; echo 4 >&2").text,
            "1\n2\n3\n4\n");
}

TEST_F(CommandRunner, NamesTheSignalThatEndedTheChild) {
  struct Case {
    const char* signal;
    const char* expected;
  };
  for (const Case& c :
       {Case{"KILL", "signal: killed"}, Case{"TERM", "signal: terminated"},
        Case{"INT", "signal: interrupt"}, Case{"HUP", "signal: hangup"},
        Case{"USR1", "signal: user defined signal 1"}}) {
    const std::string script = std::string("kill -") + c.signal + " $$";
    EXPECT_EQ(errorText(shell(script).outcome), c.expected) << c.signal;
    EXPECT_EQ(errorText(runSilent("sh", {"-c", script})), c.expected);
  }
}

TEST_F(CommandRunner, AChildThatCannotBeWaitedForIsNoSuccess) {
  // With SIGCHLD ignored the system reaps the child itself; how it ended is
  // lost, and the runner must not take that for a clean exit.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &saved), 0);
  const CommandOutcome failed = run("sh", {"-c", "exit 22"});
  const CapturedRun captured = shell("printf text; exit 0");
  ::sigaction(SIGCHLD, &saved, nullptr);
  EXPECT_EQ(errorText(failed),
            "could not wait for \"/usr/bin/sh\": No child processes");
  EXPECT_EQ(captured.text, "text");
  EXPECT_FALSE(captured.outcome);
}

TEST_F(CommandRunner, SaysWhenTheChildLeftACore) {
  if (readFile("/proc/sys/kernel/core_pattern") !=
      std::optional<std::string>("core\n")) {
    GTEST_SKIP() << "core dumps are not written to the working directory";
  }
  TempDir dir;
  ScopedCwd cwd(dir.path());
  const CapturedRun result = shell("ulimit -c unlimited; kill -SEGV $$");
  EXPECT_EQ(errorText(result.outcome),
            "signal: segmentation fault (core dumped)");
}

TEST_F(CommandRunner, PassesEveryArgumentUnchanged) {
  const std::vector<std::string> args = {
      "-c",
      "for a in \"$@\"; do printf '[%s]' \"$a\"; done",
      "sh",
      "with blanks",
      "*",
      "",
      "$HOME",
      "a\"b'c",
      "--validator-address=x"};
  EXPECT_EQ(runQuiet("sh", args).text,
            "[with blanks][*][][$HOME][a\"b'c][--validator-address=x]");
}

TEST_F(CommandRunner, ChildSeesTheBareNameAsItsFirstArgument) {
  TempDir dir;
  std::filesystem::create_symlink(PRINT_ARGV0_PATH, dir / "probe");
  ScopedEnv path("PATH", dir.path() + ":" + kSystemPath);
  const CapturedRun result = runQuiet("probe", {"--x"});
  EXPECT_EQ(result.text, "probe");
  EXPECT_EQ(errorText(result.outcome), "success");
}

TEST_F(CommandRunner, ChildReadsEndOfInputAtOnce) {
  // Our own standard input holds data and stays open: a child that
  // inherited it would read "LEAK" (or wait for the user).
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::write(ends[1], "LEAK", 4), 4);
  const int saved = ::dup(STDIN_FILENO);
  ::dup2(ends[0], STDIN_FILENO);
  const CapturedRun result = shell("head -c 4; echo end");
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(ends[0]);
  ::close(ends[1]);
  EXPECT_EQ(result.text, "end\n");
}

TEST_F(CommandRunner, CapturesLargeOutputWithoutBlocking) {
  const CapturedRun result = shell("head -c 20000000 /dev/zero; echo tail >&2");
  EXPECT_EQ(result.text.size(), 20000005U);
  EXPECT_EQ(result.text.substr(result.text.size() - 5), "tail\n");
  EXPECT_TRUE(result.outcome);
}

TEST_F(CommandRunner, ReadsUntilAGrandchildHoldingThePipeIsDone) {
  const CapturedRun result = shell("(sleep 1; echo late) & echo early");
  EXPECT_EQ(result.text, "early\nlate\n");
  EXPECT_TRUE(result.outcome);
}

TEST_F(CommandRunner, ADeadlineEndsTheChildAndStartsNoneAfterIt) {
  const std::string ended =
      "\"/usr/bin/sh\" was ended at the time limit of this run";
  // A child that wrote and never ends, one that holds no pipe, and one
  // whose own child keeps the pipe open after it.
  for (const int child : {0, 1, 2}) {
    const auto start = std::chrono::steady_clock::now();
    const DeadlineScope deadline(start + std::chrono::milliseconds(500));
    CapturedRun run;
    if (child == 0) {
      run = shell("echo begun; exec sleep 30");
      EXPECT_EQ(run.text, "begun\n");
    } else if (child == 1) {
      run.outcome = runSilent("sh", {"-c", "exec sleep 30"});
    } else {
      run = shell("sleep 3 & exec sleep 30");
    }
    EXPECT_EQ(errorText(run.outcome), ended) << child;
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(500) + test::limitMargin)
        << child;
    EXPECT_EQ(errorText(runSilent("true", {})),
              "\"/usr/bin/true\" not started: the time limit of this run "
              "has passed");
  }
  // Without a deadline, nothing is ended.
  EXPECT_EQ(errorText(shell("sleep 1").outcome), "success");
}

TEST_F(CommandRunner, ABackgroundRunGoesOnBesideTheOthers) {
  // It runs while the program goes on: a foreground child that waits for
  // it ends only once the background one has begun.
  const TempDir dir;
  const std::string mark = dir.path() + "/begun";
  BackgroundRun background = startQuietStdout(
      "sh", {"-c", "echo warning >&2; touch " + mark + "; echo figures"},
      std::chrono::seconds(30));
  EXPECT_TRUE(
      shell("while [ ! -e " + mark + " ]; do sleep 0.05; done").outcome);
  CapturedRun done = collect(background);
  EXPECT_EQ(done.text, "figures\n");
  EXPECT_TRUE(done.outcome);
  // Collected once.
  EXPECT_EQ(errorText(collect(background).outcome), "no program was started");

  // Apart, each stream on its own pipe, as runQuietApart keeps them.
  BackgroundRun apart =
      startQuietApart("sh", {"-c", "echo reason >&2; echo facts; exit 1"},
                      std::chrono::seconds(30));
  const CapturedStreams streams = collectApart(apart);
  EXPECT_EQ(streams.out, "facts\n");
  EXPECT_EQ(streams.err, "reason\n");
  EXPECT_EQ(errorText(streams.outcome), "exit status 1");

  // Failures come at the collect, as runQuietStdout gives them.
  BackgroundRun failing = startQuietStdout("sh", {"-c", "echo part; exit 3"},
                                           std::chrono::seconds(30));
  done = collect(failing);
  EXPECT_EQ(done.text, "part\n");
  EXPECT_EQ(errorText(done.outcome), "exit status 3");
  BackgroundRun missing =
      startQuietStdout("no-such-program-here", {}, std::chrono::seconds(30));
  EXPECT_EQ(errorText(collect(missing).outcome),
            "\"no-such-program-here\" not found on the search path (PATH)");
}

TEST_F(CommandRunner, ABackgroundRunEndsAtItsOwnLimitOrTheRunsDeadline) {
  // Its own limit counts from its start, not from the collect.
  auto start = std::chrono::steady_clock::now();
  BackgroundRun slow = startQuietStdout(
      "sh", {"-c", "echo begun; exec sleep 30"}, std::chrono::seconds(1));
  CapturedRun done = collect(slow);
  EXPECT_EQ(done.text, "begun\n");
  EXPECT_EQ(errorText(done.outcome), "\"/usr/bin/sh\" did not end within 1 s");
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::seconds(1) + test::limitMargin);

  // A run's deadline that comes sooner bounds it too, in its own words.
  start = std::chrono::steady_clock::now();
  const DeadlineScope deadline(start + std::chrono::milliseconds(500));
  BackgroundRun bounded =
      startQuietStdout("sh", {"-c", "exec sleep 30"}, std::chrono::seconds(10));
  EXPECT_EQ(errorText(collect(bounded).outcome),
            "\"/usr/bin/sh\" was ended at the time limit of this run");
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(500) + test::limitMargin);
}

TEST_F(CommandRunner, ABackgroundRunLeftUncollectedIsEndedAndReaped) {
  const TempDir dir;
  const std::string pidFile = dir.path() + "/pid";
  pid_t pid = -1;
  {
    const BackgroundRun abandoned = startQuietStdout(
        "sh", {"-c", "echo $$ > " + pidFile + "; exec sleep 30"},
        std::chrono::seconds(30));
    EXPECT_TRUE(
        shell("while [ ! -s " + pidFile + " ]; do sleep 0.05; done").outcome);
    pid = std::stoi(readFile(pidFile).value_or("-1"));
    ASSERT_EQ(::kill(pid, 0), 0);
  }
  // Gone, not a zombie: a zombie still takes signal 0.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(CommandRunner, RunQuietStdoutDropsStandardError) {
  const CapturedRun result =
      runQuietStdout("sh", {"-c", "echo warning >&2; echo status; exit 4"});
  EXPECT_EQ(result.text, "status\n");
  EXPECT_EQ(errorText(result.outcome), "exit status 4");
}

TEST_F(CommandRunner, RunQuietApartKeepsTheStreamsApart) {
  struct Case {
    const char* script;
    const char* out;
    const char* err;
    const char* outcome;
  };
  for (const Case& c : {
           Case{"echo 1; echo 2 >&2; echo 3; echo 4 >&2; exit 1", "1\n3\n",
                "2\n4\n", "exit status 1"},
           Case{"printf 'only on stderr' >&2", "", "only on stderr", "success"},
           Case{"printf status", "status", "", "success"},
           // A grandchild holding both pipes is waited for on each.
           Case{"(sleep 1; echo late; echo later >&2) & echo early",
                "early\n"
                "late\n",
                "later\n", "success"},
       }) {
    const CapturedStreams result = runQuietApart("sh", {"-c", c.script});
    EXPECT_EQ(result.out, c.out) << c.script;
    EXPECT_EQ(result.err, c.err) << c.script;
    EXPECT_EQ(errorText(result.outcome), c.outcome) << c.script;
  }
}

TEST_F(CommandRunner, RunQuietApartReadsLargeOutputOnBothStreams) {
  // Far more than a pipe holds on each stream, the one we might read last
  // first: read one pipe to its end before the other, and the child blocks
  // on the full one for ever.
  const CapturedStreams result = runQuietApart(
      "sh", {"-c",
             "head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero; "
             "echo out-end; echo err-end >&2; head -c 1000000 /dev/zero"});
  EXPECT_EQ(result.out.size(), 3000008U);
  EXPECT_EQ(result.out.substr(2000000, 8), "out-end\n");
  EXPECT_EQ(result.err.size(), 3000008U);
  EXPECT_TRUE(result.err.ends_with("err-end\n"));
  EXPECT_TRUE(result.outcome);
}

TEST_F(CommandRunner, RunSharesOurStreamsAndRunSilentDiscardsThem) {
  struct Case {
    CommandOutcome (*start)(std::string_view, const ArgumentList&);
    const char* out;
    const char* err;
  };
  for (const Case& c :
       {Case{run, "to-out\n", "to-err\n"}, Case{runSilent, "", ""}}) {
    TempDir dir;
    CommandOutcome outcome;
    {
      test::ScopedRedirect out(STDOUT_FILENO, dir / "out");
      test::ScopedRedirect err(STDERR_FILENO, dir / "err");
      outcome = c.start("sh", {"-c", "echo to-out; echo to-err >&2"});
    }
    EXPECT_TRUE(outcome);
    EXPECT_EQ(readFile(dir / "out"), c.out);
    EXPECT_EQ(readFile(dir / "err"), c.err);
  }
}

TEST_F(CommandRunner, LeaksNoDescriptorIntoTheChild) {
  // A descriptor opened without close-on-exec, as if inherited from whoever
  // started us, must not reach the child either.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  const CapturedRun quiet = runQuiet(LIST_OPEN_FDS_PATH, {});
  const CapturedRun quietStdout = runQuietStdout(LIST_OPEN_FDS_PATH, {});
  const CapturedStreams apart = runQuietApart(LIST_OPEN_FDS_PATH, {});
  ::close(stray);
  EXPECT_EQ(quiet.text, "0\n1\n2\n");
  EXPECT_EQ(quietStdout.text, "0\n1\n2\n");
  EXPECT_EQ(apart.out, "0\n1\n2\n");
}

TEST_F(CommandRunner, WorksWithOurStandardStreamsClosed) {
  // The capture pipe then lands on low numbers; it must still reach the
  // child as its standard output.
  const int savedOut = ::dup(STDOUT_FILENO);
  const int savedErr = ::dup(STDERR_FILENO);
  const int savedIn = ::dup(STDIN_FILENO);
  ::close(STDIN_FILENO);
  ::close(STDOUT_FILENO);
  ::close(STDERR_FILENO);
  const CapturedRun result = shell("echo captured");
  const CapturedStreams apart =
      runQuietApart("sh", {"-c", "echo out; echo err >&2"});
  ::dup2(savedIn, STDIN_FILENO);
  ::dup2(savedOut, STDOUT_FILENO);
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedIn);
  ::close(savedOut);
  ::close(savedErr);
  EXPECT_EQ(result.text, "captured\n");
  EXPECT_TRUE(result.outcome);
  EXPECT_EQ(apart.out, "out\n");
  EXPECT_EQ(apart.err, "err\n");
}

// Search-path resolution. Every candidate is a script that leaves a marker
// file named after its place when it runs, so a test sees what started.
class SearchPath : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((root_ / "first").c_str(), 0755);
    ::mkdir((root_ / "second").c_str(), 0755);
    ::mkdir((root_ / "work").c_str(), 0755);
    cwd_.emplace(root_ / "work");
  }

  void putProgram(const std::string& dir) const {
    writeScript(root_ / (dir + "/probe"),
                "/usr/bin/touch '" + (root_ / ("ran-from-" + dir)) + "'");
  }

  bool ranFrom(const std::string& dir) const {
    return exists(root_ / ("ran-from-" + dir));
  }

  bool anythingRan() const {
    return ranFrom("first") || ranFrom("second") || ranFrom("work");
  }

  TempDir root_;
  std::optional<ScopedCwd> cwd_;
};

TEST_F(SearchPath, StartsTheFirstExecutableFound) {
  putProgram("first");
  putProgram("second");
  ScopedEnv path("PATH",
                 root_ / "first" + ":" + root_ / "second" + ":" + kSystemPath);
  EXPECT_EQ(findProgram("probe").value(), root_ / "first/probe");
  EXPECT_TRUE(runSilent("probe", {}));
  EXPECT_TRUE(ranFrom("first"));
  EXPECT_FALSE(ranFrom("second"));
}

TEST_F(SearchPath, PassesOverDirectoriesAndNonExecutables) {
  ::mkdir((root_ / "first/probe").c_str(), 0755);
  putProgram("second");
  ScopedEnv path("PATH", root_ / "first" + ":" + root_ / "second");
  EXPECT_TRUE(runSilent("probe", {}));
  EXPECT_TRUE(ranFrom("second"));

  ::rmdir((root_ / "first/probe").c_str());
  writeFile(root_ / "first/probe", "#!/bin/sh\nexit 9\n", 0644);
  EXPECT_EQ(findProgram("probe").value(), root_ / "second/probe");
}

TEST_F(SearchPath, FollowsSymbolicLinks) {
  putProgram("second");
  ASSERT_EQ(::symlink((root_ / "second/probe").c_str(),
                      (root_ / "first/probe").c_str()),
            0);
  ScopedEnv path("PATH", root_ / "first");
  EXPECT_EQ(findProgram("probe").value(), root_ / "first/probe");
  ASSERT_EQ(::symlink((root_ / "nowhere").c_str(),
                      (root_ / "first/dangling").c_str()),
            0);
  EXPECT_FALSE(findProgram("dangling"));
}

TEST_F(SearchPath, RefusesAFindThroughARelativeEntry) {
  putProgram("work");  // the current directory
  putProgram("second");
  ::symlink((root_ / "second").c_str(), (root_ / "work/rel").c_str());
  const std::string second = root_ / "second";
  for (const std::string& entries :
       {":" + second, ".:" + second, "rel:" + second, "./rel:" + second,
        "/nonexistent::" + second}) {
    ScopedEnv path("PATH", entries);
    const Expected<std::string> found = findProgram("probe");
    ASSERT_FALSE(found) << "PATH=" << entries;
    EXPECT_NE(found.error().text.find("relative"), std::string::npos)
        << found.error().text;
    EXPECT_FALSE(runSilent("probe", {})) << "PATH=" << entries;
    EXPECT_FALSE(anythingRan()) << "PATH=" << entries;
  }
}

TEST_F(SearchPath, ARelativeEntryWithoutTheProgramIsPassedOver) {
  putProgram("second");
  ScopedEnv path("PATH", "::rel:" + root_ / "second");
  EXPECT_TRUE(runSilent("probe", {}));
  EXPECT_TRUE(ranFrom("second"));
}

TEST_F(SearchPath, NotFoundStartsNothingAndCapturesNothing) {
  putProgram("work");
  struct Case {
    const char* label;
    std::optional<std::string> path;
  };
  for (const Case& c : {Case{"unset", std::nullopt}, Case{"empty", ""},
                        Case{"elsewhere", kSystemPath}}) {
    ScopedEnv path("PATH", c.path);
    const CapturedRun result = runQuiet("probe", {});
    EXPECT_EQ(result.text, "") << c.label;
    ASSERT_FALSE(result.outcome) << c.label;
    EXPECT_NE(result.outcome.error().text.find("\"probe\""), std::string::npos)
        << result.outcome.error().text;
    EXPECT_FALSE(run("probe", {})) << c.label;
    EXPECT_FALSE(runSilent("probe", {})) << c.label;
    EXPECT_FALSE(anythingRan()) << c.label;
  }
}

TEST_F(SearchPath, ReportsAProgramThatCannotStart) {
  // Executable, but neither a binary nor a script the kernel can run.
  writeFile(root_ / "first/probe", "not a program\n", 0755);
  ScopedEnv path("PATH", root_ / "first");
  const CapturedRun result = runQuiet("probe", {});
  ASSERT_FALSE(result.outcome);
  EXPECT_EQ(
      result.outcome.error().text,
      "could not start \"" + root_ / "first/probe" + "\": Exec format error");
  EXPECT_EQ(result.text, "");
}

}  // namespace
}  // namespace orvo
