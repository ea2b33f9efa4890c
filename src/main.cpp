// orvo-node-installer: installs and starts an ORVO node in Docker, or, when
// the node's container already runs, reports how it is doing.

#include <string>
#include <vector>

#include "console.hpp"
#include "docker_probes.hpp"
#include "installer.hpp"
#include "status_report.hpp"
#include "usage.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  switch (orvo::requestOf(args)) {
    case orvo::Request::ShowHelp:
      orvo::writeOut(orvo::usageText());
      return 0;
    case orvo::Request::ShowVersion:
      orvo::writeOut(orvo::versionText());
      return 0;
    case orvo::Request::Run:
      break;
  }
  // One question decides the road; only the installer reads the rest of
  // the command line.
  if (!orvo::runningContainerStatus().empty()) {
    orvo::printStatus();
  } else {
    orvo::runInstaller(args);
  }
  return 0;
}
