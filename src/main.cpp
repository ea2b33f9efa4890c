// orvo-node-installer: installs and starts an ORVO node in Docker, or, when
// the node's container already runs, reports how it is doing; updates it in
// place with --update, and goes back one update with --rollback. On a Mac,
// --watch sets up a launchd agent that runs the check of --notify.

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_runner.hpp"
#include "console.hpp"
#include "docker_probes.hpp"
#include "expected.hpp"
#include "files.hpp"
#include "health.hpp"
#include "installer.hpp"
#include "launch_agent.hpp"
#include "notify.hpp"
#include "platform.hpp"
#include "state_dir.hpp"
#include "status_report.hpp"
#include "swap.hpp"
#include "usage.hpp"

namespace {

// A check that only reads tells scripts by its exit status whether the node
// is healthy.
int exitStatusOfCheck(const orvo::StatusFacts& facts) {
  return orvo::isHealthy(facts) ? 0 : orvo::unhealthyExitStatus;
}

// An object that did not reach its reader whole is a failure of the check
// itself, whatever the node's health: the reader has no answer.
int exitStatusOfJsonCheck(const orvo::JsonReport& report) {
  return report.written ? exitStatusOfCheck(report.facts) : 1;
}

// An update that did not end with the new node running is a failure, also
// when there was nothing to update.
int exitStatusOfUpdate(orvo::UpdateOutcome outcome) {
  return outcome == orvo::UpdateOutcome::Updated ? 0 : 1;
}

int exitStatusOfRollback(orvo::RollbackOutcome outcome) {
  return outcome == orvo::RollbackOutcome::RolledBack ? 0 : 1;
}

// What the command line judges the node's health by.
orvo::HealthLimits healthLimitsOf(const orvo::CommandLine& commandLine) {
  return {.maxBehind = commandLine.maxBehind,
          .minFreeBytes = commandLine.minFreeGigabytes * orvo::bytesInGigabyte};
}

// --watch, --unwatch and --notify: for a Mac, with a home folder; they
// refuse elsewhere before they touch anything.
int takeWatchRoad(const orvo::CommandLine& commandLine,
                  std::string_view argv0) {
  const std::string_view option =
      commandLine.request == orvo::Request::Watch     ? "--watch"
      : commandLine.request == orvo::Request::Unwatch ? "--unwatch"
                                                      : "--notify";
  const char* home = std::getenv("HOME");
  if (const std::optional<std::string> refusal =
          orvo::watchRoadRefusal(orvo::buildPlatform, home, option)) {
    orvo::print("%s\n", *refusal);
    return 1;
  }
  if (commandLine.request == orvo::Request::Notify) {
    const orvo::Expected<orvo::StateDirectory> directory =
        orvo::stateDirectory();
    if (!directory) {
      orvo::print("%v\n", directory.error());
      return 1;
    }
    orvo::NotifyPlace place;
    place.stateDir = directory.value().path;
    return orvo::runNotify(place, healthLimitsOf(commandLine));
  }
  const orvo::Expected<orvo::StateLocation> state = orvo::stateLocation(
      orvo::buildPlatform, {home, std::getenv("XDG_STATE_HOME")});
  if (!state) {
    orvo::print("%v\n", state.error());
    return 1;
  }
  orvo::WatchPlace place;
  place.home = home;
  place.user = ::getuid();
  place.logPath = orvo::notifyLogPath(state.value().path);
  if (commandLine.request == orvo::Request::Unwatch) {
    return orvo::unwatchNode(place) ? 0 : 1;
  }
  const orvo::Expected<std::string> program =
      orvo::programPathFrom(argv0, orvo::currentDirectory());
  if (!program) {
    orvo::print("cannot tell the agent where this program is: %v\n",
                program.error());
    return 1;
  }
  place.programPath = program.value();
  orvo::WatchChoice choice;
  choice.everyMinutes = commandLine.watchEveryMinutes;
  if (commandLine.maxBehindGiven) {
    choice.maxBehind = commandLine.maxBehind;
  }
  if (commandLine.minFreeGiven) {
    choice.minFreeGigabytes = commandLine.minFreeGigabytes;
  }
  return orvo::watchNode(place, choice) ? 0 : 1;
}

// The road the command line asks for, to its end; returns the exit status.
// `argv0` is the path the program was started by.
int takeRoad(const orvo::CommandLine& commandLine, std::string_view argv0) {
  switch (commandLine.request) {
    case orvo::Request::ShowHelp:
      orvo::writeOut(orvo::usageText());
      return 0;
    case orvo::Request::ShowVersion:
      orvo::writeOut(orvo::versionText());
      return 0;
    case orvo::Request::ReportStatus:
      return exitStatusOfCheck(orvo::printStatus(healthLimitsOf(commandLine)));
    case orvo::Request::ReportStatusJson:
      return exitStatusOfJsonCheck(
          orvo::printStatusJson(healthLimitsOf(commandLine)));
    case orvo::Request::Update:
      return exitStatusOfUpdate(orvo::runUpdate(commandLine.validatorAddress));
    case orvo::Request::Rollback:
      return exitStatusOfRollback(orvo::runRollback());
    case orvo::Request::Watch:
    case orvo::Request::Unwatch:
    case orvo::Request::Notify:
      return takeWatchRoad(commandLine, argv0);
    case orvo::Request::Run:
      break;
  }
  // One question decides the road: a running node gets its report, and
  // every other answer, a failed docker ps included, goes to the installer,
  // which is told which it was. Here only the installer uses the validator
  // address of the command line. On this road the report exits 0 whatever
  // it finds, also when the installer found the node running after all.
  const orvo::Expected<std::string> status = orvo::runningContainerStatus();
  if ((status && !status.value().empty()) ||
      orvo::runInstaller(commandLine.validatorAddress, status) ==
          orvo::InstallOutcome::NodeRunning) {
    orvo::printStatus();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a descriptor: started with one of the standard
  // streams closed, the next open or socket would take its number, and our
  // messages (or a child's) would land in it.
  orvo::openMissingStandardStreams();
  // A reader of our output that went away (`| head`) must not end an install
  // halfway, with the old container gone and no new one started: SIGPIPE is
  // ignored, and messages that cannot be written are dropped instead.
  orvo::setUpSignals();
  const std::vector<std::string> args(argv + 1, argv + argc);
  // A mistyped option runs nothing: taken for a plain run, it would install
  // over a stopped node, or report a check that can never fail.
  const orvo::Expected<orvo::CommandLine> line = orvo::readCommandLine(args);
  if (!line) {
    orvo::print("%v\n", line.error());
    return orvo::usageErrorStatus;
  }
  return takeRoad(line.value(), argc > 0 ? argv[0] : "");
}
