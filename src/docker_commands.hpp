#pragma once

// Everything this program runs of the `docker` client, side by side, and
// what it relies on in each answer; nothing else of Docker is used. Each
// line is run bare by name ("docker", found on the search path) through the
// command runner:
//
//   command                 runner          what the program relies on
//   engineInfoArgs()        runSilent       success: the engine answers
//   engineInfoArgs()        runQuietApart   success, and dockerDesktopMark
//                                           in the output under Docker
//                                           Desktop only; on a failure,
//                                           dockerReason
//   engineContextArgs()     runQuietStdout  the client's context: its name,
//                                           a blank, its endpoint; asked
//                                           of an engine that did not
//                                           answer, and once by the roads
//                                           that install or swap, for the
//                                           record's file
//   runningStatusArgs()     runQuietApart   success, and the node
//                                           container's status line on
//                                           standard output; empty when
//                                           none runs; on a failure,
//                                           dockerReason
//   stoppedStatusArgs()     runQuietApart   the same of a node container
//                                           there, running or not; asked
//                                           by the report only when none
//                                           runs
//   engineDiskArgs()        startQuietStdout
//                                           df -Pk of the running node's
//                                           root (parseDfPortable), within
//                                           engineDiskLimit
//   imageSizeArgs(id)       startQuietStdout
//                                           the image's size in bytes
//                                           (parseImageSize)
//   buildArgs(dir, file)    run             success: the image is built,
//                                           and its id written into file
//   dataCheckArgs(...)      runQuietApart   success, and the marker file's
//                                           text on standard output: the
//                                           engine sees the data directory;
//                                           on a failure, dockerReason
//   removeContainerArgs()   runSilent       nothing: the outcome is unread
//   runArgs(choices, dir)   run             success: the node started
//   inspectCommandArgs()    runQuietStdout  the node's arguments as
//                                           launched, a JSON list
//                                           (validatorFromCommand)
//   stoppedNodesArgs()      runQuietStdout  for each of the node's two
//                                           containers that exists, a line
//                                           of its name and its arguments
//                                           as a JSON list
//                                           (stoppedNodesFrom), whatever
//                                           the outcome
//   nodeImageArgs()         runQuietApart   success, and the node image's
//                                           id; empty when there is none
//   nodeContainersArgs()    runQuietApart   success, and the names of the
//                                           node's containers, running or
//                                           not, on standard output; empty
//                                           when there are none
//   programContainersArgs() runQuietApart   success, and the names of the
//                                           program's containers there are
//   containerFactsArgs(n)   runQuietApart   success, and one JSON object on
//                                           standard output
//                                           (containerFactsFrom), a line for
//                                           each of several; failure when
//                                           any container n is not there
//   createNodeArgs(...)     runQuietApart   success, and the new
//                                           container's id on standard
//                                           output
//   stopNodeArgs(),
//   stopContainerArgs(n)    runQuietApart   nothing: whether it stopped is
//                                           read again
//   unpauseContainerArgs(n) runQuietApart   nothing: read again
//   imageByIdArgs(id)       runQuietApart   success: the image is there
//   imageTagsArgs(id)       runQuietApart   success, and the image's tags
//                                           as a JSON list (imageTagsFrom)
//   renameContainerArgs()   runQuietApart   success: renamed
//   startContainerArgs(n)   runQuietApart   success: started
//   removeStoppedContainerArgs(n)
//                           runQuietApart   success: removed (a running
//                                           one is refused)
//   removeImageArgs(ref)    runSilent       nothing: Docker refuses while a
//                                           container uses the image
//   leftImagesArgs()        runQuietApart   success, and the ids of the
//                                           program's images no tag names,
//                                           one a line
//   tagNodeImageArgs(id)    runSilent       nothing: the outcome is unread
//
// The update's calls (from nodeContainersArgs on) name the containers and
// images exactly, so that none of Docker's error texts, which differ
// between clients, has to be read; of a failed one, dockerReason is shown.
//
// What Docker prints for the build and the launch goes to the user's
// terminal unchanged; of the other answers, nothing beyond the above is read.
// Docker's own words for a failure, where the program shows them, come from
// dockerReason.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "command_runner.hpp"
#include "expected.hpp"
#include "platform.hpp"

namespace orvo {

// The Docker client's name, looked up on the search path.
inline constexpr std::string_view dockerProgram = "docker";

// Found in the captured `docker info` of Docker Desktop only.
inline constexpr std::string_view dockerDesktopMark = "Docker Desktop";

// "info": asks the engine whether it answers, and what it is.
ArgumentList engineInfoArgs();

// "context" "inspect" "--format" "{{.Name}} {{.Endpoints.docker.Host}}":
// the client's current context (DOCKER_CONTEXT and DOCKER_HOST count), as
// one line: "desktop-linux unix:///Users/me/.docker/run/docker.sock".
ArgumentList engineContextArgs();

// "ps" "--filter" "name=^orvo-node$" "--format" "{{.Status}}": the status of
// the running node container. The anchored pattern matches that name alone.
ArgumentList runningStatusArgs();

// "ps" "-a" "--filter" "name=^orvo-node$" "--format" "{{.Status}}": the
// status of the node container, running or not ("Exited (0) 2 hours ago").
ArgumentList stoppedStatusArgs();

// "build" "--no-cache" "--platform" "linux/amd64" "--iidfile" `idFile`,
// ownerLabelArgs(), "-t" "quillstan-chain:minimal" and `buildDir`, which
// holds the "Dockerfile": the built image's id ("sha256:...") is written
// into `idFile`, so that the image can be known by its id alone, and the
// image carries the program's label, as its containers do.
ArgumentList buildArgs(const std::string& buildDir, const std::string& idFile);

// "--label" and ownerLabel=programVersion: the program's mark on a container
// it launches.
ArgumentList ownerLabelArgs();

// "rm" "-f" "orvo-node": the old node container, running or not, if any.
ArgumentList removeContainerArgs();

// "rm" and `name`: a stopped container (Docker refuses a running one).
ArgumentList removeStoppedContainerArgs(std::string_view name);

// "run" "--rm" ownerLabelArgs() "--platform" "linux/amd64" "--network"
// "none" "--entrypoint" "/bin/cat" "-v" `dataDir` ":/data" `image` "/data/"
// and `marker`: a short container of `image` with the launch's data binding,
// nothing published, that prints the file `marker` of the data directory
// as the engine sees it and is removed when it ends.
ArgumentList dataCheckArgs(std::string_view image, const std::string& dataDir,
                           std::string_view marker);

// The choices that shape the node container.
struct NodeChoices {
  std::string validatorAddress;  // empty: the node only syncs
  ArgumentList netFlags;         // network attachment (netFlagsFor)
};

// The network arguments of the launch on `platform`: the peer port
// published on hostPeerPort and the RPC port on the loopback address only,
// on macOS whatever the engine (each keeps its containers in a VM, which
// only published ports leave) and elsewhere under Docker Desktop; on any
// other engine the host's network. `isDockerDesktop` is asked only where
// the flavour decides (not on macOS); its error is the result's.
Expected<ArgumentList> netFlagsFor(
    Platform platform, const std::function<Expected<bool>()>& isDockerDesktop);

// The launch arguments of the node container, in their fixed order: the
// container's options (a stop timeout of nodeStopTimeout, ownerLabelArgs()
// and the log's bounds, logFileSize and logFiles, among them), the image,
// then the node program's own options, the validator option last and only
// for a validator.
ArgumentList runArgs(const NodeChoices& choices, const std::string& dataDir);

// "inspect" "--type" "container" "orvo-node" "--format"
// "{{json .Config.Cmd}}": the node container's program arguments as runArgs
// gave them, as a JSON list ("[\"--p2p-port\",\"7000\",...]"), which keeps
// every argument whole (the bare {{.Config.Cmd}} joins them with blanks in
// square brackets, which cannot be split back). Only its standard output
// is read: a warning on standard error could name any address.
ArgumentList inspectCommandArgs();

// The list of texts that Docker's {{json .Config.Cmd}} printed (null is an
// empty list); an error when the text is not such a list.
Expected<ArgumentList> commandFrom(std::string_view json);

// "ps" "-a" "--filter" "name=^orvo-node$" "--filter"
// "name=^orvo-node-previous$" "--format" "{{.Names}}": which of the node's
// two containers exist, running or not, one name a line.
ArgumentList nodeContainersArgs();

// What nodeContainersArgs' answer says.
struct NodeContainers {
  bool current = false;   // orvo-node
  bool previous = false;  // orvo-node-previous
};
NodeContainers nodeContainersFrom(std::string_view names);

// "inspect" "--type" "container" "--format" <one JSON object> and `name`:
// the container's command, data binding, state, image (its id and the name
// the launch gave), labels and entrypoint, each as Docker keeps it (Docker's
// JSON keeps every argument whole, blanks and "]" included, which the bracketed
// {{.Config.Cmd}} cannot).
ArgumentList containerFactsArgs(std::string_view name);
// The same for several containers at once: one such object a line, in the
// order of `names`; failure when any of them is not there.
ArgumentList containerFactsArgs(const ArgumentList& names);

// "ps" "-a" "-q" "--no-trunc" and a status filter for each of "running",
// "restarting" and "paused": the full ids of every container on the
// engine that holds what it binds, one a line, whoever made it.
ArgumentList activeContainersArgs();

// containerFactsArgs' object for each of `ids`, with the container's
// mounts too ("mounts": Docker's .Mounts, read into mountSources).
ArgumentList activeContainerFactsArgs(const ArgumentList& ids);

// A container's state as Docker names it (.State.Status), read once.
enum class ContainerState {
  Created,
  Running,
  Paused,
  Restarting,
  Removing,
  Exited,
  Dead,
  Other,  // a word this program does not know
};

struct ContainerFacts {
  ArgumentList command;  // the arguments after the image, as launched
  ArgumentList binds;    // the -v arguments, exactly as given at launch
  std::string status;    // "running", "restarting", "exited", "created", ...
  ContainerState state = ContainerState::Other;  // `status`, read
  std::int64_t restartCount = 0;  // restarts under the restart policy
  std::string image;              // the image's id ("sha256:...")
  std::string id;                 // the container's full id
  std::string name;               // its name now, without Docker's "/"
  std::string imageName;          // the image as the launch named it
  bool hasOwnerLabel = false;     // ownerLabel, whatever its value
  ArgumentList entrypoint;        // the program the container runs
  // What it mounts, as the engine resolved it (activeContainerFactsArgs
  // only): the host path of a binding, the name of a volume.
  ArgumentList mountSources;
};

// The facts from containerFactsArgs' answer; an error when it is not that
// object.
Expected<ContainerFacts> containerFactsFrom(std::string_view text);

// The state Docker's word `status` names; Other for a word it does not.
ContainerState containerStateOf(std::string_view status);

// Whether the container is one this program launched: it has ownerLabel,
// or, launched before the label was, it binds containerDataPath and runs
// the recipe's entrypoint (nodeProgramPath).
bool isOwnContainer(const ContainerFacts& facts);

// What a container's command says of the validator option runArgs writes.
struct LaunchedValidator {
  bool hasOption = false;  // the option is one of the arguments
  // The argument right after its first occurrence, exactly; none when the
  // option is missing or last.
  std::optional<std::string> address;
};
// The one reading of the validator of a command, for every road.
LaunchedValidator launchedValidatorOf(const ArgumentList& command);

// The argument after the first "--validator-address" of the command, as
// runArgs gave it; none when the option is missing or last (sync only).
std::optional<std::string> validatorOf(const ArgumentList& command);

// The host side of the binding at containerDataPath, as runArgs gave it
// ("/Users/me/node/data" from "/Users/me/node/data:/data", or the named
// volume "data"); none without such a binding.
std::optional<std::string> dataBindingOf(const ArgumentList& binds);

// "stop" "-t" nodeStopTimeout "orvo-node": stops the node gently. A
// container launched without a stop timeout of its own gets it from here.
ArgumentList stopNodeArgs();
// The same for the container `name` (a name or an id); a paused one is
// stopped too.
ArgumentList stopContainerArgs(std::string_view name);

// "unpause" and `name`.
ArgumentList unpauseContainerArgs(std::string_view name);

// runArgs with "create" in place of "run" "-d", and newContainerName as the
// container's name: the new node made, not started, beside the old one.
ArgumentList createNodeArgs(const NodeChoices& choices,
                            const std::string& dataDir);

// "ps" "-a" with a name filter for each of the program's
// container names (orvo-node, orvo-node-previous, orvo-node-new,
// orvo-node-aside), "--format" "{{.Names}}": the names of those there are.
ArgumentList programContainersArgs();

// "image" "inspect" "--format" "{{.Id}}" and `imageId`: succeeds, printing
// the id, when that image is there.
ArgumentList imageByIdArgs(std::string_view imageId);

// "image" "inspect" "--format" "{{json .RepoTags}}" and `imageId`: the
// image's tags, a JSON list ("[\"mine:backup\"]").
ArgumentList imageTagsArgs(std::string_view imageId);

// The tags in that answer; an error when it is no list of texts.
Expected<std::vector<std::string>> imageTagsFrom(std::string_view answer);

// Whether `tag` is the node image's name, as Docker lists it (with the
// tag ":latest" added to a name without one).
bool isNodeImageTag(std::string_view tag);

// "rename" `from` `to`.
ArgumentList renameContainerArgs(std::string_view from, std::string_view to);

// "start" and `name`.
ArgumentList startContainerArgs(std::string_view name);

// "rmi" and `image` (an id or the node image's name).
ArgumentList removeImageArgs(std::string_view image);

// "image" "ls" "--quiet" "--no-trunc" "--filter" "dangling=true" "--filter"
// "label=network.orvo.node-installer": the full ids of the images that
// carry the program's label (a build of any of its versions) and that no
// tag names, one a line. An image an older build left without the label is
// not the program's to know.
ArgumentList leftImagesArgs();

// "tag" `imageId` "quillstan-chain:minimal": the node image's name back on
// an image.
ArgumentList tagNodeImageArgs(std::string_view imageId);

// What inspectCommandArgs' answer says of the validator option
// (launchedValidatorOf its list); an answer that is no such list (a failed
// inspect prints nothing) holds no option.
LaunchedValidator validatorFromCommand(std::string_view containerCommand);

// "inspect" "--type" "container" "orvo-node" "orvo-node-previous"
// "--format" "{{.Name}} {{json .Config.Cmd}}": a line for each of the two
// that exists, "/orvo-node [\"--p2p-port\",\"7000\",...]" (a name holds no
// blank, and JSON keeps a line feed of an argument escaped). docker inspect
// fails when either is missing, and still prints the other.
ArgumentList stoppedNodesArgs();

// What that answer says of each container.
struct StoppedNode {
  bool exists = false;
  LaunchedValidator validator;  // as validatorFromCommand reads its line
};
struct StoppedNodes {
  StoppedNode current;   // orvo-node
  StoppedNode previous;  // orvo-node-previous
};
StoppedNodes stoppedNodesFrom(std::string_view text);

// "images" "--quiet" "--no-trunc" "quillstan-chain:minimal": the id of the
// image of that name ("sha256:..."), or nothing when there is none.
ArgumentList nodeImageArgs();

// Docker's own words for why a call of `runQuietApart` failed, as it wrote
// them (not escaped), or an empty text when it gave none. Where they go differs
// by client: Debian's 20.10 writes `docker info`'s connection error on standard
// output after "ERROR:" (and only "errors pretty printing info" on standard
// error), later clients write such lines on standard error, and the current
// ones write the bare reason as the last line of standard error. So: the
// lines that begin with "ERROR:", standard output's then standard error's,
// without that mark and trimmed of white space, joined by "; "; where there
// are none, the last line of standard error that is not blank, trimmed.
std::string dockerReason(const CapturedStreams& call);

// The error of a failed call of `runQuietApart`, with Docker's reason
// (dockerReason), escaped (escapeControls), in parentheses after the
// outcome's text: "exit status 1 (Cannot connect to the Docker daemon ...)".
// The outcome's text alone when Docker gave no reason.
Error dockerFailure(const CapturedStreams& call);

// The two lines both roads end with, for following the node's logs and for
// stopping it ("    Logs:  docker logs -f orvo-node" and "    Stop:  ...").
std::string nodeHints();

// "docker logs orvo-node", shown to the user to look into a silent node.
std::string showLogsCommand();

}  // namespace orvo
