#include "build_directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "unique_fd.hpp"

namespace orvo {

namespace {

// How deep the sweep goes below a build directory. A run makes files only
// in it; the bound keeps a tree someone else put there from taking one
// descriptor per level without end.
constexpr int kSweepDepth = 8;

// "orvo-node-" and the decimal number makeWorkDir draws (32 bits).
bool isBuildDirectoryName(std::string_view name) {
  constexpr std::string_view prefix = "orvo-node-";
  constexpr std::size_t digitsAtMost = 10;
  if (!name.starts_with(prefix)) {
    return false;
  }
  name.remove_prefix(prefix.size());
  return !name.empty() && name.size() <= digitsAtMost &&
         std::all_of(name.begin(), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// The names in the directory open as `fd`, "." and ".." left out; read
// whole before anything is removed, so that the removals do not disturb
// the listing.
std::vector<std::string> entryNames(int fd) {
  std::vector<std::string> names;
  // fdopendir takes the descriptor it is given and closes it with the
  // listing: it gets a copy.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    return names;
  }
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    ::close(copy);
    return names;
  }
  ::rewinddir(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  ::closedir(listing);
  return names;
}

// Opens the directory `name` in `parent`, never through a symbolic link.
UniqueFd openDirectoryIn(int parent, const std::string& name) {
  return UniqueFd(::openat(parent, name.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Removes everything in the directory `dir`, subdirectories to `depthLeft`
// levels, through descriptors alone: a symbolic link is removed, never
// followed. Whatever cannot be removed stays.
void removeContents(const UniqueFd& dir, int depthLeft) {
  const int fd = dir.get();
  for (const std::string& name : entryNames(fd)) {
    struct stat entry {};
    if (::fstatat(fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    if (!S_ISDIR(entry.st_mode)) {
      (void)::unlinkat(fd, name.c_str(), 0);
      continue;
    }
    if (depthLeft > 0) {
      const UniqueFd below = openDirectoryIn(fd, name);
      if (below.isOpen()) {
        removeContents(below, depthLeft - 1);
      }
    }
    (void)::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
}

// Whether `entry` is a directory of `user`'s last changed before `cutoff`.
bool isStaleDirectoryOf(const struct stat& entry, uid_t user,
                        std::time_t cutoff) {
  return S_ISDIR(entry.st_mode) && entry.st_uid == user &&
         entry.st_mtime < cutoff;
}

}  // namespace

void BuildDirectoryOwner::reset() {
  directory_.fd.reset();
  if (!directory_.path.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(directory_.path, ignored);
  }
  directory_.path.clear();
}

void removeStaleBuildDirectories(const std::string& location, uid_t user,
                                 std::chrono::system_clock::time_point now) {
  const UniqueFd dir(
      ::open(location.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.isOpen()) {
    return;
  }
  const std::time_t cutoff =
      std::chrono::system_clock::to_time_t(now - staleBuildDirectoryAge);
  for (const std::string& name : entryNames(dir.get())) {
    struct stat entry {};
    if (!isBuildDirectoryName(name) ||
        ::fstatat(dir.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
        !isStaleDirectoryOf(entry, user, cutoff)) {
      continue;
    }
    // The directory opened is the one judged, and judged again by its
    // descriptor: the name could have been given to another in between.
    const UniqueFd opened = openDirectoryIn(dir.get(), name);
    struct stat held {};
    if (!opened.isOpen() || ::fstat(opened.get(), &held) != 0 ||
        held.st_dev != entry.st_dev || held.st_ino != entry.st_ino ||
        !isStaleDirectoryOf(held, user, cutoff)) {
      continue;
    }
    removeContents(opened, kSweepDepth);
    (void)::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace orvo
