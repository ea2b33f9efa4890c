#pragma once

// Helpers shared by the tests: temporary directories, environment and
// working-directory changes undone at scope end, files, the fake programs,
// and running the built program as a black box.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orvo::test {

// What a test allows on top of one of the program's limits (settings.hpp)
// for start-up and a loaded machine: a wait bounded by L is checked as
// ending before L + limitMargin.
inline constexpr std::chrono::milliseconds limitMargin{2000};

// `limit` in seconds, for comparing with a measured time.
inline double secondsOf(std::chrono::milliseconds limit) {
  return std::chrono::duration<double>(limit).count();
}

// `limit` + limitMargin, in seconds: what a wait bounded by `limit` must end
// before.
inline double secondsWithin(std::chrono::milliseconds limit) {
  return secondsOf(limit + limitMargin);
}

// The start of libcurl's words for a transfer ended by `limit`: it names
// the milliseconds it waited ("timed out after 4001 milliseconds"), which
// begin with the limit's whole seconds.
inline std::string timedOutAfter(std::chrono::milliseconds limit) {
  return "timed out after " +
         std::to_string(
             std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

// A fresh directory under the system's temporary location, removed with
// everything in it at scope end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&&) = delete;
  TempDir& operator=(TempDir&&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const {
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable until scope end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ScopedEnv(ScopedEnv&&) = delete;
  ScopedEnv& operator=(ScopedEnv&&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Changes the working directory until scope end.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& path);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;
  ScopedCwd(ScopedCwd&&) = delete;
  ScopedCwd& operator=(ScopedCwd&&) = delete;

 private:
  std::string saved_;
};

// Points descriptor `fd` (standard output, say) at the file `path`,
// created or truncated, until scope end.
class ScopedRedirect {
 public:
  ScopedRedirect(int fd, const std::string& path);
  ~ScopedRedirect();
  ScopedRedirect(const ScopedRedirect&) = delete;
  ScopedRedirect& operator=(const ScopedRedirect&) = delete;
  ScopedRedirect(ScopedRedirect&&) = delete;
  ScopedRedirect& operator=(ScopedRedirect&&) = delete;

 private:
  int fd_;
  int saved_;
};

void writeFile(const std::string& path, const std::string& content,
               int mode = 0644);
// The whole file, or nullopt when it cannot be read.
std::optional<std::string> readFile(const std::string& path);
bool exists(const std::string& path);
// Gives `path` and everything in it, symbolic links themselves rather than
// what they name, to the user and group `owner` (a number no account needs
// to have); throws when it cannot, as without root.
void chownTree(const std::string& path, uid_t owner);
// `path` and everything in it, one line per entry, sorted: its path below
// `path` ("." for itself), owner and permission bits, links not followed;
// for holding a tree to what it was.
std::string treeOf(const std::string& path);

// A temporary location for the checks of who may swap it: <parent>/loc, and
// with `throughLink` the link <parent>/link to it.
struct LocationSetup {
  mode_t parentMode = 0700;
  uid_t parentOwner = 0;
  mode_t mode = 0700;
  uid_t owner = 0;
  bool throughLink = false;
};
// Makes it under the directory `parent` (created here) and returns the
// location as TMPDIR names it: the link, or loc itself. Throws when it
// cannot, as without root.
std::string makeTemporaryLocation(const std::string& parent,
                                  const LocationSetup& setup);

// The image recipe the installer must write for the download host `host`,
// byte for byte: the one copy of that contract in the tests.
std::string expectedDockerfile(std::string_view host);

// A shell script at `path` that runs `body` (POSIX sh).
void writeScript(const std::string& path, const std::string& body);

// A scenario for the fake programs (see tests/support/fake-tool): a
// directory whose bin/ holds fakes of the named programs. Put binDir() on
// PATH to use them.
class FakeTools {
 public:
  explicit FakeTools(std::initializer_list<std::string> programs = {"docker",
                                                                    "open"});

  const std::string& dir() const { return dir_.path(); }
  std::string binDir() const { return dir_ / "bin"; }

  // `script` answers every call with `key` ("docker.info", "open", ...).
  void answer(const std::string& key, const std::string& script) const;
  // `script` answers the call-th call (from 1) with `key`.
  void answerCall(const std::string& key, int call,
                  const std::string& script) const;
  // One line per call, in order: "docker [ps] [--filter] ...". The report's
  // question of the node's facts, asked beside its docker ps, comes right
  // after it.
  std::vector<std::string> calls() const;
  // The first call whose line starts with `command` ("docker [run]"), or
  // "<no call: ...>" naming it when none does; a test then fails on the
  // comparison and shows which call was missing.
  std::string call(const std::string& command) const;

 private:
  TempDir dir_;
};

// A fake docker that keeps an engine's state between calls
// (tests/support/fake-engine): containers with their names, states and
// launch arguments, and images with their tags. It takes the place of the
// docker of `tools`, recording each call in the same log and taking the
// same answers (an answer that fails a call changes nothing).
class FakeEngine {
 public:
  explicit FakeEngine(const FakeTools& tools);

  // The fake run with `args`, neither recorded nor answered: a test's own
  // look at the engine, or a change to it. Its standard output.
  std::string docker(const std::vector<std::string>& args) const;
  // Everything the engine holds, as lines of text to compare.
  std::string state() const;
  // What each container that "docker run -d" launches does from now on:
  // "runs", "exits", "restarts", "flickers", "gone" or "unstartable" (see
  // fake-engine).
  void newContainerWill(const std::string& behaviour) const;
  // The same for each container that "docker start" starts.
  void startedContainerWill(const std::string& behaviour) const;

 private:
  std::string dir_;
};

// A child to start: `path` with `args` after it, nothing through a shell.
struct ChildSetup {
  std::string path;
  std::vector<std::string> args;  // after argv[0], which is `path`
  // "NAME=value" entries, exactly; none: this process's environment.
  std::optional<std::vector<std::string>> env;
  std::string cwd;  // empty: this process's
  // Descriptors that become the child's 0, 1 and 2; inheritChild keeps
  // this process's, closedInChild leaves the child without one.
  int in = inheritChild;
  int out = inheritChild;
  int err = inheritChild;
  bool ownProcessGroup = false;  // as a shell gives a foreground job

  static constexpr int inheritChild = -1;
  static constexpr int closedInChild = -2;
};

// Starts the child and returns its process id; throws when it cannot fork.
// A child that cannot set itself up or exec ends with status 127.
int startChild(const ChildSetup& child);
// Waits for the child, resuming after EINTR; its raw wait status.
int waitForChild(int pid);

// What current docker clients say when no engine answers at their socket.
inline const std::string daemonRefused =
    "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is "
    "the docker daemon running?";

// The call log's line for the node container's status query, which every
// road makes first.
inline const std::string psCall =
    "docker [ps] [--filter] [name=^orvo-node$] [--format] [{{.Status}}]";

// The call log's lines of the report's look at a node container that does
// not run, its facts, and the engine's disk and the node image's size,
// which it asks in the background.
inline const std::string stoppedPsCall =
    "docker [ps] [-a] [--filter] [name=^orvo-node$] [--format] [{{.Status}}]";
inline const std::string factsCall =
    "docker [inspect] [--type] [container] [orvo-node] [--format] "
    "[{\"command\":{{json .Config.Cmd}},\"binds\":{{json "
    ".HostConfig.Binds}},\"status\":{{json .State.Status}},\"restarts\":{{json "
    ".RestartCount}},\"image\":{{json .Image}},\"id\":{{json "
    ".Id}},\"name\":{{json .Name}},\"imageName\":{{json "
    ".Config.Image}},\"labels\":{{json .Config.Labels}},\"entrypoint\":{{json "
    ".Config.Entrypoint}}}]";
inline const std::string engineDiskCall =
    "docker [exec] [orvo-node] [df] [-Pk] [/]";
inline std::string imageSizeCall(const std::string& image) {
  return "docker [image] [inspect] [--format] [{{.Size}}] [" + image + "]";
}

// The object docker inspect prints of the node container for the
// report's question of its facts: in `status` ("running", "exited",
// "paused", ...), launched by this program (its label) when `own`, its
// image "sha256:feed", binding `dataDir` at /data (none when empty) and
// launched with `command`.
std::string nodeFactsJson(const std::string& status, const std::string& dataDir,
                          bool own = true,
                          const std::vector<std::string>& command = {});

// A fake docker's answer to the report's two questions of docker inspect:
// the snippet `facts` answers that of the container's facts, the snippet
// `command` that of its command alone.
std::string inspectAnswer(const std::string& facts, const std::string& command);

// What df -Pk prints of a file system of `sizeKiB` 1024-blocks with
// `availableKiB` of them available.
std::string dfOutput(std::uint64_t sizeKiB, std::uint64_t availableKiB);

// A fake's answer (a shell snippet) that prints `text` as it is.
std::string printsText(const std::string& text);

// The call log's lines of the look at the program's containers by their
// four names, and at every container that runs, restarts or is paused:
// the guard the plain road asks before it acts.
inline const std::string namesCall =
    "docker [ps] [-a] [--filter] [name=^orvo-node$] [--filter] "
    "[name=^orvo-node-previous$] [--filter] [name=^orvo-node-new$] "
    "[--filter] [name=^orvo-node-aside$] [--format] [{{.Names}}]";
inline const std::string activeCall =
    "docker [ps] [-a] [-q] [--no-trunc] [--filter] [status=running] "
    "[--filter] [status=restarting] [--filter] [status=paused]";

// The call log's line of the look for the program's images that no tag
// names, which a road that replaced a node makes at its end.
inline const std::string leftImagesCall =
    "docker [image] [ls] [--quiet] [--no-trunc] [--filter] [dangling=true] "
    "[--filter] [label=network.orvo.node-installer]";

struct ProgramResult {
  std::string out;
  std::string err;
  int exitStatus = -1;  // -1 when the program did not exit normally
  int signal = 0;       // the signal that ended it, if one did
};

// Where a program's standard output goes.
enum class Output {
  Captured,    // into ProgramResult::out
  Closed,      // no descriptor 1 at all
  Full,        // /dev/full: every write fails with "no space left"
  BrokenPipe,  // a pipe whose reading end is already closed
  // A pipe set non-blocking, as a program may inherit it, read into
  // ProgramResult::out a little at a time with pauses: a slow reader, so
  // that the program's writes find it full.
  SlowNonBlockingPipe,
  // The pseudo-terminal of Input::Terminal, which this needs: out is what
  // the terminal showed, its echo of the typed text first, line feeds as
  // they were written (no carriage returns added). At most a terminal's
  // buffer of it (some KB): the program is not read while it runs.
  Terminal,
};

// Where a program's standard input comes from; the input text is what it
// finds there.
enum class Input {
  File,    // a regular file holding the text (`< file`)
  Pipe,    // a pipe holding the text (at most a pipe's buffer), then its end
  Closed,  // no descriptor 0 at all; the text is not used
  // A pseudo-terminal on which the text was typed before the start, in its
  // usual line mode: end the text with a line feed, or with Ctrl-D ("\x04")
  // at the start of a line, or a program reading on waits forever.
  Terminal,
};

// Runs the program at `path` with `args` and exactly the environment `env`
// ("NAME=value" entries), in working directory `cwd`, with `input` as its
// standard input, and waits for it.
ProgramResult runProgram(const std::string& path,
                         const std::vector<std::string>& args,
                         const std::vector<std::string>& env,
                         const std::string& cwd, const std::string& input = "",
                         Output output = Output::Captured,
                         Input inputFrom = Input::File);

// A thread joined when it goes out of scope, whatever failed in between
// (libc++ 14, the stand-in here for Apple's library, has no std::jthread).
class JoinedThread {
 public:
  template <typename Work>
  explicit JoinedThread(Work&& work) : thread_(std::forward<Work>(work)) {}
  JoinedThread(JoinedThread&&) noexcept = default;
  JoinedThread& operator=(JoinedThread&&) = delete;
  JoinedThread(const JoinedThread&) = delete;
  JoinedThread& operator=(const JoinedThread&) = delete;
  ~JoinedThread() { join(); }
  void join() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  std::thread thread_;
};

}  // namespace orvo::test
