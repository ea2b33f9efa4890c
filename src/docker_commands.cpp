/*
 * Builds the argument lists this program hands to the docker client, and reads back the few
 * answers it relies on: container facts, launched commands, image tags, container names and
 * Docker's failure reasons. Most functions return a fixed ArgumentList made from the settings'
 * names, ports and paths. ownerLabelArgs is spliced into the build, the data check and the launch,
 * so all three carry the same label; createNodeArgs rewrites runArgs' list instead of repeating
 * it. The readers parse the JSON that Docker's --format templates print, through textsOf and
 * mountSourcesOf, and most reject an unexpected shape outright instead of keeping part of it.
 * kValidatorOption ties the way runArgs writes the validator to the way launchedValidatorOf reads
 * it back.
 */
#include "docker_commands.hpp"

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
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
  // The ^ and $ anchors make the name filter match containerName exactly; without them, any
  // container whose name merely contains it would be listed too.
  return {"ps", "--filter", "name=^" + std::string(containerName) + "$",
          "--format", "{{.Status}}"};
}

ArgumentList buildArgs(const std::string& buildDir, const std::string& idFile) {
  // No cache: the recipe's text never changes, so a cached build would keep
  // the node program downloaded the first time, on every reinstall.
  // The image is the program's as its containers are: by the same label.
  const ArgumentList label = ownerLabelArgs();
  // label.at(0) and label.at(1) are the two arguments ownerLabelArgs returns: "--label" and its
  // key=value.
  return {"build",      "--no-cache",
          "--platform", std::string(nodePlatform),
          "--iidfile",  idFile,
          label.at(0),  label.at(1),
          "-t",         std::string(imageName),
          buildDir};
}

ArgumentList ownerLabelArgs() {
  // The value is programVersion, so each image and container records which version made it;
  // hasOwnerLabel and leftImagesArgs test only the key.
  return {"--label",
          std::string(ownerLabel) + "=" + std::string(programVersion)};
}

ArgumentList removeContainerArgs() {
  return {"rm", "-f", std::string(containerName)};
}

ArgumentList removeStoppedContainerArgs(std::string_view name) {
  return {"rm", std::string(name)};
}

ArgumentList dataCheckArgs(std::string_view image, const std::string& dataDir,
                           std::string_view marker) {
  // cat is the base image's own; nothing of the node program runs.
  ArgumentList args = {"run", "--rm"};
  // Inserted right after "run" "--rm", so the label stays among docker's options, ahead of the
  // image and the file argument given to cat.
  const ArgumentList label = ownerLabelArgs();
  args.insert(args.end(), label.begin(), label.end());
  const ArgumentList rest = {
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
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

Expected<ArgumentList> netFlagsFor(
    Platform platform, const std::function<Expected<bool>()>& isDockerDesktop) {
  // On macOS every engine keeps its containers in a Linux VM, whose host
  // network the Mac cannot reach: only published ports serve there, and
  // the flavour decides nothing.
  bool publish = true;
  // publish starts true for macOS, so isDockerDesktop is called only on other platforms.
  if (platform != Platform::MacOS) {
    const Expected<bool> desktop = isDockerDesktop();
    if (!desktop) {
      // The callback's error is returned as it is, and no flags are produced.
      return desktop.error();
    }
    publish = desktop.value();
  }
  // On an engine other than Docker Desktop, the container shares the host's network, so no -p
  // flags are needed.
  if (!publish) {
    return ArgumentList{"--network", "host"};
  }
  // The peer port is published on every interface of the host, and the RPC port only on 127.0.0.1.
  return ArgumentList{
      "-p", std::string(hostPeerPort) + ":" + std::string(nodePeerPort), "-p",
      // Only this machine may use the node's JSON-RPC: nothing checks
      // who calls it. Peers must reach the peer port.
      "127.0.0.1:" + std::string(rpcPort) + ":" + std::string(rpcPort)};
}

ArgumentList runArgs(const NodeChoices& choices, const std::string& dataDir) {
  // The order matters: docker's options come before imageName, and everything after it goes to the
  // node program. createNodeArgs relies on "run" and "-d" being the first two arguments.
  ArgumentList args = {"run",        "-d",
                       "--platform", std::string(nodePlatform),
                       "--name",     std::string(containerName)};
  // The netFlags from netFlagsFor go right after the name, among docker's own options.
  args.insert(args.end(), choices.netFlags.begin(), choices.netFlags.end());
  const ArgumentList label = ownerLabelArgs();
  const ArgumentList rest = {"--restart",
                             "unless-stopped",
                             "--stop-timeout",
                             std::string(nodeStopTimeout),
                             label[0],
                             label[1],
                             "--log-opt",
                             "max-size=" + std::string(logFileSize),
                             "--log-opt",
                             "max-file=" + std::string(logFiles),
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
  // The validator pair is added last and only when an address is set; launchedValidatorOf reads
  // the argument that follows the option.
  if (!choices.validatorAddress.empty()) {
    args.emplace_back(kValidatorOption);
    args.push_back(choices.validatorAddress);
  }
  return args;
}

ArgumentList stoppedStatusArgs() {
  return {"ps",       "-a",
          "--filter", "name=^" + std::string(containerName) + "$",
          "--format", "{{.Status}}"};
}

ArgumentList inspectCommandArgs() {
  // A container only: an image of the same name would answer too.
  return {"inspect",   "--type",
          "container", std::string(containerName),
          "--format",  "{{json .Config.Cmd}}"};
}

ArgumentList nodeContainersArgs() {
  return {"ps",       "-a",
          "--filter", "name=^" + std::string(containerName) + "$",
          "--filter", "name=^" + std::string(previousContainerName) + "$",
          "--format", "{{.Names}}"};
}

NodeContainers nodeContainersFrom(std::string_view names) {
  NodeContainers found;
  // A flag becomes true once any field equals the name and never goes back. Empty input leaves
  // both false, and repeated names change nothing.
  for (const std::string_view name : splitFields(names)) {
    found.current = found.current || name == containerName;
    found.previous = found.previous || name == previousContainerName;
  }
  return found;
}

ArgumentList containerFactsArgs(std::string_view name) {
  // A single name is wrapped in a one-element list and handled by the overload for several names.
  return containerFactsArgs(ArgumentList{std::string(name)});
}

namespace {

// Docker's template language writes each value as JSON; the text around
// the values makes them one object.
constexpr std::string_view kFactsFormat =
    R"({"command":{{json .Config.Cmd}},"binds":{{json .HostConfig.Binds}},)"
    R"("status":{{json .State.Status}},"restarts":{{json .RestartCount}},)"
    R"("image":{{json .Image}},"id":{{json .Id}},"name":{{json .Name}},)"
    R"("imageName":{{json .Config.Image}},"labels":{{json .Config.Labels}},)"
    R"("entrypoint":{{json .Config.Entrypoint}})";

ArgumentList inspectContainersArgs(const ArgumentList& names,
                                   std::string_view format) {
  // The names sit between "container" and "--format"; docker inspect prints one formatted line for
  // each, in the same order.
  ArgumentList args = {"inspect", "--type", "container"};
  args.insert(args.end(), names.begin(), names.end());
  args.emplace_back("--format");
  args.emplace_back(format);
  return args;
}

}  // namespace

ArgumentList containerFactsArgs(const ArgumentList& names) {
  // kFactsFormat leaves its object open, so each caller closes it. Here a bare "}" closes it;
  // activeContainerFactsArgs first adds a "mounts" member.
  return inspectContainersArgs(names, std::string(kFactsFormat) + "}");
}

ArgumentList activeContainersArgs() {
  // "-q" with "--no-trunc" prints full ids. Docker matches any of the repeated status filters, so
  // exited and created containers are left out.
  return {"ps",       "-a",
          "-q",       "--no-trunc",
          "--filter", "status=running",
          "--filter", "status=restarting",
          "--filter", "status=paused"};
}

ArgumentList activeContainerFactsArgs(const ArgumentList& ids) {
  return inspectContainersArgs(
      ids, std::string(kFactsFormat) + R"(,"mounts":{{json .Mounts}}})");
}

namespace {

// The texts of a JSON list; null is an empty list.
Expected<ArgumentList> textsOf(const boost::json::value* list) {
  ArgumentList texts;
  // A null pointer means the member was missing; a JSON null is what Docker prints for an empty
  // list, such as the Binds of a container with no -v. Both give an empty list.
  if (list == nullptr || list->is_null()) {
    return texts;
  }
  if (!list->is_array()) {
    return Error{"not a list"};
  }
  // One element that is not a string fails the whole list; no partial list is returned.
  for (const boost::json::value& text : list->as_array()) {
    if (!text.is_string()) {
      return Error{"not a list of texts"};
    }
    texts.emplace_back(text.as_string());
  }
  return texts;
}

// The host paths of a container's bindings and the names of its volumes,
// from Docker's .Mounts; none when `mounts` is missing (asked without
// them) or null. An error when it is no list of mounts.
Expected<ArgumentList> mountSourcesOf(const boost::json::value* mounts) {
  ArgumentList sources;
  if (mounts == nullptr || mounts->is_null()) {
    return sources;
  }
  if (!mounts->is_array()) {
    return Error{"not a list"};
  }
  for (const boost::json::value& mount : mounts->as_array()) {
    const boost::json::object* fields = mount.if_object();
    const boost::json::value* type =
        fields != nullptr ? fields->if_contains("Type") : nullptr;
    if (type == nullptr || !type->is_string()) {
      return Error{"not a list of mounts"};
    }
    // A bind is known by its host path (Source) and a volume by its Name; any other type gets an
    // empty key and is skipped.
    const std::string_view key = type->as_string() == "bind"     ? "Source"
                                 : type->as_string() == "volume" ? "Name"
                                                                 : "";
    if (key.empty()) {
      continue;  // a tmpfs, a pipe: nothing of the host's
    }
    // fields is not null here, because type was found in it.
    const boost::json::value* source = fields->if_contains(key);
    if (source == nullptr || !source->is_string()) {
      return Error{"not a list of mounts"};
    }
    sources.emplace_back(source->as_string());
  }
  return sources;
}

}  // namespace

Expected<ContainerFacts> containerFactsFrom(std::string_view text) {
  boost::system::error_code error;
  // A parse failure is not returned on its own: object stays null, so every member lookup gives
  // null and the check below reports the whole text.
  const boost::json::value facts = boost::json::parse(text, error);
  const boost::json::object* object = error ? nullptr : facts.if_object();
  const auto member = [&](std::string_view key) {
    return object != nullptr ? object->if_contains(key) : nullptr;
  };
  const boost::json::value* status = member("status");
  const boost::json::value* restarts = member("restarts");
  const boost::json::value* image = member("image");
  const boost::json::value* id = member("id");
  const boost::json::value* name = member("name");
  const boost::json::value* launchedImage = member("imageName");
  const boost::json::value* labels = member("labels");
  // These readers run before the check: a missing list becomes an empty one, and only a wrong type
  // fails. The scalar members, by contrast, must be present.
  Expected<ArgumentList> command = textsOf(member("command"));
  Expected<ArgumentList> binds = textsOf(member("binds"));
  // Docker writes a single entrypoint as a list too; null is none.
  Expected<ArgumentList> entrypoint = textsOf(member("entrypoint"));
  Expected<ArgumentList> mounts = mountSourcesOf(member("mounts"));
  // labels must be present but may be null (a container without labels); restarts must fit in an
  // int64.
  if (status == nullptr || !status->is_string() || restarts == nullptr ||
      !restarts->is_int64() || image == nullptr || !image->is_string() ||
      id == nullptr || !id->is_string() || name == nullptr ||
      !name->is_string() || launchedImage == nullptr ||
      !launchedImage->is_string() || labels == nullptr ||
      !(labels->is_null() || labels->is_object()) || !command || !binds ||
      !entrypoint || !mounts) {
    // The raw answer is escaped before it goes into the error text.
    return Error{"docker inspect gave no container's facts: " +
                 escapeControls(text)};
  }
  ContainerFacts found;
  found.command = std::move(command).value();
  found.binds = std::move(binds).value();
  found.status = status->as_string();
  // The state is read from the word once, here; Other covers any word containerStateOf does not
  // know.
  found.state = containerStateOf(found.status);
  found.restartCount = restarts->as_int64();
  found.image = image->as_string();
  found.id = id->as_string();
  // Docker writes the name with a "/" before it.
  const std::string_view named = name->as_string();
  // For example, "/orvo-node" becomes "orvo-node"; a name without the slash is kept as it is.
  found.name = named.starts_with('/') ? named.substr(1) : named;
  found.imageName = launchedImage->as_string();
  // Only the key is checked, so a label written by any program version counts.
  found.hasOwnerLabel =
      labels->is_object() && labels->as_object().contains(ownerLabel);
  found.entrypoint = std::move(entrypoint).value();
  found.mountSources = std::move(mounts).value();
  return found;
}

ContainerState containerStateOf(std::string_view status) {
  struct StateWord {
    std::string_view word;
    ContainerState state;
  };
  static constexpr std::array kWords = {
      StateWord{"created", ContainerState::Created},
      StateWord{"running", ContainerState::Running},
      StateWord{"paused", ContainerState::Paused},
      StateWord{"restarting", ContainerState::Restarting},
      StateWord{"removing", ContainerState::Removing},
      StateWord{"exited", ContainerState::Exited},
      StateWord{"dead", ContainerState::Dead},
  };
  // Exact, case-sensitive comparison; an empty or unknown status gives Other.
  for (const StateWord& entry : kWords) {
    if (entry.word == status) {
      return entry.state;
    }
  }
  return ContainerState::Other;
}

bool isOwnContainer(const ContainerFacts& facts) {
  // The fallback needs both a data binding and an entrypoint that is exactly one element equal to
  // nodeProgramPath.
  return facts.hasOwnerLabel ||
         (dataBindingOf(facts.binds).has_value() &&
          facts.entrypoint == ArgumentList{std::string(nodeProgramPath)});
}

Expected<ArgumentList> commandFrom(std::string_view json) {
  boost::system::error_code error;
  const boost::json::value list = boost::json::parse(json, error);
  if (error) {
    return Error{"not JSON"};
  }
  // A JSON null gives an empty list; an object or a number gives "not a list".
  return textsOf(&list);
}

LaunchedValidator launchedValidatorOf(const ArgumentList& command) {
  LaunchedValidator launched;
  // Only the first occurrence counts. If the option is last, for example [...,
  // "--validator-address"], hasOption is true and address stays empty.
  const auto option =
      std::find(command.begin(), command.end(), kValidatorOption);
  launched.hasOption = option != command.end();
  if (launched.hasOption && option + 1 != command.end()) {
    launched.address = *(option + 1);
  }
  return launched;
}

std::optional<std::string> validatorOf(const ArgumentList& command) {
  return launchedValidatorOf(command).address;
}

std::optional<std::string> dataBindingOf(const ArgumentList& binds) {
  // Built by appending: GCC 12 at -O2 takes ":" + std::string(...) for an
  // overlapping copy and warns (-Wrestrict).
  std::string target(":");
  // target is ":" plus containerDataPath; a bind matches when it ends with target and has
  // something before it.
  target += containerDataPath;
  for (const std::string& bind : binds) {
    // The first matching bind wins. For "/Users/me/node/data:/data", the result is the part before
    // ":/data". A bind with anything after the container path does not match.
    if (bind.size() > target.size() && bind.ends_with(target)) {
      return bind.substr(0, bind.size() - target.size());
    }
  }
  return std::nullopt;
}

// The node is stopped with the same nodeStopTimeout that runArgs gives it.
ArgumentList stopNodeArgs() { return stopContainerArgs(containerName); }

ArgumentList stopContainerArgs(std::string_view name) {
  return {"stop", "-t", std::string(nodeStopTimeout), std::string(name)};
}

ArgumentList unpauseContainerArgs(std::string_view name) {
  return {"unpause", std::string(name)};
}

ArgumentList createNodeArgs(const NodeChoices& choices,
                            const std::string& dataDir) {
  ArgumentList args = runArgs(choices, dataDir);
  // runArgs begins "run" "-d" ... "--name" "orvo-node".
  // "-d" becomes "create" in place, and "run" goes: no insertion at the
  // front, which GCC 12's -Wnull-dereference misreads in a Release build.
  args[1] = "create";
  args.erase(args.begin());
  // runArgs has one "--name", among docker's options before the image, so this finds the
  // container's own name.
  const auto name = std::find(args.begin(), args.end(), "--name");
  if (name != args.end() && name + 1 != args.end()) {
    *(name + 1) = std::string(newContainerName);
  }
  return args;
}

ArgumentList programContainersArgs() {
  ArgumentList args = {"ps", "-a"};
  // Docker lists a container that matches any of these four anchored name filters.
  for (const std::string_view name : {containerName, previousContainerName,
                                      newContainerName, asideContainerName}) {
    args.emplace_back("--filter");
    args.push_back("name=^" + std::string(name) + "$");
  }
  args.emplace_back("--format");
  args.emplace_back("{{.Names}}");
  return args;
}

ArgumentList imageByIdArgs(std::string_view imageId) {
  return {"image", "inspect", "--format", "{{.Id}}", std::string(imageId)};
}

ArgumentList imageTagsArgs(std::string_view imageId) {
  return {"image", "inspect", "--format", "{{json .RepoTags}}",
          std::string(imageId)};
}

Expected<std::vector<std::string>> imageTagsFrom(std::string_view answer) {
  // The answer is trimmed first, because the line feed after the JSON is part of it. JSON null
  // gives no tags.
  const Expected<ArgumentList> tags = commandFrom(trimWhiteSpace(answer));
  if (!tags) {
    return Error{"the image's tags are no list: " + tags.error().text};
  }
  return tags.value();
}

bool isNodeImageTag(std::string_view tag) {
  const std::string name(imageName);
  // For a name "foo", both "foo" and "foo:latest" match; a name that already has a tag must match
  // exactly.
  return tag == name ||
         (name.find(':') == std::string::npos && tag == name + ":latest");
}

ArgumentList renameContainerArgs(std::string_view from, std::string_view to) {
  return {"rename", std::string(from), std::string(to)};
}

ArgumentList startContainerArgs(std::string_view name) {
  return {"start", std::string(name)};
}

ArgumentList removeImageArgs(std::string_view image) {
  return {"rmi", std::string(image)};
}

ArgumentList leftImagesArgs() {
  // Filters on different keys must all hold: dangling and labelled with ownerLabel.
  return {"image",    "ls",
          "--quiet",  "--no-trunc",
          "--filter", "dangling=true",
          "--filter", "label=" + std::string(ownerLabel)};
}

ArgumentList tagNodeImageArgs(std::string_view imageId) {
  return {"tag", std::string(imageId), std::string(imageName)};
}

LaunchedValidator validatorFromCommand(std::string_view containerCommand) {
  const Expected<ArgumentList> command = commandFrom(containerCommand);
  // An answer that is not a JSON list of texts, an empty one included, gives a LaunchedValidator
  // without the option.
  return command ? launchedValidatorOf(command.value()) : LaunchedValidator{};
}

std::string dockerReason(const CapturedStreams& call) {
  constexpr std::string_view kErrorMark = "ERROR:";
  std::string marked;
  std::string_view lastOfErr;
  // lastOfErr points into call.err and is copied into a string before the function returns.
  const auto readLines = [&](std::string_view stream, bool isErr) {
    for (const std::string_view whole : splitLines(stream)) {
      const std::string_view line = trimWhiteSpace(whole);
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
  // For example, standard error "warning\nCannot connect\n" with no "ERROR:" line gives "Cannot
  // connect"; any "ERROR:" line, from either stream, takes priority over that.
  return marked.empty() ? std::string(lastOfErr) : marked;
}

Error dockerFailure(const CapturedStreams& call) {
  // A successful outcome adds no text of its own, so only the reason in parentheses can appear.
  std::string text = call.outcome ? "" : call.outcome.error().text;
  const std::string reason = dockerReason(call);
  if (!reason.empty()) {
    text += " (" + escapeControls(reason) + ")";
  }
  return Error{text};
}

ArgumentList stoppedNodesArgs() {
  return {"inspect",
          "--type",
          "container",
          std::string(containerName),
          std::string(previousContainerName),
          "--format",
          "{{.Name}} {{json .Config.Cmd}}"};
}

StoppedNodes stoppedNodesFrom(std::string_view text) {
  StoppedNodes nodes;
  for (const std::string_view line : splitLines(text)) {
    // A line with no blank is all name, and its empty command reads as no option.
    const std::size_t blank = line.find(' ');
    std::string_view name = line.substr(0, blank);
    const std::string_view command =
        blank == std::string_view::npos ? "" : line.substr(blank + 1);
    // Docker names a container with a leading slash.
    StoppedNode* node = nullptr;
    // A name without Docker's leading slash matches neither container.
    if (name.starts_with('/')) {
      name.remove_prefix(1);
      if (name == containerName) {
        node = &nodes.current;
      } else if (name == previousContainerName) {
        node = &nodes.previous;
      }
    }
    // Only the first line for each container counts; later lines with the same name are ignored.
    if (node != nullptr && !node->exists) {
      node->exists = true;
      node->validator = validatorFromCommand(command);
    }
  }
  return nodes;
}

ArgumentList nodeImageArgs() {
  // With a reference given, "images --quiet --no-trunc" prints only the full id of that image, or
  // nothing.
  return {"images", "--quiet", "--no-trunc", std::string(imageName)};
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
