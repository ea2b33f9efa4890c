#include "docker_probes.hpp"

#include "command_runner.hpp"
#include "settings.hpp"
#include "white_space.hpp"

namespace orvo {

namespace {
constexpr std::string_view kDocker = "docker";
}  // namespace

bool dockerInstalled() { return findProgram(kDocker).hasValue(); }

bool dockerRunning() { return runSilent(kDocker, {"info"}).hasValue(); }

bool isDockerDesktop() {
  const CapturedRun info = runQuiet(kDocker, {"info"});
  return info.outcome.hasValue() &&
         info.text.find("Docker Desktop") != std::string::npos;
}

std::string runningContainerStatus() {
  const CapturedRun ps = runQuietStdout(
      kDocker, {"ps", "--filter", "name=^" + std::string(containerName) + "$",
                "--format", "{{.Status}}"});
  if (!ps.outcome) {
    return "";
  }
  return std::string(trimWhiteSpace(ps.text));
}

}  // namespace orvo
