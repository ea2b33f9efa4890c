/*
 * Simulates a Docker engine in memory for tests of the node-swap code. Each engine operation goes
 * through call, which records its words, can kill the run or fail at a call number set by
 * resetCalls, and applies the operation's effect to the shared state of containers and images.
 * After each effect it checks that no two data-holding containers share a data directory. Misuse
 * the program must avoid, such as touching containers or removing images not its own, is logged in
 * faults rather than refused. Heights and time are simulated: each height query answers one block
 * higher, and pause moves a clock forward without waiting.
 */
#include "fake_swap_engine.hpp"

#include <algorithm>
#include <map>

#include "console.hpp"
#include "node_containers.hpp"
#include "settings.hpp"

namespace orvo::test {

namespace {

// Running, restarting and paused containers all keep their data directory in use: these may not
// share one, and they cannot be removed.
bool holdsData(const FakeContainer& container) {
  return container.state == ContainerState::Running ||
         container.state == ContainerState::Restarting ||
         container.state == ContainerState::Paused;
}

// Maps a state to docker's lower-case status word; Other, and any value not listed, falls through
// to unknown.
std::string_view stateWord(ContainerState state) {
  switch (state) {
    case ContainerState::Created:
      return "created";
    case ContainerState::Running:
      return "running";
    case ContainerState::Paused:
      return "paused";
    case ContainerState::Restarting:
      return "restarting";
    case ContainerState::Removing:
      return "removing";
    case ContainerState::Exited:
      return "exited";
    case ContainerState::Dead:
      return "dead";
    case ContainerState::Other:
      break;
  }
  return "unknown";
}

// Mimics the message of a failed docker command, built from the call's words.
Error failed(const std::string& words) {
  return Error{"docker " + words + " failed: exit status 1"};
}

}  // namespace

// Sorts read-only calls from ones that change state by the prefix of the recorded words. Every ps,
// inspect, image inspect (image inspect tags included) and image ls call counts as a question.
bool isQuestion(std::string_view call) {
  return call.starts_with("ps") || call.starts_with("inspect") ||
         call.starts_with("image inspect") || call.starts_with("image ls");
}

// The cut's number is the 1-based position of the call to interrupt, counted from this reset,
// since the list is cleared.
void FakeSwapEngine::resetCalls(std::optional<std::pair<int, Cut>> cut) {
  calls.clear();
  cut_ = cut;
  // Each run finds a node on an empty chain near its start again.
  emptyChainHeight_ = 0;
}

FakeContainer* FakeSwapEngine::find(std::string_view nameOrId) {
  for (FakeContainer& container : state.containers) {
    if (container.id == nameOrId || container.name == nameOrId) {
      return &container;
    }
  }
  return nullptr;
}

const FakeContainer* FakeSwapEngine::find(std::string_view nameOrId) const {
  // Reuses the non-const search; the result is handed back as const.
  return const_cast<FakeSwapEngine*>(this)->find(nameOrId);  // NOLINT
}

template <typename Effect>
Expected<void> FakeSwapEngine::call(const std::string& words,
                                    const Effect& effect) {
  calls.push_back(words);
  // place is 1-based: the first call after a reset is 1, which matches the cut's number.
  const int place = static_cast<int>(calls.size());
  const std::optional<Cut> cut = cut_ && cut_->first == place
                                     ? std::optional<Cut>(cut_->second)
                                     : std::nullopt;
  // KillBefore and FailBefore leave the state untouched. The After kinds apply the effect first,
  // so a run can meet docker having acted and still failing or dying.
  if (cut == Cut::KillBefore) {
    throw RunKilled{};
  }
  if (cut == Cut::FailBefore) {
    return failed(words);
  }
  Expected<void> done = effect();
  // Runs after every effect, failing ones included, so a fault names the call that left two
  // containers on one directory.
  checkDataDirectories();
  if (cut == Cut::KillAfter) {
    throw RunKilled{};
  }
  if (cut == Cut::FailAfter) {
    return failed(words);
  }
  return done;
}

// Builds what inspect reports. The data directory shows up as a bind onto containerDataPath, and a
// container not the program's gets another image name and no owner label.
ContainerFacts FakeSwapEngine::factsOf(const FakeContainer& container) const {
  ContainerFacts facts;
  facts.command = {"--p2p-port", "7000"};
  if (!container.dataDir.empty()) {
    facts.binds = {container.dataDir + ":" + std::string(containerDataPath)};
  }
  facts.status = stateWord(container.state);
  facts.state = container.state;
  facts.restartCount = container.restartCount;
  facts.image = container.image;
  facts.id = container.id;
  facts.name = container.name;
  facts.imageName = container.own ? std::string(imageName) : "postgres:16";
  facts.hasOwnerLabel = container.own;
  return facts;
}

void FakeSwapEngine::touch(const FakeContainer& container,
                           const std::string& words) {
  if (!container.own) {
    // Logged instead of refused, so a test can fail on it while the run carries on as docker
    // would.
    faults.push_back("touched a container not the program's: " + words);
  }
}

void FakeSwapEngine::checkDataDirectories() {
  // Counts data-holding containers per directory; the fault is logged once, when a count reaches
  // two.
  std::map<std::string, int> holders;
  for (const FakeContainer& container : state.containers) {
    if (!container.dataDir.empty() && holdsData(container) &&
        ++holders[container.dataDir] == 2) {
      faults.push_back("two running containers on " + container.dataDir +
                       " after " + calls.back());
    }
  }
}

Expected<std::vector<std::string>> FakeSwapEngine::containerNames() {
  std::vector<std::string> names;
  const Expected<void> called = call("ps -a", [&]() -> Expected<void> {
    for (const FakeContainer& container : state.containers) {
      // Lists only the program's four container names, whatever else exists.
      if (container.name == containerName ||
          container.name == previousContainerName ||
          container.name == newContainerName ||
          container.name == asideContainerName) {
        names.push_back(container.name);
      }
    }
    return {};
  });
  if (!called) {
    return called.error();
  }
  return names;
}

Expected<std::vector<ContainerFacts>> FakeSwapEngine::inspect(
    const ArgumentList& names) {
  std::string words = "inspect";
  for (const std::string& name : names) {
    words += " " + name;
  }
  std::vector<ContainerFacts> found;
  const Expected<void> called = call(words, [&]() -> Expected<void> {
    for (const std::string& name : names) {
      const FakeContainer* container = find(name);
      // The first name not found fails the whole call, and no facts are returned for the names
      // found before it.
      if (container == nullptr) {
        return Error{
            "docker inspect failed: exit status 1 (No such "
            "container: " +
            name + ")"};
      }
      found.push_back(factsOf(*container));
    }
    return {};
  });
  if (!called) {
    return called.error();
  }
  return found;
}

Expected<std::vector<ContainerFacts>> FakeSwapEngine::activeContainers() {
  std::vector<ContainerFacts> found;
  const Expected<void> called = call("ps active", [&]() -> Expected<void> {
    for (const FakeContainer& container : state.containers) {
      if (container.state == ContainerState::Running ||
          container.state == ContainerState::Restarting ||
          container.state == ContainerState::Paused) {
        ContainerFacts facts = factsOf(container);
        // mountSources is set only here, not by factsOf, so only active-container results carry
        // it.
        if (!container.dataDir.empty()) {
          facts.mountSources = {container.dataDir};
        }
        found.push_back(std::move(facts));
      }
    }
    return {};
  });
  if (!called) {
    return called.error();
  }
  return found;
}

Expected<std::string> FakeSwapEngine::create(const NodeChoices& /*choices*/,
                                             const std::string& dataDir) {
  std::string id;
  const Expected<void> called = call("create", [&]() -> Expected<void> {
    // Refuses while some container already holds the new name. Ids come from a counter that
    // resetCalls leaves alone, so they stay unique across runs.
    if (find(newContainerName) != nullptr) {
      return failed("create");
    }
    id = "new" + std::to_string(++state.created);
    state.containers.push_back({id, std::string(newContainerName),
                                ContainerState::Created, 0, state.namedImage,
                                dataDir, true, newNodesDieAtStart,
                                newNodesStartOnAnEmptyChain});
    return {};
  });
  if (!called) {
    return called.error();
  }
  return id;
}

Expected<void> FakeSwapEngine::start(const std::string& id) {
  return call("start " + id, [&]() -> Expected<void> {
    FakeContainer* container = find(id);
    if (container == nullptr) {
      return failed("start");
    }
    touch(*container, "start " + id);
    // Starting a container that already holds data is a no-op that succeeds.
    if (holdsData(*container)) {
      return {};
    }
    // A node that dies at start is left Restarting with one restart, which nodeAnswers treats as
    // not answering.
    container->state = container->diesAtStart ? ContainerState::Restarting
                                              : ContainerState::Running;
    container->restartCount = container->diesAtStart ? 1 : 0;
    return {};
  });
}

Expected<void> FakeSwapEngine::stop(const std::string& id) {
  return call("stop " + id, [&]() -> Expected<void> {
    FakeContainer* container = find(id);
    if (container == nullptr) {
      return failed("stop");
    }
    touch(*container, "stop " + id);
    // Stopping a created or exited container succeeds without any change.
    if (holdsData(*container)) {
      container->state = ContainerState::Exited;
    }
    return {};
  });
}

Expected<void> FakeSwapEngine::unpause(const std::string& id) {
  return call("unpause " + id, [&]() -> Expected<void> {
    FakeContainer* container = find(id);
    if (container == nullptr || container->state != ContainerState::Paused) {
      return failed("unpause");
    }
    touch(*container, "unpause " + id);
    container->state = ContainerState::Running;
    return {};
  });
}

Expected<void> FakeSwapEngine::rename(const std::string& id,
                                      std::string_view name) {
  const std::string words = "rename " + id + " " + std::string(name);
  return call(words, [&]() -> Expected<void> {
    FakeContainer* container = find(id);
    const FakeContainer* holder = find(name);
    // Renaming to the name it already has succeeds; a name held by another container fails.
    if (container == nullptr || (holder != nullptr && holder != container)) {
      return failed("rename");
    }
    touch(*container, words);
    container->name = name;
    return {};
  });
}

Expected<void> FakeSwapEngine::remove(const std::string& id) {
  return call("rm " + id, [&]() -> Expected<void> {
    FakeContainer* container = find(id);
    // A data-holding container cannot be removed; it must be stopped first.
    if (container == nullptr || holdsData(*container)) {
      return failed("rm");
    }
    touch(*container, "rm " + id);
    std::erase_if(state.containers,
                  [&](const FakeContainer& one) { return one.id == id; });
    return {};
  });
}

void FakeSwapEngine::tag(const std::string& imageId) {
  (void)call("tag " + imageId, [&]() -> Expected<void> {
    // Tagging an unknown image id changes nothing, and the call's result is discarded either way.
    if (state.images.contains(imageId)) {
      state.namedImage = imageId;
    }
    return {};
  });
}

void FakeSwapEngine::removeImage(const std::string& imageId) {
  (void)call("rmi " + imageId, [&]() -> Expected<void> {
    // By the node image's name, with another tag on it: untagged only.
    if (imageId == imageName) {
      if (state.userTagged.contains(state.namedImage)) {
        state.namedImage.clear();
      }
      return {};
    }

    // An image still used by any container, stopped ones included, is kept, and the call still
    // succeeds.
    const bool used = std::any_of(
        state.containers.begin(), state.containers.end(),
        [&](const FakeContainer& one) { return one.image == imageId; });
    if (!used) {
      if (state.userTagged.contains(imageId)) {
        faults.push_back("removed an image a user's tag names: " + imageId);
      }
      if (state.foreign.contains(imageId)) {
        faults.push_back("removed an image not the program's: " + imageId);
      }
      state.images.erase(imageId);
      // Removing the currently named image also drops the name.
      if (state.namedImage == imageId) {
        state.namedImage.clear();
      }
    }
    return {};
  });
}

bool FakeSwapEngine::imageIsThere(const std::string& imageId) {
  bool there = false;
  const Expected<void> called =
      call("image inspect " + imageId, [&]() -> Expected<void> {
        there = state.images.contains(imageId);
        return {};
      });
  // A failed or cut call reads as the image being absent.
  return called && there;
}

Expected<std::vector<std::string>> FakeSwapEngine::imageTags(
    const std::string& imageId) {
  std::vector<std::string> tags;
  const Expected<void> called =
      call("image inspect tags " + imageId, [&]() -> Expected<void> {
        if (!state.images.contains(imageId)) {
          return failed("image inspect");
        }
        if (state.namedImage == imageId) {
          // The named image reports the program's image name; a user-tagged one also reports a
          // second, user tag.
          tags.emplace_back(imageName);
        }
        if (state.userTagged.contains(imageId)) {
          tags.emplace_back("mine:backup");
        }
        return {};
      });
  if (!called) {
    return called.error();
  }
  return tags;
}

Expected<std::vector<std::string>> FakeSwapEngine::leftImages() {
  std::vector<std::string> left;
  const Expected<void> called = call("image ls", [&]() -> Expected<void> {
    for (const std::string& image : state.images) {
      // Lists images left with no name: neither the currently named one, nor user-tagged, nor
      // foreign.
      if (image != state.namedImage && !state.userTagged.contains(image) &&
          !state.foreign.contains(image)) {
        left.push_back(image);
      }
    }
    return {};
  });
  if (!called) {
    return called.error();
  }
  return left;
}

bool FakeSwapEngine::nodeAnswers() {
  const FakeContainer* node = find(containerName);
  // restartCount must be zero, so a node that died at start does not answer even while marked
  // Running.
  return node != nullptr && node->state == ContainerState::Running &&
         node->restartCount == 0;
}

Expected<std::string> FakeSwapEngine::nodeHeight() {
  if (!nodeAnswers()) {
    return Error{"connection refused"};
  }
  // Pre-increment makes each answer one block higher and never 0. An empty-chain node counts on
  // its own counter, which resetCalls sets back to 0.
  const std::uint64_t height =
      find(containerName)->emptyChain ? ++emptyChainHeight_ : ++height_;
  return format("0x%s", [&] {
    static constexpr std::string_view kDigits = "0123456789abcdef";
    std::string text;
    // Builds the hex digits from the lowest up, each inserted at the front: 26 gives a, then 1, so
    // the text is 1a and the result 0x1a.
    for (std::uint64_t left = height; left != 0; left /= 16) {
      text.insert(text.begin(), kDigits.at(left % 16));
    }
    return text;
  }());
}

Expected<std::string> FakeSwapEngine::liveHeight() {
  // A fixed live height, while nodeHeight climbs by one per query.
  return std::string("0x200");
}

SwapEngine::Clock::time_point FakeSwapEngine::now() { return now_; }

// Moves the fake clock forward by the length instead of sleeping, so waits in a run take no real
// time.
void FakeSwapEngine::pause(Clock::duration length) { now_ += length; }

}  // namespace orvo::test
