#include "update.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "console.hpp"
#include "installer.hpp"
#include "node_containers.hpp"
#include "progress_watch.hpp"
#include "settings.hpp"
#include "swap_steps.hpp"

namespace orvo {

namespace {

using Clock = SwapEngine::Clock;

// Everything the update's swap needs to go on, or to be undone.
struct UpdateRun {
  SwapEngine& engine;
  SwapBook& book;
  const NodeChoices& choices;
  // The step the record stood at when this run took it up.
  SwapStep resumedAt = SwapStep::Begun;
  // The containers as last read, kept up to date by the steps.
  Survey survey;
  std::optional<Clock::time_point> down;      // the first stop of a node
  std::optional<std::string> oldHeight;       // the old node's, while it ran
  std::optional<Clock::time_point> answered;  // the new node's first answer
  ProgressJudgment progress;
};

// The node removed once the new one has started: the one not the fallback.
const std::string& otherId(const SwapRecord& record) {
  return record.fallback == Fallback::Current ? record.keptId
                                              : record.currentId;
}

bool newNodeExists(const UpdateRun& run) {
  return run.survey.withId(run.book.record.newId) != nullptr;
}

// Makes the new container, created from the node image beside the old
// node, which runs on. Its id is in the record from then on.
SwapCall createNewNode(UpdateRun& run) {
  SwapRecord& record = run.book.record;
  // A run killed during the creation leaves the container without its id
  // in the record.
  if (const ContainerFacts* made = run.survey.named(newContainerName);
      made != nullptr && run.resumedAt == SwapStep::Creating) {
    record.newId = made->id;
    writeStep(run.book, SwapStep::Created);
    return {};
  }
  print("==> Creating the new node beside the old one...\n");
  if (!run.choices.validatorAddress.empty()) {
    print(
        "==> Running as validator %s (make sure it's already staked 50+ "
        "ORVO)\n",
        escapeControls(run.choices.validatorAddress));
  }
  const Expected<std::string> created =
      run.engine.create(run.choices, record.dataDir);
  if (created) {
    record.newId = created.value();
  } else {
    const Expected<Survey> again = surveyContainers(run.engine);
    const ContainerFacts* made =
        again ? again.value().named(newContainerName) : nullptr;
    if (made == nullptr) {
      return {Effect::NotDone, created.error().text};
    }
    record.newId = made->id;
  }
  writeStep(run.book, SwapStep::Created);
  return {};
}

// Which node the update falls back on, decided on the states read right
// before the stop (`before`): the current node when it ran steadily (or
// when there is no kept node), else the node the last update kept. Made
// once: a resumed update keeps the choice its record holds.
void chooseFallback(SwapRecord& record, const Survey& before) {
  const ContainerFacts* current = before.withId(record.currentId);
  const ContainerFacts* kept = before.withId(record.keptId);
  const bool keepCurrent =
      kept == nullptr || (current != nullptr && canBeFallenBackOn(*current));
  record.fallback = keepCurrent ? Fallback::Current : Fallback::Kept;
  if (!keepCurrent && current != nullptr) {
    const std::optional<std::string> dataDir = dataBindingOf(kept->binds);
    std::string differs;
    if (validatorOf(kept->command) != validatorOf(current->command)) {
      differs += ", " + validatorText(*kept);
    }
    if (dataDir != dataBindingOf(current->binds)) {
      differs += ", data directory " + dataDirectoryText(dataDir.value_or(""));
    }
    print(
        "==> The current node has not run steadily (%s), so the node kept by "
        "the last update stays the one to go back to%s; the current one is "
        "removed.\n",
        unsteadiness(*current), differs);
  }
}

// Whether the new node runs alone of the program's containers, the
// fallback chosen: the stop and the start are behind.
bool newNodeRunsAlone(const UpdateRun& run) {
  const SwapRecord& record = run.book.record;
  const ContainerFacts* created = run.survey.withId(record.newId);
  if (record.fallback == Fallback::Undecided || created == nullptr ||
      !runsRestartsOrPauses(*created)) {
    return false;
  }
  return std::none_of(
      run.survey.containers.begin(), run.survey.containers.end(),
      [&](const ContainerFacts& facts) {
        return facts.id != record.newId && runsRestartsOrPauses(facts);
      });
}

// The containers read again right before the stop: a node started, or
// paused, during the build is stopped too, and the fallback is chosen on
// what is there now, and written down before anything stops; then every
// one of the program's that runs is stopped and the new node started at
// once, with no call between the two.
SwapCall stopAndStart(UpdateRun& run) {
  SwapRecord& record = run.book.record;
  const Expected<Survey> before = surveyContainers(run.engine);
  if (!before) {
    return {Effect::Unknown, before.error().text};
  }
  // The chain the old node has, for the new one to be held to: written
  // down with the fallback, before anything stops, so that a run that
  // finishes this one judges the new node alike.
  bool learned = false;
  if (const ContainerFacts* running = before.value().withId(record.currentId);
      running != nullptr && runsRestartsOrPauses(*running)) {
    if (const Expected<std::string> height = run.engine.nodeHeight(); height) {
      run.oldHeight = height.value();
      learned = record.currentHeight != run.oldHeight;
      record.currentHeight = run.oldHeight;
      record.heightRecorded = true;
    }
  }
  if (record.fallback == Fallback::Undecided) {
    chooseFallback(record, before.value());
    learned = true;
  }
  if (learned) {
    writeStep(run.book, SwapStep::Stopping);
  }
  if (const Expected<void> stopped =
          stopProgramContainers(run.engine, before.value(), record.newId,
                                {record.currentId, "the old node"}, run.down);
      !stopped) {
    return {Effect::NotDone, stopped.error().text};
  }

  print("==> Starting node...\n");
  SwapCall started = judgedCall(
      run.engine, run.engine.start(record.newId), [&](const Survey& again) {
        const ContainerFacts* now = again.withId(record.newId);
        return now != nullptr && runsRestartsOrPauses(*now);
      });
  if (started.effect != Effect::Done) {
    return started;
  }
  Expected<Survey> after = readAgain(run.engine, before.value());
  if (!after) {
    return {Effect::Unknown, after.error().text};
  }
  run.survey = std::move(after).value();
  return {};
}

bool otherIsGone(const UpdateRun& run) {
  return run.survey.withId(otherId(run.book.record)) == nullptr;
}

// Removes the node that is not the fallback, once the new node has
// started (only now: until the new node runs, an undo finds everything as
// it was): the kept node when the current one is the fallback, else the
// current one.
SwapCall removeTheOther(UpdateRun& run) {
  const SwapRecord& record = run.book.record;
  const ContainerFacts other = *run.survey.withId(otherId(record));
  if (record.fallback == Fallback::Current) {
    print("==> Removing the node kept by the last update ('%s')...\n",
          escapeControls(other.name));
  }
  SwapCall removed = removeStoppedWithImage(run.engine, other);
  if (removed.effect == Effect::Done) {
    // What the engine said after the start, less what was removed since.
    std::erase_if(run.survey.containers, [&](const ContainerFacts& facts) {
      return facts.id == other.id;
    });
  }
  return removed;
}

// The names the swap ends with: the fallback's orvo-node-previous, the
// new node's orvo-node.
std::array<std::pair<std::string, std::string_view>, 2> finalNames(
    const SwapRecord& record) {
  return {{{fallbackId(record), previousContainerName},
           {record.newId, containerName}}};
}

bool namesAreGiven(const UpdateRun& run) {
  const auto names = finalNames(run.book.record);
  return std::all_of(names.begin(), names.end(), [&](const auto& to) {
    const ContainerFacts* facts = run.survey.withId(to.first);
    return facts == nullptr || facts->name == to.second;
  });
}

// The one kept goes aside first: the new node takes its name.
SwapCall giveTheNames(UpdateRun& run) {
  for (const auto& [id, name] : finalNames(run.book.record)) {
    SwapCall named = nameContainer(run.engine, run.survey, id, name);
    if (named.effect != Effect::Done) {
      return named;
    }
    renamed(run.survey, id, name);
  }
  return {};
}

// The readiness wait, the judgment at its end and the watch.
SwapCall waitAndWatch(UpdateRun& run) {
  run.answered = waitForNodeRpc(run.engine);
  if (const std::optional<std::string> unsteady = whyNotSteady(run.engine)) {
    return {Effect::NotDone, "the new node " + *unsteady};
  }
  printNodeRunning();
  if (!run.oldHeight && !run.book.record.heightRecorded) {
    print(
        "==> The old node's last height is not known: the record of the last "
        "update, written by an earlier version, does not hold it.\n");
  }
  run.progress = watchStartedNode(run.engine, run.oldHeight,
                                  {"the new node", "the old node"});
  if (run.progress.progress == Progress::OffTheChain) {
    return {Effect::NotDone, run.progress.seen};
  }
  return {};
}

// The update's way forward. A new step is one enumerator of SwapStep, its
// name there, and one row here.
constexpr std::array kUpdateSteps = {
    SwapRow<UpdateRun>{SwapStep::Creating, newNodeExists, createNewNode,
                       WhenNotDone::Undo},
    // The stop and the start stay one step: nothing comes between them.
    SwapRow<UpdateRun>{SwapStep::Stopping, newNodeRunsAlone, stopAndStart,
                       WhenNotDone::Undo},
    SwapRow<UpdateRun>{SwapStep::Clearing, otherIsGone, removeTheOther,
                       WhenNotDone::Undo},
    SwapRow<UpdateRun>{SwapStep::Renaming, namesAreGiven, giveTheNames,
                       WhenNotDone::Undo},
    SwapRow<UpdateRun>{SwapStep::Waiting, nullptr, waitAndWatch,
                       WhenNotDone::Undo},
};

// Seconds with one decimal ("3.4").
std::string secondsText(Clock::duration elapsed) {
  const auto tenths =
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() /
      100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// The last line of an update whose new node runs: how long the node was
// down.
std::string downtimeText(const UpdateRun& run) {
  if (!run.down && run.book.record.currentRan) {
    return run.answered ? "The old node was stopped by the run before this one"
                        : "The old node was stopped by the run before this "
                          "one, and the new node's RPC has not answered yet";
  }
  if (!run.down) {
    return run.answered ? "The old node was not running"
                        : "The old node was not running, and the new node's "
                          "RPC has not answered yet";
  }
  if (run.answered) {
    return "The node was down for " + secondsText(*run.answered - *run.down) +
           " s, from the old node's stop to the new one's first RPC answer";
  }
  return "The new node's RPC has not answered yet, " +
         secondsText(run.engine.now() - *run.down) +
         " s after the old node's stop";
}

// Stops and removes the new container of an undone update, if there is
// one; the containers as they stand then, or none when that did not work
// (said, the record kept).
std::optional<Survey> removeNewNode(SwapEngine& engine, SwapBook& book,
                                    Survey survey) {
  const SwapRecord& record = book.record;
  const ContainerFacts* created = survey.withId(record.newId);
  if (created == nullptr) {
    return survey;
  }
  if (runsRestartsOrPauses(*created)) {
    (void)engine.stop(created->id);
  }
  if (const SwapCall removed = removeStopped(engine, created->id);
      removed.effect != Effect::Done) {
    sayNotDone(book, removed, "remove the new node");
    return std::nullopt;
  }
  Expected<Survey> again = surveyContainers(engine);
  if (!again) {
    sayStateUnknown(book, again.error().text);
    return std::nullopt;
  }
  return std::move(again).value();
}

}  // namespace

UpdateOutcome swapForUpdate(SwapEngine& engine, SwapBook& book,
                            const NodeChoices& choices) {
  UpdateRun run{engine,
                book,
                choices,
                book.record.step,
                {},
                {},
                book.record.currentHeight,
                {},
                {}};
  Expected<Survey> survey = surveyContainers(engine);
  if (!survey) {
    sayStateUnknown(book, survey.error().text);
    return UpdateOutcome::NotUndone;
  }
  run.survey = std::move(survey).value();
  const StepsEnd end = runSteps(run, kUpdateSteps);
  if (end.end == AfterStep::Unknown) {
    sayStateUnknown(book, end.why);
    return UpdateOutcome::NotUndone;
  }
  if (end.end == AfterStep::Undo) {
    return undoUpdate(engine, book, end.why);
  }
  dropRecord(book);
  // A node that has not shown its progress yet is kept: peers can take long
  // to come back, and the way back is one command.
  const bool keptUnproven = run.progress.progress == Progress::NeverAnswered ||
                            run.progress.progress == Progress::Stuck;
  if (keptUnproven) {
    print(
        "==> %s; it is kept running, and orvo-node-installer --rollback goes "
        "back to the previous node.\n",
        run.progress.seen);
  } else {
    print("==> %s.\n", run.progress.seen);
  }
  print("==> Updated. %s. The previous node is kept, stopped, as '%s'.\n",
        downtimeText(run), previousContainerName);
  // Once the swap is behind: what an earlier road left goes, never what
  // the record of an unfinished one still names.
  removeLeftImages(engine, run.survey);
  return keptUnproven ? UpdateOutcome::NotKeepingUp : UpdateOutcome::Updated;
}

UpdateOutcome undoUpdate(SwapEngine& engine, SwapBook& book,
                         const std::string& failure) {
  const SwapRecord& record = book.record;
  print("==> %s. Putting the old node back...\n", failure);
  Expected<Survey> read = surveyContainers(engine);
  if (!read) {
    sayStateUnknown(book, read.error().text);
    return UpdateOutcome::NotUndone;
  }
  // A run killed while it created the new node did not learn its id.
  if (const ContainerFacts* made = read.value().named(newContainerName);
      made != nullptr && record.newId.empty() &&
      record.step == SwapStep::Creating) {
    book.record.newId = made->id;
  }
  writeStep(book, SwapStep::Undoing);
  const std::optional<Survey> survey =
      removeNewNode(engine, book, std::move(read).value());
  if (!survey) {
    return UpdateOutcome::NotUndone;
  }
  // The current node when it is still there, so that everything is as it
  // was; else the fallback that was kept in its place.
  const ContainerFacts* back = survey->withId(record.currentId);
  if (back == nullptr) {
    back = survey->withId(fallbackId(record));
  }
  if (back == nullptr) {
    print("the old node is gone, so it cannot be put back; %s\n",
          nextRunText(book));
    return UpdateOutcome::NotUndone;
  }
  const ContainerFacts fallback = *back;
  const std::string kept =
      format("it is kept, stopped, as '%s'", escapeControls(fallback.name));
  if (const ContainerFacts* holder = survey->named(containerName);
      holder != nullptr && holder->id != fallback.id) {
    sayNotDone(
        book,
        {Effect::NotDone, format("'%s' is another container's", containerName)},
        "give the old node its name back", kept);
    return UpdateOutcome::NotUndone;
  }
  if (const SwapCall named =
          nameContainer(engine, *survey, fallback.id, containerName);
      named.effect != Effect::Done) {
    sayNotDone(book, named, "give the old node its name back", kept);
    return UpdateOutcome::NotUndone;
  }
  engine.tag(fallback.image);
  if (record.currentRan) {
    if (const SwapCall started = startContainer(engine, fallback);
        started.effect != Effect::Done) {
      sayNotDone(book, started, "start the old node again",
                 format("it is back as '%s', stopped", containerName));
      return UpdateOutcome::NotUndone;
    }
  }
  // The image this update built, by its id: Docker keeps it while a
  // container uses it.
  if (!record.imageId.empty() && record.imageId != fallback.image) {
    removeImageUnlessTagged(engine, record.imageId);
  }
  dropRecord(book);
  const std::string_view which = fallback.id == record.currentId
                                     ? "the old node"
                                     : "the node kept by the last update";
  print("update undone: %s %s as '%s'%s\n", which,
        record.currentRan ? "runs again" : "is back, stopped,", containerName,
        fallback.id == record.currentId ? ", as before the update" : "");
  removeLeftImages(engine, *survey);
  return UpdateOutcome::Undone;
}

bool updateIsPastItsReturn(const SwapRecord& record, const Survey& survey) {
  const ContainerFacts* created = survey.withId(record.newId);
  if (record.road != SwapRoad::Update || created == nullptr ||
      record.step == SwapStep::Undoing) {
    return false;
  }
  return record.step > SwapStep::Stopping ||
         (record.step == SwapStep::Stopping &&
          record.fallback != Fallback::Undecided &&
          runsRestartsOrPauses(*created));
}

}  // namespace orvo
