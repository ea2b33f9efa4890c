#include "docker_commands.hpp"

#include <vector>

#include "console.hpp"
#include "settings.hpp"
#include "white_space.hpp"

namespace orvo {

namespace {

// The node program's option that runArgs writes and validatorFromCommand
// reads back.
constexpr std::string_view kValidatorOption = "--validator-address";

}  // namespace

ArgumentList engineInfoArgs() { return {"info"}; }

ArgumentList engineContextArgs() {
  return {"context", "inspect", "--format",
          "{{.Name}} {{.Endpoints.docker.Host}}"};
}

ArgumentList runningStatusArgs() {
  return {"ps", "--filter", "name=^" + std::string(containerName) + "$",
          "--format", "{{.Status}}"};
}

ArgumentList buildArgs(const std::string& buildDir) {
  // No cache: the recipe's text never changes, so a cached build would keep
  // the node program downloaded the first time, on every reinstall.
  return {
      "build", "--no-cache",           "--platform", std::string(nodePlatform),
      "-t",    std::string(imageName), buildDir};
}

ArgumentList removeContainerArgs() {
  return {"rm", "-f", std::string(containerName)};
}

ArgumentList dataCheckArgs(std::string_view image, const std::string& dataDir,
                           std::string_view marker) {
  // cat is the base image's own; nothing of the node program runs.
  return {"run",
          "--rm",
          "--platform",
          std::string(nodePlatform),
          "--network",
          "none",
          "--entrypoint",
          "/bin/cat",
          "-v",
          dataDir + ":" + std::string(containerDataPath),
          std::string(image),
          std::string(containerDataPath) + "/" + std::string(marker)};
}

Expected<ArgumentList> netFlagsFor(
    Platform platform, const std::function<Expected<bool>()>& isDockerDesktop) {
  // On macOS every engine keeps its containers in a Linux VM, whose host
  // network the Mac cannot reach: only published ports serve there, and
  // the flavour decides nothing.
  bool publish = true;
  if (platform != Platform::MacOS) {
    const Expected<bool> desktop = isDockerDesktop();
    if (!desktop) {
      return desktop.error();
    }
    publish = desktop.value();
  }
  if (!publish) {
    return ArgumentList{"--network", "host"};
  }
  return ArgumentList{
      "-p", std::string(hostPeerPort) + ":" + std::string(nodePeerPort), "-p",
      // Only this machine may use the node's JSON-RPC: nothing checks
      // who calls it. Peers must reach the peer port.
      "127.0.0.1:" + std::string(rpcPort) + ":" + std::string(rpcPort)};
}

ArgumentList runArgs(const NodeChoices& choices, const std::string& dataDir) {
  ArgumentList args = {"run",        "-d",
                       "--platform", std::string(nodePlatform),
                       "--name",     std::string(containerName)};
  args.insert(args.end(), choices.netFlags.begin(), choices.netFlags.end());
  const ArgumentList rest = {"--restart",
                             "unless-stopped",
                             "--stop-timeout",
                             std::string(nodeStopTimeout),
                             "-v",
                             dataDir + ":" + std::string(containerDataPath),
                             std::string(imageName),
                             "--p2p-port",
                             std::string(nodePeerPort),
                             "--rpc-port",
                             std::string(rpcPort),
                             "--peers",
                             std::string(seedPeers),
                             "--data-dir",
                             std::string(containerDataPath)};
  args.insert(args.end(), rest.begin(), rest.end());
  if (!choices.validatorAddress.empty()) {
    args.emplace_back(kValidatorOption);
    args.push_back(choices.validatorAddress);
  }
  return args;
}

ArgumentList inspectCommandArgs() {
  // A container only: an image of the same name would answer too.
  return {"inspect",  "--type",         "container", std::string(containerName),
          "--format", "{{.Config.Cmd}}"};
}

LaunchedValidator validatorFromCommand(std::string_view containerCommand) {
  LaunchedValidator launched;
  const std::size_t option = containerCommand.find(kValidatorOption);
  if (option == std::string_view::npos) {
    return launched;
  }
  launched.hasOption = true;
  const std::vector<std::string_view> fields =
      splitFields(containerCommand.substr(option + kValidatorOption.size()));
  if (!fields.empty()) {
    std::string_view address = fields.front();
    // The list's closing bracket sticks to its last argument.
    while (address.ends_with(']')) {
      address.remove_suffix(1);
    }
    launched.address = address;
  }
  return launched;
}

std::string dockerReason(const CapturedStreams& call) {
  constexpr std::string_view kErrorMark = "ERROR:";
  std::string marked;
  std::string_view lastOfErr;
  const auto readLines = [&](std::string_view stream, bool isErr) {
    while (!stream.empty()) {
      const std::size_t end = stream.find('\n');
      const std::string_view line = trimWhiteSpace(stream.substr(0, end));
      stream.remove_prefix(end == std::string_view::npos ? stream.size()
                                                         : end + 1);
      const std::string_view reason =
          line.starts_with(kErrorMark)
              ? trimWhiteSpace(line.substr(kErrorMark.size()))
              : std::string_view();
      if (!reason.empty()) {
        marked += marked.empty() ? "" : "; ";
        marked += reason;
      } else if (isErr && !line.empty()) {
        lastOfErr = line;
      }
    }
  };
  readLines(call.out, false);
  readLines(call.err, true);
  return marked.empty() ? std::string(lastOfErr) : marked;
}

Error dockerFailure(const CapturedStreams& call) {
  std::string text = call.outcome ? "" : call.outcome.error().text;
  const std::string reason = dockerReason(call);
  if (!reason.empty()) {
    text += " (" + escapeControls(reason) + ")";
  }
  return Error{text};
}

std::string nodeHints() {
  return format(
      "    Logs:  %s logs -f %s\n"
      "    Stop:  %s stop %s\n",
      dockerProgram, containerName, dockerProgram, containerName);
}

std::string showLogsCommand() {
  return format("%s logs %s", dockerProgram, containerName);
}

}  // namespace orvo
