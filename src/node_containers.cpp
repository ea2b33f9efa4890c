#include "node_containers.hpp"

#include <algorithm>
#include <utility>

#include "console.hpp"
#include "files.hpp"
#include "settings.hpp"

namespace orvo {

bool runsRestartsOrPauses(const ContainerFacts& facts) {
  return facts.state == ContainerState::Running ||
         facts.state == ContainerState::Restarting ||
         facts.state == ContainerState::Paused;
}

bool runsSteadily(const ContainerFacts& facts) {
  return facts.state == ContainerState::Running && facts.restartCount == 0;
}

bool canBeFallenBackOn(const ContainerFacts& facts) {
  return facts.restartCount == 0 && (facts.state == ContainerState::Running ||
                                     facts.state == ContainerState::Exited);
}

std::string unsteadiness(const ContainerFacts& facts) {
  return format("%s, restarted %s times", escapeControls(facts.status),
                std::to_string(facts.restartCount));
}

const ContainerFacts* Survey::named(std::string_view name) const {
  for (const ContainerFacts& facts : containers) {
    if (facts.name == name) {
      return &facts;
    }
  }
  return nullptr;
}

const ContainerFacts* Survey::withId(const std::string& id) const {
  for (const ContainerFacts& facts : containers) {
    if (!id.empty() && facts.id == id) {
      return &facts;
    }
  }
  return nullptr;
}

Expected<Survey> surveyContainers(SwapEngine& engine) {
  const Expected<std::vector<std::string>> names = engine.containerNames();
  if (!names) {
    return names.error();
  }
  Survey survey;
  for (const std::string& name : names.value()) {
    Expected<std::vector<ContainerFacts>> facts = engine.inspect({name});
    if (!facts) {
      return facts.error();
    }
    for (ContainerFacts& one : std::move(facts).value()) {
      survey.containers.push_back(std::move(one));
    }
  }
  return survey;
}

Expected<Survey> readAgain(SwapEngine& engine, const Survey& known) {
  if (known.containers.empty()) {
    return known;
  }
  ArgumentList ids;
  for (const ContainerFacts& facts : known.containers) {
    ids.push_back(facts.id);
  }
  Expected<std::vector<ContainerFacts>> again = engine.inspect(ids);
  if (!again) {
    return surveyContainers(engine);
  }
  return Survey{std::move(again).value()};
}

void renamed(Survey& survey, const std::string& id, std::string_view name) {
  for (ContainerFacts& facts : survey.containers) {
    if (facts.id == id) {
      facts.name = name;
    }
  }
}

std::optional<std::string> whyNotSteady(SwapEngine& engine) {
  const ArgumentList node = {std::string(containerName)};
  Expected<std::vector<ContainerFacts>> now = engine.inspect(node);
  if (!now) {
    now = engine.inspect(node);
  }
  if (!now) {
    return "is gone: " + now.error().text;
  }
  // One name asked, one container's facts answered.
  const ContainerFacts& facts = now.value().at(0);
  if (!runsSteadily(facts)) {
    return "is not running steadily: " + unsteadiness(facts);
  }
  return std::nullopt;
}

SwapCall judgedCall(SwapEngine& engine, const Expected<void>& called,
                    const std::function<bool(const Survey&)>& tookEffect) {
  if (called) {
    return {};
  }
  const Expected<Survey> again = surveyContainers(engine);
  if (!again) {
    return {Effect::Unknown, again.error().text};
  }
  if (tookEffect(again.value())) {
    return {};
  }
  return {Effect::NotDone, called.error().text};
}

SwapCall startContainer(SwapEngine& engine, const ContainerFacts& facts) {
  if (runsRestartsOrPauses(facts)) {
    return {};
  }
  const std::string id = facts.id;
  return judgedCall(engine, engine.start(id), [&](const Survey& again) {
    const ContainerFacts* now = again.withId(id);
    return now != nullptr && runsRestartsOrPauses(*now);
  });
}

SwapCall nameContainer(SwapEngine& engine, const Survey& survey,
                       const std::string& id, std::string_view name) {
  const ContainerFacts* facts = survey.withId(id);
  if (facts == nullptr || facts->name == name) {
    return {};
  }
  return judgedCall(engine, engine.rename(id, name), [&](const Survey& again) {
    const ContainerFacts* now = again.withId(id);
    return now != nullptr && now->name == name;
  });
}

SwapCall removeStopped(SwapEngine& engine, const std::string& id) {
  return judgedCall(engine, engine.remove(id), [&](const Survey& again) {
    return again.withId(id) == nullptr;
  });
}

SwapCall removeStoppedWithImage(SwapEngine& engine,
                                const ContainerFacts& container) {
  const std::string image = container.image;
  SwapCall removed = removeStopped(engine, container.id);
  if (removed.effect == Effect::Done && !image.empty()) {
    removeImageUnlessTagged(engine, image);
  }
  return removed;
}

void removeImageUnlessTagged(SwapEngine& engine, const std::string& imageId) {
  const Expected<std::vector<std::string>> tags = engine.imageTags(imageId);
  if (!tags) {
    return;
  }
  const std::vector<std::string>& on = tags.value();
  if (std::all_of(on.begin(), on.end(), isNodeImageTag)) {
    engine.removeImage(imageId);
  } else if (std::any_of(on.begin(), on.end(), isNodeImageTag)) {
    // By name, Docker takes off only that tag of an image with others.
    engine.removeImage(std::string(imageName));
  }
}

void removeLeftImages(SwapEngine& engine, const Survey& inUse) {
  const Expected<std::vector<std::string>> left = engine.leftImages();
  if (!left) {
    return;
  }
  for (const std::string& image : left.value()) {
    const bool used = std::any_of(
        inUse.containers.begin(), inUse.containers.end(),
        [&](const ContainerFacts& facts) { return facts.image == image; });
    if (!used) {
      engine.removeImage(image);
    }
  }
}

Expected<void> lookAgainAfterStops(SwapEngine& engine, const Survey& survey,
                                   const std::string& spared) {
  Expected<Survey> again = readAgain(engine, survey);
  if (!again) {
    return again.error();
  }
  bool unpaused = false;
  for (const ContainerFacts& facts : again.value().containers) {
    if (facts.id != spared && facts.state == ContainerState::Paused) {
      print("==> '%s' is still paused; unpausing it...\n",
            escapeControls(facts.name));
      (void)engine.unpause(facts.id);
      unpaused = true;
    }
  }
  if (unpaused) {
    again = readAgain(engine, again.value());
    if (!again) {
      return again.error();
    }
  }
  for (const ContainerFacts& facts : again.value().containers) {
    if (facts.id != spared && runsRestartsOrPauses(facts)) {
      return Error{format("'%s' could not be stopped: it is %s",
                          escapeControls(facts.name),
                          escapeControls(facts.status))};
    }
  }
  return {};
}

Expected<void> stopProgramContainers(
    SwapEngine& engine, const Survey& survey, const std::string& spared,
    const ReplacedNode& old,
    std::optional<SwapEngine::Clock::time_point>& down) {
  bool failed = false;
  for (const ContainerFacts& facts : survey.containers) {
    if (facts.id == spared || !runsRestartsOrPauses(facts)) {
      continue;
    }
    if (facts.id == old.id) {
      print("==> Stopping %s (Docker gives it up to %s s)...\n", old.words,
            nodeStopTimeout);
    } else {
      print("==> Stopping '%s', which %s too (Docker gives it up to %s s)...\n",
            escapeControls(facts.name),
            facts.state == ContainerState::Paused ? "is paused" : "runs",
            nodeStopTimeout);
    }
    if (!down) {
      down = engine.now();
    }
    // Whether a stop that failed took after all is read afterwards, with
    // the others.
    if (!engine.stop(facts.id)) {
      failed = true;
    }
  }
  return failed ? lookAgainAfterStops(engine, survey, spared)
                : Expected<void>{};
}

std::string validatorText(const ContainerFacts& facts) {
  const std::optional<std::string> address = validatorOf(facts.command);
  return address && !address->empty() ? "validator " + escapeControls(*address)
                                      : std::string("sync only");
}

std::string dataDirectoryText(const std::string& dataDir) {
  return dataDir.starts_with('/')
             ? escapeControls(dataDir)
             : format("Docker's volume '%s'", escapeControls(dataDir));
}

Error foreignContainer(const ContainerFacts& facts) {
  const std::string name = escapeControls(facts.name);
  return Error{format(
      "the '%s' container was not made by orvo-node-installer (its image is "
      "%s): rename it aside (%s rename %s another-name) or remove it (%s rm "
      "-f %s), then run this again; nothing was changed",
      name, escapeControls(facts.imageName), dockerProgram, name, dockerProgram,
      name)};
}

namespace {

bool hasProgramName(const ContainerFacts& facts) {
  return facts.name == containerName || facts.name == previousContainerName ||
         facts.name == newContainerName || facts.name == asideContainerName;
}

bool binds(const ContainerFacts& facts, const std::string& dataDir) {
  const bool onHost = dataDir.starts_with('/');
  const std::string wanted = onHost ? resolvedPath(dataDir) : dataDir;
  return std::any_of(facts.mountSources.begin(), facts.mountSources.end(),
                     [&](const std::string& source) {
                       // A volume's name is no path of the host's.
                       return onHost == source.starts_with('/') &&
                              (onHost ? resolvedPath(source) : source) ==
                                  wanted;
                     });
}

}  // namespace

namespace {

// The guard's two rules over `active`; the first only when `programsToo`.
const ContainerFacts* firstInTheWay(const std::vector<ContainerFacts>& active,
                                    const std::string& dataDir,
                                    bool programsToo) {
  for (const ContainerFacts& facts : active) {
    if (!runsRestartsOrPauses(facts)) {
      continue;  // stopped since the engine listed it
    }
    const bool programs = hasProgramName(facts) && isOwnContainer(facts);
    if (programs ? programsToo : binds(facts, dataDir)) {
      return &facts;
    }
  }
  return nullptr;
}

Expected<void> checkWay(SwapEngine& engine, const std::string& dataDir,
                        bool programsToo) {
  const Expected<std::vector<ContainerFacts>> active =
      engine.activeContainers();
  if (!active) {
    return Error{format(
        "the containers that run on the engine could not be read, so whether "
        "a node already runs on the data directory is not known: %s; nothing "
        "was changed",
        active.error().text)};
  }
  const ContainerFacts* found =
      firstInTheWay(active.value(), dataDir, programsToo);
  if (found == nullptr) {
    return {};
  }
  const std::string name = escapeControls(found->name);
  const std::string state = escapeControls(found->status);
  if (hasProgramName(*found) && isOwnContainer(*found)) {
    return Error{format(
        "'%s' is %s: it is a node of orvo-node-installer's, and no second "
        "node may run beside it; stop it (%s stop %s), then run this again; "
        "nothing was changed",
        name, state, dockerProgram, name)};
  }
  return Error{format(
      "the container '%s' is %s and binds the data directory %s, which a "
      "node must have to itself; stop it (%s stop %s), then run this again; "
      "nothing was changed",
      name, state, dataDirectoryText(dataDir), dockerProgram, name)};
}

}  // namespace

Expected<void> checkNothingInTheWay(SwapEngine& engine,
                                    const std::string& dataDir) {
  return checkWay(engine, dataDir, true);
}

Expected<void> checkNoOtherOnDataDirectory(SwapEngine& engine,
                                           const std::string& dataDir) {
  return checkWay(engine, dataDir, false);
}

}  // namespace orvo
