#pragma once

// When the watch tells its user about the node: a rule over what the check
// just made found, what the one before found and the time of the last
// notice, and the small record that carries those from one check to the
// next (a signature and version line, then one fact a line, read back
// strictly: anything else, a number out of its bounds among it, counts as
// no record).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "health.hpp"

namespace orvo {

using WallTime = std::chrono::system_clock::time_point;

// While the node stays unhealthy, it is told again at most this often.
inline constexpr std::chrono::hours noticeRepeat{6};

// How long a node found catching up counts as healthy, from the first check
// that found it so while it stays too far behind.
inline constexpr std::chrono::hours catchUpGrace{1};

enum class Notice {
  None,
  NeedsALook,  // unhealthy in two checks in a row, or again after noticeRepeat
  WellAgain,   // healthy again after a NeedsALook
};

// What one check found: its kind of health, and how many blocks behind the
// live network the node was when both heights were numbers (blocksBehind).
struct CheckFinding {
  HealthProblem kind = HealthProblem::None;
  std::optional<std::uint64_t> blocksBehind;
};

// What the watch remembers between checks.
struct WatchRecord {
  HealthProblem lastKind = HealthProblem::None;
  // The last check found the node too far behind but catching up, and
  // counted it as healthy.
  bool lastCatchingUp = false;
  // How far behind the last check found the node; nullopt when it was not
  // known (and in a record of the first format).
  std::optional<std::uint64_t> blocksBehind;
  // When the first check found the node catching up, kept while it stays
  // too far behind; nullopt when none has since it last was.
  std::optional<WallTime> catchingUpSince;
  // When the last NeedsALook was posted, while the node has not been healthy
  // since; nullopt when none is outstanding.
  std::optional<WallTime> noticedAt;
};

struct NoticeDecision {
  Notice notice = Notice::None;
  WatchRecord record;  // what to keep for the next check
};

// The rule. Catching up: too far behind, but fewer blocks behind than at the
// check before, within catchUpGrace of the first check that found it so
// (while the node stays too far behind): nothing, and it counts as healthy
// for the next check, though it sends no WellAgain. Healthy: WellAgain when
// a NeedsALook is outstanding, else nothing. Unhealthy: NeedsALook when the
// check before was unhealthy too (whatever its kind) and none is
// outstanding, or when the outstanding one is noticeRepeat old; else
// nothing, so that a reason whose details change (the number behind) is not
// told twice. No record is a check before of no kind and no distance: a
// first run tells nothing.
NoticeDecision decideNotice(const std::optional<WatchRecord>& last,
                            const CheckFinding& found, WallTime now);

// The record as its file holds it, and back; nullopt for any text that is
// not exactly such a record, of this format or the first one, with its
// numbers within their bounds (times from 1970 to half of what the clock
// holds, a distance below heightLimit).
std::string recordText(const WatchRecord& record);
std::optional<WatchRecord> readRecord(std::string_view text);

}  // namespace orvo
