#pragma once

// The command line: what it asks for (the two questions a command-line tool
// answers without doing anything else, --help or -h and --version; a check
// of the node that only reads, --status, its facts as JSON with --json; or
// a run), and the one option of a run, "--validator-address ADDRESS".

#include <string>
#include <vector>

namespace orvo {

enum class Request {
  Run,  // install, or report when the node runs
  ShowHelp,
  ShowVersion,
  ReportStatus,      // --status: the status report alone
  ReportStatusJson,  // --json: the same checks, the facts as JSON
  Update,            // --update: the node updated in place
  UsageError,        // options of two roads: nothing runs
};

struct CommandLine {
  Request request = Request::Run;
  std::string validatorAddress;  // empty when none was given
  std::string usageError;        // for UsageError: what was wrong
};

// The exit status of a command line that is refused.
inline constexpr int usageErrorStatus = 2;

// Reads the command line (without the program name). An argument right
// after "--validator-address" is that option's value, unchanged, whatever it
// holds (another option, the option itself, nothing at all); the last value
// counts. Of the other arguments, the first that is "--help", "-h" or
// "--version" as a whole decides the request, wherever "--status" and
// "--json" stand; else "--json" (which implies "--status"), else
// "--status"; "--update" with either of them is a usage error. The rest
// are ignored.
CommandLine readCommandLine(const std::vector<std::string>& args);

// The usage text printed for --help.
std::string usageText();

// "orvo-node-installer <version>" and a line feed.
std::string versionText();

}  // namespace orvo
