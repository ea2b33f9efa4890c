#include "test_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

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

namespace {

void writeAllTo(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      throw std::system_error(errno, std::generic_category(), "write");
    }
    done += static_cast<std::size_t>(wrote);
  }
}

// The descriptors behind a program's standard input, all close-on-exec and
// closed at scope end. A pseudo-terminal's master side stays open until the
// program is done: closing it would hang the terminal up under the program.
struct InputSource {
  int reading = -1;  // becomes the program's descriptor 0
  int master = -1;

  InputSource() = default;
  ~InputSource() {
    for (const int fd : {reading, master}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  InputSource(const InputSource&) = delete;
  InputSource& operator=(const InputSource&) = delete;
  InputSource(InputSource&&) = delete;
  InputSource& operator=(InputSource&&) = delete;

  void open(Input from, const std::string& file, const std::string& text) {
    switch (from) {
      case Input::File:
        writeFile(file, text);
        reading = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        break;
      case Input::Pipe: {
        int ends[2] = {-1, -1};
        if (::pipe2(ends, O_CLOEXEC) != 0) {
          throw std::system_error(errno, std::generic_category(), "pipe2");
        }
        reading = ends[0];
        master = ends[1];  // closed below, so that the reader sees the end
        writeAllTo(master, text);
        ::close(std::exchange(master, -1));
        break;
      }
      case Input::Closed:
        return;
      case Input::Terminal:
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::fcntl(master, F_SETFD, FD_CLOEXEC) != 0 ||
            ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
          throw std::system_error(errno, std::generic_category(),
                                  "pseudo-terminal");
        }
        if (const char* terminal = ::ptsname(master)) {
          reading = ::open(terminal, O_RDWR | O_NOCTTY | O_CLOEXEC);
        }
        writeAllTo(master, text);
        break;
    }
    if (reading < 0) {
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
  InputSource source;
  source.open(inputFrom, io / "in", input);
  std::vector<std::string> argvStrings{path};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argvStrings) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> envStrings(env);
  std::vector<char*> envp;
  for (std::string& entry : envStrings) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);

  const std::string out = io / "out";
  const std::string err = io / "err";
  int brokenPipe[2] = {-1, -1};
  if (output == Output::BrokenPipe && ::pipe(brokenPipe) == 0) {
    ::close(brokenPipe[0]);
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::system_error(errno, std::generic_category(), "fork");
  }
  if (pid == 0) {
    int outFd = -1;
    switch (output) {
      case Output::Captured:
      case Output::Closed:  // closed below, after dup2 put it in place
        outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        break;
      case Output::Full:
        outFd = ::open("/dev/full", O_WRONLY);
        break;
      case Output::BrokenPipe:
        outFd = brokenPipe[1];
        break;
    }
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const bool inputOpen = inputFrom != Input::Closed;
    if (outFd < 0 || errFd < 0 ||
        (inputOpen && ::dup2(source.reading, 0) < 0) || ::dup2(outFd, 1) < 0 ||
        ::dup2(errFd, 2) < 0 || ::chdir(cwd.c_str()) != 0) {
      ::_exit(127);
    }
    if (!inputOpen) {
      ::close(STDIN_FILENO);
    }
    if (output == Output::Closed) {
      ::close(STDOUT_FILENO);
    }
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (brokenPipe[1] >= 0) {
    ::close(brokenPipe[1]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ProgramResult result;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.out = readFile(out).value_or("");
  result.err = readFile(err).value_or("");
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace orvo::test
