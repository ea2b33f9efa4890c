// The watch's check, run in this process as its launchd agent would run it
// on a Mac: fake docker and osascript programs on PATH, and JSON-RPC
// endpoints of the test's own on 127.0.0.1 (the local node on port 8000,
// the public host on 443) inside network and mount namespaces.

#include "notify.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "private_network.hpp"
#include "settings.hpp"
#include "test_support.hpp"

namespace orvo {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using test::FakeTools;
using test::readFile;
using test::ScopedEnv;
using test::TempDir;

const WallTime kStart{std::chrono::seconds(1'800'000'000)};

std::string heightReply(const std::string& height) {
  return R"({"jsonrpc":"2.0","id":1,"result":")" + height + "\"}";
}

// The osascript call that posts `body` under the node's name.
std::string noticeCall(const std::string& body, const std::string& subtitle) {
  return "osascript [-e] [on run argv] [-e] [display notification (item 1 of "
         "argv) with title (item 2 of argv) subtitle (item 3 of argv)] [-e] "
         "[end run] [" +
         body + "] [orvo-node] [" + subtitle + "]";
}

// libcurl's words for a refused connection name the milliseconds it took,
// which differ from one check to the next.
std::string withoutElapsedTime(const std::string& text) {
  static const std::regex elapsed("after [0-9]+ ms");
  return std::regex_replace(text, elapsed, "after _ ms");
}

std::string needsALook(const std::string& reason) {
  return noticeCall(reason, "The ORVO node needs a look");
}

const std::string kWellAgain =
    noticeCall("It answers and keeps up with the network again.",
               "The ORVO node is well again");

// What the node is like at a check, set up through the fakes and the
// endpoints.
enum class Situation {
  Healthy,
  NoDocker,
  DockerDown,
  DockerPsFails,
  NoContainer,
  DataDiskLow,
  RpcDown,
  FarBehind,
};

class Notify : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::havePrivateNetwork()) {
      GTEST_SKIP() << "no private network namespace for the endpoints";
    }
    std::filesystem::permissions(state_.path(),
                                 std::filesystem::perms::owner_all);
  }

  void become(Situation situation) {
    local_.reset();
    live_.reset();
    fakes_.answer("docker.info", situation == Situation::DockerDown
                                     ? "echo 'Cannot connect' >&2; exit 1"
                                     : "");
    fakes_.answer("docker.ps", situation == Situation::DockerPsFails
                                   ? "echo 'permission denied' >&2; exit 1"
                               : situation == Situation::NoContainer
                                   ? ""
                                   : "echo 'Up 3 minutes'");
    // The data's disk is judged only where the container's facts name it:
    // then against a floor no disk here reaches.
    fakes_.answer(
        "docker.inspect",
        situation == Situation::DataDiskLow
            ? test::inspectAnswer(
                  test::printsText(
                      test::nodeFactsJson("running", data_.path()) + "\n"),
                  "echo '[\"--p2p-port\",\"7000\"]'")
            : "echo '[--p2p-port 7000]'");
    if (situation == Situation::DataDiskLow && !dataDisk_) {
      dataDisk_.emplace(data_.path(), 1 << 20);
    }
    limits_.minFreeBytes = situation == Situation::DataDiskLow
                               ? minFreeLimitGigabytes * bytesInGigabyte
                               : HealthLimits{}.minFreeBytes;
    // No docker: the fake is put aside, osascript's stays.
    const std::string docker = fakes_.binDir() + "/docker";
    const std::string aside = fakes_.dir() + "/docker-aside";
    if (situation == Situation::NoDocker) {
      std::filesystem::rename(docker, aside);
    } else if (test::exists(aside)) {
      std::filesystem::rename(aside, docker);
    }
    if (situation != Situation::RpcDown) {
      test::RpcServerOptions local;
      local.port = 8000;
      local.body = heightReply(localHeight_);
      local_ = std::make_unique<test::RpcTestServer>(local);
    }
    if (situation == Situation::FarBehind) {
      test::RpcServerOptions live;
      live.port = 443;
      live.body = heightReply(liveHeight_);
      live.certFile = test::privateNetworkCertificates().serverCert;
      live.keyFile = test::privateNetworkCertificates().serverKey;
      live_ = std::make_unique<test::RpcTestServer>(live);
    }
  }

  // One check at kStart + `after`; its exit status, and what it printed in
  // `out`.
  int check(std::chrono::minutes after, std::string* out = nullptr,
            std::chrono::milliseconds limit = notifyCheckLimit) const {
    NotifyPlace place;
    place.stateDir = state_.path();
    place.clock = [after] { return kStart + after; };
    place.limit = limit;
    const std::string printed = state_ / "printed";
    int status = 0;
    {
      const test::ScopedRedirect redirect(STDOUT_FILENO, printed);
      status = runNotify(place, limits_);
    }
    if (out != nullptr) {
      *out = readFile(printed).value_or("");
    }
    std::filesystem::remove(printed);
    return status;
  }

  // The notifications posted so far, each as its osascript call.
  std::vector<std::string> notices() const {
    std::vector<std::string> posted;
    for (const std::string& call : fakes_.calls()) {
      if (call.starts_with("osascript")) {
        posted.push_back(withoutElapsedTime(call));
      }
    }
    return posted;
  }

  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    const std::string log = readFile(notifyLogPath(state_.path())).value_or("");
    std::size_t start = 0;
    for (std::size_t end = log.find('\n'); end != std::string::npos;
         start = end + 1, end = log.find('\n', start)) {
      lines.push_back(log.substr(start, end - start));
    }
    return lines;
  }

  FakeTools fakes_{"docker", "osascript"};
  TempDir state_;
  TempDir data_;
  // The data's disk: a small one of the test's own, so that what it has
  // free stays the same from one check to the next.
  std::optional<test::ScopedTmpfs> dataDisk_;
  HealthLimits limits_;
  std::string localHeight_ = "0x10";
  std::string liveHeight_ = "0x100";
  ScopedEnv path_{"PATH", fakes_.binDir()};
  std::unique_ptr<test::RpcTestServer> local_;
  std::unique_ptr<test::RpcTestServer> live_;
  ScopedEnv zone_{"TZ", "UTC"};
};

TEST_F(Notify, EachUnhealthyKindIsToldOnItsSecondCheckAndTheRecoveryAfter) {
  struct Case {
    Situation situation;
    std::string kind;
    std::string reason;
  };
  for (const Case& c : {
           Case{Situation::NoDocker, "docker-not-installed",
                "Docker isn't installed: no docker on the search path."},
           Case{Situation::DockerDown, "docker-not-answering",
                "Docker does not answer."},
           Case{Situation::DockerPsFails, "docker-question-failed",
                "A question to Docker failed: exit status 1 (permission "
                "denied)."},
           Case{Situation::NoContainer, "no-running-container",
                "No 'orvo-node' container is running."},
           Case{Situation::DataDiskLow, "data-disk-low",
                "The disk of the node's data (" + data_.path() + ") has only "},
           Case{Situation::RpcDown, "rpc-not-answering",
                "The node does not answer on port 8000 (Post "
                "\"http://127.0.0.1:8000/\": Failed to connect to 127.0.0.1 "
                "port 8000 after "},
           Case{Situation::FarBehind, "too-far-behind",
                "The node is 240 blocks behind the network (more than 30)."},
       }) {
    SCOPED_TRACE(c.kind);
    std::filesystem::remove_all(state_.path());
    std::filesystem::create_directory(state_.path());
    std::filesystem::remove(fakes_.dir() + "/calls");

    become(Situation::Healthy);
    EXPECT_EQ(check(minutes(0)), 0);
    become(c.situation);
    std::string out;
    EXPECT_EQ(check(minutes(10), &out), unhealthyExitStatus);
    const std::string top =
        "==> ORVO node check\n    2027-01-15T08:10:00+0000 "
        "unhealthy (" +
        c.kind + "): ";
    ASSERT_TRUE(out.starts_with(top + c.reason)) << out;
    const std::string reason =
        withoutElapsedTime(out.substr(top.size(), out.size() - top.size() - 1));
    EXPECT_EQ(notices(), std::vector<std::string>{});
    EXPECT_EQ(check(minutes(20), &out), unhealthyExitStatus);
    EXPECT_EQ(notices(), std::vector<std::string>{needsALook(reason)});
    EXPECT_EQ(withoutElapsedTime(out),
              "==> ORVO node check\n    2027-01-15T08:20:00+0000 "
              "unhealthy (" +
                  c.kind + "): " + reason +
                  "; notified: The ORVO node needs a look\n");
    become(Situation::Healthy);
    EXPECT_EQ(check(minutes(30)), 0);
    EXPECT_EQ(notices(),
              (std::vector<std::string>{needsALook(reason), kWellAgain}));
    EXPECT_EQ(logLines().size(), 4U);
    EXPECT_EQ(logLines().back(),
              "2027-01-15T08:30:00+0000 healthy, local height 0x10; notified: "
              "The ORVO node is well again");
  }
}

TEST_F(Notify, TheNumberBehindChangingIsNoNewNotice) {
  become(Situation::FarBehind);
  EXPECT_EQ(check(minutes(0)), unhealthyExitStatus);
  EXPECT_EQ(check(minutes(10)), unhealthyExitStatus);
  liveHeight_ = "0x200";
  become(Situation::FarBehind);
  EXPECT_EQ(check(minutes(20)), unhealthyExitStatus);
  EXPECT_EQ(notices(),
            std::vector<std::string>{needsALook(
                "The node is 240 blocks behind the network (more than 30).")});
  EXPECT_EQ(check(hours(6) + minutes(10)), unhealthyExitStatus);
  EXPECT_EQ(
      notices().back(),
      needsALook("The node is 496 blocks behind the network (more than 30)."));
}

TEST_F(Notify, AnUnreadableRecordCountsAsNoneAndIsWrittenAfresh) {
  become(Situation::NoContainer);
  const std::string record = watchRecordPath(state_.path());
  test::writeFile(record, "orvo-node-watch 1\nlast no-running-container\n");
  std::string out;
  EXPECT_EQ(check(minutes(0), &out), unhealthyExitStatus);
  EXPECT_EQ(notices(), std::vector<std::string>{});
  const std::string refused =
      "2027-01-15T08:00:00+0000 the check's record " + record +
      " is not one this program reads, so this check goes on without it";
  const std::string found =
      "2027-01-15T08:00:00+0000 unhealthy (no-running-container): No "
      "'orvo-node' container is running.";
  EXPECT_EQ(out,
            "==> ORVO node check\n    " + refused + "\n    " + found + "\n");
  EXPECT_EQ(logLines(), (std::vector<std::string>{refused, found}));
  EXPECT_EQ(readFile(record),
            "orvo-node-watch 2\nlast no-running-container\nbehind -\n"
            "catching-up-since -\nnoticed -\n");
  struct stat info {};
  ASSERT_EQ(::stat(record.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777U, 0600U);
  EXPECT_EQ(check(minutes(10)), unhealthyExitStatus);
  EXPECT_EQ(notices().size(), 1U);
  EXPECT_EQ(readFile(record),
            "orvo-node-watch 2\nlast no-running-container\nbehind -\n"
            "catching-up-since -\nnoticed 1800000600\n");
  EXPECT_EQ(logLines().size(), 3U);

  // A tampered time: refused as a record, the notice it held forgotten.
  test::writeFile(record,
                  "orvo-node-watch 1\nlast no-running-container\n"
                  "noticed 9223372036854775807\n");
  EXPECT_EQ(check(minutes(20), &out), unhealthyExitStatus);
  EXPECT_NE(out.find(" is not one this program reads"), std::string::npos)
      << out;
  EXPECT_EQ(notices().size(), 1U);
}

TEST_F(Notify, ANodeCatchingUpAfterAWakeRaisesNoNotice) {
  // In sync before the Mac slept; 600 behind when it wakes, closing in.
  liveHeight_ = "0x268";
  localHeight_ = liveHeight_;
  become(Situation::FarBehind);
  EXPECT_EQ(check(minutes(0)), 0);
  std::string out;
  for (const auto& [local, line] :
       std::vector<std::pair<std::string, std::string>>{
           {"0x10",
            "08:10:00+0000 unhealthy (too-far-behind): The node is 600 "
            "blocks behind the network (more than 30)."},
           {"0x74",
            "08:20:00+0000 catching up, 500 blocks behind (600 at the "
            "last check)"},
           {"0x13c",
            "08:30:00+0000 catching up, 300 blocks behind (500 at the "
            "last check)"},
           {"0x00000000000001f0",
            "08:40:00+0000 catching up, 120 blocks "
            "behind (300 at the last check)"},
       }) {
    localHeight_ = local;
    become(Situation::FarBehind);
    const int minute = 10 * static_cast<int>(logLines().size());
    EXPECT_EQ(check(minutes(minute), &out), unhealthyExitStatus);
    EXPECT_EQ(out, "==> ORVO node check\n    2027-01-15T" + line + "\n");
  }
  localHeight_ = liveHeight_;
  become(Situation::FarBehind);
  EXPECT_EQ(check(minutes(50)), 0);
  EXPECT_EQ(notices(), std::vector<std::string>{});
  EXPECT_EQ(logLines().size(), 6U);
}

TEST_F(Notify, ANodeThatStaysBehindOrFallsFurtherIsTold) {
  liveHeight_ = "0x268";
  for (const std::string later : {"0x10", "0x9"}) {
    SCOPED_TRACE(later);
    std::filesystem::remove_all(state_.path());
    std::filesystem::create_directory(state_.path());
    std::filesystem::remove(fakes_.dir() + "/calls");
    localHeight_ = "0x10";
    become(Situation::FarBehind);
    EXPECT_EQ(check(minutes(0)), unhealthyExitStatus);
    localHeight_ = later;
    become(Situation::FarBehind);
    EXPECT_EQ(check(minutes(10)), unhealthyExitStatus);
    EXPECT_EQ(notices().size(), 1U);
  }
}

TEST_F(Notify, ARecordOfTheFirstFormatIsRead) {
  const std::string record = watchRecordPath(state_.path());
  test::writeFile(record,
                  "orvo-node-watch 1\nlast too-far-behind\nnoticed -\n");
  liveHeight_ = "0x268";
  localHeight_ = "0x74";
  become(Situation::FarBehind);
  std::string out;
  // No distance to compare: two checks too far behind in a row.
  EXPECT_EQ(check(minutes(0), &out), unhealthyExitStatus);
  EXPECT_EQ(out,
            "==> ORVO node check\n    2027-01-15T08:00:00+0000 unhealthy "
            "(too-far-behind): The node is 500 blocks behind the network "
            "(more than 30).; notified: The ORVO node needs a look\n");
  EXPECT_EQ(readFile(record),
            "orvo-node-watch 2\nlast too-far-behind\nbehind 500\n"
            "catching-up-since -\nnoticed 1800000000\n");
}

TEST_F(Notify, ANoticeThatCouldNotBePostedIsToldAtTheNextCheck) {
  become(Situation::RpcDown);
  fakes_.answerCall("osascript", 1, "echo 'execution error' >&2; exit 1");
  std::string out;
  EXPECT_EQ(check(minutes(0)), unhealthyExitStatus);
  EXPECT_EQ(check(minutes(10), &out), unhealthyExitStatus);
  EXPECT_NE(out.find("; notified: not posted (execution error)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(check(minutes(20)), unhealthyExitStatus);
  EXPECT_EQ(notices().size(), 2U);
  EXPECT_EQ(check(minutes(30)), unhealthyExitStatus);
  EXPECT_EQ(notices().size(), 2U);
}

TEST_F(Notify, ADockerThatNeverAnswersIsEndedAtTheBound) {
  become(Situation::Healthy);
  fakes_.answer("docker.info", "exec sleep 30");
  const std::chrono::milliseconds limit{1000};
  const auto start = std::chrono::steady_clock::now();
  std::string out;
  EXPECT_EQ(check(minutes(0), &out, limit), unhealthyExitStatus);
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            limit + test::limitMargin);
  EXPECT_EQ(out,
            "==> ORVO node check\n    2027-01-15T08:00:00+0000 unhealthy "
            "(docker-not-answering): Docker does not answer.\n");
}

TEST_F(Notify, TheReasonReachesOsascriptAsAnArgumentOnly) {
  become(Situation::DockerPsFails);
  fakes_.answer("docker.ps",
                "printf 'ERROR: say \"hi\" \\\\ back\\033]0;t\\007\\nERROR: "
                "\\302\\233x\\n' >&2; exit 1");
  EXPECT_EQ(check(minutes(0)), unhealthyExitStatus);
  EXPECT_EQ(check(minutes(10)), unhealthyExitStatus);
  EXPECT_EQ(notices(),
            std::vector<std::string>{needsALook(
                "A question to Docker failed: exit status 1 (say \"hi\" \\ "
                "back\\x1b]0;t\\x07; \\u009bx).")});
}

TEST_F(Notify, TheLogIsCutBackToItsNewestLines) {
  become(Situation::Healthy);
  const std::string log = notifyLogPath(state_.path());
  std::string old;
  for (int i = 0; old.size() <= notifyLogLimit; ++i) {
    old += "2026-01-01T00:00:00+0000 healthy, old line " + std::to_string(i) +
           "\n";
  }
  test::writeFile(log, old, 0600);
  EXPECT_EQ(check(minutes(0)), 0);
  const std::string cut = readFile(log).value_or("");
  EXPECT_LE(cut.size(), notifyLogLimit / 2);
  EXPECT_TRUE(cut.starts_with("2026-01-01T00:00:00+0000 healthy, old line "));
  EXPECT_TRUE(old.find("\n" + cut.substr(0, cut.find('\n') + 1)) !=
              std::string::npos);
  EXPECT_TRUE(
      cut.ends_with("\n2027-01-15T08:00:00+0000 healthy, local height 0x10\n"));
  EXPECT_EQ(check(minutes(10)), 0);
  EXPECT_EQ(readFile(log).value_or("").size(),
            cut.size() + std::string("2027-01-15T08:10:00+0000 healthy, local "
                                     "height 0x10\n")
                             .size());
}

}  // namespace
}  // namespace orvo

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread starts: namespaces are per thread.
  const std::string why =
      orvo::test::enterPrivateNetwork(std::string(orvo::publicHost));
  if (!why.empty()) {
    std::printf("private network unavailable: %s\n", why.c_str());
  }
  return RUN_ALL_TESTS();
}
