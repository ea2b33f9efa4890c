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
#include "progress_watch.hpp"
#include "settings.hpp"
#include "state_dir.hpp"
#include "white_space.hpp"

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

// "restarting, restarted 3 times": why a node does not run steadily.
std::string unsteadiness(const ContainerFacts& facts) {
  return format("%s, restarted %s times", escapeControls(facts.status),
                std::to_string(facts.restartCount));
}

// How the node container stands at the end of its readiness wait, judged
// the one way both the update and the rollback judge it: nothing when it
// runs steadily, else why not ("is gone: ...", "is not running steadily:
// ..."), for the caller to say whose node it is.
std::optional<std::string> whyNotSteady() {
  const Expected<ContainerFacts> now = factsOf(containerName);
  if (!now) {
    return "is gone: " + now.error().text;
  }
  if (!runsSteadily(now.value())) {
    return "is not running steadily: " + unsteadiness(now.value());
  }
  return std::nullopt;
}

// Whether a node container shows a launch that failed: created but never
// started, dying and restarted under its policy, or dead. A node that runs
// counts as launched, also when it has restarted: that is no sign of an
// update, which may be long past. So does one that is stopped ("exited"),
// which under its restart policy only a stop does.
bool launchFailed(const ContainerFacts& facts) {
  return facts.status == "created" || facts.status == "restarting" ||
         facts.status == "dead";
}

// Where the node's two containers stand. The engine's state is the whole
// record: an update that was interrupted left one of these.
enum class Containers {
  None,
  CurrentOnly,   // no update, or one that finished and was undone
  PreviousOnly,  // an update interrupted between the rename and the launch
  // Both, the new node's launch failed (launchFailed): an update
  // interrupted after it, or one whose new node dies.
  UpdateFailed,
  UpdateFinished,  // both, the new node launched
};

struct NodeState {
  Containers containers = Containers::None;
  std::optional<ContainerFacts> current;   // orvo-node
  std::optional<ContainerFacts> previous;  // orvo-node-previous
};

// Asks Docker which of the two containers there are, and their facts. A
// failed question is fatal, before anything is touched.
NodeState findNodeState() {
  const Expected<std::string> names = callDocker(nodeContainersArgs());
  if (!names) {
    fail("%v", names.error());
  }
  const NodeContainers found = nodeContainersFrom(names.value());
  const auto factsIfThere =
      [](bool there, std::string_view name) -> std::optional<ContainerFacts> {
    if (!there) {
      return std::nullopt;
    }
    Expected<ContainerFacts> read = factsOf(name);
    if (!read) {
      fail("%v", read.error());
    }
    return std::move(read).value();
  };
  NodeState state;
  state.current = factsIfThere(found.current, containerName);
  state.previous = factsIfThere(found.previous, previousContainerName);
  if (state.current && state.previous) {
    state.containers = launchFailed(*state.current)
                           ? Containers::UpdateFailed
                           : Containers::UpdateFinished;
  } else if (state.current) {
    state.containers = Containers::CurrentOnly;
  } else if (state.previous) {
    state.containers = Containers::PreviousOnly;
  }
  return state;
}

// Seconds with one decimal ("3.4").
std::string secondsText(Clock::duration elapsed) {
  const auto tenths =
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() /
      100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// "validator 0xAbC123" or "sync only", escaped.
std::string validatorText(const ContainerFacts& facts) {
  const std::optional<std::string> address = validatorOf(facts.command);
  return address && !address->empty() ? "validator " + escapeControls(*address)
                                      : std::string("sync only");
}

// The data directory as the line names it: a binding without a path is a
// volume of the engine's own.
std::string dataDirectoryText(const std::string& dataDir) {
  return dataDir.starts_with('/')
             ? escapeControls(dataDir)
             : format("Docker's volume '%s'", escapeControls(dataDir));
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
  // Checked before it is named as kept: a refusal follows no line that
  // says the directory is taken on.
  if (const Expected<void> usable = checkDataDirectory(*dataDir); !usable) {
    fail("%v", usable.error());
  }
  checkNobodyElseControls(*dataDir);
  print("==> Data directory: %s (kept)\n", dataDirectoryText(*dataDir));
  return *dataDir;
}

// The node image's name back on `imageId`, and the image that had it
// removed (Docker keeps it while a container still uses it).
void restoreImageName(const std::string& imageId) {
  (void)runSilent(dockerProgram, removeImageArgs(imageName));
  (void)runSilent(dockerProgram, tagNodeImageArgs(imageId));
}

// Removes the node that the last update kept, and its image unless another
// container uses it, so that at most one previous node and image are kept.
// Fatal when it cannot be removed; the old node is untouched then.
void removePreviousNode(const ContainerFacts& previous,
                        const ContainerFacts& old) {
  print("==> Removing the node kept by the last update ('%s')...\n",
        previousContainerName);
  if (const Expected<std::string> removed =
          callDocker(removeStoppedContainerArgs(previousContainerName));
      !removed) {
    restoreImageName(old.image);
    fail("%v; nothing of the node was changed", removed.error());
  }
  // Docker refuses while any container still uses the image.
  (void)runSilent(dockerProgram, removeImageArgs(previous.image));
}

// Puts the old node back after a failure of the swap: the failed new
// container removed, the old one's name given back (when it had been
// renamed), the image's name restored and the old node started again when
// `startOld`.
UpdateOutcome putOldNodeBack(const ContainerFacts& old, bool renamed,
                             bool startOld, const std::string& failure) {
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
  restoreImageName(old.image);
  if (startOld) {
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
        startOld ? "runs again" : "is back, stopped,", containerName);
  return UpdateOutcome::Undone;
}

// The swap: the old node stopped and renamed (unless an interrupted update
// did that already: `resumed`), the new one launched and waited for, and
// judged at the end of the wait.
UpdateOutcome swapNodes(const ContainerFacts& old, const NodeChoices& choices,
                        const std::string& dataDir, bool resumed) {
  // The old node of an interrupted update ran before it, as far as anyone
  // can tell now: it is started again when the new one fails.
  const bool oldRan = isRunning(old) || resumed;
  // The chain the old node has, for the new one to be held to.
  const std::optional<std::string> oldHeight =
      !resumed && isRunning(old) ? localHeightNow() : std::nullopt;
  const Clock::time_point down = Clock::now();
  if (!resumed) {
    if (isRunning(old)) {
      print("==> Stopping the old node (Docker gives it up to %s s)...\n",
            nodeStopTimeout);
      if (const Expected<std::string> stopped = callDocker(stopNodeArgs());
          !stopped) {
        return putOldNodeBack(old, false, oldRan, stopped.error().text);
      }
    }
    if (const Expected<std::string> renamed = callDocker(
            renameContainerArgs(containerName, previousContainerName));
        !renamed) {
      return putOldNodeBack(old, false, oldRan, renamed.error().text);
    }
  }
  print("==> Starting node...\n");
  if (const CommandOutcome started = startNodeContainer(choices, dataDir);
      !started) {
    return putOldNodeBack(
        old, true, oldRan,
        format("%s run failed: %v", dockerProgram, started.error()));
  }
  const std::optional<Clock::time_point> answered = waitForNodeRpc();
  if (const std::optional<std::string> unsteady = whyNotSteady()) {
    return putOldNodeBack(old, true, oldRan, "the new node " + *unsteady);
  }
  printNodeRunning();
  const ProgressJudgment progress =
      watchStartedNode(oldHeight, {"the new node", "the old node"});
  if (progress.progress == Progress::OffTheChain) {
    return putOldNodeBack(old, true, oldRan, progress.seen);
  }
  // A node that has not shown its progress yet is kept: peers can take long
  // to come back, and the way back is one command.
  const bool keptUnproven = progress.progress == Progress::NeverAnswered ||
                            progress.progress == Progress::Stuck;
  if (keptUnproven) {
    print(
        "==> %s; it is kept running, and orvo-node-installer --rollback goes "
        "back to the previous node.\n",
        progress.seen);
  } else {
    print("==> %s.\n", progress.seen);
  }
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
  return keptUnproven ? UpdateOutcome::NotKeepingUp : UpdateOutcome::Updated;
}

// The image an interrupted update built, when it is there: the node
// image's name on another image than the old node's.
bool builtImageIsThere(const ContainerFacts& old) {
  const Expected<std::string> image = callDocker(nodeImageArgs());
  const std::string_view id =
      image ? trimWhiteSpace(image.value()) : std::string_view();
  return !id.empty() && id != old.image;
}

}  // namespace

UpdateOutcome runUpdate(const std::string& validatorAddress) {
  // Held to the end: two updates at once would each act on what they saw
  // of the two containers before the other changed them.
  const RunLock lock = holdRunLock();
  print("==> ORVO node update\n");
  (void)makeDockerReady();
  const NodeState state = findNodeState();
  switch (state.containers) {
    case Containers::None:
      print(
          "There is no '%s' container to update; orvo-node-installer "
          "without --update installs one.\n",
          containerName);
      return UpdateOutcome::NoNode;
    case Containers::UpdateFailed:
      // What this update would find at the end of its own swap.
      return putOldNodeBack(*state.previous, true, true,
                            "The last update did not finish: its new node "
                            "does not run (" +
                                unsteadiness(*state.current) + ")");
    case Containers::PreviousOnly:
      print(
          "==> The last update stopped after renaming the old node to '%s'; "
          "going on with it.\n",
          previousContainerName);
      break;
    case Containers::CurrentOnly:
    case Containers::UpdateFinished:
      break;
  }
  const bool resumed = state.containers == Containers::PreviousOnly;
  const ContainerFacts& old = resumed ? *state.previous : *state.current;

  NodeChoices choices;
  choices.validatorAddress =
      settleValidator(validatorOf(old.command), validatorAddress);
  const std::string dataDir = keptDataDirectory(old);
  if (const Expected<void> intact =
          checkValidatorAddress(choices.validatorAddress);
      !intact) {
    fail("%v", intact.error());
  }
  choices.netFlags = chooseNetFlags();

  // The old node runs on while the image is built and checked.
  if (resumed && builtImageIsThere(old)) {
    print("==> The image the last update built is there; no new build.\n");
  } else {
    const std::string workDir = buildNodeImage();
    std::error_code ignored;
    std::filesystem::remove_all(workDir, ignored);
  }
  if (const Expected<void> seen = checkEngineSeesDataDir(imageName, dataDir);
      !seen) {
    restoreImageName(old.image);
    fail("%v", seen.error());
  }
  if (state.containers == Containers::UpdateFinished) {
    removePreviousNode(*state.previous, old);
  }
  return swapNodes(old, choices, dataDir, resumed);
}

RollbackOutcome runRollback() {
  const RunLock lock = holdRunLock();
  print("==> ORVO node rollback\n");
  (void)makeDockerReady();
  const NodeState state = findNodeState();
  if (!state.previous) {
    print(
        "There is no '%s' to go back to: only an update keeps the node "
        "before it.\n",
        previousContainerName);
    return RollbackOutcome::NothingToGoBackTo;
  }
  const ContainerFacts& previous = *state.previous;
  // The kept node goes back to its own binding: refused, before anything
  // is touched, when someone else could change it.
  const std::optional<std::string> binding = dataBindingOf(previous.binds);
  if (binding) {
    checkNobodyElseControls(*binding);
  }
  // The chain the current node has, for the node brought back to be held
  // to.
  const std::optional<std::string> currentHeight =
      state.containers == Containers::UpdateFinished &&
              isRunning(*state.current)
          ? localHeightNow()
          : std::nullopt;
  const std::string dataDir = dataDirectoryText(binding.value_or(""));

  if (state.containers == Containers::UpdateFailed) {
    print(
        "==> The last update did not finish: its new node does not run "
        "(%s).\n",
        unsteadiness(*state.current));
  }
  if (!state.current) {
    print("==> Going back to the node before the last update.\n");
  } else {
    const ContainerFacts& current = *state.current;
    // Docker refuses a name in use: the current node must go first, and
    // once it is gone there is no way back to it.
    print(
        "==> Going back to the node before the last update: the current '%s' "
        "is removed first, with its image; the data directory %s is kept.\n",
        containerName, dataDir);
    if (state.containers == Containers::UpdateFinished && isRunning(current)) {
      print("==> Stopping the current node (Docker gives it up to %s s)...\n",
            nodeStopTimeout);
      if (const Expected<std::string> stopped = callDocker(stopNodeArgs());
          !stopped) {
        fail("%v; nothing was changed", stopped.error());
      }
    }
    if (const Expected<std::string> removed = callDocker(removeContainerArgs());
        !removed) {
      fail("%v; the previous node is still kept as '%s'", removed.error(),
           previousContainerName);
    }
    // Docker refuses while any container still uses the image.
    (void)runSilent(dockerProgram, removeImageArgs(current.image));
  }
  if (const Expected<std::string> renamed =
          callDocker(renameContainerArgs(previousContainerName, containerName));
      !renamed) {
    fail("%v; the previous node is still kept as '%s'", renamed.error(),
         previousContainerName);
  }
  restoreImageName(previous.image);
  print("==> Starting the previous node...\n");
  const std::string kept = format("the data directory %s is kept", dataDir);
  if (const Expected<std::string> started =
          callDocker(startContainerArgs(containerName));
      !started) {
    print("the previous node could not be started: %v; %s\n", started.error(),
          kept);
    return RollbackOutcome::Failed;
  }
  (void)waitForNodeRpc();
  if (const std::optional<std::string> unsteady = whyNotSteady()) {
    print("the previous node %s; %s\n", *unsteady, kept);
    return RollbackOutcome::Failed;
  }
  printNodeRunning();
  // The rollback is the user's own choice: what the watch finds is said,
  // never undone.
  const ProgressJudgment progress = watchStartedNode(
      currentHeight, {"the previous node", "the replaced node"});
  print("==> %s.\n", progress.seen);
  print("==> The previous node runs again as '%s': %s, data directory %s.\n",
        containerName, validatorText(previous), dataDir);
  const bool keepsUp = progress.progress == Progress::KeepsUp ||
                       progress.progress == Progress::NotJudged;
  return keepsUp ? RollbackOutcome::RolledBack : RollbackOutcome::NotKeepingUp;
}

}  // namespace orvo
