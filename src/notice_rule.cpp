#include "notice_rule.hpp"

#include <array>
#include <charconv>
#include <utility>

namespace orvo {

namespace {

constexpr std::string_view recordSignature = "orvo-node-watch 1";

constexpr std::array<std::pair<HealthProblem, std::string_view>, 7> kindNames =
    {{
        {HealthProblem::None, "healthy"},
        {HealthProblem::DockerNotInstalled, "docker-not-installed"},
        {HealthProblem::DockerNotAnswering, "docker-not-answering"},
        {HealthProblem::DockerQuestionFailed, "docker-question-failed"},
        {HealthProblem::NoRunningContainer, "no-running-container"},
        {HealthProblem::RpcNotAnswering, "rpc-not-answering"},
        {HealthProblem::TooFarBehind, "too-far-behind"},
    }};

std::optional<HealthProblem> kindNamed(std::string_view name) {
  for (const auto& [kind, kindWord] : kindNames) {
    if (kindWord == name) {
      return kind;
    }
  }
  return std::nullopt;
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

}  // namespace

std::string_view kindName(HealthProblem kind) {
  for (const auto& [candidate, name] : kindNames) {
    if (candidate == kind) {
      return name;
    }
  }
  return "unknown";
}

NoticeDecision decideNotice(const std::optional<WatchRecord>& last,
                            HealthProblem kind, WallTime now) {
  NoticeDecision decision;
  decision.record.lastKind = kind;
  const std::optional<WallTime> outstanding =
      last ? last->noticedAt : std::nullopt;
  if (kind == HealthProblem::None) {
    decision.notice = outstanding ? Notice::WellAgain : Notice::None;
    return decision;
  }
  if (!outstanding) {
    if (last && last->lastKind != HealthProblem::None) {
      decision.notice = Notice::NeedsALook;
      decision.record.noticedAt = now;
    }
    return decision;
  }
  if (now - *outstanding >= noticeRepeat) {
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
  text += kindName(record.lastKind);
  text += "\nnoticed ";
  text += record.noticedAt
              ? std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                   record.noticedAt->time_since_epoch())
                                   .count())
              : "-";
  text += "\n";
  return text;
}

std::optional<WatchRecord> readRecord(std::string_view text) {
  if (!text.starts_with(recordSignature) ||
      text.substr(recordSignature.size(), 1) != "\n") {
    return std::nullopt;
  }
  text.remove_prefix(recordSignature.size() + 1);
  const std::optional<std::string_view> last = takeLine(text, "last");
  const std::optional<std::string_view> noticed = takeLine(text, "noticed");
  if (!last || !noticed || !text.empty()) {
    return std::nullopt;
  }
  WatchRecord record;
  const std::optional<HealthProblem> kind = kindNamed(*last);
  if (!kind) {
    return std::nullopt;
  }
  record.lastKind = *kind;
  if (*noticed != "-") {
    long long seconds = 0;
    const auto [end, error] = std::from_chars(
        noticed->data(), noticed->data() + noticed->size(), seconds);
    if (error != std::errc{} || end != noticed->data() + noticed->size() ||
        seconds < 0) {
      return std::nullopt;
    }
    record.noticedAt = WallTime(std::chrono::seconds(seconds));
  }
  return record;
}

}  // namespace orvo
