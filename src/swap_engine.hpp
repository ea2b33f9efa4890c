#pragma once

// The engine as a swap of the node's containers reaches it: the dozen
// docker calls an update or a rollback makes, the node's readiness and
// heights, and a clock. The real side (dockerSwapEngine) runs the docker
// client exactly as docker_commands.hpp lists the calls; the tests' fake
// keeps containers and images in memory, and can fail any call or end the
// run at any of them. Every failure is a value: nothing here ends the
// process.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docker_commands.hpp"
#include "expected.hpp"
#include "progress_watch.hpp"

namespace orvo {

class SwapEngine {
 public:
  using Clock = std::chrono::steady_clock;

  SwapEngine() = default;
  SwapEngine(const SwapEngine&) = delete;
  SwapEngine& operator=(const SwapEngine&) = delete;
  SwapEngine(SwapEngine&&) = delete;
  SwapEngine& operator=(SwapEngine&&) = delete;
  virtual ~SwapEngine() = default;

  // The names of the program's containers there are (programContainersArgs).
  virtual Expected<std::vector<std::string>> containerNames() = 0;
  // The facts of each of `names` (names or ids), asked in one call, in that
  // order; an error when any of them is not there.
  virtual Expected<std::vector<ContainerFacts>> inspect(
      const ArgumentList& names) = 0;
  // The facts, mounts included, of every container on the engine that
  // runs, restarts or is paused, whoever made it (activeContainersArgs,
  // then activeContainerFactsArgs of those); none when none does.
  virtual Expected<std::vector<ContainerFacts>> activeContainers() = 0;
  // Creates the new node (createNodeArgs); its id.
  virtual Expected<std::string> create(const NodeChoices& choices,
                                       const std::string& dataDir) = 0;
  virtual Expected<void> start(const std::string& id) = 0;
  // Stops gently (stopContainerArgs); a paused container is stopped too.
  virtual Expected<void> stop(const std::string& id) = 0;
  virtual Expected<void> unpause(const std::string& id) = 0;
  virtual Expected<void> rename(const std::string& id,
                                std::string_view name) = 0;
  // Removes a stopped container; a running one is refused.
  virtual Expected<void> remove(const std::string& id) = 0;
  // The node image's name put on `imageId`; the outcome is not read.
  virtual void tag(const std::string& imageId) = 0;
  // Removes the image `imageId`; refused while a container uses it, and the
  // outcome is not read.
  virtual void removeImage(const std::string& imageId) = 0;
  // Whether the image `imageId` is there.
  virtual bool imageIsThere(const std::string& imageId) = 0;
  // The tags on the image `imageId` (imageTagsArgs).
  virtual Expected<std::vector<std::string>> imageTags(
      const std::string& imageId) = 0;
  // The ids of the program's images that no tag names (leftImagesArgs).
  virtual Expected<std::vector<std::string>> leftImages() = 0;

  // One readiness probe of the local node: whether its RPC answers.
  virtual bool nodeAnswers() = 0;
  // One height query of the local node, and of the live network.
  virtual Expected<std::string> nodeHeight() = 0;
  virtual Expected<std::string> liveHeight() = 0;
  virtual Clock::time_point now() = 0;
  virtual void pause(Clock::duration length) = 0;
};

// The readiness wait of progress_watch.hpp (waitForNodeRpc) over `engine`'s
// probe and clock: when the node first answered; none when it did not.
std::optional<SwapEngine::Clock::time_point> waitForNodeRpc(SwapEngine& engine);

// The watch of a node just started (progress_watch.hpp: watchStartedNode)
// over `engine`'s heights and clock.
ProgressJudgment watchStartedNode(
    SwapEngine& engine, const std::optional<std::string>& beforeHeight,
    const WatchedNodes& nodes);

// The engine the docker client points at, the node's RPC and the live
// network's, and the steady clock; one for each run.
std::unique_ptr<SwapEngine> dockerSwapEngine();

}  // namespace orvo
