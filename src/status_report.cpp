#include "status_report.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "command_runner.hpp"
#include "console.hpp"
#include "disk_space.hpp"
#include "docker_commands.hpp"
#include "docker_engine.hpp"
#include "docker_probes.hpp"
#include "docker_refusal.hpp"
#include "health.hpp"
#include "heights.hpp"
#include "node_rpc.hpp"
#include "settings.hpp"
#include "utf8.hpp"

namespace orvo {

std::string dockerInstalledLine(bool installed) {
  return installed
             ? ""
             : "    Docker isn't installed -- so there's nothing to check.\n";
}

std::string dockerRunningLine(bool running, std::string_view engineToStart) {
  return running ? ""
                 : format(
                       "    Docker isn't running -- start %s, then re-run "
                       "this.\n",
                       engineToStart);
}

std::string dockerRefusalLine(const DockerRefusal& refusal) {
  return "    " + refusalLine(refusal) + "\n";
}

std::string containerLines(std::string_view status) {
  if (status.empty()) {
    return format(
        "    No '%s' container is running.\n"
        "    Re-run this without an existing node present to install and "
        "start one.\n",
        containerName);
  }
  // Docker's text, shown as it came but unable to drive the terminal; the
  // raw text is what the checks used.
  return format("    Container:  running (%s)\n", escapeControls(status));
}

std::string containerUnknownLine(std::string_view psError) {
  return format("    Container:  unknown -- %s ps failed: %s\n", dockerProgram,
                psError);
}

std::string stoppedContainerLine(std::string_view status,
                                 std::optional<bool> own, bool advise) {
  std::string tail;
  if (own == false) {
    tail =
        format(" -- this '%s' is not one this program launched", containerName);
  } else if (own == true && advise) {
    tail =
        format(" -- %s start %s starts it again", dockerProgram, containerName);
  }
  return format("    Container:  stopped (%s)%s\n", escapeControls(status),
                tail);
}

namespace {

// "41.2 GB free of 494.4 GB", or "unknown (why)".
std::string figureWords(const Expected<DiskSpace>& disk) {
  if (!disk) {
    // Reasons carry outside texts: a path from the container's inspect,
    // what df printed.
    return format("unknown (%s)", escapeControls(disk.error().text));
  }
  return format("%s free of %s", gigabytes(disk.value().freeBytes),
                gigabytes(disk.value().sizeBytes));
}

// The room the next build needs in the engine's disk, when the engine's
// figure and the image's size are both known and the room is not there.
std::optional<std::uint64_t> missingRoom(const StatusFacts& facts) {
  if (!facts.engineDisk || !*facts.engineDisk || !facts.imageBytes) {
    return std::nullopt;
  }
  const std::uint64_t room = roomForBuild(*facts.imageBytes);
  if (facts.engineDisk->value().freeBytes >= room) {
    return std::nullopt;
  }
  return room;
}

}  // namespace

bool dataDiskIsLow(const StatusFacts& facts) {
  return facts.dataDisk && *facts.dataDisk &&
         facts.dataDisk->value().freeBytes < facts.minFreeBytes;
}

std::string diskLines(const StatusFacts& facts) {
  if (!facts.dataDisk || !facts.engineDisk) {
    return "";
  }
  std::string lines =
      format("    Disk:       %s for the data, %s in the engine's disk\n",
             figureWords(*facts.dataDisk), figureWords(*facts.engineDisk));
  if (dataDiskIsLow(facts)) {
    lines += format(
        "    The disk of %s has only %s free, below the floor of %s -- free "
        "space on the Mac, or the node stops writing blocks when it fills\n",
        escapeControls(facts.dataDirectory.value_or("")),
        gigabytes(facts.dataDisk->value().freeBytes),
        gigabytes(facts.minFreeBytes));
  }
  if (const std::optional<std::uint64_t> room = missingRoom(facts)) {
    lines += format(
        "    The engine's disk has %s free, less than the %s the next update "
        "needs -- make room with docker image prune or docker builder "
        "prune, or give the engine's disk more in its settings\n",
        gigabytes(facts.engineDisk->value().freeBytes), gigabytes(*room));
  }
  return lines;
}

std::string localRpcLines(const Expected<std::string>& localHeight) {
  if (!localHeight) {
    return format(
        "    RPC:        NOT responding on port %s (%v)\n"
        "    The container is up but the node inside it isn't answering yet "
        "-- check: %s\n",
        rpcPort, localHeight.error(), showLogsCommand());
  }
  return format("    RPC:        responding, local height %s\n",
                escapeControls(localHeight.value()));
}

std::string validatorLine(std::string_view containerCommand) {
  const LaunchedValidator launched = validatorFromCommand(containerCommand);
  if (!launched.hasOption) {
    return "    Validator:  not running as a validator (syncing only)\n";
  }
  if (!launched.address) {
    return "";
  }
  // Whoever can create a container of that name chooses this text.
  return format("    Validator:  running as %s\n",
                escapeControls(*launched.address));
}

std::string networkLine(const Expected<std::string>& liveHeight,
                        std::string_view localHeight, std::uint64_t maxBehind) {
  if (!liveHeight) {
    return "    Network:    couldn't reach the live network to compare "
           "(check your internet connection)\n";
  }
  const std::optional<std::uint64_t> behind =
      blocksBehind({.local = localHeight, .live = liveHeight.value()});
  if (behind && *behind > maxBehind) {
    return format(
        "    Network:    live network is at %s -- %s blocks behind, more than "
        "the %s allowed; if it lasts, check: %s\n",
        escapeControls(liveHeight.value()), std::to_string(*behind),
        std::to_string(maxBehind), showLogsCommand());
  }
  if (liveHeight.value() == localHeight) {
    return format("    Network:    IN SYNC (live network is also at %s)\n",
                  escapeControls(liveHeight.value()));
  }
  return format(
      "    Network:    live network is at %s -- catching up, this is normal "
      "right after starting\n",
      escapeControls(liveHeight.value()));
}

std::string statusLines(StatusStep step, const StatusFacts& facts) {
  switch (step) {
    case StatusStep::Begun:
      return "==> ORVO node status\n";
    case StatusStep::DockerInstalled:
      return dockerInstalledLine(facts.dockerInstalled);
    case StatusStep::DockerRunning:
      if (facts.dockerRefusal) {
        return dockerRefusalLine(*facts.dockerRefusal);
      }
      return dockerRunningLine(
          facts.dockerRunning.value_or(false),
          facts.engineToStart.value_or(dockerDesktopEngine().name));
    case StatusStep::Container: {
      std::string lines;
      if (facts.containerError) {
        lines = containerUnknownLine(*facts.containerError);
      } else if (facts.stoppedStatus) {
        std::optional<bool> own;
        if (facts.container && *facts.container) {
          own = isOwnContainer(facts.container->value());
        }
        // Beside an unfinished swap, the swap's line says what to do.
        lines = stoppedContainerLine(*facts.stoppedStatus, own,
                                     facts.swapRecords.empty());
      } else {
        lines = containerLines(facts.containerStatus.value_or(""));
      }
      if (facts.swapRecords.empty()) {
        return lines;
      }
      // A reinstall is refused beside an unfinished swap: its line takes
      // the advice's place.
      if (!facts.containerError && !facts.stoppedStatus &&
          facts.containerStatus.value_or("").empty()) {
        lines = format("    No '%s' container is running.\n", containerName);
      }
      for (const FoundRecord& found : facts.swapRecords) {
        lines += unfinishedSwapLine(found);
      }
      return lines;
    }
    case StatusStep::Disk:
      return diskLines(facts);
    case StatusStep::LocalRpc:
      return facts.localHeight ? localRpcLines(*facts.localHeight) : "";
    case StatusStep::Validator:
      return validatorLine(facts.containerCommand.value_or(""));
    case StatusStep::LiveNetwork:
      return facts.liveHeight && facts.localHeight && *facts.localHeight
                 ? networkLine(*facts.liveHeight, facts.localHeight->value(),
                               facts.maxBehind)
                 : "";
    case StatusStep::Complete:
      return nodeHints();
  }
  return "";
}

namespace {

// The data's disk: the file system of the host directory the container
// binds to /data, as this machine sees it.
void readDataDisk(StatusFacts& facts) {
  if (!*facts.container) {
    facts.dataDisk = Error{facts.container->error().text};
    return;
  }
  const std::optional<std::string> binding =
      dataBindingOf(facts.container->value().binds);
  if (!binding) {
    facts.dataDisk = Error{
        format("the container binds no directory at %s", containerDataPath)};
    return;
  }
  if (!binding->starts_with('/')) {
    // A name, not a path: a volume of the engine's, in the engine's disk.
    facts.dataDisk =
        Error{format("the data is in the engine's volume %s", *binding)};
    return;
  }
  facts.dataDirectory = *binding;
  facts.dataDisk = fileSystemSpace(*binding);
}

// What the engine's disk is when it cannot be asked: why the node cannot
// answer df; nothing when it can.
std::optional<std::string> whyNoEngineDisk(
    const Expected<ContainerFacts>& container) {
  if (!container) {
    return container.error().text;
  }
  // A stranger's container is not run anything in.
  if (!isOwnContainer(container.value())) {
    return std::string("the container is not this program's");
  }
  switch (container.value().state) {
    case ContainerState::Running:
      return std::nullopt;
    case ContainerState::Restarting:
      return std::string("the node restarts");
    case ContainerState::Paused:
      return std::string("the node is paused");
    default:
      return std::string("the node is stopped");
  }
}

// The questions asked beside the report's others: df in the running node,
// and the size of its image.
struct DiskQuestions {
  std::optional<BackgroundRun> engineDisk;
  std::optional<BackgroundRun> imageSize;
};

// The answers of `asked`, into the facts.
void collectDiskAnswers(DiskQuestions& asked, StatusFacts& facts) {
  if (asked.engineDisk) {
    const CapturedRun df = collect(*asked.engineDisk);
    if (!df.outcome) {
      facts.engineDisk = Error{
          format("%s exec failed: %v", dockerProgram, df.outcome.error())};
    } else {
      facts.engineDisk = parseDfPortable(df.text);
    }
  }
  if (asked.imageSize) {
    const CapturedRun size = collect(*asked.imageSize);
    if (size.outcome) {
      if (const Expected<std::uint64_t> bytes = parseImageSize(size.text)) {
        facts.imageBytes = bytes.value();
      }
    }
  }
}

// For a node container that is there: its facts (`inspected`, asked beside
// docker ps), and, when it is the program's own and runs, df in it and its
// image's size, started to run beside the report's other questions.
// `answered` says whether docker ps answered, `runs` whether it named a
// running node.
DiskQuestions askAfterTheContainer(StatusFacts& facts,
                                   const CapturedStreams& inspected,
                                   bool answered, bool runs) {
  DiskQuestions asked;
  if (answered && !runs) {
    // A stopped node wants a start, not a reinstall. A failed question
    // leaves the report as it was before it was asked.
    const Expected<std::string> there = nodeContainerStatus();
    if (there && !there.value().empty()) {
      facts.stoppedStatus = there.value();
    }
  }
  if (!runs && !facts.stoppedStatus) {
    return asked;
  }
  facts.container = inspected.outcome
                        ? containerFactsFrom(inspected.out)
                        : Expected<ContainerFacts>(dockerFailure(inspected));
  // The engine's disk is asked of the running node at once, and read when
  // its line is due: df in a container takes as long as the report's other
  // questions together.
  if (const std::optional<std::string> why =
          whyNoEngineDisk(*facts.container)) {
    facts.engineDisk = Error{*why};
    return asked;
  }
  asked.engineDisk.emplace(
      startQuietStdout(dockerProgram, engineDiskArgs(), engineDiskLimit));
  asked.imageSize.emplace(startQuietStdout(
      dockerProgram, imageSizeArgs(facts.container->value().image),
      engineDiskLimit));
  return asked;
}

}  // namespace

StatusFacts gatherStatus(const StatusObserver& observe, EngineNaming naming,
                         const HealthLimits& limits) {
  StatusFacts facts;
  facts.maxBehind = limits.maxBehind;
  facts.minFreeBytes = limits.minFreeBytes;
  const auto done = [&](StatusStep step) {
    if (observe) {
      observe(step, facts);
    }
  };
  done(StatusStep::Begun);
  facts.dockerInstalled = dockerInstalled();
  done(StatusStep::DockerInstalled);
  if (!facts.dockerInstalled) {
    return facts;
  }
  const CapturedStreams info = engineInfo();
  facts.dockerRunning = info.outcome.hasValue();
  if (!*facts.dockerRunning) {
    facts.dockerRefusal = refusalOf(dockerReason(info));
    if (!facts.dockerRefusal && naming == EngineNaming::Ask) {
      facts.engineToStart = clientEngine().name;
    }
  }
  done(StatusStep::DockerRunning);
  if (!*facts.dockerRunning) {
    return facts;
  }
  // The report asks again, even right after the dispatch has: the answer
  // may have changed, and --status makes no dispatch. A docker ps that
  // fails leaves the container's state unknown, which the report says,
  // with Docker's reason: it is no answer that no node runs.
  //
  // The node's facts are asked beside docker ps, whatever it answers: df
  // in the node, the report's slowest question, may be asked only once they
  // say the node runs and is the program's.
  BackgroundRun factsQuestion = startQuietApart(
      dockerProgram, containerFactsArgs(containerName), engineDiskLimit);
  const Expected<std::string> running = runningContainerStatus();
  facts.containerStatus = running ? running.value() : "";
  if (!running) {
    facts.containerError = running.error().text;
  }
  const bool runs = !facts.containerStatus->empty();
  const CapturedStreams inspected = collectApart(factsQuestion);
  DiskQuestions asked =
      askAfterTheContainer(facts, inspected, running.hasValue(), runs);
  facts.swapRecords = findSwapRecords();
  done(StatusStep::Container);
  if (!facts.container) {
    return facts;
  }
  readDataDisk(facts);
  if (!runs) {
    done(StatusStep::Disk);
    return facts;
  }
  facts.localHeight = blockHeight(localRpcUrl());
  if (*facts.localHeight) {
    // The outcome does not matter: a failed inspect prints nothing on its
    // standard output, which reads as sync only.
    facts.containerCommand =
        runQuietStdout(dockerProgram, inspectCommandArgs()).text;
    facts.liveHeight = blockHeight(liveRpcUrl());
  }
  collectDiskAnswers(asked, facts);
  done(StatusStep::Disk);
  done(StatusStep::LocalRpc);
  if (!*facts.localHeight) {
    return facts;
  }
  done(StatusStep::Validator);
  done(StatusStep::LiveNetwork);
  done(StatusStep::Complete);
  return facts;
}

StatusFacts printStatus(const HealthLimits& limits) {
  return gatherStatus(
      [](StatusStep step, const StatusFacts& facts) {
        writeOut(statusLines(step, facts));
      },
      EngineNaming::Ask, limits);
}

JsonReport printStatusJson(const HealthLimits& limits) {
  JsonReport report{gatherStatus({}, EngineNaming::Skip, limits)};
  report.written = writeOut(statusJson(report.facts));
  return report;
}

std::optional<std::uint64_t> blocksBehind(const StatusFacts& facts) {
  if (!facts.localHeight || !*facts.localHeight || !facts.liveHeight ||
      !*facts.liveHeight) {
    return std::nullopt;
  }
  return blocksBehind(
      {.local = facts.localHeight->value(), .live = facts.liveHeight->value()});
}

namespace {

// A JSON text of an outside text: Boost.JSON escapes what JSON must, but
// copies bytes of 0x80 and up as they are, valid UTF-8 or not.
boost::json::value jsonText(std::string_view text) {
  // Not braced: a braced json::value is an array.
  return boost::json::string(replaceInvalidUtf8(text));
}

boost::json::value jsonTextOrNull(const std::optional<std::string_view>& text) {
  return text ? jsonText(*text) : boost::json::value(nullptr);
}

boost::json::value jsonBoolOrNull(const std::optional<bool>& value) {
  return value ? boost::json::value(*value) : boost::json::value(nullptr);
}

boost::json::value jsonNumberOrNull(const std::optional<std::uint64_t>& value) {
  return value ? boost::json::value(*value) : boost::json::value(nullptr);
}

// The value, when `outcome` was asked and succeeded.
std::optional<std::string_view> valueOf(
    const std::optional<Expected<std::string>>& outcome) {
  if (outcome && *outcome) {
    return outcome->value();
  }
  return std::nullopt;
}

// The error text, when `outcome` was asked and failed.
std::optional<std::string_view> errorOf(
    const std::optional<Expected<std::string>>& outcome) {
  if (outcome && !*outcome) {
    return outcome->error().text;
  }
  return std::nullopt;
}

using DiskFact = std::optional<Expected<DiskSpace>>;

std::optional<std::uint64_t> freeOf(const DiskFact& disk) {
  if (disk && *disk) {
    return disk->value().freeBytes;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> sizeOf(const DiskFact& disk) {
  if (disk && *disk) {
    return disk->value().sizeBytes;
  }
  return std::nullopt;
}

std::optional<std::string_view> diskErrorOf(const DiskFact& disk) {
  if (disk && !*disk) {
    return disk->error().text;
  }
  return std::nullopt;
}

}  // namespace

std::string statusJson(const StatusFacts& facts) {
  std::optional<bool> containerRunning;
  std::optional<std::string_view> containerStatus;
  if (facts.containerStatus && !facts.containerError) {
    containerRunning = !facts.containerStatus->empty();
    if (*containerRunning) {
      containerStatus = *facts.containerStatus;
    }
  }
  std::optional<bool> rpcResponding;
  if (facts.localHeight) {
    rpcResponding = facts.localHeight->hasValue();
  }
  // As the validator line shows it; null for sync only and for no line.
  const LaunchedValidator launched =
      validatorFromCommand(facts.containerCommand.value_or(""));
  std::optional<std::string_view> validatorAddress;
  if (facts.containerCommand && launched.address) {
    validatorAddress = *launched.address;
  }
  const std::optional<std::string_view> localHeight =
      valueOf(facts.localHeight);
  const std::optional<std::string_view> liveHeight = valueOf(facts.liveHeight);
  std::optional<bool> inSync;
  if (localHeight && liveHeight) {
    inSync = *localHeight == *liveHeight;
  }

  // Keys in the order a reader of the text report meets them; a key once
  // published is never renamed or removed.
  boost::json::object report;
  report["healthy"] = isHealthy(facts);
  report["dockerInstalled"] = facts.dockerInstalled;
  report["dockerRunning"] = jsonBoolOrNull(facts.dockerRunning);
  report["containerRunning"] = jsonBoolOrNull(containerRunning);
  report["containerStatus"] = jsonTextOrNull(containerStatus);
  report["rpcResponding"] = jsonBoolOrNull(rpcResponding);
  report["localHeight"] = jsonTextOrNull(localHeight);
  report["rpcError"] = jsonTextOrNull(errorOf(facts.localHeight));
  report["validatorAddress"] = jsonTextOrNull(validatorAddress);
  report["liveHeight"] = jsonTextOrNull(liveHeight);
  report["liveError"] = jsonTextOrNull(errorOf(facts.liveHeight));
  report["inSync"] = jsonBoolOrNull(inSync);
  report["blocksBehind"] = jsonNumberOrNull(blocksBehind(facts));
  report["maxBehind"] = facts.maxBehind;
  report["containerError"] = jsonTextOrNull(facts.containerError);
  report["dockerError"] =
      facts.dockerRefusal ? jsonText(refusalLine(*facts.dockerRefusal, false))
                          : boost::json::value(nullptr);
  report["dataFreeBytes"] = jsonNumberOrNull(freeOf(facts.dataDisk));
  report["dataSizeBytes"] = jsonNumberOrNull(sizeOf(facts.dataDisk));
  report["dataDiskError"] = jsonTextOrNull(diskErrorOf(facts.dataDisk));
  report["engineFreeBytes"] = jsonNumberOrNull(freeOf(facts.engineDisk));
  report["engineSizeBytes"] = jsonNumberOrNull(sizeOf(facts.engineDisk));
  report["engineDiskError"] = jsonTextOrNull(diskErrorOf(facts.engineDisk));
  report["minFreeBytes"] = facts.minFreeBytes;
  return boost::json::serialize(report) + "\n";
}

}  // namespace orvo
