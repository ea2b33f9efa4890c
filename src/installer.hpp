#pragma once

// Installing and starting the node, in three phases: make sure a Docker
// engine answers and settle the node's choices; build the node image from a
// recipe written into a fresh temporary directory; replace the container and
// wait a bounded time for the node's JSON-RPC. The update (swap.hpp) goes
// through the same phases, each a function of its own here. A fatal failure
// ends the process at once through fail().

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "docker_commands.hpp"
#include "expected.hpp"

namespace orvo {

// What the installer found.
enum class InstallOutcome {
  Installed,    // the node was installed and started
  NodeRunning,  // the node container runs after all: report, install nothing
};

// The whole installer, with the validator address of the command line
// (empty when none was given) and the dispatch's answer of
// runningContainerStatus (empty, or the failure of docker ps).
InstallOutcome runInstaller(const std::string& validatorAddress,
                            const Expected<std::string>& dispatchStatus);

// Phase one: heading, Docker client and engine (makeDockerReady), validator
// address from the command line (`validatorAddress`) or, when that is
// empty, the prompt (before it, the address of a stopped node container
// that ran as a validator is named; an address that checkValidatorAddress
// refuses is fatal). The caller chooses the network flags (chooseNetFlags)
// once the data directory has been checked.
//
// docker ps is asked once more when the engine had to be waited for, or
// when `dispatchStatus` is a failure although the engine answered at once:
// then a docker ps that fails again is fatal, before anything is built or
// replaced, and a node container that runs means there is nothing to
// install (the result is then nothing).
std::optional<NodeChoices> startInstaller(
    const std::string& validatorAddress,
    const Expected<std::string>& dispatchStatus);

// The Docker client on the search path (else the pointer to Docker Desktop,
// exit 1), then "==> Checking Docker is running..." and ensureEngineUp:
// the engine the client points at started and waited for when it does not
// answer (fatal when it never does). Returns whether the engine answered at
// once.
bool makeDockerReady();

// The network flags for the engine that answers (netFlagsFor the platform
// built for); fatal when the question of its flavour, where it is asked,
// fails.
ArgumentList chooseNetFlags();

// What phase two built.
struct BuiltImage {
  std::string workDir;  // the build directory, the caller's from then on
  // The image's id as docker build wrote it ("sha256:..."); empty when it
  // could not be read back.
  std::string id;
};

// Phase two: writes the recipe into a new temporary directory and has
// Docker build the node image.
BuiltImage buildNodeImage();

// An error saying why, when `address` cannot reach the node as it stands:
// it holds a NUL byte, is longer than validatorAddressLimit, or is not
// valid UTF-8. The empty address (sync only) is fine.
Expected<void> checkValidatorAddress(const std::string& address);

// An error saying why, when docker run -v cannot bind `dataDir` as it
// stands: its path holds a ":", is longer than dataDirectoryLimit, or is
// not valid UTF-8.
Expected<void> checkDataDirectory(const std::string& dataDir);

// Ends the process through fail() when someone other than this user and
// root could change `dataDir` (checkDataDirectoryOwners, the refusal's line
// naming the directory at fault and who); says in one line, and goes on,
// when its volume keeps no owners, so that it cannot be checked.
void checkNobodyElseControls(const std::string& dataDir);

// The node's data directory: `data` under currentDirectory(), or the error
// of checkDataDirectory.
Expected<std::string> dataDirectory();

// Phase three: creates `dataDir` and checks it as it is used
// (openDataDirectory), checks that the engine sees it
// (checkEngineSeesDataDir) and that it is still the directory checked
// (checkSameDirectory): a refusal is fatal, before anything is replaced;
// replaces the node container, waits for its JSON-RPC, prints
// the closing hints and removes `workDir`.
void launchNode(const std::string& dataDir, const NodeChoices& choices,
                const std::string& workDir);

// The launch of phase three alone: the validator line (for a validator),
// then docker run with runArgs, Docker's output on the terminal.
CommandOutcome startNodeContainer(const NodeChoices& choices,
                                  const std::string& dataDir);

// The readiness wait of phase three: "==> Waiting for RPC to come up...",
// then up to readinessAttempts probes of the local node, "==> Node is up..."
// at the first answer. Returns when that answer came; none when none did.
std::optional<std::chrono::steady_clock::time_point> waitForNodeRpc();
// The same with the probe and the pause between attempts given, and the
// time of the answer read from `now`.
std::optional<std::chrono::steady_clock::time_point> waitForNodeRpc(
    const std::function<bool()>& nodeAnswers,
    const std::function<void()>& pause,
    const std::function<std::chrono::steady_clock::time_point()>& now);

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
