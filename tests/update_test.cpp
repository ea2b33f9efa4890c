// Black-box tests of the update and the rollback: the built program against
// the fake engine that keeps its containers and images between calls
// (tests/support/fake-engine), in the black-box tests' namespaces.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "docker_commands.hpp"
#include "program_fixture.hpp"
#include "settings.hpp"
#include "test_support.hpp"

namespace orvo {
namespace {

using Endpoint = test::RpcTestServer;
using test::exists;
using test::kLaunch;
using test::kLaunchEnd;
using test::Program;
using test::ProgramResult;
using test::RpcServerOptions;
using Calls = std::vector<std::string>;

// The update road: --update against a fake engine that keeps its state.
const std::string kNodeContainers =
    "docker [ps] [-a] [--filter] [name=^orvo-node$] [--filter] "
    "[name=^orvo-node-previous$] [--format] [{{.Names}}]";
const std::string kUpdateTop =
    "==> ORVO node update\n"
    "==> Checking Docker is running...\n";
const std::string kBuild =
    "docker [build] [--no-cache] [--platform] [linux/amd64] [-t] "
    "[quillstan-chain:minimal] [<build dir>]";

// The call log's line of the container's facts, as the program asks them.
std::string factsCall(std::string_view name) {
  std::string line = "docker";
  for (const std::string& arg : containerFactsArgs(name)) {
    line += " [" + arg + "]";
  }
  return line;
}

class Update : public Program {
 protected:
  // An old node as the installer launched it, its data under another
  // directory than the one the update runs in; stopped unless `running`.
  void launchOldNode(const std::string& validatorAddress,
                     bool running = true) const {
    std::filesystem::create_directories(oldDataDir());
    engine_.docker({"build", "--no-cache", "-t", std::string(imageName), "."});
    engine_.docker(
        runArgs({validatorAddress, {"--network", "host"}}, oldDataDir()));
    if (!running) {
      engine_.docker({"stop", std::string(containerName)});
    }
  }

  // What an earlier update left: the node launched by launchOldNode kept
  // as orvo-node-previous, a newer one running as orvo-node.
  void keepPreviousNode() const {
    launchOldNode("0xAbC123");
    engine_.docker({"stop", std::string(containerName)});
    engine_.docker({"rename", std::string(containerName),
                    std::string(previousContainerName)});
    engine_.docker({"build", "--no-cache", "-t", std::string(imageName), "."});
    engine_.docker(runArgs({"0xAbC123", {"--network", "host"}}, oldDataDir()));
  }

  // A fresh call log and fresh answers; the engine stays as it is.
  void clearCalls() const {
    for (const char* file : {"calls", "new-container", "started-container"}) {
      std::filesystem::remove(fakes_.dir() + "/" + file);
    }
    for (const char* dir : {"answers", "counts"}) {
      std::filesystem::remove_all(fakes_.dir() + "/" + dir);
    }
    std::filesystem::create_directory(fakes_.dir() + "/answers");
  }

  // A fresh engine and call log, for the next row of a table.
  void clearEngine() const {
    for (const char* file :
         {"engine.json", "calls", "new-container", "started-container"}) {
      std::filesystem::remove(fakes_.dir() + "/" + file);
    }
    for (const char* dir : {"answers", "counts"}) {
      std::filesystem::remove_all(fakes_.dir() + "/" + dir);
    }
    std::filesystem::create_directory(fakes_.dir() + "/answers");
  }

  std::string oldDataDir() const { return tmp_ / "node/data"; }

  // The calls, the build directory written as "<build dir>" and the data
  // check's marker as "<marker>".
  Calls maskedCalls() const {
    Calls calls = fakes_.calls();
    for (std::string& call : calls) {
      if (call.starts_with("docker [build]")) {
        call = call.substr(0, call.rfind(" [")) + " [<build dir>]";
      }
      if (call.starts_with("docker [run] [--rm]")) {
        call = call.substr(0, call.rfind(" [")) + " [/data/<marker>]";
      }
    }
    return calls;
  }

  // The data directory check of the old node's directory.
  std::string dataCheckCall() const {
    return "docker [run] [--rm] [--platform] [linux/amd64] [--network] "
           "[none] [--entrypoint] [/bin/cat] [-v] [" +
           oldDataDir() + ":/data] [quillstan-chain:minimal] [/data/<marker>]";
  }

  std::string launchCall(const std::string& validatorTail) const {
    return "docker [run] [-d] [--platform] [linux/amd64] [--name] "
           "[orvo-node] [--network] [host] [--restart] [unless-stopped] "
           "[--stop-timeout] [60] [-v] [" +
           oldDataDir() +
           ":/data] [quillstan-chain:minimal] [--p2p-port] [7000] "
           "[--rpc-port] [8000] [--peers] [" +
           std::string(seedPeers) + "] [--data-dir] [/data]" + validatorTail;
  }

  // The engine's ids and the measured downtime, masked.
  static std::string masked(const std::string& out) {
    static const std::regex kIds("[0-9a-f]{12,64}");
    static const std::regex kSeconds("down for [0-9]+\\.[0-9] s");
    return std::regex_replace(std::regex_replace(out, kIds, "<id>"), kSeconds,
                              "down for <t> s");
  }

  test::FakeEngine engine_{fakes_};
};

TEST_F(Update, AValidatorUpdatedFromAnotherDirectory) {
  launchOldNode("0xAbC123");
  const std::string oldImage = engine_.docker(
      {"inspect", "--format", "{{.Image}}", std::string(containerName)});
  Endpoint local(growingNode(1));
  const ProgramResult result = start({"--update"}, "never read\n");
  EXPECT_EQ(masked(result.out),
            kUpdateTop +
                "==> Validator: 0xAbC123 (kept)\n"
                "==> Data directory: " +
                oldDataDir() +
                " (kept)\n"
                "==> Building image...\n"
                "Successfully built <id>\n"
                "==> Stopping the old node (Docker gives it up to 60 s)...\n"
                "==> Starting node...\n"
                "==> Running as validator 0xAbC123 (make sure it's already "
                "staked 50+ ORVO)\n"
                "<id>\n" +
                kLaunchEnd +
                "==> Watching the new node's height (up to 120 s)...\n"
                "==> The new node keeps up: its height went from 0x3 to "
                "0x4.\n"
                "==> Updated. The node was down for <t> s, from the old "
                "node's stop to the new one's first RPC answer. The previous "
                "node is kept, stopped, as 'orvo-node-previous'.\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(maskedCalls(),
            (Calls{"docker [info]", kNodeContainers, factsCall("orvo-node"),
                   "docker [info]", kBuild, dataCheckCall(),
                   // The old node's height, while it runs.
                   "rpc [local]", "docker [stop] [-t] [60] [orvo-node]",
                   "docker [rename] [orvo-node] [orvo-node-previous]",
                   launchCall(" [--validator-address] [0xAbC123]"),
                   // The readiness wait, the judgment, the watch to the
                   // first growth.
                   "rpc [local]", factsCall("orvo-node"), "rpc [local]",
                   "rpc [local]"}));

  // The old node kept stopped with its image and arguments; the new one
  // launched alike from the new image; the build directory gone.
  const std::string launch =
      "{{.State.Status}} {{json .Config.Cmd}} {{json .HostConfig.Binds}}";
  const std::string previous = engine_.docker(
      {"inspect", "--format", launch + " {{.Image}}", "orvo-node-previous"});
  EXPECT_EQ(previous.substr(0, previous.find(' ')), "exited");
  EXPECT_TRUE(previous.ends_with(" " + oldImage)) << previous;
  const std::string current = engine_.docker(
      {"inspect", "--format", launch + " {{.Image}}", "orvo-node"});
  EXPECT_EQ(current.substr(0, current.find(' ')), "running");
  EXPECT_EQ(current.substr(7, current.rfind(' ') - 7),
            previous.substr(6, previous.rfind(' ') - 6));
  EXPECT_NE(current.substr(current.rfind(' ')), " " + oldImage);
  EXPECT_TRUE(std::filesystem::is_empty(tmp_ / "tmp"));
  EXPECT_FALSE(exists(workDir() + "/data"));
}

TEST_F(Update, TheValidatorIsTheContainersUnlessAnotherIsGiven) {
  Endpoint local(growingNode(1));
  struct Case {
    std::string launched;  // the old node's address; empty: sync only
    std::vector<std::string> args;
    std::string line;
    std::string validatorTail;  // of the new node's launch
  };
  // Docker's {{.Config.Cmd}} would show this one split at its blanks, its
  // "]" taken for the list's end.
  const std::string odd = "0x a ]b\" [c] ";
  const std::vector<Case> cases = {
      {"0xAbC123",
       {"--update", "--validator-address", "0xNew"},
       "==> Validator: from 0xAbC123 to 0xNew\n",
       " [--validator-address] [0xNew]"},
      {"",
       {"--validator-address", "0xNew", "--update"},
       "==> Validator: from sync only to 0xNew\n",
       " [--validator-address] [0xNew]"},
      {"",
       {"--update"},
       "==> Validator: none, the node only syncs (kept)\n",
       ""},
      {"0xAbC123",
       {"--update", "--validator-address", "0xAbC123"},
       "==> Validator: 0xAbC123 (kept)\n",
       " [--validator-address] [0xAbC123]"},
      {odd,
       {"--update"},
       "==> Validator: " + odd + " (kept)\n",
       " [--validator-address] [" + odd + "]"},
      {"0x\x1b[2J",
       {"--update"},
       "==> Validator: 0x\\x1b[2J (kept)\n",
       " [--validator-address] [0x\x1b[2J]"},
  };
  for (const Case& c : cases) {
    clearEngine();
    launchOldNode(c.launched);
    const ProgramResult result = start(c.args);
    EXPECT_EQ(result.exitStatus, 0) << c.line << result.out;
    EXPECT_TRUE(result.out.starts_with(kUpdateTop + c.line)) << result.out;
    EXPECT_EQ(result.out.find("Run as a validator?"), std::string::npos);
    EXPECT_EQ(fakes_.call(kLaunch), launchCall(c.validatorTail)) << c.line;
  }
}

TEST_F(Update, NoNodeToUpdateTouchesNothing) {
  const ProgramResult result =
      start({"--update", "--validator-address", "0xa"});
  EXPECT_EQ(result.out,
            kUpdateTop +
                "There is no 'orvo-node' container to update; "
                "orvo-node-installer without --update installs one.\n");
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(fakes_.calls(), (Calls{"docker [info]", kNodeContainers}));
  EXPECT_EQ(engine_.state(), "");
}

// A missing context or a socket this user may not use: the update and the
// rollback start no engine and touch nothing.
TEST_F(Update, ADockerRefusalStartsNothing) {
  keepPreviousNode();
  const std::string before = engine_.state();
  for (const test::DockerRefusalAnswer& c : test::dockerRefusalAnswers()) {
    for (const char* road : {"--update", "--rollback"}) {
      clearCalls();
      fakes_.answer("docker.info", c.answer);
      const ProgramResult result = start({road});
      EXPECT_EQ(result.out, std::string(road == std::string("--update")
                                            ? "==> ORVO node update\n"
                                            : "==> ORVO node rollback\n") +
                                "==> Checking Docker is running...\n" + c.line +
                                "\n")
          << c.label << " " << road;
      EXPECT_EQ(result.exitStatus, 1) << c.label << " " << road;
      EXPECT_EQ(fakes_.calls(), Calls{"docker [info]"}) << c.label;
      EXPECT_EQ(engine_.state(), before) << c.label << " " << road;
    }
  }
}

TEST_F(Update, FailuresBeforeTheSwapTouchNothing) {
  // The old node runs on as it was: its container, its image's name and
  // the kept previous node alike.
  struct Case {
    const char* label;
    std::string answerKey;
    std::string answer;
    std::string lastLine;
    std::string failedCall;
    bool bindsData = true;  // the old node has its data directory bound
  };
  const std::vector<Case> cases = {
      {"docker ps -a", "docker.ps",
       "echo 'Error response from daemon: deadline exceeded' >&2; exit 1",
       "docker ps failed: exit status 1 (Error response from daemon: deadline "
       "exceeded)\n",
       kNodeContainers},
      {"docker inspect", "docker.inspect",
       "echo 'Error: No such container: orvo-node' >&2; exit 1",
       "docker inspect failed: exit status 1 (Error: No such container: "
       "orvo-node)\n",
       factsCall("orvo-node")},
      {"no data binding", "", "",
       "the 'orvo-node' container has no data directory bound at /data, so "
       "the update could not keep the node's state; nothing was changed\n",
       factsCall("orvo-node"), false},
      {"engine flavour", "docker.info#2", "exit 1",
       "docker info failed: exit status 1\n", "docker [info]"},
      {"build", "docker.build", "echo 'curl: (22) 404'; exit 22",
       "curl: (22) 404\ndocker build failed: exit status 22\n", kBuild},
      {"engine cannot see the data directory", "docker.run#1", "exit 1",
       "the Docker engine cannot see the data directory " + oldDataDir() +
           ": a file put there did not show up in a container (docker run "
           "failed: exit status 1); run this from a directory under your "
           "home folder, or share that directory in the engine's settings\n",
       dataCheckCall()},
      {"previous node still running", "", "",
       "docker rm failed: exit status 1 (Error response from daemon: You "
       "cannot remove a running container. Stop the container before "
       "attempting removal or force remove); nothing of the node was "
       "changed\n",
       "docker [rm] [orvo-node-previous]"},
  };
  for (const Case& c : cases) {
    clearEngine();
    keepPreviousNode();
    if (std::string(c.label) == "previous node still running") {
      engine_.docker({"start", std::string(previousContainerName)});
    }
    if (!c.bindsData) {
      engine_.docker({"rm", "-f", std::string(containerName)});
      engine_.docker({"run", "-d", "--name", std::string(containerName),
                      std::string(imageName), "--p2p-port", "7000"});
    }
    if (!c.answerKey.empty()) {
      const std::size_t hash = c.answerKey.find('#');
      if (hash == std::string::npos) {
        fakes_.answer(c.answerKey, c.answer);
      } else {
        fakes_.answerCall(c.answerKey.substr(0, hash),
                          std::stoi(c.answerKey.substr(hash + 1)), c.answer);
      }
    }
    const std::string before = engine_.state();
    const ProgramResult result = start({"--update"});
    EXPECT_EQ(result.exitStatus, 1) << c.label;
    EXPECT_TRUE(result.out.ends_with(c.lastLine)) << c.label << "\n"
                                                  << result.out;
    const Calls calls = maskedCalls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), c.failedCall), calls.end())
        << c.label;
    for (const char* swap :
         {"docker [stop]", "docker [rename]", "docker [run] [-d]"}) {
      EXPECT_EQ(fakes_.call(swap), "<no call: " + std::string(swap) + ">")
          << c.label;
    }
    EXPECT_EQ(engine_.state(), before) << c.label;
  }
}

TEST_F(Update, TheKeptPreviousNodeAndItsImageGoBeforeTheRename) {
  keepPreviousNode();
  const auto imageOf = [&](const std::string& name) {
    return engine_.docker({"inspect", "--format", "{{.Image}}", name});
  };
  const std::string oldest = imageOf("orvo-node-previous");
  const std::string older = imageOf("orvo-node");
  Endpoint local(growingNode(1));
  const ProgramResult result = start({"--update"});
  EXPECT_EQ(result.exitStatus, 0) << result.out;
  EXPECT_NE(masked(result.out)
                .find("==> Building image...\nSuccessfully built <id>\n==> "
                      "Removing the node kept by the last update "
                      "('orvo-node-previous')...\n==> Stopping "),
            std::string::npos)
      << result.out;
  const Calls calls = maskedCalls();
  const auto build = std::find(calls.begin(), calls.end(), kBuild);
  ASSERT_NE(build, calls.end());
  EXPECT_EQ(Calls(calls.begin(), calls.begin() + 4),
            (Calls{"docker [info]", kNodeContainers, factsCall("orvo-node"),
                   factsCall("orvo-node-previous")}));
  EXPECT_EQ(Calls(build, build + 6),
            (Calls{kBuild, dataCheckCall(), "docker [rm] [orvo-node-previous]",
                   "docker [rmi] [" + oldest.substr(0, oldest.size() - 1) + "]",
                   "rpc [local]", "docker [stop] [-t] [60] [orvo-node]"}));
  // One previous node and one previous image: the last update's.
  EXPECT_EQ(imageOf("orvo-node-previous"), older);
  const std::string images =
      engine_.docker({"inspect", "--type", "image", "--format", "{{.Id}}",
                      oldest.substr(0, oldest.size() - 1)});
  EXPECT_EQ(images, "");
}

TEST_F(Update, AFailedNewNodeIsUndone) {
  struct Case {
    const char* label;
    std::string answerKey;  // a call that fails
    std::string behaviour;  // of the new container
    bool oldRuns;
    std::string failure;  // the line that says what failed
  };
  const std::string notSteady = "==> the new node is not running steadily: ";
  const std::vector<Case> cases = {
      {"cannot be created", "docker.run#2", "", true,
       "==> docker run failed: exit status 125"},
      {"cannot be started", "", "unstartable", true,
       "==> docker run failed: exit status 125"},
      {"gone at the end of the wait", "", "gone", true,
       "==> the new node is gone: docker inspect failed: exit status 1 (Error: "
       "No such container: orvo-node)"},
      {"restarting", "", "restarts", true,
       notSteady + "restarting, "
                   "restarted 3 times"},
      {"running between deaths", "", "flickers", true,
       notSteady + "running, restarted 2 times"},
      {"exited", "", "exits", true, notSteady + "exited, restarted 0 times"},
      {"old node stopped", "", "restarts", false,
       notSteady + "restarting, restarted 3 times"},
      {"stop fails", "docker.stop#1", "", true,
       "==> docker stop failed: exit status 1 (stop refused)"},
      {"rename fails", "docker.rename#1", "", true,
       "==> docker rename failed: exit status 1 (rename refused)"},
  };
  Endpoint local(growingNode(1));
  for (const Case& c : cases) {
    clearEngine();
    launchOldNode("0xAbC123", c.oldRuns);
    if (!c.behaviour.empty()) {
      engine_.newContainerWill(c.behaviour);
    }
    if (!c.answerKey.empty()) {
      const std::size_t hash = c.answerKey.find('#');
      const std::string key = c.answerKey.substr(0, hash);
      const std::string answer = "echo '" + key.substr(7) +
                                 " refused' >&2; exit " +
                                 (key == "docker.run" ? "125" : "1");
      fakes_.answerCall(key, std::stoi(c.answerKey.substr(hash + 1)), answer);
    }
    const std::string before = engine_.state();
    const ProgramResult result = start({"--update"});
    EXPECT_EQ(result.exitStatus, 1) << c.label;
    const std::string undone =
        c.failure +
        ". Putting the old node back...\nupdate undone: the old "
        "node " +
        (c.oldRuns ? "runs again" : "is back, stopped,") +
        " as 'orvo-node', as before the update\n";
    EXPECT_TRUE(result.out.ends_with(undone)) << c.label << "\n" << result.out;
    EXPECT_EQ(result.out.find("Updated."), std::string::npos) << c.label;
    // Its arguments, state and image as before, the image's name on it
    // again; the new node and its image gone.
    EXPECT_EQ(engine_.state(), before) << c.label;
  }
}

TEST_F(Update, TheUndoGoesBackStepByStep) {
  launchOldNode("0xAbC123");
  const std::string oldImage = engine_.docker(
      {"inspect", "--format", "{{.Image}}", std::string(containerName)});
  engine_.newContainerWill("restarts");
  Endpoint local(growingNode(1));
  const ProgramResult result = start({"--update"});
  EXPECT_EQ(result.exitStatus, 1);
  const Calls calls = fakes_.calls();
  ASSERT_GE(calls.size(), 5U);
  EXPECT_EQ(Calls(calls.end() - 5, calls.end()),
            (Calls{"docker [rm] [-f] [orvo-node]",
                   "docker [rename] [orvo-node-previous] [orvo-node]",
                   "docker [rmi] [quillstan-chain:minimal]",
                   "docker [tag] [" + oldImage.substr(0, oldImage.size() - 1) +
                       "] [quillstan-chain:minimal]",
                   "docker [start] [orvo-node]"}));
}

TEST_F(Update, ANewNodeThatDoesNotSeeTheOldChainIsUndone) {
  // A release that starts over on an empty data directory: its height far
  // below the old node's, growing or not, the live network reached or not.
  const std::string undone =
      "==> Watching the new node's height (up to 120 s)...\n"
      "==> The new node is at height 0x2, below half of 0x500, the old "
      "node's last height: it does not see the old node's chain. Putting the "
      "old node back...\n"
      "update undone: the old node runs again as 'orvo-node', as before the "
      "update\n";
  for (const bool liveReached : {false, true}) {
    clearEngine();
    launchOldNode("0xAbC123");
    // The old node's height, the readiness probe, then the new node's.
    Endpoint local(localHeights({"0x500", "0x1", "0x1", "0x2"}));
    std::optional<Endpoint> live;
    if (liveReached) {
      live.emplace(liveNetwork("0x501"));
    }
    const std::string before = engine_.state();
    const ProgramResult result = start({"--update"});
    EXPECT_EQ(result.exitStatus, 1) << liveReached;
    EXPECT_TRUE(result.out.ends_with(kLaunchEnd + undone))
        << liveReached << "\n"
        << result.out;
    // Its arguments, state, data directory and image as before.
    EXPECT_EQ(engine_.state(), before) << liveReached;
  }
}

TEST_F(Update, WhatTheWatchCannotCompareIsSaid) {
  struct Case {
    const char* label;
    bool oldRuns;
    std::vector<std::string> heights;  // of the local endpoint, in turn
    std::string line;
  };
  const std::vector<Case> cases = {
      // A stopped old node gives no height.
      {"old node stopped",
       false,
       {"0x1", "0x2", "0x3"},
       "==> The new node keeps up: its height went from 0x2 to 0x3; the old "
       "node gave no height to compare it with.\n"},
      {"old node silent",
       true,
       {"{}", "0x7", "0x7", "0x8"},
       "==> The new node keeps up: its height went from 0x7 to 0x8; the old "
       "node gave no height to compare it with.\n"},
      // Half the old height is enough.
      {"at half",
       true,
       {"0x500", "0x280", "0x280", "0x281"},
       "==> The new node keeps up: its height went from 0x280 to 0x281.\n"},
  };
  for (const Case& c : cases) {
    clearEngine();
    launchOldNode("0xAbC123", c.oldRuns);
    RpcServerOptions options = localHeights(c.heights);
    // A reply without a height: the node answers, but gives none.
    std::replace(options.bodies.begin(), options.bodies.end(),
                 test::heightReply("{}"), std::string("{}"));
    Endpoint local(options);
    const ProgramResult result = start({"--update"});
    EXPECT_EQ(result.exitStatus, 0) << c.label << "\n" << result.out;
    EXPECT_NE(result.out.find(
                  "==> Watching the new node's height (up to 120 s)...\n" +
                  c.line + "==> Updated. "),
              std::string::npos)
        << c.label << "\n"
        << result.out;
    EXPECT_EQ(engine_.docker({"inspect", "--format", "{{.State.Status}}",
                              std::string(previousContainerName)}),
              "exited\n")
        << c.label;
  }
}

// The whole window: a node whose height stands is watched for two minutes.
TEST_F(Update, SlowANodeThatDoesNotKeepUpIsKeptAndSaidSo) {
  launchOldNode("0xAbC123");
  Endpoint local(localHeights({"0x500"}));
  // The live network's height at the watch's start, then at its end: 31
  // blocks on, more than the tolerance.
  RpcServerOptions options = liveNetwork("");
  options.bodies = {test::heightReply("0x600"), test::heightReply("0x61f")};
  Endpoint live(options);
  const ProgramResult result = start({"--update"});
  EXPECT_EQ(result.exitStatus, 1) << result.out;
  EXPECT_TRUE(std::regex_search(
      result.out,
      std::regex(
          "==> The new node does not keep up: its height stayed at "
          "0x500 during the 120 s watch, while the live network's "
          "went from 0x600 to 0x61f; it is kept running, and "
          "orvo-node-installer --rollback goes back to the previous "
          "node.\n==> Updated. The node was down for [0-9.]+ s, from "
          "the old node's stop to the new one's first RPC answer. The "
          "previous node is kept, stopped, as 'orvo-node-previous'.\n$")))
      << result.out;
  // Not undone: the new node runs, the old one is kept.
  EXPECT_EQ(engine_.docker({"inspect", "--format", "{{.State.Status}}",
                            std::string(containerName)}),
            "running\n");
  EXPECT_EQ(engine_.docker({"inspect", "--format", "{{.State.Status}}",
                            std::string(previousContainerName)}),
            "exited\n");
}

// The way back: --rollback, and what the next run makes of an update that
// was interrupted.
const std::string kRollbackTop =
    "==> ORVO node rollback\n"
    "==> Checking Docker is running...\n";

class Rollback : public Update {
 protected:
  // The id of the container of that name; empty when there is none.
  std::string idOf(const std::string& name) const {
    return engine_.docker({"inspect", "--format", "{{.Id}}", name});
  }
  std::string imageOf(const std::string& name) const {
    std::string image =
        engine_.docker({"inspect", "--format", "{{.Image}}", name});
    if (image.ends_with('\n')) {
      image.pop_back();
    }
    return image;
  }
};

// The old node's data directory, or one above it, that someone else may
// change: the update refuses it before its "(kept)" line and before the
// build, the rollback before anything; neither touches the engine.
TEST_F(Update, ADataDirectoryOthersMayChangeIsRefused) {
  Endpoint local(localNode("0x1"));
  const uid_t other = 12345;
  const std::string byOther =
      "is owned by uid 12345, who could read or change the node's state";
  // The old node's data directory node/data, made with `dataMode` and
  // `dataOwner` (or a link to node-target of `dataOwner`), in node, mode
  // `dirMode`. An empty refusal: the update goes on.
  struct Case {
    const char* label;
    mode_t dirMode;
    mode_t dataMode;
    uid_t dataOwner;
    bool link;
    std::string refusal;
  };
  const std::string target = tmp_ / "node-target";
  const std::vector<Case> cases = {
      {"another's", 0700, 0755, other, false, byOther},
      {"all may write", 0700, 0777, 0, false,
       "can be written by everyone (permission bits 0777) and has no sticky "
       "bit, so others could change the node's state or put another "
       "directory in its place"},
      {"a link to another's", 0700, 0755, other, true,
       "(" + target + ") " + byOther},
      {"inside a parent its group may write", 0770, 0755, 0, false,
       "is inside " + tmp_ / "node" +
           ", which can be written by its group (gid 0) (permission bits "
           "0770) and has no sticky bit, so others could change the node's "
           "state or put another directory in its place"},
      {"own", 0700, 0755, 0, false, ""},
      {"own, in root's sticky parent", 01777, 0755, 0, false, ""},
  };
  for (const Case& c : cases) {
    for (const bool rollback : {false, true}) {
      clearEngine();
      std::filesystem::remove_all(tmp_ / "node");
      std::filesystem::remove_all(target);
      if (rollback) {
        keepPreviousNode();
      } else {
        launchOldNode("0xAbC123");
      }
      std::filesystem::remove_all(oldDataDir());
      const std::string made = c.link ? target : oldDataDir();
      std::filesystem::create_directory(made);
      ASSERT_EQ(::chmod(made.c_str(), c.dataMode), 0);
      test::chownTree(made, c.dataOwner);
      if (c.link) {
        std::filesystem::create_directory_symlink(made, oldDataDir());
      }
      ASSERT_EQ(::chmod((tmp_ / "node").c_str(), c.dirMode), 0);
      clearCalls();
      const std::string before = engine_.state();
      const ProgramResult result =
          start({rollback ? "--rollback" : "--update"});
      const std::string label =
          std::string(c.label) + (rollback ? ", rollback" : ", update");
      if (c.refusal.empty()) {
        EXPECT_EQ(result.exitStatus, 0) << label << ": " << result.out;
        continue;
      }
      const std::string line = "the data directory " + oldDataDir() + " " +
                               c.refusal +
                               "; use a data directory that only you (or "
                               "root) can change\n";
      EXPECT_EQ(result.out,
                rollback
                    ? kRollbackTop + line
                    : kUpdateTop + "==> Validator: 0xAbC123 (kept)\n" + line)
          << label;
      EXPECT_EQ(result.exitStatus, 1) << label;
      Calls calls = {"docker [info]", kNodeContainers, factsCall("orvo-node")};
      if (rollback) {
        calls.push_back(factsCall("orvo-node-previous"));
      }
      EXPECT_EQ(fakes_.calls(), calls) << label;
      EXPECT_EQ(engine_.state(), before) << label;
    }
  }
}

// A binding the launch could not take is refused before it is named as
// kept.
TEST_F(Update, ABindingThatCannotBeKeptIsNotCalledKept) {
  engine_.docker({"build", "--no-cache", "-t", std::string(imageName), "."});
  engine_.docker(runArgs({"0xAbC123", {"--network", "host"}}, "/x/a:b/data"));
  const std::string before = engine_.state();
  const ProgramResult result = start({"--update"});
  EXPECT_EQ(result.out, kUpdateTop +
                            "==> Validator: 0xAbC123 (kept)\n"
                            "the data directory's path /x/a:b/data holds a "
                            "\":\", which docker run -v cannot take; run this "
                            "from a directory whose path has none\n");
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(engine_.state(), before);
}

TEST_F(Rollback, NothingToGoBackToTouchesNothing) {
  for (const bool nodeThere : {false, true}) {
    clearEngine();
    if (nodeThere) {
      launchOldNode("0xAbC123");
    }
    const std::string before = engine_.state();
    const ProgramResult result = start({"--rollback"});
    EXPECT_EQ(result.out, kRollbackTop +
                              "There is no 'orvo-node-previous' to go back "
                              "to: only an update keeps the node before it.\n");
    EXPECT_EQ(result.exitStatus, 1);
    Calls calls = {"docker [info]", kNodeContainers};
    if (nodeThere) {
      calls.push_back(factsCall("orvo-node"));
    }
    EXPECT_EQ(fakes_.calls(), calls);
    EXPECT_EQ(engine_.state(), before);
  }
}

TEST_F(Rollback, ThePreviousNodeRunsAgainUnderItsName) {
  keepPreviousNode();
  const std::string previous = idOf("orvo-node-previous");
  const std::string previousImage = imageOf("orvo-node-previous");
  const std::string currentImage = imageOf("orvo-node");
  Endpoint local(growingNode(1));
  const ProgramResult result = start({"--rollback"});
  EXPECT_EQ(result.out,
            kRollbackTop +
                "==> Going back to the node before the last update: the "
                "current 'orvo-node' is removed first, with its image; the "
                "data directory " +
                oldDataDir() +
                " is kept.\n"
                "==> Stopping the current node (Docker gives it up to 60 "
                "s)...\n"
                "==> Starting the previous node...\n" +
                kLaunchEnd +
                "==> Watching the previous node's height (up to 120 s)...\n"
                "==> The previous node keeps up: its height went from 0x3 to "
                "0x4.\n"
                "==> The previous node runs again as 'orvo-node': validator "
                "0xAbC123, data directory " +
                oldDataDir() + ".\n");
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(
      fakes_.calls(),
      (Calls{"docker [info]", kNodeContainers, factsCall("orvo-node"),
             factsCall("orvo-node-previous"),
             // The current node's height, while it runs.
             "rpc [local]", "docker [stop] [-t] [60] [orvo-node]",
             "docker [rm] [-f] [orvo-node]",
             "docker [rmi] [" + currentImage + "]",
             "docker [rename] [orvo-node-previous] [orvo-node]",
             "docker [rmi] [quillstan-chain:minimal]",
             "docker [tag] [" + previousImage + "] [quillstan-chain:minimal]",
             "docker [start] [orvo-node]", "rpc [local]",
             factsCall("orvo-node"), "rpc [local]", "rpc [local]"}));
  // The same container under its old name, on its image, which has the
  // name again; the other node and its image gone.
  EXPECT_EQ(idOf("orvo-node"), previous);
  EXPECT_EQ(idOf("orvo-node-previous"), "");
  EXPECT_EQ(
      engine_.docker({"inspect", "--format", "{{.State.Status}}", "orvo-node"}),
      "running\n");
  EXPECT_EQ(engine_.docker({"images", "--quiet", "--no-trunc"}),
            previousImage + "\n");
  EXPECT_EQ(engine_.docker(
                {"images", "--quiet", "--no-trunc", std::string(imageName)}),
            previousImage + "\n");
}

TEST_F(Rollback, APreviousNodeThatDoesNotSeeTheChainIsSaidSoAndStays) {
  keepPreviousNode();
  const std::string previous = idOf("orvo-node-previous");
  // The current node's height, the readiness probe, the previous node's.
  Endpoint local(localHeights({"0x500", "0x1", "0x1", "0x2"}));
  const ProgramResult result = start({"--rollback"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_TRUE(result.out.ends_with(
      kLaunchEnd +
      "==> Watching the previous node's height (up to 120 s)...\n"
      "==> The previous node is at height 0x2, below half of 0x500, the "
      "replaced node's last height: it does not see the replaced node's "
      "chain.\n"
      "==> The previous node runs again as 'orvo-node': validator 0xAbC123, "
      "data directory " +
      oldDataDir() + ".\n"))
      << result.out;
  // The user's own choice stands: nothing is undone.
  EXPECT_EQ(idOf("orvo-node"), previous);
  EXPECT_EQ(
      engine_.docker({"inspect", "--format", "{{.State.Status}}", "orvo-node"}),
      "running\n");
}

TEST_F(Rollback, APreviousNodeThatDoesNotRunIsSaidSo) {
  struct Case {
    std::string behaviour;  // of the previous node when started
    std::string failure;
  };
  const std::string kept =
      "; the data directory " + oldDataDir() + " is kept\n";
  Endpoint local(growingNode(1));
  for (const Case& c : {
           Case{"unstartable",
                "the previous node could not be started: docker start "
                "failed: exit status 1 (Error response from daemon: driver "
                "failed programming external connectivity: port is already "
                "allocated)"},
           Case{"restarts",
                "the previous node is not running steadily: restarting, "
                "restarted 3 times"},
           Case{"gone",
                "the previous node is gone: docker inspect failed: exit "
                "status 1 (Error: No such container: orvo-node)"},
       }) {
    clearEngine();
    keepPreviousNode();
    const std::string previous = idOf("orvo-node-previous");
    engine_.startedContainerWill(c.behaviour);
    const ProgramResult result = start({"--rollback"});
    EXPECT_EQ(result.exitStatus, 1) << c.behaviour;
    // Said before the current node goes.
    EXPECT_NE(result.out.find("the current 'orvo-node' is removed first"),
              std::string::npos)
        << result.out;
    EXPECT_TRUE(result.out.ends_with(c.failure + kept)) << c.behaviour << "\n"
                                                        << result.out;
    EXPECT_EQ(idOf("orvo-node-previous"), "") << c.behaviour;
    if (c.behaviour != "gone") {
      EXPECT_EQ(idOf("orvo-node"), previous) << c.behaviour;
    }
  }
}

TEST_F(Rollback, AnInterruptedUpdateIsFinishedOrUndoneByTheNextRun) {
  // Each state as an update left it when the program was killed at one of
  // its docker calls, then the next --update, --rollback or plain run.
  enum class Left { PreviousOnly, NewNodeFailing, NewNodeRunning };
  struct Case {
    Left left;
    std::vector<std::string> args;
    int exitStatus;
    std::vector<std::string> says;  // parts of the output, in order
    // Which container then has which name: "old" (the node before the
    // interrupted update), "new" (the one it launched), "another" (a node
    // this run launched) or "" (none).
    std::string current;
    std::string previous;
  };
  const std::string reminder =
      "==> No orvo-node container, but the last update kept the node before "
      "it as orvo-node-previous (validator 0xAbC123), stopped: "
      "orvo-node-installer --rollback starts it again.\n";
  const std::string resumed =
      "==> The last update stopped after renaming the old node to "
      "'orvo-node-previous'; going on with it.\n";
  const std::string undone =
      "==> The last update did not finish: its new node does not run "
      "(restarting, restarted 3 times). Putting the old node back...\n"
      "update undone: the old node runs again as 'orvo-node', as before the "
      "update\n";
  const std::string backAgain = "==> The previous node runs again as";
  const std::vector<Case> cases = {
      {Left::PreviousOnly,
       {"--update"},
       0,
       {resumed,
        "==> The image the last update built is there; no new build.\n==> "
        "Starting node...\n"},
       "another",
       "old"},
      {Left::PreviousOnly,
       {"--rollback"},
       0,
       {"==> Going back to the node before the last update.\n==> Starting "
        "the previous node...\n",
        backAgain},
       "old",
       ""},
      {Left::PreviousOnly, {}, 0, {reminder}, "another", "old"},
      {Left::NewNodeFailing, {"--update"}, 1, {undone}, "old", ""},
      {Left::NewNodeFailing,
       {"--rollback"},
       0,
       {"==> The last update did not finish: its new node does not run "
        "(restarting, restarted 3 times).\n",
        backAgain},
       "old",
       ""},
      {Left::NewNodeFailing, {}, 0, {"==> ORVO node status\n"}, "new", "old"},
      {Left::NewNodeRunning,
       {"--update"},
       0,
       {"==> Removing the node kept by the last update", "==> Updated."},
       "another",
       "new"},
      {Left::NewNodeRunning,
       {"--rollback"},
       0,
       {"==> Stopping the current node", backAgain},
       "old",
       ""},
      {Left::NewNodeRunning, {}, 0, {"==> ORVO node status\n"}, "new", "old"},
  };
  Endpoint local(growingNode(1));
  for (const Case& c : cases) {
    const std::string label = std::to_string(static_cast<int>(c.left)) + " " +
                              ::testing::PrintToString(c.args);
    clearEngine();
    launchOldNode("0xAbC123");
    const std::string oldNode = idOf("orvo-node");
    // The update killed before its launch, or before its last look at the
    // new node.
    if (c.left == Left::PreviousOnly) {
      fakes_.answerCall("docker.run", 2, "kill -KILL $PROGRAM_PID; exit 1");
    } else {
      fakes_.answerCall("docker.inspect", 2, "kill -KILL $PROGRAM_PID; exit 1");
      engine_.newContainerWill(c.left == Left::NewNodeFailing ? "restarts"
                                                              : "runs");
    }
    const ProgramResult interrupted = start({"--update"});
    ASSERT_EQ(interrupted.signal, SIGKILL) << label << interrupted.out;
    const std::string newNode = idOf("orvo-node");
    ASSERT_EQ(newNode.empty(), c.left == Left::PreviousOnly) << label;

    clearCalls();
    const ProgramResult result = start(c.args, "\n");
    EXPECT_EQ(result.exitStatus, c.exitStatus) << label << "\n" << result.out;
    std::size_t from = 0;
    for (const std::string& part : c.says) {
      from = result.out.find(part, from);
      EXPECT_NE(from, std::string::npos) << label << "\n"
                                         << part << "\n"
                                         << result.out;
    }
    const auto named = [&](const std::string& which) {
      return which == "old" ? oldNode : which == "new" ? newNode : which;
    };
    const std::string current = idOf("orvo-node");
    if (c.current == "another") {
      EXPECT_FALSE(current.empty()) << label;
      EXPECT_NE(current, oldNode) << label;
      EXPECT_NE(current, newNode) << label;
    } else {
      EXPECT_EQ(current, named(c.current)) << label;
    }
    EXPECT_EQ(idOf("orvo-node-previous"), named(c.previous)) << label;
  }
}

// One run at a time: the roads that change the node take the lock in the
// state directory first.
class OneRunAtATime : public Rollback {
 protected:
  // A snippet that holds the call it answers until the test says go,
  // leaving the program's process id in <scenario>/holder; then the call
  // goes on, or with `failAfter` fails and changes nothing.
  static std::string holdUntilGo(bool failAfter) {
    return "echo $PROGRAM_PID > \"$scenario/holder.part\"; "
           "mv \"$scenario/holder.part\" \"$scenario/holder\"; "
           "while [ ! -e \"$scenario/go\" ]; do sleep 0.05; done; "
           "rm -f \"$scenario/holder\" \"$scenario/go\"; exit " +
           std::string(failAfter ? "1" : "0");
  }

  // The process id a held call left, once it is there.
  std::string holder() const {
    const std::string file = fakes_.dir() + "/holder";
    for (int wait = 0; wait < 400 && !exists(file); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string pid = test::readFile(file).value_or("");
    if (pid.ends_with('\n')) {
      pid.pop_back();
    }
    return pid;
  }

  void go() const { test::writeFile(fakes_.dir() + "/go", ""); }

  // Lets a held call go on at scope end.
  struct Release {
    explicit Release(const OneRunAtATime* held) : test(held) {}
    const OneRunAtATime* test;
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;
    ~Release() { test->go(); }
  };

  std::string stateDir() const {
    return tmp_.path() + "/.local/state/orvo-node-installer";
  }
};

TEST_F(OneRunAtATime, ASecondRunRefusesAtOnceAndAKilledRunHoldsNothing) {
  keepPreviousNode();
  Endpoint local(growingNode(1));
  // Held after its stop, so that the plain run finds no node running and
  // goes to install.
  fakes_.answerCall("docker.rename", 1, holdUntilGo(false));
  ProgramResult first;
  {
    std::jthread firstRun([&] { first = start({"--update"}); });
    // Declared after the thread: at scope end, whatever failed, the held
    // call goes on first, then the thread is joined.
    const Release release(this);
    const std::string pid = holder();
    ASSERT_FALSE(pid.empty()) << "the first update never reached its rename";
    EXPECT_EQ(test::readFile(stateDir() + "/lock"), pid + "\n");

    const std::string before = engine_.state();
    const std::size_t callsBefore = fakes_.calls().size();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--update"}, {"--rollback"}, {}}) {
      const ProgramResult second = start(args, "\n");
      EXPECT_EQ(second.out, "another orvo-node-installer (process " + pid +
                                ") is changing the node; nothing was changed: "
                                "run this again when it has ended\n")
          << ::testing::PrintToString(args);
      EXPECT_EQ(second.exitStatus, 1);
    }
    // Only the plain run's question of whether the node runs, which every
    // run asks first.
    const Calls calls = fakes_.calls();
    EXPECT_EQ(Calls(calls.begin() + static_cast<std::ptrdiff_t>(callsBefore),
                    calls.end()),
              (Calls{test::psCall}));
    EXPECT_EQ(engine_.state(), before);
  }
  EXPECT_EQ(first.exitStatus, 0) << first.out;
  EXPECT_NE(first.out.find("==> Updated."), std::string::npos) << first.out;

  // Killed while its docker rename is held: the rename's process lives on,
  // and holds no lock.
  fakes_.answerCall("docker.rename", 2, holdUntilGo(true));
  {
    std::jthread killedRun([&] { first = start({"--update"}); });
    const Release release(this);
    const std::string killed = holder();
    ASSERT_FALSE(killed.empty());
    ::kill(std::stoi(killed), SIGKILL);
    killedRun.join();
    EXPECT_EQ(first.signal, SIGKILL);
    const ProgramResult next = start({"--update"});
    EXPECT_EQ(next.exitStatus, 0) << next.out;
    EXPECT_NE(next.out.find("==> Updated."), std::string::npos) << next.out;
  }
}

TEST_F(OneRunAtATime, AStateDirectoryThatCannotBeTrustedIsRefusedFirst) {
  // Stopped, so that the plain run goes to install.
  keepPreviousNode();
  engine_.docker({"stop", std::string(containerName)});
  const std::string home = tmp_ / "home";
  const std::string refusal = "the state directory " + home +
                              "/.local/state/orvo-node-installer is inside " +
                              home + ", which ";
  const std::string advice = "; set HOME to a directory of your own\n";
  struct Case {
    const char* label;
    uid_t owner;  // of the home
    mode_t mode;
    std::string env;
    std::string line;
  };
  std::vector<Case> cases = {
      {"HOME unset", 0, 0700, "HOME",
       "HOME is not set, so orvo-node-installer has no place for its state "
       "directory; set HOME to your home directory\n"},
      {"HOME relative", 0, 0700, "HOME=home",
       "HOME is home, not an absolute path, so orvo-node-installer has no "
       "place for its state directory; set HOME to your home directory\n"},
      {"a home all may write", 0, 0777, "HOME=" + home,
       refusal +
           "can be written by others and has no sticky bit, so they could "
           "swap the program's lock and records" +
           advice},
  };
  if (::geteuid() == 0) {
    cases.push_back({"a home of another user's", 12345, 0755, "HOME=" + home,
                     refusal +
                         "is owned by uid 12345, who could swap the "
                         "program's lock and records" +
                         advice});
  }
  const std::string before = engine_.state();
  for (const Case& c : cases) {
    std::filesystem::remove_all(home);
    std::filesystem::create_directory(home);
    test::chownTree(home, c.owner);
    ASSERT_EQ(::chmod(home.c_str(), c.mode), 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--update"}, {"--rollback"}, {}}) {
      clearCalls();
      const ProgramResult result = start(args, "\n", {c.env});
      const std::string label =
          std::string(c.label) + " " + ::testing::PrintToString(args);
      EXPECT_EQ(result.out, c.line) << label;
      EXPECT_EQ(result.exitStatus, 1) << label;
      EXPECT_EQ(fakes_.calls(), args.empty() ? Calls{test::psCall} : Calls{})
          << label;
    }
  }
  EXPECT_EQ(engine_.state(), before);
}

}  // namespace
}  // namespace orvo

int main(int argc, char** argv) {
  return orvo::test::runBlackBoxTests(argc, argv);
}
