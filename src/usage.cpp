#include "usage.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "console.hpp"
#include "settings.hpp"
#include "white_space.hpp"

namespace orvo {

namespace {

// The options whose value is the next argument.
constexpr std::string_view validatorAddressOption = "--validator-address";
constexpr std::string_view maxBehindOption = "--max-behind";
constexpr std::string_view minFreeOption = "--min-free";
constexpr std::string_view everyOption = "--every";
// The longest --every: a day.
constexpr int everyMinutesLimit = 1440;

// The options that answer a question and run nothing. The first of them
// counts, whatever else the command line holds.
struct Question {
  std::string_view option;
  Request request;
};
constexpr std::array<Question, 3> questions = {{
    {"--help", Request::ShowHelp},
    {"-h", Request::ShowHelp},
    {"--version", Request::ShowVersion},
}};

// The roads, the strongest first. The strongest one the command line asks
// for is taken, and each other option given must be one that it takes
// along; else the command line is refused. A new road is a row: the option
// that asks for it and those it stands with (none for a road that stands
// alone).
struct Road {
  Request request;
  std::string_view option;  // empty: the road of no option, the last row
  std::array<std::string_view, 4> alongside;
};
constexpr std::array<Road, 8> roads = {{
    {Request::Watch, "--watch", {everyOption, maxBehindOption, minFreeOption}},
    {Request::Unwatch, "--unwatch", {}},
    {Request::Notify, "--notify", {maxBehindOption, minFreeOption}},
    {Request::Rollback, "--rollback", {}},
    {Request::Update, "--update", {validatorAddressOption}},
    {Request::ReportStatusJson,
     "--json",
     {"--status", validatorAddressOption, maxBehindOption, minFreeOption}},
    {Request::ReportStatus,
     "--status",
     {validatorAddressOption, maxBehindOption, minFreeOption}},
    {Request::Run, "", {validatorAddressOption}},
}};

bool isOption(std::string_view argument) {
  return argument == validatorAddressOption || argument == maxBehindOption ||
         argument == minFreeOption || argument == everyOption ||
         std::any_of(roads.begin(), roads.end(),
                     [&](const Road& road) {
                       return !road.option.empty() && road.option == argument;
                     }) ||
         std::any_of(questions.begin(), questions.end(),
                     [&](const Question& question) {
                       return question.option == argument;
                     });
}

std::string refusalOf(std::string_view argument) {
  // The form many tools take: say which one this program does.
  const std::string_view form =
      argument.starts_with(std::string(validatorAddressOption) + "=")
          ? "; write --validator-address ADDRESS"
          : "";
  return format("unknown argument \"%s\"%s (see orvo-node-installer --help)",
                escapeControls(argument), form);
}

// The tolerance --max-behind gives: a decimal number of blocks, digits
// alone (no sign, blank or exponent), at most maxBehindLimit.
Expected<std::uint64_t> maxBehindFrom(std::string_view value) {
  std::uint64_t blocks = 0;
  bool valid = !value.empty();
  for (const char c : value) {
    if (c < '0' || c > '9' || blocks > maxBehindLimit) {
      valid = false;
      break;
    }
    blocks = blocks * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (!valid || blocks > maxBehindLimit) {
    return Error{
        format("%s takes a number of blocks from 0 to %s, not \"%s\" (see "
               "orvo-node-installer --help)",
               maxBehindOption, std::to_string(maxBehindLimit),
               escapeControls(value))};
  }
  return blocks;
}

// The floor --min-free gives: a decimal number of GB, digits alone, at
// most minFreeLimitGigabytes.
Expected<std::uint64_t> minFreeFrom(std::string_view value) {
  std::uint64_t gigabytes = 0;
  bool valid = !value.empty();
  for (const char c : value) {
    if (c < '0' || c > '9' || gigabytes > minFreeLimitGigabytes) {
      valid = false;
      break;
    }
    gigabytes = gigabytes * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (!valid || gigabytes > minFreeLimitGigabytes) {
    return Error{
        format("%s takes a whole number of GB from 0 to %s, not \"%s\" (see "
               "orvo-node-installer --help)",
               minFreeOption, std::to_string(minFreeLimitGigabytes),
               escapeControls(value))};
  }
  return gigabytes;
}

// The minutes of --every: a decimal number, digits alone, from 1 to
// everyMinutesLimit.
Expected<int> everyMinutesFrom(std::string_view value) {
  int minutes = 0;
  bool valid = !value.empty();
  for (const char c : value) {
    if (c < '0' || c > '9' || minutes > everyMinutesLimit) {
      valid = false;
      break;
    }
    minutes = minutes * 10 + (c - '0');
  }
  if (!valid || minutes < 1 || minutes > everyMinutesLimit) {
    return Error{format(
        "%s takes whole minutes from 1 to %s, not \"%s\" (see "
        "orvo-node-installer --help)",
        everyOption, std::to_string(everyMinutesLimit), escapeControls(value))};
  }
  return minutes;
}

// The refusal of `option` on a road that does not take it. The road of no
// option names the roads that do.
std::string refusalOnRoad(const Road& road, std::string_view option) {
  if (!road.option.empty()) {
    return format("%s cannot be used with %s (see orvo-node-installer --help)",
                  road.option, option);
  }
  std::vector<std::string_view> takers;
  for (const Road& other : roads) {
    if (std::find(other.alongside.begin(), other.alongside.end(), option) !=
        other.alongside.end()) {
      takers.push_back(other.option);
    }
  }
  // "--a", "--a or --b", "--a, --b or --c".
  std::string named;
  for (std::size_t i = 0; i < takers.size(); ++i) {
    named += i == 0 ? "" : i + 1 == takers.size() ? " or " : ", ";
    named += takers[i];
  }
  return format("%s is used only with %s (see orvo-node-installer --help)",
                option, named);
}

// Whether args[i] is the value of the option before it.
bool isValue(const std::vector<std::string>& args, std::size_t i) {
  return i > 0 && (args[i - 1] == validatorAddressOption ||
                   args[i - 1] == maxBehindOption ||
                   args[i - 1] == minFreeOption || args[i - 1] == everyOption);
}

// The question args[i] asks, when it is one and no option's value.
std::optional<Request> questionAsked(const std::vector<std::string>& args,
                                     std::size_t i) {
  if (isValue(args, i)) {
    return std::nullopt;
  }
  for (const Question& question : questions) {
    if (args[i] == question.option) {
      return question.request;
    }
  }
  return std::nullopt;
}

// An option without an address is what `--validator-address "$ADDR"`
// becomes when ADDR is unset or empty. Taken for no option, it would
// install a node that only syncs, with no word to a script whose input is
// closed.
std::string noAddressRefusal() {
  return format(
      "%s needs an address; without the option the node only syncs (see "
      "orvo-node-installer --help)",
      validatorAddressOption);
}

// Reads `value`, the argument after `option`, into `line`; the refusal of a
// value the option does not take.
std::optional<std::string> readValue(std::string_view option,
                                     const std::string& value,
                                     CommandLine& line) {
  if (option == validatorAddressOption) {
    if (trimWhiteSpace(value).empty()) {
      return noAddressRefusal();
    }
    line.validatorAddress = value;
    return std::nullopt;
  }
  if (option == everyOption) {
    const Expected<int> minutes = everyMinutesFrom(value);
    if (!minutes) {
      return minutes.error().text;
    }
    line.watchEveryMinutes = minutes.value();
    return std::nullopt;
  }
  if (option == minFreeOption) {
    const Expected<std::uint64_t> gigabytes = minFreeFrom(value);
    if (!gigabytes) {
      return gigabytes.error().text;
    }
    line.minFreeGigabytes = gigabytes.value();
    return std::nullopt;
  }
  const Expected<std::uint64_t> blocks = maxBehindFrom(value);
  if (!blocks) {
    return blocks.error().text;
  }
  line.maxBehind = blocks.value();
  return std::nullopt;
}

// The refusal of `option` given last, without the value it takes; none for
// an option that takes no value.
std::optional<std::string> missingValue(std::string_view option) {
  if (option == validatorAddressOption) {
    return noAddressRefusal();
  }
  const std::string_view what = option == maxBehindOption ? "blocks"
                                : option == minFreeOption ? "GB"
                                : option == everyOption   ? "minutes"
                                                          : "";
  if (what.empty()) {
    return std::nullopt;
  }
  return format("%s needs a number of %s (see orvo-node-installer --help)",
                option, what);
}

// Reads args[i], which asks no question: an option's value into `line`, an
// option into `given` (once). The refusal of it, when it is neither or a
// value the option does not take.
std::optional<std::string> readArgument(const std::vector<std::string>& args,
                                        std::size_t i, CommandLine& line,
                                        std::vector<std::string_view>& given) {
  const std::string& argument = args[i];
  if (isValue(args, i)) {
    return readValue(args[i - 1], argument, line);
  }
  if (!isOption(argument)) {
    return refusalOf(argument);
  }
  if (i + 1 == args.size()) {
    if (std::optional<std::string> refusal = missingValue(argument)) {
      return refusal;
    }
  }
  if (std::find(given.begin(), given.end(), argument) == given.end()) {
    given.emplace_back(argument);
  }
  return std::nullopt;
}

}  // namespace

Expected<CommandLine> readCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  // The first argument refused for itself: no option, or a value that is
  // not one.
  std::optional<std::string> refusal;
  std::vector<std::string_view> given;  // each option once, in order
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (const std::optional<Request> asked = questionAsked(args, i)) {
      line.request = *asked;
      return line;
    }
    std::optional<std::string> refused = readArgument(args, i, line, given);
    if (refused && !refusal) {
      refusal = std::move(refused);
    }
  }
  if (refusal) {
    return Error{*refusal};
  }
  // libc++ 14 has no ranges algorithms yet: the iterator forms serve both.
  const Road& road =
      *std::find_if(roads.begin(), roads.end(), [&](const Road& candidate) {
        return candidate.option.empty() ||
               std::find(given.begin(), given.end(), candidate.option) !=
                   given.end();
      });
  for (const std::string_view option : given) {
    if (option != road.option &&
        std::find(road.alongside.begin(), road.alongside.end(), option) ==
            road.alongside.end()) {
      return Error{refusalOnRoad(road, option)};
    }
  }
  line.request = road.request;
  line.maxBehindGiven =
      std::find(given.begin(), given.end(), maxBehindOption) != given.end();
  line.minFreeGiven =
      std::find(given.begin(), given.end(), minFreeOption) != given.end();
  return line;
}

std::string usageText() {
  return "Usage: orvo-node-installer [--validator-address ADDRESS]\n"
         "       orvo-node-installer --update [--validator-address ADDRESS]\n"
         "       orvo-node-installer --rollback\n"
         "       orvo-node-installer --status | --json [--max-behind BLOCKS]\n"
         "       orvo-node-installer --watch [--every MINUTES] [--max-behind "
         "BLOCKS]\n"
         "       orvo-node-installer --notify [--max-behind BLOCKS] | "
         "--unwatch\n"
         "\n"
         "Gets an ORVO node running in Docker on this machine, or reports how "
         "it is doing.\n"
         "\n"
         "  When no 'orvo-node' container runs, it installs and starts the "
         "node:\n"
         "  checks Docker (starting the engine docker points at if needed), "
         "asks\n"
         "  whether to run as a validator, builds the node image, checks that "
         "the\n"
         "  engine sees ./data, replaces any old container and waits for the "
         "node's\n"
         "  JSON-RPC on port 8000.\n"
         "  When the container runs, it prints a status report: container, "
         "RPC\n"
         "  height, validator, and whether the node is in sync with the "
         "network.\n"
         "  With --update, it updates the node, running or stopped, in place; "
         "with\n"
         "  --rollback, it goes back to the node the last update replaced.\n"
         "\n"
         "Options:\n"
         "  --validator-address ADDRESS  run the node as this validator (no "
         "prompt)\n"
         "  --update                     build the new node while the old one "
         "runs,\n"
         "                               keeping its validator and data "
         "directory,\n"
         "                               then swap them; the old node is kept "
         "stopped\n"
         "                               as 'orvo-node-previous', and put back "
         "by\n"
         "                               itself when the new one fails or "
         "starts\n"
         "                               over below half the old height; the "
         "new\n"
         "                               node's height is watched for up to "
         "two\n"
         "                               minutes\n"
         "  --rollback                   start 'orvo-node-previous' again as\n"
         "                               'orvo-node'; the current node is "
         "moved\n"
         "                               aside until then, and removed with "
         "its\n"
         "                               image only once the other runs (the "
         "data\n"
         "                               directory stays)\n"
         "  --status                     only report how the node is doing; "
         "never\n"
         "                               installs, prompts or starts anything\n"
         "  --json                       as --status, the report as one JSON "
         "object\n"
         "                               on one line (keys: see the man page)\n"
         "  --max-behind BLOCKS          how many blocks behind the live "
         "network the\n"
         "                               node may be and still be healthy "
         "(default 30;\n"
         "                               0 to 1000000000), for --status or "
         "--json and\n"
         "                               for --watch or --notify\n"
         "  --min-free GB                the free space the data's disk must "
         "keep for the\n"
         "                               node to be healthy (default 5; 0 to "
         "100000),\n"
         "                               with the same options as "
         "--max-behind\n"
         "  --watch                      macOS: a launchd agent that checks "
         "the "
         "node\n"
         "                               every few minutes and at login, and "
         "tells you\n"
         "                               in Notification Center when it needs "
         "a look\n"
         "                               and when it is well again\n"
         "  --every MINUTES              with --watch: the minutes between "
         "checks\n"
         "                               (default 10; 1 to 1440)\n"
         "  --unwatch                    remove that agent\n"
         "  --notify                     the agent's check, once: a line in "
         "its "
         "log, and\n"
         "                               a notification when the health "
         "changed; a\n"
         "                               node too far behind but closer than "
         "at the\n"
         "                               check before is catching up (after a "
         "wake,\n"
         "                               say) and counts as healthy, for up "
         "to an hour\n"
         "  -h, --help                   show this text and exit\n"
         "  --version                    show the version and exit\n"
         "\n"
         "Any other argument, --validator-address=ADDRESS among them, is "
         "refused\n"
         "before anything is run, and so are --update with --status or --json "
         "and\n"
         "--rollback with any other option, and --validator-address without "
         "an\n"
         "address (last, empty or blank). --validator-address is ignored "
         "with\n"
         "--status or --json, and while the node runs: use --update\n"
         "--validator-address ADDRESS to change it. An update or rollback "
         "that was\n"
         "interrupted leaves a record in the state directory: the same "
         "option\n"
         "finishes it, the other undoes it, and the installer without either "
         "says\n"
         "so and touches nothing.\n"
         "\n"
         "At the validator prompt, an empty answer or closed input "
         "(</dev/null)\n"
         "means the node only syncs. The node keeps its state in ./data, under "
         "the\n"
         "directory the installer is started from; --update keeps the "
         "directory the\n"
         "node has, wherever it is started.\n"
         "\n"
         "All messages go to standard output. Exit status: 0 when done "
         "(whatever\n"
         "the report shows), 1 on a failure, 2 for a refused argument. Nothing "
         "is\n"
         "built or replaced while docker ps or docker info fails, or while "
         "the\n"
         "temporary location (TMPDIR) or the data directory, or a "
         "directory above\n"
         "either, is owned by someone other than you or root, or writable "
         "by others\n"
         "without being a sticky directory owned by root.\n"
         "One run at a time: the install, --update and --rollback hold a "
         "lock in\n"
         "the state directory (~/Library/Application "
         "Support/orvo-node-installer,\n"
         "elsewhere ${XDG_STATE_HOME:-~/.local/state}/orvo-node-installer), "
         "and a\n"
         "second run exits 1 at once, touching nothing.\n"
         "With --status or --json: 0 when the container runs, its JSON-RPC\n"
         "answers and the node is at most --max-behind blocks behind the live\n"
         "network (not judged when the live network or a height cannot be "
         "read),\n"
         "3 otherwise (no Docker, the engine down, docker ps failing, no "
         "container,\n"
         "no RPC answer, too far behind); with --json, 1 when the object "
         "could\n"
         "not be written whole. With --update: 1 also when there is no node "
         "to\n"
         "update, when the new node failed (the old one then runs again as "
         "it\n"
         "did), or when it is kept but did not show that it keeps up "
         "(--rollback\n"
         "goes back). Both leave alone, with exit status 1, a container "
         "under\n"
         "either name that this program did not launch.\n"
         "With --rollback: 1 also when there is nothing to go back to,\n"
         "or when the previous node does not run or does not keep up. With "
         "--notify:\n"
         "as --status, or 1 when its log or record cannot be kept. --watch,\n"
         "--unwatch and --notify exit 1 elsewhere than macOS, and with HOME "
         "unset.\n"
         "\n"
         "Environment: PATH finds docker (the first entry that holds it must "
         "be\n"
         "absolute); DOCKER_HOST and DOCKER_CONTEXT go on to docker and choose "
         "the\n"
         "engine; TMPDIR holds the image recipe; ./data follows PWD; the "
         "proxy\n"
         "variables serve the public host, never 127.0.0.1, and not the "
         "image's\n"
         "build, which takes the engine's own proxy settings. See man\n"
         "orvo-node-installer.\n";
}

std::string versionText() {
  return std::string("orvo-node-installer ") + ORVO_VERSION + "\n";
}

}  // namespace orvo
