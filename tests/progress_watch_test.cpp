#include "progress_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "expected.hpp"

namespace orvo {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// Answers in turn, the last one again and again; a nullopt is a query that
// failed.
struct Script {
  std::vector<std::optional<std::string>> answers;
  std::size_t calls = 0;

  Expected<std::string> next() {
    const std::optional<std::string>& answer =
        answers[std::min(calls, answers.size() - 1)];
    ++calls;
    if (!answer) {
      return Error{"Post \"http://127.0.0.1:8000/\": refused"};
    }
    return *answer;
  }
};

// A clock that moves only when paused, and the queries take no time.
struct FakeTime {
  Clock::time_point now{};
  std::vector<Clock::duration> pauses;
};

struct Watch {
  using Answers = std::vector<std::optional<std::string>>;
  Watch(Answers nodeAnswers, Answers liveAnswers)
      : node{std::move(nodeAnswers)}, live{std::move(liveAnswers)} {}

  Script node;
  Script live;
  FakeTime time;

  ProgressSeen run(Clock::duration window) {
    const HeightSources sources{[this] { return node.next(); },
                                [this] { return live.next(); }};
    const WatchClock clock{[this] { return time.now; },
                           [this](Clock::duration pause) {
                             time.pauses.push_back(pause);
                             time.now += pause;
                           }};
    return watchProgress(sources, clock, window);
  }
};

TEST(WatchProgress, EndsAtTheFirstGrowth) {
  Watch watch({"0x10", std::nullopt, "0x10", "0x11", "0x12"}, {"0x20"});
  const ProgressSeen seen = watch.run(seconds(120));
  EXPECT_EQ(seen.firstHeight, "0x10");
  EXPECT_EQ(seen.lastHeight, "0x11");
  EXPECT_TRUE(seen.grew);
  EXPECT_EQ(watch.node.calls, 4U);
  EXPECT_EQ(watch.time.pauses, std::vector<Clock::duration>(3, seconds(1)));
  // Growth needs no look at the live network's at the end.
  EXPECT_EQ(watch.live.calls, 1U);
  EXPECT_EQ(seen.liveAtStart, "0x20");
  EXPECT_EQ(seen.liveAtEnd, std::nullopt);
}

TEST(WatchProgress, ANodeThatDoesNotGrowIsWatchedTheWholeWindow) {
  Watch watch({"0x10"}, {std::nullopt, "0x40"});
  const ProgressSeen seen = watch.run(seconds(5));
  EXPECT_FALSE(seen.grew);
  EXPECT_EQ(seen.firstHeight, "0x10");
  EXPECT_EQ(seen.lastHeight, "0x10");
  EXPECT_EQ(watch.time.now - Clock::time_point{}, seconds(5));
  EXPECT_EQ(watch.node.calls, 6U);
  EXPECT_EQ(seen.liveAtStart, std::nullopt);
  EXPECT_EQ(seen.liveAtEnd, "0x40");
}

TEST(WatchProgress, NoAnswerAtAllAndOddAnswersFirst) {
  Watch silent({std::nullopt}, {"0x1"});
  const ProgressSeen none = silent.run(seconds(3));
  EXPECT_EQ(none.firstHeight, std::nullopt);
  EXPECT_EQ(none.lastHeight, std::nullopt);
  EXPECT_EQ(silent.live.calls, 2U);
  // Growth counts from the first answer that is a number.
  Watch odd({"latest", "0x7", "0x7", "0x8"}, {"0x9"});
  const ProgressSeen seen = odd.run(seconds(120));
  EXPECT_TRUE(seen.grew);
  EXPECT_EQ(seen.firstHeight, "0x7");
  EXPECT_EQ(seen.lastHeight, "0x8");
  // A pause never runs past the window.
  Watch shortWindow({"0x1"}, {"0x1"});
  (void)shortWindow.run(std::chrono::milliseconds(2500));
  EXPECT_EQ(shortWindow.time.pauses,
            (std::vector<Clock::duration>{seconds(1), seconds(1),
                                          std::chrono::milliseconds(500)}));
}

TEST(JudgeProgress, SaysWhatWasSeenAndWhatCouldNotBeJudged) {
  const WatchedNodes update{"the new node", "the old node"};
  struct Case {
    const char* label;
    ProgressSeen seen;
    std::optional<std::string> before;
    Progress progress;
    std::string line;
  };
  const auto seen = [](std::optional<std::string> first,
                       std::optional<std::string> last, bool grew,
                       std::optional<std::string> liveStart,
                       std::optional<std::string> liveEnd) {
    return ProgressSeen{std::move(first), std::move(last), grew,
                        std::move(liveStart), std::move(liveEnd)};
  };
  const std::vector<Case> cases = {
      {"grew", seen("0x500", "0x501", true, "0x600", std::nullopt), "0x4ff",
       Progress::KeepsUp,
       "The new node keeps up: its height went from 0x500 to 0x501"},
      {"grew, nothing to compare with",
       seen("0x1", "0x2", true, std::nullopt, std::nullopt), std::nullopt,
       Progress::KeepsUp,
       "The new node keeps up: its height went from 0x1 to 0x2; the old node "
       "gave no height to compare it with"},
      {"starts over", seen("0x1", "0x2", true, "0x600", std::nullopt), "0x500",
       Progress::OffTheChain,
       "The new node is at height 0x2, below half of 0x500, the old node's "
       "last height: it does not see the old node's chain"},
      // Half is enough; below it is not. Both in either letter case.
      {"at half", seen("0x280", "0x281", true, std::nullopt, std::nullopt),
       "0x500", Progress::KeepsUp,
       "The new node keeps up: its height went from 0x280 to 0x281"},
      {"just below half", seen("0x27F", "0x27F", false, "0x1", "0x1"), "0x500",
       Progress::OffTheChain,
       "The new node is at height 0x27F, below half of 0x500, the old node's "
       "last height: it does not see the old node's chain"},
      {"never answered", seen(std::nullopt, std::nullopt, false, "0x1", "0x9"),
       "0x500", Progress::NeverAnswered,
       "The new node's RPC gave no height during the 120 s watch"},
      {"stuck", seen("0x500", "0x500", false, "0x600", "0x61f"), "0x500",
       Progress::Stuck,
       "The new node does not keep up: its height stayed at 0x500 during the "
       "120 s watch, while the live network's went from 0x600 to 0x61f"},
      {"the network hardly moved",
       seen("0x500", "0x500", false, "0x600", "0x61e"), "0x500",
       Progress::NotJudged,
       "The new node's height stayed at 0x500 during the 120 s watch, and the "
       "live network's went from 0x600 to 0x61e, so whether it keeps up was "
       "not judged"},
      {"live unreachable", seen("0x500", "0x500", false, "0x600", std::nullopt),
       "0x500", Progress::NotJudged,
       "The new node's height stayed at 0x500 during the 120 s watch; the live "
       "network could not be reached, so whether it keeps up was not judged"},
      {"live unreachable, the old node silent",
       seen("0x500", "0x500", false, std::nullopt, std::nullopt), std::nullopt,
       Progress::NotJudged,
       "The new node's height stayed at 0x500 during the 120 s watch; the live "
       "network could not be reached, so whether it keeps up was not judged; "
       "the old node gave no height to compare it with"},
      {"no number", seen("latest\x1b", "latest\x1b", false, "0x1", "0x99"),
       "latest", Progress::NotJudged,
       "The new node answers at height latest\\x1b, which is no number, so "
       "whether it keeps up was not judged; the old node gave no height to "
       "compare it with"},
  };
  for (const Case& c : cases) {
    const ProgressJudgment judged =
        judgeProgress(c.seen, c.before, 30, seconds(120), update);
    EXPECT_EQ(judged.progress, c.progress) << c.label;
    EXPECT_EQ(judged.seen, c.line) << c.label;
  }
  // The rollback's names, and another tolerance and window.
  const ProgressJudgment back =
      judgeProgress(seen("0x5", "0x5", false, "0x10", "0x12"), "0x5", 1,
                    seconds(10), {"the previous node", "the node it replaced"});
  EXPECT_EQ(back.progress, Progress::Stuck);
  EXPECT_EQ(back.seen,
            "The previous node does not keep up: its height stayed at 0x5 "
            "during the 10 s watch, while the live network's went from 0x10 "
            "to 0x12");
}

}  // namespace
}  // namespace orvo
