#pragma once

// The watch's check (--notify), what its launchd agent runs every few
// minutes and a person may run too: the facts and the health of --status,
// gathered within a time limit of their own; one line in the check's log;
// and a notification in Notification Center, posted by osascript, when the
// notice rule (notice_rule.hpp) says so.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "command_runner.hpp"
#include "health.hpp"
#include "notice_rule.hpp"
#include "settings.hpp"
#include "status_report.hpp"

namespace orvo {

// Where the check keeps its record and log, and what it goes by.
struct NotifyPlace {
  std::string stateDir;  // the state directory, checked and made
  std::function<WallTime()> clock = [] {
    return std::chrono::system_clock::now();
  };
  // The bound of the whole gathering: past it, every child is ended and
  // the reason is that Docker does not answer.
  std::chrono::milliseconds limit = notifyCheckLimit;
};

// The check's log and record in the state directory.
std::string notifyLogPath(const std::string& stateDir);
std::string watchRecordPath(const std::string& stateDir);

// The log is cut back to its newest lines, at most half this size, once it
// grows past it.
inline constexpr std::size_t notifyLogLimit = std::size_t{256} * 1024;

// The osascript call that posts a notification with `body`, `title` and
// `subtitle`: the three texts are arguments of the script's run handler,
// never part of its source.
ArgumentList noticeArgs(std::string_view body, std::string_view title,
                        std::string_view subtitle);

// One check: gathers the facts (judged by `limits`), appends its line to
// the log (cutting it when it grew past notifyLogLimit), applies the rule
// to the record, posts a notification when the rule says so, and writes
// the record whole. Prints what it found and what it posted. A record that
// is there but refused (readRecord) is a line before the check's, and the
// check goes on as without one. The exit status: as --status's, or 1 when
// the record or the log cannot be kept.
int runNotify(const NotifyPlace& place, const HealthLimits& limits);

}  // namespace orvo
