#include "notify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "console.hpp"
#include "deadline.hpp"
#include "files.hpp"
#include "settings.hpp"
#include "unique_fd.hpp"
#include "white_space.hpp"

namespace orvo {

namespace {

constexpr std::string_view osascriptProgram = "osascript";
constexpr std::string_view needsALookLine = "The ORVO node needs a look";
constexpr std::string_view wellAgainLine = "The ORVO node is well again";

// The local time with its offset from UTC, as a log line starts:
// "2026-12-17T13:20:05+0100".
std::string logTime(WallTime when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  std::array<char, 32> text{};
  // localtime_r need not read TZ itself.
  ::tzset();
  if (::localtime_r(&seconds, &local) == nullptr ||
      std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S%z", &local) ==
          0) {
    return std::to_string(seconds);
  }
  return text.data();
}

Expected<std::string> readWhole(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.isOpen()) {
    return Error{"open " + escapeControls(path) + ": " + std::strerror(errno)};
  }
  std::string text;
  std::array<char, 65536> buffer{};
  while (true) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got == 0) {
      return text;
    }
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error{"read " + escapeControls(path) + ": " +
                   std::strerror(errno)};
    }
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

// Appends `line` to the log in one write; once the log is past
// notifyLogLimit, it is replaced by its newest whole lines, at most half of
// it.
Expected<void> appendToLog(const std::string& path, std::string_view line) {
  UniqueFd log(::open(path.c_str(),
                      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                      0600));
  if (!log.isOpen()) {
    return Error{"open " + escapeControls(path) + ": " + std::strerror(errno)};
  }
  if (const int error = writeAll(log.get(), line)) {
    return Error{"write " + escapeControls(path) + ": " + std::strerror(error)};
  }
  struct stat info {};
  if (::fstat(log.get(), &info) != 0 ||
      static_cast<std::size_t>(info.st_size) <= notifyLogLimit) {
    return {};
  }
  const Expected<std::string> text = readWhole(path);
  if (!text) {
    return text.error();
  }
  std::string_view kept = text.value();
  kept.remove_prefix(kept.size() - std::min(kept.size(), notifyLogLimit / 2));
  const std::size_t lineStart = kept.find('\n');
  kept.remove_prefix(lineStart == std::string_view::npos ? kept.size()
                                                         : lineStart + 1);
  return replaceFile(path, kept, 0600);
}

// The record kept by the check before, and whether a file was there that
// could not be read as one.
struct KeptRecord {
  std::optional<WatchRecord> record;
  bool refused = false;
};

KeptRecord readRecordFile(const std::string& path) {
  const Expected<std::string> text = readWhole(path);
  if (!text) {
    struct stat info {};
    return {std::nullopt, ::lstat(path.c_str(), &info) == 0 || errno != ENOENT};
  }
  const std::optional<WatchRecord> record = readRecord(text.value());
  return {record, !record};
}

// Posts the notice; launchd's agent has no terminal, so a failure is only
// said.
Expected<void> post(Notice notice, const std::string& reason) {
  const bool needsALook = notice == Notice::NeedsALook;
  const std::string body =
      needsALook ? reason : "It answers and keeps up with the network again.";
  const DeadlineScope bound(std::chrono::steady_clock::now() + noticePostLimit);
  const CapturedRun posted =
      runQuiet(osascriptProgram,
               noticeArgs(body, containerName,
                          needsALook ? needsALookLine : wellAgainLine));
  if (!posted.outcome) {
    const std::string said(trimWhiteSpace(posted.text));
    return Error{
        escapeControls(said.empty() ? posted.outcome.error().text : said)};
  }
  return {};
}

}  // namespace

std::string notifyLogPath(const std::string& stateDir) {
  return joinPath(stateDir, "notify.log");
}

std::string watchRecordPath(const std::string& stateDir) {
  return joinPath(stateDir, "watch-record");
}

ArgumentList noticeArgs(std::string_view body, std::string_view title,
                        std::string_view subtitle) {
  // The texts come in as the run handler's arguments: nothing of theirs is
  // ever read as AppleScript.
  constexpr std::string_view display =
      "display notification (item 1 of argv) with title (item 2 of argv) "
      "subtitle (item 3 of argv)";
  return {"-e",
          "on run argv",
          "-e",
          std::string(display),
          "-e",
          "end run",
          std::string(body),
          std::string(title),
          std::string(subtitle)};
}

int runNotify(const NotifyPlace& place, const HealthLimits& limits) {
  print("==> ORVO node check\n");
  const auto deadline = std::chrono::steady_clock::now() + place.limit;
  StatusFacts facts;
  {
    const DeadlineScope bound(deadline);
    facts = gatherStatus(nullptr, EngineNaming::Skip, limits);
  }
  // Whatever the facts say when the limit was reached, it was Docker that
  // kept the check waiting: its calls are the ones without a limit.
  const HealthProblem kind = std::chrono::steady_clock::now() >= deadline
                                 ? HealthProblem::DockerNotAnswering
                                 : healthProblem(facts);
  const CheckFinding found{kind, blocksBehind(facts)};
  const std::string reason = reasonOf(kind, facts);
  const WallTime now = place.clock();

  const std::string recordPath = watchRecordPath(place.stateDir);
  const KeptRecord previous = readRecordFile(recordPath);
  const std::optional<WatchRecord>& last = previous.record;
  NoticeDecision decision = decideNotice(last, found, now);
  std::string posted;
  if (decision.notice != Notice::None) {
    const Expected<void> sent = post(decision.notice, reason);
    if (sent) {
      posted = decision.notice == Notice::NeedsALook ? needsALookLine
                                                     : wellAgainLine;
    } else {
      // Told next time instead: the record keeps what was told before.
      decision.record.noticedAt = last ? last->noticedAt : std::nullopt;
      posted = "not posted (" + sent.error().text + ")";
    }
  }

  std::string said;
  if (decision.record.lastCatchingUp) {
    // Catching up needs both distances, this check's and the last one's.
    said = format(
        "catching up, %s blocks behind (%s at the last check)",
        std::to_string(found.blocksBehind.value_or(0)),
        std::to_string(last && last->blocksBehind ? *last->blocksBehind : 0));
  } else if (kind == HealthProblem::None) {
    said = reason;
  } else {
    said = format("unhealthy (%s): %s", kindName(kind), reason);
  }
  std::string lines;
  std::string printed;
  if (previous.refused) {
    const std::string refusal =
        logTime(now) + " the check's record " + escapeControls(recordPath) +
        " is not one this program reads, so this check goes on without it\n";
    lines += refusal;
    printed += "    " + refusal;
  }
  const std::string line = logTime(now) + " " + said +
                           (posted.empty() ? "" : "; notified: " + posted) +
                           "\n";
  lines += line;
  printed += "    " + line;
  writeOut(printed);
  bool kept = true;
  if (const Expected<void> logged =
          appendToLog(notifyLogPath(place.stateDir), lines);
      !logged) {
    print("    Could not write the check's log: %v\n", logged.error());
    kept = false;
  }
  if (const Expected<void> recorded =
          replaceFile(recordPath, recordText(decision.record), 0600);
      !recorded) {
    print("    Could not keep the check's record: %v\n", recorded.error());
    kept = false;
  }
  if (!kept) {
    return 1;
  }
  return kind == HealthProblem::None ? 0 : unhealthyExitStatus;
}

}  // namespace orvo
