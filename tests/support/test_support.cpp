#include "test_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "unique_fd.hpp"

#ifndef FAKE_ENGINE_PATH
#error "FAKE_ENGINE_PATH must name tests/support/fake-engine"
#endif
#ifndef FAKE_TOOL_PATH
#error "FAKE_TOOL_PATH must name tests/support/fake-tool"
#endif

namespace orvo::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = (base != nullptr && *base != '\0') ? base : "/tmp";
  pattern += "/orvo-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    saved_ = old;
  }
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedCwd::ScopedCwd(const std::string& path)
    : saved_(std::filesystem::current_path().string()) {
  std::filesystem::current_path(path);
}

ScopedCwd::~ScopedCwd() {
  std::error_code ignored;
  std::filesystem::current_path(saved_, ignored);
}

ScopedRedirect::ScopedRedirect(int fd, const std::string& path)
    : fd_(fd), saved_(::dup(fd)) {
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(file, fd_);
  ::close(file);
}

ScopedRedirect::~ScopedRedirect() {
  ::dup2(saved_, fd_);
  ::close(saved_);
}

void writeFile(const std::string& path, const std::string& content, int mode) {
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    if (!file) {
      throw std::runtime_error("cannot write " + path);
    }
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return std::nullopt;
  }
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

void chownTree(const std::string& path, uid_t owner) {
  const auto give = [owner](const std::filesystem::path& entry) {
    if (::lchown(entry.c_str(), owner, static_cast<gid_t>(owner)) != 0) {
      throw std::system_error(errno, std::generic_category(),
                              "lchown " + entry.string());
    }
  };
  give(path);
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path))) {
    for (const std::filesystem::directory_entry& entry :
         std::filesystem::recursive_directory_iterator(path)) {
      give(entry.path());
    }
  }
}

std::string makeTemporaryLocation(const std::string& parent,
                                  const LocationSetup& setup) {
  const std::string real = parent + "/loc";
  std::filesystem::create_directory(parent);
  std::filesystem::create_directory(real);
  std::string location = real;
  if (setup.throughLink) {
    location = parent + "/link";
    std::filesystem::create_directory_symlink(real, location);
  }
  chownTree(parent, setup.parentOwner);
  chownTree(real, setup.owner);
  for (const auto& [path, mode] :
       {std::pair{real, setup.mode}, std::pair{parent, setup.parentMode}}) {
    if (::chmod(path.c_str(), mode) != 0) {
      throw std::system_error(errno, std::generic_category(), "chmod " + path);
    }
  }
  return location;
}

std::string treeOf(const std::string& path) {
  const auto line = [](const std::string& name, const std::string& entry) {
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0) {
      throw std::system_error(errno, std::generic_category(), "lstat " + entry);
    }
    std::ostringstream text;
    text << name << " " << info.st_uid << " " << std::oct
         << (info.st_mode & 07777U) << "\n";
    return text.str();
  };
  std::vector<std::string> lines = {line(".", path)};
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path))) {
    for (const std::filesystem::directory_entry& entry :
         std::filesystem::recursive_directory_iterator(path)) {
      lines.push_back(
          line(entry.path().lexically_relative(path).string(), entry.path()));
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string tree;
  for (const std::string& entry : lines) {
    tree += entry;
  }
  return tree;
}

std::string expectedDockerfile(std::string_view host) {
  return "FROM debian:bookworm-slim\n"
         "RUN apt-get update && apt-get install -y --no-install-recommends "
         "ca-certificates curl \\\n"
         " && curl --proto '=https' -fsSL -o /usr/local/bin/quillstan-chain "
         "https://" +
         std::string(host) +
         "/download/quillstan-chain-linux-x86_64 \\\n"
         " && chmod +x /usr/local/bin/quillstan-chain \\\n"
         " && apt-get purge -y curl && apt-get autoremove -y && rm -rf "
         "/var/lib/apt/lists/*\n"
         "ENTRYPOINT [\"/usr/local/bin/quillstan-chain\"]\n";
}

void writeScript(const std::string& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body + "\n", 0755);
}

FakeTools::FakeTools(std::initializer_list<std::string> programs) {
  std::filesystem::create_directories(binDir());
  std::filesystem::create_directories(dir_ / "answers");
  for (const std::string& program : programs) {
    std::filesystem::copy_file(FAKE_TOOL_PATH, binDir() + "/" + program);
  }
}

void FakeTools::answer(const std::string& key,
                       const std::string& script) const {
  writeFile(dir_ / ("answers/" + key), script + "\n");
}

void FakeTools::answerCall(const std::string& key, int call,
                           const std::string& script) const {
  writeFile(dir_ / ("answers/" + key + "#" + std::to_string(call)),
            script + "\n");
}

std::vector<std::string> FakeTools::calls() const {
  std::vector<std::string> lines;
  std::istringstream log(readFile(dir_ / "calls").value_or(""));
  for (std::string line; std::getline(log, line);) {
    lines.push_back(line);
  }
  // The report asks the node's facts beside its docker ps, and the log
  // holds the two in whichever order they began: they are given in one.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i - 1] == factsCall && lines[i] == psCall) {
      std::swap(lines[i - 1], lines[i]);
    }
  }
  return lines;
}

std::string FakeTools::call(const std::string& command) const {
  for (const std::string& line : calls()) {
    if (line.starts_with(command)) {
      return line;
    }
  }
  return "<no call: " + command + ">";
}

FakeEngine::FakeEngine(const FakeTools& tools) : dir_(tools.dir()) {
  const std::string docker = tools.binDir() + "/docker";
  std::filesystem::remove(docker);
  std::filesystem::copy_file(FAKE_ENGINE_PATH, docker);
}

std::string FakeEngine::docker(const std::vector<std::string>& args) const {
  return runProgram(dir_ + "/bin/docker", args, {"FAKE_ENGINE_UNRECORDED=1"},
                    dir_)
      .out;
}

std::string FakeEngine::state() const { return docker({"fake-state"}); }

void FakeEngine::newContainerWill(const std::string& behaviour) const {
  writeFile(dir_ + "/new-container", behaviour + "\n");
}

void FakeEngine::startedContainerWill(const std::string& behaviour) const {
  writeFile(dir_ + "/started-container", behaviour + "\n");
}

namespace {

// NULL-terminated pointers into `strings`, which must outlive them.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& text : strings) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// In the child, between fork and exec: async-signal-safe calls only.
bool placeDescriptor(int from, int to) {
  if (from == ChildSetup::inheritChild) {
    return true;
  }
  if (from == ChildSetup::closedInChild) {
    return ::close(to) == 0 || errno == EBADF;
  }
  return ::dup2(from, to) == to;
}

}  // namespace

int startChild(const ChildSetup& child) {
  // Everything the child needs is made before the fork.
  std::vector<std::string> argvStrings{child.path};
  argvStrings.insert(argvStrings.end(), child.args.begin(), child.args.end());
  const std::vector<char*> argv = pointersTo(argvStrings);
  std::vector<std::string> envStrings =
      child.env.value_or(std::vector<std::string>{});
  const std::vector<char*> envp = pointersTo(envStrings);
  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::system_error(errno, std::generic_category(), "fork");
  }
  if (pid == 0) {
    if (!placeDescriptor(child.in, STDIN_FILENO) ||
        !placeDescriptor(child.out, STDOUT_FILENO) ||
        !placeDescriptor(child.err, STDERR_FILENO) ||
        (!child.cwd.empty() && ::chdir(child.cwd.c_str()) != 0) ||
        (child.ownProcessGroup && ::setpgid(0, 0) != 0)) {
      ::_exit(127);
    }
    if (child.env) {
      ::execve(child.path.c_str(), argv.data(), envp.data());
    } else {
      ::execv(child.path.c_str(), argv.data());
    }
    ::_exit(127);
  }
  if (child.ownProcessGroup) {
    ::setpgid(pid, pid);  // also here, so no signal races the child's own
  }
  return pid;
}

int waitForChild(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

namespace {

void writeAllTo(int fd, const std::string& text) {
  if (const int error = writeAll(fd, text)) {
    throw std::system_error(error, std::generic_category(), "write");
  }
}

// The descriptors behind a program's standard input, close-on-exec. A
// pseudo-terminal's master side must stay open until the program is done:
// closing it would hang the terminal up under the program.
struct InputSource {
  UniqueFd reading;  // becomes the program's descriptor 0
  UniqueFd master;

  InputSource(Input from, const std::string& file, const std::string& text) {
    switch (from) {
      case Input::File:
        writeFile(file, text);
        reading = UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        break;
      case Input::Pipe: {
        int ends[2] = {-1, -1};
        if (::pipe2(ends, O_CLOEXEC) != 0) {
          throw std::system_error(errno, std::generic_category(), "pipe2");
        }
        reading = UniqueFd(ends[0]);
        // Closed here, so that the reader sees the end after the text.
        const UniqueFd writing(ends[1]);
        writeAllTo(writing.get(), text);
        break;
      }
      case Input::Closed:
        return;
      case Input::Terminal:
        master = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY));
        if (!master.isOpen() ||
            ::fcntl(master.get(), F_SETFD, FD_CLOEXEC) != 0 ||
            ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
          throw std::system_error(errno, std::generic_category(),
                                  "pseudo-terminal");
        }
        if (const char* terminal = ::ptsname(master.get())) {
          reading = UniqueFd(::open(terminal, O_RDWR | O_NOCTTY | O_CLOEXEC));
        }
        // What the terminal shows keeps its line feeds as written, so that
        // a test can compare it with the program's messages.
        if (struct termios modes{};
            reading.isOpen() && ::tcgetattr(reading.get(), &modes) == 0) {
          modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
          ::tcsetattr(reading.get(), TCSANOW, &modes);
        }
        writeAllTo(master.get(), text);
        break;
    }
    if (!reading.isOpen()) {
      throw std::system_error(errno, std::generic_category(), "input");
    }
  }
};

}  // namespace

ProgramResult runProgram(const std::string& path,
                         const std::vector<std::string>& args,
                         const std::vector<std::string>& env,
                         const std::string& cwd, const std::string& input,
                         Output output, Input inputFrom) {
  TempDir io;
  const InputSource in(inputFrom, io / "in", input);
  const UniqueFd err(::open((io / "err").c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  UniqueFd out;
  UniqueFd slowReading;
  int brokenPipe[2] = {-1, -1};
  switch (output) {
    case Output::Captured:
      out = UniqueFd(::open((io / "out").c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      break;
    case Output::Closed:
      break;
    case Output::Full:
      out = UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
      break;
    case Output::BrokenPipe:
      if (::pipe2(brokenPipe, O_CLOEXEC) == 0) {
        ::close(brokenPipe[0]);
        out = UniqueFd(brokenPipe[1]);
      }
      break;
    case Output::SlowNonBlockingPipe:
      if (::pipe2(brokenPipe, O_CLOEXEC) == 0) {
        slowReading = UniqueFd(brokenPipe[0]);
        out = UniqueFd(brokenPipe[1]);
        // The flag belongs to the pipe's open file, which the program
        // shares: its standard output is then non-blocking too.
        if (::fcntl(out.get(), F_SETFL, O_NONBLOCK) != 0) {
          out.reset();
        }
      }
      break;
    case Output::Terminal:
      if (inputFrom == Input::Terminal) {
        out = UniqueFd(::fcntl(in.reading.get(), F_DUPFD_CLOEXEC, 3));
      }
      break;
  }
  if (!err.isOpen() || (output != Output::Closed && !out.isOpen())) {
    throw std::runtime_error("cannot set up the program's standard streams");
  }
  ChildSetup child;
  child.path = path;
  child.args = args;
  child.env = env;
  child.cwd = cwd;
  child.in =
      inputFrom == Input::Closed ? ChildSetup::closedInChild : in.reading.get();
  child.out = output == Output::Closed ? ChildSetup::closedInChild : out.get();
  child.err = err.get();
  const int pid = startChild(child);
  std::string slowlyRead;
  if (slowReading.isOpen()) {
    out.reset();  // the program's copy alone: the pipe ends when it is done
    std::array<char, 4096> buffer{};
    ssize_t got = 0;
    while (true) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      got = ::read(slowReading.get(), buffer.data(), buffer.size());
      if (got > 0) {
        slowlyRead.append(buffer.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        break;
      }
    }
  }
  const int status = waitForChild(pid);
  ProgramResult result;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  if (slowReading.isOpen()) {
    result.out = std::move(slowlyRead);
  } else if (output == Output::Terminal) {
    // All of it is in the terminal's buffer by now: read until it is empty.
    ::fcntl(in.master.get(), F_SETFL, O_NONBLOCK);
    std::array<char, 4096> chunk{};
    ssize_t got = 0;
    while ((got = ::read(in.master.get(), chunk.data(), chunk.size())) > 0) {
      result.out.append(chunk.data(), static_cast<std::size_t>(got));
    }
  } else {
    result.out = readFile(io / "out").value_or("");
  }
  result.err = readFile(io / "err").value_or("");
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string nodeFactsJson(const std::string& status, const std::string& dataDir,
                          bool own, const std::vector<std::string>& command) {
  std::string list;
  for (const std::string& argument : command) {
    list += (list.empty() ? "\"" : ",\"") + argument + "\"";
  }
  return R"({"command":[)" + list + R"(],"binds":)" +
         (dataDir.empty() ? "null" : "[\"" + dataDir + ":/data\"]") +
         R"(,"status":")" + status +
         R"(","restarts":0,"image":"sha256:feed","id":"c0ffee","name":"/orvo-node",)"
         R"("imageName":"quillstan-chain:minimal","labels":)" +
         (own ? R"({"network.orvo.node-installer":"1"})" : "null") +
         R"(,"entrypoint":)" +
         (own ? R"(["/usr/local/bin/quillstan-chain"])" : R"(["/bin/sh"])") +
         "}";
}

std::string printsText(const std::string& text) {
  std::string quoted;
  for (const char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return "printf '%s' '" + quoted + "'";
}

std::string inspectAnswer(const std::string& facts,
                          const std::string& command) {
  // The question of the command alone ends in its format.
  // An empty snippet prints nothing; the shell takes no empty branch.
  return "if [ \"$6\" = '{{json .Config.Cmd}}' ]; then " +
         (command.empty() ? ":" : command) + "\nelse " +
         (facts.empty() ? ":" : facts) + "\nfi";
}

std::string dfOutput(std::uint64_t sizeKiB, std::uint64_t availableKiB) {
  const std::uint64_t used = sizeKiB - availableKiB;
  return "Filesystem     1024-blocks      Used Available Capacity Mounted on\n"
         "overlay " +
         std::to_string(sizeKiB) + " " + std::to_string(used) + " " +
         std::to_string(availableKiB) + " " +
         std::to_string(sizeKiB == 0 ? 0 : used * 100 / sizeKiB) + "% /\n";
}

}  // namespace orvo::test
