#include "usage.hpp"

#include <optional>

namespace orvo {

CommandLine readCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  std::optional<Request> question;  // the first of --help and --version
  bool status = false;
  bool json = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && args[i - 1] == "--validator-address") {
      line.validatorAddress = args[i];
    } else if (question) {
      continue;
    } else if (args[i] == "--help" || args[i] == "-h") {
      question = Request::ShowHelp;
    } else if (args[i] == "--version") {
      question = Request::ShowVersion;
    } else if (args[i] == "--status") {
      status = true;
    } else if (args[i] == "--json") {
      json = true;
    }
  }
  if (question) {
    line.request = *question;
  } else if (json) {
    line.request = Request::ReportStatusJson;
  } else if (status) {
    line.request = Request::ReportStatus;
  }
  return line;
}

std::string usageText() {
  return "Usage: orvo-node-installer [--validator-address ADDRESS]\n"
         "       orvo-node-installer --status [--json]\n"
         "\n"
         "Gets an ORVO node running in Docker on this machine, or reports how "
         "it is doing.\n"
         "\n"
         "  When no 'orvo-node' container runs, it installs and starts the "
         "node:\n"
         "  checks Docker (starting the engine docker points at if needed), "
         "asks\n"
         "  whether to run as a validator, builds the node image, checks "
         "that the\n"
         "  engine sees ./data, replaces any old container and waits for the "
         "node's\n"
         "  JSON-RPC on port 8000.\n"
         "  When the container runs, it prints a status report: container, "
         "RPC\n"
         "  height, validator, and whether the node is in sync with the "
         "network.\n"
         "\n"
         "Options:\n"
         "  --validator-address ADDRESS  run the node as this validator "
         "(no prompt)\n"
         "  --status                     only report how the node is doing; "
         "never\n"
         "                               installs, prompts or starts "
         "anything\n"
         "  --json                       as --status, the report as one "
         "JSON object\n"
         "                               on one line (keys: see the man "
         "page)\n"
         "  -h, --help                   show this text and exit\n"
         "  --version                    show the version and exit\n"
         "\n"
         "Any other argument is ignored, and so is --validator-address with "
         "--status\n"
         "or --json. While the node runs, --validator-address is ignored too: "
         "stop\n"
         "the node (docker stop orvo-node) and run this again from the same\n"
         "directory to change it.\n"
         "\n"
         "At the validator prompt, an empty answer or closed input "
         "(</dev/null)\n"
         "means the node only syncs. The node keeps its state in ./data, "
         "under the\n"
         "directory the installer is started from.\n"
         "\n"
         "All messages go to standard output. Exit status: 0 when done "
         "(whatever\n"
         "the report shows), 1 on a failure. Nothing is built or replaced "
         "while\n"
         "docker ps or docker info fails, or while TMPDIR is writable by "
         "others.\n"
         "With --status or --json: 0 when the container runs and its JSON-RPC\n"
         "answers (in sync or catching up), 3 otherwise (no Docker, the "
         "engine\n"
         "down, no container, no RPC answer).\n"
         "\n"
         "Environment: PATH finds docker (the first entry that holds it must "
         "be\n"
         "absolute); DOCKER_HOST and DOCKER_CONTEXT go on to docker and "
         "choose the\n"
         "engine; TMPDIR holds the image recipe; ./data follows PWD; the "
         "proxy\n"
         "variables serve the public host, never 127.0.0.1. See "
         "man orvo-node-installer.\n";
}

std::string versionText() {
  return std::string("orvo-node-installer ") + ORVO_VERSION + "\n";
}

}  // namespace orvo
