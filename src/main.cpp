// orvo-node-installer: installs and starts an ORVO node in Docker, or, when
// the node's container already runs, reports how it is doing.

#include <string>
#include <vector>

#include "docker_probes.hpp"
#include "installer.hpp"
#include "status_report.hpp"

int main(int argc, char** argv) {
  // One question decides the road; only the installer reads the command
  // line.
  if (!orvo::runningContainerStatus().empty()) {
    orvo::printStatus();
  } else {
    orvo::runInstaller(std::vector<std::string>(argv + 1, argv + argc));
  }
  return 0;
}
