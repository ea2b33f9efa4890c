#pragma once

// Installing and starting the node, in three phases: make sure a Docker
// engine answers and settle the node's choices; build the node image from a
// recipe written into a fresh temporary directory; replace the container and
// wait a bounded time for the node's JSON-RPC. The update (swap.hpp) goes
// through the same phases, each a function of its own here. Each phase
// returns its failure; only the road (runInstaller) ends the process with
// it, once what the run made in the temporary location is gone.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "build_directory.hpp"
#include "build_room.hpp"
#include "docker_commands.hpp"
#include "expected.hpp"
#include "progress_watch.hpp"

namespace orvo {

// What the installer found.
enum class InstallOutcome {
  Installed,    // the node was installed and started
  NodeRunning,  // the node container runs after all: report, install nothing
};

// The whole installer, with the validator address of the command line
// (empty when none was given) and the dispatch's answer of
// runningContainerStatus (empty, or the failure of docker ps). A failure
// of any phase ends the process through fail() with its line, after the
// build directory (if one was made) is removed.
InstallOutcome runInstaller(const std::string& validatorAddress,
                            const Expected<std::string>& dispatchStatus);

// What phase one settled.
struct InstallStart {
  NodeChoices choices;
  // The node container there is (the program's: another is refused); none
  // on a first install.
  std::optional<ContainerFacts> node;
};

// Phase one: heading, Docker client and engine (makeDockerReady), validator
// address from the command line (`validatorAddress`) or, when that is
// empty, the prompt (before it, the address of a stopped node container
// that ran as a validator is named; an address that checkValidatorAddress
// refuses is the error), and the node container there is. The caller
// chooses the network flags (chooseNetFlags) once the data directory has
// been checked.
//
// docker ps is asked once more when the engine had to be waited for, or
// when `dispatchStatus` is a failure although the engine answered at once:
// then a docker ps that fails again is the error, before anything is built
// or replaced, and a node container that runs means there is nothing to
// install (the result is then nothing).
Expected<std::optional<InstallStart>> startInstaller(
    const std::string& validatorAddress,
    const Expected<std::string>& dispatchStatus);

// The Docker client on the search path (else the error is the pointer to
// Docker Desktop), then "==> Checking Docker is running..." and
// ensureEngineUp: the engine the client points at started and waited for
// when it does not answer (the error when it never does). Returns whether
// the engine answered at once.
Expected<bool> makeDockerReady();

// The network flags for the engine that answers (netFlagsFor the platform
// built for); the error when the question of its flavour, where it is
// asked, fails.
Expected<ArgumentList> chooseNetFlags();

// What phase two built.
struct BuiltImage {
  // The build directory, removed when the caller lets it go.
  BuildDirectoryOwner workDir;
  // The image's id as docker build wrote it ("sha256:..."); empty when it
  // could not be read back.
  std::string id;
};

// Phase two: beside a node container (`beside`), first the room in the
// engine's disk (checkRoomBeforeBuild: its refusal is the error); then
// removes the build directories of earlier runs that a signal ended
// (removeStaleBuildDirectories), writes the recipe into a new temporary
// directory and has Docker build the node image. A failed build beside a
// node says, when the engine's disk is then short of room, what to do
// (withRoomAfterFailedBuild). On a failure the directory is already
// removed.
Expected<BuiltImage> buildNodeImage(const std::optional<NodeBeside>& beside);

// An error saying why, when `address` cannot reach the node as it stands:
// it holds a NUL byte, is longer than validatorAddressLimit, or is not
// valid UTF-8. The empty address (sync only) is fine.
Expected<void> checkValidatorAddress(const std::string& address);

// An error saying why, when docker run -v cannot bind `dataDir` as it
// stands: its path holds a ":", is longer than dataDirectoryLimit, or is
// not valid UTF-8.
Expected<void> checkDataDirectory(const std::string& dataDir);

// The refusal when someone other than this user and root could change
// `dataDir` (checkDataDirectoryOwners, its line naming the directory at
// fault and who); says in one line, and goes on, when its volume keeps no
// owners, so that it cannot be checked.
Expected<void> checkNobodyElseControls(const std::string& dataDir);

// The node's data directory: `data` under currentDirectory(), or the error
// of checkDataDirectory.
Expected<std::string> dataDirectory();

// Phase three: creates `dataDir` and checks it as it is used
// (openDataDirectory), checks that the engine sees it
// (checkEngineSeesDataDir: a refusal is the error, before anything is
// replaced), the guard (nothing in the node's way) and that it is still the
// directory checked (checkSameDirectory); replaces the node container,
// waits for its JSON-RPC, prints the closing hints and removes the
// program's images left without a name or a user (removeLeftImages). A
// docker run that fails is the error.
Expected<void> launchNode(const std::string& dataDir,
                          const NodeChoices& choices);

// The launch of phase three alone: the validator line (for a validator),
// then docker run with runArgs, Docker's output on the terminal.
CommandOutcome startNodeContainer(const NodeChoices& choices,
                                  const std::string& dataDir);

// The readiness wait of phase three: "==> Waiting for RPC to come up...",
// then up to readinessAttempts probes of the local node, "==> Node is up..."
// at the first answer. Returns when that answer came; none when none did.
// (progress_watch.hpp has the wait itself, over any probe and clock.)
std::optional<std::chrono::steady_clock::time_point> waitForNodeRpc();

// "==> Container 'orvo-node' is running." and the closing hints.
void printNodeRunning();

// One line read from standard input.
struct AnswerLine {
  std::string text;  // of any length, without its line feed
  // False when the end of input or a read error came first: what was read
  // before it is the text.
  bool endedWithLineFeed = false;
};
AnswerLine readAnswerLine();

// The image recipe for the given download host.
std::string dockerfileText(std::string_view host);

}  // namespace orvo
