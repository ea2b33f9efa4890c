// orvo-node-installer: installs and starts an ORVO node in Docker, or, when
// the node's container already runs, reports how it is doing; updates it in
// place with --update, and goes back one update with --rollback.

#include <string>
#include <vector>

#include "command_runner.hpp"
#include "console.hpp"
#include "docker_probes.hpp"
#include "expected.hpp"
#include "installer.hpp"
#include "status_report.hpp"
#include "update.hpp"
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

// The road the command line asks for, to its end; returns the exit status.
int takeRoad(const orvo::CommandLine& commandLine) {
  switch (commandLine.request) {
    case orvo::Request::ShowHelp:
      orvo::writeOut(orvo::usageText());
      return 0;
    case orvo::Request::ShowVersion:
      orvo::writeOut(orvo::versionText());
      return 0;
    case orvo::Request::ReportStatus:
      return exitStatusOfCheck(orvo::printStatus(commandLine.maxBehind));
    case orvo::Request::ReportStatusJson:
      return exitStatusOfJsonCheck(
          orvo::printStatusJson(commandLine.maxBehind));
    case orvo::Request::Update:
      return exitStatusOfUpdate(orvo::runUpdate(commandLine.validatorAddress));
    case orvo::Request::Rollback:
      return exitStatusOfRollback(orvo::runRollback());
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
  return takeRoad(line.value());
}
