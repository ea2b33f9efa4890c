#include "status_report.hpp"

#include "command_runner.hpp"
#include "console.hpp"
#include "docker_commands.hpp"
#include "docker_probes.hpp"
#include "expected.hpp"
#include "node_rpc.hpp"
#include "settings.hpp"

namespace orvo {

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

void printStatus() {
  print("==> ORVO node status\n");
  if (!dockerInstalled()) {
    print("    Docker isn't installed -- so there's nothing to check.\n");
    return;
  }
  if (!dockerRunning()) {
    print(
        "    Docker isn't running -- start Docker Desktop, then re-run "
        "this.\n");
    return;
  }
  // A docker ps that fails here reads as no node, as its own lines say:
  // the report only reads, so nothing is lost by it.
  const Expected<std::string> running = runningContainerStatus();
  const std::string status = running ? running.value() : "";
  if (status.empty()) {
    print("    No '%s' container is running.\n", containerName);
    print(
        "    Re-run this without an existing node present to install and "
        "start one.\n");
    return;
  }
  // Docker's text, shown as it came but unable to drive the terminal; the
  // raw text is what the checks above used.
  print("    Container:  running (%s)\n", escapeControls(status));

  const Expected<std::string> localHeight = blockHeight(localRpcUrl());
  if (!localHeight) {
    print("    RPC:        NOT responding on port %s (%v)\n", rpcPort,
          localHeight.error());
    print(
        "    The container is up but the node inside it isn't answering yet "
        "-- check: %s\n",
        showLogsCommand());
    return;
  }
  print("    RPC:        responding, local height %s\n",
        escapeControls(localHeight.value()));

  // The outcome does not matter: a failed inspect prints Docker's error
  // without the option, which reads as sync only.
  const CapturedRun inspect = runQuiet(dockerProgram, inspectCommandArgs());
  writeOut(validatorLine(inspect.text));

  const Expected<std::string> liveHeight = blockHeight(liveRpcUrl());
  if (!liveHeight) {
    print(
        "    Network:    couldn't reach the live network to compare (check "
        "your internet connection)\n");
  } else if (liveHeight.value() == localHeight.value()) {
    print("    Network:    IN SYNC (live network is also at %s)\n",
          escapeControls(liveHeight.value()));
  } else {
    print(
        "    Network:    live network is at %s -- catching up, this is "
        "normal right after starting\n",
        escapeControls(liveHeight.value()));
  }
  writeOut(nodeHints());
}

}  // namespace orvo
