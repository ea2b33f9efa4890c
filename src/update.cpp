#include "update.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <variant>
#include <vector>

#include "command_runner.hpp"
#include "console.hpp"
#include "data_dir_check.hpp"
#include "docker_commands.hpp"
#include "expected.hpp"
#include "files.hpp"
#include "installer.hpp"
#include "progress_watch.hpp"
#include "settings.hpp"
#include "state_dir.hpp"
#include "swap_record.hpp"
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
  const std::string command =
      args.front() == "image" ? "image " + args.at(1) : args.front();
  return Error{
      format("%s %s failed: %v", dockerProgram, command, dockerFailure(call))};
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

// Whether a node can be the one to go back to: it ran, and never died
// under its restart policy since it was last started. Docker sets the
// count back to 0 at every start (and engine start) and raises it at each
// restart under the policy, so a node that dies at start, or crashes again
// and again, never shows 0, also when caught in a running moment or
// stopped by hand afterwards. A "created" node never ran.
bool isFallback(const ContainerFacts& facts) {
  return facts.restartCount == 0 &&
         (facts.status == "running" || facts.status == "exited");
}

// "restarting, restarted 3 times": why a node does not run steadily.
std::string unsteadiness(const ContainerFacts& facts) {
  return format("%s, restarted %s times", escapeControls(facts.status),
                std::to_string(facts.restartCount));
}

// How the node container stands at the end of its readiness wait, judged
// the one way both the update and the rollback judge it: nothing when it
// runs steadily, else why not ("is gone: ...", "is not running steadily:
// ..."), for the caller to say whose node it is. A question that fails is
// asked once more before the node is called gone: one lost answer of a
// busy engine is no node gone.
std::optional<std::string> whyNotSteady() {
  Expected<ContainerFacts> now = factsOf(containerName);
  if (!now) {
    now = factsOf(containerName);
  }
  if (!now) {
    return "is gone: " + now.error().text;
  }
  if (!runsSteadily(now.value())) {
    return "is not running steadily: " + unsteadiness(now.value());
  }
  return std::nullopt;
}

// The program's containers as they stand: those under its four names.
struct Survey {
  std::vector<ContainerFacts> containers;

  const ContainerFacts* named(std::string_view name) const {
    for (const ContainerFacts& facts : containers) {
      if (facts.name == name) {
        return &facts;
      }
    }
    return nullptr;
  }
  const ContainerFacts* withId(const std::string& id) const {
    for (const ContainerFacts& facts : containers) {
      if (!id.empty() && facts.id == id) {
        return &facts;
      }
    }
    return nullptr;
  }
};

// Asks Docker for the program's containers and their facts; the error when
// the engine could not be asked.
Expected<Survey> surveyContainers() {
  const Expected<std::string> names = callDocker(programContainersArgs());
  if (!names) {
    return names.error();
  }
  Survey survey;
  for (const std::string_view name : splitFields(names.value())) {
    Expected<ContainerFacts> facts = factsOf(name);
    if (!facts) {
      return facts.error();
    }
    survey.containers.push_back(std::move(facts).value());
  }
  return survey;
}

// Fatal, before anything is touched, unless the container is one this
// program launched: one of the user's own under one of the program's names
// (from an image of theirs) is no node to replace, keep, remove or start.
void refuseForeignContainer(const ContainerFacts& facts) {
  if (isOwnContainer(facts)) {
    return;
  }
  const std::string name = escapeControls(facts.name);
  fail(
      "the '%s' container was not made by orvo-node-installer (its image is "
      "%s): rename it aside (%s rename %s another-name) or remove it (%s rm "
      "-f %s), then run this again; nothing was changed",
      name, escapeControls(facts.imageName), dockerProgram, name, dockerProgram,
      name);
}

// The same, fatal when the engine cannot be asked or a container under one
// of the names is not the program's: only before anything is touched.
Survey surveyOrFail() {
  Expected<Survey> survey = surveyContainers();
  if (!survey) {
    fail("%v", survey.error());
  }
  for (const ContainerFacts& facts : survey.value().containers) {
    refuseForeignContainer(facts);
  }
  return std::move(survey).value();
}

// The containers of `known` read again in one question; a full survey
// when one of them is gone.
Expected<Survey> readAgain(const Survey& known) {
  if (known.containers.empty()) {
    return known;
  }
  ArgumentList ids;
  for (const ContainerFacts& facts : known.containers) {
    ids.push_back(facts.id);
  }
  const Expected<std::string> answer = callDocker(containerFactsArgs(ids));
  if (!answer) {
    return surveyContainers();
  }
  Survey survey;
  for (const std::string_view line : splitLines(answer.value())) {
    Expected<ContainerFacts> facts = containerFactsFrom(line);
    if (!facts) {
      return facts.error();
    }
    survey.containers.push_back(std::move(facts).value());
  }
  return survey;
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

// The node image's name back on `imageId`. The tag moves the name; the
// image that had it is removed by its id where it goes, never by the name,
// which another run may have moved meanwhile.
void restoreImageName(const std::string& imageId) {
  (void)runSilent(dockerProgram, tagNodeImageArgs(imageId));
}

// Whether the image `imageId` is still there.
bool imageIsThere(const std::string& imageId) {
  return !imageId.empty() && callDocker(imageByIdArgs(imageId)).hasValue();
}

// The record of the swap in progress, where it is kept, and the run's
// lock, which is held for as long as the record is being changed.
struct SwapBook {
  RunLock lock;
  SwapRecord record;
  bool kept = false;  // a record of this swap is in the state directory
};

// Rewrites the record at `step`. A record that cannot be written is said
// once, and the swap goes on: stopping halfway would leave more to undo
// than a stale record, which the next run drops.
void writeStep(SwapBook& book, SwapStep step) {
  book.record.step = step;
  if (const Expected<void> written =
          writeSwapRecord(book.lock.directory.fd.get(), book.record);
      !written) {
    print("==> could not keep the record of the swap in %s: %v\n",
          escapeControls(book.lock.directory.path), written.error());
    return;
  }
  book.kept = true;
}

// Removes the record: the swap has ended.
void dropRecord(SwapBook& book) {
  if (const Expected<void> removed =
          removeSwapRecord(book.lock.directory.fd.get());
      !removed) {
    print("==> could not remove the record of the swap in %s: %v\n",
          escapeControls(book.lock.directory.path), removed.error());
  }
  book.kept = false;
}

// The record file's path, as lines name it.
std::string recordPath(const SwapBook& book) {
  return escapeControls(joinPath(book.lock.directory.path, swapRecordFileName));
}

// What the next run does with the record this run leaves.
std::string nextRunText(const SwapBook& book) {
  if (book.record.road == SwapRoad::Update) {
    return format(
        "the record of the update is kept in %s: orvo-node-installer "
        "--update finishes the update, --rollback puts the old node back",
        recordPath(book));
  }
  return format(
      "the record of the rollback is kept in %s: orvo-node-installer "
      "--rollback finishes it, --update puts back the node it moved aside "
      "and updates that",
      recordPath(book));
}

// A docker call of the swap whose failure need not be the end: when it
// fails, the containers are read again, and `tookEffect` says from that
// reading whether the call did its work all the same (a rename that
// happened, say, whose answer was lost).
enum class Effect { Done, NotDone, Unknown };
struct SwapCall {
  Effect effect = Effect::Done;
  std::string error;  // the call's failure, or the reading's (Unknown)
};
SwapCall swapCall(const ArgumentList& args,
                  const std::function<bool(const Survey&)>& tookEffect) {
  const Expected<std::string> called = callDocker(args);
  if (called) {
    return {};
  }
  const Expected<Survey> again = surveyContainers();
  if (!again) {
    return {Effect::Unknown, again.error().text};
  }
  if (tookEffect(again.value())) {
    return {};
  }
  return {Effect::NotDone, called.error().text};
}

// The line of a state that could not be read again: nothing is decided on
// a guess.
void sayStateUnknown(const SwapBook& book, const std::string& why) {
  print(
      "the state of the node's containers is unknown: the engine could not "
      "be asked again (%s); %s\n",
      why, nextRunText(book));
}

// The line of a call of the swap or of its undo that did not do its work:
// the state unknown, or "could not <what>: <why>; <left>" and what the next
// run does. The record stays either way.
void sayNotDone(const SwapBook& book, const SwapCall& call,
                std::string_view what, const std::string& left = "") {
  if (call.effect == Effect::Unknown) {
    sayStateUnknown(book, call.error);
    return;
  }
  print("could not %s: %s; %s%s\n", what, call.error,
        left.empty() ? std::string() : left + "; ", nextRunText(book));
}

// Starts the container `id` unless it runs; whether it runs is read again
// when the call fails.
SwapCall startContainer(const ContainerFacts& facts) {
  if (isRunning(facts)) {
    return {};
  }
  return swapCall(startContainerArgs(facts.id), [&](const Survey& again) {
    const ContainerFacts* now = again.withId(facts.id);
    return now != nullptr && isRunning(*now);
  });
}

// After a stop that failed: the containers of `survey` read again, what is
// still paused (but `spared`, an id) unpaused, so that nothing is left
// frozen; the error names one that still runs then.
Expected<void> lookAgainAfterStops(const Survey& survey,
                                   const std::string& spared) {
  Expected<Survey> again = readAgain(survey);
  if (!again) {
    return again.error();
  }
  bool unpaused = false;
  for (const ContainerFacts& facts : again.value().containers) {
    if (facts.id != spared && facts.status == "paused") {
      print("==> '%s' is still paused; unpausing it...\n",
            escapeControls(facts.name));
      (void)callDocker(unpauseContainerArgs(facts.id));
      unpaused = true;
    }
  }
  if (unpaused) {
    again = readAgain(again.value());
    if (!again) {
      return again.error();
    }
  }
  for (const ContainerFacts& facts : again.value().containers) {
    if (facts.id != spared && isRunning(facts)) {
      return Error{format("'%s' could not be stopped: it is %s",
                          escapeControls(facts.name),
                          escapeControls(facts.status))};
    }
  }
  return {};
}

// Stops every container of the program's in `survey` that runs, restarts
// or is paused, but `spared` (an id), each with a line. Only when a stop
// failed are the states read again (lookAgainAfterStops): a stop that
// succeeded needs no second look, so that nothing comes between the old
// node's stop and the new one's start. The error names a container that
// still runs afterwards: no node may start beside it on the data
// directory. `old` names the node being replaced (its id, and its words in
// its line); `down` is set at the first stop.
struct ReplacedNode {
  const std::string& id;
  std::string_view words;  // "the old node"
};
Expected<void> stopProgramContainers(const Survey& survey,
                                     const std::string& spared,
                                     const ReplacedNode& old,
                                     std::optional<Clock::time_point>& down) {
  bool failed = false;
  for (const ContainerFacts& facts : survey.containers) {
    if (facts.id == spared || !isRunning(facts)) {
      continue;
    }
    if (facts.id == old.id) {
      print("==> Stopping %s (Docker gives it up to %s s)...\n", old.words,
            nodeStopTimeout);
    } else {
      print("==> Stopping '%s', which %s too (Docker gives it up to %s s)...\n",
            escapeControls(facts.name),
            facts.status == "paused" ? "is paused" : "runs", nodeStopTimeout);
    }
    if (!down) {
      down = Clock::now();
    }
    // Whether a stop that failed took after all is read afterwards, with
    // the others.
    if (!callDocker(stopContainerArgs(facts.id))) {
      failed = true;
    }
  }
  return failed ? lookAgainAfterStops(survey, spared) : Expected<void>{};
}

// Gives the container `id` the name `name`, unless it has it; the error
// when it could not (Unknown when the engine could not be asked again).
SwapCall nameContainer(const Survey& survey, const std::string& id,
                       std::string_view name) {
  const ContainerFacts* facts = survey.withId(id);
  if (facts == nullptr || facts->name == name) {
    return {};
  }
  return swapCall(renameContainerArgs(id, name), [&](const Survey& again) {
    const ContainerFacts* now = again.withId(id);
    return now != nullptr && now->name == name;
  });
}

// What `survey` says after a rename of `id` to `name` that succeeded.
void renamed(Survey& survey, const std::string& id, std::string_view name) {
  for (ContainerFacts& facts : survey.containers) {
    if (facts.id == id) {
      facts.name = name;
    }
  }
}

// Removes the stopped container `id` and its image (by id; Docker keeps an
// image that another container uses). Whether it went is read again when
// the call fails.
SwapCall removeStopped(const std::string& id, const std::string& imageId) {
  SwapCall removed = swapCall(
      removeStoppedContainerArgs(id),
      [&](const Survey& again) { return again.withId(id) == nullptr; });
  if (removed.effect == Effect::Done && !imageId.empty()) {
    (void)runSilent(dockerProgram, removeImageArgs(imageId));
  }
  return removed;
}

// Everything the update's swap needs to go on, or to be undone.
struct UpdateSwap {
  SwapBook book;
  NodeChoices choices;
  std::optional<Clock::time_point> down;  // the first stop of a node
};

// The fallback's id: the node the undo puts back.
const std::string& fallbackId(const SwapRecord& record) {
  return record.fallback == "kept" ? record.keptId : record.currentId;
}

// Stops and removes the new container of an undone update, if there is
// one; the containers as they stand then, or none when that did not work
// (said, the record kept).
std::optional<Survey> removeNewNode(SwapBook& book, Survey survey) {
  const SwapRecord& record = book.record;
  const ContainerFacts* created = survey.withId(record.newId);
  if (created == nullptr) {
    return survey;
  }
  if (isRunning(*created)) {
    (void)callDocker(stopContainerArgs(created->id));
  }
  if (const SwapCall removed = removeStopped(created->id, "");
      removed.effect != Effect::Done) {
    sayNotDone(book, removed, "remove the new node");
    return std::nullopt;
  }
  Expected<Survey> again = surveyContainers();
  if (!again) {
    sayStateUnknown(book, again.error().text);
    return std::nullopt;
  }
  return std::move(again).value();
}

// Puts the fallback back as orvo-node after a failure of the swap: the new
// container stopped and removed with its image, the fallback given the
// name and the node image's name, and started again when the node ran
// before. The record is removed once everything is back; else it stays,
// and the line says what the next run does.
UpdateOutcome undoUpdate(UpdateSwap& swap, const std::string& failure) {
  SwapBook& book = swap.book;
  const SwapRecord& record = book.record;
  print("==> %s. Putting the old node back...\n", failure);
  Expected<Survey> read = surveyContainers();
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
      removeNewNode(book, std::move(read).value());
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
  if (const SwapCall named = nameContainer(*survey, fallback.id, containerName);
      named.effect != Effect::Done) {
    sayNotDone(book, named, "give the old node its name back", kept);
    return UpdateOutcome::NotUndone;
  }
  restoreImageName(fallback.image);
  if (record.currentRan) {
    if (const SwapCall started = startContainer(fallback);
        started.effect != Effect::Done) {
      sayNotDone(book, started, "start the old node again",
                 format("it is back as '%s', stopped", containerName));
      return UpdateOutcome::NotUndone;
    }
  }
  // The image this update built, by its id: Docker keeps it while a
  // container uses it.
  if (!record.imageId.empty() && record.imageId != fallback.image) {
    (void)runSilent(dockerProgram, removeImageArgs(record.imageId));
  }
  dropRecord(book);
  const std::string_view which = fallback.id == record.currentId
                                     ? "the old node"
                                     : "the node kept by the last update";
  print("update undone: %s %s as '%s', as before the update\n", which,
        record.currentRan ? "runs again" : "is back, stopped,", containerName);
  return UpdateOutcome::Undone;
}

// Makes sure the new container exists, created from the node image beside
// the old node, which runs on. Its id is in the record from then on.
std::optional<std::string> createNewNode(UpdateSwap& swap,
                                         const Survey& survey) {
  SwapRecord& record = swap.book.record;
  if (survey.withId(record.newId) != nullptr) {
    return std::nullopt;
  }
  // A run killed during the creation leaves the container without its id
  // in the record.
  if (const ContainerFacts* made = survey.named(newContainerName);
      made != nullptr && record.step == SwapStep::Creating) {
    record.newId = made->id;
    writeStep(swap.book, SwapStep::Created);
    return std::nullopt;
  }
  writeStep(swap.book, SwapStep::Creating);
  print("==> Creating the new node beside the old one...\n");
  if (!swap.choices.validatorAddress.empty()) {
    print(
        "==> Running as validator %s (make sure it's already staked 50+ "
        "ORVO)\n",
        escapeControls(swap.choices.validatorAddress));
  }
  const Expected<std::string> created =
      callDocker(createNodeArgs(swap.choices, record.dataDir));
  if (created) {
    record.newId = std::string(trimWhiteSpace(created.value()));
  } else {
    const Expected<Survey> again = surveyContainers();
    const ContainerFacts* made =
        again ? again.value().named(newContainerName) : nullptr;
    if (made == nullptr) {
      return created.error().text;
    }
    record.newId = made->id;
  }
  writeStep(swap.book, SwapStep::Created);
  return std::nullopt;
}

// Which node the update falls back on, decided on the states read right
// before the stop (`before`): the current node when it ran steadily (or
// when there is no kept node), else the node the last update kept. Made
// once: a resumed update keeps the choice its record holds.
void chooseFallback(UpdateSwap& swap, const Survey& before) {
  SwapRecord& record = swap.book.record;
  const ContainerFacts* current = before.withId(record.currentId);
  const ContainerFacts* kept = before.withId(record.keptId);
  const bool keepCurrent =
      kept == nullptr || (current != nullptr && isFallback(*current));
  record.fallback = keepCurrent ? "current" : "kept";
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

// Removes the node that is not the fallback, once the new node has
// started: the kept node when the current one is the fallback, else the
// current one. None when there is nothing to remove.
std::optional<SwapCall> removeTheOther(UpdateSwap& swap, const Survey& survey) {
  const SwapRecord& record = swap.book.record;
  const bool keepCurrent = record.fallback == "current";
  const ContainerFacts* other =
      survey.withId(keepCurrent ? record.keptId : record.currentId);
  if (other == nullptr) {
    return std::nullopt;
  }
  if (keepCurrent) {
    print("==> Removing the node kept by the last update ('%s')...\n",
          escapeControls(other->name));
  }
  return removeStopped(other->id, other->image);
}

// What a call of the swap that did not do its work leads to: with the
// state unknown, the line that says so (the update ends, the record kept);
// else the undo. None when it did its work.
std::optional<UpdateOutcome> afterCall(UpdateSwap& swap, const SwapCall& call) {
  if (call.effect == Effect::Unknown) {
    sayStateUnknown(swap.book, call.error);
    return UpdateOutcome::NotUndone;
  }
  if (call.effect == Effect::NotDone) {
    return undoUpdate(swap, call.error);
  }
  return std::nullopt;
}

// The swap up to the start: the new container created beside the old
// node, the containers read again, every one of the program's that runs
// stopped, the fallback chosen, the new node started. The containers as
// they stand after the start, or the outcome when the swap ended.
// `oldHeight` gets the old node's height, while it runs.
std::variant<Survey, UpdateOutcome> stopAndStart(
    UpdateSwap& swap, std::optional<std::string>& oldHeight) {
  SwapRecord& record = swap.book.record;
  Expected<Survey> survey = surveyContainers();
  if (!survey) {
    sayStateUnknown(swap.book, survey.error().text);
    return UpdateOutcome::NotUndone;
  }
  if (const std::optional<std::string> failed =
          createNewNode(swap, survey.value())) {
    return undoUpdate(swap, *failed);
  }

  // Read again right before the stop: a node started, or paused, during the
  // build is stopped too, and the fallback is chosen on what is there now,
  // and written down before anything stops, so that the new node's start
  // follows the old node's stop at once.
  writeStep(swap.book, SwapStep::Stopping);
  const Expected<Survey> before = surveyContainers();
  if (!before) {
    sayStateUnknown(swap.book, before.error().text);
    return UpdateOutcome::NotUndone;
  }
  // The chain the old node has, for the new one to be held to.
  if (const ContainerFacts* running = before.value().withId(record.currentId);
      running != nullptr && isRunning(*running)) {
    oldHeight = localHeightNow();
  }
  if (record.fallback.empty()) {
    chooseFallback(swap, before.value());
    writeStep(swap.book, SwapStep::Stopping);
  }
  if (const Expected<void> stopped =
          stopProgramContainers(before.value(), record.newId,
                                {record.currentId, "the old node"}, swap.down);
      !stopped) {
    return undoUpdate(swap, stopped.error().text);
  }

  print("==> Starting node...\n");
  const SwapCall started =
      swapCall(startContainerArgs(record.newId), [&](const Survey& again) {
        const ContainerFacts* now = again.withId(record.newId);
        return now != nullptr && isRunning(*now);
      });
  if (const std::optional<UpdateOutcome> ended = afterCall(swap, started)) {
    return *ended;
  }
  Expected<Survey> after = readAgain(before.value());
  if (!after) {
    sayStateUnknown(swap.book, after.error().text);
    return UpdateOutcome::NotUndone;
  }
  return std::move(after).value();
}

// The swap after the start: the node not kept removed (only now: until the
// new node runs, an undo finds everything as it was), the names moved (the
// fallback to orvo-node-previous, the new node to orvo-node). The outcome
// when the swap ended there.
std::optional<UpdateOutcome> clearAndRename(UpdateSwap& swap, Survey names) {
  const SwapRecord& record = swap.book.record;
  writeStep(swap.book, SwapStep::Clearing);
  if (const std::optional<SwapCall> cleared = removeTheOther(swap, names)) {
    if (const std::optional<UpdateOutcome> ended = afterCall(swap, *cleared)) {
      return ended;
    }
  }
  // What the engine said after the start, less what was removed since.
  writeStep(swap.book, SwapStep::Renaming);
  std::erase_if(names.containers, [&](const ContainerFacts& facts) {
    return facts.id ==
           (record.fallback == "current" ? record.keptId : record.currentId);
  });
  for (const auto& [id, name] :
       {std::pair{fallbackId(record), previousContainerName},
        std::pair{record.newId, containerName}}) {
    // The one kept goes aside first: the new node takes its name.
    const SwapCall named = nameContainer(names, id, name);
    if (const std::optional<UpdateOutcome> ended = afterCall(swap, named)) {
      return ended;
    }
    renamed(names, id, name);
  }
  return std::nullopt;
}

// The last line of an update whose new node runs: how long the node was
// down.
std::string downtimeText(const UpdateSwap& swap,
                         const std::optional<Clock::time_point>& answered) {
  if (!swap.down) {
    return answered ? "The old node was not running"
                    : "The old node was not running, and the new node's "
                      "RPC has not answered yet";
  }
  if (answered) {
    return "The node was down for " + secondsText(*answered - *swap.down) +
           " s, from the old node's stop to the new one's first RPC answer";
  }
  return "The new node's RPC has not answered yet, " +
         secondsText(Clock::now() - *swap.down) +
         " s after the old node's stop";
}

// The swap, from wherever the record says it stands (stopAndStart,
// clearAndRename), then the new node waited for, judged at the end of the
// wait and watched.
UpdateOutcome swapNodes(UpdateSwap& swap) {
  std::optional<std::string> oldHeight;
  std::variant<Survey, UpdateOutcome> started = stopAndStart(swap, oldHeight);
  if (const UpdateOutcome* ended = std::get_if<UpdateOutcome>(&started)) {
    return *ended;
  }
  if (const std::optional<UpdateOutcome> ended =
          clearAndRename(swap, std::get<Survey>(std::move(started)))) {
    return *ended;
  }

  writeStep(swap.book, SwapStep::Waiting);
  const std::optional<Clock::time_point> answered = waitForNodeRpc();
  if (const std::optional<std::string> unsteady = whyNotSteady()) {
    return undoUpdate(swap, "the new node " + *unsteady);
  }
  printNodeRunning();
  const ProgressJudgment progress =
      watchStartedNode(oldHeight, {"the new node", "the old node"});
  if (progress.progress == Progress::OffTheChain) {
    return undoUpdate(swap, progress.seen);
  }
  dropRecord(swap.book);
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
  print("==> Updated. %s. The previous node is kept, stopped, as '%s'.\n",
        downtimeText(swap, answered), previousContainerName);
  return keptUnproven ? UpdateOutcome::NotKeepingUp : UpdateOutcome::Updated;
}

// The refusal of a record that cannot be read: nothing is guessed of it.
[[noreturn]] void refuseUnreadableRecord(const std::string& path,
                                         const Error& why) {
  fail(
      "the record of the last update or rollback, %s, cannot be read: %v; "
      "remove it (rm '%s') to go on without it; nothing was changed",
      path, why, path);
}

// The record in the state directory, or the refusal's line (fatal, nothing
// touched) when there is one that cannot be read. A record none of whose
// containers is there any more is dropped with a line.
std::optional<SwapRecord> readRecord(SwapBook& book, const Survey& survey) {
  const Expected<std::optional<SwapRecord>> read =
      readSwapRecord(book.lock.directory.fd.get());
  if (!read) {
    refuseUnreadableRecord(recordPath(book), read.error());
  }
  const std::optional<SwapRecord>& record = read.value();
  if (!record) {
    return std::nullopt;
  }
  if (survey.withId(record->currentId) == nullptr &&
      survey.withId(record->keptId) == nullptr &&
      survey.withId(record->newId) == nullptr) {
    print(
        "==> The record of the last %s names no container that is still "
        "there; dropping it.\n",
        record->road == SwapRoad::Update ? "update" : "rollback");
    book.record = *record;
    dropRecord(book);
    return std::nullopt;
  }
  book.kept = true;
  return record;
}

// The line that says a swap did not end.
std::string unfinishedText(const SwapRecord& record) {
  return format("The last %s did not finish (it stopped at its step \"%s\")",
                record.road == SwapRoad::Update ? "update" : "rollback",
                swapStepName(record.step));
}

// Builds the node image while the old node runs; the built image's id as
// docker build wrote it, which alone names it from then on: the name may be
// moved to another image meanwhile. Fatal without it.
std::string buildImageById() {
  const BuiltImage built = buildNodeImage();
  std::error_code ignored;
  std::filesystem::remove_all(built.workDir, ignored);
  if (built.id.empty()) {
    fail(
        "%s build wrote no image id, so this update could not tell its image "
        "from another; nothing of the node was changed",
        dockerProgram);
  }
  return built.id;
}

// The image the update launches: the one the record names when it is still
// there (its name put back on it), else a new build. Returns its id.
std::string settleImage(const SwapRecord& record) {
  if (imageIsThere(record.imageId)) {
    print("==> The image the last update built is there; no new build.\n");
    (void)runSilent(dockerProgram, tagNodeImageArgs(record.imageId));
    return record.imageId;
  }
  return buildImageById();
}

// The check of the validator address and the network flags, before
// anything is touched. Fatal.
ArgumentList checkBeforeTheSwap(const NodeChoices& choices) {
  if (const Expected<void> intact =
          checkValidatorAddress(choices.validatorAddress);
      !intact) {
    fail("%v", intact.error());
  }
  return chooseNetFlags();
}

// Undoes what a rollback left, so that the node it moved aside is
// orvo-node again (started again if it ran), the kept node stopped as
// orvo-node-previous; whether all of it was put back. Declared here for
// the update, which does it first.
bool undoRollback(SwapBook& book, const std::string& failure);

// The data directory check before the swap, the image's name moved back on
// the old node's image, and the image `built` removed by its id, when it
// fails. Fatal.
void checkSeen(const std::string& dataDir, const ContainerFacts* old,
               const std::string& built) {
  const std::string oldImage = old != nullptr ? old->image : std::string();
  if (const Expected<void> seen = checkEngineSeesDataDir(imageName, dataDir);
      !seen) {
    if (!oldImage.empty() && built != oldImage) {
      restoreImageName(oldImage);
      if (!built.empty()) {
        (void)runSilent(dockerProgram, removeImageArgs(built));
      }
    }
    fail("%v", seen.error());
  }
}

}  // namespace

void refuseBesideAnUnfinishedSwap(const RunLock& lock) {
  const std::string path =
      escapeControls(joinPath(lock.directory.path, swapRecordFileName));
  const Expected<std::optional<SwapRecord>> read =
      readSwapRecord(lock.directory.fd.get());
  if (!read) {
    refuseUnreadableRecord(path, read.error());
  }
  if (const std::optional<SwapRecord>& record = read.value()) {
    fail(
        "%s: orvo-node-installer --update %s, --rollback %s; nothing was "
        "changed",
        unfinishedText(*record),
        record->road == SwapRoad::Update ? "finishes it" : "undoes it first",
        record->road == SwapRoad::Update ? "undoes it" : "finishes it");
  }
}

UpdateOutcome runUpdate(const std::string& validatorAddress) {
  // Held to the end: two updates at once would each act on what they saw
  // of the containers before the other changed them.
  UpdateSwap swap{SwapBook{holdRunLock(), {}, false}, {}, std::nullopt};
  print("==> ORVO node update\n");
  (void)makeDockerReady();
  Survey survey = surveyOrFail();
  std::optional<SwapRecord> record = readRecord(swap.book, survey);
  if (record && record->road == SwapRoad::Rollback) {
    swap.book.record = *record;
    if (!undoRollback(swap.book, unfinishedText(*record) +
                                     "; putting back the node it was moving "
                                     "aside first")) {
      return UpdateOutcome::NotUndone;
    }
    record.reset();
    survey = surveyOrFail();
  }

  if (record) {
    // The update it records, finished with what it recorded.
    swap.book.record = *record;
    SwapRecord& resumed = swap.book.record;
    print("==> %s; going on with it.\n", unfinishedText(resumed));
    print("==> Validator: %s\n",
          resumed.validatorAddress.empty()
              ? std::string("none, the node only syncs")
              : escapeControls(resumed.validatorAddress));
    if (const Expected<void> usable = checkDataDirectory(resumed.dataDir);
        !usable) {
      fail("%v", usable.error());
    }
    checkNobodyElseControls(resumed.dataDir);
    print("==> Data directory: %s\n", dataDirectoryText(resumed.dataDir));
    swap.choices.validatorAddress = resumed.validatorAddress;
    swap.choices.netFlags = checkBeforeTheSwap(swap.choices);
    if (survey.withId(resumed.newId) == nullptr) {
      const ContainerFacts* old = survey.withId(fallbackId(resumed));
      resumed.imageId = settleImage(resumed);
      checkSeen(resumed.dataDir, old, resumed.imageId);
      writeStep(swap.book, resumed.step);
    }
    return swapNodes(swap);
  }

  const ContainerFacts* current = survey.named(containerName);
  if (current == nullptr) {
    print(
        "There is no '%s' container to update; orvo-node-installer "
        "without --update installs one.\n",
        containerName);
    return UpdateOutcome::NoNode;
  }
  const ContainerFacts old = *current;
  const ContainerFacts* kept = survey.named(previousContainerName);

  swap.choices.validatorAddress =
      settleValidator(validatorOf(old.command), validatorAddress);
  const std::string dataDir = keptDataDirectory(old);
  swap.choices.netFlags = checkBeforeTheSwap(swap.choices);

  // The old node runs on while the image is built and checked.
  const std::string built = buildImageById();
  checkSeen(dataDir, &old, built);

  SwapRecord& fresh = swap.book.record;
  fresh.road = SwapRoad::Update;
  fresh.currentId = old.id;
  fresh.keptId = kept != nullptr ? kept->id : "";
  fresh.imageId = built;
  fresh.validatorAddress = swap.choices.validatorAddress;
  fresh.dataDir = dataDir;
  fresh.currentRan = isRunning(old);
  writeStep(swap.book, SwapStep::Begun);
  return swapNodes(swap);
}

namespace {

// Everything the rollback needs to go on, or to be undone.
struct RollbackSwap {
  SwapBook book;
  std::string dataDir;  // the kept node's, as the lines name it
};

bool undoRollback(SwapBook& book, const std::string& failure) {
  const SwapRecord& record = book.record;
  print("==> %s. Putting the current node back...\n", failure);
  writeStep(book, SwapStep::Undoing);
  Expected<Survey> survey = surveyContainers();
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
  const auto unknownOrSay = [&](const SwapCall& call, std::string_view what) {
    if (call.effect == Effect::Unknown) {
      sayStateUnknown(book, call.error);
    } else {
      print("could not %s: %s; %s\n", what, call.error, nextRunText(book));
    }
    return false;
  };
  if (const ContainerFacts* kept = survey.value().withId(record.keptId)) {
    if (isRunning(*kept)) {
      print("==> Stopping the previous node (Docker gives it up to %s s)...\n",
            nodeStopTimeout);
      (void)callDocker(stopContainerArgs(kept->id));
    }
    if (const SwapCall named =
            nameContainer(survey.value(), kept->id, previousContainerName);
        named.effect != Effect::Done) {
      return unknownOrSay(named, "give the previous node its name back");
    }
    survey = surveyContainers();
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
          nameContainer(survey.value(), back.id, containerName);
      named.effect != Effect::Done) {
    return unknownOrSay(named, "give the current node its name back");
  }
  restoreImageName(back.image);
  if (record.currentRan && !isRunning(back)) {
    const SwapCall started =
        swapCall(startContainerArgs(back.id), [&](const Survey& again) {
          const ContainerFacts* now = again.withId(back.id);
          return now != nullptr && isRunning(*now);
        });
    if (started.effect != Effect::Done) {
      return unknownOrSay(started, "start the current node again");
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

// Removes the node a rollback moved aside, with its image, once the kept
// node runs. What the last line adds when it could not be removed (empty
// when it was); the error when the containers could not be read.
Expected<std::string> removeTheNodeAside(const SwapRecord& record) {
  const Expected<Survey> survey = surveyContainers();
  if (!survey) {
    return survey.error();
  }
  const ContainerFacts* aside = survey.value().withId(record.currentId);
  if (aside == nullptr) {
    return std::string();
  }
  const SwapCall removed = removeStopped(aside->id, aside->image);
  if (removed.effect == Effect::Done) {
    return std::string();
  }
  return format(
      " The node it went back from could not be removed (%s); it is kept, "
      "stopped, as '%s' (docker rm %s removes it).",
      removed.error, asideContainerName, asideContainerName);
}

// The rollback, from wherever the record says it stands: the current node
// stopped and renamed aside, the kept node renamed orvo-node, given the
// node image's name, started and judged; only then the node moved aside
// removed, with its image. When the kept node does not run, the current
// node is put back (undoRollback).
RollbackOutcome rollForward(RollbackSwap& swap) {
  SwapBook& book = swap.book;
  SwapRecord& record = book.record;
  // When the kept node does not run, the current one is put back; the
  // rollback has failed either way.
  const auto giveBack = [&](const std::string& why) {
    (void)undoRollback(book, why);
    return RollbackOutcome::Failed;
  };
  const auto unknown = [&](const std::string& why) {
    sayStateUnknown(book, why);
    return RollbackOutcome::Failed;
  };
  writeStep(book, SwapStep::Stopping);
  Expected<Survey> survey = surveyContainers();
  if (!survey) {
    return unknown(survey.error().text);
  }
  // The chain the current node has, for the node brought back to be held
  // to.
  std::optional<std::string> currentHeight;
  if (const ContainerFacts* current = survey.value().withId(record.currentId);
      current != nullptr && isRunning(*current)) {
    currentHeight = localHeightNow();
  }
  // Stopped the way the update stops what runs; the kept node is left to
  // its start below.
  std::optional<Clock::time_point> stoppedAt;
  if (const Expected<void> stopped = stopProgramContainers(
          survey.value(), record.keptId, {record.currentId, "the current node"},
          stoppedAt);
      !stopped) {
    return giveBack(stopped.error().text);
  }
  writeStep(book, SwapStep::MovingAside);
  Survey names = std::move(survey).value();
  for (const auto& [id, name] :
       {std::pair{record.currentId, asideContainerName},
        std::pair{record.keptId, containerName}}) {
    const SwapCall named = nameContainer(names, id, name);
    if (named.effect == Effect::Unknown) {
      return unknown(named.error);
    }
    if (named.effect == Effect::NotDone) {
      return giveBack(named.error);
    }
    renamed(names, id, name);
  }
  const ContainerFacts* kept = names.withId(record.keptId);
  if (kept == nullptr) {
    return giveBack("the previous node is gone");
  }
  const ContainerFacts previous = *kept;
  restoreImageName(previous.image);
  writeStep(book, SwapStep::Starting);
  print("==> Starting the previous node...\n");
  if (!isRunning(previous)) {
    const SwapCall started =
        swapCall(startContainerArgs(previous.id), [&](const Survey& again) {
          const ContainerFacts* now = again.withId(previous.id);
          return now != nullptr && isRunning(*now);
        });
    if (started.effect == Effect::Unknown) {
      return unknown(started.error);
    }
    if (started.effect == Effect::NotDone) {
      return giveBack("the previous node could not be started: " +
                      started.error);
    }
  }
  writeStep(book, SwapStep::Waiting);
  (void)waitForNodeRpc();
  if (const std::optional<std::string> unsteady = whyNotSteady()) {
    return giveBack("the previous node " + *unsteady);
  }
  printNodeRunning();
  // The rollback is the user's own choice: what the watch finds is said,
  // never undone.
  const ProgressJudgment progress = watchStartedNode(
      currentHeight, {"the previous node", "the replaced node"});
  print("==> %s.\n", progress.seen);

  writeStep(book, SwapStep::Removing);
  const Expected<std::string> left = removeTheNodeAside(record);
  if (!left) {
    return unknown(left.error().text);
  }
  dropRecord(book);
  print("==> The previous node runs again as '%s': %s, data directory %s.%s\n",
        containerName, validatorText(previous), swap.dataDir, left.value());
  const bool keepsUp = progress.progress == Progress::KeepsUp ||
                       progress.progress == Progress::NotJudged;
  return keepsUp ? RollbackOutcome::RolledBack : RollbackOutcome::NotKeepingUp;
}

}  // namespace

RollbackOutcome runRollback() {
  RollbackSwap swap{SwapBook{holdRunLock(), {}, false}, {}};
  print("==> ORVO node rollback\n");
  (void)makeDockerReady();
  const Survey survey = surveyOrFail();
  if (const std::optional<SwapRecord> record = readRecord(swap.book, survey)) {
    swap.book.record = *record;
    if (record->road == SwapRoad::Update) {
      // Going back from an update that did not end is undoing it.
      UpdateSwap undo{std::move(swap.book), {}, std::nullopt};
      return undoUpdate(undo, unfinishedText(*record)) == UpdateOutcome::Undone
                 ? RollbackOutcome::RolledBack
                 : RollbackOutcome::Failed;
    }
    const ContainerFacts* kept = survey.withId(record->keptId);
    swap.dataDir = dataDirectoryText(
        kept != nullptr ? dataBindingOf(kept->binds).value_or("") : "");
    print("==> %s; going on with it.\n", unfinishedText(*record));
    return rollForward(swap);
  }
  const ContainerFacts* kept = survey.named(previousContainerName);
  if (kept == nullptr) {
    print(
        "There is no '%s' to go back to: only an update keeps the node "
        "before it.\n",
        previousContainerName);
    return RollbackOutcome::NothingToGoBackTo;
  }
  const ContainerFacts* current = survey.named(containerName);
  // The kept node goes back to its own binding: refused, before anything
  // is touched, when someone else could change it.
  const std::optional<std::string> binding = dataBindingOf(kept->binds);
  // Started as the node, it would keep no state of the node's.
  if (!binding) {
    fail(
        "the '%s' container has no data directory bound at %s, so it is no "
        "node to go back to; nothing was changed",
        previousContainerName, containerDataPath);
  }
  checkNobodyElseControls(*binding);
  swap.dataDir = dataDirectoryText(*binding);
  if (current == nullptr) {
    print("==> Going back to the node before the last update.\n");
  } else {
    print(
        "==> Going back to the node before the last update: the current '%s' "
        "is moved aside as '%s' until the previous node runs, then removed "
        "with its image; the data directory %s is kept.\n",
        containerName, asideContainerName, swap.dataDir);
  }
  SwapRecord& record = swap.book.record;
  record.road = SwapRoad::Rollback;
  record.currentId = current != nullptr ? current->id : "";
  record.keptId = kept->id;
  record.currentRan = current != nullptr && isRunning(*current);
  writeStep(swap.book, SwapStep::Begun);
  return rollForward(swap);
}

}  // namespace orvo
