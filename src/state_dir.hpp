#pragma once

// The program's state directory, and the lock in it that keeps two runs
// from changing the node at the same time. The directory is the one place
// the program keeps files of its own between runs; whatever keeps a record
// there asks for it through stateDirectory() (or the lock's `directory`),
// which makes it when it is missing and checks it every time. Each refusal
// is an error whose text is the whole line to show the user.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "expected.hpp"
#include "platform.hpp"
#include "unique_fd.hpp"

namespace orvo {

// The name of the program's own directory inside the platform's place for
// such state.
inline constexpr std::string_view stateDirectoryName = "orvo-node-installer";
// The file in the state directory that the lock is taken on; it holds the
// process id of the run that holds the lock, one decimal number and a line
// feed.
inline constexpr std::string_view lockFileName = "lock";

// Where the state directory is, and which environment variable put it
// there (named in the refusals, as the one to set to move it).
struct StateLocation {
  std::string path;
  std::string_view variable;  // "HOME" or "XDG_STATE_HOME"
  // HOME as given when the path is under it, else empty: whose home it is
  // decides whether a run as root may make anything there.
  std::string home = {};
};

// The environment variables that place the state directory, as getenv
// gives them (nullptr: unset).
struct StateEnvironment {
  const char* home = nullptr;
  const char* xdgStateHome = nullptr;
};

// The state directory's path on `platform`, given HOME and XDG_STATE_HOME
// in `environment`: on macOS
// "$HOME/Library/Application Support/orvo-node-installer"; elsewhere
// "$XDG_STATE_HOME/orvo-node-installer" when XDG_STATE_HOME is an absolute
// path (the XDG base directory rules ignore a relative one), else
// "$HOME/.local/state/orvo-node-installer". The error, when the path
// needs HOME and HOME is unset, empty or not an absolute path.
Expected<StateLocation> stateLocation(Platform platform,
                                      const StateEnvironment& environment);

// The state directory, made and checked, and a descriptor of it through
// which its files are opened.
struct StateDirectory {
  std::string path;  // as checked: every symbolic link resolved
  UniqueFd fd;
};

// Makes the directory at `location` where it is missing (every directory
// made with permission bits 0700, parents included) and checks it as the
// temporary location is checked (checkTrustedDirectory): owned by `user`
// or root and writable by no one else, all the way up to /, unless a sticky
// directory of root's. Each missing directory is made only once the one it
// goes into has passed that check, so nothing is made where the check
// fails. The directory itself must be `user`'s own. A `user` of 0 (root)
// with a `location.home` owned by another user makes nothing and is
// refused. The error is the refusal's line.
Expected<StateDirectory> openStateDirectory(const StateLocation& location,
                                            uid_t user);

// The checked state directory of this process (buildPlatform, its HOME and
// XDG_STATE_HOME, the effective user), or the refusal's line.
Expected<StateDirectory> stateDirectory();

// The lock of a run that changes the node (installs, updates or rolls it
// back). It is held while this value lives, and freed by the process's end
// whatever the end: a killed run holds nothing. Its descriptor is
// close-on-exec, so that no child (an engine started on the way that stays
// behind as a daemon) holds the lock after the run.
struct RunLock {
  StateDirectory directory;
  UniqueFd file;
};

// Takes the lock on lockFileName in `directory`, without waiting, and
// writes this process's id into the file. The error is the refusal's line:
// another run holds the lock (named by the process id it wrote, when it
// did), or the file could not be opened or locked.
Expected<RunLock> lockRuns(StateDirectory directory);

// The roads that change the node start here: the state directory and the
// lock, or the refusal's line and exit status 1 (fail()), before anything
// is touched.
RunLock holdRunLock();

}  // namespace orvo
