#include "progress_watch.hpp"

#include <algorithm>
#include <cctype>

#include "console.hpp"
#include "heights.hpp"
#include "settings.hpp"

namespace orvo {

namespace {

using Clock = std::chrono::steady_clock;

// The height the watch measures growth from: the first answer that is a
// number, so that one odd reply at the start does not end all judgment.
void noteHeight(ProgressSeen& seen, const std::string& height) {
  if (!seen.firstHeight || !heightNumber(*seen.firstHeight)) {
    seen.firstHeight = height;
  }
  seen.lastHeight = height;
  const std::optional<std::uint64_t> first = heightNumber(*seen.firstHeight);
  const std::optional<std::uint64_t> last = heightNumber(height);
  seen.grew = first && last && *last > *first;
}

std::optional<std::string> valueOf(const Expected<std::string>& height) {
  return height ? std::optional<std::string>(height.value()) : std::nullopt;
}

// "120 s", the window as the lines name it.
std::string windowText(Clock::duration window) {
  return std::to_string(
             std::chrono::duration_cast<std::chrono::seconds>(window).count()) +
         " s";
}

std::string capitalized(std::string_view text) {
  std::string sentence(text);
  if (!sentence.empty()) {
    sentence[0] = static_cast<char>(
        std::toupper(static_cast<unsigned char>(sentence[0])));
  }
  return sentence;
}

// "stayed at 0x10" or "went from 0x10 to 0x12", the heights escaped.
std::string courseOf(const std::string& first, const std::string& last) {
  return first == last ? "stayed at " + escapeControls(last)
                       : format("went from %s to %s", escapeControls(first),
                                escapeControls(last));
}

}  // namespace

ProgressSeen watchProgress(const HeightSources& sources,
                           const WatchClock& clock, Clock::duration window) {
  ProgressSeen seen;
  const Clock::time_point start = clock.now();
  seen.liveAtStart = valueOf(sources.live());
  for (;;) {
    if (const Expected<std::string> height = sources.node(); height) {
      noteHeight(seen, height.value());
      if (seen.grew) {
        break;
      }
    }
    const Clock::duration passed = clock.now() - start;
    if (passed >= window) {
      break;
    }
    clock.pause(std::min<Clock::duration>(waitPause, window - passed));
  }
  if (!seen.grew) {
    seen.liveAtEnd = valueOf(sources.live());
  }
  return seen;
}

ProgressJudgment judgeProgress(const ProgressSeen& seen,
                               const std::optional<std::string>& beforeHeight,
                               std::uint64_t maxBehind, Clock::duration window,
                               const WatchedNodes& nodes) {
  const std::string watched = capitalized(nodes.watched);
  const std::string during = "the " + windowText(window) + " watch";
  if (!seen.lastHeight) {
    return {Progress::NeverAnswered,
            format("%s's RPC gave no height during %s", watched, during)};
  }
  const std::string& first = *seen.firstHeight;
  const std::string& last = *seen.lastHeight;
  const std::optional<std::uint64_t> before =
      beforeHeight ? heightNumber(*beforeHeight) : std::nullopt;
  const std::optional<std::uint64_t> now = heightNumber(last);
  if (before && now && *now * 2 < *before) {
    return {Progress::OffTheChain,
            format("%s is at height %s, below half of %s, %s's last height: "
                   "it does not see %s's chain",
                   watched, escapeControls(last), escapeControls(*beforeHeight),
                   nodes.before, nodes.before)};
  }
  // What could not be compared is said, not guessed.
  const std::string beforeNote =
      before ? ""
             : format("; %s gave no height to compare it with", nodes.before);
  if (seen.grew) {
    return {Progress::KeepsUp, format("%s keeps up: its height %s%s", watched,
                                      courseOf(first, last), beforeNote)};
  }
  if (!now) {
    return {Progress::NotJudged,
            format("%s answers at height %s, which is no number, so whether "
                   "it keeps up was not judged%s",
                   watched, escapeControls(last), beforeNote)};
  }
  const std::string course =
      format("height %s during %s", courseOf(first, last), during);
  if (!seen.liveAtStart || !seen.liveAtEnd) {
    return {Progress::NotJudged,
            format("%s's %s; the live network could not be reached, so "
                   "whether it keeps up was not judged%s",
                   watched, course, beforeNote)};
  }
  const std::optional<std::uint64_t> liveMoved =
      blocksBehind({.local = *seen.liveAtStart, .live = *seen.liveAtEnd});
  const std::string liveCourse = courseOf(*seen.liveAtStart, *seen.liveAtEnd);
  if (liveMoved && *liveMoved > maxBehind) {
    return {Progress::Stuck,
            format("%s does not keep up: its %s, while the live network's %s%s",
                   watched, course, liveCourse, beforeNote)};
  }
  return {Progress::NotJudged,
          format("%s's %s, and the live network's %s, so whether it keeps up "
                 "was not judged%s",
                 watched, course, liveCourse, beforeNote)};
}

ProgressJudgment watchStartedNode(
    const std::optional<std::string>& beforeHeight, const WatchedNodes& nodes,
    const HeightSources& sources, const WatchClock& clock) {
  print("==> Watching %s's height (up to %s)...\n", nodes.watched,
        windowText(progressWatchWindow));
  const ProgressSeen seen = watchProgress(sources, clock, progressWatchWindow);
  return judgeProgress(seen, beforeHeight, defaultMaxBehind,
                       progressWatchWindow, nodes);
}

std::optional<std::chrono::steady_clock::time_point> waitForNodeRpc(
    const std::function<bool()>& nodeAnswers,
    const std::function<void()>& pause,
    const std::function<std::chrono::steady_clock::time_point()>& now) {
  print("==> Waiting for RPC to come up...\n");
  for (int attempt = 0; attempt < readinessAttempts; ++attempt) {
    if (nodeAnswers()) {
      const std::chrono::steady_clock::time_point answered = now();
      print("==> Node is up. RPC responding on port %s.\n", rpcPort);
      return answered;
    }
    pause();
  }
  return std::nullopt;
}

}  // namespace orvo
