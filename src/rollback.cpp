#include "rollback.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "console.hpp"
#include "docker_commands.hpp"
#include "installer.hpp"
#include "node_containers.hpp"
#include "progress_watch.hpp"
#include "settings.hpp"
#include "swap_steps.hpp"

namespace orvo {

namespace {

using Clock = SwapEngine::Clock;

// Everything the rollback needs to go on.
struct RollbackRun {
  SwapEngine& engine;
  SwapBook& book;
  const std::string& dataDir;  // the kept node's, as the lines name it
  // The step the record stood at when this run took it up.
  SwapStep resumedAt = SwapStep::Begun;
  // The containers as last read, kept up to date by the steps.
  Survey survey;
  // The chain the current node has, for the node brought back to be held
  // to.
  std::optional<std::string> currentHeight;
  ProgressJudgment progress;
  // What the last line adds when the node moved aside could not be removed.
  std::string left;
};

// Whether nothing of the program's but the kept node runs.
bool othersAreStopped(const RollbackRun& run) {
  return std::none_of(run.survey.containers.begin(),
                      run.survey.containers.end(),
                      [&](const ContainerFacts& facts) {
                        return facts.id != run.book.record.keptId &&
                               runsRestartsOrPauses(facts);
                      });
}

// Stopped the way the update stops what runs; the kept node is left to its
// start.
SwapCall stopTheOthers(RollbackRun& run) {
  const SwapRecord& record = run.book.record;
  if (const ContainerFacts* current = run.survey.withId(record.currentId);
      current != nullptr && runsRestartsOrPauses(*current)) {
    if (const Expected<std::string> height = run.engine.nodeHeight(); height) {
      run.currentHeight = height.value();
    }
  }
  std::optional<Clock::time_point> stoppedAt;
  if (const Expected<void> stopped = stopProgramContainers(
          run.engine, run.survey, record.keptId,
          {record.currentId, "the current node"}, stoppedAt);
      !stopped) {
    return {Effect::NotDone, stopped.error().text};
  }
  return {};
}

// The names the rollback gives: the current node's orvo-node-aside, then
// the kept node's orvo-node.
std::array<std::pair<std::string, std::string_view>, 2> asideNames(
    const SwapRecord& record) {
  return {
      {{record.currentId, asideContainerName}, {record.keptId, containerName}}};
}

bool movedAside(const RollbackRun& run) {
  const ContainerFacts* kept = run.survey.withId(run.book.record.keptId);
  const ContainerFacts* current = run.survey.withId(run.book.record.currentId);
  return kept != nullptr && kept->name == containerName &&
         (current == nullptr || current->name == asideContainerName);
}

SwapCall moveAside(RollbackRun& run) {
  for (const auto& [id, name] : asideNames(run.book.record)) {
    SwapCall named = nameContainer(run.engine, run.survey, id, name);
    if (named.effect != Effect::Done) {
      return named;
    }
    renamed(run.survey, id, name);
  }
  if (run.survey.withId(run.book.record.keptId) == nullptr) {
    return {Effect::NotDone, "the previous node is gone"};
  }
  return {};
}

// Whether a run before this one started the kept node: it is running, and
// the record had come to its start.
bool previousNodeStarted(const RollbackRun& run) {
  const ContainerFacts* kept = run.survey.withId(run.book.record.keptId);
  return run.resumedAt >= SwapStep::Starting && kept != nullptr &&
         runsRestartsOrPauses(*kept);
}

// The node image's name back on the kept node's image, and the kept node
// started.
SwapCall startThePreviousNode(RollbackRun& run) {
  const ContainerFacts* kept = run.survey.withId(run.book.record.keptId);
  if (kept == nullptr) {
    return {Effect::NotDone, "the previous node is gone"};
  }
  const ContainerFacts previous = *kept;
  run.engine.tag(previous.image);
  print("==> Starting the previous node...\n");
  SwapCall started = startContainer(run.engine, previous);
  if (started.effect == Effect::NotDone) {
    return {Effect::NotDone,
            "the previous node could not be started: " + started.error};
  }
  return started;
}

// The readiness wait, the judgment at its end and the watch. The rollback
// is the user's own choice: what the watch finds is said, never undone.
SwapCall waitAndWatch(RollbackRun& run) {
  (void)waitForNodeRpc(run.engine);
  if (const std::optional<std::string> unsteady = whyNotSteady(run.engine)) {
    return {Effect::NotDone, "the previous node " + *unsteady};
  }
  printNodeRunning();
  run.progress = watchStartedNode(run.engine, run.currentHeight,
                                  {"the previous node", "the replaced node"});
  print("==> %s.\n", run.progress.seen);
  return {};
}

// Removes the node moved aside, with its image, once the kept node runs.
// One that cannot be removed stays aside, said in the last line.
SwapCall removeTheNodeAside(RollbackRun& run) {
  Expected<Survey> survey = surveyContainers(run.engine);
  if (!survey) {
    return {Effect::Unknown, survey.error().text};
  }
  run.survey = std::move(survey).value();
  const ContainerFacts* aside = run.survey.withId(run.book.record.currentId);
  if (aside == nullptr) {
    return {};
  }
  SwapCall removed = removeStoppedWithImage(run.engine, *aside);
  if (removed.effect == Effect::NotDone) {
    run.left = format(
        " The node it went back from could not be removed (%s); it is kept, "
        "stopped, as '%s' (docker rm %s removes it).",
        removed.error, asideContainerName, asideContainerName);
  }
  return removed;
}

// The rollback's way forward. A new step is one enumerator of SwapStep,
// its name there, and one row here.
constexpr std::array kRollbackSteps = {
    SwapRow<RollbackRun>{SwapStep::Stopping, othersAreStopped, stopTheOthers,
                         WhenNotDone::Undo},
    SwapRow<RollbackRun>{SwapStep::MovingAside, movedAside, moveAside,
                         WhenNotDone::Undo},
    SwapRow<RollbackRun>{SwapStep::Starting, previousNodeStarted,
                         startThePreviousNode, WhenNotDone::Undo},
    SwapRow<RollbackRun>{SwapStep::Waiting, nullptr, waitAndWatch,
                         WhenNotDone::Undo},
    SwapRow<RollbackRun>{SwapStep::Removing, nullptr, removeTheNodeAside,
                         WhenNotDone::GoOn},
};

}  // namespace

RollbackOutcome swapForRollback(SwapEngine& engine, SwapBook& book,
                                const std::string& dataDir) {
  RollbackRun run{engine, book, dataDir, book.record.step, {}, {}, {}, {}};
  writeStep(book, SwapStep::Stopping);
  Expected<Survey> survey = surveyContainers(engine);
  if (!survey) {
    sayStateUnknown(book, survey.error().text);
    return RollbackOutcome::Failed;
  }
  run.survey = std::move(survey).value();
  const StepsEnd end = runSteps(run, kRollbackSteps);
  if (end.end == AfterStep::Unknown) {
    sayStateUnknown(book, end.why);
    return RollbackOutcome::Failed;
  }
  if (end.end == AfterStep::Undo) {
    // When the kept node does not run, the current one is put back; the
    // rollback has failed either way.
    (void)undoRollback(engine, book, end.why);
    return RollbackOutcome::Failed;
  }
  const ContainerFacts* previous = run.survey.withId(book.record.keptId);
  dropRecord(book);
  print("==> The previous node runs again as '%s': %s, data directory %s.%s\n",
        containerName,
        previous != nullptr ? validatorText(*previous) : "sync only",
        run.dataDir, run.left);
  const bool keepsUp = run.progress.progress == Progress::KeepsUp ||
                       run.progress.progress == Progress::NotJudged;
  return keepsUp ? RollbackOutcome::RolledBack : RollbackOutcome::NotKeepingUp;
}

bool undoRollback(SwapEngine& engine, SwapBook& book,
                  const std::string& failure) {
  const SwapRecord& record = book.record;
  print("==> %s. Putting the current node back...\n", failure);
  writeStep(book, SwapStep::Undoing);
  Expected<Survey> survey = surveyContainers(engine);
  if (!survey) {
    sayStateUnknown(book, survey.error().text);
    return false;
  }
  // The node it went back from is gone only once the kept node ran
  // steadily in its place: the rollback had come to its end.
  if (!record.currentId.empty() &&
      survey.value().withId(record.currentId) == nullptr) {
    dropRecord(book);
    print(
        "==> The node it went back from is already removed: the rollback had "
        "come to its end.\n");
    return true;
  }
  if (const ContainerFacts* kept = survey.value().withId(record.keptId)) {
    if (runsRestartsOrPauses(*kept)) {
      print("==> Stopping the previous node (Docker gives it up to %s s)...\n",
            nodeStopTimeout);
      // A stop that failed may not have taken: the current node is not
      // started beside a previous node that still runs on the data.
      if (!engine.stop(kept->id)) {
        if (const Expected<void> stopped =
                lookAgainAfterStops(engine, Survey{{*kept}}, "");
            !stopped) {
          sayNotDone(book, {Effect::NotDone, stopped.error().text},
                     "stop the previous node");
          return false;
        }
      }
    }
    if (const SwapCall named = nameContainer(engine, survey.value(), kept->id,
                                             previousContainerName);
        named.effect != Effect::Done) {
      sayNotDone(book, named, "give the previous node its name back");
      return false;
    }
    survey = surveyContainers(engine);
    if (!survey) {
      sayStateUnknown(book, survey.error().text);
      return false;
    }
  }
  const ContainerFacts* current = survey.value().withId(record.currentId);
  if (current == nullptr) {
    dropRecord(book);
    print("rollback undone: the previous node is kept as '%s'\n",
          previousContainerName);
    return true;
  }
  const ContainerFacts back = *current;
  if (const SwapCall named =
          nameContainer(engine, survey.value(), back.id, containerName);
      named.effect != Effect::Done) {
    sayNotDone(book, named, "give the current node its name back");
    return false;
  }
  engine.tag(back.image);
  if (record.currentRan) {
    if (const SwapCall started = startContainer(engine, back);
        started.effect != Effect::Done) {
      sayNotDone(book, started, "start the current node again");
      return false;
    }
  }
  dropRecord(book);
  print(
      "rollback undone: the node that was current %s as '%s'; the previous "
      "node is kept, stopped, as '%s'\n",
      record.currentRan ? "runs again" : "is back, stopped,", containerName,
      previousContainerName);
  return true;
}

bool rollbackIsPastItsReturn(const SwapRecord& record) {
  return record.road == SwapRoad::Rollback && record.step == SwapStep::Removing;
}

bool finishRollback(SwapEngine& engine, SwapBook& book) {
  print(
      "==> %s, past its point of no return: the previous node ran steadily "
      "in its place; finishing it first.\n",
      unfinishedText(book.record));
  const Expected<Survey> survey = surveyContainers(engine);
  if (!survey) {
    sayStateUnknown(book, survey.error().text);
    return false;
  }
  if (const ContainerFacts* aside =
          survey.value().withId(book.record.currentId);
      aside != nullptr) {
    print("==> Removing the node it went back from ('%s')...\n",
          escapeControls(aside->name));
    const SwapCall removed = runsRestartsOrPauses(*aside)
                                 ? SwapCall{Effect::NotDone, "it runs"}
                                 : removeStoppedWithImage(engine, *aside);
    if (removed.effect == Effect::Unknown) {
      sayStateUnknown(book, removed.error);
      return false;
    }
    if (removed.effect == Effect::NotDone) {
      print(
          "==> The node it went back from could not be removed (%s); it is "
          "kept as '%s' (docker rm %s removes it).\n",
          removed.error, escapeControls(aside->name),
          escapeControls(aside->name));
    }
  }
  dropRecord(book);
  return true;
}

}  // namespace orvo
