#pragma once

// A SwapEngine in memory, for running the update and the rollback in
// process: containers (names, states, restart counts, data bindings,
// owner), images and the node image's name, kept between calls. Any of its
// docker calls (counted from 1 over a run's life) can fail before or after
// its effect, or end the run there by an exception (RunKilled), so that
// what is left is what a killed run leaves. The node's RPC answers while a
// steady node runs as orvo-node, its height growing at every question;
// the clock moves only when paused.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "docker_commands.hpp"
#include "swap_engine.hpp"

namespace orvo::test {

// Thrown at the call a run is killed at.
struct RunKilled {};

// What happens at one call.
enum class Cut {
  FailBefore,  // the call fails, nothing done
  FailAfter,   // the call does its work, then fails
  KillBefore,  // the run ends before the call
  KillAfter,   // the run ends once the call has done its work
};

struct FakeContainer {
  std::string id;
  std::string name;
  ContainerState state = ContainerState::Created;
  std::int64_t restartCount = 0;
  std::string image;         // its id
  std::string dataDir;       // bound at /data; empty for none
  bool own = true;           // launched by the program (its label)
  bool diesAtStart = false;  // started, it restarts under its policy
  bool emptyChain = false;   // its heights start over from 1
};

// The calls that change nothing: a kill or failure after their effect is
// the same as before it.
bool isQuestion(std::string_view call);

class FakeSwapEngine final : public SwapEngine {
 public:
  // The engine's state, copied to snapshot it.
  struct State {
    std::vector<FakeContainer> containers;
    std::set<std::string> images;
    std::string namedImage;            // the image under the node image's name
    std::set<std::string> userTagged;  // images a user's own tag names
    // Images without the program's label: a user's own.
    std::set<std::string> foreign;
    int created = 0;  // containers made so far, for their ids
  };
  State state;
  // Containers created from now on die at start.
  bool newNodesDieAtStart = false;
  // Containers created from now on start on an empty chain.
  bool newNodesStartOnAnEmptyChain = false;

  // The calls made since the last resetCalls, "start c1", "rename c1
  // orvo-node-aside", ..., and the cut at one of them.
  std::vector<std::string> calls;
  void resetCalls(std::optional<std::pair<int, Cut>> cut = std::nullopt);
  // Every change that put two running containers on one data directory,
  // and every call that touched a container not the program's.
  std::vector<std::string> faults;

  FakeContainer* find(std::string_view nameOrId);
  const FakeContainer* find(std::string_view nameOrId) const;

  Expected<std::vector<std::string>> containerNames() override;
  Expected<std::vector<ContainerFacts>> inspect(
      const ArgumentList& names) override;
  Expected<std::vector<ContainerFacts>> activeContainers() override;
  Expected<std::string> create(const NodeChoices& choices,
                               const std::string& dataDir) override;
  Expected<void> start(const std::string& id) override;
  Expected<void> stop(const std::string& id) override;
  Expected<void> unpause(const std::string& id) override;
  Expected<void> rename(const std::string& id, std::string_view name) override;
  Expected<void> remove(const std::string& id) override;
  void tag(const std::string& imageId) override;
  void removeImage(const std::string& imageId) override;
  bool imageIsThere(const std::string& imageId) override;
  Expected<std::vector<std::string>> imageTags(
      const std::string& imageId) override;
  Expected<std::vector<std::string>> leftImages() override;
  bool nodeAnswers() override;
  Expected<std::string> nodeHeight() override;
  Expected<std::string> liveHeight() override;
  Clock::time_point now() override;
  void pause(Clock::duration length) override;

 private:
  // Counts the call and applies the cut at it: an error when it fails
  // before its effect; `effect` runs otherwise, and then the error when
  // it fails after it.
  template <typename Effect>
  Expected<void> call(const std::string& words, const Effect& effect);
  ContainerFacts factsOf(const FakeContainer& container) const;
  void touch(const FakeContainer& container, const std::string& words);
  void checkDataDirectories();

  std::optional<std::pair<int, Cut>> cut_;
  std::uint64_t height_ = 0x100;
  std::uint64_t emptyChainHeight_ = 0;
  Clock::time_point now_{};
};

}  // namespace orvo::test
