#include "docker_probes.hpp"

#include "command_runner.hpp"
#include "docker_commands.hpp"
#include "white_space.hpp"

namespace orvo {

bool dockerInstalled() { return findProgram(dockerProgram).hasValue(); }

bool dockerRunning() {
  return runSilent(dockerProgram, engineInfoArgs()).hasValue();
}

CapturedStreams engineInfo() {
  return runQuietApart(dockerProgram, engineInfoArgs());
}

Expected<bool> isDockerDesktop() {
  const CapturedStreams info = runQuietApart(dockerProgram, engineInfoArgs());
  if (!info.outcome) {
    return dockerFailure(info);
  }
  // Each stream alone: the mark is never made of the end of one and the
  // start of the other.
  return info.out.find(dockerDesktopMark) != std::string::npos ||
         info.err.find(dockerDesktopMark) != std::string::npos;
}

Expected<std::string> runningContainerStatus() {
  const CapturedStreams ps = runQuietApart(dockerProgram, runningStatusArgs());
  if (!ps.outcome) {
    return dockerFailure(ps);
  }
  return std::string(trimWhiteSpace(ps.out));
}

Expected<std::string> nodeContainerStatus() {
  const CapturedStreams ps = runQuietApart(dockerProgram, stoppedStatusArgs());
  if (!ps.outcome) {
    return dockerFailure(ps);
  }
  return std::string(trimWhiteSpace(ps.out));
}

const CapturedRun& clientContext() {
  static const CapturedRun context =
      runQuietStdout(dockerProgram, engineContextArgs());
  return context;
}

}  // namespace orvo
