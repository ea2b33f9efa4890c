#pragma once

// The command line: what it asks for (the two questions a command-line tool
// answers without doing anything else, --help or -h and --version; a check
// of the node that only reads, --status, its facts as JSON with --json; an
// update in place, --update, and the way back, --rollback; or a run), the
// one option of a run and of an update, "--validator-address ADDRESS", and
// the check's tolerance, "--max-behind BLOCKS".
// Anything else is a usage error, which touches nothing.

#include <cstdint>
#include <string>
#include <vector>

#include "expected.hpp"
#include "settings.hpp"

namespace orvo {

// What the command line asks for: one road of the program each.
enum class Request {
  Run,  // install, or report when the node runs
  ShowHelp,
  ShowVersion,
  ReportStatus,      // --status: the status report alone
  ReportStatusJson,  // --json: the same checks, the facts as JSON
  Update,            // --update: the node updated in place
  Rollback,          // --rollback: the node before the last update again
  Watch,             // --watch: a launchd agent that runs --notify (macOS)
  Unwatch,           // --unwatch: that agent removed again
  Notify,            // --notify: one check, and a notification on a change
};

struct CommandLine {
  Request request = Request::Run;
  std::string validatorAddress;  // empty when none was given (never blank)
  // How many blocks behind the live network the node may be and still
  // count as healthy (--max-behind BLOCKS).
  std::uint64_t maxBehind = defaultMaxBehind;
  // Whether --max-behind was given: the watch's agent then passes it on.
  bool maxBehindGiven = false;
  // The floor of free space on the data's disk, in GB (--min-free GB), and
  // whether it was given, for the agent as --max-behind.
  std::uint64_t minFreeGigabytes = defaultMinFreeGigabytes;
  bool minFreeGiven = false;
  // --every: minutes between the watch's checks, from 1 to 1,440.
  int watchEveryMinutes = 10;
};

// The exit status of a command line that is refused, as command-line tools
// have it.
inline constexpr int usageErrorStatus = 2;

// Reads the command line (without the program name). An argument right
// after "--validator-address" is that option's value, unchanged, whatever it
// holds (another option, the option itself); the last value counts. The
// option as the last argument, or with a value that is empty or white space
// alone, is refused: leaving it out is how a node that only syncs is asked
// for. Of the other
// arguments, the first that is "--help", "-h" or "--version" as a whole
// decides the request, whatever else stands there; else every one must be
// an option, and "--json" (which implies "--status") wins over "--status".
// "--validator-address" is accepted with both and not used. "--update"
// stands with "--validator-address" only, "--rollback" alone. "--watch"
// stands with "--every MINUTES" (its value the next argument, a decimal
// from 1 to 1,440, the last one counting), "--max-behind" and "--min-free",
// "--notify" with "--max-behind" and "--min-free", and "--unwatch" alone.
//
// "--max-behind BLOCKS" stands with "--status", "--json", "--watch" and
// "--notify" only; its value,
// the next argument, must be a decimal from 0 to maxBehindLimit (digits
// alone), and the last one counts. "--min-free GB" stands with the same
// roads, its value a decimal from 0 to minFreeLimitGigabytes, the last one
// counting.
//
// The error is the one line that tells the user what was wrong (without a
// line feed): the first argument that is no option or a value that is
// refused, escaped, or else an option that the road asked for does not
// stand with ("--update" and "--status", say).
Expected<CommandLine> readCommandLine(const std::vector<std::string>& args);

// The usage text printed for --help.
std::string usageText();

// "orvo-node-installer <version>" and a line feed.
std::string versionText();

}  // namespace orvo
