#pragma once

// When the watch tells its user about the node: a rule over the kind of the
// check just made, the kind of the one before and the time of the last
// notice, and the small record that carries those from one check to the
// next (a signature and version line, then one fact a line, read back
// strictly: anything else counts as no record).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "status_report.hpp"

namespace orvo {

using WallTime = std::chrono::system_clock::time_point;

// While the node stays unhealthy, it is told again at most this often.
inline constexpr std::chrono::hours noticeRepeat{6};

enum class Notice {
  None,
  NeedsALook,  // unhealthy in two checks in a row, or again after noticeRepeat
  WellAgain,   // healthy again after a NeedsALook
};

// What the watch remembers between checks.
struct WatchRecord {
  HealthProblem lastKind = HealthProblem::None;
  // When the last NeedsALook was posted, while the node has not been healthy
  // since; nullopt when none is outstanding.
  std::optional<WallTime> noticedAt;
};

struct NoticeDecision {
  Notice notice = Notice::None;
  WatchRecord record;  // what to keep for the next check
};

// The rule. Healthy: WellAgain when a NeedsALook is outstanding, else
// nothing. Unhealthy: NeedsALook when the check before was unhealthy too
// (whatever its kind) and none is outstanding, or when the outstanding one
// is noticeRepeat old; else nothing, so that a reason whose details change
// (the number behind) is not told twice. No record is a check before of no
// kind: a first run tells nothing.
NoticeDecision decideNotice(const std::optional<WatchRecord>& last,
                            HealthProblem kind, WallTime now);

// The record as its file holds it, and back; nullopt for any text that is
// not exactly such a record.
std::string recordText(const WatchRecord& record);
std::optional<WatchRecord> readRecord(std::string_view text);

// The kind's word in the record and the log ("rpc-not-answering").
std::string_view kindName(HealthProblem kind);

}  // namespace orvo
