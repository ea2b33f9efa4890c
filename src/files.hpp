#pragma once

// The file-system helpers of the installer: the temporary location and a
// private directory in it, writing a new file there, the working directory as
// the user's shell names it, and joining and creating paths. Failures come
// back as errors naming the operation and the path, in the system's words.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "expected.hpp"
#include "unique_fd.hpp"

namespace orvo {

// The temporary location: TMPDIR unless unset or empty, else /tmp.
std::string temporaryLocation();

// The temporary location as the build directory is made in it: `location`
// with every symbolic link resolved, or an error naming the directory at
// fault when someone other than `user` and root could swap a build
// directory made there. docker build reads that directory by its path, so
// the location and each directory above it up to / must be owned by `user`
// or root and writable by no one else, unless it is a sticky directory of
// root's (/tmp), where others may add entries but not rename this user's.
// A location that cannot be resolved to a directory (missing, say) comes
// back as it stands, for the directory's creation to report.
Expected<std::string> checkTemporaryLocation(const std::string& location,
                                             uid_t user);
// The same for the effective user.
Expected<std::string> checkTemporaryLocation(const std::string& location);

// The words of a refusal of checkTrustedDirectory: "<subject> <path> ...
// <fault>; <remedy>", where the fault says what others could then swap
// ("who could swap <guarded>").
struct DirectoryWords {
  std::string_view subject;  // "the temporary location"
  std::string_view guarded;  // "the image recipe"
  std::string_view remedy;   // "set TMPDIR to a directory of your own"
};

// The check of checkTemporaryLocation for any directory the program keeps
// files in by path, its refusal in `words`: `path` with every symbolic link
// resolved, or the error naming the directory at fault (the path itself or
// one above it). A path that cannot be resolved to a directory comes back
// as it stands.
Expected<std::string> checkTrustedDirectory(const std::string& path, uid_t user,
                                            const DirectoryWords& words);

// `path` as the data directory's check resolves it: its nearest directory
// that exists, every symbolic link resolved, with the rest of the path
// after it; `path` as written where nothing of it can be resolved. Two
// spellings of one directory (a link, "..", a doubled "/") come out the
// same.
std::string resolvedPath(const std::string& path);

// The same check for `path` before a directory on the way to it is made:
// the nearest directory of `path` that exists, its links resolved, and
// every directory above it. The refusal is the one checkTrustedDirectory
// would give once `path` were made in it. Nothing when they pass, or when
// that nearest one is not a directory (the making reports it).
Expected<void> checkTrustedAncestors(const std::string& path, uid_t user,
                                     const DirectoryWords& words);

// Whether anyone but `user` and root could change the node's data directory
// `dataDir` (absolute; a named volume is not checked): the directory, with
// its symbolic links resolved, and every directory above it up to / must be
// owned by `user` or root and writable by no one else, unless root's and
// sticky, as checkTemporaryLocation has it. Where `dataDir` does not exist
// yet, the directories it would be made in are checked. True when checked,
// false when the volume that holds it keeps no owners (`keepsOwners` says,
// of the resolved path: volumeKeepsOwners), so that it cannot be checked;
// else an error, one line that names the directory at fault and who owns
// or may write it (a link that leads nowhere is refused too).
Expected<bool> checkDataDirectoryOwners(
    const std::string& dataDir, uid_t user,
    const std::function<bool(const std::string&)>& keepsOwners);

// A directory as the system knows it, whatever its path: its device and
// inode.
struct DirectoryIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};

// The node's data directory `dataDir` checked as it is used: a symbolic
// link there resolved once, its target what follows; with `make`, a
// directory missing there made (mkdirat, permission bits 0755 less the
// umask) in its parent opened by descriptor, an entry found there instead
// never trusted for being there; then opened without following a link on
// its last name, and checked through that descriptor by the rule of
// checkDataDirectoryOwners, its refusal's words the same, and the
// directories above it by path as there. Returns what was checked; nothing
// for a relative `dataDir` (a named volume), and when nothing could be made
// or opened there (missing, not a directory), which the engine's check of
// the directory then reports. On a volume that keeps no owners only what
// was found is returned, unchecked.
Expected<std::optional<DirectoryIdentity>> openDataDirectory(
    const std::string& dataDir, bool make, uid_t user,
    const std::function<bool(const std::string&)>& keepsOwners);
// The same for the effective user, with volumeKeepsOwners.
Expected<std::optional<DirectoryIdentity>> openDataDirectory(
    const std::string& dataDir, bool make);

// An error, one line that names `dataDir`, unless the path (a link
// followed, as a binding follows it) still leads to the directory
// `checked` (by openDataDirectory; nothing: nothing was there to check, and
// nothing may be there now). A relative `dataDir` (a named volume) passes.
Expected<void> checkSameDirectory(
    const std::string& dataDir,
    const std::optional<DirectoryIdentity>& checked);

// A build directory: its path, which docker build is given, and a
// descriptor of it, through which its files are made.
struct BuildDirectory {
  std::string path;
  UniqueFd fd;
};

// Creates <location>/orvo-node-<random 32-bit number> with permission bits
// 0700, drawing a new number while the name is taken, and opens it as
// openPrivateDirectory does.
Expected<BuildDirectory> makeWorkDir(const std::string& location);
// The same with the numbers drawn by `drawNumber`.
Expected<BuildDirectory> makeWorkDir(
    const std::string& location,
    const std::function<std::uint32_t()>& drawNumber);

// Opens the directory `path` without following a symbolic link there; an
// error unless it is a directory of the effective user's with no permission
// bits for group or others.
Expected<UniqueFd> openPrivateDirectory(const std::string& path);

// Creates the file `name` in `directory`, permission bits 0644, and writes
// all of `content` to it. An entry of that name already there, a symbolic
// link included, is an error and is left as it is, never followed; a file
// that could not be written whole is removed again.
Expected<void> writeNewFile(const BuildDirectory& directory,
                            const std::string& name, std::string_view content);
// The same for the file at `path`.
Expected<void> writeNewFile(const std::string& path, std::string_view content);

// The first `limit` bytes (at most) of the file `name` in `directory`, a
// symbolic link there not followed; an error naming the file when it cannot
// be read.
Expected<std::string> readFileIn(const BuildDirectory& directory,
                                 const std::string& name, std::size_t limit);

// Writes `content` whole to a new file beside `path` (the same name with
// ".new-<process id>" added), sets its permission bits to `mode` whatever
// the umask, and renames it over `path`: a reader finds the old file or the
// new one, never part of either. An entry left at that name is removed
// first, never followed; a file that could not be written whole is removed
// again.
Expected<void> replaceFile(const std::string& path, std::string_view content,
                           mode_t mode);

// The working directory: PWD when it is absolute and names this same
// directory (so a path through a symbolic link stays as the user's shell
// shows it), else what the system reports; empty when neither can be had.
std::string currentDirectory();

// `directory` and `name` with one "/" between them; `name` alone when
// `directory` is empty.
std::string joinPath(const std::string& directory, std::string_view name);

// mkdir -p with the given permission bits for every directory it makes;
// failures are not reported (the caller finds out by using the path).
void createDirectories(const std::string& path, mode_t mode);

}  // namespace orvo
