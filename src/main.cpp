// orvo-node-installer: installs and starts an ORVO node in Docker, or, when
// the node's container already runs, reports how it is doing.

#include "console.hpp"
#include "docker_probes.hpp"

int main() {
  // Only the choice of road exists so far; each road prints its heading.
  if (!orvo::runningContainerStatus().empty()) {
    orvo::print("==> ORVO node status\n");
  } else {
    orvo::print("==> ORVO node installer\n");
  }
  return 0;
}
