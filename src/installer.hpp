#pragma once

// Installing and starting the node, in three phases: make sure a Docker
// engine answers and settle the node's choices; build the node image from a
// recipe written into a fresh temporary directory; replace the container and
// wait a bounded time for the node's JSON-RPC. A fatal failure ends the
// process at once through fail().

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docker_commands.hpp"
#include "expected.hpp"

namespace orvo {

// The whole installer, with the program's command-line arguments (without
// the program name) and the dispatch's answer of runningContainerStatus
// (empty, or the failure of docker ps). Returns normally when done, or when
// it found the node running after all (see startInstaller).
void runInstaller(const std::vector<std::string>& args,
                  const Expected<std::string>& dispatchStatus);

// Phase one: heading, Docker client and engine (launching Docker Desktop and
// waiting for it when needed), validator address from the arguments (as
// readCommandLine reads them) or the prompt (an answer holding a NUL byte is
// fatal), network flags (a docker info that fails here is fatal).
//
// docker ps is asked once more when the engine had to be waited for, or
// when `dispatchStatus` is a failure although the engine answered at once:
// then a docker ps that fails again is fatal, before anything is built or
// replaced, and a node container that runs gets the status report instead,
// with nothing to install (the result is then nothing).
std::optional<NodeChoices> startInstaller(
    const std::vector<std::string>& args,
    const Expected<std::string>& dispatchStatus);

// Phase two: writes the recipe into a new temporary directory and has
// Docker build the node image. Returns that directory, which the caller
// owns from then on.
std::string buildNodeImage();

// The node's data directory: `data` under currentDirectory(). An error when
// its path holds a ":", which docker run -v cannot take.
Expected<std::string> dataDirectory();

// Phase three: creates `dataDir`, replaces the node container, waits for its
// JSON-RPC, prints the closing hints and removes `workDir`.
void launchNode(const std::string& dataDir, const NodeChoices& choices,
                const std::string& workDir);

// One line from standard input, of any length, without its line feed; what
// was read before the end of input or a read error.
std::string readAnswerLine();

// The image recipe for the given download host.
std::string dockerfileText(std::string_view host);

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

}  // namespace orvo
