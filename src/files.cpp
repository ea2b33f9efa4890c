#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "console.hpp"
#include "unique_fd.hpp"

namespace orvo {

namespace {

Error systemError(std::string_view operation, const std::string& path,
                  int error) {
  return Error{std::string(operation) + " " + path + ": " +
               std::strerror(error)};
}

}  // namespace

std::string temporaryLocation() {
  const char* location = std::getenv("TMPDIR");
  return location != nullptr && *location != '\0' ? location : "/tmp";
}

Expected<void> checkTemporaryLocation(const std::string& location) {
  struct stat info {};
  if (::stat(location.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return {};
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
      (info.st_mode & S_ISVTX) == 0) {
    return Error{"the temporary location " + escapeControls(location) +
                 " can be written by others and has no sticky bit, so they "
                 "could swap the image recipe; set TMPDIR to a directory of "
                 "your own"};
  }
  return {};
}

Expected<std::string> makeWorkDir() {
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<std::uint32_t> draw;
  return makeWorkDir([&] { return draw(random); });
}

Expected<std::string> makeWorkDir(
    const std::function<std::uint32_t()>& drawNumber) {
  const std::string location = temporaryLocation();
  // A name that is taken (say, left behind by a run that failed) is never
  // reused; the bound only keeps a broken location from looping forever.
  constexpr int kAttempts = 10000;
  int error = 0;
  std::string path;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    path = joinPath(location, "orvo-node-" + std::to_string(drawNumber()));
    if (::mkdir(path.c_str(), 0700) == 0) {
      return path;
    }
    error = errno;
    if (error != EEXIST) {
      break;
    }
  }
  return systemError("mkdir", path, error);
}

Expected<void> writeTextFile(const std::string& path,
                             std::string_view content) {
  UniqueFd file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file.isOpen()) {
    return systemError("open", path, errno);
  }
  if (const int error = writeAll(file.get(), content)) {
    return systemError("write", path, error);
  }
  if (::close(file.release()) != 0) {
    return systemError("close", path, errno);
  }
  return {};
}

std::string currentDirectory() {
  const char* pwd = std::getenv("PWD");
  struct stat named {};
  struct stat here {};
  if (pwd != nullptr && pwd[0] == '/' && ::stat(pwd, &named) == 0 &&
      ::stat(".", &here) == 0 && named.st_dev == here.st_dev &&
      named.st_ino == here.st_ino) {
    return pwd;
  }
  std::error_code error;
  std::filesystem::path reported = std::filesystem::current_path(error);
  return error ? "" : reported.string();
}

std::string joinPath(const std::string& directory, std::string_view name) {
  if (directory.empty()) {
    return std::string(name);
  }
  std::string path = directory;
  if (!path.ends_with('/')) {
    path += '/';
  }
  path += name;
  return path;
}

void createDirectories(const std::string& path, mode_t mode) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), mode);
  }
  ::mkdir(path.c_str(), mode);
}

}  // namespace orvo
