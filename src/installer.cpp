#include "installer.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "console.hpp"
#include "data_dir_check.hpp"
#include "docker_commands.hpp"
#include "docker_engine.hpp"
#include "docker_probes.hpp"
#include "files.hpp"
#include "node_containers.hpp"
#include "node_rpc.hpp"
#include "platform.hpp"
#include "settings.hpp"
#include "state_dir.hpp"
#include "swap_engine.hpp"
#include "swap_record.hpp"
#include "utf8.hpp"
#include "white_space.hpp"

namespace orvo {

namespace {

// The file of the build directory that docker build writes the image's id
// into.
constexpr std::string_view imageIdFileName = "image-id";

void pauseBetweenAttempts() { std::this_thread::sleep_for(waitPause); }

// Asks docker ps once more: true when the node container runs, false when
// docker ps answers that none does. A docker ps that fails again is the
// error, since going on would replace a node that may well run.
Expected<bool> nodeRunsAfterAll() {
  const Expected<std::string> status = runningContainerStatus();
  if (!status) {
    return Error{format("%s ps failed: %v", dockerProgram, status.error())};
  }
  return !status.value().empty();
}

// An empty answer at the prompt replaces the old container with a sync-only
// one. Docker still holds a stopped container's arguments: when they name a
// validator, say so, so that nobody stops validating without knowing. The
// answer stays the user's; this only tells. Where no node container is left
// but an update kept the one before, say that --rollback starts it again:
// the install does not touch it.
void remindOfStoppedNodes() {
  // Only standard output is read, whatever the outcome: docker inspect fails
  // when one of the two names is missing, and an engine that will not say
  // prints nothing there.
  const CapturedRun inspect = runQuietStdout(dockerProgram, stoppedNodesArgs());
  const StoppedNodes nodes = stoppedNodesFrom(inspect.text);
  const auto named = [](const StoppedNode& node) {
    return node.validator.address && !node.validator.address->empty();
  };
  // Whoever can create a container of either name chooses these texts.
  if (named(nodes.current)) {
    print(
        "==> The stopped %s ran as validator %s; enter that address again to "
        "keep it.\n",
        containerName, escapeControls(*nodes.current.validator.address));
  } else if (!nodes.current.exists && nodes.previous.exists) {
    print(
        "==> No %s container, but the last update kept the node before it "
        "as %s (%s), stopped: orvo-node-installer --rollback starts it "
        "again.\n",
        containerName, previousContainerName,
        named(nodes.previous)
            ? "validator " + escapeControls(*nodes.previous.validator.address)
            : std::string("sync only"));
  }
}

// What must not stand in the plain road's way, checked right before it
// acts, and once before it asks and builds, so that nobody waits for a
// build only to be refused: the node container, when there is one, must
// be the program's, since the launch removes it; and no node may run on
// the data directory `dataDir` meanwhile, nor any of the program's under
// its other names (a kept node started by hand, say). The refusal, with
// nothing touched; else the node container there is, if any.
Expected<std::optional<ContainerFacts>> refuseWhatIsInTheWay(
    const std::string& dataDir) {
  const std::unique_ptr<SwapEngine> engine = dockerSwapEngine();
  const Expected<Survey> survey = surveyContainers(*engine);
  if (!survey) {
    return survey.error();
  }
  const ContainerFacts* node = survey.value().named(containerName);
  if (node != nullptr && !isOwnContainer(*node)) {
    return foreignContainer(*node);
  }
  if (const Expected<void> clear = checkNothingInTheWay(*engine, dataDir);
      !clear) {
    return clear.error();
  }
  return node != nullptr ? std::optional<ContainerFacts>(*node) : std::nullopt;
}

}  // namespace

AnswerLine readAnswerLine() {
  AnswerLine line;
  char byte = 0;
  // Byte by byte: nothing past the line is taken from standard input, and
  // an answer is typed by a person, so speed does not matter.
  while (true) {
    const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return line;
    }
    if (byte == '\n') {
      line.endedWithLineFeed = true;
      return line;
    }
    line.text += byte;
  }
}

Expected<bool> makeDockerReady() {
  if (!dockerInstalled()) {
    return Error{format("Docker isn't installed. Get it first:\n  %s",
                        dockerDownloadPage)};
  }
  print("==> Checking Docker is running...\n");
  return ensureEngineUp();
}

Expected<ArgumentList> chooseNetFlags() {
  // Where the flavour decides, an engine that could not be asked is no
  // answer about it: taken for another engine, Docker Desktop would get the
  // host network and lose the loopback-only publication of the RPC port.
  Expected<ArgumentList> netFlags = netFlagsFor(buildPlatform, isDockerDesktop);
  if (!netFlags) {
    return Error{format("%s info failed: %v", dockerProgram, netFlags.error())};
  }
  return netFlags;
}

Expected<std::optional<InstallStart>> startInstaller(
    const std::string& validatorAddress,
    const Expected<std::string>& dispatchStatus) {
  print("==> ORVO node installer\n");
  const Expected<bool> answeredAtOnce = makeDockerReady();
  if (!answeredAtOnce) {
    return answeredAtOnce.error();
  }
  // After a restart of the Mac the engine was down when we looked, and has
  // since brought back the node it restarts on its own; or the dispatch's
  // docker ps failed while the engine answers (an API error, a timeout
  // inside Docker). Either way nobody has said yet that no node runs, and
  // installing would replace it and lose its validator address.
  if (!answeredAtOnce.value() || !dispatchStatus) {
    const Expected<bool> runs = nodeRunsAfterAll();
    if (!runs) {
      return runs.error();
    }
    if (runs.value()) {
      return std::optional<InstallStart>();
    }
  }

  Expected<std::optional<ContainerFacts>> node =
      refuseWhatIsInTheWay(joinPath(currentDirectory(), hostDataDirName));
  if (!node) {
    return node.error();
  }
  InstallStart start{{}, std::move(node).value()};
  NodeChoices& choices = start.choices;
  choices.validatorAddress = validatorAddress;
  if (choices.validatorAddress.empty()) {
    remindOfStoppedNodes();
    print(
        "Run as a validator? Stake 50+ ORVO on the Staking contract first "
        "(see %s/run-a-node), then enter that address here -- or press Enter "
        "to just sync: ",
        publicHost);
    const AnswerLine answer = readAnswerLine();
    // A terminal has echoed the line feed that ended a typed answer, but
    // only onto the terminal: after anything else (a pipe, a file, the end
    // of input), or with our output going elsewhere (| tee install.log),
    // the next message would go on the prompt's line.
    if (!answer.endedWithLineFeed || ::isatty(STDIN_FILENO) == 0 ||
        ::isatty(STDOUT_FILENO) == 0) {
      print("\n");
    }
    choices.validatorAddress = std::string(trimWhiteSpace(answer.text));
  }
  if (const Expected<void> usable =
          checkValidatorAddress(choices.validatorAddress);
      !usable) {
    return usable.error();
  }
  return std::optional<InstallStart>(std::move(start));
}

std::string dockerfileText(std::string_view host) {
  // The download is held to HTTPS, redirects included: the file fetched is
  // the program the node then runs.
  return format(
      "FROM debian:bookworm-slim\n"
      "RUN apt-get update && apt-get install -y --no-install-recommends "
      "ca-certificates curl \\\n"
      " && curl --proto '=https' -fsSL -o /usr/local/bin/quillstan-chain "
      "https://%s/download/quillstan-chain-linux-x86_64 \\\n"
      " && chmod +x /usr/local/bin/quillstan-chain \\\n"
      " && apt-get purge -y curl && apt-get autoremove -y && rm -rf "
      "/var/lib/apt/lists/*\n"
      "ENTRYPOINT [\"/usr/local/bin/quillstan-chain\"]\n",
      host);
}

Expected<BuiltImage> buildNodeImage(const std::optional<NodeBeside>& beside) {
  if (beside) {
    if (const Expected<void> room = checkRoomBeforeBuild(*beside); !room) {
      return room.error();
    }
  }
  const Expected<std::string> location =
      checkTemporaryLocation(temporaryLocation());
  if (!location) {
    return location.error();
  }
  // A run that a signal ended ran no clean-up: its directory is taken
  // here, once nobody could still be building in it.
  removeStaleBuildDirectories(location.value(), ::geteuid(),
                              std::chrono::system_clock::now());
  // docker build is given the path; the recipe is made through the
  // directory's descriptor, so that nothing found under that name is
  // followed.
  Expected<BuildDirectory> made = makeWorkDir(location.value());
  if (!made) {
    return Error{format("could not create temp dir: %v", made.error())};
  }
  BuildDirectoryOwner workDir(std::move(made).value());
  const Expected<void> written = writeNewFile(workDir.directory(), "Dockerfile",
                                              dockerfileText(publicHost));
  if (!written) {
    return Error{format("could not write Dockerfile: %v", written.error())};
  }
  print("==> Building image...\n");
  const std::string idFile = joinPath(workDir.path(), imageIdFileName);
  const CommandOutcome built =
      run(dockerProgram, buildArgs(workDir.path(), idFile));
  if (!built) {
    Error failure{format("%s build failed: %v", dockerProgram, built.error())};
    if (beside) {
      return withRoomAfterFailedBuild(*beside, std::move(failure));
    }
    return failure;
  }
  // The id is all the update knows the built image by: the image's name
  // may move to another image meanwhile (a user's own build, say).
  const Expected<std::string> id =
      readFileIn(workDir.directory(), std::string(imageIdFileName), 256);
  return BuiltImage{
      std::move(workDir),
      id ? std::string(trimWhiteSpace(id.value())) : std::string()};
}

Expected<void> checkValidatorAddress(const std::string& address) {
  // An argument cannot hold a NUL: the node would get only the part before
  // it.
  if (address.find('\0') != std::string::npos) {
    return Error{
        "the validator address holds a NUL byte, which cannot reach the "
        "node: " +
        escapeControls(address)};
  }
  // Too long to show, and too long to be an address.
  if (address.size() > validatorAddressLimit) {
    return Error{"the validator address is " + std::to_string(address.size()) +
                 " bytes long, more than the " +
                 std::to_string(validatorAddressLimit) +
                 " a validator address can be"};
  }
  // Docker's client replaces such bytes on their way to the engine: the
  // node would validate for an address nobody typed.
  if (!isValidUtf8(address)) {
    return Error{
        "the validator address is not valid UTF-8, which Docker would change "
        "on its way to the node: " +
        escapeControlsAndInvalidUtf8(address)};
  }
  return {};
}

Expected<void> checkDataDirectory(const std::string& dataDir) {
  // docker run -v reads source:target[:mode]; a ":" in the source (a folder
  // Finder shows as "Node 1/2") would be taken for the next field.
  if (dataDir.find(':') != std::string::npos) {
    return Error{"the data directory's path " + escapeControls(dataDir) +
                 " holds a \":\", which docker run -v cannot take; run this "
                 "from a directory whose path has none"};
  }
  if (dataDir.size() > dataDirectoryLimit) {
    return Error{
        "the data directory's path is " + std::to_string(dataDir.size()) +
        " bytes long, more than the " + std::to_string(dataDirectoryLimit) +
        " it can be; run this from a directory with a shorter path"};
  }
  // Docker's client would replace those bytes: the node would keep its
  // state in another directory than the one made here.
  if (!isValidUtf8(dataDir)) {
    return Error{"the data directory's path " +
                 escapeControlsAndInvalidUtf8(dataDir) +
                 " is not valid UTF-8, which Docker would change on its way "
                 "to the engine; run this from a directory whose path is valid "
                 "UTF-8"};
  }
  return {};
}

Expected<void> checkNobodyElseControls(const std::string& dataDir) {
  const Expected<bool> checked = checkDataDirectoryOwners(
      dataDir, ::geteuid(),
      [](const std::string& path) { return volumeKeepsOwners(path.c_str()); });
  if (!checked) {
    return checked.error();
  }
  if (!checked.value()) {
    print(
        "==> The data directory %s is on a volume that keeps no owners, so "
        "who else may change it cannot be checked; going on.\n",
        escapeControls(dataDir));
  }
  return {};
}

Expected<std::string> dataDirectory() {
  std::string dataDir = joinPath(currentDirectory(), hostDataDirName);
  if (const Expected<void> usable = checkDataDirectory(dataDir); !usable) {
    return usable.error();
  }
  return dataDir;
}

CommandOutcome startNodeContainer(const NodeChoices& choices,
                                  const std::string& dataDir) {
  const ArgumentList launch = runArgs(choices, dataDir);
  if (!choices.validatorAddress.empty()) {
    print(
        "==> Running as validator %s (make sure it's already staked 50+ "
        "ORVO)\n",
        escapeControls(choices.validatorAddress));
  }
  return run(dockerProgram, launch);
}

std::optional<std::chrono::steady_clock::time_point> waitForNodeRpc() {
  ReadinessClient client;
  return waitForNodeRpc([&] { return readinessProbe(client, localRpcUrl()); },
                        pauseBetweenAttempts,
                        [] { return std::chrono::steady_clock::now(); });
}

void printNodeRunning() {
  print("==> Container '%s' is running.\n", containerName);
  writeOut(nodeHints());
}

Expected<void> launchNode(const std::string& dataDir,
                          const NodeChoices& choices) {
  // Made here and checked through its descriptor: one that someone else
  // made since the first check is refused. One that could not be made is
  // refused by the engine's check, with the reason.
  const Expected<std::optional<DirectoryIdentity>> checked =
      openDataDirectory(dataDir, true);
  if (!checked) {
    return checked.error();
  }
  // Before the old container goes: an engine that does not see the
  // directory would keep the node's state in its VM, out of the user's
  // sight, and the old node would be gone for nothing.
  if (const Expected<void> seen = checkEngineSeesDataDir(imageName, dataDir);
      !seen) {
    return seen.error();
  }

  if (const Expected<std::optional<ContainerFacts>> clear =
          refuseWhatIsInTheWay(dataDir);
      !clear) {
    return clear.error();
  }
  // Docker binds by path, resolved later inside the engine's machine: the
  // rules the directory and those above it passed (nobody else may rename
  // or replace an entry there; a sticky directory keeps others off ours)
  // keep that path leading to this same directory until the bind.
  if (const Expected<void> same = checkSameDirectory(dataDir, checked.value());
      !same) {
    return same.error();
  }
  print("==> Starting node...\n");
  (void)runSilent(dockerProgram, removeContainerArgs());
  const CommandOutcome started = startNodeContainer(choices, dataDir);
  if (!started) {
    return Error{format("%s run failed: %v", dockerProgram, started.error())};
  }
  (void)waitForNodeRpc();
  printNodeRunning();
  // The node image the replaced container ran from is left without a name
  // and without a user: it goes now, with whatever else an earlier road
  // left. A kept node's image is refused by the engine, which knows its
  // users.
  removeLeftImages(*dockerSwapEngine(), Survey{});
  return {};
}

namespace {

// The install's phases, from the first to the last: what the road does
// between its lock and its end. The failure of a phase is the error, and
// the build directory is gone by the time the caller sees it.
Expected<InstallOutcome> installPhases(
    const std::string& validatorAddress,
    const Expected<std::string>& dispatchStatus) {
  Expected<std::optional<InstallStart>> started =
      startInstaller(validatorAddress, dispatchStatus);
  if (!started) {
    return started.error();
  }
  if (!started.value()) {
    return InstallOutcome::NodeRunning;
  }
  InstallStart start = *std::move(started).value();
  NodeChoices& choices = start.choices;
  const std::optional<ContainerFacts>& node = start.node;
  // Known before the flavour question and the build, so that nothing of the
  // old node is touched, and no build waited for, when the launch could not
  // work or would hand the node's state to someone else.
  const Expected<std::string> dataDir = dataDirectory();
  if (!dataDir) {
    return dataDir.error();
  }
  if (const Expected<void> controlled =
          checkNobodyElseControls(dataDir.value());
      !controlled) {
    return controlled.error();
  }
  Expected<ArgumentList> netFlags = chooseNetFlags();
  if (!netFlags) {
    return netFlags.error();
  }
  choices.netFlags = std::move(netFlags).value();
  // Held to the end, through the launch: removed when this returns, the
  // failures included.
  // Beside a node container (stopped: a running one is reported instead),
  // the engine's disk is asked before the build.
  const Expected<BuiltImage> built = buildNodeImage(
      node ? std::optional<NodeBeside>(nodeBeside(*node, dataDir.value()))
           : std::nullopt);
  if (!built) {
    return built.error();
  }
  if (const Expected<void> launched = launchNode(dataDir.value(), choices);
      !launched) {
    return launched.error();
  }
  return InstallOutcome::Installed;
}

}  // namespace

InstallOutcome runInstaller(const std::string& validatorAddress,
                            const Expected<std::string>& dispatchStatus) {
  // Held to the end: another run must not replace the container this one
  // is about to replace.
  const SwapBook book = openSwapBook();
  refuseBesideAnUnfinishedSwap(book);
  const Expected<InstallOutcome> outcome =
      installPhases(validatorAddress, dispatchStatus);
  if (!outcome) {
    fail("%v", outcome.error());
  }
  return outcome.value();
}

}  // namespace orvo
