#pragma once

// The file-system helpers of the installer: the temporary location and a
// private directory in it, writing a whole file, the working directory as
// the user's shell names it, and joining and creating paths. Failures come
// back as errors naming the operation and the path, in the system's words.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "expected.hpp"

namespace orvo {

// The temporary location: TMPDIR unless unset or empty, else /tmp.
std::string temporaryLocation();

// An error naming `location` when others may write to it without its
// sticky bit set (group or other write permission, no sticky bit): they
// could then rename a build directory made there and put one of their own
// in its place. A sticky directory (/tmp) and a private one are fine; so is
// a location that cannot be looked at (missing, not a directory), which
// the directory's creation then reports.
Expected<void> checkTemporaryLocation(const std::string& location);

// Creates <temporary location>/orvo-node-<random 32-bit number> with
// permission bits 0700, drawing a new number while the name is taken.
Expected<std::string> makeWorkDir();
// The same with the numbers drawn by `drawNumber`.
Expected<std::string> makeWorkDir(
    const std::function<std::uint32_t()>& drawNumber);

// Writes `content` to `path`, created 0644 (truncated if present).
Expected<void> writeTextFile(const std::string& path, std::string_view content);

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
