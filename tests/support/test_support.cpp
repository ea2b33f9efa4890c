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

ProgramResult runProgram(const std::string& path,
                         const std::vector<std::string>& args,
                         const std::vector<std::string>& env,
                         const std::string& cwd, const std::string& input,
                         Output output) {
  TempDir io;
  writeFile(io / "in", input);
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

  const std::string in = io / "in";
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
    const int inFd = ::open(in.c_str(), O_RDONLY);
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
    if (inFd < 0 || outFd < 0 || errFd < 0 || ::dup2(inFd, 0) < 0 ||
        ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0 ||
        ::chdir(cwd.c_str()) != 0) {
      ::_exit(127);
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
