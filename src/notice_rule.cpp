#include "notice_rule.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "heights.hpp"

namespace orvo {

namespace {

// The format written, and the first one, which is still read: it had only
// the last kind and the time of the notice.
constexpr std::string_view recordSignature = "orvo-node-watch 2";
constexpr std::string_view firstRecordSignature = "orvo-node-watch 1";

// The last check's word when it was catching up: no kind of health's.
constexpr std::string_view catchingUpWord = "catching-up";

// The latest time a record may name, in seconds since 1970: half of what
// the clock holds, so that the clock's count of any time read, and the
// difference of two of them, fit.
constexpr long long latestRecordedSecond =
    std::chrono::duration_cast<std::chrono::seconds>(WallTime::duration::max())
        .count() /
    2;

// How long after `earlier` `later` is; nullopt when the clock's count
// cannot hold the difference.
std::optional<WallTime::duration> elapsed(WallTime earlier, WallTime later) {
  using Rep = WallTime::rep;
  const Rep from = earlier.time_since_epoch().count();
  const Rep to = later.time_since_epoch().count();
  if ((from < 0 && to > std::numeric_limits<Rep>::max() + from) ||
      (from > 0 && to < std::numeric_limits<Rep>::min() + from)) {
    return std::nullopt;
  }
  return WallTime::duration(to - from);
}

// Fewer blocks behind now than at the check before, both known.
bool closerThanBefore(const std::optional<std::uint64_t>& now,
                      const std::optional<std::uint64_t>& before) {
  return now && before && *now < *before;
}

// Takes "<label> <rest>\n" off the front of `text`; the rest, or nullopt.
std::optional<std::string_view> takeLine(std::string_view& text,
                                         std::string_view label) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end + 1);
  if (!line.starts_with(label) || line.size() <= label.size() ||
      line[label.size()] != ' ') {
    return std::nullopt;
  }
  return line.substr(label.size() + 1);
}

// The whole of `text` as a decimal number from 0 to `highest`; nullopt for
// anything else, a sign or a number past the bound among it.
template <typename Number>
std::optional<Number> boundedNumber(std::string_view text, Number highest) {
  Number number = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || text.front() == '-' || error != std::errc{} ||
      end != text.data() + text.size() || number > highest) {
    return std::nullopt;
  }
  return number;
}

// "-" for none, else a time within the bounds; the outer nullopt when the
// text is neither.
std::optional<std::optional<WallTime>> timeOrNone(std::string_view text) {
  if (text == "-") {
    return std::optional<WallTime>();
  }
  const std::optional<long long> seconds =
      boundedNumber(text, latestRecordedSecond);
  if (!seconds) {
    return std::nullopt;
  }
  return std::optional<WallTime>(WallTime(std::chrono::seconds(*seconds)));
}

std::string timeText(const std::optional<WallTime>& when) {
  return when ? std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                   when->time_since_epoch())
                                   .count())
              : "-";
}

// Of a check too far behind: whether it is catching up, into
// record.lastCatchingUp, and since when the node has been, into
// record.catchingUpSince. One grace for a stretch too far behind, however
// often the node closes in again within it; a clock set back starts it no
// later than now.
void judgeCatchingUp(const std::optional<WatchRecord>& last,
                     const CheckFinding& found, WallTime now,
                     WatchRecord& record) {
  std::optional<WallTime> since;
  if (last && last->lastKind == HealthProblem::TooFarBehind &&
      last->catchingUpSince) {
    since = std::min(*last->catchingUpSince, now);
  }
  record.catchingUpSince = since;
  if (!closerThanBefore(found.blocksBehind,
                        last ? last->blocksBehind : std::nullopt)) {
    return;
  }
  const WallTime start = since.value_or(now);
  const std::optional<WallTime::duration> catching = elapsed(start, now);
  if (catching && *catching < catchUpGrace) {
    record.lastCatchingUp = true;
    record.catchingUpSince = start;
  }
}

}  // namespace

NoticeDecision decideNotice(const std::optional<WatchRecord>& last,
                            const CheckFinding& found, WallTime now) {
  NoticeDecision decision;
  decision.record.lastKind = found.kind;
  decision.record.blocksBehind = found.blocksBehind;
  const std::optional<WallTime> outstanding =
      last ? last->noticedAt : std::nullopt;
  if (found.kind == HealthProblem::TooFarBehind) {
    judgeCatchingUp(last, found, now, decision.record);
  }
  if (decision.record.lastCatchingUp) {
    // Counted as healthy, but no WellAgain: a notice stays outstanding.
    if (outstanding) {
      decision.record.noticedAt = std::min(*outstanding, now);
    }
    return decision;
  }
  if (found.kind == HealthProblem::None) {
    decision.notice = outstanding ? Notice::WellAgain : Notice::None;
    return decision;
  }
  if (!outstanding) {
    if (last && last->lastKind != HealthProblem::None &&
        !last->lastCatchingUp) {
      decision.notice = Notice::NeedsALook;
      decision.record.noticedAt = now;
    }
    return decision;
  }
  // A time too far from now to measure is long past the repeat.
  const std::optional<WallTime::duration> sinceNotice =
      elapsed(*outstanding, now);
  if (!sinceNotice || *sinceNotice >= noticeRepeat) {
    decision.notice = Notice::NeedsALook;
    decision.record.noticedAt = now;
  } else {
    // A clock set back must not hold the next notice off for longer.
    decision.record.noticedAt = std::min(*outstanding, now);
  }
  return decision;
}

std::string recordText(const WatchRecord& record) {
  std::string text(recordSignature);
  text += "\nlast ";
  text += record.lastCatchingUp ? catchingUpWord : kindName(record.lastKind);
  text += "\nbehind ";
  text += record.blocksBehind ? std::to_string(*record.blocksBehind) : "-";
  text += "\ncatching-up-since ";
  text += timeText(record.catchingUpSince);
  text += "\nnoticed ";
  text += timeText(record.noticedAt);
  text += "\n";
  return text;
}

std::optional<WatchRecord> readRecord(std::string_view text) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view signature = text.substr(0, end);
  const bool first = signature == firstRecordSignature;
  if (!first && signature != recordSignature) {
    return std::nullopt;
  }
  text.remove_prefix(end + 1);
  const std::optional<std::string_view> last = takeLine(text, "last");
  const std::optional<std::string_view> behind =
      first ? std::optional<std::string_view>("-") : takeLine(text, "behind");
  const std::optional<std::string_view> since =
      first ? std::optional<std::string_view>("-")
            : takeLine(text, "catching-up-since");
  const std::optional<std::string_view> noticed = takeLine(text, "noticed");
  if (!last || !behind || !since || !noticed || !text.empty()) {
    return std::nullopt;
  }
  WatchRecord record;
  if (!first && *last == catchingUpWord) {
    record.lastKind = HealthProblem::TooFarBehind;
    record.lastCatchingUp = true;
  } else if (const std::optional<HealthProblem> kind = kindNamed(*last)) {
    record.lastKind = *kind;
  } else {
    return std::nullopt;
  }
  if (*behind != "-") {
    record.blocksBehind = boundedNumber(*behind, heightLimit - 1);
    if (!record.blocksBehind) {
      return std::nullopt;
    }
  }
  const std::optional<std::optional<WallTime>> catchingUpSince =
      timeOrNone(*since);
  const std::optional<std::optional<WallTime>> noticedAt = timeOrNone(*noticed);
  if (!catchingUpSince || !noticedAt) {
    return std::nullopt;
  }
  record.catchingUpSince = *catchingUpSince;
  record.noticedAt = *noticedAt;
  return record;
}

}  // namespace orvo
