// Measures the built program as a whole, inside network and mount
// namespaces of its own (127.0.0.1:8000 and the public host on 443 are
// stand-in endpoints there, the public host's CA is trusted the way the
// system trusts its own; the machine's Docker, network and files are never
// touched), with the instant docker and open on PATH. Needs root.
//
//   program_bench cost PROGRAM TOOL YARDSTICK RUNS
//       The start alone (--version), then a full status report and a full
//       install, RUNS rounds each. A round runs the program and the shell
//       yardstick (sh YARDSTICK) as a pair, one after the other, the order
//       swapped every round, then every call of a child the program made,
//       replayed alone, and every JSON-RPC exchange it made, made alone by
//       the same client code in this warm process: the floor under the
//       program. Interleaved so that load drifts hit all of them alike.
//
// Figures are printed as "name value" lines, times in milliseconds.

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "node_rpc.hpp"
#include "private_network.hpp"
#include "rpc_test_server.hpp"
#include "settings.hpp"
#include "test_support.hpp"

namespace {

using orvo::test::RpcServerOptions;
using orvo::test::RpcTestServer;
using orvo::test::TempDir;
using Strings = std::vector<std::string>;

double monotonicMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e3 +
         static_cast<double>(now.tv_nsec) / 1e6;
}

double cpuMsOfThisProcess() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 +
         static_cast<double>(now.tv_nsec) / 1e6;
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
  int status = -1;     // the exit status; -1 for a signal or no start
  std::string out;     // standard output, when captured
};

// Runs `path` with `argv` and exactly `env`, standard input on the null
// device, standard error thrown away, standard output thrown away or
// captured.
//
// The bench's own, not the tests' test::runProgram, because what it times
// is the child: from posix_spawn to the child's reaping, with its CPU time
// and peak memory from wait4, which runProgram does not report.
// runProgram also makes a temporary directory and files for the child's
// input and output and forks this whole process; timed with the child,
// that would count as the program's cost.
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
  const double start = monotonicMs();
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
    }
    ::close(ends[0]);
  }
  if (error != 0) {
    return child;
  }
  rusage usage{};
  int status = 0;
  ::wait4(pid, &status, 0, &usage);
  child.wallMs = monotonicMs() - start;
  child.cpuMs = msOf(usage.ru_utime) + msOf(usage.ru_stime);
  child.maxRssKiB = usage.ru_maxrss;
  child.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return child;
}

// The stand-in endpoints and the directories a run of the program needs.
struct Stage {
  std::string program;
  TempDir fakes;
  TempDir home;

  Stage(const std::string& programPath, const std::string& tool)
      : program(std::filesystem::absolute(programPath).string()) {
    std::filesystem::create_directories(fakes / "bin");
    std::filesystem::create_directories(home / "work");
    std::filesystem::create_directories(home / "tmp");
    // The node's data, on a file system of its own whose figures nothing
    // else moves, so that the program and the yardstick report the same.
    std::filesystem::create_directories(home / "data");
    if (::mount("tmpfs", (home / "data").c_str(), "tmpfs", 0, "size=16g") !=
        0) {
      std::perror("program_bench: mount tmpfs");
    }
    for (const char* name : {"docker", "open"}) {
      std::filesystem::create_symlink(std::filesystem::absolute(tool),
                                      fakes / "bin/" + name);
    }
  }
  ~Stage() { ::umount2((home / "data").c_str(), MNT_DETACH); }
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  Stage(Stage&&) = delete;
  Stage& operator=(Stage&&) = delete;
  std::string bin() const { return fakes / "bin"; }

  // The instant tools first on PATH; the system's after them for the
  // yardstick's sh, curl and the rest.
  Strings env(const Strings& extra) const {
    // The state directory under the stage's home; the version is the
    // yardstick's, for the label it gives the containers.
    Strings env{"PATH=" + bin() + ":/usr/bin:/bin",
                "HOME=" + home.path(),
                "XDG_STATE_HOME=" + home / "state",
                "PWD=" + home / "work",
                "TMPDIR=" + home / "tmp",
                "ORVO_VERSION=" + std::string(orvo::programVersion),
                "INSTANT_TOOL_DATA_DIR=" + home / "data"};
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

// The calls of docker and open a run of `path` makes, from the instant
// tools' log.
std::vector<Strings> callsOf(const Stage& stage, const std::string& path,
                             const Strings& argv, Strings extraEnv) {
  const std::string log = stage.home / "calls";
  extraEnv.push_back("INSTANT_TOOL_LOG=" + log);
  runChild(path, argv, stage.env(extraEnv), false);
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

// Whether two runs made the same calls, the names drawn at random (the
// temporary build directory, the data directory check's marker) aside. The
// report asks the node's facts beside its docker ps, and later df in the
// node beside its other questions, and the log holds those in whichever
// order they began: from the facts on, the calls are compared as a set.
bool sameCalls(std::vector<Strings> a, std::vector<Strings> b) {
  for (std::vector<Strings>* calls : {&a, &b}) {
    auto sideBySide =
        std::find_if(calls->begin(), calls->end(), [](const Strings& call) {
          return std::any_of(call.begin(), call.end(), [](const auto& arg) {
            return arg.find("\"binds\":") != std::string::npos;
          });
        });
    // The report's docker ps may have begun first.
    if (sideBySide != calls->end() && sideBySide - calls->begin() > 1 &&
        (sideBySide - 1)->size() > 1 && (sideBySide - 1)->at(1) == "ps") {
      --sideBySide;
    }
    std::sort(sideBySide, calls->end());
    for (Strings& call : *calls) {
      for (std::string& arg : call) {
        for (const char* random : {"/orvo-node-", "/.orvo-node-installer-"}) {
          const std::size_t at = arg.find(random);
          if (at != std::string::npos) {
            arg.erase(at);
          }
        }
      }
    }
  }
  return a == b;
}

struct Exchange {
  std::string name;
  std::function<bool()> make;  // true when it got its answer
};

std::vector<Exchange> exchangesOf(const std::string& road) {
  if (road == "status") {
    return {{"local height",
             [] { return orvo::blockHeight(orvo::localRpcUrl()).hasValue(); }},
            {"live height",
             [] { return orvo::blockHeight(orvo::liveRpcUrl()).hasValue(); }}};
  }
  return {{"readiness attempt", [] {
             orvo::ReadinessClient client;
             return orvo::readinessProbe(client, orvo::localRpcUrl());
           }}};
}

// Whether a run lasted as long as the pause after a failed attempt of one of
// the install's waits (the engine, the node's readiness): one that did has
// most likely waited, and its time is the pause's, not the road's.
bool paused(const Child& run) {
  return run.wallMs >=
         std::chrono::duration<double, std::milli>(orvo::waitPause).count();
}

struct Samples {
  std::vector<double> wall;
  std::vector<double> cpu;
};

void printRoadFigures(const std::string& road, int runs, const Samples& program,
                      long maxRss, const Samples& yardstick,
                      const std::vector<double>& ratios) {
  const char* r = road.c_str();
  std::printf("%s.runs %d\n", r, runs);
  std::printf("%s.wall %.3f\n", r, median(program.wall));
  std::printf("%s.cpu %.3f\n", r, median(program.cpu));
  std::printf("%s.max_rss_kib %ld\n", r, maxRss);
  std::printf("%s.yardstick_wall %.3f\n", r, median(yardstick.wall));
  std::printf("%s.yardstick_cpu %.3f\n", r, median(yardstick.cpu));
  std::printf("%s.ratio %.3f\n", r, median(ratios));
  std::printf("%s.ratio_min %.3f\n", r,
              *std::min_element(ratios.begin(), ratios.end()));
  std::printf("%s.ratio_max %.3f\n", r,
              *std::max_element(ratios.begin(), ratios.end()));
}

bool measureRoad(const std::string& road, const Stage& stage,
                 const std::string& yardstick, const Strings& extraEnv,
                 int runs) {
  const std::vector<Strings> calls =
      callsOf(stage, stage.program, {stage.program}, extraEnv);
  const std::vector<Exchange> exchanges = exchangesOf(road);
  const char* r = road.c_str();
  std::printf(
      "%s.same_calls %s\n", r,
      sameCalls(calls, callsOf(stage, "/bin/sh", {"sh", yardstick}, extraEnv))
          ? "yes"
          : "no");
  Samples program;
  Samples script;
  std::vector<double> ratios;
  long maxRss = 0;
  std::vector<Samples> childSamples(calls.size());
  std::vector<Samples> exchangeSamples(exchanges.size());
  for (int round = -1; round < runs; ++round) {  // round -1 warms up
    const bool warmUp = round < 0;
    // The pair, its order swapped every round.
    std::array<Child, 2> pair;
    for (int i = 0; i < 2; ++i) {
      const bool programNow = (round + i) % 2 == 0;
      Child& run = pair.at(programNow ? 0 : 1);
      run = programNow ? stage.runProgram(extraEnv, warmUp)
                       : runChild("/bin/sh", {"sh", yardstick},
                                  stage.env(extraEnv), warmUp);
    }
    if (pair[0].status != 0 || pair[1].status != 0) {
      std::printf("%s.error exit %d (program), %d (yardstick)\n", r,
                  pair[0].status, pair[1].status);
      return false;
    }
    if (paused(pair[0]) || paused(pair[1])) {
      std::printf(
          "%s.error a pause's length: %.0f ms (program), %.0f ms (yardstick)\n",
          r, pair[0].wallMs, pair[1].wallMs);
      return false;
    }
    if (warmUp) {
      std::printf("%s.same_output %s\n", r,
                  pair[0].out == pair[1].out ? "yes" : "no");
    } else {
      program.wall.push_back(pair[0].wallMs);
      program.cpu.push_back(pair[0].cpuMs);
      script.wall.push_back(pair[1].wallMs);
      script.cpu.push_back(pair[1].cpuMs);
      ratios.push_back(pair[0].wallMs / pair[1].wallMs);
      maxRss = std::max(maxRss, pair[0].maxRssKiB);
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const std::string path = stage.bin() + "/" + calls[i][0];
      const Child child = runChild(path, calls[i], stage.env(extraEnv), false);
      if (!warmUp) {
        childSamples[i].wall.push_back(child.wallMs);
        childSamples[i].cpu.push_back(child.cpuMs);
      }
    }
    for (std::size_t i = 0; i < exchanges.size(); ++i) {
      const double cpuStart = cpuMsOfThisProcess();
      const double start = monotonicMs();
      if (!exchanges[i].make()) {
        std::printf("%s.error %s failed alone\n", r, exchanges[i].name.c_str());
        return false;
      }
      if (!warmUp) {
        exchangeSamples[i].wall.push_back(monotonicMs() - start);
        exchangeSamples[i].cpu.push_back(cpuMsOfThisProcess() - cpuStart);
      }
    }
  }
  double floorWall = 0;
  double floorCpu = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    std::string shown;
    for (const std::string& arg : calls[i]) {
      shown += (shown.empty() ? "" : " ") + arg;
    }
    std::printf("%s.child %.3f %.3f %s\n", r, median(childSamples[i].wall),
                median(childSamples[i].cpu), shown.c_str());
    floorWall += median(childSamples[i].wall);
    floorCpu += median(childSamples[i].cpu);
  }
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    std::printf("%s.exchange %.3f %.3f %s\n", r,
                median(exchangeSamples[i].wall), median(exchangeSamples[i].cpu),
                exchanges[i].name.c_str());
    floorWall += median(exchangeSamples[i].wall);
    floorCpu += median(exchangeSamples[i].cpu);
  }
  printRoadFigures(road, runs, program, maxRss, script, ratios);
  std::printf("%s.floor_wall %.3f\n", r, floorWall);
  std::printf("%s.floor_cpu %.3f\n", r, floorCpu);
  std::printf("%s.own_wall %.3f\n", r, median(program.wall) - floorWall);
  std::printf("%s.own_cpu %.3f\n", r, median(program.cpu) - floorCpu);
  return true;
}

int cost(const std::string& programPath, const std::string& tool,
         const std::string& yardstick, int runs) {
  if (runs < 1) {
    return 2;
  }
  const Stage stage(programPath, tool);
  const std::string script = std::filesystem::absolute(yardstick).string();
  const RpcTestServer local(endpoint(8000, false));
  const RpcTestServer live(endpoint(443, true));
  if (::chdir((stage.home / "work").c_str()) != 0) {
    return 1;
  }
  // What any start of the program costs before it does anything: the
  // process and its shared libraries (libcurl's among them), with --version.
  Samples start;
  long startRss = 0;
  for (int round = -1; round < runs; ++round) {
    const Child run = runChild(stage.program, {stage.program, "--version"},
                               stage.env({}), false);
    if (round >= 0) {
      start.wall.push_back(run.wallMs);
      start.cpu.push_back(run.cpuMs);
      startRss = std::max(startRss, run.maxRssKiB);
    }
  }
  std::printf("start.wall %.3f\nstart.cpu %.3f\nstart.max_rss_kib %ld\n",
              median(start.wall), median(start.cpu), startRss);
  const bool measured =
      measureRoad("status", stage, script, {kRunningContainer}, runs) &&
      measureRoad("install", stage, script, {}, runs);
  return measured ? 0 : 1;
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
  if (mode == "cost" && argc == 6) {
    return cost(argv[2], argv[3], argv[4], std::atoi(argv[5]));
  }
  std::fprintf(stderr,
               "usage: program_bench cost PROGRAM TOOL YARDSTICK RUNS\n");
  return 2;
}
