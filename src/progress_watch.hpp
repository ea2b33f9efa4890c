#pragma once

// Whether a node that was just started keeps up: its height asked again and
// again for a bounded window, until it has grown past its first answer, and
// the live network's height at the start and, when the node did not grow,
// at the end; then the judgment of what was seen. The update watches the
// node it started, the rollback the node it brought back.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "expected.hpp"

namespace orvo {

// Where the watch gets its heights: the node's (the local JSON-RPC) and the
// live network's. Each call is one query, bounded by its own limit.
struct HeightSources {
  std::function<Expected<std::string>()> node;
  std::function<Expected<std::string>()> live;
};

// The watch's clock: the time now, and a pause. Tests give one that does not
// wait.
struct WatchClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::duration)> pause;
};

// What the watch saw. Heights are the texts the endpoints sent.
struct ProgressSeen {
  std::optional<std::string> firstHeight;  // the node's first answer
  std::optional<std::string> lastHeight;   // its last answer
  // Its height grew past the first answer (both numbers, heightNumber).
  bool grew = false;
  std::optional<std::string> liveAtStart;  // none: not reached
  std::optional<std::string> liveAtEnd;    // asked only when it did not grow
};

// Asks the live network once, then the node every `pause` (waitPause)
// until its height has grown past its first answer or `window` has passed
// since the start; asks the live network again at the end when the node did
// not grow. Prints nothing.
ProgressSeen watchProgress(const HeightSources& sources,
                           const WatchClock& clock,
                           std::chrono::steady_clock::duration window);

// What the watch's facts say of the node.
enum class Progress {
  KeepsUp,        // its height grew
  NotJudged,      // it answered but did not grow, and nothing tells whether it
                  // should have (the live network not reached or hardly
                  // moving, a height that is no number)
  NeverAnswered,  // no height all through the window
  Stuck,          // its height did not grow while the live network's grew by
                  // more than the tolerance
  OffTheChain,    // below half the height of the node before it: it does not
                  // see that node's chain
};

// How the lines name the two nodes: "the new node" and "the old node" for
// the update.
struct WatchedNodes {
  std::string_view watched;
  std::string_view before;
};

// The judgment, and one sentence (without a line feed or a final period,
// starting with a capital) that says what was seen, naming what could not
// be judged: the node before gave no height (`beforeHeight` empty or no
// number), the live network was not reached. `window` is named in it.
struct ProgressJudgment {
  Progress progress = Progress::NotJudged;
  std::string seen;
};
ProgressJudgment judgeProgress(const ProgressSeen& seen,
                               const std::optional<std::string>& beforeHeight,
                               std::uint64_t maxBehind,
                               std::chrono::steady_clock::duration window,
                               const WatchedNodes& nodes);

// The watch of a node just started, as the update and the rollback run it:
// "==> Watching <watched>'s height (up to 120 s)...", then watchProgress
// over `sources` with `clock` and progressWatchWindow, judged by
// defaultMaxBehind.
ProgressJudgment watchStartedNode(
    const std::optional<std::string>& beforeHeight, const WatchedNodes& nodes,
    const HeightSources& sources, const WatchClock& clock);

// The readiness wait of a node just started: "==> Waiting for RPC to come
// up...", then up to readinessAttempts probes (`nodeAnswers`), `pause`
// after each one that fails, "==> Node is up..." at the first answer. When
// that answer came (read from `now`); none when none did.
std::optional<std::chrono::steady_clock::time_point> waitForNodeRpc(
    const std::function<bool()>& nodeAnswers,
    const std::function<void()>& pause,
    const std::function<std::chrono::steady_clock::time_point()>& now);

}  // namespace orvo
