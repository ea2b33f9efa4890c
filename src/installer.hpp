#pragma once

// Installing and starting the node, in three phases: make sure a Docker
// engine answers and settle the node's choices; build the node image from a
// recipe written into a fresh temporary directory; replace the container and
// wait a bounded time for the node's JSON-RPC. A fatal failure ends the
// process at once through fail().

#include <optional>
#include <string>
#include <string_view>

#include "docker_commands.hpp"
#include "expected.hpp"

namespace orvo {

// The whole installer, with the validator address of the command line
// (empty when none was given) and the dispatch's answer of
// runningContainerStatus (empty, or the failure of docker ps). Returns
// normally when done, or when it found the node running after all (see
// startInstaller).
void runInstaller(const std::string& validatorAddress,
                  const Expected<std::string>& dispatchStatus);

// Phase one: heading, Docker client and engine (ensureEngineUp: starting
// the engine the client points at and waiting for it when needed),
// validator address from the command line (`validatorAddress`) or, when
// that is empty, the prompt (before it, the address of a stopped node
// container that ran as a validator is named; an address that
// checkValidatorAddress refuses is fatal), network flags (netFlagsFor the
// platform built for; a docker info that fails where it is asked is fatal).
//
// docker ps is asked once more when the engine had to be waited for, or
// when `dispatchStatus` is a failure although the engine answered at once:
// then a docker ps that fails again is fatal, before anything is built or
// replaced, and a node container that runs gets the status report instead,
// with nothing to install (the result is then nothing).
std::optional<NodeChoices> startInstaller(
    const std::string& validatorAddress,
    const Expected<std::string>& dispatchStatus);

// Phase two: writes the recipe into a new temporary directory and has
// Docker build the node image. Returns that directory, which the caller
// owns from then on.
std::string buildNodeImage();

// An error saying why, when `address` cannot reach the node as it stands:
// it holds a NUL byte, is longer than validatorAddressLimit, or is not
// valid UTF-8. The empty address (sync only) is fine.
Expected<void> checkValidatorAddress(const std::string& address);

// An error saying why, when docker run -v cannot bind `dataDir` as it
// stands: its path holds a ":", is longer than dataDirectoryLimit, or is
// not valid UTF-8.
Expected<void> checkDataDirectory(const std::string& dataDir);

// The node's data directory: `data` under currentDirectory(), or the error
// of checkDataDirectory.
Expected<std::string> dataDirectory();

// Phase three: creates `dataDir`, checks that the engine sees it
// (checkEngineSeesDataDir: a refusal is fatal, before anything is
// replaced), replaces the node container, waits for its JSON-RPC, prints
// the closing hints and removes `workDir`.
void launchNode(const std::string& dataDir, const NodeChoices& choices,
                const std::string& workDir);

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
