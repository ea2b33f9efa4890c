#include "status_report.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "command_runner.hpp"
#include "console.hpp"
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
      std::string lines =
          facts.containerError
              ? containerUnknownLine(*facts.containerError)
              : containerLines(facts.containerStatus.value_or(""));
      if (facts.swapRecords.empty()) {
        return lines;
      }
      // A reinstall is refused beside an unfinished swap: its line takes
      // the advice's place.
      if (!facts.containerError && facts.containerStatus.value_or("").empty()) {
        lines = format("    No '%s' container is running.\n", containerName);
      }
      for (const FoundRecord& found : facts.swapRecords) {
        lines += unfinishedSwapLine(found);
      }
      return lines;
    }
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

StatusFacts gatherStatus(const StatusObserver& observe, EngineNaming naming,
                         std::uint64_t maxBehind) {
  StatusFacts facts;
  facts.maxBehind = maxBehind;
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
  const Expected<std::string> running = runningContainerStatus();
  facts.containerStatus = running ? running.value() : "";
  if (!running) {
    facts.containerError = running.error().text;
  }
  facts.swapRecords = findSwapRecords();
  done(StatusStep::Container);
  if (facts.containerStatus->empty()) {
    return facts;
  }
  facts.localHeight = blockHeight(localRpcUrl());
  done(StatusStep::LocalRpc);
  if (!*facts.localHeight) {
    return facts;
  }
  // The outcome does not matter: a failed inspect prints nothing on its
  // standard output, which reads as sync only.
  facts.containerCommand =
      runQuietStdout(dockerProgram, inspectCommandArgs()).text;
  done(StatusStep::Validator);
  facts.liveHeight = blockHeight(liveRpcUrl());
  done(StatusStep::LiveNetwork);
  done(StatusStep::Complete);
  return facts;
}

StatusFacts printStatus(std::uint64_t maxBehind) {
  return gatherStatus(
      [](StatusStep step, const StatusFacts& facts) {
        writeOut(statusLines(step, facts));
      },
      EngineNaming::Ask, maxBehind);
}

JsonReport printStatusJson(std::uint64_t maxBehind) {
  JsonReport report{gatherStatus({}, EngineNaming::Skip, maxBehind)};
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
  return boost::json::serialize(report) + "\n";
}

}  // namespace orvo
