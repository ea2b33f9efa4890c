#pragma once

// The build directory of a run (files.hpp: makeWorkDir) and its one owner,
// which removes it with everything in it when it goes, on a failure too;
// and the sweep of the build directories that runs ended by a signal left
// behind, since a signal's default action runs no destructor.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>

#include "files.hpp"

namespace orvo {

class BuildDirectoryOwner {
 public:
  BuildDirectoryOwner() = default;
  explicit BuildDirectoryOwner(BuildDirectory directory)
      : directory_(std::move(directory)) {}
  BuildDirectoryOwner(BuildDirectoryOwner&& other) noexcept
      : directory_(std::exchange(other.directory_, BuildDirectory{})) {}
  BuildDirectoryOwner& operator=(BuildDirectoryOwner&& other) noexcept {
    if (this != &other) {
      reset();
      directory_ = std::exchange(other.directory_, BuildDirectory{});
    }
    return *this;
  }
  BuildDirectoryOwner(const BuildDirectoryOwner&) = delete;
  BuildDirectoryOwner& operator=(const BuildDirectoryOwner&) = delete;
  ~BuildDirectoryOwner() { reset(); }

  // The directory; an empty path and no descriptor when none is owned.
  const BuildDirectory& directory() const { return directory_; }
  const std::string& path() const { return directory_.path; }

  // Removes the owned directory (if any) with everything in it, through its
  // path: the program made it, private, in a location checked for who could
  // swap it. A removal that fails is not reported: the next run's sweep
  // takes what is left once it is old enough.
  void reset();

 private:
  BuildDirectory directory_;
};

// How old a build directory must be before a later run takes it for one
// that a run ended by a signal left behind: no build takes that long.
constexpr std::chrono::hours staleBuildDirectoryAge{24};

// Removes from the directory `location` every build directory that
// `user` owns and that was last changed more than staleBuildDirectoryAge
// before `now`: an entry named "orvo-node-" and a decimal number, a
// directory itself (a symbolic link of that name is left, and so is what
// it points to). Everything is done through descriptors, nothing below
// `location` is followed, and an entry that cannot be removed is left as
// it is; nothing is reported.
void removeStaleBuildDirectories(const std::string& location, uid_t user,
                                 std::chrono::system_clock::time_point now);

}  // namespace orvo
