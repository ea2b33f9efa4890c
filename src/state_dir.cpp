#include "state_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "console.hpp"
#include "files.hpp"

namespace orvo {

namespace {

// "set HOME to a directory of your own": how to move the state directory
// that `location` names.
std::string moveItAdvice(const StateLocation& location) {
  return "set " + std::string(location.variable) +
         " to a directory of your own";
}

std::string systemFault(std::string_view operation, const std::string& path,
                        int error) {
  return std::string(operation) + " " + escapeControls(path) + ": " +
         std::strerror(error);
}

// mkdir -p, every directory made with permission bits 0700, each only once
// the directories it goes into have passed the state directory's own
// check: whoever could change one of them could swap what is made there.
// The error is the refusal's line.
Expected<void> makeTrustedDirectories(const std::string& path, uid_t user,
                                      const DirectoryWords& words) {
  std::size_t slash = path.find('/', 1);
  while (true) {
    const std::string prefix = path.substr(0, slash);
    struct stat info {};
    if (::stat(prefix.c_str(), &info) != 0) {
      if (Expected<void> trusted = checkTrustedAncestors(path, user, words);
          !trusted) {
        return trusted;
      }
      if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
        return Error{"could not create the state directory " +
                     escapeControls(path) + ": " +
                     systemFault("mkdir", prefix, errno) + "; " +
                     std::string(words.remedy)};
      }
    }
    if (slash == std::string::npos) {
      return {};
    }
    slash = path.find('/', slash + 1);
  }
}

// A run as root whose HOME is another user's (sudo keeps HOME): whatever it
// made there would be root's, and that user's own runs could then neither
// use nor replace it. The refusal's line, when it is such a run.
std::optional<std::string> othersHomeRefusal(const StateLocation& location,
                                             uid_t user) {
  struct stat info {};
  if (user != 0 || location.home.empty() ||
      ::stat(location.home.c_str(), &info) != 0 || info.st_uid == user) {
    return std::nullopt;
  }
  const std::string owner = "uid " + std::to_string(info.st_uid);
  return "HOME is " + escapeControls(location.home) + ", owned by " + owner +
         ", but this run is root's: directories made there would be root's "
         "and shut " +
         owner +
         "'s own runs out of them; nothing was made: run the same command "
         "without sudo, or with sudo -H";
}

// The process id that the lock's holder wrote, when the file holds one.
std::optional<std::string> holderOf(int file) {
  std::array<char, 24> buffer{};
  const ssize_t got = ::pread(file, buffer.data(), buffer.size(), 0);
  if (got <= 0) {
    return std::nullopt;
  }
  std::string_view text(buffer.data(), static_cast<std::size_t>(got));
  if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  // Digits only, so nothing of the file reaches the terminal but a number.
  if (text.empty() || text.size() > 19 || text.front() == '0' ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(text);
}

}  // namespace

Expected<StateLocation> stateLocation(Platform platform,
                                      const StateEnvironment& environment) {
  const char* home = environment.home;
  const char* xdgStateHome = environment.xdgStateHome;
  if (platform != Platform::MacOS && xdgStateHome != nullptr &&
      xdgStateHome[0] == '/') {
    return StateLocation{joinPath(xdgStateHome, stateDirectoryName),
                         "XDG_STATE_HOME", ""};
  }
  if (home == nullptr || home[0] == '\0') {
    return Error{
        "HOME is not set, so orvo-node-installer has no place for its state "
        "directory; set HOME to your home directory"};
  }
  if (home[0] != '/') {
    return Error{"HOME is " + escapeControls(home) +
                 ", not an absolute path, so orvo-node-installer has no "
                 "place for its state directory; set HOME to your home "
                 "directory"};
  }
  const std::string_view below = platform == Platform::MacOS
                                     ? "Library/Application Support"
                                     : ".local/state";
  return StateLocation{joinPath(joinPath(home, below), stateDirectoryName),
                       "HOME", home};
}

Expected<StateDirectory> openStateDirectory(const StateLocation& location,
                                            uid_t user) {
  if (const std::optional<std::string> refusal =
          othersHomeRefusal(location, user)) {
    return Error{*refusal};
  }
  // The update's record and the lock are found by this path on every run:
  // whoever could swap a directory on it could hand the next run a record
  // of their own.
  const std::string advice = moveItAdvice(location);
  const DirectoryWords words{.subject = "the state directory",
                             .guarded = "the program's lock and records",
                             .remedy = advice};
  if (Expected<void> made = makeTrustedDirectories(location.path, user, words);
      !made) {
    return made.error();
  }
  const Expected<std::string> checked =
      checkTrustedDirectory(location.path, user, words);
  if (!checked) {
    return checked.error();
  }
  const std::string& path = checked.value();
  UniqueFd dir(
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.isOpen()) {
    return Error{"could not open the state directory: " +
                 systemFault("open", path, errno) + "; " + advice};
  }
  struct stat info {};
  if (::fstat(dir.get(), &info) != 0) {
    return Error{"could not open the state directory: " +
                 systemFault("fstat", path, errno) + "; " + advice};
  }
  // Root's passes the check above (it could swap anything anyway), but this
  // user could not write there.
  if (info.st_uid != user) {
    return Error{"the state directory " + escapeControls(path) +
                 " is owned by uid " + std::to_string(info.st_uid) +
                 ", not by this user; " + advice};
  }
  return StateDirectory{path, std::move(dir)};
}

Expected<StateDirectory> stateDirectory() {
  const Expected<StateLocation> location = stateLocation(
      buildPlatform, {.home = std::getenv("HOME"),
                      .xdgStateHome = std::getenv("XDG_STATE_HOME")});
  if (!location) {
    return location.error();
  }
  return openStateDirectory(location.value(), ::geteuid());
}

Expected<RunLock> lockRuns(StateDirectory directory) {
  const std::string path = joinPath(directory.path, lockFileName);
  const std::string name(lockFileName);
  // Close-on-exec: a child started while the lock is held (colima start,
  // say, which leaves its daemon running) must not keep it after we end.
  UniqueFd file(::openat(directory.fd.get(), name.c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.isOpen()) {
    return Error{"could not open the lock file: " +
                 systemFault("open", path, errno)};
  }
  // Never waits: a run that waited would act on what it learnt of the node
  // before the other run changed it.
  while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) {
      continue;
    }
    if (error == EWOULDBLOCK) {
      const std::optional<std::string> holder = holderOf(file.get());
      return Error{"another orvo-node-installer" +
                   (holder ? " (process " + *holder + ")" : std::string()) +
                   " is changing the node; nothing was changed: run this "
                   "again when it has ended"};
    }
    return Error{"could not lock the lock file: " +
                 systemFault("flock", path, error)};
  }
  // The process id only names the holder in another run's refusal; a lock
  // whose file could not be written is held all the same.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(file.get(), 0) == 0) {
    (void)writeAll(file.get(), pid);
  }
  return RunLock{std::move(directory), std::move(file)};
}

RunLock holdRunLock() {
  Expected<StateDirectory> directory = stateDirectory();
  if (!directory) {
    fail("%v", directory.error());
  }
  Expected<RunLock> lock = lockRuns(std::move(directory).value());
  if (!lock) {
    fail("%v", lock.error());
  }
  return std::move(lock).value();
}

}  // namespace orvo
