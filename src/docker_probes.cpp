#include "docker_probes.hpp"

#include "command_runner.hpp"
#include "docker_commands.hpp"
#include "white_space.hpp"

namespace orvo {

bool dockerInstalled() { return findProgram(dockerProgram).hasValue(); }

bool dockerRunning() {
  return runSilent(dockerProgram, engineInfoArgs()).hasValue();
}

Expected<bool> isDockerDesktop() {
  const CapturedRun info = runQuiet(dockerProgram, engineInfoArgs());
  if (!info.outcome) {
    return info.outcome.error();
  }
  return info.text.find(dockerDesktopMark) != std::string::npos;
}

Expected<std::string> runningContainerStatus() {
  const CapturedRun ps = runQuietStdout(dockerProgram, runningStatusArgs());
  if (!ps.outcome) {
    return ps.outcome.error();
  }
  return std::string(trimWhiteSpace(ps.text));
}

}  // namespace orvo
