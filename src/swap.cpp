#include "swap.hpp"

#include <optional>
#include <utility>

#include "console.hpp"
#include "data_dir_check.hpp"
#include "files.hpp"
#include "installer.hpp"
#include "node_containers.hpp"
#include "settings.hpp"
#include "state_dir.hpp"

namespace orvo {

namespace {

// The program's containers, refused when the engine cannot be asked or a
// container under one of the names is not the program's: only before
// anything is touched.
Expected<Survey> surveyOwn(SwapEngine& engine) {
  Expected<Survey> survey = surveyContainers(engine);
  if (!survey) {
    return survey.error();
  }
  for (const ContainerFacts& facts : survey.value().containers) {
    if (!isOwnContainer(facts)) {
      return foreignContainer(facts);
    }
  }
  return survey;
}

// The record in the state directory, or the refusal when there is one that
// cannot be read. A record none of whose containers is there any more is
// dropped with a line.
Expected<std::optional<SwapRecord>> readRecord(SwapBook& book,
                                               const Survey& survey) {
  Expected<std::optional<SwapRecord>> read =
      readSwapRecord(book.lock.directory.fd.get(), book.fileName);
  if (!read) {
    return unreadableRecord(recordPath(book), read.error());
  }
  const std::optional<SwapRecord>& record = read.value();
  if (!record) {
    return read;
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
    // Forgotten whole: nothing of it (its fallback, its new node) may
    // steer what this run does.
    book.record = SwapRecord{};
    return std::optional<SwapRecord>();
  }
  book.kept = true;
  return read;
}

// What a swap killed before it could keep a record may have left under
// the names only a swap uses, checked before a new swap acts: a stopped
// orvo-node-new is no node to take up, and is removed with a line; a
// running one is named, and the swap refused. An orvo-node-aside may be
// the node the user was on: it is never removed, only named with the
// rename that gives it back its name (a rollback, which needs the name,
// is refused then).
Expected<void> clearLeftovers(SwapEngine& engine, Survey& survey,
                              bool needsAsideName) {
  if (const ContainerFacts* made = survey.named(newContainerName)) {
    if (runsRestartsOrPauses(*made)) {
      return Error{format(
          "'%s' is %s, left by an update that kept no record of it: stop it "
          "(%s stop %s), then run this again; nothing was changed",
          newContainerName, escapeControls(made->status), dockerProgram,
          newContainerName)};
    }
    print(
        "==> Removing '%s', left stopped by an update that kept no record of "
        "it: it is no node to take up.\n",
        newContainerName);
    const std::string id = made->id;
    if (const SwapCall removed = removeStopped(engine, id);
        removed.effect != Effect::Done) {
      return Error{
          format("'%s' could not be removed: %s; nothing else was "
                 "changed",
                 newContainerName, removed.error)};
    }
    std::erase_if(survey.containers,
                  [&](const ContainerFacts& facts) { return facts.id == id; });
  }
  if (survey.named(asideContainerName) != nullptr) {
    const std::string line = format(
        "'%s' is left by a rollback that kept no record of it, and may be the "
        "node you were on: it is kept (%s rename %s %s gives it back its "
        "name, once no other container has it)",
        asideContainerName, dockerProgram, asideContainerName, containerName);
    if (needsAsideName) {
      return Error{line + "; nothing was changed"};
    }
    print("==> %s.\n", line);
  }
  return {};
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
// it. Refused when there is none: the new node would start over.
Expected<std::string> keptDataDirectory(const ContainerFacts& old,
                                        const SwapPhases& phases) {
  const std::optional<std::string> dataDir = dataBindingOf(old.binds);
  if (!dataDir) {
    return Error{
        format("the '%s' container has no data directory bound at %s, so the "
               "update could not keep the node's state; nothing was changed",
               containerName, containerDataPath)};
  }
  // Checked before it is named as kept: a refusal follows no line that
  // says the directory is taken on.
  if (Expected<void> usable = checkDataDirectory(*dataDir); !usable) {
    return usable.error();
  }
  if (Expected<void> controlled = phases.checkNobodyElseControls(*dataDir);
      !controlled) {
    return controlled.error();
  }
  print("==> Data directory: %s (kept)\n", dataDirectoryText(*dataDir));
  return *dataDir;
}

// The check of the validator address and the network flags, before
// anything is touched.
Expected<ArgumentList> checkBeforeTheSwap(const NodeChoices& choices,
                                          const SwapPhases& phases) {
  if (Expected<void> intact = checkValidatorAddress(choices.validatorAddress);
      !intact) {
    return intact.error();
  }
  return phases.chooseNetFlags();
}

// The image the update launches: the one the record names when it is still
// there (its name put back on it), else a new build. Returns its id.
Expected<std::string> settleImage(SwapEngine& engine, const SwapRecord& record,
                                  const SwapPhases& phases,
                                  const ContainerFacts* old) {
  if (engine.imageIsThere(record.imageId)) {
    print("==> The image the last update built is there; no new build.\n");
    engine.tag(record.imageId);
    return record.imageId;
  }
  return phases.buildImage(
      old != nullptr
          ? std::optional<NodeBeside>(nodeBeside(*old, record.dataDir))
          : std::nullopt);
}

// The engine's view of `dataDir` checked before the swap, with the image
// `built` the update is to launch. When the check fails, the update's
// images are put back as they were: the node image's name moved back on
// the image of `old` (if any), and the image `built` removed by its id.
Expected<void> checkSeenBeforeTheSwap(SwapEngine& engine,
                                      const SwapPhases& phases,
                                      const std::string& dataDir,
                                      const ContainerFacts* old,
                                      const std::string& built) {
  Expected<void> seen = phases.checkEngineSeesDataDir(dataDir);
  const std::string oldImage = old != nullptr ? old->image : std::string();
  if (!seen && !oldImage.empty() && built != oldImage) {
    engine.tag(oldImage);
    if (!built.empty()) {
      engine.removeImage(built);
    }
  }
  return seen;
}

// The update a record holds, finished with what it recorded.
// An address given to it is not taken up halfway: the recorded update is
// finished as it began, and the line says how to change the address then.
Expected<UpdateOutcome> resumeUpdate(SwapEngine& engine, SwapBook& book,
                                     const Survey& survey,
                                     const SwapPhases& phases,
                                     const std::string& validatorAddress) {
  SwapRecord& resumed = book.record;
  print("==> %s; going on with it.\n", unfinishedText(resumed));
  if (!validatorAddress.empty() &&
      validatorAddress != resumed.validatorAddress) {
    print(
        "==> The validator address %s is not taken up: the last update is "
        "finished first as it began; run orvo-node-installer --update "
        "--validator-address %s again once it has.\n",
        escapeControls(validatorAddress), escapeControls(validatorAddress));
  }
  print("==> Validator: %s\n", resumed.validatorAddress.empty()
                                   ? std::string("none, the node only syncs")
                                   : escapeControls(resumed.validatorAddress));
  if (Expected<void> usable = checkDataDirectory(resumed.dataDir); !usable) {
    return usable.error();
  }
  if (Expected<void> controlled =
          phases.checkNobodyElseControls(resumed.dataDir);
      !controlled) {
    return controlled.error();
  }
  print("==> Data directory: %s\n", dataDirectoryText(resumed.dataDir));
  NodeChoices choices{resumed.validatorAddress, {}};
  Expected<ArgumentList> netFlags = checkBeforeTheSwap(choices, phases);
  if (!netFlags) {
    return netFlags.error();
  }
  choices.netFlags = std::move(netFlags).value();
  if (survey.withId(resumed.newId) == nullptr) {
    const ContainerFacts* old = survey.withId(fallbackId(resumed));
    Expected<std::string> image = settleImage(engine, resumed, phases, old);
    if (!image) {
      return image.error();
    }
    resumed.imageId = std::move(image).value();
    if (Expected<void> seen = checkSeenBeforeTheSwap(
            engine, phases, resumed.dataDir, old, resumed.imageId);
        !seen) {
      return seen.error();
    }
    writeStep(book, resumed.step);
  }
  return swapForUpdate(engine, book, choices);
}

// A new update of the node `survey` holds.
Expected<UpdateOutcome> newUpdate(SwapEngine& engine, SwapBook& book,
                                  Survey& survey, const SwapPhases& phases,
                                  const std::string& validatorAddress) {
  const ContainerFacts* current = survey.named(containerName);
  if (current != nullptr) {
    if (Expected<void> cleared = clearLeftovers(engine, survey, false);
        !cleared) {
      return cleared.error();
    }
    current = survey.named(containerName);
  }
  if (current == nullptr) {
    print(
        "There is no '%s' container to update; orvo-node-installer "
        "without --update installs one.\n",
        containerName);
    return UpdateOutcome::NoNode;
  }
  const ContainerFacts old = *current;
  const ContainerFacts* kept = survey.named(previousContainerName);

  NodeChoices choices;
  choices.validatorAddress =
      settleValidator(validatorOf(old.command), validatorAddress);
  Expected<std::string> dataDir = keptDataDirectory(old, phases);
  if (!dataDir) {
    return dataDir.error();
  }
  Expected<ArgumentList> netFlags = checkBeforeTheSwap(choices, phases);
  if (!netFlags) {
    return netFlags.error();
  }
  choices.netFlags = std::move(netFlags).value();
  // Before the build, so that nobody waits for one only to be refused:
  // the program's own containers are the swap's to stop and start, but a
  // container of someone else's on the data directory would run beside
  // the new node.
  if (Expected<void> clear =
          checkNoOtherOnDataDirectory(engine, dataDir.value());
      !clear) {
    return clear.error();
  }

  // The old node runs on while the image is built and checked.
  Expected<std::string> image =
      phases.buildImage(nodeBeside(old, dataDir.value()));
  if (!image) {
    return image.error();
  }
  const std::string built = std::move(image).value();
  if (Expected<void> seen =
          checkSeenBeforeTheSwap(engine, phases, dataDir.value(), &old, built);
      !seen) {
    return seen.error();
  }

  book.record = SwapRecord{};
  SwapRecord& fresh = book.record;
  fresh.road = SwapRoad::Update;
  fresh.currentId = old.id;
  fresh.keptId = kept != nullptr ? kept->id : "";
  fresh.imageId = built;
  fresh.validatorAddress = choices.validatorAddress;
  fresh.dataDir = std::move(dataDir).value();
  fresh.currentRan = runsRestartsOrPauses(old);
  writeStep(book, SwapStep::Begun);
  return swapForUpdate(engine, book, choices);
}

// The image built for an update by installer's phase two, known by its id
// alone from then on: the name may be moved to another image meanwhile.
// The error without it. The build directory is gone when this returns.
Expected<std::string> buildImageById(const std::optional<NodeBeside>& beside) {
  const Expected<BuiltImage> built = buildNodeImage(beside);
  if (!built) {
    return built.error();
  }
  if (built.value().id.empty()) {
    return Error{format(
        "%s build wrote no image id, so this update could not tell its image "
        "from another; nothing of the node was changed",
        dockerProgram)};
  }
  return built.value().id;
}

// The data directory checked as it is used and as the engine sees it, and
// still the directory checked, before the swap: checked through its
// descriptor, then by path again right before the creation binds it by
// path (see launchNode).
Expected<void> checkDataDirectorySeen(const std::string& dataDir) {
  const Expected<std::optional<DirectoryIdentity>> checked =
      openDataDirectory(dataDir, false);
  if (!checked) {
    return checked.error();
  }
  if (Expected<void> seen = checkEngineSeesDataDir(imageName, dataDir); !seen) {
    return seen;
  }
  return checkSameDirectory(dataDir, checked.value());
}

// The installer's phases, as a real run has them.
SwapPhases installerPhases() {
  return {checkNobodyElseControls, chooseNetFlags, buildImageById,
          checkDataDirectorySeen};
}

}  // namespace

Expected<UpdateOutcome> updateRoad(SwapEngine& engine, SwapBook& book,
                                   const SwapPhases& phases,
                                   const std::string& validatorAddress) {
  Expected<Survey> survey = surveyOwn(engine);
  if (!survey) {
    return survey.error();
  }
  Expected<std::optional<SwapRecord>> found = readRecord(book, survey.value());
  if (!found) {
    return found.error();
  }
  std::optional<SwapRecord> record = std::move(found).value();
  if (record && rollbackIsPastItsReturn(*record)) {
    // The node the user went back to is the one updated.
    book.record = *record;
    if (!finishRollback(engine, book)) {
      return UpdateOutcome::NotUndone;
    }
    record.reset();
    survey = surveyOwn(engine);
    if (!survey) {
      return survey.error();
    }
  }
  if (record && record->road == SwapRoad::Rollback) {
    book.record = *record;
    if (!undoRollback(engine, book,
                      unfinishedText(*record) +
                          "; putting back the node it was moving aside "
                          "first")) {
      return UpdateOutcome::NotUndone;
    }
    record.reset();
    survey = surveyOwn(engine);
    if (!survey) {
      return survey.error();
    }
  }
  if (record) {
    book.record = *record;
    return resumeUpdate(engine, book, survey.value(), phases, validatorAddress);
  }
  Survey now = std::move(survey).value();
  return newUpdate(engine, book, now, phases, validatorAddress);
}

namespace {

// Going back from the update `book` records: undoing it before its point
// of no return; past it, finishing it first, then going back from it, one
// release back, to the node it kept.
Expected<RollbackOutcome> goBackFromAnUpdate(SwapEngine& engine, SwapBook& book,
                                             const Survey& survey,
                                             const SwapPhases& phases) {
  const SwapRecord record = book.record;
  if (!updateIsPastItsReturn(record, survey)) {
    return undoUpdate(engine, book, unfinishedText(record)) ==
                   UpdateOutcome::Undone
               ? RollbackOutcome::RolledBack
               : RollbackOutcome::Failed;
  }
  print(
      "==> %s, past its point of no return: the new node was started; "
      "finishing it first, then going back.\n",
      unfinishedText(record));
  const UpdateOutcome finished =
      swapForUpdate(engine, book, {record.validatorAddress, {}});
  if (finished == UpdateOutcome::Undone) {
    return RollbackOutcome::RolledBack;
  }
  if (finished == UpdateOutcome::NotUndone) {
    return RollbackOutcome::Failed;
  }
  return rollbackRoad(engine, book, phases);
}

}  // namespace

Expected<RollbackOutcome> rollbackRoad(SwapEngine& engine, SwapBook& book,
                                       const SwapPhases& phases) {
  Expected<Survey> read = surveyOwn(engine);
  if (!read) {
    return read.error();
  }
  Survey survey = std::move(read).value();
  const Expected<std::optional<SwapRecord>> found = readRecord(book, survey);
  if (!found) {
    return found.error();
  }
  if (const std::optional<SwapRecord>& record = found.value()) {
    book.record = *record;
    if (record->road == SwapRoad::Update) {
      return goBackFromAnUpdate(engine, book, survey, phases);
    }
    const ContainerFacts* kept = survey.withId(record->keptId);
    const std::string dataDir = dataDirectoryText(
        kept != nullptr ? dataBindingOf(kept->binds).value_or("") : "");
    print("==> %s; going on with it.\n", unfinishedText(*record));
    return swapForRollback(engine, book, dataDir);
  }
  const ContainerFacts* kept = survey.named(previousContainerName);
  if (kept == nullptr) {
    print(
        "There is no '%s' to go back to: only an update keeps the node "
        "before it.\n",
        previousContainerName);
    return RollbackOutcome::NothingToGoBackTo;
  }
  if (Expected<void> cleared = clearLeftovers(engine, survey, true); !cleared) {
    return cleared.error();
  }
  kept = survey.named(previousContainerName);
  const ContainerFacts* current = survey.named(containerName);
  // The kept node goes back to its own binding: refused, before anything
  // is touched, when someone else could change it.
  const std::optional<std::string> binding = dataBindingOf(kept->binds);
  // Started as the node, it would keep no state of the node's.
  if (!binding) {
    return Error{
        format("the '%s' container has no data directory bound at %s, so it "
               "is no node to go back to; nothing was changed",
               previousContainerName, containerDataPath)};
  }
  if (Expected<void> controlled = phases.checkNobodyElseControls(*binding);
      !controlled) {
    return controlled.error();
  }
  if (Expected<void> clear = checkNoOtherOnDataDirectory(engine, *binding);
      !clear) {
    return clear.error();
  }
  const std::string dataDir = dataDirectoryText(*binding);
  if (current == nullptr) {
    print("==> Going back to the node before the last update.\n");
  } else {
    print(
        "==> Going back to the node before the last update: the current '%s' "
        "is moved aside as '%s' until the previous node runs, then removed "
        "with its image; the data directory %s is kept.\n",
        containerName, asideContainerName, dataDir);
  }
  book.record = SwapRecord{};
  SwapRecord& record = book.record;
  record.road = SwapRoad::Rollback;
  record.currentId = current != nullptr ? current->id : "";
  record.keptId = kept->id;
  record.currentRan = current != nullptr && runsRestartsOrPauses(*current);
  writeStep(book, SwapStep::Begun);
  return swapForRollback(engine, book, dataDir);
}

UpdateOutcome runUpdate(const std::string& validatorAddress) {
  // Held to the end: two updates at once would each act on what they saw
  // of the containers before the other changed them.
  SwapBook book = openSwapBook();
  print("==> ORVO node update\n");
  if (const Expected<bool> ready = makeDockerReady(); !ready) {
    fail("%v", ready.error());
  }
  const std::unique_ptr<SwapEngine> engine = dockerSwapEngine();
  const Expected<UpdateOutcome> outcome =
      updateRoad(*engine, book, installerPhases(), validatorAddress);
  if (!outcome) {
    fail("%v", outcome.error());
  }
  return outcome.value();
}

RollbackOutcome runRollback() {
  SwapBook book = openSwapBook();
  print("==> ORVO node rollback\n");
  if (const Expected<bool> ready = makeDockerReady(); !ready) {
    fail("%v", ready.error());
  }
  const std::unique_ptr<SwapEngine> engine = dockerSwapEngine();
  const Expected<RollbackOutcome> outcome =
      rollbackRoad(*engine, book, installerPhases());
  if (!outcome) {
    fail("%v", outcome.error());
  }
  return outcome.value();
}

}  // namespace orvo
