/*
 * Builds the watch's launchd agent and loads or removes it. watchNode turns a WatchPlace and
 * WatchChoice into an AgentDefinition, renders it as an XML plist with every outside text passed
 * through xmlEscaped, writes it into the user's LaunchAgents folder, then boots out any agent of
 * the label before bootstrapping the file into gui/<uid>. unwatchNode does the same bootout, then
 * unlinks the file. Every launchctl call goes through launchctl(), which bounds it by a deadline
 * and captures its output. The failure texts are matched to tell "nothing loaded" and transient
 * input/output errors apart from real refusals.
 */
#include "launch_agent.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "command_runner.hpp"
#include "console.hpp"
#include "deadline.hpp"
#include "docker_commands.hpp"
#include "files.hpp"
#include "settings.hpp"
#include "utf8.hpp"
#include "white_space.hpp"

namespace orvo {

namespace {

constexpr std::string_view launchctlProgram = "launchctl";
// The folders every Mac has the system's tools in, after the program's and
// docker's own.
constexpr std::string_view systemSearchPath = "/usr/bin:/bin:/usr/sbin:/sbin";
// Bootstraps tried while launchctl answers an input/output error, as it
// often does right after a bootout of the same label.
constexpr int bootstrapAttempts = 5;

// For uid 501 the domain is "gui/501", and serviceOf gives "gui/501/network.orvo.node-watch".
std::string domainOf(uid_t user) { return "gui/" + std::to_string(user); }

std::string serviceOf(uid_t user, std::string_view label) {
  return domainOf(user) + "/" + std::string(label);
}

// bootout names the service, while bootstrap names the domain and the plist path, since the label
// comes from inside the file.
ArgumentList bootoutArgs(uid_t user) {
  return {"bootout", serviceOf(user, watchAgentLabel)};
}

ArgumentList bootstrapArgs(uid_t user, const std::string& plistPath) {
  return {"bootstrap", domainOf(user), plistPath};
}

ArgumentList printServiceArgs(uid_t user, std::string_view label) {
  return {"print", serviceOf(user, label)};
}

// One launchctl call, bounded: launchd answers at once or not at all.
CapturedRun launchctl(const ArgumentList& args) {
  // The scope lasts for this one call: launchctlCallLimit from now is the bound runQuiet runs
  // under.
  const DeadlineScope bound(std::chrono::steady_clock::now() +
                            launchctlCallLimit);
  return runQuiet(launchctlProgram, args);
}

// launchctl's words for a failed call on one line, escaped; its outcome's
// when it said nothing.
std::string launchctlReason(const CapturedRun& call) {
  // Non-empty trimmed lines are joined with "; ". For example, "  Bootstrap failed:
  // 5\n\nInput/output error\n" gives "Bootstrap failed: 5; Input/output error".
  std::string reason;
  for (const std::string_view line : splitLines(call.text)) {
    const std::string_view trimmed = trimWhiteSpace(line);
    if (!trimmed.empty()) {
      reason += reason.empty() ? "" : "; ";
      reason += trimmed;
    }
  }
  // When launchctl printed nothing, the outcome's own text stands in (such as "exit status 5"); on
  // a success it stays empty.
  if (reason.empty()) {
    reason = call.outcome ? "" : call.outcome.error().text;
  }
  return escapeControls(reason);
}

// Called only on a failed call, since it reads the outcome's error. Either the exit status or the
// printed words are enough to match.
bool saysNothingLoaded(const CapturedRun& call) {
  // ESRCH on older systems, "Could not find specified service" (113) on
  // newer ones.
  const std::string& error = call.outcome.error().text;
  return error == "exit status 3" || error == "exit status 113" ||
         call.text.find("No such process") != std::string::npos ||
         call.text.find("Could not find specified service") !=
             std::string::npos;
}

// Exit status 5 or the printed words count as the transient error that bootstrap retries.
bool saysInputOutputError(const CapturedRun& call) {
  return call.outcome.error().text == "exit status 5" ||
         call.text.find("Input/output error") != std::string::npos;
}

// Boots out the watch's agent; whether one was loaded, or launchctl's
// reason when it failed otherwise.
Expected<bool> bootOut(uid_t user) {
  const CapturedRun call = launchctl(bootoutArgs(user));
  // A successful bootout means an agent of the label was loaded and now is not.
  if (call.outcome) {
    return true;
  }
  // Nothing loaded is not a failure: the caller goes on to bootstrap, or reports there was no
  // watch.
  if (saysNothingLoaded(call)) {
    return false;
  }
  return Error{launchctlReason(call)};
}

Expected<void> bootstrap(uid_t user, const std::string& plistPath) {
  // Attempts run from 1 to bootstrapAttempts with waitPause between them. Five input/output errors
  // in a row give four pauses, then the fifth reason is returned. Any other error is returned at
  // once.
  for (int attempt = 1;; ++attempt) {
    const CapturedRun call = launchctl(bootstrapArgs(user, plistPath));
    if (call.outcome) {
      return {};
    }
    if (attempt == bootstrapAttempts || !saysInputOutputError(call)) {
      return Error{launchctlReason(call)};
    }
    std::this_thread::sleep_for(waitPause);
  }
}

// print succeeds only for a service loaded in the user's domain, so its outcome alone answers.
bool handMadeAgentLoaded(uid_t user) {
  return launchctl(printServiceArgs(user, handMadeAgentLabel))
      .outcome.hasValue();
}

// "orvo" gives ".", "/orvo" gives "/", and "/opt/bin/orvo" gives "/opt/bin".
std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string minutesText(int minutes) {
  return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
}

}  // namespace

Expected<std::string> xmlEscaped(std::string_view text) {
  // Validating the whole text first means readUtf8Character in the loop always finds a character.
  if (!isValidUtf8(text)) {
    return Error{"it is not valid UTF-8"};
  }
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::optional<Utf8Character> character =
        readUtf8Character(text.substr(i));
    if (!character) {
      return Error{"it is not valid UTF-8"};  // not reached: checked above
    }
    const std::string_view bytes = text.substr(i, character->length);
    i += character->length;
    // The switch is on the code point, but anything not replaced is copied as its original bytes,
    // so multi-byte characters pass through unchanged.
    switch (character->codePoint) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      // Valid UTF-8 and no character of XML 1.0's, not even as a reference:
      // a plist parser refuses the whole file.
      case 0xFFFEU:
        return Error{"it holds U+FFFE, which XML cannot carry"};
      case 0xFFFFU:
        return Error{"it holds U+FFFF, which XML cannot carry"};
      default:
        // Other C0 controls are refused, named by their escaped bytes, because XML 1.0 cannot
        // carry them even as references.
        if (character->codePoint < 0x20U) {
          return Error{"it holds a control character (" +
                       escapeControls(bytes) + ")"};
        }
        out += bytes;
    }
  }
  return out;
}

Expected<std::string> agentPlist(const AgentDefinition& agent) {
  // Each text from outside escaped, or the first that cannot be carried,
  // named by what holds it.
  std::optional<Error> refused;
  // Only the first refusal is kept (value_or). Later failures still return an empty string, so the
  // loops finish, and the half-built text is dropped below.
  const auto escaped = [&refused](std::string_view holder,
                                  std::string_view text) {
    Expected<std::string> escapedText = xmlEscaped(text);
    if (!escapedText) {
      refused = refused.value_or(
          Error{format("%s (%s) cannot go into the agent: %v", holder,
                       escapeControls(text), escapedText.error())});
      return std::string();
    }
    return escapedText.value();
  };
  std::string arguments;
  for (std::size_t i = 0; i < agent.programArguments.size(); ++i) {
    // The first argument is named as the program's path in a refusal, and every later one as an
    // argument.
    arguments += "    <string>" +
                 escaped(i == 0 ? "the program's path" : "an argument",
                         agent.programArguments[i]) +
                 "</string>\n";
  }
  std::string environment;
  for (const auto& [name, value] : agent.environment) {
    environment +=
        "    <key>" + escaped("a variable's name", name) + "</key>\n";
    // A refused value is named by its variable's name, such as "PATH (…) cannot go into the
    // agent".
    environment += "    <string>" + escaped(name, value) + "</string>\n";
  }
  if (refused) {
    return *refused;
  }
  // Label and StartInterval go in unescaped: the label is a constant and the interval is decimal
  // digits.
  return format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>%s</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "%s"
      "  </array>\n"
      "  <key>StartInterval</key>\n"
      "  <integer>%s</integer>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "  <key>EnvironmentVariables</key>\n"
      "  <dict>\n"
      "%s"
      "  </dict>\n"
      "</dict>\n"
      "</plist>\n",
      watchAgentLabel, arguments, std::to_string(agent.intervalSeconds),
      environment);
}

std::string agentPlistPath(const std::string& home) {
  return joinPath(
      home, "Library/LaunchAgents/" + std::string(watchAgentLabel) + ".plist");
}

std::string agentSearchPath(const std::string& programPath,
                            const std::optional<std::string>& dockerPath) {
  // The order is the program's folder, docker's folder, then the four system folders. With both in
  // /usr/local/bin this gives "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", since repeats keep
  // only their first place.
  std::vector<std::string> directories = {directoryOf(programPath)};
  if (dockerPath) {
    directories.push_back(directoryOf(*dockerPath));
  }
  std::string_view rest = systemSearchPath;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    directories.emplace_back(rest.substr(0, colon));
    // The last segment has no colon, so npos ends the loop after it is added.
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
  }
  std::string searchPath;
  std::vector<std::string> seen;
  for (const std::string& directory : directories) {
    if (std::find(seen.begin(), seen.end(), directory) != seen.end()) {
      continue;
    }
    seen.push_back(directory);
    searchPath += searchPath.empty() ? "" : ":";
    searchPath += directory;
  }
  return searchPath;
}

Expected<std::string> programPathFrom(std::string_view argv0,
                                      const std::string& cwd) {
  // A bare name, such as "orvo-node-installer", is looked up on PATH and returned unresolved.
  if (argv0.find('/') == std::string_view::npos) {
    return findProgram(argv0);
  }
  std::string path(argv0);
  if (!path.starts_with('/')) {
    // A relative argv0 needs the working directory. An empty cwd stands for unknown, and that is
    // refused.
    if (cwd.empty()) {
      return Error{"the working directory is unknown, so " +
                   escapeControls(path) + " names no program"};
    }
    path = joinPath(cwd, path);
  }
  // The directory resolved, the last component kept: a link there is what
  // the user installed (Homebrew's bin/ entry, which stays valid across
  // upgrades while the Cellar path it points to does not).
  const std::string directory = directoryOf(path);
  const std::string name = path.substr(path.rfind('/') + 1);
  // Only the directory is resolved. With argv0 "bin/orvo" and cwd "/opt/homebrew",
  // "/opt/homebrew/bin" is resolved and "orvo" appended, so a linked file stays the link. A
  // failure reports errno.
  char* resolved = ::realpath(directory.c_str(), nullptr);
  if (resolved == nullptr) {
    return Error{"realpath " + escapeControls(directory) + ": " +
                 std::strerror(errno)};
  }
  std::string absolute = joinPath(resolved, name);
  // realpath with a null buffer allocates with malloc, hence free rather than delete.
  std::free(resolved);  // NOLINT(cppcoreguidelines-no-malloc)
  return absolute;
}

std::optional<std::string> watchRoadRefusal(Platform platform, const char* home,
                                            std::string_view option) {
  // The platform is checked before HOME, so off macOS the platform refusal is shown even without
  // HOME.
  if (platform != Platform::MacOS) {
    return format(
        "%s is for macOS only: it uses launchd and Notification Center",
        option);
  }
  if (home == nullptr || home[0] != '/') {
    return format("%s needs HOME set to your home folder", option);
  }
  return std::nullopt;
}

AgentDefinition watchAgentDefinition(const WatchPlace& place,
                                     const WatchChoice& choice) {
  AgentDefinition agent;
  agent.programArguments = {place.programPath, "--notify"};
  if (choice.maxBehind) {
    agent.programArguments.emplace_back("--max-behind");
    agent.programArguments.push_back(std::to_string(*choice.maxBehind));
  }
  if (choice.minFreeGigabytes) {
    agent.programArguments.emplace_back("--min-free");
    agent.programArguments.push_back(std::to_string(*choice.minFreeGigabytes));
  }
  // The check interval is in seconds: the default 10 minutes gives 600.
  agent.intervalSeconds = choice.everyMinutes * 60;
  // docker is looked up now, at setup. When it is not found, only the program's and the system
  // folders make up the agent's PATH.
  const Expected<std::string> docker = findProgram(dockerProgram);
  agent.environment.emplace_back(
      "PATH",
      agentSearchPath(
          place.programPath,
          docker ? std::optional<std::string>(docker.value()) : std::nullopt));
  // Only these two Docker variables are copied, so the agent's docker calls aim at the host or
  // context set in this shell.
  for (const char* name : {"DOCKER_HOST", "DOCKER_CONTEXT"}) {
    if (const char* value = std::getenv(name)) {
      agent.environment.emplace_back(name, value);
    }
  }
  return agent;
}

bool watchNode(const WatchPlace& place, const WatchChoice& choice) {
  print("==> Watching the ORVO node\n");
  const std::string plistPath = agentPlistPath(place.home);
  const Expected<std::string> plist =
      agentPlist(watchAgentDefinition(place, choice));
  if (!plist) {
    print("    Could not write the agent: %v\n", plist.error());
    return false;
  }
  // launchd reads the folder as the user; others must not be able to
  // write there or in the file, or it skips the agent.
  createDirectories(directoryOf(plistPath), 0755);
  if (const Expected<void> written =
          replaceFile(plistPath, plist.value(), 0644);
      !written) {
    print("    Could not write the agent: %v\n", written.error());
    return false;
  }
  // A failed bootout skips the bootstrap, and its error becomes the load error reported below.
  const Expected<bool> older = bootOut(place.user);
  Expected<void> loaded =
      older ? bootstrap(place.user, plistPath) : Expected<void>(older.error());
  if (!loaded) {
    ::unlink(plistPath.c_str());
    print(
        "    launchctl could not load the agent, and its file is removed "
        "again: %v (an agent runs only in your login session on the Mac, not "
        "over ssh)\n",
        loaded.error());
    return false;
  }
  print(
      "    Agent:  %s\n"
      "    Checks: every %s and now, with a notification when the node needs a "
      "look and when it is well again\n"
      "    Log:    %s\n"
      "    Stop:   orvo-node-installer --unwatch\n"
      "    macOS may ask to allow orvo-node-installer in the background: "
      "System Settings, General, Login Items.\n",
      escapeControls(plistPath), minutesText(choice.everyMinutes),
      escapeControls(place.logPath));
  // Checked only after a successful load, to warn that both agents would notify.
  if (handMadeAgentLoaded(place.user)) {
    print(
        "    Your own agent %s is loaded too, and both would notify: "
        "launchctl bootout %s stops it, and deleting its file in "
        "~/Library/LaunchAgents ends it.\n",
        handMadeAgentLabel, serviceOf(place.user, handMadeAgentLabel));
  }
  return true;
}

bool unwatchNode(const WatchPlace& place) {
  print("==> No longer watching the ORVO node\n");
  const std::string plistPath = agentPlistPath(place.home);
  // The bootout comes first; when it fails otherwise than finding nothing, the file is left in
  // place.
  const Expected<bool> wasLoaded = bootOut(place.user);
  if (!wasLoaded) {
    print("    launchctl could not stop the agent: %v\n", wasLoaded.error());
    return false;
  }
  // ENOENT means the file was already gone. That is still a success, and the message depends on
  // whether an agent had been loaded.
  if (::unlink(plistPath.c_str()) != 0) {
    if (errno != ENOENT) {
      print("    Could not remove %s: %s\n", escapeControls(plistPath),
            std::strerror(errno));
      return false;
    }
    print(wasLoaded.value() ? "    Stopped the agent %s; its file was gone.\n"
                            : "    There was no watch to stop.\n",
          watchAgentLabel);
    return true;
  }
  print("    Stopped and removed the agent %s.\n", escapeControls(plistPath));
  return true;
}

}  // namespace orvo
