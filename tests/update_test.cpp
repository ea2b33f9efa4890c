// Black-box tests of the update and the rollback: the built program against
// the fake engine that keeps its containers and images between calls
// (tests/support/fake-engine), in the black-box tests' namespaces.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "disk_space.hpp"
#include "docker_commands.hpp"
#include "private_network.hpp"
#include "program_fixture.hpp"
#include "settings.hpp"
#include "swap_record.hpp"
#include "test_support.hpp"

namespace orvo {
namespace {

using Endpoint = test::RpcTestServer;
using test::exists;
using test::kEngineContext;
using test::kLaunch;
using test::kLaunchEnd;
using test::Program;
using test::ProgramResult;
using test::RpcServerOptions;
using Calls = std::vector<std::string>;

// The update road: --update against a fake engine that keeps its state.
const std::string kNodeContainers =
    "docker [ps] [-a] [--filter] [name=^orvo-node$] [--filter] "
    "[name=^orvo-node-previous$] [--filter] [name=^orvo-node-new$] "
    "[--filter] [name=^orvo-node-aside$] [--format] [{{.Names}}]";
const std::string kUpdateTop =
    "==> ORVO node update\n"
    "==> Checking Docker is running...\n";
const std::string kBuild =
    "docker [build] [--no-cache] [--platform] [linux/amd64] [--iidfile] "
    "[<build dir>/image-id] [--label] [" +
    test::kOwnerLabel + "] [-t] [quillstan-chain:minimal] [<build dir>]";

// The call log's line of the container's facts, as the program asks them.
std::string factsCall(std::string_view name) {
  std::string line = "docker";
  for (const std::string& arg : containerFactsArgs(name)) {
    line += " [" + arg + "]";
  }
  return line;
}

// The call log's lines of the swap's look at every container that runs on
// the engine, with their mounts, before it acts: the ids of those it
// finds.
Calls activeCalls(const ArgumentList& ids) {
  std::string line = "docker";
  for (const std::string& arg : activeContainerFactsArgs(ids)) {
    line += " [" + arg + "]";
  }
  return {test::activeCall, line};
}

// The call log's line of `args`.
std::string callOf(const ArgumentList& args) {
  std::string line = "docker";
  for (const std::string& arg : args) {
    line += " [" + arg + "]";
  }
  return line;
}

// The room asked before a build beside the running node: the size of its
// image, then the engine's disk as the node sees it.
Calls roomCalls(const std::string& image) {
  return {callOf(imageSizeArgs(image)), callOf(engineDiskArgs())};
}

const std::string& kLeftImages = test::leftImagesCall;

// The call log's line of an image's tags, read before its removal.
std::string tagsCall(std::string_view image) {
  std::string line = "docker";
  for (const std::string& arg : imageTagsArgs(image)) {
    line += " [" + arg + "]";
  }
  return line;
}

class Update : public Program {
 protected:
  // An old node as the installer launched it, its data under another
  // directory than the one the update runs in; stopped unless `running`.
  // With `labelled` false, as a program before the label launched it.
  void launchOldNode(const std::string& validatorAddress, bool running = true,
                     bool labelled = true) const {
    std::filesystem::create_directories(oldDataDir());
    buildFromRecipe(test::expectedDockerfile(publicHost), imageName);
    ArgumentList launch =
        runArgs({validatorAddress, {"--network", "host"}}, oldDataDir());
    if (!labelled) {
      const auto label = std::find(launch.begin(), launch.end(), "--label");
      launch.erase(label, label + 2);
    }
    engine_.docker(launch);
    if (!running) {
      engine_.docker({"stop", std::string(containerName)});
    }
  }

  // An image built from `recipe` and tagged `tag`.
  void buildFromRecipe(const std::string& recipe, std::string_view tag) const {
    const std::string dir = tmp_ / "recipe";
    std::filesystem::create_directories(dir);
    test::writeFile(dir + "/Dockerfile", recipe);
    engine_.docker({"build", "--no-cache", "-t", std::string(tag), dir});
  }

  // A user's own container named `name`, from an image of theirs, binding
  // a directory of theirs at /data too.
  void launchUsersOwn(std::string_view name) const {
    buildFromRecipe("FROM debian:bookworm-slim\nENTRYPOINT [\"/bin/sh\"]\n",
                    "mine:1");
    engine_.docker({"run", "-d", "--name", std::string(name), "-v",
                    tmp_.path() + ":/data", "mine:1", "-c", "sleep 1d"});
  }

  // What an earlier update left: the node launched by launchOldNode kept
  // as orvo-node-previous, a newer one running as orvo-node.
  void keepPreviousNode() const {
    launchOldNode("0xAbC123");
    engine_.docker({"stop", std::string(containerName)});
    engine_.docker({"rename", std::string(containerName),
                    std::string(previousContainerName)});
    buildFromRecipe(test::expectedDockerfile(publicHost), imageName);
    engine_.docker(runArgs({"0xAbC123", {"--network", "host"}}, oldDataDir()));
  }

  // The run asked the engine only questions: it changed nothing there.
  // `asked` are more calls that count as questions here.
  void expectOnlyQuestions(const std::string& label,
                           const Calls& asked = {}) const {
    for (const std::string& call : fakes_.calls()) {
      EXPECT_TRUE(call == kEngineContext || call.starts_with("docker [info]") ||
                  call.starts_with("docker [ps]") ||
                  call.starts_with("docker [inspect]") ||
                  call.starts_with("docker [image] [inspect]") ||
                  std::find(asked.begin(), asked.end(), call) != asked.end())
          << label << ": " << call;
    }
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

  // A fresh engine, call log and state directory, for the next row of a
  // table.
  void clearEngine() const {
    for (const char* file :
         {"engine.json", "calls", "new-container", "started-container"}) {
      std::filesystem::remove(fakes_.dir() + "/" + file);
    }
    for (const char* dir : {"answers", "counts"}) {
      std::filesystem::remove_all(fakes_.dir() + "/" + dir);
    }
    std::filesystem::create_directory(fakes_.dir() + "/answers");
    std::filesystem::remove(recordFile());
  }

  std::string stateDir() const {
    return tmp_.path() + "/.local/state/orvo-node-installer";
  }
  // The record of the fake engine's default context.
  std::string recordFile() const {
    return stateDir() + "/" +
           swapRecordFileFor({"default", "unix:///var/run/docker.sock"});
  }
  // The record's text; empty when there is none.
  std::string record() const {
    return test::readFile(recordFile()).value_or("");
  }

  // The id of the container of that name; empty when there is none.
  std::string idOf(const std::string& name) const {
    return trimmed(engine_.docker({"inspect", "--format", "{{.Id}}", name}));
  }
  std::string imageOf(const std::string& name) const {
    return trimmed(engine_.docker({"inspect", "--format", "{{.Image}}", name}));
  }
  std::string statusOf(const std::string& name) const {
    return trimmed(
        engine_.docker({"inspect", "--format", "{{.State.Status}}", name}));
  }
  // Puts the container in that state with that restart count.
  void setState(const std::string& name, const std::string& status,
                int restarts) const {
    engine_.docker({"fake-set", name, status, std::to_string(restarts)});
  }

  // Which container has which of the program's names, and how it stands:
  // "orvo-node=new running orvo-node-previous=old exited", each container
  // named by its label in `who` (by id), or "other"; from one look at the
  // engine.
  std::string names(
      const std::vector<std::pair<std::string, std::string>>& who) const {
    // fake-state's lines: "container NAME ID12 image ID12 STATUS ...".
    std::vector<std::pair<std::string, std::string>> found;
    std::istringstream state(engine_.state());
    for (std::string line; std::getline(state, line);) {
      std::istringstream fields(line);
      std::string kind;
      std::string name;
      std::string id;
      std::string image;
      std::string imageId;
      std::string status;
      if (fields >> kind >> name >> id >> image >> imageId >> status &&
          kind == "container") {
        std::string label = "other";
        for (const auto& [labelled, text] : who) {
          if (labelled.starts_with(id)) {
            label = text;
          }
        }
        found.emplace_back(name, label + " " + status);
      }
    }
    std::string text;
    for (const std::string_view name : {containerName, previousContainerName,
                                        newContainerName, asideContainerName}) {
      for (const auto& [named, standing] : found) {
        if (named == name) {
          text += (text.empty() ? "" : " ") + named + "=" + standing;
        }
      }
    }
    return text;
  }

  static std::string trimmed(std::string text) {
    while (text.ends_with('\n')) {
      text.pop_back();
    }
    return text;
  }

  // Puts `script` as the answer of the call `key` ("docker.stop#1").
  void answerKey(const std::string& key, const std::string& script) const {
    const std::size_t hash = key.find('#');
    if (hash == std::string::npos) {
      fakes_.answer(key, script);
    } else {
      fakes_.answerCall(key.substr(0, hash), std::stoi(key.substr(hash + 1)),
                        script);
    }
  }

  std::string oldDataDir() const { return tmp_ / "node/data"; }

  // The calls, the build directory written as "<build dir>" and the data
  // check's marker as "<marker>".
  Calls maskedCalls() const {
    Calls calls = fakes_.calls();
    for (std::string& call : calls) {
      if (call.starts_with("docker [build]")) {
        const std::size_t last = call.rfind(" [");
        const std::string dir = call.substr(last + 2, call.size() - last - 3);
        for (std::size_t at = call.find(dir); at != std::string::npos;
             at = call.find(dir, at)) {
          call.replace(at, dir.size(), "<build dir>");
        }
      }
      if (call.starts_with("docker [run] [--rm]") &&
          call.find("[/bin/cat]") != std::string::npos) {
        call = call.substr(0, call.rfind(" [")) + " [/data/<marker>]";
      }
    }
    return calls;
  }

  // The data directory check of the old node's directory.
  std::string dataCheckCall() const {
    return "docker [run] [--rm] [--label] [" + test::kOwnerLabel +
           "] [--platform] [linux/amd64] [--network] "
           "[none] [--entrypoint] [/bin/cat] [-v] [" +
           oldDataDir() + ":/data] [quillstan-chain:minimal] [/data/<marker>]";
  }

  // The new node's creation beside the old one.
  std::string createCall(const std::string& validatorTail) const {
    return "docker [create] [--platform] [linux/amd64] [--name] "
           "[orvo-node-new] [--network] [host] [--restart] [unless-stopped] "
           "[--stop-timeout] [60] [--label] [" +
           test::kOwnerLabel + "] " + test::kLogBounds + " [-v] [" +
           oldDataDir() +
           ":/data] [quillstan-chain:minimal] [--p2p-port] [7000] "
           "[--rpc-port] [8000] [--peers] [" +
           std::string(seedPeers) + "] [--data-dir] [/data]" + validatorTail;
  }

  std::string launchCall(const std::string& validatorTail) const {
    return "docker [run] [-d] [--platform] [linux/amd64] [--name] "
           "[orvo-node] [--network] [host] [--restart] [unless-stopped] "
           "[--stop-timeout] [60] [--label] [" +
           test::kOwnerLabel + "] " + test::kLogBounds + " [-v] [" +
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

// The calls of one look at the program's containers: the names, then the
// facts of each, in the order the engine lists them.
Calls surveyCalls(const std::vector<std::string>& names) {
  Calls calls = {kNodeContainers};
  for (const std::string& name : names) {
    calls.push_back(factsCall(name));
  }
  return calls;
}

// The facts of several containers asked at once, by id.
std::string factsCallOf(const std::vector<std::string>& ids) {
  std::string line = "docker";
  for (const std::string& arg : containerFactsArgs(ids)) {
    line += " [" + arg + "]";
  }
  return line;
}

Calls joined(std::initializer_list<Calls> parts) {
  Calls all;
  for (const Calls& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

TEST_F(Update, AValidatorUpdatedFromAnotherDirectory) {
  launchOldNode("0xAbC123");
  const std::string oldNode = idOf("orvo-node");
  const std::string oldImage = imageOf("orvo-node");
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
                "==> Creating the new node beside the old one...\n"
                "==> Running as validator 0xAbC123 (make sure it's already "
                "staked 50+ ORVO)\n"
                "==> Stopping the old node (Docker gives it up to 60 s)...\n"
                "==> Starting node...\n" +
                kLaunchEnd +
                "==> Watching the new node's height (up to 120 s)...\n"
                "==> The new node keeps up: its height went from 0x3 to "
                "0x4.\n"
                "==> Updated. The node was down for <t> s, from the old "
                "node's stop to the new one's first RPC answer. The previous "
                "node is kept, stopped, as 'orvo-node-previous'.\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitStatus, 0);
  const std::string newNode = idOf("orvo-node");
  // The new node is made while the old one runs, and nothing comes between
  // the old node's stop and the new one's start: a stop that succeeded is
  // not asked about again.
  EXPECT_EQ(maskedCalls(),
            joined({{kEngineContext, "docker [info]"},
                    surveyCalls({"orvo-node"}),
                    {"docker [info]"},
                    activeCalls({oldNode}),
                    roomCalls(oldImage),
                    {kBuild, dataCheckCall()},
                    surveyCalls({"orvo-node"}),
                    {createCall(" [--validator-address] [0xAbC123]")},
                    surveyCalls({"orvo-node", "orvo-node-new"}),
                    // The old node's height, while it runs.
                    {"rpc [local]", "docker [stop] [-t] [60] [" + oldNode + "]",
                     "docker [start] [" + newNode + "]",
                     factsCallOf({oldNode, newNode}),
                     "docker [rename] [" + oldNode + "] [orvo-node-previous]",
                     "docker [rename] [" + newNode + "] [orvo-node]",
                     // The readiness wait, the judgment, the watch to the
                     // first growth.
                     "rpc [local]", factsCall("orvo-node"), "rpc [local]",
                     "rpc [local]", kLeftImages}}));

  // The old node kept stopped with its image and arguments; the new one
  // launched alike from the new image; the build directory and the record
  // gone.
  const std::string launch =
      "{{.State.Status}} {{json .Config.Cmd}} {{json .HostConfig.Binds}}";
  const std::string previous = engine_.docker(
      {"inspect", "--format", launch + " {{.Image}}", "orvo-node-previous"});
  EXPECT_EQ(previous.substr(0, previous.find(' ')), "exited");
  EXPECT_TRUE(previous.ends_with(" " + oldImage + "\n")) << previous;
  const std::string current = engine_.docker(
      {"inspect", "--format", launch + " {{.Image}}", "orvo-node"});
  EXPECT_EQ(current.substr(0, current.find(' ')), "running");
  EXPECT_EQ(current.substr(7, current.rfind(' ') - 7),
            previous.substr(6, previous.rfind(' ') - 6));
  EXPECT_NE(imageOf("orvo-node"), oldImage);
  EXPECT_EQ(idOf("orvo-node-previous"), oldNode);
  EXPECT_TRUE(std::filesystem::is_empty(tmp_ / "tmp"));
  EXPECT_FALSE(exists(workDir() + "/data"));
  EXPECT_FALSE(exists(recordFile()));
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
    EXPECT_EQ(fakes_.call("docker [create]"), createCall(c.validatorTail))
        << c.line;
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
  EXPECT_EQ(fakes_.calls(),
            (Calls{kEngineContext, "docker [info]", kNodeContainers}));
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
      EXPECT_EQ(fakes_.calls(), (Calls{kEngineContext, "docker [info]"}))
          << c.label;
      EXPECT_EQ(engine_.state(), before) << c.label << " " << road;
    }
  }
}

TEST_F(Update, FailuresBeforeTheSwapTouchNothing) {
  // The old node runs on as it was: its container, its image's name and
  // the kept previous node alike; no record is left.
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
       factsCall("orvo-node-previous")},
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
      // Another directory put in its place during its check, with the
      // check's marker, so that the check itself passes.
      {"data directory swapped", "docker.run#1",
       "d='" + oldDataDir() + "'; mv \"$d\" \"$d.away\" && mkdir \"$d\" && " +
           "cp \"$d.away\"/.orvo-node-installer-check-* \"$d\"/",
       "the data directory " + oldDataDir() +
           " was swapped for another directory after it was checked; nothing "
           "was changed\n",
       dataCheckCall()},
      // Given away while the image is built, after the first check.
      {"data directory given to another user", "docker.build",
       "chown 12345 '" + oldDataDir() + "' && chmod 0777 '" + oldDataDir() +
           "'",
       "the data directory " + oldDataDir() +
           " is owned by uid 12345, who could read or change the node's "
           "state; use a data directory that only you (or root) can change\n",
       kBuild},
  };
  for (const Case& c : cases) {
    clearEngine();
    keepPreviousNode();
    if (!c.bindsData) {
      engine_.docker({"rm", "-f", std::string(containerName)});
      ArgumentList launch = {"run", "-d", "--name", std::string(containerName)};
      const ArgumentList label = ownerLabelArgs();
      launch.insert(launch.end(), label.begin(), label.end());
      launch.insert(launch.end(),
                    {std::string(imageName), "--p2p-port", "7000"});
      engine_.docker(launch);
    }
    if (!c.answerKey.empty()) {
      answerKey(c.answerKey, c.answer);
    }
    const std::string before = engine_.state();
    const ProgramResult result = start({"--update"});
    EXPECT_EQ(result.exitStatus, 1) << c.label;
    EXPECT_TRUE(result.out.ends_with(c.lastLine)) << c.label << "\n"
                                                  << result.out;
    const Calls calls = maskedCalls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), c.failedCall), calls.end())
        << c.label;
    for (const char* swap : {"docker [create]", "docker [stop]",
                             "docker [rename]", "docker [rm]"}) {
      EXPECT_EQ(fakes_.call(swap), "<no call: " + std::string(swap) + ">")
          << c.label;
    }
    EXPECT_EQ(engine_.state(), before) << c.label;
    EXPECT_FALSE(exists(recordFile())) << c.label;
    // Nor is anything of a build left.
    EXPECT_TRUE(std::filesystem::is_empty(tmp_ / "tmp")) << c.label;
  }
}

// What df -Pk / prints in the fake engine's containers from now on: a disk
// of 62 GB with `freeBytes` free (in whole 1024-byte blocks).
void engineDiskHas(const test::FakeTools& fakes, std::uint64_t freeBytes) {
  const std::uint64_t size = 60546875;
  const std::uint64_t available = freeBytes / 1024;
  test::writeFile(fakes.dir() + "/engine-df",
                  "Filesystem     1024-blocks     Used Available Capacity "
                  "Mounted on\noverlay " +
                      std::to_string(size) + " " +
                      std::to_string(size - available) + " " +
                      std::to_string(available) + " 50% /\n");
}

// The fake's images are 300 MB: a build beside one needs 1.6 GB.
const std::string kShortOfRoom =
    "the engine's disk has 1.0 GB free, less than the 1.6 GB a build needs "
    "(twice the node image's 0.3 GB, plus 1 GB): make room with docker image "
    "prune or docker builder prune, or give the engine's disk more room in "
    "its settings";

TEST_F(Update, TheEnginesRoomIsAskedBeforeTheBuild) {
  struct Case {
    const char* label;
    bool running;             // the old node runs
    std::uint64_t freeBytes;  // in the engine's disk
    // The df call's answer: a snippet, or "nonsense" for a text no df
    // prints; empty: the engine's.
    std::string dfAnswer;
    std::string refusal;  // empty: the update goes on
    std::string said;     // a line the run says on its way
  };
  const std::vector<Case> cases = {
      {"short, the node running", true, 1'000'000'000, "",
       kShortOfRoom + "; nothing was changed\n", ""},
      {"short, the node stopped", false, 1'000'000'000, "",
       kShortOfRoom + "; nothing was changed\n", ""},
      {"just the room", true, 1'600'000'000, "", "", ""},
      {"df fails", true, 1'000'000'000,
       "echo 'OCI runtime exec failed' >&2; exit 126", "",
       "==> The engine's disk could not be read (docker exec failed: exit "
       "status 126), so its room for the build is not known; building all "
       "the same.\n==> Building image...\n"},
      {"df prints nonsense", true, 1'000'000'000, "nonsense", "",
       "==> The engine's disk could not be read (df printed "},
  };
  for (const Case& c : cases) {
    clearEngine();
    launchOldNode("0xAbC123", c.running);
    const std::string oldImage = imageOf("orvo-node");
    engineDiskHas(fakes_, c.freeBytes);
    if (c.dfAnswer == "nonsense") {
      test::writeFile(fakes_.dir() + "/engine-df", "12 GB free\n");
    } else if (!c.dfAnswer.empty()) {
      answerKey("docker.exec", c.dfAnswer);
    }
    const std::string before = engine_.state();
    const Endpoint local(growingNode(1));
    const ProgramResult result = start({"--update"});
    const Calls calls = maskedCalls();
    const std::string df =
        c.running ? callOf(engineDiskArgs()) : callOf(imageDiskArgs(oldImage));
    const auto sizeAt =
        std::find(calls.begin(), calls.end(), callOf(imageSizeArgs(oldImage)));
    ASSERT_NE(sizeAt, calls.end()) << c.label;
    ASSERT_NE(sizeAt + 1, calls.end()) << c.label;
    EXPECT_EQ(*(sizeAt + 1), df) << c.label;
    if (!c.refusal.empty()) {
      EXPECT_EQ(result.exitStatus, 1) << c.label;
      EXPECT_TRUE(result.out.ends_with("==> Data directory: " + oldDataDir() +
                                       " (kept)\n" + c.refusal))
          << c.label << "\n"
          << result.out;
      // The short container is gone again, as the engine's state shows.
      expectOnlyQuestions(c.label, {df});
      EXPECT_EQ(engine_.state(), before) << c.label;
      EXPECT_FALSE(exists(recordFile())) << c.label;
    } else {
      EXPECT_EQ(result.exitStatus, 0) << c.label << "\n" << result.out;
      EXPECT_NE(result.out.find(c.said), std::string::npos) << c.label << "\n"
                                                            << result.out;
      EXPECT_NE(std::find(calls.begin(), calls.end(), kBuild), calls.end())
          << c.label;
    }
  }
}

TEST_F(Update, AFailedBuildShortOfRoomSaysWhatToDo) {
  launchOldNode("0xAbC123");
  const std::string oldImage = imageOf("orvo-node");
  // The build fills the engine's disk, then dies of it.
  answerKey("docker.build",
            "printf 'Filesystem 1024-blocks Used Available Capacity Mounted "
            "on\\noverlay 60546875 59570313 976562 99%% /\\n' > "
            "\"$scenario/engine-df\"; echo 'no space left on device'; exit 1");
  const std::string before = engine_.state();
  const ProgramResult result = start({"--update"});
  EXPECT_EQ(result.exitStatus, 1) << result.out;
  EXPECT_TRUE(
      result.out.ends_with("==> Building image...\nno space left on device\n"
                           "docker build failed: exit status 1; " +
                           kShortOfRoom + "\n"))
      << result.out;
  // Asked before the build and again after it.
  const Calls calls = maskedCalls();
  const auto build = std::find(calls.begin(), calls.end(), kBuild);
  ASSERT_NE(build, calls.end());
  EXPECT_EQ(Calls(build, calls.end()), joined({{kBuild}, roomCalls(oldImage)}));
  EXPECT_EQ(engine_.state(), before);
}

TEST_F(Update, ADataDiskBelowItsFloorIsSaidAndTheUpdateGoesOn) {
  launchOldNode("0xAbC123");
  // A disk of 64 MB under the old node's data, in this test's own mount
  // namespace.
  ASSERT_EQ(::mount("tmpfs", oldDataDir().c_str(), "tmpfs", 0, "size=64m"), 0);
  const Endpoint local(growingNode(1));
  const ProgramResult result = start({"--update"});
  ::umount(oldDataDir().c_str());
  EXPECT_EQ(result.exitStatus, 0) << result.out;
  EXPECT_NE(result.out.find("==> Data directory: " + oldDataDir() +
                            " (kept)\n==> The disk that holds the data "
                            "directory " +
                            oldDataDir() +
                            " has 0.1 GB free, below the floor of 5.0 GB: "
                            "free space on the Mac before the node fills it; "
                            "going on.\n==> Building image...\n"),
            std::string::npos)
      << result.out;
}

// A reinstall over a stopped node: its image answers for the engine's
// disk, and the image the node ran from goes once the new node runs.
TEST_F(Update, AReinstallAsksTheStoppedNodesImageAndLeavesNoImageBehind) {
  std::filesystem::create_directories(oldDataDir());
  const std::string dir = tmp_ / "recipe";
  std::filesystem::create_directories(dir);
  test::writeFile(dir + "/Dockerfile", test::expectedDockerfile(publicHost));
  ArgumentList recipe = {"build", "-t", std::string(imageName)};
  const ArgumentList label = ownerLabelArgs();
  recipe.insert(recipe.end(), label.begin(), label.end());
  recipe.push_back(dir);
  engine_.docker(recipe);
  engine_.docker(runArgs({"", {"--network", "host"}}, workDir() + "/data"));
  engine_.docker({"stop", std::string(containerName)});
  const std::string oldImage = imageOf("orvo-node");
  const Endpoint local(growingNode(1));

  engineDiskHas(fakes_, 1'000'000'000);
  const std::string before = engine_.state();
  const ProgramResult refused = start({}, "\n");
  EXPECT_EQ(refused.exitStatus, 1) << refused.out;
  EXPECT_TRUE(refused.out.ends_with(kShortOfRoom + "; nothing was changed\n"))
      << refused.out;
  EXPECT_EQ(engine_.state(), before);

  clearCalls();
  engineDiskHas(fakes_, 10'000'000'000);
  const ProgramResult result = start({}, "\n");
  EXPECT_EQ(result.exitStatus, 0) << result.out;
  const Calls calls = maskedCalls();
  const auto build = std::find(calls.begin(), calls.end(), kBuild);
  ASSERT_NE(build, calls.end());
  EXPECT_EQ(Calls(build - 2, build), (Calls{callOf(imageSizeArgs(oldImage)),
                                            callOf(imageDiskArgs(oldImage))}));
  EXPECT_EQ(Calls(calls.end() - 2, calls.end()),
            (Calls{kLeftImages, callOf(removeImageArgs(oldImage))}));
  EXPECT_EQ(engine_.docker({"images", "--quiet", "--no-trunc"}),
            imageOf("orvo-node") + "\n");
}

TEST_F(Update, TheKeptPreviousNodeGoesOnceTheNewNodeHasStarted) {
  keepPreviousNode();
  const std::string oldest = imageOf("orvo-node-previous");
  const std::string older = imageOf("orvo-node");
  const std::string kept = idOf("orvo-node-previous");
  const std::string current = idOf("orvo-node");
  Endpoint local(growingNode(1));
  const ProgramResult result = start({"--update"});
  EXPECT_EQ(result.exitStatus, 0) << result.out;
  EXPECT_NE(result.out.find("==> Starting node...\n==> Removing the node kept "
                            "by the last update ('orvo-node-previous')...\n"),
            std::string::npos)
      << result.out;
  const Calls calls = fakes_.calls();
  const auto started =
      std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
        return call.starts_with("docker [start]");
      });
  ASSERT_NE(started, calls.end());
  EXPECT_EQ(Calls(started + 2, started + 6),
            (Calls{"docker [rm] [" + kept + "]", tagsCall(oldest),
                   "docker [rmi] [" + oldest + "]",
                   "docker [rename] [" + current + "] [orvo-node-previous]"}));
  // One previous node and one previous image: the last update's.
  EXPECT_EQ(imageOf("orvo-node-previous"), older);
  EXPECT_EQ(engine_.docker(
                {"inspect", "--type", "image", "--format", "{{.Id}}", oldest}),
            "");
}

// A tag of the user's own on the kept image keeps it when its node goes.
TEST_F(Update, AUsersTagOnTheKeptImageKeepsIt) {
  keepPreviousNode();
  const std::string oldest = imageOf("orvo-node-previous");
  engine_.docker({"tag", oldest, "mine:backup"});
  Endpoint local(growingNode(1));
  const ProgramResult result = start({"--update"});
  EXPECT_EQ(result.exitStatus, 0) << result.out;
  EXPECT_EQ(fakes_.call("docker [rmi]"), "<no call: docker [rmi]>");
  EXPECT_EQ(engine_.docker({"inspect", "--type", "image", "--format", "{{.Id}}",
                            "mine:backup"}),
            oldest + "\n");
}

// A resumed update finishes as it began: another address given to it is
// said, and not taken up halfway.
TEST_F(Update, AResumedUpdateGivenAnotherAddressFinishesAsItBegan) {
  launchOldNode("0xAbC123");
  Endpoint local(growingNode(1));
  answerKey("docker.create", "kill -KILL $PROGRAM_PID; exit 0");
  const ProgramResult killed = start({"--update"});
  ASSERT_EQ(killed.signal, SIGKILL) << killed.out;
  clearCalls();
  const ProgramResult resumed =
      start({"--update", "--validator-address", "0xNew"});
  EXPECT_EQ(resumed.exitStatus, 0) << resumed.out;
  EXPECT_NE(resumed.out.find(
                "==> The validator address 0xNew is not taken up: the last "
                "update is finished first as it began; run "
                "orvo-node-installer --update --validator-address 0xNew "
                "again once it has.\n==> Validator: 0xAbC123\n"),
            std::string::npos)
      << resumed.out;
  const std::string command = engine_.docker(
      {"inspect", "--format", "{{json .Config.Cmd}}", "orvo-node"});
  EXPECT_NE(command.find("\"0xAbC123\""), std::string::npos) << command;
  EXPECT_EQ(command.find("0xNew"), std::string::npos) << command;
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
      {"cannot be created", "docker.create#1", "", true,
       "==> docker create failed: exit status 125 (create refused)"},
      {"cannot be started", "", "unstartable", true,
       "==> docker start failed: exit status 1 (Error response from daemon: "
       "driver failed programming external connectivity: port is already "
       "allocated)"},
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
       "==> 'orvo-node' could not be stopped: it is running"},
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
      const std::string key = c.answerKey.substr(0, c.answerKey.find('#'));
      answerKey(c.answerKey, "echo '" + key.substr(7) + " refused' >&2; exit " +
                                 (key == "docker.create" ? "125" : "1"));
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
    // again; the new node and its image gone, and the record.
    EXPECT_EQ(engine_.state(), before) << c.label;
    EXPECT_FALSE(exists(recordFile())) << c.label;
  }
}

TEST_F(Update, TheUndoGoesBackStepByStep) {
  launchOldNode("0xAbC123");
  const std::string oldNode = idOf("orvo-node");
  const std::string oldImage = imageOf("orvo-node");
  engine_.newContainerWill("restarts");
  // The failed new node's image, as the undo finds it.
  fakes_.answerCall(
      "docker.rm", 1,
      "FAKE_ENGINE_UNRECORDED=1 \"$scenario/bin/docker\" inspect "
      "--format '{{.Image}}' orvo-node > \"$scenario/new-image\"");
  Endpoint local(growingNode(1));
  const ProgramResult result = start({"--update"});
  EXPECT_EQ(result.exitStatus, 1);
  std::string newImage =
      test::readFile(fakes_.dir() + "/new-image").value_or("");
  ASSERT_TRUE(newImage.starts_with("sha256:")) << newImage;
  newImage.pop_back();
  const Calls calls = fakes_.calls();
  // The ids the run gave the new node and its image, from their calls.
  const auto argOf = [&](std::string_view command) {
    const auto call = std::find_if(
        calls.begin(), calls.end(),
        [&](const std::string& line) { return line.starts_with(command); });
    return call == calls.end()
               ? std::string()
               : call->substr(command.size() + 2,
                              call->size() - command.size() - 3);
  };
  const std::string newNode = argOf("docker [start]");
  const std::string builtImage = argOf("docker [rmi]");
  EXPECT_TRUE(builtImage.starts_with("sha256:")) << builtImage;
  EXPECT_NE(builtImage, oldImage);
  // After the readiness wait's answer and the look at the new node.
  const auto undo =
      std::find(calls.rbegin(), calls.rend(), "rpc [local]").base() + 1;
  ASSERT_LT(undo, calls.end());
  EXPECT_EQ(
      Calls(undo, calls.end()),
      joined({surveyCalls({"orvo-node-previous", "orvo-node"}),
              {"docker [stop] [-t] [60] [" + newNode + "]",
               "docker [rm] [" + newNode + "]"},
              surveyCalls({"orvo-node-previous"}),
              {"docker [rename] [" + oldNode + "] [orvo-node]",
               "docker [tag] [" + oldImage + "] [quillstan-chain:minimal]",
               "docker [start] [" + oldNode + "]", tagsCall(builtImage),
               "docker [rmi] [" + builtImage + "]", kLeftImages}}));
  EXPECT_EQ(engine_.docker({"inspect", "--type", "image", "--format", "{{.Id}}",
                            builtImage}),
            "");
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

// The fallback is a node that ran: a node that dies at start, crashes again
// and again, or never ran, is replaced, and the node the last update kept
// stays the one to go back to.
TEST_F(Update, TheFallbackIsANodeThatRan) {
  struct Case {
    const char* label;
    std::string status;  // of the current node
    int restarts;
    bool kept;             // a node kept by the last update is there
    std::string fallback;  // "current" or "kept"
  };
  const std::vector<Case> cases = {
      {"restarting", "restarting", 3, true, "kept"},
      {"created, never started", "created", 0, true, "kept"},
      {"crash-looping, caught running", "running", 5, true, "kept"},
      {"crashed, then stopped by hand", "exited", 4, true, "kept"},
      {"ran, then stopped", "exited", 0, true, "current"},
      {"restarting, nothing kept", "restarting", 3, false, "current"},
  };
  Endpoint local(growingNode(1));
  for (const Case& c : cases) {
    clearEngine();
    if (c.kept) {
      keepPreviousNode();
    } else {
      launchOldNode("0xAbC123");
    }
    setState("orvo-node", c.status, c.restarts);
    const std::string kept = idOf("orvo-node-previous");
    const std::string current = idOf("orvo-node");
    const ProgramResult result =
        start({"--update", "--validator-address", "0xNEW"});
    EXPECT_EQ(result.exitStatus, 0) << c.label << "\n" << result.out;
    EXPECT_TRUE(result.out.ends_with(
        "The previous node is kept, stopped, as 'orvo-node-previous'.\n"))
        << c.label << "\n"
        << result.out;
    EXPECT_EQ(fakes_.call("docker [create]"),
              createCall(" [--validator-address] [0xNEW]"))
        << c.label;
    EXPECT_EQ(
        names({{kept, "kept"}, {current, "current"}}),
        "orvo-node=other running orvo-node-previous=" + c.fallback + " exited")
        << c.label;
    EXPECT_EQ(result.out.find("has not run steadily (" + c.status +
                              ", restarted " + std::to_string(c.restarts) +
                              " times), so the node kept by the last update "
                              "stays the one to go back to; the current one "
                              "is removed.\n") != std::string::npos,
              c.fallback == "kept")
        << c.label << "\n"
        << result.out;
  }

  // When the new node fails too, the kept node is what comes back.
  clearEngine();
  keepPreviousNode();
  setState("orvo-node", "running", 5);
  const std::string kept = idOf("orvo-node-previous");
  engine_.newContainerWill("restarts");
  const ProgramResult result = start({"--update"});
  EXPECT_EQ(result.exitStatus, 1) << result.out;
  EXPECT_TRUE(result.out.ends_with(
      "update undone: the node kept by the last update runs again as "
      "'orvo-node'\n"))
      << result.out;
  EXPECT_EQ(names({{kept, "kept"}}), "orvo-node=kept running");
  EXPECT_EQ(record(), "");
}

// The containers are read again right before the stop: whatever of the
// program's runs, restarts or is paused then is stopped, and no new node
// starts while one of them still holds the data directory.
TEST_F(Update, NodesStartedOrPausedDuringTheBuildAreStoppedFirst) {
  struct Case {
    const char* label;
    bool keep;           // a kept node is there
    bool oldRuns;        // the old node runs when the update begins
    std::string during;  // docker args run during the build
    std::string line;    // the stop's line
  };
  const std::vector<Case> cases = {
      {"the old node started again", false, false, "start orvo-node",
       "==> Stopping the old node (Docker gives it up to 60 s)...\n"},
      {"the old node paused", false, true, "pause orvo-node",
       "==> Stopping the old node (Docker gives it up to 60 s)...\n"},
      {"the kept node started", true, true, "start orvo-node-previous",
       "==> Stopping 'orvo-node-previous', which runs too (Docker gives it "
       "up to 60 s)...\n"},
      {"the kept node started and paused", true, true,
       "start orvo-node-previous; $docker pause orvo-node-previous",
       "==> Stopping 'orvo-node-previous', which is paused too (Docker gives "
       "it up to 60 s)...\n"},
  };
  Endpoint local(growingNode(1));
  const std::string docker =
      "docker=\"env FAKE_ENGINE_UNRECORDED=1 $scenario/bin/docker\"; ";
  for (const Case& c : cases) {
    clearEngine();
    if (c.keep) {
      keepPreviousNode();
    } else {
      launchOldNode("0xAbC123", c.oldRuns);
    }
    answerKey("docker.build", docker + "$docker " + c.during + " >/dev/null");
    // Which of the program's containers run when the new node starts.
    answerKey(
        "docker.start#1",
        docker + "$docker ps --format '{{.Names}}' > \"$scenario/running\"");
    const ProgramResult result = start({"--update"});
    EXPECT_EQ(result.exitStatus, 0) << c.label << "\n" << result.out;
    EXPECT_NE(result.out.find(c.line), std::string::npos) << c.label << "\n"
                                                          << result.out;
    EXPECT_EQ(test::readFile(fakes_.dir() + "/running"), "") << c.label;
    EXPECT_NE(result.out.find("==> Updated. The node was down for "),
              std::string::npos)
        << c.label;
  }

  // A paused node that does not stop is unpaused, and the update undone:
  // nothing is left frozen, and nothing starts beside it.
  clearEngine();
  launchOldNode("0xAbC123");
  const std::string old = idOf("orvo-node");
  answerKey("docker.build", docker + "$docker pause orvo-node >/dev/null");
  answerKey("docker.stop#1", "echo 'stop refused' >&2; exit 1");
  const ProgramResult result = start({"--update"});
  EXPECT_EQ(result.exitStatus, 1) << result.out;
  EXPECT_NE(result.out.find("==> 'orvo-node' is still paused; unpausing "
                            "it...\n==> 'orvo-node' could not be stopped: it "
                            "is running. Putting the old node back...\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(fakes_.call("docker [unpause]"), "docker [unpause] [" + old + "]");
  EXPECT_EQ(fakes_.call("docker [start]"), "<no call: docker [start]>");
  EXPECT_EQ(names({{old, "old"}}), "orvo-node=old running");
  EXPECT_EQ(record(), "");
}

// A call of the swap that fails is judged on the containers read again: a
// rename or a start that happened goes on; when the engine cannot be asked
// either, the state is unknown, said so, and the record stays for the next
// run.
TEST_F(Update, AFailedCallIsJudgedOnTheStatesReadAgain) {
  Endpoint local(growingNode(1));
  for (const char* call : {"docker.rename#1", "docker.rename#2",
                           "docker.start#1", "docker.stop#1"}) {
    clearEngine();
    launchOldNode("0xAbC123");
    const std::string old = idOf("orvo-node");
    answerKey(call, "exit 86");
    const ProgramResult result = start({"--update"});
    EXPECT_EQ(result.exitStatus, 0) << call << "\n" << result.out;
    EXPECT_NE(result.out.find("==> Updated."), std::string::npos)
        << call << "\n"
        << result.out;
    EXPECT_EQ(names({{old, "old"}}),
              "orvo-node=other running orvo-node-previous=old exited")
        << call;
  }

  // The rename fails, and so does every question after it.
  clearEngine();
  launchOldNode("0xAbC123");
  const std::string old = idOf("orvo-node");
  const std::string down =
      "[ -e \"$scenario/down\" ] && { echo 'Cannot connect to the Docker "
      "daemon' >&2; exit 1; }; exit 0";
  answerKey("docker.rename#1",
            "touch \"$scenario/down\"; echo 'rename refused' >&2; exit 1");
  answerKey("docker.ps", down);
  answerKey("docker.inspect", down);
  ProgramResult result = start({"--update"});
  EXPECT_EQ(result.exitStatus, 1) << result.out;
  EXPECT_TRUE(result.out.ends_with(
      "the state of the node's containers is unknown: the engine could not be "
      "asked again (docker ps failed: exit status 1 (Cannot connect to the "
      "Docker daemon)); the record of the update is kept in " +
      recordFile() +
      ": orvo-node-installer --update finishes the update, --rollback puts "
      "the old node back\n"))
      << result.out;
  EXPECT_NE(record(), "");
  // Back up, the next update finishes it.
  std::filesystem::remove(fakes_.dir() + "/down");
  clearCalls();
  result = start({"--update"});
  EXPECT_EQ(result.exitStatus, 0) << result.out;
  EXPECT_EQ(names({{old, "old"}}),
            "orvo-node=other running orvo-node-previous=old exited");
  EXPECT_EQ(record(), "");
}

TEST_F(Update, AnInspectThatFailsOnceAfterTheNodeIsUpIsAskedAgain) {
  launchOldNode("0xAbC123");
  Endpoint local(growingNode(1));
  // The first inspect after the RPC's answer fails.
  answerKey("docker.inspect",
            "tail -n 2 \"$scenario/calls\" | head -n 1 | grep -q '^rpc' && "
            "[ ! -e \"$scenario/once\" ] && { touch \"$scenario/once\"; "
            "echo 'Error: timeout' >&2; exit 1; }; exit 0");
  const ProgramResult result = start({"--update"});
  EXPECT_EQ(result.exitStatus, 0) << result.out;
  EXPECT_NE(result.out.find("==> Updated."), std::string::npos) << result.out;
  EXPECT_TRUE(exists(fakes_.dir() + "/once"));
}

TEST_F(Update, MarkersOfAKilledDataCheckAreRemoved) {
  launchOldNode("0xAbC123");
  Endpoint local(growingNode(1));
  const std::string stale =
      oldDataDir() + "/.orvo-node-installer-check-0123456789abcdef";
  test::writeFile(stale, "orvo-node-installer data check 0123456789abcdef\n");
  // Of another name, or no regular file: not a marker of the check's.
  const std::string other = oldDataDir() + "/.orvo-node-installer-check-mine";
  test::writeFile(other, "keep\n");
  std::filesystem::create_directory(
      oldDataDir() + "/.orvo-node-installer-check-fedcba9876543210");
  const ProgramResult result = start({"--update"});
  EXPECT_EQ(result.exitStatus, 0) << result.out;
  EXPECT_FALSE(exists(stale));
  EXPECT_TRUE(exists(other));
  EXPECT_TRUE(std::filesystem::is_directory(
      oldDataDir() + "/.orvo-node-installer-check-fedcba9876543210"));
}

// Each engine has its own record: another engine's does not hold this one
// back, and the earlier build's swap.json is taken over, once, as the
// record of the engine the client points at.
TEST_F(Update, EachEngineHasItsOwnRecord) {
  Endpoint local(growingNode(1));
  const std::string update =
      R"({"record":"orvo-node-installer swap record","version":1,)"
      R"("road":"update","step":"starting","current":"0123456789ab","kept":"",)"
      R"("new":"","image":"","fallback":"","validator":"","dataDir":"/x",)"
      R"("currentRan":true})";
  std::filesystem::create_directories(stateDir());
  const std::string other =
      stateDir() + "/" + swapRecordFileFor({"far", "tcp://far:2376"});
  test::writeFile(other, update);
  test::writeFile(stateDir() + "/swap.json", update);
  const std::string refusal =
      "The last update did not finish (it stopped at its step \"starting\"): "
      "orvo-node-installer --update finishes it, --rollback undoes it; "
      "nothing was changed\n";
  ProgramResult result = start({"--validator-address", "0xa"});
  EXPECT_EQ(result.exitStatus, 1) << result.out;
  EXPECT_TRUE(result.out.ends_with(refusal)) << result.out;
  EXPECT_FALSE(exists(stateDir() + "/swap.json"));
  EXPECT_EQ(record(), update);
  EXPECT_EQ(test::readFile(other), update);

  // On the other engine's own record alone, this engine installs.
  std::filesystem::remove(recordFile());
  result = start({"--validator-address", "0xa"});
  EXPECT_EQ(result.exitStatus, 0) << result.out;
  EXPECT_EQ(test::readFile(other), update);
  EXPECT_FALSE(exists(recordFile()));
}

// The report reads the node's disks as the engine gives them: the data's
// where the container binds it from, the engine's through df in the
// running node of the program's own, and nothing run in one that is
// paused, stopped or a stranger's.
TEST_F(Update, TheReportReadsTheDisksOfTheNodeTheEngineHolds) {
  launchOldNode("0xAbC123");
  const test::ScopedTmpfs dataDisk(oldDataDir(), std::uint64_t{8} << 30);
  Endpoint local(localNode("0x5"));
  const std::string top =
      "==> ORVO node status\n    Container:  running (Up 2 seconds)\n";
  const std::string rest =
      "    RPC:        responding, local height 0x5\n"
      "    Validator:  running as 0xAbC123\n"
      "    Network:    couldn't reach the live network to compare (check "
      "your internet connection)\n" +
      test::kHints;
  const auto disks = [](const std::string& engine) {
    return "    Disk:       8.6 GB free of 8.6 GB for the data, " + engine +
           " in the engine's disk\n";
  };
  ProgramResult result = start({"--status"});
  EXPECT_EQ(result.out, top + disks("53.7 GB free of 107.4 GB") + rest);
  EXPECT_EQ(result.exitStatus, 0);
  const Calls calls = fakes_.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), test::engineDiskCall), 1);

  // What df printed is read strictly.
  test::writeFile(fakes_.dir() + "/engine-df",
                  "Filesystem 1024-blocks Used Available Capacity Mounted "
                  "on\noverlay 100 0 -1 0% /\n");
  result = start({"--status"});
  EXPECT_EQ(result.out,
            top + disks("unknown (df's figures are not numbers)") + rest);
  std::filesystem::remove(fakes_.dir() + "/engine-df");

  engine_.docker({"pause", std::string(containerName)});
  clearCalls();
  result = start({"--status"});
  EXPECT_EQ(result.out,
            "==> ORVO node status\n"
            "    Container:  running (Up 2 seconds (Paused))\n" +
                disks("unknown (the node is paused)") + rest);
  engine_.docker({"unpause", std::string(containerName)});

  engine_.docker({"stop", std::string(containerName)});
  clearCalls();
  result = start({"--status"});
  EXPECT_EQ(result.out,
            "==> ORVO node status\n"
            "    Container:  stopped (Exited (0) 3 seconds ago) -- docker "
            "start orvo-node starts it again\n" +
                disks("unknown (the node is stopped)"));
  EXPECT_EQ(result.exitStatus, 3);
  for (const std::string& call : fakes_.calls()) {
    EXPECT_EQ(call.find("[exec]"), std::string::npos) << call;
  }

  // A stranger's orvo-node is named so, and nothing is run in it.
  clearEngine();
  launchUsersOwn(containerName);
  engine_.docker({"stop", std::string(containerName)});
  clearCalls();
  result = start({"--status"});
  // Its data's disk is this machine's own, whose figures move.
  EXPECT_TRUE(result.out.starts_with(
      "==> ORVO node status\n"
      "    Container:  stopped (Exited (0) 3 seconds ago) -- this "
      "'orvo-node' is not one this program launched\n"
      "    Disk:       "))
      << result.out;
  EXPECT_TRUE(result.out.ends_with(
      " for the data, unknown (the container is not this program's) in the "
      "engine's disk\n"))
      << result.out;
  EXPECT_EQ(result.exitStatus, 3);
}

// The report names every record there is, with its engine, in place of
// the advice to reinstall, asks Docker nothing for it and changes nothing.
TEST_F(Update, TheReportNamesAnUnfinishedSwap) {
  std::filesystem::create_directories(stateDir());
  const std::string rollback =
      R"({"record":"orvo-node-installer swap record","version":1,)"
      R"("road":"rollback","step":"moving aside","current":"0123456789ab",)"
      R"("kept":"ba9876543210","new":"","image":"","fallback":"",)"
      R"("validator":"","dataDir":"/x","currentRan":true,)"
      R"("engine":{"context":"desk","endpoint":"unix:///d.sock"}})";
  const std::string earlier =
      R"({"record":"orvo-node-installer swap record","version":1,)"
      R"("road":"update","step":"waiting","current":"0123456789ab","kept":"",)"
      R"("new":"","image":"","fallback":"","validator":"","dataDir":"/x",)"
      R"("currentRan":true})";
  const std::string rollbackFile =
      stateDir() + "/" + swapRecordFileFor({"desk", "unix:///d.sock"});
  test::writeFile(rollbackFile, rollback);
  test::writeFile(stateDir() + "/swap.json", earlier);
  test::writeFile(stateDir() + "/swap-00000000.json", "{");
  const auto files = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(stateDir())) {
      names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = files();
  clearCalls();
  const ProgramResult result = start({"--status"});
  const std::vector<std::pair<std::string, std::string>> lines = {
      {stateDir() + "/swap-00000000.json",
       "    Swap:       the record of the last update or rollback, " +
           stateDir() +
           "/swap-00000000.json, cannot be read: it is not whole; "
           "orvo-node-installer --update and --rollback refuse to go on "
           "beside it\n"},
      {rollbackFile,
       "    Swap:       The last rollback did not finish (it stopped at its "
       "step \"moving aside\"), on desk (unix:///d.sock) (" +
           rollbackFile +
           "): orvo-node-installer --rollback finishes it, --update undoes "
           "it\n"},
      {stateDir() + "/swap.json",
       "    Swap:       The last update did not finish (it stopped at its step "
       "\"waiting\"), on an engine it did not name (" +
           stateDir() +
           "/swap.json): orvo-node-installer --update finishes it, "
           "--rollback undoes it\n"}};
  std::vector<std::pair<std::string, std::string>> sorted = lines;
  std::sort(sorted.begin(), sorted.end());
  std::string expected =
      "==> ORVO node status\n    No 'orvo-node' container is running.\n";
  for (const auto& [file, line] : sorted) {
    expected += line;
  }
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(fakes_.calls(), (Calls{"docker [info]", test::psCall,
                                   test::factsCall, test::stoppedPsCall}));
  EXPECT_EQ(files(), before);
  EXPECT_EQ(test::readFile(rollbackFile), rollback);
}

// The record that cannot be read is refused, whole, by every road that
// changes the node; one whose containers are all gone is dropped.
TEST_F(Update, ARecordIsReadStrictly) {
  Endpoint local(growingNode(1));
  const std::string whole =
      R"({"record":"orvo-node-installer swap record","version":1,)"
      R"("road":"update","step":"starting","current":"0123456789ab","kept":"",)"
      R"("new":"","image":"","fallback":"","validator":"","dataDir":"/x",)"
      R"("currentRan":true})";
  struct Case {
    std::string text;
    std::string why;
  };
  for (const Case& c : {
           Case{whole.substr(0, 60), "it is not whole"},
           Case{std::regex_replace(whole, std::regex("\"version\":1"),
                                   "\"version\":2"),
                "it is of another version of this program (2)"},
           Case{std::regex_replace(whole, std::regex(",\"kept\":\"\""), ""),
                "a member is missing or not of its kind"},
           Case{"{}", "it is not a swap record of this program"},
       }) {
    clearEngine();
    launchOldNode("0xAbC123", false);
    std::filesystem::create_directories(stateDir());
    test::writeFile(recordFile(), c.text);
    const std::string before = engine_.state();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--update"}, {"--rollback"}, {}}) {
      const ProgramResult result = start(args, "\n");
      const std::string label = c.why + " " + ::testing::PrintToString(args);
      EXPECT_EQ(result.exitStatus, 1) << label;
      EXPECT_TRUE(result.out.ends_with(
          "the record of the last update or rollback, " + recordFile() +
          ", cannot be read: " + c.why + "; remove it (rm '" + recordFile() +
          "') to go on without it; nothing was changed\n"))
          << label << "\n"
          << result.out;
      EXPECT_EQ(engine_.state(), before) << label;
      EXPECT_EQ(record(), c.text) << label;
    }
  }

  // None of its containers is there: dropped, and the update goes on.
  clearEngine();
  launchOldNode("0xAbC123");
  std::filesystem::create_directories(stateDir());
  test::writeFile(recordFile(), whole);
  const ProgramResult result = start({"--update"});
  EXPECT_EQ(result.exitStatus, 0) << result.out;
  EXPECT_NE(result.out.find("==> The record of the last update names no "
                            "container that is still there; dropping it.\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(record(), "");
}

// The way back: --rollback.
const std::string kRollbackTop =
    "==> ORVO node rollback\n"
    "==> Checking Docker is running...\n";

class Rollback : public Update {};

// The old node's data directory, or one above it, that someone else may
// change: the update refuses it before its "(kept)" line and before the
// build, the rollback before anything; neither touches the engine.
TEST_F(Update, ADataDirectoryOthersMayChangeIsRefused) {
  Endpoint local(growingNode(1));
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
      EXPECT_EQ(
          fakes_.calls(),
          joined({{kEngineContext, "docker [info]"},
                  surveyCalls(
                      rollback ? std::vector<std::string>{"orvo-node-previous",
                                                          "orvo-node"}
                               : std::vector<std::string>{"orvo-node"})}))
          << label;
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
    EXPECT_EQ(
        fakes_.calls(),
        joined({{kEngineContext, "docker [info]"},
                surveyCalls(nodeThere ? std::vector<std::string>{"orvo-node"}
                                      : std::vector<std::string>{})}));
    EXPECT_EQ(engine_.state(), before);
    EXPECT_FALSE(exists(recordFile()));
  }
}

TEST_F(Rollback, ThePreviousNodeRunsAgainUnderItsName) {
  keepPreviousNode();
  const std::string previous = idOf("orvo-node-previous");
  const std::string current = idOf("orvo-node");
  const std::string previousImage = imageOf("orvo-node-previous");
  const std::string currentImage = imageOf("orvo-node");
  Endpoint local(growingNode(1));
  const ProgramResult result = start({"--rollback"});
  EXPECT_EQ(result.out,
            kRollbackTop +
                "==> Going back to the node before the last update: the "
                "current 'orvo-node' is moved aside as 'orvo-node-aside' "
                "until the previous node runs, then removed with its image; "
                "the data directory " +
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
  // The current node removed only once the previous one runs steadily.
  EXPECT_EQ(
      fakes_.calls(),
      joined({{kEngineContext, "docker [info]"},
              surveyCalls({"orvo-node-previous", "orvo-node"}),
              activeCalls({current}),
              surveyCalls({"orvo-node-previous", "orvo-node"}),
              // The current node's height, while it runs.
              {"rpc [local]", "docker [stop] [-t] [60] [" + current + "]",
               "docker [rename] [" + current + "] [orvo-node-aside]",
               "docker [rename] [" + previous + "] [orvo-node]",
               "docker [tag] [" + previousImage + "] [quillstan-chain:minimal]",
               "docker [start] [" + previous + "]", "rpc [local]",
               factsCall("orvo-node"), "rpc [local]", "rpc [local]"},
              surveyCalls({"orvo-node", "orvo-node-aside"}),
              {"docker [rm] [" + current + "]", tagsCall(currentImage),
               "docker [rmi] [" + currentImage + "]"}}));
  // The same container under its old name, on its image, which has the
  // name again; the other node and its image gone.
  EXPECT_EQ(idOf("orvo-node"), previous);
  EXPECT_EQ(idOf("orvo-node-previous"), "");
  EXPECT_EQ(idOf("orvo-node-aside"), "");
  EXPECT_EQ(statusOf("orvo-node"), "running");
  EXPECT_EQ(engine_.docker({"images", "--quiet", "--no-trunc"}),
            previousImage + "\n");
  EXPECT_EQ(engine_.docker(
                {"images", "--quiet", "--no-trunc", std::string(imageName)}),
            previousImage + "\n");
  EXPECT_FALSE(exists(recordFile()));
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

TEST_F(Rollback, APreviousNodeThatDoesNotRunGivesTheCurrentOneBack) {
  struct Case {
    std::string behaviour;  // of the previous node when started
    std::string failure;
  };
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
       }) {
    clearEngine();
    keepPreviousNode();
    const std::string current = idOf("orvo-node");
    const std::string previous = idOf("orvo-node-previous");
    const auto images = [&] {
      return engine_.docker({"images", "--quiet", "--no-trunc"}) + "named " +
             engine_.docker(
                 {"images", "--quiet", "--no-trunc", std::string(imageName)});
    };
    const std::string imagesBefore = images();
    engine_.startedContainerWill(c.behaviour + " once");
    const ProgramResult result = start({"--rollback"});
    const std::string imagesNow = images();
    EXPECT_EQ(result.exitStatus, 1) << c.behaviour;
    EXPECT_TRUE(result.out.ends_with(
        "==> " + c.failure + ". Putting the current node back...\n" +
        (c.behaviour == "restarts"
             ? "==> Stopping the previous node (Docker gives it up to 60 "
               "s)...\n"
             : "") +
        "rollback undone: the node that was current runs again as "
        "'orvo-node'; the previous node is kept, stopped, as "
        "'orvo-node-previous'\n"))
        << c.behaviour << "\n"
        << result.out;
    // Both nodes as they were: the current one running, with its image
    // named, the previous one kept stopped (its restarts counted now), both
    // images there.
    EXPECT_EQ(names({{current, "current"}, {previous, "previous"}}),
              "orvo-node=current running orvo-node-previous=previous exited")
        << c.behaviour;
    EXPECT_EQ(imagesNow, imagesBefore) << c.behaviour;
    EXPECT_FALSE(exists(recordFile()));
  }
}

TEST_F(Rollback, ANodeMovedAsideThatCannotBeRemovedIsSaidSo) {
  keepPreviousNode();
  const std::string previous = idOf("orvo-node-previous");
  Endpoint local(growingNode(1));
  answerKey("docker.rm#1", "echo 'rm refused' >&2; exit 1");
  const ProgramResult result = start({"--rollback"});
  EXPECT_EQ(result.exitStatus, 0) << result.out;
  EXPECT_TRUE(result.out.ends_with(
      "==> The previous node runs again as 'orvo-node': validator 0xAbC123, "
      "data directory " +
      oldDataDir() +
      ". The node it went back from could not be removed (docker rm failed: "
      "exit status 1 (rm refused)); it is kept, stopped, as "
      "'orvo-node-aside' (docker rm orvo-node-aside removes it).\n"))
      << result.out;
  EXPECT_EQ(idOf("orvo-node"), previous);
  EXPECT_EQ(statusOf("orvo-node-aside"), "exited");
  EXPECT_FALSE(exists(recordFile()));
}

// An update or a rollback killed at one of its calls, then the next
// --update, --rollback and plain run, each from the state the kill left.
// The calls are shared out among kInterruptedShares tests by their place,
// so that ctest can run the shares side by side.
constexpr int kInterruptedShares = 4;

class Interrupted : public Update, public ::testing::WithParamInterface<int> {
 protected:
  // Whether the call-th call is this test's.
  static bool isMine(int call) {
    return call % kInterruptedShares == GetParam();
  }

  // The engine and the record as they stand, and back.
  struct Snapshot {
    std::string engine;
    std::optional<std::string> record;
  };
  Snapshot snapshot() const {
    return {test::readFile(fakes_.dir() + "/engine.json").value_or(""),
            test::readFile(recordFile())};
  }
  void restore(const Snapshot& saved) const {
    clearCalls();
    test::writeFile(fakes_.dir() + "/engine.json", saved.engine);
    std::filesystem::remove(recordFile());
    if (saved.record) {
      test::writeFile(recordFile(), *saved.record);
    }
  }

  // The number of docker calls of an uninterrupted run of `args` from the
  // state `setUp` makes; they are kept in `dockerCalls_`.
  int callsOfARun(const std::vector<std::string>& args,
                  const std::function<void()>& setUp) {
    clearEngine();
    setUp();
    const ProgramResult result = start(args);
    EXPECT_EQ(result.exitStatus, 0) << result.out;
    dockerCalls_.clear();
    for (const std::string& call : fakes_.calls()) {
      if (call.starts_with("docker")) {
        dockerCalls_.push_back(call);
      }
    }
    return static_cast<int>(dockerCalls_.size());
  }

  // Where the program is killed at the call-th call: before it, and, for a
  // call that changes something, also after its effect.
  std::vector<bool> effectsOf(int call) const {
    const std::string& line =
        dockerCalls_.at(static_cast<std::size_t>(call - 1));
    for (const char* question :
         {"docker [ps]", "docker [inspect]", "docker [images]", "docker [info]",
          "docker [image] [inspect]", "docker [image] [ls]", "docker [exec]"}) {
      if (line.starts_with(question)) {
        return {false};
      }
    }
    return {false, true};
  }

  // The place (from 1) of the first of `dockerCalls_` that starts with
  // `start`.
  int placeOf(std::string_view start) const {
    return static_cast<int>(std::find_if(dockerCalls_.begin(),
                                         dockerCalls_.end(),
                                         [&](const std::string& call) {
                                           return call.starts_with(start);
                                         }) -
                            dockerCalls_.begin()) +
           1;
  }

  Calls dockerCalls_;

  // The run of `args` killed at its call-th docker call: before the call
  // has any effect, or (`afterEffect`) once the engine has carried it out.
  void killAt(const std::vector<std::string>& args, int call, bool afterEffect,
              const std::string& label) const {
    answerKey("docker.any#" + std::to_string(call),
              std::string("kill -KILL $PROGRAM_PID; exit ") +
                  (afterEffect ? "0" : "1"));
    const ProgramResult killed = start(args);
    ASSERT_EQ(killed.signal, SIGKILL) << label << "\n" << killed.out;
  }

  // The plain run from the state `left`: the report where a node runs
  // as orvo-node, else the installer's one line, which points to both
  // roads; nothing touched either way.
  void plainRun(const std::string& label, const Snapshot& left) const {
    const bool runs = statusOf("orvo-node") == "running";
    const ProgramResult next = start({}, "\n");
    if (runs) {
      EXPECT_EQ(next.exitStatus, 0) << label << "\n" << next.out;
      EXPECT_TRUE(next.out.starts_with("==> ORVO node status\n"))
          << label << "\n"
          << next.out;
    } else {
      EXPECT_EQ(next.exitStatus, 1) << label << "\n" << next.out;
      EXPECT_NE(next.out.find("did not finish (it stopped at its step \""),
                std::string::npos)
          << label << "\n"
          << next.out;
      EXPECT_NE(next.out.find(": orvo-node-installer --update "),
                std::string::npos)
          << label << "\n"
          << next.out;
      EXPECT_TRUE(next.out.ends_with("; nothing was changed\n"))
          << label << "\n"
          << next.out;
    }
    EXPECT_EQ(snapshot().engine, left.engine) << label;
    EXPECT_EQ(snapshot().record, left.record) << label;
  }
};

TEST_P(Interrupted, AnUpdateKilledAtAnyOfItsCalls) {
  const int calls = [&] {
    const Endpoint local(growingNode(1));
    return callsOfARun({"--update"}, [&] { keepPreviousNode(); });
  }();
  clearEngine();
  keepPreviousNode();
  const Snapshot fresh = snapshot();
  const std::string kept = idOf("orvo-node-previous");
  const std::string current = idOf("orvo-node");
  // The record is written after the build and the data check: from the
  // call after that on, there is a swap to finish or undo. It is dropped
  // before the last call, the look for images left behind.
  const int firstOfTheSwap = placeOf("docker [run] [--rm]") + 1;
  const int total = placeOf("docker [image] [ls]") - 1;
  ASSERT_EQ(total + 1, calls);
  ASSERT_GT(total, firstOfTheSwap);
  const int firstStop = placeOf("docker [stop]");
  const int firstStart = placeOf("docker [start]");
  // The last row: killed during the watch of the new node, after the last
  // call.
  const int duringTheWatch = total + 1;
  for (int call = firstOfTheSwap; call <= duringTheWatch; ++call) {
    if (!isMine(call)) {
      continue;
    }
    for (const bool afterEffect :
         call == duringTheWatch ? std::vector<bool>{true} : effectsOf(call)) {
      const std::string label =
          call == duringTheWatch
              ? std::string("killed during the watch")
              : "killed at call " + std::to_string(call) +
                    (afterEffect ? ", after its effect" : "");
      restore(fresh);
      std::optional<Endpoint> local;
      if (call == duringTheWatch) {
        // A height that stands keeps the watch going until the kill, half
        // a second after the last call has gone on.
        local.emplace(localHeights({"0x5"}));
        answerKey("docker.any#" + std::to_string(total),
                  "(sleep 0.5; kill -KILL $PROGRAM_PID) >/dev/null 2>&1 & "
                  "exit 0");
        const ProgramResult killed = start({"--update"});
        ASSERT_EQ(killed.signal, SIGKILL) << label << "\n" << killed.out;
        EXPECT_TRUE(killed.out.ends_with(
            "==> Watching the new node's height (up to 120 s)...\n"))
            << label << "\n"
            << killed.out;
      } else {
        // A node whose height moves on, for each row: the watches end at
        // once.
        local.emplace(growingNode(1));
        killAt({"--update"}, call, afterEffect, label);
      }
      // The next runs' node moves on.
      local.reset();
      local.emplace(growingNode(1));
      ASSERT_FALSE(record().empty()) << label;
      // The node to fall back on is written down before the first stop, so
      // that the new node's start follows the stop at once.
      if (call >= firstStop) {
        EXPECT_NE(record().find(R"("fallback":"current")"), std::string::npos)
            << label << "\n"
            << record();
      }
      const Snapshot left = snapshot();
      const std::vector<std::pair<std::string, std::string>> who = {
          {kept, "kept"}, {current, "current"}};

      // The update it records, finished: the node before it kept.
      ProgramResult next = start({"--update"});
      EXPECT_EQ(next.exitStatus, 0) << label << "\n" << next.out;
      EXPECT_NE(next.out.find("==> The last update did not finish"),
                std::string::npos)
          << label << "\n"
          << next.out;
      EXPECT_TRUE(next.out.ends_with(
          "The previous node is kept, stopped, as 'orvo-node-previous'.\n"))
          << label << "\n"
          << next.out;
      EXPECT_EQ(names(who),
                "orvo-node=other running orvo-node-previous=current exited")
          << label;
      EXPECT_EQ(record(), "") << label;

      // Gone back to the node before it, running: undone before the new
      // node's start; past it, finished first and then gone back from.
      restore(left);
      next = start({"--rollback"});
      EXPECT_EQ(next.exitStatus, 0) << label << "\n" << next.out;
      const bool pastTheStart =
          call > firstStart || (call == firstStart && afterEffect);
      EXPECT_NE(next.out.find(pastTheStart
                                  ? "finishing it first, then going back.\n"
                                  : "update undone: the old node runs again as "
                                    "'orvo-node', as before the update\n"),
                std::string::npos)
          << label << "\n"
          << next.out;
      const std::string undone = names(who);
      EXPECT_TRUE(
          undone ==
              "orvo-node=current running orvo-node-previous=kept exited" ||
          undone == "orvo-node=current running")
          << label << ": " << undone;
      EXPECT_EQ(record(), "") << label;

      // The plain run touches nothing and points to both.
      restore(left);
      plainRun(label, left);
    }
  }
}

TEST_P(Interrupted, ARollbackKilledAtAnyOfItsCalls) {
  const int total = [&] {
    const Endpoint local(growingNode(1));
    return callsOfARun({"--rollback"}, [&] { keepPreviousNode(); });
  }();
  clearEngine();
  keepPreviousNode();
  const Snapshot fresh = snapshot();
  const std::string kept = idOf("orvo-node-previous");
  const std::string current = idOf("orvo-node");
  // The record is written after the engine's context, the first look at
  // the two containers, and the look at every container that runs (the
  // current node, with its mounts).
  const int firstOfTheSwap = 8;
  for (int call = firstOfTheSwap; call <= total; ++call) {
    if (!isMine(call)) {
      continue;
    }
    for (const bool afterEffect : effectsOf(call)) {
      const std::string label = "killed at call " + std::to_string(call) +
                                (afterEffect ? ", after its effect" : "");
      restore(fresh);
      // A node whose height moves on, for each row: the watches end at
      // once.
      const Endpoint local(growingNode(1));
      killAt({"--rollback"}, call, afterEffect, label);
      ASSERT_FALSE(record().empty()) << label;
      const Snapshot left = snapshot();
      const std::vector<std::pair<std::string, std::string>> who = {
          {kept, "kept"}, {current, "current"}};

      // The rollback finished: the kept node runs, the other one gone.
      ProgramResult next = start({"--rollback"});
      EXPECT_EQ(next.exitStatus, 0) << label << "\n" << next.out;
      EXPECT_NE(next.out.find("==> The last rollback did not finish"),
                std::string::npos)
          << label << "\n"
          << next.out;
      EXPECT_EQ(names(who), "orvo-node=kept running") << label;
      EXPECT_EQ(record(), "") << label;

      // The update puts back what the rollback moved, then updates that,
      // from a build of its own: never the release being rolled back from.
      restore(left);
      next = start({"--update"});
      EXPECT_EQ(next.exitStatus, 0) << label << "\n" << next.out;
      EXPECT_NE(next.out.find("==> Building image...\n"), std::string::npos)
          << label << "\n"
          << next.out;
      EXPECT_EQ(next.out.find("no new build"), std::string::npos) << label;
      const std::string updated = names(who);
      EXPECT_TRUE(
          updated ==
              "orvo-node=other running orvo-node-previous=current exited" ||
          updated == "orvo-node=other running orvo-node-previous=kept exited")
          << label << ": " << updated;
      EXPECT_EQ(record(), "") << label;

      restore(left);
      plainRun(label, left);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryCall, Interrupted,
                         ::testing::Range(0, kInterruptedShares));

// Own containers only: under the node's two names, the update and the
// rollback touch nothing the program did not launch.
using OwnContainers = Rollback;

TEST_F(OwnContainers, AUsersOwnContainerUnderEitherNameIsLeftAlone) {
  const auto refusal = [](const std::string& name) {
    return "the '" + name +
           "' container was not made by orvo-node-installer (its image is "
           "mine:1): rename it aside (docker rename " +
           name + " another-name) or remove it (docker rm -f " + name +
           "), then run this again; nothing was changed\n";
  };
  struct Case {
    const char* label;
    std::vector<std::string> args;
    bool foreignCurrent;  // else a foreign orvo-node-previous
    std::string top;
  };
  const std::vector<Case> cases = {
      {"previous, update", {"--update"}, false, kUpdateTop},
      {"previous, rollback", {"--rollback"}, false, kRollbackTop},
      {"current, update", {"--update"}, true, kUpdateTop},
      {"current, rollback", {"--rollback"}, true, kRollbackTop},
  };
  Endpoint local(growingNode(1));
  for (const Case& c : cases) {
    clearEngine();
    if (c.foreignCurrent) {
      // The program's node kept by an update, a user's own in its place.
      launchOldNode("0xAbC123", false);
      engine_.docker({"rename", std::string(containerName),
                      std::string(previousContainerName)});
      launchUsersOwn(containerName);
    } else {
      launchUsersOwn(previousContainerName);
      launchOldNode("0xAbC123");
    }
    const std::string before = engine_.state();
    const ProgramResult result = start(c.args);
    EXPECT_EQ(
        result.out,
        c.top + refusal(std::string(c.foreignCurrent ? containerName
                                                     : previousContainerName)))
        << c.label;
    EXPECT_EQ(result.exitStatus, 1) << c.label;
    EXPECT_EQ(engine_.state(), before) << c.label;
    expectOnlyQuestions(c.label);
  }
}

// The plain road's one guard: no node is started while another of the
// program's runs under any of its names, or while any container runs on
// the data directory; and only the program's orvo-node is removed.
TEST_F(OwnContainers, ThePlainRoadStartsNoNodeBesideAnother) {
  const std::string top =
      "==> ORVO node installer\n==> Checking Docker is running...\n";
  const auto stopFirst = [](const std::string& name) {
    return "; stop it (docker stop " + name +
           "), then run this again; nothing was changed\n";
  };
  const auto ownNode = [&](const std::string& name, const std::string& state) {
    return "'" + name + "' is " + state +
           ": it is a node of orvo-node-installer's, and no second node may "
           "run beside it" +
           stopFirst(name);
  };
  // The work directory's data directory under another spelling: Docker
  // binds by the path it is given.
  const std::string spelled = tmp_.path() + "/alias/data";
  std::filesystem::create_directories(workDir() + "/data");
  std::filesystem::create_directory_symlink(workDir(), tmp_ / "alias");
  const auto runsOn = [&](const std::string& dir) {
    buildFromRecipe("FROM debian:bookworm-slim\nENTRYPOINT [\"/bin/sh\"]\n",
                    "mine:1");
    engine_.docker({"run", "-d", "--name", "db", "-v", dir + ":/var/lib/db",
                    "mine:1", "-c", "sleep 1d"});
  };
  struct Case {
    const char* label;
    std::function<void()> setUp;
    std::string refusal;  // empty: the install goes on
  };
  const std::vector<Case> cases = {
      {"the kept node started by hand",
       [&] {
         keepPreviousNode();
         engine_.docker({"stop", std::string(containerName)});
         engine_.docker({"rm", std::string(containerName)});
         engine_.docker({"start", std::string(previousContainerName)});
       },
       ownNode("orvo-node-previous", "running")},
      {"the kept node paused",
       [&] {
         keepPreviousNode();
         engine_.docker({"stop", std::string(containerName)});
         engine_.docker({"start", std::string(previousContainerName)});
         setState(std::string(previousContainerName), "paused", 0);
       },
       ownNode("orvo-node-previous", "paused")},
      {"a new node left running by an update",
       [&] {
         launchOldNode("0xAbC123");
         engine_.docker({"rename", std::string(containerName),
                         std::string(newContainerName)});
         setState(std::string(newContainerName), "restarting", 3);
       },
       ownNode("orvo-node-new", "restarting")},
      {"another container on the data directory, spelled otherwise",
       [&] { runsOn(spelled); },
       "the container 'db' is running and binds the data directory " +
           workDir() + "/data, which a node must have to itself" +
           stopFirst("db")},
      {"a stranger's orvo-node, stopped",
       [&] {
         launchUsersOwn(containerName);
         engine_.docker({"stop", std::string(containerName)});
       },
       "the 'orvo-node' container was not made by orvo-node-installer (its "
       "image is mine:1): rename it aside (docker rename orvo-node "
       "another-name) or remove it (docker rm -f orvo-node), then run this "
       "again; nothing was changed\n"},
      {"another container elsewhere, the kept node stopped",
       [&] {
         runsOn(tmp_.path() + "/elsewhere");
         keepPreviousNode();
         engine_.docker({"stop", std::string(containerName)});
       },
       ""},
  };
  Endpoint local(growingNode(1));
  for (const Case& c : cases) {
    clearEngine();
    c.setUp();
    const std::string before = engine_.state();
    clearCalls();
    const ProgramResult result = start({"--validator-address", "0xa"});
    if (c.refusal.empty()) {
      EXPECT_EQ(result.exitStatus, 0) << c.label << "\n" << result.out;
      EXPECT_EQ(statusOf("orvo-node"), "running") << c.label;
      continue;
    }
    EXPECT_EQ(result.out, top + c.refusal) << c.label;
    EXPECT_EQ(result.exitStatus, 1) << c.label;
    EXPECT_EQ(engine_.state(), before) << c.label;
    expectOnlyQuestions(c.label);
  }
}

// The swaps stop and start the program's own containers themselves, but
// refuse, before they build or begin, one of someone else's that runs on
// the node's data directory.
TEST_F(OwnContainers, TheSwapsRefuseAnotherContainerOnTheDataDirectory) {
  Endpoint local(growingNode(1));
  for (const std::string road : {"--update", "--rollback"}) {
    clearEngine();
    keepPreviousNode();
    buildFromRecipe("FROM debian:bookworm-slim\nENTRYPOINT [\"/bin/sh\"]\n",
                    "mine:1");
    engine_.docker({"run", "-d", "--name", "db", "-v",
                    oldDataDir() + "/.:/var/lib/db", "mine:1", "-c",
                    "sleep 1d"});
    const std::string before = engine_.state();
    clearCalls();
    const ProgramResult result = start({road});
    EXPECT_TRUE(result.out.ends_with(
        "the container 'db' is running and binds the data directory " +
        oldDataDir() +
        ", which a node must have to itself; stop it (docker stop db), then "
        "run this again; nothing was changed\n"))
        << road << "\n"
        << result.out;
    EXPECT_EQ(result.exitStatus, 1) << road;
    EXPECT_EQ(engine_.state(), before) << road;
    EXPECT_EQ(record(), "") << road;
    for (const std::string& call : fakes_.calls()) {
      EXPECT_FALSE(call.starts_with("docker [build]")) << road;
    }
  }
}

// Right before it acts, the plain road looks again: a kept node started
// while the image was built stops it there, with the build's image made
// and nothing of the containers touched.
TEST_F(OwnContainers, ThePlainRoadLooksAgainRightBeforeItActs) {
  keepPreviousNode();
  engine_.docker({"stop", std::string(containerName)});
  clearCalls();
  fakes_.answer("docker.build",
                "FAKE_ENGINE_UNRECORDED=1 \"$scenario/bin/docker\" start "
                "orvo-node-previous >/dev/null");
  Endpoint local(growingNode(1));
  const ProgramResult result = start({"--validator-address", "0xa"});
  EXPECT_NE(result.out.find("==> Building image...\n"), std::string::npos);
  EXPECT_TRUE(result.out.ends_with(
      "\n'orvo-node-previous' is running: it is a node "
      "of orvo-node-installer's, and no second node may run beside it; stop "
      "it (docker stop orvo-node-previous), then run this again; nothing was "
      "changed\n"))
      << result.out;
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(statusOf("orvo-node"), "exited");
  for (const std::string& call : fakes_.calls()) {
    EXPECT_FALSE(call.starts_with("docker [rm]") ||
                 call.starts_with("docker [run] [-d]"))
        << call;
  }
}

TEST_F(OwnContainers, TheRollbackWantsAKeptNodeThatBindsTheData) {
  // Labelled, but launched without the data binding.
  launchOldNode("0xAbC123");
  ArgumentList launch = {"run", "-d", "--name",
                         std::string(previousContainerName)};
  const ArgumentList label = ownerLabelArgs();
  launch.insert(launch.end(), label.begin(), label.end());
  launch.insert(launch.end(), {std::string(imageName), "--p2p-port", "7000"});
  engine_.docker(launch);
  engine_.docker({"stop", std::string(previousContainerName)});
  const std::string before = engine_.state();
  const ProgramResult result = start({"--rollback"});
  EXPECT_EQ(result.out, kRollbackTop +
                            "the 'orvo-node-previous' container has no data "
                            "directory bound at /data, so it is no node to go "
                            "back to; nothing was changed\n");
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(engine_.state(), before);
}

TEST_F(OwnContainers, ANodeLaunchedBeforeTheLabelIsTheProgramsOwn) {
  // Recognised by its data binding and the recipe's entrypoint: updated,
  // and then gone back to.
  launchOldNode("0xAbC123", true, false);
  const std::string oldNode = idOf("orvo-node");
  Endpoint local(growingNode(1));
  const ProgramResult updated = start({"--update"});
  EXPECT_EQ(updated.exitStatus, 0) << updated.out;
  const std::string labels = "{{json .Config.Labels}}";
  EXPECT_EQ(engine_.docker({"inspect", "--format", labels, "orvo-node"}),
            R"({"network.orvo.node-installer":")" +
                std::string(PROGRAM_VERSION) + "\"}\n");
  EXPECT_EQ(
      engine_.docker({"inspect", "--format", labels, "orvo-node-previous"}),
      "null\n");
  const ProgramResult rolledBack = start({"--rollback"});
  EXPECT_EQ(rolledBack.exitStatus, 0) << rolledBack.out;
  EXPECT_EQ(idOf("orvo-node"), oldNode);
}

TEST_F(OwnContainers, TheUndoRemovesTheImageItBuiltByItsIdAlone) {
  launchOldNode("0xAbC123");
  const std::string oldImage = imageOf("orvo-node");
  // While the update runs, the node image's name is put on another image
  // (a build of the user's own, say); then the stop fails.
  fakes_.answerCall("docker.stop", 1,
                    "FAKE_ENGINE_UNRECORDED=1 \"$scenario/bin/docker\" build "
                    "-t quillstan-chain:minimal -t mine:2 /nonexistent "
                    ">/dev/null; echo 'stop refused' >&2; exit 1");
  Endpoint local(growingNode(1));
  const ProgramResult result = start({"--update"});
  EXPECT_EQ(result.exitStatus, 1) << result.out;
  EXPECT_TRUE(result.out.ends_with(
      "update undone: the old node runs again as 'orvo-node', as before the "
      "update\n"))
      << result.out;
  // The old image has the name again; the other image stays; the update's
  // own build is gone.
  const std::string images = engine_.docker({"images", "--no-trunc"});
  EXPECT_EQ(engine_.docker(
                {"images", "--quiet", "--no-trunc", std::string(imageName)}),
            oldImage + "\n");
  EXPECT_EQ(engine_.docker({"images", "--quiet", "--no-trunc", "mine:2"})
                .starts_with("sha256:"),
            true);
  EXPECT_EQ(images.size(), 2 * (oldImage.size() + 1)) << images;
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
    test::JoinedThread firstRun([&] { first = start({"--update"}); });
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
  fakes_.answerCall("docker.rename", 3, holdUntilGo(true));
  {
    test::JoinedThread killedRun([&] { first = start({"--update"}); });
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
    // Root with the home of another user, as sudo keeps HOME.
    cases.push_back({"a home of another user's", 12345, 0755, "HOME=" + home,
                     "HOME is " + home +
                         ", owned by uid 12345, but this run is root's: "
                         "directories made there would be root's and shut "
                         "uid 12345's own runs out of them; nothing was made: "
                         "run the same command without sudo, or with sudo "
                         "-H\n"});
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

TEST_F(OneRunAtATime, RootMakesNothingInTheHomeOfAnotherUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a run as root needs root";
  }
  keepPreviousNode();
  engine_.docker({"stop", std::string(containerName)});
  // The home of uid 12345, as sudo keeps HOME: bare, or with the user's own
  // ~/.local/state already there.
  const std::string home = tmp_ / "home";
  const std::string line =
      "HOME is " + home +
      ", owned by uid 12345, but this run is root's: directories made there "
      "would be root's and shut uid 12345's own runs out of them; nothing was "
      "made: run the same command without sudo, or with sudo -H\n";
  const std::string before = engine_.state();
  for (const bool withState : {false, true}) {
    std::filesystem::remove_all(home);
    std::filesystem::create_directory(home);
    if (withState) {
      std::filesystem::create_directories(home + "/.local/state");
    }
    test::chownTree(home, 12345);
    ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
    const std::string tree = test::treeOf(home);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--update"}, {"--rollback"}, {}}) {
      clearCalls();
      const ProgramResult result = start(args, "\n", {"HOME=" + home});
      const std::string label = std::string(withState ? "with" : "without") +
                                " ~/.local/state " +
                                ::testing::PrintToString(args);
      EXPECT_EQ(result.out, line) << label;
      EXPECT_EQ(result.exitStatus, 1) << label;
      EXPECT_EQ(test::treeOf(home), tree) << label;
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
