// Black-box tests of the built program: fake docker and open programs on its
// PATH, JSON-RPC endpoints of the tests' own on 127.0.0.1 (the local node on
// port 8000, the public host on 443 under its real name) inside network and
// mount namespaces of this test process, and scripted standard input.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "console.hpp"
#include "disk_space.hpp"
#include "docker_commands.hpp"
#include "program_fixture.hpp"
#include "settings.hpp"
#include "test_support.hpp"

namespace orvo {
namespace {

using Endpoint = test::RpcTestServer;
using EndpointOptions = test::RpcServerOptions;
using test::exists;
using test::FakeTools;
using test::heightReply;
using test::kHints;
using test::kLaunch;
using test::kLaunchEnd;
using test::Program;
using test::ProgramResult;
using test::readFile;
using test::TempDir;
using Calls = std::vector<std::string>;

const std::string& kPs = test::psCall;
const std::string kInspect =
    "docker [inspect] [--type] [container] [orvo-node] [--format] "
    "[{{json .Config.Cmd}}]";
// The installer's look at the two stopped containers, before the prompt.
const std::string kStoppedInspect =
    "docker [inspect] [--type] [container] [orvo-node] [orvo-node-previous] "
    "[--format] [{{.Name}} {{json .Config.Cmd}}]";
const std::string& kNames = test::namesCall;
const std::string& kActive = test::activeCall;
const std::string& kLeftImages = test::leftImagesCall;
const std::string kContext =
    "docker [context] [inspect] [--format] [{{.Name}} "
    "{{.Endpoints.docker.Host}}]";

// What docker inspect's {{json .Config.Cmd}} prints of a container launched
// with the program arguments `command`: a JSON list.
std::string commandJson(const std::vector<std::string>& command) {
  boost::json::array list(command.begin(), command.end());
  return boost::json::serialize(list);
}

// A fake's answer that prints `text` and a line feed.
std::string printsLine(const std::string& text) {
  std::string quoted;
  for (const char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return "printf '%s\\n' '" + quoted + "'";
}

// The report's disks: the data's a tmpfs of the test's own, so that its
// figures hold still, and the engine's as the fake df answers.
constexpr std::uint64_t kDataDiskBytes = std::uint64_t{8} << 30;
const std::string kDf = test::dfOutput(104857600, 52428800);
const std::string kDiskLine =
    "    Disk:       8.6 GB free of 8.6 GB for the data, 53.7 GB free of "
    "107.4 GB in the engine's disk\n";
const std::string& kFacts = test::factsCall;
const std::string& kExec = test::engineDiskCall;
const std::string kImageSize = test::imageSizeCall("sha256:feed");

// The calls of a run, with the two the report makes in the background (df
// in the node and its image's size), which run beside the others in no
// set order, taken out of their place and put last, in that order.
Calls settled(Calls calls) {
  Calls last;
  for (const std::string& call : {kExec, kImageSize}) {
    const auto found = std::find(calls.begin(), calls.end(), call);
    if (found != calls.end()) {
      calls.erase(found);
      last.push_back(call);
    }
  }
  calls.insert(calls.end(), last.begin(), last.end());
  return calls;
}

// The status road: the node container runs, the program's own, its data
// on a disk of the test's.
class StatusReport : public Program {
 protected:
  void SetUp() override {
    Program::SetUp();
    if (IsSkipped()) {
      return;
    }
    std::filesystem::create_directory(diskDir());
    dataDisk_.emplace(diskDir(), kDataDiskBytes);
    fakes_.answer("docker.ps", "echo 'Up 3 minutes'");
    answerInspect("");
    fakes_.answer("docker.exec", test::printsText(kDf));
    fakes_.answer("docker.image", "echo 300000000");
  }

  std::string diskDir() const { return tmp_ / "disk"; }

  // docker inspect's answers: the node's facts (in `status`, the
  // program's when `own`, bound to diskDir()), and the snippet `command`
  // for its command alone.
  void answerInspect(const std::string& command,
                     const std::string& status = "running",
                     bool own = true) const {
    fakes_.answer("docker.inspect",
                  test::inspectAnswer(
                      test::printsText(
                          test::nodeFactsJson(status, diskDir(), own) + "\n"),
                      command));
  }

  std::optional<test::ScopedTmpfs> dataDisk_;
};

// The Disk line of a report whose question of the node's facts failed
// (exit 1): neither disk can be named.
const std::string kFactsUnread =
    "    Disk:       unknown (exit status 1) for the data, unknown (exit "
    "status 1) in the engine's disk\n";

const std::string kStatusTop =
    "==> ORVO node status\n"
    "    Container:  running (Up 3 minutes)\n" +
    kDiskLine;

TEST_F(StatusReport, NodeNotAnsweringEndsTheReport) {
  const ProgramResult result = start({"--validator-address", "0xabc"});
  const std::string rpcLine =
      "    RPC:        NOT responding on port 8000 (Post "
      "\"http://127.0.0.1:8000/\": ";
  const std::string advice =
      ")\n    The container is up but the node inside it isn't answering yet "
      "-- check: docker logs orvo-node\n";
  ASSERT_EQ(result.out.rfind(kStatusTop + rpcLine, 0), 0U) << result.out;
  EXPECT_TRUE(result.out.ends_with(advice)) << result.out;
  EXPECT_EQ(result.out.find('\n', kStatusTop.size()),
            result.out.size() - advice.size() + 1)
      << "one RPC line, then the advice, then nothing";
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(settled(fakes_.calls()),
            (Calls{kPs, "docker [info]", kPs, kFacts, kExec, kImageSize}));
}

TEST_F(StatusReport, InSyncValidator) {
  answerInspect(printsLine(
      commandJson({"--p2p-port", "7000", "--rpc-port", "8000", "--peers",
                   "1.2.3.4:7000,5.6.7.8:7000", "--data-dir", "/data",
                   "--validator-address", "0xAbC"})));
  Endpoint local(localNode("0x1a2b"));
  Endpoint live(liveNetwork("0x1a2b"));
  const ProgramResult result = start({"--validator-address", "0xother"});
  EXPECT_EQ(result.out, kStatusTop +
                            "    RPC:        responding, local height 0x1a2b\n"
                            "    Validator:  running as 0xAbC\n"
                            "    Network:    IN SYNC (live network is also at "
                            "0x1a2b)\n" +
                            kHints);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(settled(fakes_.calls()),
            (Calls{kPs, "docker [info]", kPs, kFacts, "rpc [local]", kInspect,
                   "rpc [live]", kExec, kImageSize}));
}

TEST_F(StatusReport, CatchingUpAndUnreachable) {
  answerInspect(
      printsLine(commandJson({"--p2p-port", "7000", "--data-dir", "/data"})));
  const std::string top = kStatusTop +
                          "    RPC:        responding, local height 0xabc\n"
                          "    Validator:  not running as a validator "
                          "(syncing only)\n";
  Endpoint local(localNode("0xabc"));
  {
    // The same number in other letters is not the same height.
    Endpoint live(liveNetwork("0xABC"));
    EXPECT_EQ(start().out,
              top +
                  "    Network:    live network is at 0xABC -- catching up, "
                  "this is normal right after starting\n" +
                  kHints);
  }
  const ProgramResult result = start();
  EXPECT_EQ(result.out, top +
                            "    Network:    couldn't reach the live network "
                            "to compare (check your internet connection)\n" +
                            kHints);
  EXPECT_EQ(result.exitStatus, 0);
}

TEST_F(StatusReport, OutsideTextCannotDriveTheTerminal) {
  // The container's status and command come from whoever made a container
  // of that name; the heights from the endpoints.
  // A right-to-left override or an isolate would reorder the line.
  fakes_.answer(
      "docker.ps",
      "printf 'Up 3 minutes\\033[2J\\033]0;x\\007\\342\\200\\256\\n'");
  answerInspect(
      "printf '[\"--validator-address\",\"0x1\\\\u001b[1A"
      "\\\\u001b]0;t\\\\u0007\"]\\n'");
  Endpoint local(localNode("0x1\\u001b[2J\\u2066"));
  Endpoint live(liveNetwork("0x2\\u009b1m\\u0007"));
  const ProgramResult result = start();
  EXPECT_EQ(
      result.out,
      "==> ORVO node status\n"
      "    Container:  running (Up 3 minutes\\x1b[2J\\x1b]0;x\\x07"
      "\\u202e)\n" +
          kDiskLine +
          "    RPC:        responding, local height 0x1\\x1b[2J\\u2066\n"
          "    Validator:  running as 0x1\\x1b[1A\\x1b]0;t\\x07\n"
          "    Network:    live network is at 0x2\\u009b1m\\x07 -- catching "
          "up, this is normal right after starting\n" +
          kHints);
}

TEST_F(StatusReport, TextAsTheReportGoesJsonOnceAtTheEnd) {
  // What the program has written when it asks for the container's command
  // (its standard output is a file here).
  answerInspect(
      "cat \"/proc/$PPID/fd/1\" > \"$scenario/written\"; "
      "echo '[\"--data-dir\",\"/data\"]'");
  Endpoint local(localNode("0x1"));
  const std::string written = fakes_.dir() + "/written";
  const ProgramResult status = start({"--status"});
  // The Disk line and those after it wait for df in the node, which runs
  // beside the questions of their facts.
  EXPECT_EQ(readFile(written),
            "==> ORVO node status\n    Container:  running (Up 3 minutes)\n");
  EXPECT_EQ(status.exitStatus, 0);
  const ProgramResult json = start({"--json"});
  EXPECT_EQ(readFile(written), "");
  EXPECT_EQ(json.out.rfind("{\"healthy\":true,", 0), 0U) << json.out;
}

TEST_F(StatusReport, DockerPsStandardErrorIsNeverTheStatus) {
  fakes_.answer("docker.ps",
                "echo 'WARNING: Error loading config file' >&2; "
                "echo 'Up 3 minutes'");
  const ProgramResult result = start();
  EXPECT_EQ(result.out.rfind(kStatusTop, 0), 0U) << result.out;
  EXPECT_EQ(result.out.find("WARNING"), std::string::npos) << result.out;
}

TEST_F(StatusReport, EngineGoneSinceTheDispatchIsNamedToStart) {
  fakes_.answer("docker.info", "exit 1");
  struct Case {
    std::string context;  // the fake's answer to docker context inspect
    std::string engine;   // the engine the line says to start
  };
  for (const Case& c : {
           // Not recognised, or no answer: the program's default engine.
           Case{"", "Docker Desktop"},
           Case{"echo 'default unix:///var/run/docker.sock'", "Docker Desktop"},
           Case{"echo orbstack; exit 1", "Docker Desktop"},
           Case{"echo \"default unix://$HOME/.orbstack/run/docker.sock\"",
                "OrbStack"},
           Case{"echo 'colima-work tcp://127.0.0.1:2375'", "Colima"},
       }) {
    std::filesystem::remove(callLog());
    fakes_.answer("docker.context", c.context);
    EXPECT_EQ(start().out,
              "==> ORVO node status\n"
              "    Docker isn't running -- start " +
                  c.engine + ", then re-run this.\n")
        << c.context;
    EXPECT_EQ(fakes_.calls(), (Calls{kPs, "docker [info]", kContext}));
  }
}

// --status and --json: the report alone, whatever the dispatch would choose.
struct Situation {
  const char* label = "";
  bool dockerOnPath = true;
  // Answers of the fake docker; empty: it prints nothing and succeeds.
  std::string info{};
  std::string ps = "echo 'Up 3 minutes'";
  // docker ps -a's, asked only when none runs.
  std::string psAll{};
  std::string inspect{};
  // The answer to the question of the container's facts; @DATA@ in it, and
  // in the texts expected, stands for the test's data disk.
  std::string facts =
      test::printsText(test::nodeFactsJson("running", "@DATA@") + "\n");
  // df in the node, and the size of its image.
  std::string df = test::printsText(kDf);
  std::string imageSize = "echo 300000000";
  // The heights served; none: nothing listens.
  std::optional<std::string> local{};
  std::optional<std::string> live{};
  std::string text{};  // all of --status's output
  std::string json{};  // the object --json prints
  int exitStatus = 3;
  // How far into the report's calls it gets; a JSON-RPC exchange is logged
  // by its endpoint, so one with nothing listening does not show. Once the
  // container's facts are asked, df and the image's size are too, unless
  // `background` says the facts give no reason to.
  std::size_t calls = 0;
  bool background = true;
  // The calls, when they are not the running node's (calls is then unread).
  std::optional<std::vector<std::string>> exactCalls{};
  // Calls of the text report alone, after those.
  std::vector<std::string> textCalls{};
  // Given to both --status and --json.
  std::vector<std::string> options{};
};

// libcurl's words for a failed exchange name the milliseconds it took; the
// program's own part ends at the colon after the address.
std::string maskCurlWords(const std::string& text) {
  static const std::regex kWords(R"((Post "[^"]*": )[^)]*)");
  return std::regex_replace(text, kWords, "$1<libcurl's words>");
}

// The JSON object of --json's output, its error texts masked; null when the
// output is not one line of one valid JSON object.
boost::json::value reportObject(const std::string& out) {
  if (out.find('\n') != out.size() - 1) {
    return nullptr;
  }
  boost::system::error_code error;
  boost::json::value report = boost::json::parse(out, error);
  if (error || !report.is_object()) {
    return nullptr;
  }
  for (const char* key : {"rpcError", "liveError", "engineDiskError"}) {
    boost::json::value& text = report.as_object()[key];
    if (text.is_string()) {
      text = maskCurlWords(std::string(text.as_string()));
    }
  }
  return report;
}

const std::string kLiveError = R"("Post \"https://)" + std::string(publicHost) +
                               R"(/\": <libcurl's words>")";
const std::string kSyncOnlyCommand = printsLine(commandJson(
    {"--p2p-port", "7000", "--rpc-port", "8000", "--data-dir", "/data"}));
const std::string kSyncOnlyLine =
    "    Validator:  not running as a validator (syncing only)\n";
const std::string kCatchingUp =
    "    Network:    live network is at %s -- catching up, this is normal "
    "right after starting\n";

// The object --json prints: every key in its order, null but for those
// `set` gives, each with its value as JSON text.
using JsonKeys = std::vector<std::pair<std::string_view, std::string>>;

// maxBehind and minFreeBytes are never null: the defaults unless `set`
// gives them.
std::string reportJson(const JsonKeys& set) {
  constexpr std::array<std::string_view, 23> keys = {
      "healthy",          "dockerInstalled", "dockerRunning",
      "containerRunning", "containerStatus", "rpcResponding",
      "localHeight",      "rpcError",        "validatorAddress",
      "liveHeight",       "liveError",       "inSync",
      "blocksBehind",     "maxBehind",       "containerError",
      "dockerError",      "dataFreeBytes",   "dataSizeBytes",
      "dataDiskError",    "engineFreeBytes", "engineSizeBytes",
      "engineDiskError",  "minFreeBytes"};
  std::string object;
  for (const std::string_view key : keys) {
    std::string value = key == "maxBehind"      ? "30"
                        : key == "minFreeBytes" ? "5000000000"
                                                : "null";
    for (const auto& [name, given] : set) {
      if (name == key) {
        value = given;
      }
    }
    object +=
        (object.empty() ? "{\"" : ",\"") + std::string(key) + "\":" + value;
  }
  return object + "}";
}

// The figures of the two disks as the fakes give them.
const JsonKeys kDiskKeys = {{"dataFreeBytes", "8589934592"},
                            {"dataSizeBytes", "8589934592"},
                            {"engineFreeBytes", "53687091200"},
                            {"engineSizeBytes", "107374182400"}};

// The keys of a report that found the container running ("Up 3 minutes"),
// the disks' figures and its JSON-RPC answering, then `more`.
JsonKeys answeringNode(const JsonKeys& more) {
  JsonKeys keys = {{"healthy", "true"},
                   {"dockerInstalled", "true"},
                   {"dockerRunning", "true"},
                   {"containerRunning", "true"},
                   {"containerStatus", R"("Up 3 minutes")"},
                   {"rpcResponding", "true"}};
  keys.insert(keys.end(), kDiskKeys.begin(), kDiskKeys.end());
  keys.insert(keys.end(), more.begin(), more.end());
  return keys;
}

std::vector<Situation> situations() {
  const std::string heading = "==> ORVO node status\n";
  // A failed docker ps reads as no container, as the report's line says.
  const std::string noContainerText =
      heading +
      "    No 'orvo-node' container is running.\n"
      "    Re-run this without an existing node present to install and start "
      "one.\n";
  const std::string noContainerJson =
      reportJson({{"healthy", "false"},
                  {"dockerInstalled", "true"},
                  {"dockerRunning", "true"},
                  {"containerRunning", "false"}});
  // A sync-only node at `local`, the live network at `live`, with
  // `options` (a tolerance) given to both reports.
  const auto comparing =
      [](const char* label, const std::string& local, const std::string& live,
         const std::string& networkLine, const JsonKeys& judged,
         std::vector<std::string> options = {}) {
        JsonKeys keys =
            answeringNode({{"localHeight", '"' + local + '"'},
                           {"liveHeight", '"' + live + '"'},
                           {"inSync", local == live ? "true" : "false"}});
        keys.insert(keys.end(), judged.begin(), judged.end());
        const bool healthy =
            std::none_of(judged.begin(), judged.end(), [](const auto& key) {
              return key.first == "healthy" && key.second == "false";
            });
        return Situation{
            .label = label,
            .inspect = kSyncOnlyCommand,
            .local = local,
            .live = live,
            .text = kStatusTop + "    RPC:        responding, local height " +
                    local + "\n" + kSyncOnlyLine + networkLine + kHints,
            .json = reportJson(keys),
            .exitStatus = healthy ? 0 : 3,
            .calls = 6,
            .options = std::move(options)};
      };
  const auto tooFar = [](const std::string& live, const std::string& blocks,
                         const std::string& allowed) {
    return "    Network:    live network is at " + live + " -- " + blocks +
           " blocks behind, more than the " + allowed +
           " allowed; if it lasts, check: docker logs orvo-node\n";
  };
  const std::string unhealthy = "false";
  std::vector<Situation> all = {
      {.label = "no Docker client",
       .dockerOnPath = false,
       .text = heading +
               "    Docker isn't installed -- so there's nothing to check.\n",
       .json =
           reportJson({{"healthy", "false"}, {"dockerInstalled", "false"}})},
      {.label = "engine not answering",
       .info = "echo 'Cannot connect to the Docker daemon' >&2; exit 1",
       .ps = "exit 1",
       .text = heading +
               "    Docker isn't running -- start Docker Desktop, then re-run "
               "this.\n",
       .json = reportJson({{"healthy", "false"},
                           {"dockerInstalled", "true"},
                           {"dockerRunning", "false"}}),
       .calls = 1,
       // The line names the engine to start; the JSON has no such line.
       .textCalls = {kContext}},
      {.label = "no running container",
       .ps = "",
       .text = noContainerText,
       .json = noContainerJson,
       .exactCalls = Calls{"docker [info]", kPs, kFacts, test::stoppedPsCall}},
      // The container's state is unknown: no answer that none runs.
      {.label = "docker ps failing",
       .ps = "echo 'Up 3 minutes'; printf 'error during\\033[2J connect\\n' "
             ">&2; exit 1",
       .text = heading +
               "    Container:  unknown -- docker ps failed: exit status 1 "
               "(error during\\x1b[2J connect)\n",
       .json = reportJson(
           {{"healthy", "false"},
            {"dockerInstalled", "true"},
            {"dockerRunning", "true"},
            {"containerError",
             R"j("exit status 1 (error during\\x1b[2J connect)")j"}}),
       .calls = 3,
       .background = false},
      {.label = "running, no RPC answer",
       .text = kStatusTop +
               "    RPC:        NOT responding on port 8000 (Post "
               "\"http://127.0.0.1:8000/\": <libcurl's words>)\n"
               "    The container is up but the node inside it isn't "
               "answering yet -- check: docker logs orvo-node\n",
       .json = reportJson(
           {{"healthy", "false"},
            {"dockerInstalled", "true"},
            {"dockerRunning", "true"},
            {"containerRunning", "true"},
            {"containerStatus", R"("Up 3 minutes")"},
            {"rpcResponding", "false"},
            {"rpcError",
             R"("Post \"http://127.0.0.1:8000/\": <libcurl's words>")"},
            {"dataFreeBytes", "8589934592"},
            {"dataSizeBytes", "8589934592"},
            {"engineFreeBytes", "53687091200"},
            {"engineSizeBytes", "107374182400"}}),
       .calls = 3},
      {.label = "live network unreachable",
       .inspect = kSyncOnlyCommand,
       .local = "0xabc",
       .text = kStatusTop + "    RPC:        responding, local height 0xabc\n" +
               kSyncOnlyLine +
               "    Network:    couldn't reach the live network to compare "
               "(check your internet connection)\n" +
               kHints,
       .json = reportJson(answeringNode(
           {{"localHeight", R"("0xabc")"}, {"liveError", kLiveError}})),
       .exitStatus = 0,
       .calls = 5},
      {.label = "in sync",
       .inspect = kSyncOnlyCommand,
       .local = "0x1a2b",
       .live = "0x1a2b",
       .text = kStatusTop +
               "    RPC:        responding, local height 0x1a2b\n" +
               kSyncOnlyLine +
               "    Network:    IN SYNC (live network is also at 0x1a2b)\n" +
               kHints,
       .json = reportJson(answeringNode({{"localHeight", R"("0x1a2b")"},
                                         {"liveHeight", R"("0x1a2b")"},
                                         {"inSync", "true"},
                                         {"blocksBehind", "0"}})),
       .exitStatus = 0,
       .calls = 6},
      {.label = "catching up",
       .inspect = kSyncOnlyCommand,
       .local = "0xabc",
       .live = "0xABC",
       .text = kStatusTop + "    RPC:        responding, local height 0xabc\n" +
               kSyncOnlyLine + format(kCatchingUp, "0xABC") + kHints,
       .json = reportJson(answeringNode({{"localHeight", R"("0xabc")"},
                                         {"liveHeight", R"("0xABC")"},
                                         {"inSync", "false"},
                                         {"blocksBehind", "0"}})),
       .exitStatus = 0,
       .calls = 6},
      {.label = "a validator",
       .inspect =
           printsLine(commandJson({"--p2p-port", "7000", "--data-dir", "/data",
                                   "--validator-address", "0xAbC"})),
       .local = "0x5",
       .live = "0x5",
       .text = kStatusTop + "    RPC:        responding, local height 0x5\n" +
               "    Validator:  running as 0xAbC\n"
               "    Network:    IN SYNC (live network is also at 0x5)\n" +
               kHints,
       .json = reportJson(answeringNode({{"localHeight", R"("0x5")"},
                                         {"validatorAddress", R"("0xAbC")"},
                                         {"liveHeight", R"("0x5")"},
                                         {"inSync", "true"},
                                         {"blocksBehind", "0"}})),
       .exitStatus = 0,
       .calls = 6},
      comparing("1 behind", "0x1a2a", "0x1a2b", format(kCatchingUp, "0x1a2b"),
                {{"blocksBehind", "1"}}),
      comparing("30 behind", "0x1a0d", "0x1a2b", format(kCatchingUp, "0x1a2b"),
                {{"blocksBehind", "30"}}),
      comparing("31 behind", "0x1a0c", "0x1a2b", tooFar("0x1a2b", "31", "30"),
                {{"healthy", unhealthy}, {"blocksBehind", "31"}}),
      comparing("ahead", "0x1a2c", "0x1a2b", format(kCatchingUp, "0x1a2b"),
                {{"blocksBehind", "0"}, {"maxBehind", "0"}},
                {"--max-behind", "0"}),
      comparing("upper-case digits", "0xABC", "0xAFF",
                tooFar("0xAFF", "67", "30"),
                {{"healthy", unhealthy}, {"blocksBehind", "67"}}),
      comparing("13 digits", "0x0", "0xFFFFFFFFFFFFF",
                tooFar("0xFFFFFFFFFFFFF", "4503599627370495", "1000"),
                {{"healthy", unhealthy},
                 {"blocksBehind", "4503599627370495"},
                 {"maxBehind", "1000"}},
                {"--max-behind", "1000"}),
      // Padding changes no value.
      comparing("padded", "0x00000000000001", "0x5000",
                tooFar("0x5000", "20479", "30"),
                {{"healthy", unhealthy}, {"blocksBehind", "20479"}}),
      // What is not read exactly is not judged.
      comparing("2^53", "0x0", "0x20000000000000",
                format(kCatchingUp, "0x20000000000000"), {}),
      comparing("not numbers", "1000", "9999", format(kCatchingUp, "9999"),
                {{"maxBehind", "0"}}, {"--max-behind", "0"}),
      comparing(
          "1 behind, none allowed", "0x5", "0x6", tooFar("0x6", "1", "0"),
          {{"healthy", unhealthy}, {"blocksBehind", "1"}, {"maxBehind", "0"}},
          {"--max-behind", "0"}),
      comparing("within a tolerance of 1000", "0x1", "0x3e9",
                format(kCatchingUp, "0x3e9"),
                {{"blocksBehind", "1000"}, {"maxBehind", "1000"}},
                {"--max-behind", "1000"}),
      // A failed inspect prints nothing on its standard output, which reads
      // as sync only.
      {.label = "sync only",
       .inspect = "echo 'Error: No such object: orvo-node' >&2; exit 1",
       .local = "0x5",
       .live = "0x4",
       .text = kStatusTop + "    RPC:        responding, local height 0x5\n" +
               kSyncOnlyLine + format(kCatchingUp, "0x4") + kHints,
       .json = reportJson(answeringNode({{"localHeight", R"("0x5")"},
                                         {"liveHeight", R"("0x4")"},
                                         {"inSync", "false"},
                                         {"blocksBehind", "0"}})),
       .exitStatus = 0,
       .calls = 6},
      // Only the command itself names the validator, never a warning.
      {.label = "a warning naming an address",
       .inspect =
           "echo 'WARNING: ignoring --validator-address 0xWARNED' >&2; " +
           printsLine(
               commandJson({"--p2p-port", "7000", "--data-dir", "/data"})),
       .local = "0x5",
       .live = "0x5",
       .text = kStatusTop + "    RPC:        responding, local height 0x5\n" +
               kSyncOnlyLine +
               "    Network:    IN SYNC (live network is also at 0x5)\n" +
               kHints,
       .json = reportJson(answeringNode({{"localHeight", R"("0x5")"},
                                         {"liveHeight", R"("0x5")"},
                                         {"inSync", "true"},
                                         {"blocksBehind", "0"}})),
       .exitStatus = 0,
       .calls = 6},
      // Docker's texts can hold any bytes; the heights any valid characters
      // (the reply's JSON must be valid UTF-8), controls included. The
      // terminal gets the controls escaped and other bytes as they are;
      // the JSON gets them JSON-escaped and each invalid byte as U+FFFD.
      {.label = "controls and invalid UTF-8",
       .ps = "printf 'Up 3 minutes\\033[2J\\377\\342\\202\\n'",
       // Docker's JSON holds U+FFFD for a byte that is not UTF-8.
       .inspect =
           printsLine(R"(["--validator-address","0x\ufffd\u001b]0;t\u0007"])"),
       .local = "0x1\\u001b[2J",
       .live = "0x1\\u009b\\u0007",
       .text = "==> ORVO node status\n"
               "    Container:  running (Up 3 minutes\\x1b[2J\xFF\xE2\x82)\n" +
               kDiskLine +
               "    RPC:        responding, local height 0x1\\x1b[2J\n"
               "    Validator:  running as 0x\xEF\xBF\xBD\\x1b]0;t\\x07\n" +
               format(kCatchingUp, "0x1\\u009b\\x07") + kHints,
       .json = reportJson(
           {{"healthy", "true"},
            {"dockerInstalled", "true"},
            {"dockerRunning", "true"},
            {"containerRunning", "true"},
            {"containerStatus", R"("Up 3 minutes\u001b[2J\ufffd\ufffd\ufffd")"},
            {"rpcResponding", "true"},
            {"localHeight", R"("0x1\u001b[2J")"},
            {"validatorAddress", R"("0x\ufffd\u001b]0;t\u0007")"},
            {"liveHeight", R"("0x1\u009b\u0007")"},
            {"inSync", "false"},
            {"dataFreeBytes", "8589934592"},
            {"dataSizeBytes", "8589934592"},
            {"engineFreeBytes", "53687091200"},
            {"engineSizeBytes", "107374182400"}}),
       .exitStatus = 0,
       .calls = 6},
  };

  // A sync-only node in sync at 0x5 whose disks read as `disk` (the lines
  // after the container's) and `diskKeys` (over kDiskKeys'), its engine's
  // disk answered by `df` and its image's size by `imageSize`.
  const auto running = [](const char* label, const std::string& disk,
                          const JsonKeys& diskKeys, const std::string& df) {
    JsonKeys keys = answeringNode({{"localHeight", R"("0x5")"},
                                   {"liveHeight", R"("0x5")"},
                                   {"inSync", "true"},
                                   {"blocksBehind", "0"}});
    keys.insert(keys.end(), diskKeys.begin(), diskKeys.end());
    return Situation{
        .label = label,
        .inspect = kSyncOnlyCommand,
        .df = df,
        .local = "0x5",
        .live = "0x5",
        .text =
            "==> ORVO node status\n"
            "    Container:  running (Up 3 minutes)\n" +
            disk + "    RPC:        responding, local height 0x5\n" +
            kSyncOnlyLine +
            "    Network:    IN SYNC (live network is also at 0x5)\n" + kHints,
        .json = reportJson(keys),
        .exitStatus = 0,
        .calls = 6};
  };
  // The engine's disk unknown for `why`.
  const auto engineUnknown = [](const std::string& why) {
    return "    Disk:       8.6 GB free of 8.6 GB for the data, unknown (" +
           why + ") in the engine's disk\n";
  };
  const auto engineError = [](const std::string& why) {
    return JsonKeys{{"engineFreeBytes", "null"},
                    {"engineSizeBytes", "null"},
                    {"engineDiskError", '"' + why + '"'}};
  };
  const std::string header =
      "Filesystem     1024-blocks      Used Available Capacity Mounted on\n";
  // What df printed, read strictly: each answer that is not one file
  // system's figures leaves the engine's disk unknown, and nothing else.
  for (const auto& [label, answer, why] : {
           std::tuple{"df cut short", header + "overlay 1048576 0",
                      "df's output was cut short"},
           std::tuple{"df with its header alone", header,
                      "df printed no figures"},
           std::tuple{"df with no header", std::string("overlay 1 0 1 0% /\n"),
                      "df printed no POSIX header"},
           std::tuple{"df past 2^64 bytes",
                      header + "overlay 18014398509481984 0 1 0% /\n",
                      "df's figures are too large"},
           std::tuple{"df past 2^64 blocks",
                      header + "overlay 99999999999999999999 0 1 0% /\n",
                      "df's figures are not numbers"},
           std::tuple{"df negative", header + "overlay 1048576 0 -5 0% /\n",
                      "df's figures are not numbers"},
           std::tuple{"df not numbers",
                      header + "overlay lots some more 50% /\n",
                      "df's figures are not numbers"},
           std::tuple{"df of two file systems",
                      header + "overlay 1048576 0 1048576 0% /\n"
                               "tmpfs 1048576 0 1048576 0% /\n",
                      "df printed more than one file system"},
           std::tuple{"df more free than size",
                      header + "overlay 10 0 20 0% /\n",
                      "df's figures do not add up"},
       }) {
    all.push_back(running(label, engineUnknown(why), engineError(why),
                          test::printsText(answer)));
  }
  all.push_back(running("df failing",
                        engineUnknown("docker exec failed: exit status 1"),
                        engineError("docker exec failed: exit status 1"),
                        "echo 'Error: container is not running' >&2; exit 1"));
  // The engine's figures exactly as df gave them, whatever the mount
  // point's name.
  {
    Situation odd = running(
        "df of a mount point with blanks",
        "    Disk:       8.6 GB free of 8.6 GB for the data, 0.0 GB free of "
        "1.0 GB in the engine's disk\n"
        "    The engine's disk has 0.0 GB free, less than the 1.6 GB the next "
        "update needs -- make room with docker image prune or docker builder "
        "prune, or give the engine's disk more in its settings\n",
        {{"engineFreeBytes", "1024"}, {"engineSizeBytes", "1024000000"}},
        test::printsText(header + "overlay 1000000 999999 1 100% /a b\n"));
    all.push_back(odd);
  }

  // The data's disk against the floor: 8.6 GB free.
  const std::string floorLine =
      "    The disk of @DATA@ has only 8.6 GB free, below the floor of %s -- "
      "free space on the Mac, or the node stops writing blocks when it "
      "fills\n";
  for (const auto& [floor, bytes, below] : {
           std::tuple{"0", "0", false},
           std::tuple{"1", "1000000000", false},
           std::tuple{"8", "8000000000", false},
           std::tuple{"9", "9000000000", true},
           std::tuple{"100000", "100000000000000", true},
       }) {
    Situation judged = running(
        below ? "below the floor" : "above the floor",
        kDiskLine +
            (below ? format(floorLine, std::string(floor) + ".0 GB") : ""),
        {{"minFreeBytes", bytes}, {"healthy", below ? "false" : "true"}},
        test::printsText(kDf));
    judged.options = {"--min-free", floor};
    judged.exitStatus = below ? 3 : 0;
    all.push_back(judged);
  }

  // Less room in the engine's disk than twice the image and 1 GB: said,
  // and not judged.
  {
    Situation shortOfRoom = running(
        "the engine's disk short of room",
        kDiskLine +
            "    The engine's disk has 53.7 GB free, less than the 61.0 GB "
            "the next update needs -- make room with docker image prune or "
            "docker builder prune, or give the engine's disk more in its "
            "settings\n",
        {}, test::printsText(kDf));
    shortOfRoom.imageSize = "echo 30000000000";
    all.push_back(shortOfRoom);
    Situation unread = running("the image's size unread", kDiskLine, {},
                               test::printsText(kDf));
    unread.imageSize = "echo 30000000000 bytes";
    all.push_back(unread);
  }

  // A node that cannot be asked: nothing is run in it.
  for (const auto& [status, why] : {
           std::pair{"paused", "the node is paused"},
           std::pair{"restarting", "the node restarts"},
       }) {
    Situation idle = running(status, engineUnknown(why), engineError(why),
                             test::printsText(kDf));
    idle.facts = test::printsText(test::nodeFactsJson(status, "@DATA@") + "\n");
    idle.background = false;
    all.push_back(idle);
  }
  {
    const std::string why = "the container is not this program's";
    Situation stranger =
        running("a stranger's running orvo-node", engineUnknown(why),
                engineError(why), test::printsText(kDf));
    stranger.facts = test::printsText(
        test::nodeFactsJson("running", "@DATA@", false) + "\n");
    stranger.background = false;
    all.push_back(stranger);
  }
  {
    const std::string why =
        "exit status 1 (Error: No such container: orvo-node)";
    Situation gone = running("the facts unread",
                             "    Disk:       unknown (" + why +
                                 ") for the data, unknown (" + why +
                                 ") in the engine's disk\n",
                             {{"dataFreeBytes", "null"},
                              {"dataSizeBytes", "null"},
                              {"dataDiskError", '"' + why + '"'},
                              {"engineFreeBytes", "null"},
                              {"engineSizeBytes", "null"},
                              {"engineDiskError", '"' + why + '"'}},
                             test::printsText(kDf));
    gone.facts = "echo 'Error: No such container: orvo-node' >&2; exit 1";
    gone.background = false;
    all.push_back(gone);
  }
  for (const auto& [label, binding, why] : {
           std::tuple{"data in a volume", "data",
                      "the data is in the engine's volume data"},
           std::tuple{"no data binding", "",
                      "the container binds no directory at /data"},
       }) {
    Situation volume = running(
        label,
        "    Disk:       unknown (" + std::string(why) +
            ") for the data, 53.7 GB free of 107.4 GB in the engine's disk\n",
        {{"dataFreeBytes", "null"},
         {"dataSizeBytes", "null"},
         {"dataDiskError", '"' + std::string(why) + '"'}},
        test::printsText(kDf));
    volume.facts =
        test::printsText(test::nodeFactsJson("running", binding) + "\n");
    all.push_back(volume);
  }

  // A stopped node: started again, not installed again; exit status 3 as
  // for none. Docker's status text is escaped.
  const JsonKeys stoppedKeys = {{"healthy", "false"},
                                {"dockerInstalled", "true"},
                                {"dockerRunning", "true"},
                                {"containerRunning", "false"},
                                {"dataFreeBytes", "8589934592"},
                                {"dataSizeBytes", "8589934592"}};
  for (const auto& [own, tail, why] : {
           std::tuple{true, " -- docker start orvo-node starts it again",
                      "the node is stopped"},
           std::tuple{false,
                      " -- this 'orvo-node' is not one this program launched",
                      "the container is not this program's"},
       }) {
    JsonKeys keys = stoppedKeys;
    keys.emplace_back("engineDiskError", '"' + std::string(why) + '"');
    all.push_back(Situation{
        .label = own ? "the program's stopped node"
                     : "a stranger's stopped "
                       "orvo-node",
        .ps = "",
        .psAll = "printf 'Exited (0) 2 hours ago\\033[2J\\n'",
        .facts = test::printsText(test::nodeFactsJson("exited", "@DATA@", own) +
                                  "\n"),
        .text = heading +
                "    Container:  stopped (Exited (0) 2 hours "
                "ago\\x1b[2J)" +
                tail + "\n" +
                "    Disk:       8.6 GB free of 8.6 GB for the data, "
                "unknown (" +
                why + ") in the engine's disk\n",
        .json = reportJson(keys),
        .exactCalls =
            Calls{"docker [info]", kPs, kFacts, test::stoppedPsCall}});
  }
  return all;
}

TEST_F(StatusReport, StatusAndJsonReportEverySituation) {
  const Calls reportCalls = {"docker [info]", kPs,      kFacts,
                             "rpc [local]",   kInspect, "rpc [live]"};
  const std::string docker = fakes_.binDir() + "/docker";
  std::filesystem::copy_file(docker, tmp_ / "docker");
  const auto placed = [&](std::string text) {
    for (std::size_t at = text.find("@DATA@"); at != std::string::npos;
         at = text.find("@DATA@", at)) {
      text.replace(at, 6, diskDir());
    }
    return text;
  };
  for (Situation s : situations()) {
    SCOPED_TRACE(s.label);
    s.text = placed(s.text);
    s.json = placed(s.json);
    for (const auto& answer :
         std::filesystem::directory_iterator(fakes_.dir() + "/answers")) {
      std::filesystem::remove(answer.path());
    }
    std::filesystem::remove(docker);
    if (s.dockerOnPath) {
      std::filesystem::copy_file(tmp_ / "docker", docker);
    }
    // docker ps and docker ps -a share a key, as do the two inspects.
    const std::string ps = "if [ \"$2\" = -a ]; then " +
                           (s.psAll.empty() ? ":" : s.psAll) + "\nelse " +
                           (s.ps.empty() ? ":" : s.ps) + "\nfi";
    for (const auto& [key, answer] :
         {std::pair{"docker.info", s.info}, std::pair{"docker.ps", ps},
          std::pair{"docker.inspect",
                    test::inspectAnswer(placed(s.facts), s.inspect)},
          std::pair{"docker.exec", s.df},
          std::pair{"docker.image", s.imageSize}}) {
      if (!answer.empty()) {
        fakes_.answer(key, answer);
      }
    }
    std::optional<Endpoint> local;
    std::optional<Endpoint> live;
    if (s.local) {
      local.emplace(localNode(*s.local));
    }
    if (s.live) {
      live.emplace(liveNetwork(*s.live));
    }

    // The report's calls alone: no dispatch docker ps before them, nothing
    // of the installer after.
    std::filesystem::remove(callLog());
    std::vector<std::string> statusArgs = {"--status"};
    statusArgs.insert(statusArgs.end(), s.options.begin(), s.options.end());
    const ProgramResult status = start(statusArgs);
    EXPECT_EQ(maskCurlWords(status.out), s.text);
    EXPECT_EQ(status.exitStatus, s.exitStatus);
    EXPECT_EQ(status.err, "");
    Calls calls = s.exactCalls.value_or(
        Calls(reportCalls.begin(), reportCalls.begin() + s.calls));
    if (!s.exactCalls && s.calls >= 3 && s.background) {
      calls.insert(calls.end(), {kExec, kImageSize});
    }
    Calls statusCalls = calls;
    statusCalls.insert(statusCalls.end(), s.textCalls.begin(),
                       s.textCalls.end());
    EXPECT_EQ(settled(fakes_.calls()), statusCalls);

    std::filesystem::remove(callLog());
    std::vector<std::string> jsonArgs = {"--json", "--validator-address",
                                         "0x9"};
    jsonArgs.insert(jsonArgs.end(), s.options.begin(), s.options.end());
    const ProgramResult json = start(jsonArgs);
    EXPECT_EQ(reportObject(json.out), boost::json::parse(s.json)) << json.out;
    EXPECT_EQ(json.exitStatus, s.exitStatus);
    EXPECT_EQ(json.err, "");
    EXPECT_EQ(settled(fakes_.calls()), calls);

    // Without the options, where the dispatch finds the container, the
    // same report (judged by the default tolerance), and exit status 0
    // whatever it shows.
    const boost::json::value expected = boost::json::parse(s.json);
    if (expected.at("containerRunning") == true && s.options.empty()) {
      const ProgramResult plain = start();
      EXPECT_EQ(maskCurlWords(plain.out), s.text);
      EXPECT_EQ(plain.exitStatus, 0);
    }
  }
}

// The address the node was launched with, exactly, wherever it is shown:
// the report, the JSON and the reminder before the prompt. Docker's bare
// {{.Config.Cmd}} would show each of these cut or changed.
// df in the node runs beside the report's other questions: this df
// answers only once the report has asked the container's command, which
// comes after it is started. Asked in its turn, it would fail.
TEST_F(StatusReport, TheEngineDiskIsAskedBesideTheOtherQuestions) {
  answerInspect(kSyncOnlyCommand);
  fakes_.answer("docker.exec",
                "for i in $(seq 100); do grep -q '{{json .Config.Cmd}}\\]$' "
                "\"$scenario/calls\" && break; sleep 0.1; done; "
                "grep -q '{{json .Config.Cmd}}\\]$' \"$scenario/calls\" || "
                "exit 1; " +
                    test::printsText(kDf));
  Endpoint local(localNode("0x5"));
  Endpoint live(liveNetwork("0x5"));
  const ProgramResult result = start({"--status"});
  EXPECT_EQ(result.out,
            kStatusTop + "    RPC:        responding, local height 0x5\n" +
                kSyncOnlyLine +
                "    Network:    IN SYNC (live network is also at 0x5)\n" +
                kHints);
}

// df in a node that never answers is given up at its bound, and the
// report goes on without the figure; the other questions were asked
// beside it.
TEST_F(StatusReport, ADfPastItsBoundIsUnknown) {
  answerInspect(kSyncOnlyCommand);
  fakes_.answer("docker.exec", "sleep 60");
  Endpoint local(localNode("0x5"));
  const auto begun = std::chrono::steady_clock::now();
  const ProgramResult result = start({"--status"});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begun)
          .count();
  EXPECT_EQ(result.out,
            "==> ORVO node status\n"
            "    Container:  running (Up 3 minutes)\n"
            "    Disk:       8.6 GB free of 8.6 GB for the data, unknown "
            "(docker exec failed: \"" +
                fakes_.binDir() +
                "/docker\" did not end within 10 s) in the engine's disk\n"
                "    RPC:        responding, local height 0x5\n" +
                kSyncOnlyLine +
                "    Network:    couldn't reach the live network to compare "
                "(check your internet connection)\n" +
                kHints);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_LT(seconds, test::secondsWithin(
                         std::chrono::duration_cast<std::chrono::milliseconds>(
                             engineDiskLimit)));
  EXPECT_EQ(settled(fakes_.calls()),
            (Calls{"docker [info]", kPs, kFacts, "rpc [local]", kInspect, kExec,
                   kImageSize}));
}

TEST_F(StatusReport, TheValidatorIsShownAsLaunched) {
  Endpoint local(localNode("0x1"));
  struct Case {
    std::optional<std::string> address;  // none: the option last
    std::string shown;                   // in the text, escaped
    std::string json;                    // validatorAddress
  };
  for (const Case& c : {
           Case{"0xA B", "0xA B", R"("0xA B")"},
           Case{"0xA B]", "0xA B]", R"("0xA B]")"},
           Case{" 0xab", " 0xab", R"(" 0xab")"},
           Case{"0xa\nb", "0xa\\x0ab", R"("0xa\nb")"},
           Case{std::nullopt, "", "null"},
       }) {
    std::vector<std::string> command = {"--data-dir", "/data",
                                        "--validator-address"};
    if (c.address) {
      command.push_back(*c.address);
    }
    const std::string json = commandJson(command);
    answerInspect(printsLine(json));
    fakes_.answer("docker.ps", "echo 'Up 3 minutes'");
    const std::string line =
        c.address ? "    Validator:  running as " + c.shown + "\n" : "";
    EXPECT_EQ(start({"--status"}).out,
              kStatusTop + "    RPC:        responding, local height 0x1\n" +
                  line +
                  "    Network:    couldn't reach the live network to "
                  "compare (check your internet connection)\n" +
                  kHints)
        << json;
    const boost::json::value report = reportObject(start({"--json"}).out);
    ASSERT_TRUE(report.is_object()) << json;
    EXPECT_EQ(report.at("validatorAddress"), boost::json::parse(c.json))
        << json;
    // Stopped: the installer names it before the prompt.
    fakes_.answer("docker.ps", "");
    fakes_.answer("docker.inspect", printsLine("/orvo-node " + json));
    const std::string reminder =
        c.address ? "==> The stopped orvo-node ran as validator " + c.shown +
                        "; enter that address again to keep it.\n"
                  : "";
    const ProgramResult install = start({}, "\n");
    EXPECT_TRUE(install.out.starts_with(
        "==> ORVO node installer\n==> Checking Docker is running...\n" +
        reminder + "Run as a validator?"))
        << install.out;
  }
}

TEST_F(StatusReport, ASlowReaderGetsEveryByte) {
  // A standard output inherited non-blocking refuses bytes while its reader
  // is behind; the program waits for it instead of dropping the rest. The
  // height is several times what a pipe holds.
  const std::string height = "0x" + std::string(300000, 'f');
  answerInspect(kSyncOnlyCommand);
  Endpoint local(localNode(height));
  Endpoint live(liveNetwork(height));
  Launch launch;
  launch.output = test::Output::SlowNonBlockingPipe;
  launch.args = {"--status"};
  const ProgramResult text = start(launch);
  EXPECT_TRUE(text.out == kStatusTop +
                              "    RPC:        responding, local "
                              "height " +
                              height + "\n" + kSyncOnlyLine +
                              "    Network:    IN SYNC (live network is also "
                              "at " +
                              height + ")\n" + kHints)
      << text.out.size() << " bytes";
  EXPECT_EQ(text.exitStatus, 0);
  launch.args = {"--json"};
  const ProgramResult json = start(launch);
  const boost::json::value report = reportObject(json.out);
  ASSERT_TRUE(report.is_object()) << json.out.size() << " bytes";
  EXPECT_TRUE(report.at("localHeight") == boost::json::value(height));
  EXPECT_TRUE(report.at("liveHeight") == boost::json::value(height));
  EXPECT_EQ(json.exitStatus, 0);
}

TEST_F(StatusReport, JsonThatCannotBeWrittenIsAFailure) {
  // A script reading a check that wrote nothing, or half an object, has no
  // answer: exit status 1 whatever the node's health. The text report's
  // status stays the report's.
  struct Case {
    test::Output output;
    const char* option;
    bool nodeAnswers;
    int exitStatus;
  };
  const std::vector<Case> cases = {
      {test::Output::Full, "--json", true, 1},
      {test::Output::Full, "--json", false, 1},
      {test::Output::BrokenPipe, "--json", true, 1},
      {test::Output::Full, "--status", true, 0},
      {test::Output::Full, "--status", false, 3},
      {test::Output::BrokenPipe, "--status", false, 3},
  };
  answerInspect(kSyncOnlyCommand);
  for (const Case& c : cases) {
    std::optional<Endpoint> local;
    if (c.nodeAnswers) {
      local.emplace(localNode("0x5"));
    }
    Launch launch;
    launch.args = {c.option};
    launch.output = c.output;
    const ProgramResult result = start(launch);
    EXPECT_EQ(result.exitStatus, c.exitStatus)
        << c.option << " " << static_cast<int>(c.output) << " "
        << c.nodeAnswers;
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.err, "");
  }
}

// The installer road: no node container runs.
const std::string kPrompt =
    "Run as a validator? Stake 50+ ORVO on the Staking contract first (see " +
    std::string(publicHost) +
    "/run-a-node), then enter that address here -- or press Enter to just "
    "sync: ";
const std::string kInstallTop =
    "==> ORVO node installer\n"
    "==> Checking Docker is running...\n";

class Installer : public Program {
 protected:
  void SetUp() override {
    Program::SetUp();
    answerBuildAndRun();
  }

  // The build keeps the directory it was given (its last argument), for
  // the test to look at; `then` follows.
  void answerBuild(const std::string& then) const {
    fakes_.answer("docker.build",
                  "for dir; do :; done; "
                  "printf '%s' \"$dir\" > \"$scenario/build-dir\"; " +
                      then);
  }

  void answerBuildAndRun() const {
    // The build also keeps what it found there.
    answerBuild(
        "stat -c %a \"$dir\" > \"$scenario/build-dir-mode\"; "
        "stat -c %a \"$dir/Dockerfile\" > \"$scenario/dockerfile-mode\"; "
        "cp \"$dir/Dockerfile\" \"$scenario/Dockerfile\"; "
        "ls -A \"$dir\" > \"$scenario/build-dir-files\"; "
        "echo 'Step 1/2 : FROM debian:bookworm-slim'");
    answerRun();
  }

  // docker run answers the data directory's check ("run --rm") with
  // `check` and the launch with `launch`. By default the check sees the
  // host as a local engine does (it prints the bound file), and the launch
  // prints the new container's full identifier, as a real engine does.
  void answerRun(const std::string& check = kSeesTheDataDir,
                 const std::string& launch = kPrintsContainerId) const {
    fakes_.answer("docker.run", "if [ \"$2\" = --rm ]; then\n" + check +
                                    "\nelse\n" + launch + "\nfi");
  }

  static inline const std::string kSeesTheDataDir =
      "for arg; do case $arg in *:/data) dir=${arg%:/data} ;; /data/*) "
      "file=${arg#/data/} ;; esac; done; cat \"$dir/$file\"";
  static inline const std::string kPrintsContainerId =
      "echo 4f2c9e0d1b7a8c3e5f6a7b8c9d0e1f2a3b4c5d6e7f8091a2b3c4d5e6f7081920";

  std::string scenarioFile(const std::string& name) const {
    return readFile(fakes_.dir() + "/" + name).value_or("<missing>");
  }

  // The data directory check's call for `dataDir`, as a regular
  // expression: the marker's name is drawn at random.
  static std::string checkCallPattern(const std::string& dataDir) {
    return std::regex_replace(
               "docker [run] [--rm] [--label] [" + test::kOwnerLabel +
                   "] [--platform] [linux/amd64] [--network] "
                   "[none] [--entrypoint] [/bin/cat] [-v] [" +
                   dataDir + ":/data] [quillstan-chain:minimal] [/data/",
               std::regex(R"([\[\].$()*+?^{}|\\])"), R"(\$&)") +
           R"(\.orvo-node-installer-check-[0-9a-f]{16}\])";
  }

  std::string runCall(const std::string& netFlags,
                      const std::string& validatorTail = "") const {
    return "docker [run] [-d] [--platform] [linux/amd64] [--name] "
           "[orvo-node] " +
           netFlags +
           " [--restart] [unless-stopped] [--stop-timeout] [60] [--label] [" +
           test::kOwnerLabel + "] " + test::kLogBounds + " [-v] [" + workDir() +
           "/data:/data] [quillstan-chain:minimal] [--p2p-port] [7000] "
           "[--rpc-port] [8000] [--peers] [" +
           std::string(seedPeers) + "] [--data-dir] [/data]" + validatorTail;
  }
};

TEST_F(Installer, SyncOnlyOnAPlainEngine) {
  Endpoint local(localNode("0x1"));
  const ProgramResult result = start({}, "\n");
  EXPECT_EQ(
      result.out,
      kInstallTop + kPrompt +
          "\n"
          "==> Building image...\n"
          "Step 1/2 : FROM debian:bookworm-slim\n"
          "==> Starting node...\n"
          "4f2c9e0d1b7a8c3e5f6a7b8c9d0e1f2a3b4c5d6e7f8091a2b3c4d5e6f7081920\n" +
          kLaunchEnd);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitStatus, 0);
  const std::string buildDir = scenarioFile("build-dir");
  // The data directory's check, with a marker of its own.
  const std::string check = fakes_.call("docker [run] [--rm]");
  EXPECT_TRUE(std::regex_match(
      check, std::regex(checkCallPattern(workDir() + "/data"))))
      << check;
  EXPECT_EQ(fakes_.calls(),
            (Calls{kPs, kContext, "docker [info]", kNames, kActive,
                   kStoppedInspect, "docker [info]",
                   "docker [build] [--no-cache] [--platform] [linux/amd64] "
                   "[--iidfile] [" +
                       buildDir + "/image-id] [--label] [" + test::kOwnerLabel +
                       "] [-t] [quillstan-chain:minimal] [" + buildDir + "]",
                   check, kNames, kActive, "docker [rm] [-f] [orvo-node]",
                   runCall("[--network] [host]"), "rpc [local]", kLeftImages}));

  // The recipe, byte for byte, alone in a private directory that is gone
  // at the end.
  EXPECT_EQ(buildDir.rfind(tmp_ / "tmp/orvo-node-", 0), 0U) << buildDir;
  EXPECT_EQ(scenarioFile("Dockerfile"), test::expectedDockerfile(publicHost));
  EXPECT_EQ(scenarioFile("build-dir-mode"), "700\n");
  EXPECT_EQ(scenarioFile("dockerfile-mode"), "644\n");
  EXPECT_EQ(scenarioFile("build-dir-files"), "Dockerfile\n");
  EXPECT_FALSE(exists(buildDir));
  // The check read its marker back (the fake prints the bound file), and
  // the marker is gone.
  EXPECT_TRUE(std::filesystem::is_empty(workDir() + "/data"));

  struct stat info {};
  ASSERT_EQ(::stat((workDir() + "/data").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0755U);
}

TEST_F(Installer, ValidatorThroughDockerDesktop) {
  fakes_.answer("docker.info", "echo ' Operating System: Docker Desktop'");
  Endpoint local(localNode("0x1"));
  const ProgramResult result =
      start({"--validator-address", "0xa", "--validator-address",
             "-0x B $(id)\r\x1b[2J\xE2\x80\xAE"},
            "never read\n");
  EXPECT_EQ(
      result.out,
      kInstallTop +
          "==> Building image...\n"
          "Step 1/2 : FROM debian:bookworm-slim\n"
          "==> Starting node...\n"
          "==> Running as validator -0x B $(id)\\x0d\\x1b[2J\\u202e (make "
          "sure it's already staked 50+ ORVO)\n"
          "4f2c9e0d1b7a8c3e5f6a7b8c9d0e1f2a3b4c5d6e7f8091a2b3c4d5e6f7081920\n" +
          kLaunchEnd);
  EXPECT_EQ(
      fakes_.call(kLaunch),
      runCall("[-p] [17000:7000] [-p] [127.0.0.1:8000:8000]",
              " [--validator-address] [-0x B $(id)\r\x1b[2J\xE2\x80\xAE]"));
}

TEST_F(Installer, PromptAnswers) {
  Endpoint local(localNode("0x1"));
  struct Case {
    std::string input;
    std::string validatorTail;
  };
  for (const Case& c : {
           Case{"  0xdef\t\r\n", " [--validator-address] [0xdef]"},
           Case{"\xC2\xA0"
                "0x 1\xE3\x80\x80\nrest\n",
                " [--validator-address] [0x 1]"},
           Case{"0xlast-line-without-feed",
                " [--validator-address] "
                "[0xlast-line-without-feed]"},
           Case{" \t \n", ""},
           Case{"", ""},
       }) {
    std::filesystem::remove(callLog());
    const ProgramResult result = start({}, c.input);
    EXPECT_NE(result.out.find(kPrompt + "\n==> Building image...\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(fakes_.call(kLaunch),
              runCall("[--network] [host]", c.validatorTail))
        << "input: " << c.input;
    EXPECT_EQ(result.out.find("Running as validator") != std::string::npos,
              !c.validatorTail.empty());
  }
}

// `--validator-address "$ADDR"` with ADDR unset or empty, from a script
// whose input is closed: refused before anything runs, never a node that
// only syncs.
TEST_F(Installer, AValidatorOptionWithoutAnAddressRunsNothing) {
  Endpoint local(localNode("0x1"));
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{
           {"--validator-address"},
           {"--validator-address", ""},
           {"--validator-address", " \t"},
           {"--update", "--validator-address"},
           {"--update", "--validator-address", ""},
           {"--validator-address", "  ", "--update"},
       }) {
    std::filesystem::remove(callLog());
    Launch launch;
    launch.args = args;
    launch.inputFrom = test::Input::Closed;
    const ProgramResult result = start(launch);
    EXPECT_EQ(result.out,
              "--validator-address needs an address; without the option the "
              "node only syncs (see orvo-node-installer --help)\n")
        << ::testing::PrintToString(args);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(fakes_.calls(), Calls{});
  }
}

TEST_F(Installer, StoppedValidatorIsNamedBeforeThePrompt) {
  // What docker inspect prints of a container that runArgs launched, its
  // name first: the container's line, with the validator option and
  // `address` unless that is none.
  const std::vector<std::string> options = {
      "--p2p-port",           "7000",       "--rpc-port", "8000", "--peers",
      std::string(seedPeers), "--data-dir", "/data"};
  const auto line = [&](const std::string& name,
                        const std::optional<std::string>& address) {
    std::vector<std::string> command = options;
    if (address) {
      command.insert(command.end(), {"--validator-address", *address});
    }
    return printsLine(name + " " + commandJson(command));
  };
  const auto launched = [&](const std::optional<std::string>& address) {
    return line("/orvo-node", address);
  };
  const auto kept = [&](const std::optional<std::string>& address) {
    return line("/orvo-node-previous", address);
  };
  const auto reminder = [](const std::string& address) {
    return "==> The stopped orvo-node ran as validator " + address +
           "; enter that address again to keep it.\n";
  };
  const auto keptNode = [](const std::string& validator) {
    return "==> No orvo-node container, but the last update kept the node "
           "before it as orvo-node-previous (" +
           validator +
           "), stopped: orvo-node-installer --rollback starts it again.\n";
  };
  const std::string promptRoad = kInstallTop + kPrompt + "\n";
  const std::string toBuild = "==> Building image...\n";
  Endpoint local(localNode("0x1"));
  Endpoint live(liveNetwork("0x1"));
  // The one row where the node container runs.
  const std::string statusRoad = "node running: the status road";
  struct Case {
    std::string label;
    std::string inspect;  // the fake's answer
    std::vector<std::string> args;
    std::string input;
    std::string outStart;  // what the output starts with
    std::string run;       // the docker run call
    long inspects;         // how many times the container was inspected
  };
  const std::vector<Case> cases = {
      {"validator, Enter",
       launched("0xAbC123"),
       {},
       "\n",
       kInstallTop + reminder("0xAbC123") + kPrompt + "\n" + toBuild,
       runCall("[--network] [host]"),
       1},
      {"validator, the address again",
       launched("0xAbC123"),
       {},
       "0xAbC123\n",
       kInstallTop + reminder("0xAbC123") + kPrompt + "\n" + toBuild,
       runCall("[--network] [host]", " [--validator-address] [0xAbC123]"),
       1},
      {"sync only",
       launched(std::nullopt),
       {},
       "\n",
       promptRoad + toBuild,
       runCall("[--network] [host]"),
       1},
      {"no container",
       "echo 'Error: No such object: orvo-node' >&2; exit 1",
       {},
       "\n",
       promptRoad + toBuild,
       runCall("[--network] [host]"),
       1},
      // As docker inspect answers when the other name is missing.
      {"the stopped node alone",
       launched("0xAbC123") + "; exit 1",
       {},
       "\n",
       kInstallTop + reminder("0xAbC123") + kPrompt + "\n" + toBuild,
       runCall("[--network] [host]"),
       1},
      {"a warning naming an address",
       "echo 'WARNING: ignoring --validator-address 0xWARNED' >&2; " +
           launched(std::nullopt),
       {},
       "\n",
       promptRoad + toBuild,
       runCall("[--network] [host]"),
       1},
      // An image of that name answers an inspect that does not ask for a
      // container.
      {"an image named like the container",
       "case \" $* \" in *' --type container '*) "
       "echo 'Error: No such container: orvo-node' >&2; exit 1;; esac; " +
           printsLine(R"(["--validator-address","0xFROM_AN_IMAGE"])"),
       {},
       "\n",
       promptRoad + toBuild,
       runCall("[--network] [host]"),
       1},
      {"option without an address",
       printsLine("/orvo-node " +
                  commandJson({"--data-dir", "/data", "--validator-address"})),
       {},
       "\n",
       promptRoad + toBuild,
       runCall("[--network] [host]"),
       1},
      {"control characters",
       launched("0x\x1b[2JAb\x07\xc2\x9b"),
       {},
       "\n",
       kInstallTop + reminder("0x\\x1b[2JAb\\x07\\u009b") + kPrompt + "\n" +
           toBuild,
       runCall("[--network] [host]"),
       1},
      {"only the node an update kept, a validator",
       kept("0xAbC123") + "; exit 1",
       {},
       "\n",
       kInstallTop + keptNode("validator 0xAbC123") + kPrompt + "\n" + toBuild,
       runCall("[--network] [host]"),
       1},
      {"only the node an update kept, sync only",
       kept(std::nullopt) + "; exit 1",
       {},
       "\n",
       kInstallTop + keptNode("sync only") + kPrompt + "\n" + toBuild,
       runCall("[--network] [host]"),
       1},
      {"both, the stopped node sync only",
       launched(std::nullopt) + "; " + kept("0xAbC123"),
       {},
       "\n",
       promptRoad + toBuild,
       runCall("[--network] [host]"),
       1},
      {"both, the stopped node a validator",
       kept("0xOLD") + "; " + launched("0xAbC123"),
       {},
       "\n",
       kInstallTop + reminder("0xAbC123") + kPrompt + "\n" + toBuild,
       runCall("[--network] [host]"),
       1},
      {"option given",
       launched("0xAbC123"),
       {"--validator-address", "0xnew"},
       "",
       kInstallTop + toBuild,
       runCall("[--network] [host]", " [--validator-address] [0xnew]"),
       0},
      // The node's facts unread here: its disks are unknown.
      {statusRoad,
       test::inspectAnswer("exit 1", printsLine(commandJson(
                                         {"--validator-address", "0xAbC123"}))),
       {},
       "0xnever-asked\n",
       "==> ORVO node status\n"
       "    Container:  running (Up 3 minutes)\n"
       "    Disk:       unknown (exit status 1) for the data, unknown (exit "
       "status 1) in the engine's disk\n"
       "    RPC:        responding, local height 0x1\n"
       "    Validator:  running as 0xAbC123\n"
       "    Network:    IN SYNC (live network is also at 0x1)\n" +
           kHints,
       "<no call: " + kLaunch + ">",
       1},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(callLog());
    fakes_.answer("docker.inspect", c.inspect);
    fakes_.answer("docker.ps",
                  c.label == statusRoad ? "echo 'Up 3 minutes'" : "");
    const ProgramResult result = start(c.args, c.input);
    EXPECT_EQ(result.exitStatus, 0) << c.label;
    EXPECT_TRUE(result.out.starts_with(c.outStart)) << c.label << "\n"
                                                    << result.out;
    EXPECT_EQ(fakes_.call(kLaunch), c.run) << c.label;
    const Calls calls = fakes_.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), kInspect) +
                  std::count(calls.begin(), calls.end(), kStoppedInspect),
              c.inspects)
        << c.label;
  }
}

TEST_F(Installer, PromptLineEndsUnlessATerminalEchoedIt) {
  // A terminal shows the line feed typed after an answer, but only on
  // itself: after anything else, or with the output going elsewhere (a
  // pipe, a log), the next message would go on the prompt's line.
  Endpoint local(localNode("0x1"));
  using test::Input;
  using test::Output;
  struct Case {
    Input from;
    Output to;
    std::string input;
    bool lineFeed;  // printed after the prompt
    std::string validatorTail;
  };
  for (const Case& c : {
           Case{Input::Pipe, Output::Captured, "0xabc\n", true,
                " [--validator-address] [0xabc]"},
           Case{Input::Pipe, Output::Captured, "", true, ""},
           Case{Input::File, Output::Captured, "0xabc", true,
                " [--validator-address] [0xabc]"},
           Case{Input::Closed, Output::Captured, "", true, ""},
           // Typed at a terminal, the output logged (| tee install.log).
           Case{Input::Terminal, Output::Captured, "0xabc\n", true,
                " [--validator-address] [0xabc]"},
           Case{Input::Terminal, Output::Captured, "\n", true, ""},
           // Typed at the terminal that shows the output.
           Case{Input::Terminal, Output::Terminal, "0xabc\n", false,
                " [--validator-address] [0xabc]"},
           Case{Input::Terminal, Output::Terminal, "\n", false, ""},
           // Ctrl-D after a typed answer, then at the start of the line.
           Case{Input::Terminal, Output::Terminal, "0xabc\x04\x04", true,
                " [--validator-address] [0xabc]"},
           Case{Input::Terminal, Output::Terminal, "\x04", true, ""},
       }) {
    std::filesystem::remove(callLog());
    Launch launch;
    launch.input = c.input;
    launch.inputFrom = c.from;
    launch.output = c.to;
    const ProgramResult result = start(launch);
    const std::string label = std::to_string(static_cast<int>(c.from)) + " " +
                              std::to_string(static_cast<int>(c.to)) + " " +
                              c.input;
    // The terminal shows its echo of what was typed first (not Ctrl-D).
    std::string echo;
    if (c.to == Output::Terminal) {
      std::remove_copy(c.input.begin(), c.input.end(), std::back_inserter(echo),
                       '\x04');
    }
    EXPECT_TRUE(result.out.starts_with(echo + kInstallTop + kPrompt +
                                       (c.lineFeed ? "\n" : "") +
                                       "==> Building image...\n"))
        << label << "\n"
        << result.out;
    EXPECT_EQ(fakes_.call(kLaunch),
              runCall("[--network] [host]", c.validatorTail))
        << label;
  }
}

TEST_F(Installer, WaitsForDockerDesktopToComeUp) {
  for (int call = 1; call <= 3; ++call) {
    fakes_.answerCall("docker.info", call, "exit 1");
  }
  Endpoint local(localNode("0x1"));
  const ProgramResult result = start({"--validator-address", "0xa"});
  EXPECT_EQ(result.out.rfind(kInstallTop + "Waiting for Docker to come up..\n"
                                           "==> Building image...\n",
                             0),
            0U)
      << result.out;
  // Once up, one more look for the node container, which is not there: the
  // install goes on.
  const Calls calls = fakes_.calls();
  ASSERT_GE(calls.size(), 11U);
  EXPECT_EQ(Calls(calls.begin(), calls.begin() + 11),
            (Calls{kPs, kContext, "docker [info]", "open [-a] [Docker]",
                   "docker [info]", "docker [info]", "docker [info]", kPs,
                   kNames, kActive, "docker [info]"}));
  EXPECT_EQ(calls.at(11).rfind("docker [build]", 0), 0U) << calls.at(11);
}

TEST_F(Installer, StartsTheEngineTheClientPointsAt) {
  // The engines' own starters, beside open.
  for (const char* starter : {"colima", "podman"}) {
    std::filesystem::copy_file(fakes_.binDir() + "/open",
                               fakes_.binDir() + "/" + starter);
  }
  const std::string home = tmp_.path();
  struct Case {
    std::string context;  // what docker context inspect prints
    int downFor;          // docker info calls that fail, the first check's
    std::string waitLines;
    Calls starter;  // the calls between the context and the wait's first
  };
  const std::vector<Case> cases = {
      // Not recognised: today's Docker Desktop, word for word.
      {"", 1, "Waiting for Docker to come up\n", {"open [-a] [Docker]"}},
      {"default tcp://192.0.2.1:2376",
       2,
       "Waiting for Docker to come up.\n",
       {"open [-a] [Docker]"}},
      {"desktop-linux unix://" + home + "/.docker/run/docker.sock",
       1,
       "Waiting for Docker to come up\n",
       {"open [-a] [Docker]"}},
      {"default unix://" + home + "/.orbstack/run/docker.sock",
       2,
       "Waiting for OrbStack to come up.\n",
       {"open [-a] [OrbStack]"}},
      {"rancher-desktop unix://" + home + "/.rd/docker.sock",
       1,
       "Waiting for Rancher Desktop to come up\n",
       {"open [-a] [Rancher Desktop]"}},
      // The VM's starters block: their progress shows after the heading,
      // and the dots go on a line of their own.
      {"colima unix://" + home + "/.colima/default/docker.sock",
       1,
       "Waiting for Colima to come up\ncolima says: starting\n",
       {"colima [start]"}},
      {"colima-work unix://" + home + "/.colima/work/docker.sock",
       3,
       "Waiting for Colima to come up\ncolima says: starting\n..\n",
       {"colima [start] [--profile] [work]"}},
      {"default unix:///var/folders/x/T/podman/podman-machine-default-api."
       "sock",
       2,
       "Waiting for Podman to come up\npodman says: starting\n.\n",
       {"podman [machine] [start]"}},
  };
  Endpoint local(localNode("0x1"));
  for (const Case& c : cases) {
    for (const char* state : {"answers", "counts"}) {
      std::filesystem::remove_all(fakes_.dir() + "/" + state);
    }
    std::filesystem::create_directory(fakes_.dir() + "/answers");
    std::filesystem::remove(callLog());
    answerBuildAndRun();
    for (int call = 1; call <= c.downFor; ++call) {
      fakes_.answerCall("docker.info", call, "exit 1");
    }
    fakes_.answer("docker.context", "printf '%s\\n' '" + c.context + "'");
    // What a starter prints shows only where it runs on the terminal.
    fakes_.answer("open", "echo 'open says: launched'");
    fakes_.answer("colima.start", "echo 'colima says: starting'");
    fakes_.answer("podman.machine", "echo 'podman says: starting'");
    const ProgramResult result = start({"--validator-address", "0xa"});
    EXPECT_EQ(result.exitStatus, 0) << c.context;
    EXPECT_TRUE(result.out.starts_with(kInstallTop + c.waitLines +
                                       "==> Building image...\n"))
        << c.context << "\n"
        << result.out;
    // The context, asked once, names both the record and the engine to
    // start.
    Calls expected = {kPs, kContext, "docker [info]"};
    expected.insert(expected.end(), c.starter.begin(), c.starter.end());
    expected.insert(expected.end(), c.downFor, "docker [info]");
    expected.insert(expected.end(), {kPs, kNames, kActive, "docker [info]"});
    const Calls calls = fakes_.calls();
    ASSERT_GT(calls.size(), expected.size()) << c.context;
    EXPECT_EQ(Calls(calls.begin(), calls.begin() + expected.size()), expected)
        << c.context;
    EXPECT_EQ(calls.at(expected.size()).rfind("docker [build]", 0), 0U)
        << c.context;
  }
}

TEST_F(Installer, NodeBackAfterARestartIsReportedNotReplaced) {
  // After a restart of the Mac the engine is down at first; once Docker
  // Desktop is up, Docker has restarted the node by itself.
  fakes_.answerCall("docker.ps", 1, "exit 1");
  fakes_.answer("docker.ps", "echo 'Up 2 seconds'");
  fakes_.answerCall("docker.info", 1, "exit 1");
  fakes_.answerCall("docker.info", 2, "exit 1");
  fakes_.answer("docker.inspect",
                test::inspectAnswer(
                    "exit 1", "echo '[\"--validator-address\",\"0xAbC\"]'"));
  Endpoint local(localNode("0x5"));
  Endpoint live(liveNetwork("0x5"));
  const ProgramResult result = start({}, "0xnever-asked\n");
  EXPECT_EQ(result.out, kInstallTop +
                            "Waiting for Docker to come up.\n"
                            "==> ORVO node status\n"
                            "    Container:  running (Up 2 seconds)\n" +
                            kFactsUnread +
                            "    RPC:        responding, local height 0x5\n"
                            "    Validator:  running as 0xAbC\n"
                            "    Network:    IN SYNC (live network is also at "
                            "0x5)\n" +
                            kHints);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(fakes_.calls(),
            (Calls{kPs, kContext, "docker [info]", "open [-a] [Docker]",
                   "docker [info]", "docker [info]", kPs, "docker [info]", kPs,
                   kFacts, "rpc [local]", kInspect, "rpc [live]"}));
}

TEST_F(Installer, AFailedDockerPsIsNoAnswer) {
  // A docker ps that fails while the engine answers (an API error, a
  // timeout inside Docker) says nothing about the node. The installer asks
  // again, and builds, removes or runs nothing until an answer came.
  const std::string fails =
      "echo 'Error response from daemon: context deadline exceeded' >&2; "
      "exit 1";
  const std::string failed =
      "docker ps failed: exit status 1 (Error response from daemon: context "
      "deadline exceeded)\n";
  struct Case {
    const char* label;
    std::vector<std::pair<int, std::string>> psByCall;  // call 0: every other
    bool engineDownAtFirst;
    std::string out;  // empty: the install goes on
    int exitStatus;
    Calls calls;  // all of them, or those before the build
  };
  const std::vector<Case> cases = {
      {"fails again",
       {{0, fails}},
       false,
       kInstallTop + failed,
       1,
       {kPs, kContext, "docker [info]", kPs}},
      {"the node runs after all",
       {{1, fails}, {0, "echo 'Up 4 hours'"}},
       false,
       kInstallTop +
           "==> ORVO node status\n"
           "    Container:  running (Up 4 hours)\n" +
           kFactsUnread +
           "    RPC:        responding, local height 0x5\n"
           "    Validator:  running as 0xAbC\n"
           "    Network:    IN SYNC (live network is also at 0x5)\n" +
           kHints,
       0,
       {kPs, kContext, "docker [info]", kPs, "docker [info]", kPs, kFacts,
        "rpc [local]", kInspect, "rpc [live]"}},
      {"none runs",
       {{1, fails}},
       false,
       "",
       0,
       {kPs, kContext, "docker [info]", kPs, kNames, kActive, kStoppedInspect,
        "docker [info]"}},
      {"fails after the wait for Docker",
       {{0, fails}},
       true,
       kInstallTop + "Waiting for Docker to come up\n" + failed,
       1,
       {kPs, kContext, "docker [info]", "open [-a] [Docker]", "docker [info]",
        kPs}},
  };
  Endpoint local(localNode("0x5"));
  Endpoint live(liveNetwork("0x5"));
  for (const Case& c : cases) {
    for (const char* state : {"answers", "counts"}) {
      std::filesystem::remove_all(fakes_.dir() + "/" + state);
    }
    std::filesystem::create_directory(fakes_.dir() + "/answers");
    std::filesystem::remove(callLog());
    answerBuildAndRun();
    fakes_.answer("docker.inspect",
                  test::inspectAnswer(
                      "exit 1", "echo '[\"--validator-address\",\"0xAbC\"]'"));
    for (const auto& [call, answer] : c.psByCall) {
      if (call == 0) {
        fakes_.answer("docker.ps", answer);
      } else {
        fakes_.answerCall("docker.ps", call, answer);
      }
    }
    if (c.engineDownAtFirst) {
      fakes_.answerCall("docker.info", 1, "exit 1");
    }
    // As under </dev/null: no address, and an empty answer at the prompt.
    const ProgramResult result = start({}, "");
    EXPECT_EQ(result.exitStatus, c.exitStatus) << c.label;
    EXPECT_EQ(result.err, "") << c.label;
    const Calls calls = fakes_.calls();
    if (!c.out.empty()) {
      EXPECT_EQ(result.out, c.out) << c.label;
      EXPECT_EQ(calls, c.calls) << c.label;
      continue;
    }
    EXPECT_TRUE(result.out.ends_with(kLaunchEnd)) << result.out;
    ASSERT_GT(calls.size(), c.calls.size()) << c.label;
    EXPECT_EQ(Calls(calls.begin(), calls.begin() + c.calls.size()), c.calls)
        << c.label;
    EXPECT_EQ(calls.at(c.calls.size()).rfind("docker [build]", 0), 0U)
        << c.label;
    EXPECT_EQ(fakes_.call(kLaunch), runCall("[--network] [host]"));
  }
}

TEST_F(Installer, AFailedFlavourQuestionStopsBeforeTheBuild) {
  // Taken for another engine, Docker Desktop would get --network host and
  // lose the loopback-only publication of the RPC port.
  fakes_.answerCall("docker.info", 2,
                    "echo ' Operating System: Docker Desktop'; exit 1");
  const ProgramResult result = start({}, "\n");
  EXPECT_EQ(result.out,
            kInstallTop + kPrompt + "\ndocker info failed: exit status 1\n");
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(fakes_.calls(), (Calls{kPs, kContext, "docker [info]", kNames,
                                   kActive, kStoppedInspect, "docker [info]"}));
}

// A missing context or a socket this user may not use: no engine started,
// no wait, Docker's reason and what to do in one line, on the install road
// and in the report.
TEST_F(Installer, ADockerRefusalStartsNothing) {
  for (const test::DockerRefusalAnswer& c : test::dockerRefusalAnswers()) {
    std::filesystem::remove(callLog());
    fakes_.answer("docker.info", c.answer);
    fakes_.answer("docker.ps", "exit 1");
    const ProgramResult installed = start({"--validator-address", "0xa"});
    EXPECT_EQ(installed.out, kInstallTop + c.line + "\n") << c.label;
    EXPECT_EQ(installed.exitStatus, 1) << c.label;
    EXPECT_EQ(fakes_.calls(), (Calls{kPs, kContext, "docker [info]"}))
        << c.label;

    std::filesystem::remove(callLog());
    const ProgramResult status = start({"--status"});
    EXPECT_EQ(status.out, "==> ORVO node status\n    " + c.line + "\n")
        << c.label;
    EXPECT_EQ(status.exitStatus, 3) << c.label;
    EXPECT_EQ(fakes_.calls(), Calls{"docker [info]"}) << c.label;
    const ProgramResult json = start({"--json"});
    boost::json::object refused;
    refused["dockerError"] = c.line;
    EXPECT_EQ(
        reportObject(json.out),
        boost::json::parse(reportJson(
            {{"healthy", "false"},
             {"dockerInstalled", "true"},
             {"dockerRunning", "false"},
             {"dockerError", boost::json::serialize(refused["dockerError"])}})))
        << c.label << json.out;
    EXPECT_EQ(json.exitStatus, 3) << c.label;
  }
  // An engine that is down, in 20.10's words: started and waited for.
  for (const char* state : {"answers", "counts"}) {
    std::filesystem::remove_all(fakes_.dir() + "/" + state);
  }
  std::filesystem::create_directory(fakes_.dir() + "/answers");
  std::filesystem::remove(callLog());
  fakes_.answerCall("docker.info", 1,
                    "printf 'Server:\\nERROR: %s\\n' '" + test::daemonRefused +
                        "'; echo 'errors pretty printing info' >&2; exit 1");
  const ProgramResult down = start({"--validator-address", "0xa"});
  EXPECT_TRUE(
      down.out.starts_with(kInstallTop + "Waiting for Docker to come up\n"))
      << down.out;
  EXPECT_EQ(fakes_.call("open"), "open [-a] [Docker]");
}

TEST_F(Installer, AFailedDockerQuestionSaysWhy) {
  // Docker's reason comes after the outcome, escaped, wherever the client
  // wrote it; nothing is built, removed or run.
  const std::string& refused = test::daemonRefused;
  struct Case {
    const char* label;
    std::string failing;  // "docker.ps" (every call) or the flavour's info
    std::string answer;
    std::string lastLine;
    Calls calls;
  };
  const Calls psTwice = {kPs, kContext, "docker [info]", kPs};
  const Calls infoTwice = {kPs,    kContext, "docker [info]",
                           kNames, kActive,  "docker [info]"};
  const std::vector<Case> cases = {
      {"ps: the last line of stderr", "docker.ps",
       "echo 'WARNING: Error loading config file' >&2; echo '" + refused +
           "' >&2; exit 1",
       "docker ps failed: exit status 1 (" + refused + ")", psTwice},
      {"ps: no reason at all", "docker.ps", "exit 1",
       "docker ps failed: exit status 1", psTwice},
      {"ps: controls in the reason", "docker.ps",
       "printf 'bad\\033[2J\\rnews\\n' >&2; exit 1",
       "docker ps failed: exit status 1 (bad\\x1b[2J\\x0dnews)", psTwice},
      {"info: current client, on stderr", "docker.info",
       "printf 'Client:\\n Context:    default\\n\\nServer:\\n'; echo '" +
           refused + "' >&2; exit 1",
       "docker info failed: exit status 1 (" + refused + ")", infoTwice},
      {"info: Debian's 20.10, ERROR on stdout", "docker.info",
       "printf 'Client:\\n Debug Mode: false\\n\\nServer:\\nERROR: %s\\n' '" +
           refused + "'; echo 'errors pretty printing info' >&2; exit 1",
       "docker info failed: exit status 1 (" + refused + ")", infoTwice},
  };
  for (const Case& c : cases) {
    for (const char* state : {"answers", "counts"}) {
      std::filesystem::remove_all(fakes_.dir() + "/" + state);
    }
    std::filesystem::create_directory(fakes_.dir() + "/answers");
    std::filesystem::remove(callLog());
    if (c.failing == "docker.ps") {
      fakes_.answer("docker.ps", c.answer);
    } else {
      fakes_.answerCall("docker.info", 2, c.answer);
    }
    const ProgramResult result = start({"--validator-address", "0xa"});
    EXPECT_EQ(result.out, kInstallTop + c.lastLine + "\n") << c.label;
    EXPECT_EQ(result.err, "") << c.label;
    EXPECT_EQ(result.exitStatus, 1) << c.label;
    EXPECT_EQ(fakes_.calls(), c.calls) << c.label;
  }
}

TEST_F(Installer, ATemporaryLocationOthersMayWriteIsRefused) {
  // docker build reads the build directory by its path: whoever may write
  // the location, or any directory above it, or owns one of them, could
  // rename the directory made there and put one with their own recipe in
  // its place. The sticky bit keeps others from it on root's /tmp.
  Endpoint local(localNode("0x1"));
  const uid_t other = 12345;
  const std::string byOther =
      "is owned by uid 12345, who could swap the image recipe";
  const std::string writable =
      "can be written by others and has no sticky bit, so they could swap "
      "the image recipe";
  // TMPDIR names <name>/loc, or the link <name>/link to it; an empty
  // refusal: the install goes on, in <name>/loc.
  struct Case {
    std::string name;
    mode_t parentMode;
    mode_t mode;
    uid_t owner;
    bool throughLink;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"all-may-write", 0700, 0777, 0, false, writable},
      {"group-may-write", 0700, 0775, 0, false, writable},
      {"others-sticky", 0700, 01777, other, false, byOther},
      {"others", 0700, 0755, other, false, byOther},
      {"link-to-others", 0700, 0755, other, true,
       "(" + tmp_ / "link-to-others/loc) " + byOther},
      {"in-open-parent", 0777, 0700, 0, false,
       "is inside " + tmp_ / "in-open-parent, which " + writable},
      {"roots-sticky", 0700, 01777, 0, false, ""},  // like /tmp
      {"private", 0700, 0700, 0, false, ""},
      {"link-to-private", 0700, 0700, 0, true, ""},
  };
  for (const Case& c : cases) {
    const std::string parent = tmp_ / c.name;
    const std::string real = parent + "/loc";
    const std::string location =
        test::makeTemporaryLocation(parent, {.parentMode = c.parentMode,
                                             .mode = c.mode,
                                             .owner = c.owner,
                                             .throughLink = c.throughLink});
    std::filesystem::remove(callLog());
    const ProgramResult result =
        start({"--validator-address", "0xa"}, "", {"TMPDIR=" + location});
    if (c.refusal.empty()) {
      EXPECT_EQ(result.exitStatus, 0) << c.name << ": " << result.out;
      // Made where the link leads, so that no one can turn the link
      // elsewhere between the check and the build.
      EXPECT_EQ(scenarioFile("build-dir").rfind(real + "/orvo-node-", 0), 0U)
          << c.name;
      continue;
    }
    EXPECT_EQ(result.out, kInstallTop + "the temporary location " + location +
                              " " + c.refusal +
                              "; set TMPDIR to a directory of your own\n")
        << c.name;
    EXPECT_EQ(result.exitStatus, 1) << c.name;
    EXPECT_EQ(fakes_.calls(), (Calls{kPs, kContext, "docker [info]", kNames,
                                     kActive, "docker [info]"}))
        << c.name;
    EXPECT_TRUE(std::filesystem::is_empty(real)) << c.name;
  }
}

// Whoever else may change the data directory, or a directory above it,
// could read or change the node's state, or put a link to their own in its
// place: refused with the other refusals, before the flavour question (a
// second docker info) and the build.
TEST_F(Installer, ADataDirectoryOthersMayChangeIsRefused) {
  Endpoint local(localNode("0x1"));
  const uid_t other = 12345;
  const std::string byOther =
      "is owned by uid 12345, who could read or change the node's state";
  const std::string allMayWrite =
      "can be written by everyone (permission bits 0777) and has no sticky "
      "bit, so others could change the node's state or put another directory "
      "in its place";
  // The installer runs in <name>, mode `dirMode`; its data directory is
  // <name>/data, made with `dataMode` and `dataOwner` unless it is a link
  // to <name>-target (of `dataOwner`). An empty refusal: the install goes
  // on.
  struct Case {
    std::string name;
    mode_t dirMode;
    std::optional<mode_t> dataMode;  // none: no data directory yet
    uid_t dataOwner;
    bool link;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"others", 0700, 0755, other, false, byOther},
      {"all-may-write", 0700, 0777, 0, false, allMayWrite},
      {"link-to-others", 0700, 0755, other, true,
       "(" + tmp_ / "link-to-others-target) " + byOther},
      {"in-group-writable", 0770, std::nullopt, 0, false,
       "is inside " + tmp_ / "in-group-writable" +
           ", which can be written by its group (gid 0) (permission bits "
           "0770) and has no sticky bit, so others could change the node's "
           "state or put another directory in its place"},
      {"own", 0700, 0755, 0, false, ""},
      {"in-roots-sticky", 01777, std::nullopt, 0, false, ""},
  };
  for (const Case& c : cases) {
    const std::string dir = tmp_ / c.name;
    const std::string data = dir + "/data";
    std::filesystem::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), c.dirMode), 0);
    if (c.dataMode) {
      const std::string made = c.link ? dir + "-target" : data;
      std::filesystem::create_directory(made);
      ASSERT_EQ(::chmod(made.c_str(), *c.dataMode), 0);
      test::chownTree(made, c.dataOwner);
      if (c.link) {
        std::filesystem::create_directory_symlink(made, data);
      }
    }
    std::filesystem::remove(callLog());
    Launch launch;
    launch.args = {"--validator-address", "0xa"};
    launch.cwd = dir;
    const ProgramResult result = start(launch);
    if (c.refusal.empty()) {
      EXPECT_EQ(result.exitStatus, 0) << c.name << ": " << result.out;
      EXPECT_NE(fakes_.call(kLaunch).find(data + ":/data"), std::string::npos)
          << c.name;
      continue;
    }
    EXPECT_EQ(result.out, kInstallTop + "the data directory " + data + " " +
                              c.refusal +
                              "; use a data directory that only you (or "
                              "root) can change\n")
        << c.name;
    EXPECT_EQ(result.exitStatus, 1) << c.name;
    EXPECT_EQ(fakes_.calls(),
              (Calls{kPs, kContext, "docker [info]", kNames, kActive}))
        << c.name;
  }
}

TEST_F(Installer, ADataDirectoryChangedAfterItsCheckRunsNoNode) {
  // The data directory is checked before the build, where it does not
  // exist yet, then made and checked again as it is opened, and compared
  // right before the launch: whoever makes it meanwhile, or puts another
  // in its place, gets no node run on it.
  Endpoint local(localNode("0x1"));
  const std::string dataDir = workDir() + "/data";
  const std::string notOurs =
      "; use a data directory that only you (or root) can change\n";
  struct Case {
    const char* label;
    std::string atBuild;  // run by the build's answer
    std::string check;    // the answer to the engine's check of it
    std::string line;
  };
  const std::vector<Case> cases = {
      {"made by another user",
       "mkdir data && chown 12345 data && chmod 0777 data", kSeesTheDataDir,
       "the data directory " + dataDir +
           " is owned by uid 12345, who could read or change the node's state" +
           notOurs},
      {"made for everyone to write", "mkdir data && chmod 0777 data",
       kSeesTheDataDir,
       "the data directory " + dataDir +
           " can be written by everyone (permission bits 0777) and has no "
           "sticky bit, so others could change the node's state or put "
           "another directory in its place" +
           notOurs},
      {"swapped after its check", "",
       kSeesTheDataDir + "; mv \"$dir\" \"$dir.away\" && mkdir \"$dir\"",
       "the data directory " + dataDir +
           " was swapped for another directory after it was checked; nothing "
           "was changed\n"},
      {"gone after its check", "",
       kSeesTheDataDir + "; mv \"$dir\" \"$dir.away\"",
       "the data directory " + dataDir +
           " could not be looked at again after its check: No such file or "
           "directory; nothing was changed\n"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(callLog());
    std::filesystem::remove_all(dataDir);
    std::filesystem::remove_all(dataDir + ".away");
    answerBuild("cd '" + workDir() + "' && " +
                (c.atBuild.empty() ? std::string(":") : c.atBuild));
    answerRun(c.check);
    const ProgramResult result = start({"--validator-address", "0xa"});
    EXPECT_EQ(result.out, kInstallTop + "==> Building image...\n" + c.line)
        << c.label;
    EXPECT_EQ(result.exitStatus, 1) << c.label;
    // Neither the old node removed nor a new one run.
    for (const std::string& call : fakes_.calls()) {
      EXPECT_FALSE(call.starts_with("docker [rm]") || call.starts_with(kLaunch))
          << c.label << ": " << call;
    }
  }
}

TEST_F(Installer, AUsersOwnTemporaryLocationServesThatUser) {
  // A user other than root, with a private TMPDIR of its own under root's
  // directories (as macOS gives each user one).
  Endpoint local(localNode("0x1"));
  const uid_t user = 12345;
  const std::string id = std::to_string(user);
  const std::string location = tmp_ / "tmp/own";
  std::filesystem::create_directory(location);
  ASSERT_EQ(::chmod(location.c_str(), 0700), 0);
  // The user makes the data directory, and the fakes keep their records.
  test::writeFile(callLog(), "");
  test::chownTree(location, user);
  test::chownTree(workDir(), user);
  test::chownTree(fakes_.dir(), user);
  // And a home of its own, for the state directory.
  const std::string home = tmp_ / "home";
  std::filesystem::create_directory(home);
  test::chownTree(home, user);
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(fakes_.dir().c_str(), 0755), 0);
  Launch launch;
  launch.args = {"--validator-address", "0xa"};
  launch.env = {"TMPDIR=" + location, "HOME=" + home};
  launch.wrapper = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
                    "--clear-groups"};
  const ProgramResult result = start(launch);
  EXPECT_EQ(result.exitStatus, 0) << result.out;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(scenarioFile("build-dir").rfind(location + "/orvo-node-", 0), 0U);
  EXPECT_EQ(scenarioFile("Dockerfile"), test::expectedDockerfile(publicHost));
  EXPECT_TRUE(std::filesystem::is_empty(location));
}

TEST_F(Installer, ClosedStandardOutputBecomesTheNullDevice) {
  // Started with descriptor 1 closed, the program must not let a file, a
  // pipe or a socket of its own take that number and receive its messages;
  // the children it starts on the terminal find the null device there.
  Endpoint local(localNode("0x1"));
  // What the fake's own descriptor 1 is ("" when closed), kept in a file.
  const auto keepStdout = [](const std::string& file) {
    return "printf '%s\\n' \"$(readlink /proc/$$/fd/1)\" > \"$scenario/" +
           file + "\"";
  };
  answerBuild(keepStdout("build-stdout"));
  answerRun(kSeesTheDataDir, keepStdout("run-stdout"));
  Launch launch;
  launch.args = {"--validator-address", "0xa"};
  launch.output = test::Output::Closed;
  EXPECT_EQ(start(launch).exitStatus, 0);
  EXPECT_EQ(scenarioFile("build-stdout"), "/dev/null\n");
  EXPECT_EQ(scenarioFile("run-stdout"), "/dev/null\n");
}

TEST_F(Installer, NoDockerOnThePath) {
  std::filesystem::remove(fakes_.binDir() + "/docker");
  const ProgramResult result = start();
  EXPECT_EQ(result.out,
            "==> ORVO node installer\n"
            "Docker isn't installed. Get it first:\n"
            "  " +
                std::string(dockerDownloadPage) + "\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(fakes_.calls(), Calls{});
}

TEST_F(Installer, FatalFailures) {
  struct Case {
    const char* label;
    std::vector<std::string> env;
    std::string buildAnswer;  // empty: the build succeeds
    std::string runAnswer;    // empty: the launch succeeds
    std::string outStart;     // the output begins with this...
    std::string outEnd;       // ...and ends with this
    std::string err;
    bool madeBuildDir;  // the failure came once the directory was made
    std::string checkAnswer = {};  // empty: the engine sees the data dir
  };
  const std::string dataDir = workDir() + "/data";
  const std::vector<Case> cases = {
      {"temp dir",
       {"TMPDIR=" + tmp_ / "missing"},
       "",
       "",
       "==> ORVO node installer\n==> Checking Docker is running...\n"
       "could not create temp dir: mkdir " +
           tmp_ / "missing" + "/orvo-node-",
       ": No such file or directory\n",
       "",
       false},
      {"build",
       {},
       // As a real engine's classic builder answers: the failed step's exit
       // status, its standard error in colour escapes, carriage returns
       // from apt.
       "printf 'done.\\r\\n\\033[91mcurl: (22) 404\\n\\033[0m'; exit 22",
       "",
       "",
       "==> Building image...\ndone.\r\n\x1b[91mcurl: (22) 404\n\x1b[0m"
       "docker build failed: exit status 22\n",
       "",
       true},
      {"run",
       {},
       "",
       "echo 'port is already allocated' >&2; exit 125",
       "",
       "==> Starting node...\n==> Running as validator 0xa (make sure it's "
       "already staked 50+ ORVO)\ndocker run failed: exit status 125\n",
       "port is already allocated\n",
       true},
      {"build killed",
       {},
       "kill -KILL $$",
       "",
       "",
       "==> Building image...\ndocker build failed: signal: killed\n",
       "",
       true},
      {"data directory unseen",
       {},
       "",
       "",
       "",
       "\nthe Docker engine cannot see the data directory " + dataDir +
           ": a file put there did not show up in a container (docker run "
           "failed: exit status 1); run this from a directory under your "
           "home folder, or share that directory in the engine's settings\n",
       "",
       true,
       "exit 1"},
  };
  const std::string buildDirFile = fakes_.dir() + "/build-dir";
  for (const Case& c : cases) {
    answerBuildAndRun();
    if (!c.buildAnswer.empty()) {
      answerBuild(c.buildAnswer);  // still keeps the directory, for the check
    }
    if (!c.runAnswer.empty() || !c.checkAnswer.empty()) {
      answerRun(c.checkAnswer.empty() ? kSeesTheDataDir : c.checkAnswer,
                c.runAnswer.empty() ? kPrintsContainerId : c.runAnswer);
    }
    std::filesystem::remove(buildDirFile);
    const ProgramResult result =
        start({"--validator-address", "0xa"}, "", c.env);
    EXPECT_EQ(result.exitStatus, 1) << c.label;
    EXPECT_EQ(result.err, c.err) << c.label;
    EXPECT_TRUE(result.out.starts_with(c.outStart)) << result.out;
    EXPECT_TRUE(result.out.ends_with(c.outEnd)) << result.out;
    EXPECT_EQ(result.out.find("Waiting for RPC"), std::string::npos);
    // A failure once the build directory was made removes it before the
    // process ends: nothing of the run is left in the temporary location.
    const std::optional<std::string> buildDir = readFile(buildDirFile);
    ASSERT_EQ(buildDir.has_value(), c.madeBuildDir) << c.label;
    if (buildDir) {
      EXPECT_EQ(buildDir->rfind(tmp_ / "tmp/orvo-node-", 0), 0U) << *buildDir;
      EXPECT_FALSE(exists(*buildDir)) << c.label;
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp_ / "tmp")) << c.label;
  }
}

TEST_F(Installer, ABuildDirectoryASignalLeftIsRemovedByARunADayLater) {
  // A signal ends the process as it always did, by its default action, so
  // nothing removes the build directory then; a run more than a day later
  // does, and a run before that leaves it, since it could still be in use.
  Endpoint local(localNode("0x1"));
  answerBuild("kill -TERM $PPID");
  const ProgramResult ended = start({"--validator-address", "0xa"});
  EXPECT_EQ(ended.signal, SIGTERM);
  const std::string left = scenarioFile("build-dir");
  ASSERT_EQ(left.rfind(tmp_ / "tmp/orvo-node-", 0), 0U) << left;
  ASSERT_TRUE(exists(left + "/Dockerfile"));

  answerBuildAndRun();
  EXPECT_EQ(start({"--validator-address", "0xa"}).exitStatus, 0);
  EXPECT_TRUE(exists(left + "/Dockerfile"));

  const std::time_t then = std::time(nullptr) - 25 * 60 * 60;
  const timespec times[2] = {{then, 0}, {then, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, left.c_str(), times, 0), 0);
  EXPECT_EQ(start({"--validator-address", "0xa"}).exitStatus, 0);
  EXPECT_FALSE(exists(left));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_ / "tmp"));
}

TEST_F(Installer, DataDirectoryTheEngineCannotSeeIsRefusedBeforeTheOldNode) {
  // As Colima shows a folder outside the home folder: an empty directory in
  // its VM. The old container, running or stopped, must stay as it is:
  // nothing after the check may run.
  Endpoint local(localNode("0x1"));
  const std::string dataDir = workDir() + "/data";
  const auto cannotSee = [&](const std::string& reason) {
    return "the Docker engine cannot see the data directory " + dataDir + ": " +
           reason +
           "; run this from a directory under your home folder, or share "
           "that directory in the engine's settings\n";
  };
  struct Case {
    const char* label;
    std::string check;  // the fake's answer to the check
    std::string line;
    bool dataIsAFile = false;
  };
  const std::vector<Case> cases = {
      // cat's words for the file it missed come along.
      {"empty in the VM",
       "echo \"/bin/cat: $(for a; do :; done; echo \"$a\"): No such file or "
       "directory\" >&2; exit 1",
       cannotSee("a file put there did not show up in a container (docker run "
                 "failed: exit status 1 (/bin/cat: /data/<marker>: No such "
                 "file or directory))")},
      {"another file's text", "echo 'orvo-node-installer data check 1'",
       cannotSee("a file put there did not show up in a container")},
      {"binding refused",
       "printf 'docker: Error response from daemon: Mounts denied:\\n"
       "The path \\033[2J%s is not shared.\\n' \"$PWD\" >&2; exit 125",
       cannotSee("docker run failed: exit status 125 (The path \\x1b[2J" +
                 workDir() + " is not shared.)")},
      {"killed", "kill -KILL $$",
       cannotSee("docker run failed: signal: killed")},
      // No engine is at fault here.
      {"no marker can be written", kSeesTheDataDir,
       "the data directory " + dataDir + " is not a directory (open " +
           dataDir +
           "/<marker>: Not a directory); run this from a directory you may "
           "write\n",
       true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(callLog());
    std::filesystem::remove_all(dataDir);
    if (c.dataIsAFile) {
      test::writeFile(dataDir, "");
    }
    answerRun(c.check);
    const ProgramResult result = start({"--validator-address", "0xa"});
    EXPECT_EQ(result.exitStatus, 1) << c.label;
    // The marker's name is drawn at random.
    const std::string out = std::regex_replace(
        result.out, std::regex(R"(\.orvo-node-installer-check-[0-9a-f]{16})"),
        "<marker>");
    EXPECT_TRUE(out.ends_with(
        "==> Building image...\nStep 1/2 : FROM debian:bookworm-slim\n" +
        c.line))
        << c.label << "\n"
        << out;
    // Nothing after the check (or after the build, where no marker could
    // be put in place for one).
    const Calls calls = fakes_.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(std::regex_match(
        calls.back(), std::regex(c.dataIsAFile ? R"(docker \[build\] .*)"
                                               : checkCallPattern(dataDir))))
        << c.label << "\n"
        << calls.back();
    if (!c.dataIsAFile) {
      EXPECT_TRUE(std::filesystem::is_empty(dataDir))
          << c.label << ": the marker is gone";
    }
  }
}

TEST_F(Installer, UnknownWorkingDirectoryBindsTheNamedVolumeUnchecked) {
  // No directory to bind: "data:/data" is the engine's own volume, which
  // the engine sees, so there is nothing to check.
  Endpoint local(localNode("0x1"));
  const std::string gone = tmp_ / "gone";
  std::filesystem::create_directory(gone);
  Launch launch;
  launch.args = {"--validator-address", "0xa"};
  launch.cwd = gone;
  launch.wrapper = {"/bin/sh", "-c", "/bin/rmdir \"$PWD\" && exec \"$@\"",
                    "sh"};
  const ProgramResult result = start(launch);
  EXPECT_EQ(result.exitStatus, 0) << result.out;
  EXPECT_EQ(fakes_.call("docker [run] [--rm]"),
            "<no call: docker [run] [--rm]>");
  EXPECT_NE(fakes_.call(kLaunch).find(" [-v] [data:/data] "), std::string::npos)
      << fakes_.call(kLaunch);
}

TEST_F(Installer, InputsThatCannotReachDockerIntactStopBeforeTheBuild) {
  // A NUL cannot be passed in an argument, docker run -v would read a ":"
  // in the data directory's path as the start of the next field, Docker's
  // client replaces bytes that are not UTF-8, and an argument has a
  // largest size: each ends the run before anything is built or the old
  // node is touched, and before the engine's flavour is asked.
  const std::string colonDir = tmp_ / "Node 1:2";
  std::filesystem::create_directory(colonDir);
  const std::string latin1Dir = tmp_ / "caf\xE9";
  std::filesystem::create_directory(latin1Dir);
  const std::string tooLong =
      "the validator address is 140000 bytes long, more than the 1024 a "
      "validator address can be\n";
  const std::string notUtf8 =
      "the validator address is not valid UTF-8, which Docker would change "
      "on its way to the node: 0xab\\xff\\xfecd\\x1b\n";
  struct Case {
    std::string input;
    std::string cwd;
    std::vector<std::string> args;
    std::string lastLine;
    Calls calls;
  };
  const std::vector<Case> cases = {
      {std::string("0xab\0cd\n", 7),
       workDir(),
       {},
       kPrompt +
           "\nthe validator address holds a NUL byte, which cannot reach the "
           "node: 0xab\\x00cd\n",
       {kPs, kContext, "docker [info]", kNames, kActive, kStoppedInspect}},
      {"",
       colonDir,
       {"--validator-address", "0xa"},
       "==> Checking Docker is running...\nthe data directory's path " +
           colonDir +
           "/data holds a \":\", which docker run -v cannot take; run this "
           "from a directory whose path has none\n",
       {kPs, kContext, "docker [info]", kNames, kActive}},
      {std::string(140000, 'a') + "\n",
       workDir(),
       {},
       kPrompt + "\n" + tooLong,
       {kPs, kContext, "docker [info]", kNames, kActive, kStoppedInspect}},
      {"",
       workDir(),
       {"--validator-address", std::string(1025, 'a')},
       "==> Checking Docker is running...\n"
       "the validator address is 1025 bytes long, more than the 1024 a "
       "validator address can be\n",
       {kPs, kContext, "docker [info]", kNames, kActive}},
      {"0xab\xFF\xFE"
       "cd\x1b\n",
       workDir(),
       {},
       kPrompt + "\n" + notUtf8,
       {kPs, kContext, "docker [info]", kNames, kActive, kStoppedInspect}},
      {"",
       workDir(),
       {"--validator-address",
        "0xab\xFF\xFE"
        "cd\x1b"},
       "==> Checking Docker is running...\n" + notUtf8,
       {kPs, kContext, "docker [info]", kNames, kActive}},
      {"",
       latin1Dir,
       {"--validator-address", "0xa"},
       "==> Checking Docker is running...\nthe data directory's path " +
           tmp_.path() +
           "/caf\\xe9/data is not valid UTF-8, which Docker would change on "
           "its way to the engine; run this from a directory whose path is "
           "valid UTF-8\n",
       {kPs, kContext, "docker [info]", kNames, kActive}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(callLog());
    Launch launch;
    launch.args = c.args;
    launch.input = c.input;
    launch.cwd = c.cwd;
    const ProgramResult result = start(launch);
    EXPECT_EQ(result.exitStatus, 1) << c.lastLine;
    EXPECT_TRUE(result.out.ends_with(c.lastLine)) << result.out;
    EXPECT_EQ(fakes_.calls(), c.calls);
    EXPECT_TRUE(std::filesystem::is_empty(tmp_ / "tmp"));
  }

  // The longest address taken, of characters beyond ASCII, reaches the
  // node as it was typed.
  Endpoint local(localNode("0x1"));
  std::string longest;
  while (longest.size() < validatorAddressLimit) {
    longest += "\xC3\xA9";  // U+00E9
  }
  const ProgramResult result = start({}, longest + "\n");
  EXPECT_EQ(result.exitStatus, 0) << result.out;
  EXPECT_EQ(fakes_.call(kLaunch),
            runCall("[--network] [host]",
                    " [--validator-address] [" + longest + "]"));
}

TEST_F(Installer, TemporaryLocationDefaultsToTmp) {
  Endpoint local(localNode("0x1"));
  // Set but empty, and unset.
  for (const char* tmpdir : {"TMPDIR=", "TMPDIR"}) {
    const ProgramResult result =
        start({"--validator-address", "0xa"}, "", {tmpdir});
    EXPECT_EQ(result.exitStatus, 0);
    const std::string buildDir = scenarioFile("build-dir");
    EXPECT_EQ(buildDir.rfind("/tmp/orvo-node-", 0), 0U) << buildDir;
    EXPECT_FALSE(exists(buildDir));
  }
}

TEST_F(Installer, DataDirectoryFollowsTheWorkingDirectory) {
  Endpoint local(localNode("0x1"));
  std::filesystem::create_directory_symlink(workDir(), tmp_ / "link");
  const ProgramResult result =
      start({"--validator-address", "0xa"}, "", {"PWD=" + tmp_ / "link"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_NE(fakes_.call(kLaunch).find("[-v] [" + tmp_ / "link/data:/data]"),
            std::string::npos)
      << fakes_.call(kLaunch);
}

TEST_F(Program, UpdateAndRollbackTakeNoOptionOfAnotherRoad) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const auto refused = [](const std::string& road, const std::string& other) {
    return road + " cannot be used with " + other +
           " (see orvo-node-installer --help)\n";
  };
  for (const Case& c : {
           Case{{"--update", "--status"}, refused("--update", "--status")},
           Case{{"--json", "--update"}, refused("--update", "--json")},
           Case{{"--update", "--validator-address", "0xa", "--json"},
                refused("--update", "--json")},
           Case{{"--rollback", "--validator-address", "0xa"},
                refused("--rollback", "--validator-address")},
           Case{{"--update", "--rollback"}, refused("--rollback", "--update")},
           Case{{"--status", "--rollback"}, refused("--rollback", "--status")},
       }) {
    const ProgramResult result = start(c.args);
    EXPECT_EQ(result.out, c.line);
    EXPECT_EQ(result.exitStatus, 2);
  }
  EXPECT_EQ(fakes_.calls(), Calls{});
}

TEST_F(Program, WatchNotifyAndUnwatchAreForMacOSAndTouchNothingElsewhere) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--watch"},
        {"--watch", "--every", "5", "--max-behind", "9"},
        {"--unwatch"},
        {"--notify"},
        {"--notify", "--max-behind", "9"}}) {
    for (const std::vector<std::string>& env :
         {std::vector<std::string>{}, {"HOME"}}) {
      const ProgramResult result = start(args, "", env);
      EXPECT_EQ(result.out, args.front() +
                                " is for macOS only: it uses launchd and "
                                "Notification Center\n");
      EXPECT_EQ(result.exitStatus, 1);
    }
  }
  EXPECT_EQ(fakes_.calls(), Calls{});
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp_.path()),
                          std::filesystem::directory_iterator()),
            2);
}

TEST_F(Program, HelpAndVersionRunNothing) {
  for (const bool containerRuns : {false, true}) {
    fakes_.answer("docker.ps", containerRuns ? "echo 'Up 1 minute'" : "");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"},
          {"-h"},
          {"--validator-address", "0xa", "--help"},
          {"--json", "--status", "-h"},
          {"--stauts", "--help"}}) {
      const ProgramResult result = start(args);
      EXPECT_EQ(result.out.rfind("Usage: orvo-node-installer", 0), 0U);
      EXPECT_EQ(result.exitStatus, 0);
      EXPECT_EQ(result.err, "");
    }
    const ProgramResult version = start({"--status", "x", "--version"});
    EXPECT_EQ(version.out,
              "orvo-node-installer " + std::string(PROGRAM_VERSION) + "\n");
    EXPECT_EQ(version.exitStatus, 0);
  }
  EXPECT_EQ(fakes_.calls(), Calls{});
}

TEST_F(Program, AMistypedOptionRunsNothing) {
  // As cron would meet it: input closed, and a stopped validator, which a
  // plain run would replace with a node that only syncs; or a running node,
  // whose report would end with status 0 whatever its health.
  fakes_.answer("docker.inspect",
                "echo '[--p2p-port 7000 --data-dir /data --validator-address "
                "0xAbC]'");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"-status"},
       "unknown argument \"-status\" (see orvo-node-installer --help)\n"},
      {{"--stauts"},
       "unknown argument \"--stauts\" (see orvo-node-installer --help)\n"},
      {{"status"},
       "unknown argument \"status\" (see orvo-node-installer --help)\n"},
      {{"--Status"},
       "unknown argument \"--Status\" (see orvo-node-installer --help)\n"},
      {{"--json=1"},
       "unknown argument \"--json=1\" (see orvo-node-installer --help)\n"},
      {{"--status", "--validator-address", "0xa", "\x1b]0;t\x07"},
       "unknown argument \"\\x1b]0;t\\x07\" (see orvo-node-installer "
       "--help)\n"},
      {{"--validator-address=0xabc"},
       "unknown argument \"--validator-address=0xabc\"; write "
       "--validator-address ADDRESS (see orvo-node-installer --help)\n"},
      // A tolerance the check cannot use, or one on a road that takes none.
      {{"--status", "--max-behind", "-1"},
       "--max-behind takes a number of blocks from 0 to 1000000000, not "
       "\"-1\" (see orvo-node-installer --help)\n"},
      {{"--json", "--max-behind", "1e3"},
       "--max-behind takes a number of blocks from 0 to 1000000000, not "
       "\"1e3\" (see orvo-node-installer --help)\n"},
      {{"--json", "--max-behind", ""},
       "--max-behind takes a number of blocks from 0 to 1000000000, not "
       "\"\" (see orvo-node-installer --help)\n"},
      {{"--status", "--max-behind", "1000000001"},
       "--max-behind takes a number of blocks from 0 to 1000000000, not "
       "\"1000000001\" (see orvo-node-installer --help)\n"},
      {{"--json", "--max-behind"},
       "--max-behind needs a number of blocks (see orvo-node-installer "
       "--help)\n"},
      {{"--max-behind", "5"},
       "--max-behind is used only with --watch, --notify, --json or --status "
       "(see "
       "orvo-node-installer --help)\n"},
      {{"--update", "--max-behind", "5"},
       "--update cannot be used with --max-behind (see orvo-node-installer "
       "--help)\n"},
  };
  for (const bool containerRuns : {false, true}) {
    fakes_.answer("docker.ps", containerRuns ? "echo 'Up 1 minute'" : "");
    for (const Case& c : cases) {
      const ProgramResult result = start(c.args);
      EXPECT_EQ(result.out, c.out);
      EXPECT_EQ(result.exitStatus, 2) << c.out;
      EXPECT_EQ(result.err, "");
    }
  }
  EXPECT_EQ(fakes_.calls(), Calls{});
}

TEST_F(Installer, HelpAsTheValidatorAddressIsAnAddress) {
  Endpoint local(localNode("0x1"));
  const ProgramResult result = start({"--validator-address", "--help"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(fakes_.call(kLaunch),
            runCall("[--network] [host]", " [--validator-address] [--help]"));
}

TEST_F(Installer, OutputThatCannotBeWrittenStopsNothing) {
  // Our messages that cannot be written are dropped; the job goes on and the
  // exit status still tells how it went. Docker's own build output into a
  // broken pipe ends the build, which is then a failure like any other,
  // before the old container is touched.
  Endpoint local(localNode("0x1"));
  struct Case {
    test::Output output;
    int exitStatus;
    std::size_t calls;
  };
  for (const Case& c :
       {Case{test::Output::Closed, 0, 14}, Case{test::Output::Full, 0, 14},
        Case{test::Output::BrokenPipe, 1, 7}}) {
    std::filesystem::remove(callLog());
    Launch launch;
    launch.args = {"--validator-address", "0xa"};
    launch.output = c.output;
    const ProgramResult result = start(launch);
    const int label = static_cast<int>(c.output);
    EXPECT_EQ(result.signal, 0) << label;
    EXPECT_EQ(result.exitStatus, c.exitStatus) << label;
    EXPECT_EQ(fakes_.calls().size(), c.calls) << label;
    // Gone, whether the build failed or not.
    EXPECT_EQ(scenarioFile("build-dir").rfind(tmp_ / "tmp/orvo-node-", 0), 0U)
        << label;
    EXPECT_FALSE(exists(scenarioFile("build-dir"))) << label;
    EXPECT_TRUE(std::filesystem::is_empty(tmp_ / "tmp")) << label;
  }
}

TEST_F(Installer, ChildrenGetNoDescriptorOfOurs) {
  Endpoint local(localNode("0x1"));
  // As if whoever started the program had leaked a descriptor into it.
  const int inherited = ::open("/dev/null", O_RDONLY);
  ASSERT_GT(inherited, 2);
  fakes_.answer("docker.build", std::string("exec ") + LIST_OPEN_FDS_PATH);
  fakes_.answer("docker.ps", std::string("exec ") + LIST_OPEN_FDS_PATH +
                                 " >\"$scenario/ps-fds\"");
  const ProgramResult result = start({"--validator-address", "0xa"});
  ::close(inherited);
  EXPECT_NE(result.out.find("==> Building image...\n0\n1\n2\n==> Starting"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(scenarioFile("ps-fds"), "0\n1\n2\n");
}

TEST_F(Installer, ChildrenKeepTheSignalsTheProgramWasStartedWith) {
  // What whoever started us ignored or blocked stays so for our children
  // (nohup, a background job); only SIGPIPE, which we ignore ourselves, goes
  // back as we found it. A SIGCHLD ignored at start must not make a failed
  // build look like a success.
  Endpoint local(localNode("0x1"));
  std::filesystem::create_directory(fakes_.dir() + "/inner");
  std::filesystem::rename(fakes_.binDir() + "/docker",
                          fakes_.dir() + "/inner/docker");
  std::filesystem::copy_file(SIGNAL_PROBE_PATH, fakes_.binDir() + "/docker");
  struct Case {
    std::string startWith;  // an option of env(1)
    bool buildFails;
    std::string buildSees;
  };
  for (const Case& c : {
           Case{"", false, "build ignored=- blocked=-"},
           Case{"--ignore-signal=HUP", false, "build ignored=HUP blocked=-"},
           Case{"--ignore-signal=INT", false, "build ignored=INT blocked=-"},
           Case{"--ignore-signal=PIPE", false, "build ignored=PIPE blocked=-"},
           Case{"--block-signal=USR1", false, "build ignored=- blocked=USR1"},
           Case{"--ignore-signal=CHLD", true, "build ignored=- blocked=-"},
       }) {
    answerBuildAndRun();
    if (c.buildFails) {
      fakes_.answer("docker.build", "exit 22");
    }
    std::filesystem::remove(callLog());
    std::filesystem::remove(fakes_.dir() + "/signals");
    Launch launch;
    launch.args = {"--validator-address", "0xa"};
    launch.wrapper = {"/usr/bin/env"};
    if (!c.startWith.empty()) {
      launch.wrapper.push_back(c.startWith);
    }
    const ProgramResult result = start(launch);
    EXPECT_EQ(result.exitStatus, c.buildFails ? 1 : 0) << c.startWith;
    EXPECT_TRUE(result.out.ends_with(
        c.buildFails ? "docker build failed: exit status 22\n" : kHints))
        << c.startWith << "\n"
        << result.out;
    const std::string signals = scenarioFile("signals");
    EXPECT_NE(signals.find("\n" + c.buildSees + "\n"), std::string::npos)
        << c.startWith << "\n"
        << signals;
  }
}

// Slow: each waits out its full bound.
TEST_F(Installer, SlowDockerNeverComesUp) {
  // The last reason Docker gave ends the line.
  fakes_.answer("docker.info",
                "echo '" + test::daemonRefused + "' >&2; exit 1");
  const ProgramResult result = start();
  EXPECT_EQ(result.out, kInstallTop + "Waiting for Docker to come up" +
                            std::string(dockerWaitAttempts, '.') +
                            "\nDocker never came up. Start Docker Desktop "
                            "manually and re-run this. Last answer of docker "
                            "info: exit status 1 (" +
                            test::daemonRefused + ")\n");
  EXPECT_EQ(result.exitStatus, 1);
  // The dispatch's ps, the context (for the record's file and the engine
  // to start), the first check and open, then exactly the wait's.
  EXPECT_EQ(fakes_.calls().size(),
            1 + 1 + 1 + 1 + std::size_t{dockerWaitAttempts});
}

TEST_F(Installer, SlowNodeNeverReady) {
  EndpointOptions busy = localNode("0x1");
  busy.status = 503;
  Endpoint local(busy);
  const ProgramResult result = start({"--validator-address", "0xa"});
  EXPECT_TRUE(
      result.out.ends_with("==> Waiting for RPC to come up...\n"
                           "==> Container 'orvo-node' is running.\n" +
                           kHints))
      << result.out;
  EXPECT_EQ(result.exitStatus, 0);
  const Calls calls = fakes_.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "rpc [local]"),
            readinessAttempts);
}

}  // namespace
}  // namespace orvo

int main(int argc, char** argv) {
  return orvo::test::runBlackBoxTests(argc, argv);
}
