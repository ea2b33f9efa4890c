/*
 * Runs the docker client for each call a container swap makes and turns its output or failure into
 * values, and adapts any SwapEngine to the readiness wait and progress watch of
 * progress_watch.hpp. Every engine call passes through callDocker, which returns Docker's standard
 * output or an error naming the command; the listing, create and image calls then parse that
 * output into names, ids or container facts. Tagging and image removal run silently and their
 * outcome is dropped. DockerSwapEngine keeps one readiness client for all its probes, and
 * dockerSwapEngine hands out a new engine for each run.
 */
#include "swap_engine.hpp"

#include <thread>

#include "command_runner.hpp"
#include "console.hpp"
#include "node_rpc.hpp"
#include "settings.hpp"
#include "white_space.hpp"

namespace orvo {

namespace {

// Runs docker with `args`. Its standard output when it succeeds; else the
// error "docker <command> failed: <outcome> (<Docker's reason>)".
Expected<std::string> callDocker(const ArgumentList& args) {
  const CapturedStreams call = runQuietApart(dockerProgram, args);
  if (call.outcome) {
    return call.out;
  }
  // For an image subcommand the error names two words, so {"image", "rm", "abc"} reports "image
  // rm"; any other call names only its first argument, such as "start".
  const std::string command =
      args.front() == "image" ? "image " + args.at(1) : args.front();
  return Error{
      format("%s %s failed: %v", dockerProgram, command, dockerFailure(call))};
}

// For calls whose output is not needed: only success or the error from callDocker is passed on.
Expected<void> callDockerForNothing(const ArgumentList& args) {
  const Expected<std::string> called = callDocker(args);
  if (!called) {
    return called.error();
  }
  return {};
}

// The facts in the answer of `args` (an inspect of `count` containers),
// one object a line.
Expected<std::vector<ContainerFacts>> factsOf(const ArgumentList& args,
                                              std::size_t count) {
  const Expected<std::string> answer = callDocker(args);
  if (!answer) {
    return answer.error();
  }
  std::vector<ContainerFacts> found;
  // One container's answer is read whole, as one object.
  const std::vector<std::string_view> lines =
      count == 1 ? std::vector<std::string_view>{answer.value()}
                 : splitLines(answer.value());
  // A line that does not parse ends the whole call with its error, so the caller gets the facts of
  // every container or none.
  for (const std::string_view line : lines) {
    Expected<ContainerFacts> facts = containerFactsFrom(line);
    if (!facts) {
      return facts.error();
    }
    found.push_back(std::move(facts).value());
  }
  return found;
}

// One attempt: the ids of the active containers first, then their facts in a single inspect. When
// the listing holds no ids, no inspect is run and the list is empty.
Expected<std::vector<ContainerFacts>> activeOnce() {
  const Expected<std::string> listed = callDocker(activeContainersArgs());
  if (!listed) {
    return listed.error();
  }
  ArgumentList ids;
  // Each field of the listing is taken as one container id.
  for (const std::string_view id : splitFields(listed.value())) {
    ids.emplace_back(id);
  }
  if (ids.empty()) {
    return std::vector<ContainerFacts>();
  }
  return factsOf(activeContainerFactsArgs(ids), ids.size());
}

// Each override maps to one argument builder of docker_commands.hpp, run through callDocker or
// runSilent; the engine keeps no state of its own but the readiness client.
class DockerSwapEngine final : public SwapEngine {
 public:
  Expected<std::vector<std::string>> containerNames() override {
    const Expected<std::string> names = callDocker(programContainersArgs());
    if (!names) {
      return names.error();
    }
    std::vector<std::string> found;
    for (const std::string_view name : splitFields(names.value())) {
      found.emplace_back(name);
    }
    return found;
  }

  Expected<std::vector<ContainerFacts>> inspect(
      const ArgumentList& names) override {
    return factsOf(containerFactsArgs(names), names.size());
  }

  Expected<std::vector<ContainerFacts>> activeContainers() override {
    // A container removed between the two questions (one of --rm that
    // ended) fails the second: asked once more, both.
    Expected<std::vector<ContainerFacts>> found = activeOnce();
    // Only a failure triggers the second attempt, which runs the whole pair again; its result,
    // failure included, is returned as it is, so at most four docker calls are made.
    return found ? std::move(found) : activeOnce();
  }

  Expected<std::string> create(const NodeChoices& choices,
                               const std::string& dataDir) override {
    const Expected<std::string> created =
        callDocker(createNodeArgs(choices, dataDir));
    if (!created) {
      return created.error();
    }
    // The created id is trimmed of surrounding white space so it can be passed as it is to start,
    // rename or remove.
    return std::string(trimWhiteSpace(created.value()));
  }

  Expected<void> start(const std::string& id) override {
    return callDockerForNothing(startContainerArgs(id));
  }
  Expected<void> stop(const std::string& id) override {
    return callDockerForNothing(stopContainerArgs(id));
  }
  Expected<void> unpause(const std::string& id) override {
    return callDockerForNothing(unpauseContainerArgs(id));
  }
  Expected<void> rename(const std::string& id, std::string_view name) override {
    return callDockerForNothing(renameContainerArgs(id, name));
  }
  Expected<void> remove(const std::string& id) override {
    return callDockerForNothing(removeStoppedContainerArgs(id));
  }
  // A failed tag leaves the image as it was, and the caller is not told.
  void tag(const std::string& imageId) override {
    (void)runSilent(dockerProgram, tagNodeImageArgs(imageId));
  }
  // A refusal, as when a container still uses the image, leaves it there without a word to the
  // caller.
  void removeImage(const std::string& imageId) override {
    (void)runSilent(dockerProgram, removeImageArgs(imageId));
  }
  // An empty id is answered false without calling docker; otherwise any failure of the lookup, not
  // only a missing image, reads as absent.
  bool imageIsThere(const std::string& imageId) override {
    return !imageId.empty() && callDocker(imageByIdArgs(imageId)).hasValue();
  }

  Expected<std::vector<std::string>> imageTags(
      const std::string& imageId) override {
    const Expected<std::string> answer = callDocker(imageTagsArgs(imageId));
    if (!answer) {
      return answer.error();
    }
    return imageTagsFrom(answer.value());
  }

  Expected<std::vector<std::string>> leftImages() override {
    const Expected<std::string> ids = callDocker(leftImagesArgs());
    if (!ids) {
      return ids.error();
    }
    std::vector<std::string> found;
    for (const std::string_view id : splitFields(ids.value())) {
      found.emplace_back(id);
    }
    return found;
  }

  // Every probe goes through the same client_, kept for the engine's life.
  bool nodeAnswers() override { return readinessProbe(client_, localRpcUrl()); }
  // Both heights use the same query, one over the local node's RPC and one over the live
  // network's.
  Expected<std::string> nodeHeight() override {
    return blockHeight(localRpcUrl());
  }
  Expected<std::string> liveHeight() override {
    return blockHeight(liveRpcUrl());
  }
  Clock::time_point now() override { return Clock::now(); }
  // Blocks the calling thread for the whole length; the swap waits in its own thread.
  void pause(Clock::duration length) override {
    std::this_thread::sleep_for(length);
  }

 private:
  ReadinessClient client_;
};

}  // namespace

// The lambdas hold `engine` by reference; the wait runs to its end inside this call, so they never
// outlive it. Each pause between probes is waitPause.
std::optional<SwapEngine::Clock::time_point> waitForNodeRpc(
    SwapEngine& engine) {
  return waitForNodeRpc([&] { return engine.nodeAnswers(); },
                        [&] { engine.pause(waitPause); },
                        [&] { return engine.now(); });
}

// The heights go as one pair and the clock and pause as another; here the watch, not the engine,
// chooses each pause's length.
ProgressJudgment watchStartedNode(
    SwapEngine& engine, const std::optional<std::string>& beforeHeight,
    const WatchedNodes& nodes) {
  return watchStartedNode(
      beforeHeight, nodes,
      {[&] { return engine.nodeHeight(); },
       [&] { return engine.liveHeight(); }},
      {[&] { return engine.now(); },
       [&](SwapEngine::Clock::duration length) { engine.pause(length); }});
}

std::unique_ptr<SwapEngine> dockerSwapEngine() {
  return std::make_unique<DockerSwapEngine>();
}

}  // namespace orvo
