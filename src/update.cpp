#include "update.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include "command_runner.hpp"
#include "console.hpp"
#include "data_dir_check.hpp"
#include "docker_commands.hpp"
#include "expected.hpp"
#include "installer.hpp"
#include "settings.hpp"

namespace orvo {

namespace {

using Clock = std::chrono::steady_clock;

// Runs docker with `args`. Its standard output when it succeeds; else the
// error "docker <command> failed: <outcome> (<Docker's reason>)".
Expected<std::string> callDocker(const ArgumentList& args) {
  const CapturedStreams call = runQuietApart(dockerProgram, args);
  if (call.outcome) {
    return call.out;
  }
  return Error{format("%s %s failed: %v", dockerProgram, args.front(),
                      dockerFailure(call))};
}

Expected<ContainerFacts> factsOf(std::string_view name) {
  const Expected<std::string> answer = callDocker(containerFactsArgs(name));
  if (!answer) {
    return answer.error();
  }
  return containerFactsFrom(answer.value());
}

// What Docker runs steadily: a node that dies at start is restarted under
// its policy and may show "running" between two deaths.
bool runsSteadily(const ContainerFacts& facts) {
  return facts.status == "running" && facts.restartCount == 0;
}

// Seconds with one decimal ("3.4").
std::string secondsText(Clock::duration elapsed) {
  const auto tenths =
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() /
      100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// The validator address of the new node, and the line that says it: the
// old node's unless `given` names another.
std::string settleValidator(const std::optional<std::string>& launched,
                            const std::string& given) {
  std::string kept = launched.value_or("");
  if (given.empty() || given == kept) {
    if (kept.empty()) {
      print("==> Validator: none, the node only syncs (kept)\n");
    } else {
      print("==> Validator: %s (kept)\n", escapeControls(kept));
    }
    return kept;
  }
  print("==> Validator: from %s to %s\n",
        kept.empty() ? std::string("sync only") : escapeControls(kept),
        escapeControls(given));
  return given;
}

// The old node's data directory, as it was bound, and the line that says
// it. Fatal when there is none: the new node would start over.
std::string keptDataDirectory(const ContainerFacts& old) {
  const std::optional<std::string> dataDir = dataBindingOf(old.binds);
  if (!dataDir) {
    fail(
        "the '%s' container has no data directory bound at %s, so the "
        "update could not keep the node's state; nothing was changed",
        containerName, containerDataPath);
  }
  // A binding without a path is a volume of the engine's own.
  print("==> Data directory: %s (kept)\n",
        dataDir->starts_with('/')
            ? escapeControls(*dataDir)
            : format("Docker's volume '%s'", escapeControls(*dataDir)));
  return *dataDir;
}

// The node image's name back on the old node's image, and the new image
// removed (Docker keeps it while a container still uses it).
void restoreImageName(const ContainerFacts& old) {
  (void)runSilent(dockerProgram, removeImageArgs(imageName));
  (void)runSilent(dockerProgram, tagNodeImageArgs(old.image));
}

// Removes the node that the last update kept, and its image unless another
// container uses it, so that at most one previous node and image are kept.
// Fatal when it cannot be removed; the old node is untouched then.
void removePreviousNode(const ContainerFacts& old) {
  print("==> Removing the node kept by the last update ('%s')...\n",
        previousContainerName);
  const Expected<ContainerFacts> previous = factsOf(previousContainerName);
  Expected<std::string> removed =
      previous.hasValue()
          ? callDocker(removeStoppedContainerArgs(previousContainerName))
          : Expected<std::string>(previous.error());
  if (!removed) {
    restoreImageName(old);
    fail("%v; nothing of the node was changed", removed.error());
  }
  // Docker refuses while any container still uses the image.
  (void)runSilent(dockerProgram, removeImageArgs(previous.value().image));
}

// Puts the old node back after a failure of the swap: the failed new
// container removed, the old one's name given back (when it had been
// renamed), the image's name restored and the old node started again if it
// ran before.
UpdateOutcome putOldNodeBack(const ContainerFacts& old, bool renamed,
                             const std::string& failure) {
  print("==> %s. Putting the old node back...\n", failure);
  if (renamed) {
    // The new container, if docker run got as far as creating it.
    (void)runSilent(dockerProgram, removeContainerArgs());
    const Expected<std::string> back =
        callDocker(renameContainerArgs(previousContainerName, containerName));
    if (!back) {
      print(
          "could not give the old node its name back: %v; it is kept, "
          "stopped, as '%s'\n",
          back.error(), previousContainerName);
      return UpdateOutcome::NotUndone;
    }
  }
  restoreImageName(old);
  if (isRunning(old)) {
    const Expected<std::string> started =
        callDocker(startContainerArgs(containerName));
    if (!started) {
      print(
          "could not start the old node again: %v; it is back as '%s', "
          "stopped\n",
          started.error(), containerName);
      return UpdateOutcome::NotUndone;
    }
  }
  print("update undone: the old node %s as '%s', as before the update\n",
        isRunning(old) ? "runs again" : "is back, stopped,", containerName);
  return UpdateOutcome::Undone;
}

// The swap: the old node stopped and renamed, the new one launched and
// waited for, and judged at the end of the wait.
UpdateOutcome swapNodes(const ContainerFacts& old, const NodeChoices& choices,
                        const std::string& dataDir) {
  const Clock::time_point down = Clock::now();
  if (isRunning(old)) {
    print("==> Stopping the old node (Docker gives it up to %s s)...\n",
          nodeStopTimeout);
    if (const Expected<std::string> stopped = callDocker(stopNodeArgs());
        !stopped) {
      return putOldNodeBack(old, false, stopped.error().text);
    }
  }
  if (const Expected<std::string> renamed =
          callDocker(renameContainerArgs(containerName, previousContainerName));
      !renamed) {
    return putOldNodeBack(old, false, renamed.error().text);
  }
  print("==> Starting node...\n");
  if (const CommandOutcome started = startNodeContainer(choices, dataDir);
      !started) {
    return putOldNodeBack(
        old, true, format("%s run failed: %v", dockerProgram, started.error()));
  }
  const std::optional<Clock::time_point> answered = waitForNodeRpc();
  const Expected<ContainerFacts> now = factsOf(containerName);
  if (!now) {
    return putOldNodeBack(old, true,
                          "the new node is gone: " + now.error().text);
  }
  if (!runsSteadily(now.value())) {
    return putOldNodeBack(
        old, true,
        format("the new node is not running steadily: %s, restarted %s times",
               escapeControls(now.value().status),
               std::to_string(now.value().restartCount)));
  }
  printNodeRunning();
  std::string downtime;
  if (!isRunning(old)) {
    downtime = answered ? "The old node was not running"
                        : "The old node was not running, and the new node's "
                          "RPC has not answered yet";
  } else if (answered) {
    downtime = "The node was down for " + secondsText(*answered - down) +
               " s, from the old node's stop to the new one's first RPC "
               "answer";
  } else {
    downtime = "The new node's RPC has not answered yet, " +
               secondsText(Clock::now() - down) +
               " s after the old node's stop";
  }
  print("==> Updated. %s. The previous node is kept, stopped, as '%s'.\n",
        downtime, previousContainerName);
  return UpdateOutcome::Updated;
}

}  // namespace

UpdateOutcome runUpdate(const std::string& validatorAddress) {
  print("==> ORVO node update\n");
  (void)makeDockerReady();
  const Expected<std::string> names = callDocker(nodeContainersArgs());
  if (!names) {
    fail("%v", names.error());
  }
  const NodeContainers found = nodeContainersFrom(names.value());
  if (!found.current) {
    print(
        "There is no '%s' container to update; orvo-node-installer without "
        "--update installs one.\n",
        containerName);
    return UpdateOutcome::NoNode;
  }
  const Expected<ContainerFacts> old = factsOf(containerName);
  if (!old) {
    fail("%v", old.error());
  }

  NodeChoices choices;
  choices.validatorAddress =
      settleValidator(validatorOf(old.value().command), validatorAddress);
  const std::string dataDir = keptDataDirectory(old.value());
  for (const Expected<void>& intact :
       {checkValidatorAddress(choices.validatorAddress),
        checkDataDirectory(dataDir)}) {
    if (!intact) {
      fail("%v", intact.error());
    }
  }
  choices.netFlags = chooseNetFlags();

  // The old node runs on while the image is built and checked.
  const std::string workDir = buildNodeImage();
  std::error_code ignored;
  std::filesystem::remove_all(workDir, ignored);
  if (const Expected<void> seen = checkEngineSeesDataDir(imageName, dataDir);
      !seen) {
    restoreImageName(old.value());
    fail("%v", seen.error());
  }
  if (found.previous) {
    removePreviousNode(old.value());
  }
  return swapNodes(old.value(), choices, dataDir);
}

}  // namespace orvo
