#include "command_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "deadline.hpp"
#include "spawn_platform.hpp"
#include "unique_fd.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace orvo {

namespace {

enum class ChildOutput {
  Terminal,    // our own standard output and error
  SharedPipe,  // both streams on one pipe
  StdoutPipe,  // standard output on a pipe, standard error discarded
  TwoPipes,    // each stream on a pipe of its own
  Discarded,   // both streams on the null device
};

constexpr const char* kNullDevice = "/dev/null";

std::string quoted(std::string_view text) {
  std::string out = "\"";
  out += text;
  out += '"';
  return out;
}

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
    return false;
  }
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Lower-case words for the signals a child may end by. Numbers differ
// between systems, hence a switch rather than a table.
std::string signalName(int signal) {
  switch (signal) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGXCPU:
      return "cpu time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    case SIGVTALRM:
      return "virtual timer expired";
    case SIGPROF:
      return "profiling timer expired";
    case SIGSYS:
      return "bad system call";
    default:
      return "signal " + std::to_string(signal);
  }
}

CommandOutcome outcomeOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) {
    const int status = WEXITSTATUS(waitStatus);
    if (status == 0) {
      return {};
    }
    return Error{"exit status " + std::to_string(status)};
  }
  if (WIFSIGNALED(waitStatus)) {
    std::string text = "signal: " + signalName(WTERMSIG(waitStatus));
    if (WCOREDUMP(waitStatus)) {
      text += " (core dumped)";
    }
    return Error{text};
  }
  return Error{"ended in an unknown way (wait status " +
               std::to_string(waitStatus) + ")"};
}

// Owners of the spawn set-up records.
struct FileActions {
  posix_spawn_file_actions_t actions{};
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  FileActions(FileActions&&) = delete;
  FileActions& operator=(FileActions&&) = delete;
};

struct SpawnAttributes {
  posix_spawnattr_t attributes{};
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  SpawnAttributes(SpawnAttributes&&) = delete;
  SpawnAttributes& operator=(SpawnAttributes&&) = delete;
};

struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

// Moves a fresh descriptor above the standard streams. dup2 onto the same
// number keeps close-on-exec set, so a pipe end that landed on 1 or 2
// (because we were started with those closed) would vanish in the child.
int aboveStandardStreams(int fd) {
  if (fd > STDERR_FILENO) {
    return fd;
  }
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int savedErrno = errno;
  ::close(fd);
  errno = savedErrno;
  return moved;
}

std::optional<Pipe> makePipe() {
  std::array<int, 2> ends{};
  if (makeCloseOnExecPipe(ends) != 0) {
    return std::nullopt;
  }
  Pipe pipe{UniqueFd(aboveStandardStreams(ends[0])),
            UniqueFd(aboveStandardStreams(ends[1]))};
  if (!pipe.readEnd.isOpen() || !pipe.writeEnd.isOpen()) {
    return std::nullopt;
  }
  return pipe;
}

// Sets up the child's standard streams; returns 0 or an error number.
// `outWriteEnd` is the pipe of standard output (of both streams for
// SharedPipe), `errWriteEnd` that of standard error for TwoPipes.
int addStreamActions(posix_spawn_file_actions_t& actions, ChildOutput output,
                     int outWriteEnd, int errWriteEnd) {
  const auto openNullDevice = [&actions](int fd, int openFlags) {
    return posix_spawn_file_actions_addopen(&actions, fd, kNullDevice,
                                            openFlags, 0);
  };
  const auto duplicate = [&actions](int from, int to) {
    return posix_spawn_file_actions_adddup2(&actions, from, to);
  };
  if (const int error = openNullDevice(STDIN_FILENO, O_RDONLY)) {
    return error;
  }
  switch (output) {
    case ChildOutput::Terminal:
      return 0;
    case ChildOutput::SharedPipe:
      if (const int error = duplicate(outWriteEnd, STDOUT_FILENO)) {
        return error;
      }
      return duplicate(outWriteEnd, STDERR_FILENO);
    case ChildOutput::StdoutPipe:
      if (const int error = duplicate(outWriteEnd, STDOUT_FILENO)) {
        return error;
      }
      return openNullDevice(STDERR_FILENO, O_WRONLY);
    case ChildOutput::TwoPipes:
      if (const int error = duplicate(outWriteEnd, STDOUT_FILENO)) {
        return error;
      }
      return duplicate(errWriteEnd, STDERR_FILENO);
    case ChildOutput::Discarded:
      if (const int error = openNullDevice(STDOUT_FILENO, O_WRONLY)) {
        return error;
      }
      return duplicate(STDOUT_FILENO, STDERR_FILENO);
  }
  return EINVAL;
}

// Whether SIGPIPE was at its default when the program started; see
// setUpSignals(). The runner's own tests never call that, and then children
// get the default.
bool sigpipeStartedDefault = true;

// Children get the signal dispositions and mask we were started with: a
// SIGHUP ignored under nohup, or a SIGINT ignored in a background job, is the
// user's choice and stays so. Only SIGPIPE, which we ignore for our own
// writes, goes back to the default when that is how we found it.
int addSignalSettings(posix_spawnattr_t& attributes, short flags) {
  if (sigpipeStartedDefault) {
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (const int error =
            posix_spawnattr_setsigdefault(&attributes, &defaults)) {
      return error;
    }
    flags = static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF);
  }
  return posix_spawnattr_setflags(&attributes, flags);
}

// One pipe being read, and what came through it so far.
struct Capture {
  UniqueFd readEnd;
  std::string text;
};

using Deadline = std::optional<SteadyTime>;

bool deadlinePassed(const Deadline& deadline) {
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

// How long poll may wait: for ever without a deadline, else until it.
int pollTimeout(const Deadline& deadline) {
  if (!deadline) {
    return -1;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        *deadline - std::chrono::steady_clock::now())
                        .count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Reads every pipe until each has reached its end (or failed), or until
// `deadline`. With two, poll says which has bytes: reading one to its end
// first would leave a child blocked on the other, full, and the first would
// never end.
void readToEnd(std::span<Capture> captures, const Deadline& deadline) {
  std::array<char, 65536> buffer{};
  std::array<pollfd, 2> polled{};
  const std::size_t count = std::min(captures.size(), polled.size());
  while (true) {
    bool anyOpen = false;
    for (std::size_t i = 0; i < count; ++i) {
      // poll passes over a negative descriptor: a pipe already done.
      polled.at(i) = pollfd{captures[i].readEnd.get(), POLLIN, 0};
      anyOpen = anyOpen || captures[i].readEnd.isOpen();
    }
    if (!anyOpen) {
      return;
    }
    const int ready = ::poll(polled.data(), count, pollTimeout(deadline));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0 || (ready == 0 && deadlinePassed(deadline))) {
      break;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (polled.at(i).revents == 0 || !captures[i].readEnd.isOpen()) {
        continue;
      }
      // Readable, at its end or in error: this read does not block.
      const ssize_t got =
          ::read(captures[i].readEnd.get(), buffer.data(), buffer.size());
      if (got > 0) {
        captures[i].text.append(buffer.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        captures[i].readEnd.reset();
      }
    }
  }
  // Closing our ends now means a child still writing gets a broken pipe
  // instead of blocking forever should a read have failed.
  for (Capture& capture : captures) {
    capture.readEnd.reset();
  }
}

// The child's wait status, or an error when it cannot be had (never taken
// for a clean exit). Under a deadline, a child still running at it is
// killed first, and the error is `pastDeadline`.
Expected<int> waitFor(pid_t pid, const std::string& path,
                      const Deadline& deadline, const Error& pastDeadline) {
  const auto couldNotWait = [&] {
    return Error{"could not wait for " + quoted(path) + ": " +
                 std::strerror(errno)};
  };
  int status = 0;
  if (deadline) {
    // A pause short enough to add nothing a user notices to a quick child.
    constexpr std::chrono::milliseconds pause{10};
    while (true) {
      const pid_t ended = ::waitpid(pid, &status, WNOHANG);
      if (ended == pid) {
        return status;
      }
      if (ended < 0 && errno != EINTR) {
        return couldNotWait();
      }
      if (deadlinePassed(deadline)) {
        break;
      }
      std::this_thread::sleep_for(pause);
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        return couldNotWait();
      }
    }
    return pastDeadline;
  }
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return couldNotWait();
    }
  }
  return status;
}

Error pastRunDeadline(const std::string& path) {
  return Error{quoted(path) + " was ended at the time limit of this run"};
}

// A child that was started and not yet waited for: its pid, the program's
// path, and the pipes still to be read.
struct StartedChild {
  pid_t pid = -1;
  std::string path;
  std::vector<Capture> captures;
};

// Starts the child, its streams set up for `output`; an error when it
// cannot be started (or the run's deadline has passed).
Expected<StartedChild> spawnChild(std::string_view name,
                                  const ArgumentList& args,
                                  ChildOutput output) {
  Expected<std::string> path = findProgram(name);
  if (!path) {
    return path.error();
  }
  if (deadlinePassed(currentDeadline())) {
    return Error{quoted(path.value()) +
                 " not started: the time limit of this run has passed"};
  }
  const auto couldNotStart = [&](int error) {
    return Error{"could not start " + quoted(path.value()) + ": " +
                 std::strerror(error)};
  };

  std::optional<Pipe> outPipe;
  std::optional<Pipe> errPipe;
  if (output == ChildOutput::SharedPipe || output == ChildOutput::StdoutPipe ||
      output == ChildOutput::TwoPipes) {
    outPipe = makePipe();
    if (!outPipe) {
      return couldNotStart(errno);
    }
  }
  if (output == ChildOutput::TwoPipes) {
    errPipe = makePipe();
    if (!errPipe) {
      return couldNotStart(errno);
    }
  }

  FileActions actions;
  SpawnAttributes attributes;
  short flags = 0;
  int error = addStreamActions(actions.actions, output,
                               outPipe ? outPipe->writeEnd.get() : -1,
                               errPipe ? errPipe->writeEnd.get() : -1);
  if (error == 0) {
    error = closeOtherDescriptorsInChild(actions.actions, flags);
  }
  if (error == 0) {
    error = addSignalSettings(attributes.attributes, flags);
  }
  if (error != 0) {
    return couldNotStart(error);
  }

  // The child's argv: the bare name, then the list; posix_spawn wants
  // mutable strings.
  std::vector<std::string> argvStrings{std::string(name)};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argvStrings.size() + 1);
  for (std::string& arg : argvStrings) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  pid_t pid = -1;
  error = ::posix_spawn(&pid, path.value().c_str(), &actions.actions,
                        &attributes.attributes, argv.data(), environ);
  if (error != 0) {
    return couldNotStart(error);
  }

  // The child has its own copies of the write ends now; ours must go, or a
  // pipe never reaches its end.
  StartedChild started{pid, std::move(path).value(), {}};
  for (std::optional<Pipe>* pipe : {&outPipe, &errPipe}) {
    if (*pipe) {
      (*pipe)->writeEnd.reset();
      started.captures.push_back(Capture{std::move((*pipe)->readEnd), {}});
    }
  }
  return started;
}

// Reads the child's pipes and waits for it, within `deadline`: past it the
// child is killed and the outcome is `pastDeadline`. Standard output's text
// is `out` (both streams' for SharedPipe); `err` is set for TwoPipes only.
CapturedStreams collectChild(StartedChild& child, const Deadline& deadline,
                             const Error& pastDeadline) {
  // Every pipe is read to its end before the wait: a child with more than a
  // pipe's buffer to write would block.
  readToEnd(child.captures, deadline);
  CapturedStreams result;
  if (!child.captures.empty()) {
    result.out = std::move(child.captures.front().text);
  }
  if (child.captures.size() > 1) {
    result.err = std::move(child.captures.back().text);
  }
  const Expected<int> waitStatus =
      waitFor(child.pid, child.path, deadline, pastDeadline);
  child.pid = -1;
  if (waitStatus) {
    result.outcome = outcomeOf(waitStatus.value());
  } else {
    result.outcome = waitStatus.error();
  }
  return result;
}

CapturedStreams execute(std::string_view name, const ArgumentList& args,
                        ChildOutput output) {
  Expected<StartedChild> started = spawnChild(name, args, output);
  if (!started) {
    return {"", "", started.error()};
  }
  StartedChild child = std::move(started).value();
  return collectChild(child, currentDeadline(), pastRunDeadline(child.path));
}

}  // namespace

void setUpSignals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction started {};
  if (::sigaction(SIGPIPE, &ignore, &started) == 0) {
    sigpipeStartedDefault = started.sa_handler != SIG_IGN;
  }
  // With SIGCHLD ignored the system reaps children by itself, and no wait
  // could tell how one ended.
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  (void)::sigaction(SIGCHLD, &standard, nullptr);
}

Expected<std::string> findProgram(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (isExecutableFile(path)) {
      return path;
    }
    return Error{quoted(name) + ": no such executable file"};
  }
  const char* searchPath = std::getenv("PATH");
  if (searchPath == nullptr || *searchPath == '\0') {
    return Error{quoted(name) + " not found: PATH is unset or empty"};
  }
  std::string_view entries(searchPath);
  while (true) {
    const std::size_t colon = entries.find(':');
    const std::string_view entry = entries.substr(0, colon);
    const std::string directory = entry.empty() ? "." : std::string(entry);
    std::string candidate = directory + "/";
    candidate += name;
    if (isExecutableFile(candidate)) {
      if (directory.front() != '/') {
        return Error{quoted(name) + " found as " + quoted(candidate) +
                     " through a relative PATH entry; not started"};
      }
      return candidate;
    }
    if (colon == std::string_view::npos) {
      break;
    }
    entries.remove_prefix(colon + 1);
  }
  return Error{quoted(name) + " not found on the search path (PATH)"};
}

CommandOutcome run(std::string_view name, const ArgumentList& args) {
  return execute(name, args, ChildOutput::Terminal).outcome;
}

CapturedRun runQuiet(std::string_view name, const ArgumentList& args) {
  CapturedStreams result = execute(name, args, ChildOutput::SharedPipe);
  return {std::move(result.out), std::move(result.outcome)};
}

CapturedRun runQuietStdout(std::string_view name, const ArgumentList& args) {
  CapturedStreams result = execute(name, args, ChildOutput::StdoutPipe);
  return {std::move(result.out), std::move(result.outcome)};
}

CapturedStreams runQuietApart(std::string_view name, const ArgumentList& args) {
  return execute(name, args, ChildOutput::TwoPipes);
}

CommandOutcome runSilent(std::string_view name, const ArgumentList& args) {
  return execute(name, args, ChildOutput::Discarded).outcome;
}

// What a background run holds: the started child, or why it did not start,
// and when its limit ends.
struct BackgroundRun::State {
  std::optional<StartedChild> child;  // nullopt when it did not start
  Error startError;
  Deadline deadline;
  Error pastDeadline;
};

BackgroundRun::BackgroundRun() = default;
BackgroundRun::BackgroundRun(BackgroundRun&& other) noexcept = default;
BackgroundRun& BackgroundRun::operator=(BackgroundRun&& other) noexcept {
  if (this != &other) {
    abandon();
    state_ = std::move(other.state_);
  }
  return *this;
}
BackgroundRun::~BackgroundRun() { abandon(); }

void BackgroundRun::abandon() {
  if (!state_ || !state_->child || state_->child->pid < 0) {
    return;
  }
  StartedChild& child = *state_->child;
  child.captures.clear();  // a child still writing gets a broken pipe
  ::kill(child.pid, SIGKILL);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  child.pid = -1;
}

BackgroundRun BackgroundRun::start(std::string_view name,
                                   const ArgumentList& args,
                                   std::chrono::milliseconds limit,
                                   bool bothStreams) {
  const SteadyTime ownEnd = std::chrono::steady_clock::now() + limit;
  BackgroundRun run;
  run.state_ = std::make_unique<State>();
  State& state = *run.state_;
  Expected<StartedChild> started =
      spawnChild(name, args,
                 bothStreams ? ChildOutput::TwoPipes : ChildOutput::StdoutPipe);
  if (!started) {
    state.startError = started.error();
    return run;
  }
  state.child = std::move(started).value();
  state.deadline = ownEnd;
  const std::string& path = state.child->path;
  const Deadline runDeadline = currentDeadline();
  if (runDeadline && *runDeadline < ownEnd) {
    state.deadline = runDeadline;
    state.pastDeadline = pastRunDeadline(path);
  } else {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    state.pastDeadline = Error{quoted(path) + " did not end within " +
                               std::to_string(seconds) + " s"};
  }
  return run;
}

BackgroundRun startQuietStdout(std::string_view name, const ArgumentList& args,
                               std::chrono::milliseconds limit) {
  return BackgroundRun::start(name, args, limit, false);
}

BackgroundRun startQuietApart(std::string_view name, const ArgumentList& args,
                              std::chrono::milliseconds limit) {
  return BackgroundRun::start(name, args, limit, true);
}

CapturedStreams BackgroundRun::finish(BackgroundRun& run) {
  if (!run.state_) {
    return {"", "", Error{"no program was started"}};
  }
  State& state = *run.state_;
  if (!state.child) {
    CapturedStreams failed{"", "", state.startError};
    run.state_.reset();
    return failed;
  }
  CapturedStreams result =
      collectChild(*state.child, state.deadline, state.pastDeadline);
  run.state_.reset();
  return result;
}

CapturedRun collect(BackgroundRun& run) {
  CapturedStreams result = BackgroundRun::finish(run);
  return {std::move(result.out), std::move(result.outcome)};
}

CapturedStreams collectApart(BackgroundRun& run) {
  return BackgroundRun::finish(run);
}

}  // namespace orvo
