// Capture throughput of runQuiet, from 1 MiB to 1 GiB of child output,
// against cat reading the same kind of pipe from the same writer (its output
// thrown away). Both include the writer's own cost, so the difference is the
// reading side: runQuiet keeps every byte in memory, cat keeps none.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "command_runner.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

// A child with `in` and `out` as its standard input and output (-1: the
// null device); returns its pid or -1.
pid_t spawnWith(std::vector<std::string> argv, int in, int out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                     O_RDONLY, 0);
  }
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                     O_WRONLY, 0);
  }
  std::vector<char*> args;
  for (std::string& arg : argv) {
    args.push_back(arg.data());
  }
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) !=
      0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool waitedOk(pid_t pid) {
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

void captureWithRunQuiet(benchmark::State& state) {
  const std::string size = std::to_string(state.range(0));
  for (auto _ : state) {
    const orvo::CapturedRun run = orvo::runQuiet(EMIT_BYTES_PATH, {size});
    if (!run.outcome || run.text.size() != std::stoull(size)) {
      state.SkipWithError("short or failed capture");
      break;
    }
    benchmark::DoNotOptimize(run.text.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void catReadingThePipe(benchmark::State& state) {
  const std::string size = std::to_string(state.range(0));
  for (auto _ : state) {
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
      state.SkipWithError("no pipe");
      break;
    }
    const pid_t writer = spawnWith({EMIT_BYTES_PATH, size}, -1, ends[1]);
    const pid_t reader = spawnWith({"/bin/cat"}, ends[0], -1);
    ::close(ends[0]);
    ::close(ends[1]);
    if (!waitedOk(writer) || !waitedOk(reader)) {
      state.SkipWithError("writer or cat failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

}  // namespace

BENCHMARK(captureWithRunQuiet)
    ->RangeMultiplier(4)
    ->Range(kMiB, 1024 * kMiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(catReadingThePipe)
    ->RangeMultiplier(4)
    ->Range(kMiB, 1024 * kMiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
