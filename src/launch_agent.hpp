#pragma once

// The watch's launchd agent (macOS): its property list, written whole into
// ~/Library/LaunchAgents, and loaded or removed with launchctl in the user's
// GUI domain. The agent runs this program's --notify every few minutes and
// at load. Everything here takes the platform, the home folder and the
// program's path as parameters, so that tests on any system run it as on a
// Mac, with a fake launchctl on PATH.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "expected.hpp"
#include "platform.hpp"

namespace orvo {

// The agent's label, and the one the README's hand-made agent has.
inline constexpr std::string_view watchAgentLabel = "network.orvo.node-watch";
inline constexpr std::string_view handMadeAgentLabel =
    "network.orvo.node-check";

// What the agent is: the program and its arguments, how often it runs, and
// its environment (names and values, in order).
struct AgentDefinition {
  std::vector<std::string> programArguments;
  int intervalSeconds = 600;
  std::vector<std::pair<std::string, std::string>> environment;
};

// `text` escaped for XML character data and attribute values ("&", "<",
// ">", quotes; tab, line feed and carriage return as character references,
// so that a parser gives them back unchanged). An error for a text XML 1.0
// cannot carry: another control character below U+0020, U+FFFE or U+FFFF,
// or bytes that are not UTF-8.
Expected<std::string> xmlEscaped(std::string_view text);

// The agent's property list (an XML plist): Label, ProgramArguments,
// StartInterval, RunAtLoad and EnvironmentVariables. An error when a text
// cannot be carried (xmlEscaped), in one line naming what holds it (the
// program's path, or the variable) and the text.
Expected<std::string> agentPlist(const AgentDefinition& agent);

// <home>/Library/LaunchAgents/network.orvo.node-watch.plist
std::string agentPlistPath(const std::string& home);

// The agent's PATH: the directory of the program, then that of docker
// (when given), then /usr/bin:/bin:/usr/sbin:/sbin, each once.
std::string agentSearchPath(const std::string& programPath,
                            const std::optional<std::string>& dockerPath);

// The path this program was started by, as the agent should run it: an
// `argv0` holding a slash made absolute against `cwd` (its directory
// resolved, its last component kept, so that a link such as Homebrew's
// bin/ entry stays the link); a bare name the file it was found by on PATH
// (findProgram), unresolved. An error when neither gives a path.
Expected<std::string> programPathFrom(std::string_view argv0,
                                      const std::string& cwd);

// The refusal of a watch road (`option`, "--watch") where it cannot run:
// elsewhere than macOS, or with HOME unset, empty or relative. Nothing when
// it can. The text is the one line to show (no line feed).
std::optional<std::string> watchRoadRefusal(Platform platform, const char* home,
                                            std::string_view option);

// Where a watch is set up: the home folder, the program the agent runs, the
// user whose GUI domain loads it, and the check's log, to name it.
struct WatchPlace {
  std::string home;
  std::string programPath;
  uid_t user = 0;
  std::string logPath;
};

// What the agent's check takes along: --every, --max-behind and --min-free.
struct WatchChoice {
  int everyMinutes = 10;
  std::optional<std::uint64_t> maxBehind;
  std::optional<std::uint64_t> minFreeGigabytes;
};

// The agent the watch writes: [program, "--notify"] (with "--max-behind N"
// and "--min-free GB" when chosen), every `everyMinutes`, with PATH
// (agentSearchPath of the docker found now) and DOCKER_HOST and DOCKER_CONTEXT
// when they are set.
AgentDefinition watchAgentDefinition(const WatchPlace& place,
                                     const WatchChoice& choice);

// --watch: writes the agent's plist (the folder made if missing; 0644,
// renamed into place), boots out an older agent of the label, and
// bootstraps the new one into gui/<user>, again a few times while
// launchctl answers an input/output error. Prints what it set up, how to
// stop it, and a line when the hand-made agent is loaded too. When the
// agent cannot be loaded, the file is removed again and the line says
// launchctl's reason. Whether the agent was loaded.
bool watchNode(const WatchPlace& place, const WatchChoice& choice);

// --unwatch: boots the agent out and removes its file; says so, or that
// there was none (a success too). False when launchctl failed otherwise
// than finding nothing loaded, or the file could not be removed.
bool unwatchNode(const WatchPlace& place);

}  // namespace orvo
