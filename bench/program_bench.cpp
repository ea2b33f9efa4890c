// Measures the built program as a whole, inside network and mount
// namespaces of its own (127.0.0.1:8000 and the public host on 443 are
// stand-in endpoints there; the machine's Docker, network and files are never
// touched), with the instant docker and open on PATH. Needs root.
//
//   program_bench cost PROGRAM TOOL RUNS
//       A full status report and a full install, RUNS times each, against
//       the same calls of the children and the same JSON-RPC exchanges made
//       alone, interleaved round by round so that load drifts hit all alike.
//   program_bench waits PROGRAM TOOL
//       The three waits, once each: 20 readiness attempts against a refusing
//       port and against a black hole (an iptables DROP rule for port 8000 in
//       the namespace), and the 60-attempt Docker wait with an engine that
//       never answers.
//   program_bench exec COMMAND...
//       Runs COMMAND there, with both endpoints up and a running container
//       faked: the instant tools first on PATH (ORVO_BENCH_BIN names their
//       directory). For hyperfine. TOOL is taken from INSTANT_TOOL.
//
// Figures are printed as "name value" lines, times in milliseconds.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "node_rpc.hpp"
#include "private_network.hpp"
#include "rpc_test_server.hpp"
#include "settings.hpp"
#include "test_support.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

using Clock = std::chrono::steady_clock;
using orvo::test::RpcServerOptions;
using orvo::test::RpcTestServer;
using orvo::test::TempDir;
using Strings = std::vector<std::string>;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start)
      .count();
}

double msOf(const timeval& t) {
  return static_cast<double>(t.tv_sec) * 1e3 +
         static_cast<double>(t.tv_usec) / 1e3;
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  return n == 0 ? 0
                : (n % 2 == 1 ? samples[n / 2]
                              : (samples[n / 2 - 1] + samples[n / 2]) / 2);
}

std::vector<char*> pointers(Strings& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

struct Child {
  double wallMs = 0;
  double cpuMs = 0;    // user + system, with its waited-for children
  long maxRssKiB = 0;  // the largest of it and its children
  int status = -1;
  std::string out;  // standard output, when captured
  std::vector<std::pair<double, std::size_t>> arrivals;  // ms, bytes so far
};

// Runs `path` with `argv` and exactly `env`, standard input on the null
// device, standard error thrown away, standard output thrown away or
// captured with the time each piece arrived.
Child runChild(const std::string& path, Strings argv, Strings env,
               bool capture) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::array<int, 2> ends{-1, -1};
  if (capture && ::pipe2(ends.data(), O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args = pointers(argv);
  std::vector<char*> envp = pointers(env);
  Child child;
  const Clock::time_point start = Clock::now();
  pid_t pid = -1;
  const int error = posix_spawn(&pid, path.c_str(), &actions, nullptr,
                                args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (ends[1] >= 0) {
    ::close(ends[1]);
    std::array<char, 4096> buffer{};
    ssize_t got = 0;
    while (error == 0 &&
           (got = ::read(ends[0], buffer.data(), buffer.size())) > 0) {
      child.out.append(buffer.data(), static_cast<std::size_t>(got));
      child.arrivals.emplace_back(msSince(start), child.out.size());
    }
    ::close(ends[0]);
  }
  if (error != 0) {
    return child;
  }
  rusage usage{};
  int status = 0;
  ::wait4(pid, &status, 0, &usage);
  child.wallMs = msSince(start);
  child.cpuMs = msOf(usage.ru_utime) + msOf(usage.ru_stime);
  child.maxRssKiB = usage.ru_maxrss;
  child.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return child;
}

// When the text `marker` had fully arrived, in ms from the start.
std::optional<double> arrivalOf(const Child& child, const std::string& marker) {
  const std::size_t at = child.out.find(marker);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  for (const auto& [ms, bytes] : child.arrivals) {
    if (bytes >= at + marker.size()) {
      return ms;
    }
  }
  return std::nullopt;
}

// The stand-in endpoints and the directories a run of the program needs.
struct Stage {
  std::string program;
  TempDir fakes;
  TempDir home;

  Stage(std::string programPath, const std::string& tool)
      : program(programPath.empty()
                    ? programPath
                    : std::filesystem::absolute(programPath).string()) {
    std::filesystem::create_directories(fakes / "bin");
    std::filesystem::create_directories(home / "work");
    std::filesystem::create_directories(home / "tmp");
    for (const char* name : {"docker", "open"}) {
      std::filesystem::create_symlink(std::filesystem::absolute(tool),
                                      fakes / "bin/" + name);
    }
  }
  std::string bin() const { return fakes / "bin"; }

  Strings env(const Strings& extra) const {
    Strings env{"PATH=" + bin(), "HOME=" + home.path(), "PWD=" + home / "work",
                "TMPDIR=" + home / "tmp"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  Child runProgram(const Strings& extraEnv, bool capture = false) const {
    return runChild(program, {program}, env(extraEnv), capture);
  }
};

RpcServerOptions endpoint(int port, bool tls) {
  RpcServerOptions options;
  options.port = port;
  options.body = R"({"jsonrpc":"2.0","id":1,"result":"0x1a2b"})";
  if (tls) {
    options.certFile = orvo::test::privateNetworkCertificates().serverCert;
    options.keyFile = orvo::test::privateNetworkCertificates().serverKey;
  }
  return options;
}

const std::string kRunningContainer =
    "INSTANT_TOOL_CONTAINER_STATUS=Up 3 minutes";

// The calls the program makes on one road, from the instant tools' log.
std::vector<Strings> callsOf(const Stage& stage, Strings extraEnv) {
  const std::string log = stage.home / "calls";
  extraEnv.push_back("INSTANT_TOOL_LOG=" + log);
  stage.runProgram(extraEnv);
  std::vector<Strings> calls;
  std::istringstream lines(orvo::test::readFile(log).value_or(""));
  std::filesystem::remove(log);
  for (std::string line; std::getline(lines, line);) {
    Strings call;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '\t');) {
      call.push_back(field);
    }
    calls.push_back(call);
  }
  return calls;
}

void measureRoad(const std::string& road, const Stage& stage,
                 const Strings& extraEnv, int runs) {
  const std::vector<Strings> calls = callsOf(stage, extraEnv);
  // The JSON-RPC exchanges of this road, made alone by the same client code.
  std::vector<std::pair<std::string, std::function<void()>>> exchanges;
  if (road == "status") {
    exchanges = {
        {"local height", [] { (void)orvo::blockHeight(orvo::localRpcUrl()); }},
        {"live height", [] { (void)orvo::blockHeight(orvo::liveRpcUrl()); }}};
  } else {
    exchanges = {{"readiness attempt", [] {
                    orvo::ReadinessClient client;
                    (void)orvo::readinessProbe(client, orvo::localRpcUrl());
                  }}};
  }
  std::vector<double> programWall;
  std::vector<double> programCpu;
  long maxRss = 0;
  std::vector<std::vector<double>> childWall(calls.size());
  std::vector<std::vector<double>> childCpu(calls.size());
  std::vector<std::vector<double>> exchangeWall(exchanges.size());
  for (int round = -1; round < runs; ++round) {  // round -1 warms up
    const Child run = stage.runProgram(extraEnv);
    if (run.status != 0) {
      std::printf("%s.error program exit %d\n", road.c_str(), run.status);
      return;
    }
    if (round >= 0) {
      programWall.push_back(run.wallMs);
      programCpu.push_back(run.cpuMs);
      maxRss = std::max(maxRss, run.maxRssKiB);
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const std::string path = stage.bin() + "/" + calls[i][0];
      const Child child = runChild(path, calls[i], stage.env(extraEnv), false);
      if (round >= 0) {
        childWall[i].push_back(child.wallMs);
        childCpu[i].push_back(child.cpuMs);
      }
    }
    for (std::size_t i = 0; i < exchanges.size(); ++i) {
      const Clock::time_point start = Clock::now();
      exchanges[i].second();
      if (round >= 0) {
        exchangeWall[i].push_back(msSince(start));
      }
    }
  }
  double childrenWall = 0;
  double childrenCpu = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    std::string shown;
    for (const std::string& arg : calls[i]) {
      shown += (shown.empty() ? "" : " ") + arg;
    }
    std::printf("%s.child %.3f %s\n", road.c_str(), median(childWall[i]),
                shown.c_str());
    childrenWall += median(childWall[i]);
    childrenCpu += median(childCpu[i]);
  }
  double exchangesWall = 0;
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    std::printf("%s.exchange %.3f %s\n", road.c_str(), median(exchangeWall[i]),
                exchanges[i].first.c_str());
    exchangesWall += median(exchangeWall[i]);
  }
  const double wall = median(programWall);
  const double cpu = median(programCpu);
  std::printf("%s.runs %d\n", road.c_str(), runs);
  std::printf("%s.wall %.3f\n", road.c_str(), wall);
  std::printf("%s.children_wall %.3f\n", road.c_str(), childrenWall);
  std::printf("%s.exchanges_wall %.3f\n", road.c_str(), exchangesWall);
  std::printf("%s.own_wall %.3f\n", road.c_str(),
              wall - childrenWall - exchangesWall);
  std::printf("%s.cpu %.3f\n", road.c_str(), cpu);
  std::printf("%s.children_cpu %.3f\n", road.c_str(), childrenCpu);
  std::printf("%s.own_cpu %.3f\n", road.c_str(), cpu - childrenCpu);
  std::printf("%s.max_rss_kib %ld\n", road.c_str(), maxRss);
}

int cost(const std::string& program, const std::string& tool, int runs) {
  const Stage stage(program, tool);
  const RpcTestServer local(endpoint(8000, false));
  const RpcTestServer live(endpoint(443, true));
  if (::chdir((stage.home / "work").c_str()) != 0) {
    return 1;
  }
  // What any start of the program costs before it does anything: the
  // process and its shared libraries (libcurl's among them), with --version.
  std::vector<double> startWall;
  std::vector<double> startCpu;
  long startRss = 0;
  for (int round = -1; round < runs; ++round) {
    const Child start = runChild(stage.program, {stage.program, "--version"},
                                 stage.env({}), false);
    if (round >= 0) {
      startWall.push_back(start.wallMs);
      startCpu.push_back(start.cpuMs);
      startRss = std::max(startRss, start.maxRssKiB);
    }
  }
  std::printf("start.wall %.3f\nstart.cpu %.3f\nstart.max_rss_kib %ld\n",
              median(startWall), median(startCpu), startRss);
  measureRoad("status", stage, {kRunningContainer}, runs);
  measureRoad("install", stage, {}, runs);
  return 0;
}

bool iptables(const std::string& action) {
  const Child child = runChild("/usr/sbin/iptables",
                               {"iptables", action, "INPUT", "-p", "tcp",
                                "--dport", "8000", "-j", "DROP"},
                               {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, false);
  return child.status == 0;
}

void reportWait(const std::string& name, const Child& run,
                const std::string& from, const std::string& to,
                double nominalMs) {
  const std::optional<double> begin = arrivalOf(run, from);
  const std::optional<double> end = arrivalOf(run, to);
  if (!begin || !end) {
    std::printf("%s.error markers missing in: %s\n", name.c_str(),
                run.out.c_str());
    return;
  }
  const double took = *end - *begin;
  std::printf("%s.ms %.1f\n", name.c_str(), took);
  std::printf("%s.nominal_ms %.0f\n", name.c_str(), nominalMs);
  std::printf("%s.deviation_percent %.3f\n", name.c_str(),
              (took - nominalMs) / nominalMs * 100);
}

int waits(const std::string& program, const std::string& tool) {
  const Stage stage(program, tool);
  if (::chdir((stage.home / "work").c_str()) != 0) {
    return 1;
  }
  const std::string readinessFrom = "==> Waiting for RPC to come up...\n";
  const std::string readinessTo = "==> Container 'orvo-node' is running.";
  reportWait("readiness_refused", stage.runProgram({}, true), readinessFrom,
             readinessTo, 20 * 1000.0);
  if (!iptables("-A")) {
    std::printf("readiness_black_hole.error iptables failed\n");
  } else {
    reportWait("readiness_black_hole", stage.runProgram({}, true),
               readinessFrom, readinessTo, 20 * 3000.0);
    iptables("-D");
  }
  reportWait(
      "docker_wait", stage.runProgram({"INSTANT_TOOL_ENGINE_DOWN=1"}, true),
      "Waiting for Docker to come up", "Docker never came up", 60 * 1000.0);
  return 0;
}

int exec(int argc, char** argv, const std::string& tool) {
  const Stage stage("", tool);
  const RpcTestServer local(endpoint(8000, false));
  const RpcTestServer live(endpoint(443, true));
  const char* path = std::getenv("PATH");
  ::setenv("PATH",
           (stage.bin() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  ::setenv("ORVO_BENCH_BIN", stage.bin().c_str(), 1);
  ::setenv("INSTANT_TOOL_CONTAINER_STATUS", "Up 3 minutes", 1);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
    std::perror(argv[0]);
    return 127;
  }
  (void)argc;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // Before any thread starts: namespaces are per thread.
  const std::string why =
      orvo::test::enterPrivateNetwork(std::string(orvo::publicHost));
  if (!why.empty()) {
    std::fprintf(stderr, "program_bench: no private network: %s\n",
                 why.c_str());
    return 1;
  }
  if (mode == "cost" && argc == 5) {
    return cost(argv[2], argv[3], std::atoi(argv[4]));
  }
  if (mode == "waits" && argc == 4) {
    return waits(argv[2], argv[3]);
  }
  const char* tool = std::getenv("INSTANT_TOOL");
  if (mode == "exec" && argc > 2 && tool != nullptr) {
    return exec(argc - 2, argv + 2, tool);
  }
  std::fprintf(stderr,
               "usage: program_bench cost PROGRAM TOOL RUNS | waits PROGRAM "
               "TOOL | exec COMMAND... (with INSTANT_TOOL set)\n");
  return 2;
}
