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
  // At most 40 lines of at most 80 columns: one screen. What does not fit
  // (exit statuses, environment, files, refused combinations) is the man
  // page's.
  return R"(Usage: orvo-node-installer [--validator-address ADDRESS]
       orvo-node-installer --update [--validator-address ADDRESS]
       orvo-node-installer --rollback
       orvo-node-installer --status | --json [--max-behind BLOCKS]
                           [--min-free GB]
       orvo-node-installer --watch [--every MINUTES] [--max-behind BLOCKS]
                           [--min-free GB]
       orvo-node-installer --notify [--max-behind BLOCKS] [--min-free GB]
       orvo-node-installer --unwatch

Installs an ORVO node in Docker and starts it, or reports how it is doing.

Options:
  --validator-address ADDRESS  run the node as this validator, with no prompt
  --update                     build the new release and swap it in, keeping
                               the validator, the data and the old node
  --rollback                   go back to the node the last update replaced
  --status                     only report on the node; exit 3 if unhealthy
  --json                       as --status, the report as one JSON object
  --max-behind BLOCKS          blocks behind the network still healthy (30)
  --min-free GB                free GB on the data's disk still healthy (5)
  --watch                      macOS: check now and every 10 minutes, notify
  --every MINUTES              with --watch: minutes between checks (10)
  --unwatch                    remove the agent that --watch set up
  --notify                     the agent's check, once
  -h, --help                   show this text and exit
  --version                    show the version and exit

Examples:
  orvo-node-installer --validator-address 0xYourAddress
      The first install, from the directory that is to hold the node's data.
  orvo-node-installer --status >/dev/null || echo "the node needs a look"
      A scripted check: the exit status is 0 only for a healthy node.
  orvo-node-installer --update
      A new release, from any directory: the old node runs during the build.

Exit statuses, the environment, files and the lock: man orvo-node-installer
)";
}

std::string versionText() {
  return std::string("orvo-node-installer ") + ORVO_VERSION + "\n";
}

}  // namespace orvo
