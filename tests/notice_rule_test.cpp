#include "notice_rule.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace orvo {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

const WallTime kStart{std::chrono::seconds(1'800'000'000)};

const std::vector<HealthProblem> kUnhealthyKinds = {
    HealthProblem::DockerNotInstalled,   HealthProblem::DockerNotAnswering,
    HealthProblem::DockerQuestionFailed, HealthProblem::NoRunningContainer,
    HealthProblem::RpcNotAnswering,      HealthProblem::TooFarBehind,
};

// One check of a run of checks: its kind, when it is made (after kStart),
// and what it must tell.
struct Check {
  HealthProblem kind;
  minutes after;
  Notice told;
};

// Runs the checks from `first` on, each with the record the one before
// left, and compares what each tells.
void expectTold(const std::string& name, std::optional<WatchRecord> record,
                const std::vector<Check>& checks) {
  for (std::size_t i = 0; i < checks.size(); ++i) {
    const NoticeDecision decision =
        decideNotice(record, checks[i].kind, kStart + checks[i].after);
    EXPECT_EQ(decision.notice, checks[i].told)
        << name << ", check " << i + 1 << " (" << kindName(checks[i].kind)
        << ")";
    // What the next check finds is what this one wrote, read back.
    record = readRecord(recordText(decision.record));
    ASSERT_TRUE(record) << name << ": " << recordText(decision.record);
  }
}

const WatchRecord kHealthy{HealthProblem::None, std::nullopt};

TEST(NotifyRule, TellsOfTwoUnhealthyChecksInARowAndOfTheRecovery) {
  const HealthProblem rpc = HealthProblem::RpcNotAnswering;
  const HealthProblem ok = HealthProblem::None;
  const HealthProblem behind = HealthProblem::TooFarBehind;
  expectTold(
      "healthy to healthy", kHealthy,
      {{ok, minutes(10), Notice::None}, {ok, minutes(20), Notice::None}});
  expectTold(
      "one unhealthy check", kHealthy,
      {{rpc, minutes(10), Notice::None}, {ok, minutes(20), Notice::None}});
  expectTold("two in a row, then well", kHealthy,
             {{rpc, minutes(10), Notice::None},
              {rpc, minutes(20), Notice::NeedsALook},
              {rpc, minutes(30), Notice::None},
              {ok, minutes(40), Notice::WellAgain},
              {ok, minutes(50), Notice::None}});
  // The reason changes (the number behind, or its kind): no new notice.
  expectTold("the reason changing while unhealthy", kHealthy,
             {{behind, minutes(10), Notice::None},
              {rpc, minutes(20), Notice::NeedsALook},
              {behind, minutes(30), Notice::None},
              {behind, minutes(40), Notice::None}});
  expectTold("under six hours, then over", kHealthy,
             {{rpc, minutes(0), Notice::None},
              {rpc, minutes(10), Notice::NeedsALook},
              {rpc, hours(6) + minutes(9), Notice::None},
              {rpc, hours(6) + minutes(10), Notice::NeedsALook},
              {rpc, hours(12), Notice::None},
              {rpc, hours(12) + minutes(10), Notice::NeedsALook}});
  expectTold("a first run", std::nullopt,
             {{rpc, minutes(0), Notice::None},
              {rpc, minutes(10), Notice::NeedsALook}});
  expectTold("a first run, healthy", std::nullopt,
             {{ok, minutes(0), Notice::None}});
  // A clock set back holds the next notice off for no longer than six
  // hours from then.
  expectTold(
      "the clock set back", WatchRecord{rpc, kStart + hours(24)},
      {{rpc, minutes(0), Notice::None}, {rpc, hours(6), Notice::NeedsALook}});
  for (const HealthProblem kind : kUnhealthyKinds) {
    expectTold(std::string(kindName(kind)) + " twice", kHealthy,
               {{kind, minutes(10), Notice::None},
                {kind, minutes(20), Notice::NeedsALook},
                {ok, minutes(30), Notice::WellAgain}});
  }
}

TEST(NotifyRecord, IsReadBackStrictly) {
  const WatchRecord record{HealthProblem::TooFarBehind, kStart};
  EXPECT_EQ(recordText(record),
            "orvo-node-watch 1\nlast too-far-behind\nnoticed 1800000000\n");
  EXPECT_EQ(recordText(kHealthy),
            "orvo-node-watch 1\nlast healthy\nnoticed -\n");
  for (const HealthProblem kind : kUnhealthyKinds) {
    const std::optional<WatchRecord> back =
        readRecord(recordText(WatchRecord{kind, std::nullopt}));
    ASSERT_TRUE(back) << kindName(kind);
    EXPECT_EQ(back->lastKind, kind);
    EXPECT_EQ(back->noticedAt, std::nullopt);
  }
  const std::optional<WatchRecord> back = readRecord(recordText(record));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->noticedAt, kStart);
  for (const std::string text : {
           "",
           "orvo-node-watch 1\n",
           "orvo-node-watch 2\nlast healthy\nnoticed -\n",
           "orvo-node-watch 1\nlast healthy\nnoticed -",
           "orvo-node-watch 1\nlast healthy\nnoticed -\nmore\n",
           "orvo-node-watch 1\nlast sleepy\nnoticed -\n",
           "orvo-node-watch 1\nlast healthy\nnoticed 12x\n",
           "orvo-node-watch 1\nlast healthy\nnoticed -5\n",
           "orvo-node-watch 1\nlast healthy\nnoticed 99999999999999999999\n",
           "orvo-node-watch 1\nnoticed -\nlast healthy\n",
           "orvo-node-watch 1\r\nlast healthy\r\nnoticed -\r\n",
       }) {
    EXPECT_EQ(readRecord(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace orvo
