#pragma once

// Starting outside programs (docker, open). A program is named bare and
// looked up on the search path; each element of the argument list reaches it
// as one argument, unchanged: no shell is involved. The child's standard
// input is the null device, it inherits our environment and working
// directory, and no descriptor of ours beyond its three standard streams.
// Children get the signal dispositions and mask the program was started
// with, except SIGPIPE (see setUpSignals). Every call blocks until the child
// has ended; none has a time limit of its own, but under a deadline
// (deadline.hpp) no child is started past it and one still running at it
// is killed, its outcome an error saying so. A child that cannot be waited for
// is an error, never a success. The runner never prints and never ends the
// process: every failure is an error outcome for the caller to judge.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "expected.hpp"

namespace orvo {

using ArgumentList = std::vector<std::string>;

// Success when the program was found, started and ended on its own with exit
// status 0. Otherwise an error: "exit status N"; "signal: killed" (or
// "terminated", "interrupt", ...), with " (core dumped)" when the child left
// a core; or a text saying the program was not found or failed to start.
using CommandOutcome = Expected<void>;

struct CapturedRun {
  std::string text;  // What the child wrote, unchanged; may be empty.
  CommandOutcome outcome;
};

// Called once, first thing in main: ignores SIGPIPE for our own writes
// (remembering how it was set, so that children get it back as they would
// have had it), and takes SIGCHLD back from ignored, without which no child
// could be waited for.
void setUpSignals();

// The file that running `name` would start: the first entry of PATH (split
// at ':'; an empty entry means the current directory) whose entry/name
// exists, following symbolic links, is not a directory and is executable
// under our effective user and group. An error when PATH is unset or empty,
// when no entry holds such a file, or when the first that does is a relative
// entry (empty, "." or any other): then nothing must be started, even if a
// later entry holds the name too.
Expected<std::string> findProgram(std::string_view name);

// The child writes to our own standard output and error (a terminal stays a
// terminal to it).
CommandOutcome run(std::string_view name, const ArgumentList& args);

// Both of the child's output streams go to one pipe, read to its end (until
// the child and everything it started that shares the pipe have closed it),
// so the text holds both streams in the order written. The text is returned
// with every outcome.
CapturedRun runQuiet(std::string_view name, const ArgumentList& args);

// Like runQuiet, but only the child's standard output is captured; its
// standard error goes to the null device.
CapturedRun runQuietStdout(std::string_view name, const ArgumentList& args);

struct CapturedStreams {
  std::string out;  // What the child wrote to its standard output, unchanged.
  std::string err;  // What it wrote to its standard error, unchanged.
  CommandOutcome outcome;
};

// Like runQuiet, but each of the child's output streams on a pipe of its
// own, both read to their ends, so the two texts come back apart (and the
// order between them is lost). Both are returned with every outcome.
CapturedStreams runQuietApart(std::string_view name, const ArgumentList& args);

// All of the child's output goes to the null device.
CommandOutcome runSilent(std::string_view name, const ArgumentList& args);

// A child that runs beside the program's other work, its standard output
// on a pipe (its standard error to the null device, or on a pipe of its own
// for startQuietApart), collected later. Its output must fit a pipe's
// buffer until then, or it waits for the collect.
// The one owner of the child: destroyed uncollected, it kills and reaps it.
class BackgroundRun {
 public:
  BackgroundRun();
  BackgroundRun(BackgroundRun&& other) noexcept;
  BackgroundRun& operator=(BackgroundRun&& other) noexcept;
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;
  ~BackgroundRun();

 private:
  struct State;
  friend BackgroundRun startQuietStdout(std::string_view name,
                                        const ArgumentList& args,
                                        std::chrono::milliseconds limit);
  friend BackgroundRun startQuietApart(std::string_view name,
                                       const ArgumentList& args,
                                       std::chrono::milliseconds limit);
  friend CapturedRun collect(BackgroundRun& run);

  // The same with each of the child's output streams on a pipe of its own,
  // both returned as runQuietApart returns them.
  BackgroundRun startQuietApart(std::string_view name, const ArgumentList& args,
                                std::chrono::milliseconds limit);
  CapturedStreams collectApart(BackgroundRun& run);
  friend CapturedStreams collectApart(BackgroundRun& run);
  static BackgroundRun start(std::string_view name, const ArgumentList& args,
                             std::chrono::milliseconds limit, bool bothStreams);
  static CapturedStreams finish(BackgroundRun& run);
  void abandon();
  std::unique_ptr<State> state_;
};

// Starts `name` with `args` and returns at once. `limit` bounds the run
// from now: a child still running that long after its start is killed when
// collected, its outcome the error "\"PATH\" did not end within N s" (N the
// limit in whole seconds). The run's deadline (deadline.hpp), when sooner,
// bounds it too, as it bounds every child.
BackgroundRun startQuietStdout(std::string_view name, const ArgumentList& args,
                               std::chrono::milliseconds limit);

// Reads the child's output to its end and waits for it, within its limit:
// what runQuietStdout would have returned. A child that could not be
// started gives that error here. A run is collected once; again, or a run
// never started, is an error.
CapturedRun collect(BackgroundRun& run);

// The same with each of the child's output streams on a pipe of its own,
// both returned as runQuietApart returns them.
BackgroundRun startQuietApart(std::string_view name, const ArgumentList& args,
                              std::chrono::milliseconds limit);
CapturedStreams collectApart(BackgroundRun& run);

}  // namespace orvo
