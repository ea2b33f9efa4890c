// The built program against a real Docker engine: run through
// tests/support/private-engine, which gives this process a dockerd of its
// own, a Debian bookworm base image, the stand-in public host over HTTPS and
// the stand-in node program as its download. The recipe is built for real
// (apt, curl, TLS), the node runs in a real container, and every scenario
// looks at the engine's state afterwards, not only at the program's output.
//
// The scenarios share one engine and run in this file's order; each one
// brings the engine into the state it starts from.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "settings.hpp"
#include "test_support.hpp"
#include "unique_fd.hpp"

namespace orvo {
namespace {

using test::exists;
using test::ProgramResult;
using test::readFile;
using test::TempDir;
using test::writeFile;
using test::writeScript;

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

const std::string kDownloadRequest =
    "GET /download/quillstan-chain-linux-x86_64\n";
const std::string kHints =
    "    Logs:  docker logs -f orvo-node\n"
    "    Stop:  docker stop orvo-node\n";

// The arguments the stand-in node recorded in its data directory.
std::vector<std::string> nodeArguments(const std::string& dataDir) {
  std::vector<std::string> args;
  const std::string recorded = readFile(dataDir + "/arguments").value_or("");
  std::size_t start = 0;
  for (std::size_t end = recorded.find('\0'); end != std::string::npos;
       end = recorded.find('\0', start)) {
    args.push_back(recorded.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// The node program's options of a sync-only node, as the launch gives them.
std::vector<std::string> syncOptions() {
  return {"--p2p-port",           "7000",       "--rpc-port", "8000", "--peers",
          std::string(seedPeers), "--data-dir", "/data"};
}

// `args` as docker inspect's {{json}} writes them, without the brackets;
// the options hold nothing JSON would escape.
std::string jsonStrings(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) {
    text += (text.empty() ? "\"" : ",\"") + arg + "\"";
  }
  return text;
}

// Whether something takes a TCP connection at ip:port in this namespace.
bool acceptsConnections(const std::string& ip, int port) {
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected =
      ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) == 1 &&
      ::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
          0;
  ::close(sock);
  return connected;
}

class RealEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (environment("DOCKER_HOST").empty() ||
        environment("ORVO_TEST_BIN").empty() ||
        environment("ORVO_TEST_HOST").empty()) {
      GTEST_SKIP() << "no private engine: run through "
                      "tests/support/private-engine";
    }
    std::filesystem::create_directory(tmp_ / "tmp");
    std::filesystem::create_directory(workDir());
    // Every scenario starts from the download being served, a slow-moving
    // public height and no node container.
    writeFile(hostFile("height"), "0x1\n");
    std::filesystem::remove(hostFile("slow"));
    std::filesystem::remove(hostFile("requests"));
    if (!exists(hostFile("quillstan-chain-linux-x86_64"))) {
      std::filesystem::copy_file(hostFile("download.saved"),
                                 hostFile("quillstan-chain-linux-x86_64"));
    }
    docker({"rm", "-f", "orvo-node", "orvo-node-previous"});
  }

  // The program in workDir(), its PATH holding `bin` first, then Debian's
  // docker client.
  ProgramResult start(const std::vector<std::string>& args,
                      const std::string& input = "",
                      const std::string& bin = "") const {
    return test::runProgram(PROGRAM_PATH, args, programEnvironment(bin),
                            workDir(), input);
  }

  // The same in another working directory.
  ProgramResult startIn(const std::string& cwd,
                        const std::vector<std::string>& args) const {
    return test::runProgram(PROGRAM_PATH, args, programEnvironment("", cwd),
                            cwd);
  }

  std::vector<std::string> programEnvironment(
      const std::string& bin, const std::string& cwd = "") const {
    const std::string path =
        (bin.empty() ? "" : bin + ":") + environment("ORVO_TEST_BIN");
    return {"PATH=" + path, "DOCKER_HOST=" + environment("DOCKER_HOST"),
            "HOME=" + tmp_.path(), "PWD=" + (cwd.empty() ? workDir() : cwd),
            "TMPDIR=" + tmp_ / "tmp"};
  }

  // Debian's docker client against the private engine; standard output
  // without its last line feed.
  std::string docker(const std::vector<std::string>& args) const {
    ProgramResult result =
        test::runProgram(environment("ORVO_TEST_BIN") + "/docker", args,
                         {"DOCKER_HOST=" + environment("DOCKER_HOST")}, "/");
    if (result.out.ends_with('\n')) {
      result.out.pop_back();
    }
    return result.out;
  }

  // The SHA-256 of a file, as sha256sum prints it, without the name.
  static std::string sha256(const std::string& path) {
    const ProgramResult result =
        test::runProgram("/usr/bin/sha256sum", {path}, {}, "/");
    return result.out.substr(0, result.out.find(' '));
  }

  std::string inspect(const std::string& format) const {
    return docker({"inspect", "orvo-node", "--format", format});
  }

  // The images without a name that no container uses, one id a line: what
  // updates must not leave behind; with `programs`, only those with the
  // program's label.
  std::string unusedUntaggedImages(bool programs = false) const {
    std::string used;
    std::istringstream containers(docker({"ps", "-aq"}));
    for (std::string id; std::getline(containers, id);) {
      used += docker({"inspect", id, "--format", "{{.Image}}"}) + "\n";
    }
    std::string unused;
    std::vector<std::string> ask = {"images", "-q", "--no-trunc", "--filter",
                                    "dangling=true"};
    if (programs) {
      ask.insert(ask.end(), {"--filter", "label=" + std::string(ownerLabel)});
    }
    std::istringstream untagged(docker(ask));
    for (std::string image; std::getline(untagged, image);) {
      if (used.find(image + "\n") == std::string::npos) {
        unused += image + "\n";
      }
    }
    return unused;
  }

  // An image of the base with `label` and nothing else, that no tag names
  // (the node image would pass its own label on): its id.
  std::string untaggedImageLabelled(const std::string& label) const {
    const TempDir context;
    test::writeFile(
        context / "Dockerfile",
        "FROM debian:bookworm-slim\nLABEL seeded=\"" + label + "\"\n");
    return docker({"build", "-q", "--label", label, context.path()});
  }

  // Removes the node image and its build cache, so the next build runs the
  // recipe's download again.
  void forgetNodeImage() const {
    docker({"rm", "-f", "orvo-node"});
    docker({"rmi", "-f", std::string(imageName)});
    docker({"image", "prune", "-f"});
  }

  // Serves the download as a 404.
  void withdrawDownload() const {
    std::filesystem::rename(hostFile("quillstan-chain-linux-x86_64"),
                            hostFile("download.saved"));
  }

  // Sync-only install from the prompt; the node is up afterwards.
  void installSyncOnly() const {
    const ProgramResult result = start({}, "\n");
    ASSERT_EQ(result.exitStatus, 0) << result.out;
    ASSERT_NE(result.out.find("==> Node is up."), std::string::npos)
        << result.out;
  }

  std::string hostFile(const std::string& name) const {
    return environment("ORVO_TEST_HOST") + "/" + name;
  }
  std::string workDir() const { return tmp_ / "work"; }
  std::string dataDir() const { return tmp_ / "work/data"; }
  std::string hostRequests() const {
    return readFile(hostFile("requests")).value_or("");
  }

  // The names of the data directory check's markers left in dataDir().
  std::vector<std::string> checkMarkers() const {
    std::vector<std::string> markers;
    for (const auto& entry : std::filesystem::directory_iterator(dataDir())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".orvo-node-installer-check-")) {
        markers.push_back(name);
      }
    }
    return markers;
  }

  // The decimal height the node keeps in its data directory.
  std::uint64_t storedHeight() const {
    return std::stoull(readFile(dataDir() + "/height").value_or("0"));
  }

  TempDir tmp_;
};

std::string hex(std::uint64_t value) {
  std::ostringstream out;
  out << std::hex << value;
  return out.str();
}

// The local height of a status report, as a number.
std::optional<std::uint64_t> reportedHeight(const std::string& report) {
  std::smatch match;
  static const std::regex kLine("local height 0x([0-9a-f]+)\n");
  if (!std::regex_search(report, match, kLine)) {
    return std::nullopt;
  }
  return std::stoull(match[1].str(), nullptr, 16);
}

// That a status report shows a local height no lower than `heightBefore`:
// the node went on from the state left in its data.
void expectHeightWentOn(const std::string& report, std::uint64_t heightBefore) {
  const std::optional<std::uint64_t> height = reportedHeight(report);
  ASSERT_TRUE(height) << report;
  EXPECT_GE(*height, heightBefore);
}

TEST_F(RealEngine, SyncOnlyInstall) {
  forgetNodeImage();
  const ProgramResult result = start({}, "\n");
  EXPECT_EQ(result.exitStatus, 0);
  const std::string prompt =
      "==> ORVO node installer\n"
      "==> Checking Docker is running...\n"
      "Run as a validator? Stake 50+ ORVO on the Staking contract first (see " +
      std::string(publicHost) +
      "/run-a-node), then enter that address here -- or press Enter to just "
      "sync: \n==> Building image...\n";
  EXPECT_TRUE(result.out.starts_with(prompt)) << result.out;
  // Docker's own output (the build, the container's identifier) sits
  // between the program's lines.
  const std::regex launch(
      "\n==> Starting node...\n[0-9a-f]{64}\n"
      "==> Waiting for RPC to come up...\n"
      "==> Node is up. RPC responding on port 8000.\n"
      "==> Container 'orvo-node' is running.\n" +
      std::regex_replace(kHints, std::regex(R"([.])"), R"(\.)") + "$");
  EXPECT_TRUE(std::regex_search(result.out, launch)) << result.out;
  EXPECT_EQ(result.out.find("Running as validator"), std::string::npos);

  // The recipe really fetched the node from the stand-in host.
  EXPECT_EQ(hostRequests(), kDownloadRequest);
  EXPECT_TRUE(std::regex_match(
      docker({"ps", "--filter", "name=^orvo-node$", "--format", "{{.Status}}"}),
      std::regex("Up (Less than a second|[0-9]+ seconds?)")));
  EXPECT_EQ(inspect("{{json .Config.Cmd}}"),
            "[" + jsonStrings(syncOptions()) + "]");
  EXPECT_EQ(inspect("{{.Config.Image}} {{.HostConfig.NetworkMode}} "
                    "{{.HostConfig.RestartPolicy.Name}}"),
            std::string(imageName) + " host unless-stopped");
  EXPECT_EQ(inspect("{{range .Mounts}}{{.Type}} {{.Source}} "
                    "{{.Destination}}{{end}}"),
            "bind " + dataDir() + " /data");
  EXPECT_EQ(nodeArguments(dataDir()), syncOptions());
  // docker stop gives the node a minute, whatever the engine's default.
  EXPECT_EQ(inspect("{{.Config.StopTimeout}}"), "60");
  // The data directory's check read its marker back, which is gone, and
  // its container with it.
  EXPECT_EQ(checkMarkers(), std::vector<std::string>{});
  EXPECT_EQ(docker({"ps", "-aq"}), inspect("{{.Id}}").substr(0, 12));
  // Held to the node program's platform, whatever the machine's.
  EXPECT_EQ(docker({"image", "inspect", std::string(imageName), "--format",
                    "{{.Os}}/{{.Architecture}}"}),
            "linux/amd64");
  EXPECT_TRUE(std::filesystem::is_empty(tmp_ / "tmp"))
      << "the build directory is removed";
}

// The Disk line of a running node whose disks both answer, as a pattern.
const std::string kDiskLine =
    "    Disk:       [0-9]+\\.[0-9] GB free of [0-9]+\\.[0-9] GB for the data, "
    "[0-9]+\\.[0-9] GB free of [0-9]+\\.[0-9] GB in the engine's disk\n";

// What df -Pk says of the file system of `path` as this machine sees it
// (its last line's size and available), in bytes; or, with `container`,
// as docker exec in that container sees it.
struct DfFigures {
  std::uint64_t sizeBytes = 0;
  std::uint64_t freeBytes = 0;
};
DfFigures dfFigures(const std::string& out) {
  std::istringstream lines(out);
  std::string line;
  std::string last;
  while (std::getline(lines, line)) {
    last = line;
  }
  std::istringstream fields(last);
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t used = 0;
  std::uint64_t available = 0;
  fields >> name >> size >> used >> available;
  return {size * 1024, available * 1024};
}

// That a figure of the JSON report is within 1% of what df says.
void expectWithinAPercent(const boost::json::value& report,
                          std::string_view key, std::uint64_t df,
                          const std::string& out) {
  ASSERT_TRUE(report.as_object().contains(key)) << key;
  ASSERT_TRUE(report.at(key).is_number()) << key << ": " << out;
  const auto figure = report.at(key).to_number<std::uint64_t>();
  const double difference =
      figure > df ? double(figure - df) : double(df - figure);
  EXPECT_LE(difference, 0.01 * double(df)) << key << ": " << out;
}

// The object of --json's output; null when it is not one line of one JSON
// object.
boost::json::value jsonReport(const std::string& out) {
  boost::system::error_code error;
  boost::json::value report = boost::json::parse(out, error);
  if (error || !report.is_object() || out.find('\n') != out.size() - 1) {
    return nullptr;
  }
  return report;
}

// The local height of a JSON report, as a number.
std::optional<std::uint64_t> jsonHeight(const boost::json::value& report) {
  const boost::json::value* height =
      report.is_object() ? report.as_object().if_contains("localHeight")
                         : nullptr;
  if (height == nullptr || !height->is_string() ||
      !height->as_string().starts_with("0x")) {
    return std::nullopt;
  }
  return std::stoull(std::string(height->as_string().subview(2)), nullptr, 16);
}

TEST_F(RealEngine, StatusReportComparesWithThePublicHost) {
  installSyncOnly();
  const std::regex top(
      "==> ORVO node status\n"
      "    Container:  running \\(Up [^)]+\\)\n" +
      kDiskLine +
      "    RPC:        responding, local height 0x[0-9a-f]+\n"
      "    Validator:  not running as a validator \\(syncing only\\)\n");

  // Far more than the tolerance behind: said by the report, and a failed
  // check, its distance in the JSON.
  writeFile(hostFile("height"), "0xffffff\n");
  const ProgramResult behind = start({"--validator-address", "0xignored"});
  EXPECT_EQ(behind.exitStatus, 0);
  EXPECT_TRUE(std::regex_search(behind.out, top)) << behind.out;
  const std::regex farBehind(
      "    Network:    live network is at 0xffffff -- [0-9]+ blocks behind, "
      "more than the 30 allowed; if it lasts, check: docker logs orvo-node\n" +
      kHints + "$");
  EXPECT_TRUE(std::regex_search(behind.out, farBehind)) << behind.out;
  const ProgramResult check = start({"--status"});
  EXPECT_EQ(check.exitStatus, 3) << check.out;
  EXPECT_TRUE(std::regex_search(check.out, farBehind)) << check.out;
  const ProgramResult far = start({"--json"});
  EXPECT_EQ(far.exitStatus, 3) << far.out;
  const boost::json::value farReport = jsonReport(far.out);
  const std::optional<std::uint64_t> farHeight = jsonHeight(farReport);
  ASSERT_TRUE(farHeight) << far.out;
  EXPECT_EQ(farReport.at("healthy"), false) << far.out;
  EXPECT_EQ(farReport.at("blocksBehind"), 0xffffff - *farHeight) << far.out;
  EXPECT_EQ(farReport.at("maxBehind"), 30) << far.out;
  EXPECT_EQ(start({"--status", "--max-behind", "1000000000"}).exitStatus, 0);

  // The public host answers the node's own height. The node can move on
  // between the two queries of one report, so a few reports are allowed.
  writeFile(hostFile("height"), "follow " + dataDir() + "/height\n");
  ProgramResult inSync;
  for (int report = 0; report < 3; ++report) {
    inSync = start({});
    if (inSync.out.find("IN SYNC") != std::string::npos) {
      break;
    }
  }
  EXPECT_EQ(inSync.exitStatus, 0);
  EXPECT_TRUE(std::regex_search(inSync.out, top)) << inSync.out;
  const std::optional<std::uint64_t> height = reportedHeight(inSync.out);
  ASSERT_TRUE(height) << inSync.out;
  EXPECT_TRUE(inSync.out.ends_with(
      "    Network:    IN SYNC (live network is also at 0x" + hex(*height) +
      ")\n" + kHints))
      << inSync.out;
  // Within the tolerance: healthy.
  const ProgramResult keepingUp = start({"--json"});
  EXPECT_EQ(keepingUp.exitStatus, 0) << keepingUp.out;
  const boost::json::value upReport = jsonReport(keepingUp.out);
  ASSERT_TRUE(upReport.is_object()) << keepingUp.out;
  EXPECT_EQ(upReport.at("healthy"), true) << keepingUp.out;
  ASSERT_TRUE(upReport.at("blocksBehind").is_number()) << keepingUp.out;
  EXPECT_LE(upReport.at("blocksBehind").to_number<std::uint64_t>(), 30U)
      << keepingUp.out;
  // The report only reads.
  EXPECT_EQ(inspect("{{.State.Status}}"), "running");
}

TEST_F(RealEngine, JsonCheckOfARunningThenAStoppedNode) {
  installSyncOnly();
  const ProgramResult first = start({"--json"});
  EXPECT_EQ(first.exitStatus, 0) << first.out;
  const boost::json::value report = jsonReport(first.out);
  ASSERT_TRUE(report.is_object()) << first.out;
  EXPECT_EQ(report.at("healthy"), true) << first.out;
  EXPECT_EQ(report.at("containerRunning"), true) << first.out;
  const std::optional<std::uint64_t> before = jsonHeight(report);
  ASSERT_TRUE(before) << first.out;
  // Both disks as df sees them: the data's where it is bound from, the
  // engine's as the node sees its own root.
  const DfFigures data =
      dfFigures(test::runProgram("/bin/df", {"-Pk", dataDir()}, {}, "/").out);
  const DfFigures engine =
      dfFigures(docker({"exec", "orvo-node", "df", "-Pk", "/"}));
  expectWithinAPercent(report, "dataSizeBytes", data.sizeBytes, first.out);
  expectWithinAPercent(report, "dataFreeBytes", data.freeBytes, first.out);
  expectWithinAPercent(report, "engineSizeBytes", engine.sizeBytes, first.out);
  expectWithinAPercent(report, "engineFreeBytes", engine.freeBytes, first.out);
  EXPECT_EQ(report.at("dataDiskError"), nullptr) << first.out;
  EXPECT_EQ(report.at("engineDiskError"), nullptr) << first.out;
  // A floor above what the data's disk has free: the check fails, saying
  // so.
  const std::uint64_t aboveFree =
      std::min<std::uint64_t>(data.freeBytes / 1'000'000'000 + 2, 100'000);
  const ProgramResult floor =
      start({"--status", "--min-free", std::to_string(aboveFree)});
  EXPECT_EQ(floor.exitStatus, 3) << floor.out;
  EXPECT_NE(floor.out.find("    The disk of " + dataDir() + " has only "),
            std::string::npos)
      << floor.out;

  // The stand-in node moves on by one a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const ProgramResult second = start({"--json"});
  EXPECT_EQ(second.exitStatus, 0) << second.out;
  const std::optional<std::uint64_t> after = jsonHeight(jsonReport(second.out));
  ASSERT_TRUE(after) << second.out;
  EXPECT_GT(*after, *before);

  docker({"stop", "orvo-node"});
  const ProgramResult stopped = start({"--json"});
  EXPECT_EQ(stopped.exitStatus, 3) << stopped.out;
  const boost::json::value down = jsonReport(stopped.out);
  ASSERT_TRUE(down.is_object()) << stopped.out;
  EXPECT_EQ(down.at("healthy"), false) << stopped.out;
  EXPECT_EQ(down.at("dockerRunning"), true) << stopped.out;
  EXPECT_EQ(down.at("containerRunning"), false) << stopped.out;
  EXPECT_EQ(down.at("rpcResponding"), nullptr) << stopped.out;
  EXPECT_EQ(down.at("engineDiskError"), "the node is stopped") << stopped.out;
  EXPECT_TRUE(down.at("dataFreeBytes").is_number()) << stopped.out;
  const ProgramResult status = start({"--status"});
  EXPECT_EQ(status.exitStatus, 3) << status.out;
  EXPECT_TRUE(std::regex_search(
      status.out,
      std::regex("\n    Container:  stopped \\(Exited \\([0-9]+\\) [^)]+\\) -- "
                 "docker start orvo-node starts it again\n"
                 "    Disk:       [0-9]+\\.[0-9] GB free of [0-9]+\\.[0-9] GB "
                 "for the data, unknown \\(the node is stopped\\) in the "
                 "engine's disk\n$")))
      << status.out;
  // The checks only read: the node stays stopped, not reinstalled.
  EXPECT_EQ(inspect("{{.State.Status}}"), "exited");

  // Debian's client pointed at a context that does not exist: the report
  // says so in Docker's words, and the installer starts and waits for
  // nothing.
  std::vector<std::string> noContext = programEnvironment("");
  std::erase_if(noContext, [](const std::string& entry) {
    return entry.starts_with("DOCKER_HOST=");
  });
  noContext.emplace_back("DOCKER_CONTEXT=gone");
  const std::string refusal =
      "docker cannot use its context: unable to resolve docker endpoint: "
      "context \"gone\" does not exist -- list the contexts with 'docker "
      "context ls' and pick one with 'docker context use NAME' (or set "
      "DOCKER_CONTEXT to one of them)";
  const ProgramResult json =
      test::runProgram(PROGRAM_PATH, {"--json"}, noContext, workDir());
  EXPECT_EQ(json.exitStatus, 3) << json.out;
  EXPECT_EQ(jsonReport(json.out).at("dockerError"), boost::json::value(refusal))
      << json.out;
  const ProgramResult install = test::runProgram(
      PROGRAM_PATH, {"--validator-address", "0xa"}, noContext, workDir());
  EXPECT_EQ(install.exitStatus, 1) << install.out;
  EXPECT_TRUE(install.out.ends_with("==> Checking Docker is running...\n" +
                                    refusal + "\n"))
      << install.out;
  EXPECT_EQ(inspect("{{.State.Status}}"), "exited");
}

TEST_F(RealEngine, ValidatorInstallReplacesTheStoppedNodeKeepingItsData) {
  installSyncOnly();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  docker({"stop", "orvo-node"});
  const std::string oldNode = inspect("{{.Id}}");

  // The container stopped, so the program takes the installer road; this
  // docker starts it again at the installer's first look at the program's
  // containers. The installer finds the node running, and leaves it be.
  TempDir wrapper;
  const std::string realDocker = environment("ORVO_TEST_BIN") + "/docker";
  writeScript(wrapper / "docker", "[ \"$1 $2\" != 'ps -a' ] || '" + realDocker +
                                      "' start orvo-node >/dev/null\n"
                                      "exec '" +
                                      realDocker + "' \"$@\"\n");
  const ProgramResult refused =
      start({"--validator-address", "0xAbC123"}, "", wrapper.path());
  EXPECT_EQ(refused.exitStatus, 1) << refused.out;
  EXPECT_TRUE(refused.out.ends_with(
      "'orvo-node' is running: it is a node of orvo-node-installer's, and no "
      "second node may run beside it; stop it (docker stop orvo-node), then "
      "run this again; nothing was changed\n"))
      << refused.out;
  EXPECT_EQ(inspect("{{.Id}} {{.State.Status}}"), oldNode + " running");

  std::this_thread::sleep_for(std::chrono::seconds(2));
  docker({"stop", "orvo-node"});
  const std::uint64_t heightBefore = storedHeight();
  ASSERT_GE(heightBefore, 2U);
  const ProgramResult installed = start({"--validator-address", "0xAbC123"});
  EXPECT_EQ(installed.exitStatus, 0) << installed.out;
  EXPECT_NE(installed.out.find(
                "==> Running as validator 0xAbC123 (make sure it's already "
                "staked 50+ ORVO)\n"),
            std::string::npos)
      << installed.out;
  EXPECT_NE(installed.out.find("==> Node is up."), std::string::npos)
      << installed.out;

  EXPECT_NE(inspect("{{.Id}}"), oldNode);
  EXPECT_EQ(docker({"ps", "-a", "--filter", "id=" + oldNode, "-q"}), "")
      << "the old container is gone";
  EXPECT_EQ(inspect("{{json .Config.Cmd}}"),
            "[" + jsonStrings(syncOptions()) +
                R"(,"--validator-address","0xAbC123"])");

  const ProgramResult report = start({});
  EXPECT_NE(report.out.find("    Validator:  running as 0xAbC123\n"),
            std::string::npos)
      << report.out;
  // The new node went on from the state the old one left in ./data.
  expectHeightWentOn(report.out, heightBefore);
}

TEST_F(RealEngine, ShellSyntaxInTheAddressReachesTheNodeUnchanged) {
  const std::string address = "$(touch " + workDir() +
                              "/ran-here); $(touch /data/ran-there); `id` "
                              "\"a b\" 'c' \\ ; echo >x";
  const ProgramResult installed = start({"--validator-address", address});
  EXPECT_EQ(installed.exitStatus, 0) << installed.out;
  EXPECT_NE(installed.out.find("==> Node is up."), std::string::npos)
      << installed.out;

  std::vector<std::string> expected = syncOptions();
  expected.insert(expected.end(), {"--validator-address", address});
  EXPECT_EQ(nodeArguments(dataDir()), expected);
  EXPECT_FALSE(exists(workDir() + "/ran-here"));
  EXPECT_FALSE(exists(dataDir() + "/ran-there"));
  EXPECT_FALSE(exists(workDir() + "/x"));

  // The report reads the command as Docker keeps it: the whole address.
  const ProgramResult report = start({});
  EXPECT_NE(report.out.find("    Validator:  running as " + address + "\n"),
            std::string::npos)
      << report.out;
}

TEST_F(RealEngine, DockerDesktopPublishesThePorts) {
  // The real engine behind a docker whose "info" says Docker Desktop.
  TempDir wrapper;
  const std::string realDocker = environment("ORVO_TEST_BIN") + "/docker";
  writeScript(wrapper / "docker",
              "if [ \"$1\" = info ]; then\n"
              "  '" +
                  realDocker +
                  "' \"$@\" || exit\n"
                  "  echo ' Operating System: Docker Desktop'\n"
                  "  exit 0\n"
                  "fi\n"
                  "exec '" +
                  realDocker + "' \"$@\"\n");
  const ProgramResult installed = start({}, "\n", wrapper.path());
  EXPECT_EQ(installed.exitStatus, 0) << installed.out;
  // The RPC port answers on the host through the publication.
  EXPECT_NE(installed.out.find("==> Node is up."), std::string::npos)
      << installed.out;
  // ... on this machine's loopback only; the peer port on every address.
  EXPECT_EQ(inspect("{{.HostConfig.NetworkMode}} "
                    "{{json .HostConfig.PortBindings}}"),
            R"(default {"7000/tcp":[{"HostIp":"","HostPort":"17000"}],)"
            R"("8000/tcp":[{"HostIp":"127.0.0.1","HostPort":"8000"}]})");
  const std::string otherAddress = environment("ORVO_TEST_BRIDGE_IP");
  ASSERT_FALSE(otherAddress.empty());
  EXPECT_TRUE(acceptsConnections("127.0.0.1", 8000));
  EXPECT_FALSE(acceptsConnections(otherAddress, 8000));
  EXPECT_TRUE(acceptsConnections(otherAddress, 17000));
  EXPECT_EQ(nodeArguments(dataDir()), syncOptions());

  // The status report reaches the node the same way.
  const ProgramResult report = start({}, "", wrapper.path());
  EXPECT_NE(report.out.find("    RPC:        responding, local height 0x"),
            std::string::npos)
      << report.out;
}

TEST_F(RealEngine, ReinstallFetchesTheNodeAfresh) {
  // The recipe's text is the same on every run; a build from Docker's cache
  // would keep the node program downloaded the first time.
  installSyncOnly();
  EXPECT_EQ(hostRequests(), kDownloadRequest);
  const std::string served = hostFile("quillstan-chain-linux-x86_64");
  const std::string first = sha256(served);
  EXPECT_EQ(docker({"exec", "orvo-node", "sha256sum", "/proc/1/exe"}),
            first + "  /proc/1/exe");

  // A new release on the host: the same program with bytes after its end.
  const std::string release = readFile(served).value_or("");
  ASSERT_FALSE(release.empty());
  writeFile(served, release + "\nrelease 2\n", 0755);
  const std::string second = sha256(served);
  ASSERT_NE(second, first);

  docker({"stop", "orvo-node"});
  installSyncOnly();
  EXPECT_EQ(hostRequests(), kDownloadRequest + kDownloadRequest);
  EXPECT_EQ(docker({"exec", "orvo-node", "sha256sum", "/proc/1/exe"}),
            second + "  /proc/1/exe");
  writeFile(served, release, 0755);
}

TEST_F(RealEngine, NodeBackAfterAnEngineRestartIsReportedNotReplaced) {
  // As after a restart of the Mac: the engine is down when the program
  // looks, and the "open" that launches Docker Desktop brings it back,
  // restoring the node container by itself.
  installSyncOnly();
  const std::string node = inspect("{{.Id}}");
  const std::string control = environment("ORVO_TEST_ENGINE_CONTROL");
  const std::string state = environment("ORVO_TEST_STATE");
  ASSERT_FALSE(control.empty());
  ASSERT_EQ(
      test::runProgram(control, {"engine-stop", state}, {}, "/").exitStatus, 0);
  TempDir bin;
  writeScript(bin / "open",
              "[ \"$*\" = '-a Docker' ] || exit 1\n"
              "exec '" +
                  control + "' engine-start '" + state + "'\n");
  const ProgramResult result = start({}, "0xnever-asked\n", bin.path());
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_TRUE(std::regex_search(
      result.out,
      std::regex("^==> ORVO node installer\n"
                 "==> Checking Docker is running...\n"
                 "Waiting for Docker to come up\\.*\n"
                 "==> ORVO node status\n"
                 "    Container:  running \\(Up [^)]+\\)\n" +
                 kDiskLine +
                 "    RPC:        responding, local height 0x[0-9a-f]+\n"
                 "    Validator:  not running as a validator \\(syncing "
                 "only\\)\n")))
      << result.out;
  EXPECT_TRUE(result.out.ends_with(kHints)) << result.out;
  EXPECT_EQ(result.out.find("Building image"), std::string::npos);
  EXPECT_EQ(inspect("{{.Id}}"), node) << "the same container runs on";
}

TEST_F(RealEngine, DataDirectoryTheEngineCannotSeeIsRefusedBeforeTheOldNode) {
  // The old node, stopped, so that the program takes the installer road.
  installSyncOnly();
  docker({"stop", "orvo-node"});
  const std::string oldNode = inspect("{{.Id}}");
  const std::string heightBefore = readFile(dataDir() + "/height").value_or("");

  // The program in a mount namespace of its own, with a tmpfs over its
  // working directory: it writes ./data and the marker there, while the
  // engine binds the directory it sees (as Colima binds a folder outside
  // the home folder: an empty one in its VM).
  const test::ProgramResult result = test::runProgram(
      "/usr/bin/unshare",
      {"-m", "/bin/sh", "-c",
       "/bin/mount -t tmpfs tmpfs \"$1\" && cd \"$1\" && shift && "
       "exec \"$@\"",
       "sh", workDir(), PROGRAM_PATH, "--validator-address", "0xa"},
      programEnvironment(""), workDir());
  EXPECT_EQ(result.exitStatus, 1) << result.out;
  // cat's words name the marker, whose name is drawn at random.
  const std::string out = std::regex_replace(
      result.out, std::regex(R"(\.orvo-node-installer-check-[0-9a-f]{16})"),
      "<marker>");
  EXPECT_TRUE(out.ends_with(
      "the Docker engine cannot see the data directory " + dataDir() +
      ": a file put there did not show up in a container (docker run failed: "
      "exit status 1 (/bin/cat: /data/<marker>: No such file or directory)); "
      "run this from a directory under your home folder, or share that "
      "directory in the engine's settings\n"))
      << result.out;
  EXPECT_EQ(result.out.find("==> Starting node..."), std::string::npos)
      << result.out;

  // The old node is untouched, and the only container; its data too.
  EXPECT_EQ(inspect("{{.Id}} {{.State.Status}}"), oldNode + " exited");
  EXPECT_EQ(docker({"ps", "-aq", "--no-trunc"}), oldNode);
  EXPECT_EQ(readFile(dataDir() + "/height").value_or(""), heightBefore);
  EXPECT_EQ(checkMarkers(), std::vector<std::string>{});
}

TEST_F(RealEngine, InterruptDuringTheBuildStopsProgramAndBuild) {
  forgetNodeImage();
  writeFile(hostFile("slow"), "");
  TempDir io;
  const UniqueFd out(::open((io / "out").c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  const UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(out.isOpen() && in.isOpen());
  test::ChildSetup child;
  child.path = PROGRAM_PATH;
  child.args = {"--validator-address", "0xa"};
  child.env = programEnvironment("");
  child.cwd = workDir();
  child.in = in.get();
  child.out = out.get();
  child.err = out.get();
  child.ownProcessGroup = true;
  const pid_t pid = test::startChild(child);
  // Bounded waits, loosely: the download is held for 60 s.
  bool downloading = false;
  for (int tick = 0; tick < 1200 && !downloading; ++tick) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    downloading = hostRequests().find(kDownloadRequest) != std::string::npos;
  }
  ASSERT_TRUE(downloading) << readFile(io / "out").value_or("");
  ::kill(-pid, SIGINT);
  const int status = test::waitForChild(pid);
  const std::string output = readFile(io / "out").value_or("");
  EXPECT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) != 0) << output;
  EXPECT_EQ(output.find("==> Starting node..."), std::string::npos) << output;

  // The build's container goes away once the engine sees the client leave.
  std::string running = "?";
  for (int tick = 0; tick < 100 && !running.empty(); ++tick) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    running = docker({"ps", "-aq"});
  }
  EXPECT_EQ(running, "") << "no container left, the build's included";
  EXPECT_EQ(docker({"images", "-q", std::string(imageName)}), "");
}

TEST_F(RealEngine, UpdatesKeepTheValidatorAndTheDataAndNoStaleImage) {
  const ProgramResult installed = start({"--validator-address", "0xAbC123"});
  ASSERT_EQ(installed.exitStatus, 0) << installed.out;
  ASSERT_NE(installed.out.find("==> Node is up."), std::string::npos)
      << installed.out;
  // What the scenarios before left behind.
  docker({"image", "prune", "-f"});
  // What an earlier version's interrupted update would leave: a build of
  // the program's that no tag names; and one of someone else's alike.
  const std::string leftover =
      untaggedImageLabelled(std::string(ownerLabel) + "=0.0.1");
  const std::string strangers = untaggedImageLabelled("org.example.app=1");
  ASSERT_EQ(unusedUntaggedImages(true), leftover + "\n");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::string oldNode = inspect("{{.Id}}");
  const std::uint64_t heightBefore = storedHeight();
  ASSERT_GE(heightBefore, 2U);

  // From a directory that has no data of the node's.
  TempDir elsewhere;
  const ProgramResult updated = startIn(elsewhere.path(), {"--update"});
  EXPECT_EQ(updated.exitStatus, 0) << updated.out;
  EXPECT_NE(updated.out.find("==> Validator: 0xAbC123 (kept)\n==> Data "
                             "directory: " +
                             dataDir() + " (kept)\n"),
            std::string::npos)
      << updated.out;
  EXPECT_TRUE(std::regex_search(
      updated.out,
      std::regex("\n==> Node is up\\. RPC responding on port 8000\\.\n[^]*"
                 "\n==> Updated\\. The node was down for [0-9]+\\.[0-9] s, "
                 "from the old node's stop to the new one's first RPC "
                 "answer\\. The previous node is kept, stopped, as "
                 "'orvo-node-previous'\\.\n$")))
      << updated.out;
  EXPECT_FALSE(exists(elsewhere / "data"));

  // The new node: another container with the same arguments and binding.
  EXPECT_NE(inspect("{{.Id}}"), oldNode);
  std::vector<std::string> validator = syncOptions();
  validator.insert(validator.end(), {"--validator-address", "0xAbC123"});
  EXPECT_EQ(inspect("{{json .Config.Cmd}}"),
            "[" + jsonStrings(validator) + "]");
  EXPECT_EQ(inspect("{{range .Mounts}}{{.Type}} {{.Source}} "
                    "{{.Destination}}{{end}}"),
            "bind " + dataDir() + " /data");
  // The program's mark, and its log in bounds.
  EXPECT_EQ(inspect("{{json .Config.Labels}}"),
            R"({"network.orvo.node-installer":")" +
                std::string(PROGRAM_VERSION) + "\"}");
  EXPECT_EQ(inspect("{{json .HostConfig.LogConfig.Config}}"),
            R"({"max-file":"3","max-size":"32m"})");
  // The old one kept stopped.
  EXPECT_EQ(docker({"inspect", "orvo-node-previous", "--format",
                    "{{.Id}} {{.State.Status}}"}),
            oldNode + " exited");
  // The node went on from the height the old one left in its data.
  const ProgramResult report = start({"--status"});
  EXPECT_EQ(report.exitStatus, 0) << report.out;
  EXPECT_NE(report.out.find("    Validator:  running as 0xAbC123\n"),
            std::string::npos)
      << report.out;
  const std::optional<std::uint64_t> height = reportedHeight(report.out);
  ASSERT_TRUE(height) << report.out;
  EXPECT_GE(*height, heightBefore);

  // Two updates more: one previous node and its image are kept, nothing
  // else. During the first one's build the kept node is started again, on
  // the same data directory: it is stopped before the new node starts.
  for (int update = 0; update < 2; ++update) {
    std::thread startsTheKeptNode;
    if (update == 0) {
      startsTheKeptNode = std::thread([&] {
        for (int wait = 0; wait < 600; ++wait) {
          for (const auto& entry :
               std::filesystem::directory_iterator(tmp_ / "tmp")) {
            if (entry.path().filename().string().starts_with("orvo-node-")) {
              docker({"start", "orvo-node-previous"});
              return;
            }
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
    }
    // Before the second, a tag of the user's own on the kept image: it
    // keeps the image when its node goes.
    std::string keptImage;
    if (update == 1) {
      keptImage =
          docker({"inspect", "orvo-node-previous", "--format", "{{.Image}}"});
      docker({"tag", keptImage, "mine:backup"});
    }
    const ProgramResult again = start({"--update"});
    if (update == 1) {
      EXPECT_EQ(
          docker({"image", "inspect", "--format", "{{.Id}}", "mine:backup"}),
          keptImage);
      docker({"rmi", "mine:backup"});
    }
    if (startsTheKeptNode.joinable()) {
      startsTheKeptNode.join();
      const std::size_t stopped = again.out.find(
          "\n==> Stopping 'orvo-node-previous', which runs too (Docker gives "
          "it up to 60 s)...\n");
      EXPECT_NE(stopped, std::string::npos) << again.out;
      EXPECT_LT(stopped, again.out.find("\n==> Starting node...\n"))
          << again.out;
    }
    EXPECT_EQ(again.exitStatus, 0) << again.out;
    EXPECT_NE(again.out.find("==> Removing the node kept by the last update"),
              std::string::npos)
        << again.out;
    // Only the new node runs on the data directory.
    EXPECT_EQ(docker({"ps", "--format", "{{.Names}}"}), "orvo-node");
  }
  // Three updates in a row leave no image of the program's that none of
  // its containers uses and no tag names; someone else's stays.
  EXPECT_EQ(unusedUntaggedImages(true), "");
  EXPECT_EQ(docker({"image", "inspect", "--format", "{{.Id}}", strangers}),
            strangers);
  docker({"rmi", strangers});
  // Then two updates started together: one updates, the other refuses at
  // once and touches nothing.
  std::vector<ProgramResult> together(2);
  {
    std::vector<test::JoinedThread> runs;
    for (ProgramResult& result : together) {
      runs.emplace_back([&] { result = start({"--update"}); });
    }
  }
  const bool firstWon = together[0].exitStatus == 0;
  const ProgramResult& won = together[firstWon ? 0 : 1];
  const ProgramResult& refused = together[firstWon ? 1 : 0];
  EXPECT_EQ(won.exitStatus, 0) << won.out;
  EXPECT_NE(won.out.find("==> Updated."), std::string::npos) << won.out;
  EXPECT_EQ(refused.exitStatus, 1) << refused.out;
  EXPECT_TRUE(std::regex_match(
      refused.out,
      // Without the process id when it looked before the other wrote it.
      std::regex("another orvo-node-installer( \\(process [0-9]+\\))? is "
                 "changing the node; nothing was changed: run this again "
                 "when it has ended\n")))
      << refused.out;
  // Still one previous node and its image, nothing else.
  EXPECT_EQ(docker({"ps", "-a", "--format", "{{.Names}}"}),
            "orvo-node\norvo-node-previous");
  EXPECT_EQ(unusedUntaggedImages(), "");
  EXPECT_GE(storedHeight(), *height);

  // A validator that dies at start (its launch lacks the peers), with a
  // kept node: updated with the address given, the kept node kept.
  const std::string kept =
      docker({"inspect", "orvo-node-previous", "--format", "{{.Id}}"});
  docker({"rm", "-f", "orvo-node"});
  docker({"run",
          "-d",
          "--name",
          "orvo-node",
          "--platform",
          "linux/amd64",
          "--restart",
          "unless-stopped",
          "--network",
          "host",
          "-v",
          dataDir() + ":/data",
          std::string(imageName),
          "--p2p-port",
          "7000",
          "--rpc-port",
          "8000",
          "--data-dir",
          "/data",
          "--validator-address",
          "0xAbC123"});
  for (int wait = 0; wait < 100 && inspect("{{.RestartCount}}") == "0";
       ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(inspect("{{.RestartCount}}"), "0");
  const ProgramResult restarting =
      start({"--update", "--validator-address", "0xNew"});
  EXPECT_EQ(restarting.exitStatus, 0) << restarting.out;
  EXPECT_NE(restarting.out.find("==> Validator: from 0xAbC123 to 0xNew\n"),
            std::string::npos)
      << restarting.out;
  EXPECT_NE(restarting.out.find("so the node kept by the last update stays "
                                "the one to go back to"),
            std::string::npos)
      << restarting.out;
  EXPECT_EQ(docker({"inspect", "orvo-node-previous", "--format",
                    "{{.Id}} {{.State.Status}}"}),
            kept + " exited");
  EXPECT_NE(inspect("{{json .Config.Cmd}}").find("\"0xNew\""),
            std::string::npos);
  EXPECT_EQ(inspect("{{.State.Status}} {{.RestartCount}}"), "running 0");
  EXPECT_EQ(docker({"ps", "-a", "--format", "{{.Names}}"}),
            "orvo-node\norvo-node-previous");
  EXPECT_EQ(unusedUntaggedImages(), "");
}

TEST_F(RealEngine, ABadReleaseIsUndoneAndTheOldValidatorAnswersAgain) {
  const ProgramResult installed = start({"--validator-address", "0xAbC123"});
  ASSERT_EQ(installed.exitStatus, 0) << installed.out;
  docker({"image", "prune", "-f"});
  const std::string oldNode = inspect("{{.Id}}");
  const std::string oldImage = inspect("{{.Image}}");

  // The host serves a node program that ends at once: the image builds,
  // and the new container dies and restarts under its policy.
  const std::string served = hostFile("quillstan-chain-linux-x86_64");
  const std::string release = readFile(served).value_or("");
  ASSERT_FALSE(release.empty());
  writeFile(served, "#!/bin/sh\necho 'bad release' >&2\nexit 3\n", 0755);
  const ProgramResult updated = start({"--update"});
  writeFile(served, release, 0755);

  EXPECT_EQ(updated.exitStatus, 1) << updated.out;
  EXPECT_EQ(hostRequests(), kDownloadRequest + kDownloadRequest);
  EXPECT_TRUE(std::regex_search(
      updated.out,
      // Debian's engine may refuse to rename a container it is restarting:
      // the release is then undone at the rename, with Docker's reason.
      std::regex("\n==> (the new node is not running steadily: [a-z]+, "
                 "restarted [1-9][0-9]* times\\.|docker rename failed: "
                 "[^\n]*\\.) Putting the old node "
                 "back\\.\\.\\.\nupdate undone: the old node runs again as "
                 "'orvo-node', as before the update\n$")))
      << updated.out;
  // The same container, on its own image, which has the name again.
  EXPECT_EQ(inspect("{{.Id}} {{.Image}} {{.State.Status}}"),
            oldNode + " " + oldImage + " running");
  EXPECT_EQ(docker({"image", "inspect", std::string(imageName), "--format",
                    "{{.Id}}"}),
            oldImage);
  EXPECT_EQ(docker({"ps", "-a", "--format", "{{.Names}}"}), "orvo-node");
  EXPECT_EQ(unusedUntaggedImages(), "");
  // ... and it answers again.
  ProgramResult report;
  for (int attempt = 0; attempt < 20; ++attempt) {
    report = start({"--status"});
    if (report.exitStatus == 0) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_EQ(report.exitStatus, 0) << report.out;
  EXPECT_NE(report.out.find("    Validator:  running as 0xAbC123\n"),
            std::string::npos)
      << report.out;

  // A release that runs, but starts over on an empty data directory of its
  // own: the node program, carried in a script that gives it another one.
  // The old node's chain is made long first, so that the new one's start
  // from 0 is far below half of it.
  docker({"stop", "orvo-node"});
  writeFile(dataDir() + "/height", "1000\n");
  docker({"start", "orvo-node"});
  const std::string startsOver =
      "#!/bin/sh\n"
      "mkdir -p /tmp/empty\n"
      "for a; do shift; [ \"$p\" = --data-dir ] && a=/tmp/empty; "
      "set -- \"$@\" \"$a\"; p=$a; done\n"
      "tail -c +SKIP \"$0\" > /tmp/node && chmod 755 /tmp/node && "
      "exec /tmp/node \"$@\"\n";
  // SKIP becomes the binary's first byte, in four digits (tail takes
  // leading zeros), so that the script keeps its length.
  std::string skip = std::to_string(startsOver.size() + 1);
  skip.insert(0, 4 - std::min<std::size_t>(skip.size(), 4), '0');
  const std::string header =
      std::regex_replace(startsOver, std::regex("SKIP"), skip);
  ASSERT_EQ(header.size(), startsOver.size()) << header;
  writeFile(served, header + release, 0755);
  // Killed once the new node has its name: the next update, which finishes
  // this one, holds the new node to the old one's height all the same.
  TempDir wrapper;
  const std::string realDocker = environment("ORVO_TEST_BIN") + "/docker";
  writeScript(wrapper / "docker",
              "'" + realDocker +
                  "' \"$@\"; status=$?\n"
                  "[ \"$1 $3\" != 'rename orvo-node' ] || kill -KILL $PPID\n"
                  "exit $status\n");
  const ProgramResult killed = start({"--update"}, "", wrapper.path());
  writeFile(served, release, 0755);
  ASSERT_EQ(killed.signal, SIGKILL) << killed.out;
  const ProgramResult overStarted = start({"--update"});
  EXPECT_NE(overStarted.out.find("==> The last update did not finish (it "
                                 "stopped at its step \"renaming\")"),
            std::string::npos)
      << overStarted.out;
  EXPECT_EQ(overStarted.exitStatus, 1) << overStarted.out;
  EXPECT_TRUE(std::regex_search(
      overStarted.out,
      std::regex("\n==> The new node is at height 0x[0-9a-f]+, below half "
                 "of 0x[0-9a-f]+, the old node's last height: it does not "
                 "see the old node's chain\\. Putting the old node "
                 "back\\.\\.\\.\nupdate undone: the old node runs again as "
                 "'orvo-node', as before the update\n$")))
      << overStarted.out;
  EXPECT_EQ(inspect("{{.Id}} {{.Image}} {{.State.Status}}"),
            oldNode + " " + oldImage + " running");
  EXPECT_EQ(unusedUntaggedImages(), "");
  // The old validator answers again, from its own chain.
  for (int attempt = 0; attempt < 20; ++attempt) {
    report = start({"--status"});
    if (report.exitStatus == 0) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_EQ(report.exitStatus, 0) << report.out;
  EXPECT_NE(report.out.find("    Validator:  running as 0xAbC123\n"),
            std::string::npos)
      << report.out;
  const std::optional<std::uint64_t> height = reportedHeight(report.out);
  ASSERT_TRUE(height) << report.out;
  EXPECT_GE(*height, 1000U);
}

TEST_F(RealEngine, RollbackBringsThePreviousNodeBack) {
  const ProgramResult installed = start({"--validator-address", "0xAbC123"});
  ASSERT_EQ(installed.exitStatus, 0) << installed.out;
  docker({"image", "prune", "-f"});
  const std::string oldNode = inspect("{{.Id}}");
  const std::string oldImage = inspect("{{.Image}}");
  const ProgramResult updated = start({"--update"});
  ASSERT_EQ(updated.exitStatus, 0) << updated.out;
  const std::string newImage = inspect("{{.Image}}");
  ASSERT_NE(newImage, oldImage);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::uint64_t heightBefore = storedHeight();

  const ProgramResult back = start({"--rollback"});
  EXPECT_EQ(back.exitStatus, 0) << back.out;
  EXPECT_TRUE(back.out.ends_with(
      "==> The previous node runs again as 'orvo-node': validator 0xAbC123, "
      "data directory " +
      dataDir() + ".\n"))
      << back.out;
  // The same container under its name, on its own image, which has the
  // name again; the newer node and its image gone.
  EXPECT_EQ(inspect("{{.Id}} {{.Image}} {{.State.Status}}"),
            oldNode + " " + oldImage + " running");
  EXPECT_EQ(docker({"ps", "-a", "--format", "{{.Names}}"}), "orvo-node");
  EXPECT_EQ(docker({"image", "inspect", std::string(imageName), "--format",
                    "{{.Id}}"}),
            oldImage);
  EXPECT_EQ(docker({"images", "-q", "--no-trunc", "--filter",
                    "reference=" + std::string(imageName)}),
            oldImage);
  EXPECT_EQ(unusedUntaggedImages(), "");
  // The node goes on from the height the newer one left in the data.
  const ProgramResult report = start({"--status"});
  EXPECT_EQ(report.exitStatus, 0) << report.out;
  expectHeightWentOn(report.out, heightBefore);

  // A container of the user's own as orvo-node-previous, from an image of
  // theirs, binding a directory of theirs at /data: neither the update nor
  // the rollback touches it, its image or the node.
  const std::string own = tmp_ / "own";
  std::filesystem::create_directory(own);
  docker({"tag", "debian:bookworm-slim", "mine:own"});
  docker({"run", "-d", "--name", "orvo-node-previous", "-v", own + ":/data",
          "mine:own", "sleep", "1000"});
  const std::string theirs = docker(
      {"inspect", "orvo-node-previous", "--format", "{{.Id}} {{.Image}}"});
  const std::string node = inspect("{{.Id}} {{.Image}}");
  for (const std::string road : {"--update", "--rollback"}) {
    const ProgramResult refused = start({road});
    EXPECT_EQ(refused.exitStatus, 1) << road << "\n" << refused.out;
    EXPECT_TRUE(refused.out.ends_with(
        "the 'orvo-node-previous' container was not made by "
        "orvo-node-installer (its image is mine:own): rename it aside "
        "(docker rename orvo-node-previous another-name) or remove it "
        "(docker rm -f orvo-node-previous), then run this again; nothing "
        "was changed\n"))
        << road << "\n"
        << refused.out;
    EXPECT_EQ(docker({"inspect", "orvo-node-previous", "--format",
                      "{{.Id}} {{.Image}} {{.State.Status}}"}),
              theirs + " running")
        << road;
    EXPECT_EQ(inspect("{{.Id}} {{.Image}} {{.State.Status}}"),
              node + " running")
        << road;
  }
  EXPECT_EQ(docker({"image", "inspect", "mine:own", "--format", "{{.Id}}"}),
            theirs.substr(theirs.find(' ') + 1));
  docker({"rm", "-f", "orvo-node-previous"});
  docker({"rmi", "mine:own"});

  // A rollback killed at its removal of the node it went back from, past
  // its point of no return: the next update finishes it, and updates the
  // node the user went back to.
  ASSERT_EQ(start({"--update"}).exitStatus, 0);
  TempDir wrapper;
  const std::string realDocker = environment("ORVO_TEST_BIN") + "/docker";
  writeScript(wrapper / "docker",
              "[ \"$1\" != rm ] || { kill -KILL $PPID; exit 1; }\n"
              "exec '" +
                  realDocker + "' \"$@\"\n");
  const ProgramResult killed = start({"--rollback"}, "", wrapper.path());
  ASSERT_EQ(killed.signal, SIGKILL) << killed.out;
  ASSERT_EQ(inspect("{{.Id}} {{.State.Status}}"), oldNode + " running");
  const ProgramResult finished = start({"--update"});
  EXPECT_EQ(finished.exitStatus, 0) << finished.out;
  EXPECT_NE(finished.out.find("==> The last rollback did not finish (it "
                              "stopped at its step \"removing\"), past its "
                              "point of no return"),
            std::string::npos)
      << finished.out;
  EXPECT_EQ(docker({"inspect", "orvo-node-previous", "--format",
                    "{{.Id}} {{.State.Status}}"}),
            oldNode + " exited");
  const std::string finishedNode = inspect("{{.Id}}");
  EXPECT_EQ(docker({"ps", "-a", "--format", "{{.Names}}"}),
            "orvo-node\norvo-node-previous");
  EXPECT_EQ(unusedUntaggedImages(), "");

  // The kept node started by hand (Docker Desktop's Start button) once the
  // node is stopped: the installer refuses before it asks or builds, and
  // the one node on the data directory stays the only one.
  docker({"stop", "orvo-node"});
  docker({"start", "orvo-node-previous"});
  const ProgramResult beside = start({"--validator-address", "0xAbC123"});
  EXPECT_EQ(beside.exitStatus, 1) << beside.out;
  EXPECT_TRUE(beside.out.ends_with(
      "==> Checking Docker is running...\n'orvo-node-previous' is running: "
      "it is a node of orvo-node-installer's, and no second node may run "
      "beside it; stop it (docker stop orvo-node-previous), then run this "
      "again; nothing was changed\n"))
      << beside.out;
  EXPECT_EQ(docker({"ps", "--format", "{{.Names}}"}), "orvo-node-previous");
  EXPECT_EQ(inspect("{{.Id}} {{.State.Status}}"), finishedNode + " exited");
  docker({"stop", "orvo-node-previous"});
  docker({"start", "orvo-node"});
}

// Last, as it leaves the engine without the node image.
TEST_F(RealEngine, FailingDownloadEndsInBuildFailure) {
  forgetNodeImage();
  withdrawDownload();
  const ProgramResult result = start({"--validator-address", "0xa"});
  EXPECT_EQ(result.exitStatus, 1);
  // The engine colours each byte a build step writes to its standard error.
  const std::string plain =
      std::regex_replace(result.out, std::regex("\x1b\\[[0-9]*m"), "");
  EXPECT_TRUE(std::regex_search(
      plain, std::regex("==> Building image...\n[\\s\\S]*"
                        "curl: \\(22\\) The requested URL returned error: 404"
                        "\ndocker build failed: exit status [1-9][0-9]*\n$")))
      << plain;
  EXPECT_EQ(hostRequests(), kDownloadRequest);
  EXPECT_EQ(docker({"ps", "-aq", "--filter", "name=^orvo-node$"}), "");
  EXPECT_EQ(docker({"images", "-q", std::string(imageName)}), "");
}

}  // namespace
}  // namespace orvo
