#include "notice_rule.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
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
// what it must tell, and how far behind it finds the node.
struct Check {
  HealthProblem kind;
  minutes after;
  Notice told;
  std::optional<std::uint64_t> behind = std::nullopt;
};

// Runs the checks from `first` on, each with the record the one before
// left, and compares what each tells.
void expectTold(const std::string& name, std::optional<WatchRecord> record,
                const std::vector<Check>& checks) {
  for (std::size_t i = 0; i < checks.size(); ++i) {
    const NoticeDecision decision = decideNotice(
        record, {checks[i].kind, checks[i].behind}, kStart + checks[i].after);
    EXPECT_EQ(decision.notice, checks[i].told)
        << name << ", check " << i + 1 << " (" << kindName(checks[i].kind)
        << ")";
    // What the next check finds is what this one wrote, read back.
    record = readRecord(recordText(decision.record));
    ASSERT_TRUE(record) << name << ": " << recordText(decision.record);
  }
}

const WatchRecord kHealthy{};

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
  WatchRecord noticedTomorrow;
  noticedTomorrow.lastKind = rpc;
  noticedTomorrow.noticedAt = kStart + hours(24);
  expectTold(
      "the clock set back", noticedTomorrow,
      {{rpc, minutes(0), Notice::None}, {rpc, hours(6), Notice::NeedsALook}});
  for (const HealthProblem kind : kUnhealthyKinds) {
    expectTold(std::string(kindName(kind)) + " twice", kHealthy,
               {{kind, minutes(10), Notice::None},
                {kind, minutes(20), Notice::NeedsALook},
                {ok, minutes(30), Notice::WellAgain}});
  }
}

// A node behind the network in each check, every ten minutes from the
// first: `behind` blocks at each, judged by a tolerance of 30.
std::vector<Check> behindAtEach(const std::vector<std::uint64_t>& behind,
                                const std::vector<Notice>& told) {
  std::vector<Check> checks;
  for (std::size_t i = 0; i < behind.size(); ++i) {
    checks.push_back(
        {behind[i] > 30 ? HealthProblem::TooFarBehind : HealthProblem::None,
         minutes(10 * static_cast<int>(i)), told[i], behind[i]});
  }
  return checks;
}

TEST(NotifyRule, ANodeCatchingUpIsNoAlarmForAnHour) {
  const Notice no = Notice::None;
  const Notice look = Notice::NeedsALook;
  const Notice well = Notice::WellAgain;
  // Before the sleep, in sync; after the wake, 600 behind, closing in.
  expectTold("closing in after a wake", kHealthy,
             behindAtEach({0, 600, 450, 300, 150, 40, 0},
                          {no, no, no, no, no, no, no}));
  expectTold("staying behind", kHealthy,
             behindAtEach({0, 600, 600, 600}, {no, no, look, no}));
  expectTold("falling further", kHealthy,
             behindAtEach({0, 600, 700}, {no, no, look}));
  // Closer, then no closer: told at the second check that is not catching
  // up, as two unhealthy checks in a row.
  expectTold("closing in, then standing", kHealthy,
             behindAtEach({0, 600, 500, 500, 500}, {no, no, no, no, look}));
  // One block a check: catching up from the check at 10 minutes, for an
  // hour; the check at 70 minutes is the first unhealthy one after it.
  expectTold("a block a check", kHealthy,
             behindAtEach({600, 599, 598, 597, 596, 595, 594, 593, 592, 591},
                          {no, no, no, no, no, no, no, no, look, no}));
  // The hour is one for the stretch behind: closing in again after a
  // check that did not buys no new one, and the check an hour after the
  // first that caught up is not catching up, though closer.
  expectTold("the hour is not bought again", kHealthy,
             behindAtEach({600, 500, 500, 400, 400, 300, 300, 200, 200},
                          {no, no, no, no, no, no, no, look, no}));
  // An outstanding notice: no well again while catching up, only once
  // healthy; nor a repeat.
  expectTold("catching up after a notice", kHealthy,
             behindAtEach({600, 600, 500, 400, 300, 200, 20},
                          {no, look, no, no, no, no, well}));
  // A distance unknown at either check is no catching up.
  expectTold("no distance before", kHealthy,
             {{HealthProblem::TooFarBehind, minutes(0), no, std::nullopt},
              {HealthProblem::TooFarBehind, minutes(10), look, 500}});
  expectTold("a first run, behind", std::nullopt,
             {{HealthProblem::TooFarBehind, minutes(0), no, 600},
              {HealthProblem::TooFarBehind, minutes(10), no, 500},
              {HealthProblem::TooFarBehind, minutes(20), no, 400}});
  // Another kind between: two unhealthy checks in a row.
  expectTold("the node down between", kHealthy,
             {{HealthProblem::TooFarBehind, minutes(0), no, 600},
              {HealthProblem::RpcNotAnswering, minutes(10), look},
              {HealthProblem::TooFarBehind, minutes(20), no, 500},
              {HealthProblem::None, minutes(30), well, 0}});
}

TEST(NotifyRecord, IsReadBackStrictly) {
  WatchRecord record;
  record.lastKind = HealthProblem::TooFarBehind;
  record.blocksBehind = 600;
  record.noticedAt = kStart;
  EXPECT_EQ(recordText(record),
            "orvo-node-watch 2\nlast too-far-behind\nbehind 600\n"
            "catching-up-since -\nnoticed 1800000000\n");
  EXPECT_EQ(recordText(kHealthy),
            "orvo-node-watch 2\nlast healthy\nbehind -\n"
            "catching-up-since -\nnoticed -\n");
  WatchRecord catching = record;
  catching.lastCatchingUp = true;
  catching.catchingUpSince = kStart + minutes(10);
  catching.blocksBehind = 0x1FFFFFFFFFFFFFULL;
  EXPECT_EQ(recordText(catching),
            "orvo-node-watch 2\nlast catching-up\nbehind 9007199254740991\n"
            "catching-up-since 1800000600\nnoticed 1800000000\n");
  for (std::size_t i = 0; i < healthKindCount; ++i) {
    WatchRecord each;
    each.lastKind = static_cast<HealthProblem>(i);
    const std::optional<WatchRecord> back = readRecord(recordText(each));
    ASSERT_TRUE(back) << kindName(each.lastKind);
    EXPECT_EQ(back->lastKind, each.lastKind);
    EXPECT_FALSE(back->lastCatchingUp);
    EXPECT_EQ(back->noticedAt, std::nullopt);
  }
  for (const WatchRecord& written : {record, catching}) {
    const std::optional<WatchRecord> back = readRecord(recordText(written));
    ASSERT_TRUE(back) << recordText(written);
    EXPECT_EQ(back->lastKind, written.lastKind);
    EXPECT_EQ(back->lastCatchingUp, written.lastCatchingUp);
    EXPECT_EQ(back->blocksBehind, written.blocksBehind);
    EXPECT_EQ(back->catchingUpSince, written.catchingUpSince);
    EXPECT_EQ(back->noticedAt, written.noticedAt);
  }
  for (const std::string text : {
           "",
           "orvo-node-watch 2\n",
           "orvo-node-watch 3\nlast healthy\nbehind -\ncatching-up-since "
           "-\nnoticed -\n",
           "orvo-node-watch 2\nlast healthy\nnoticed -\n",
           "orvo-node-watch 2\nlast healthy\nbehind -\ncatching-up-since "
           "-\nnoticed -",
           "orvo-node-watch 2\nlast healthy\nbehind -\ncatching-up-since "
           "-\nnoticed -\nmore\n",
           "orvo-node-watch 2\nlast sleepy\nbehind -\ncatching-up-since "
           "-\nnoticed -\n",
           "orvo-node-watch 2\nlast healthy\nbehind 12x\ncatching-up-since "
           "-\nnoticed -\n",
           "orvo-node-watch 2\nlast healthy\nbehind +5\ncatching-up-since "
           "-\nnoticed -\n",
           "orvo-node-watch 2\nlast healthy\nbehind \ncatching-up-since "
           "-\nnoticed -\n",
           "orvo-node-watch 2\nbehind -\nlast healthy\ncatching-up-since "
           "-\nnoticed -\n",
           "orvo-node-watch 1\nlast catching-up\nnoticed -\n",
           "orvo-node-watch 1\nlast healthy\nbehind -\nnoticed -\n",
           "orvo-node-watch 1\n",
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

TEST(NotifyRecord, TheFirstFormatIsStillRead) {
  const std::optional<WatchRecord> record = readRecord(
      "orvo-node-watch 1\nlast too-far-behind\nnoticed 1800000000\n");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->lastKind, HealthProblem::TooFarBehind);
  EXPECT_FALSE(record->lastCatchingUp);
  EXPECT_EQ(record->blocksBehind, std::nullopt);
  EXPECT_EQ(record->catchingUpSince, std::nullopt);
  EXPECT_EQ(record->noticedAt, kStart);
  // The check after it has no distance to compare: not catching up, and
  // unhealthy twice in a row, with the notice still outstanding.
  const NoticeDecision next = decideNotice(
      record, {HealthProblem::TooFarBehind, 500}, kStart + hours(6));
  EXPECT_EQ(next.notice, Notice::NeedsALook);
  EXPECT_EQ(next.record.blocksBehind, 500U);
  EXPECT_FALSE(next.record.lastCatchingUp);
  const std::optional<WatchRecord> healthy =
      readRecord("orvo-node-watch 1\nlast rpc-not-answering\nnoticed -\n");
  ASSERT_TRUE(healthy);
  EXPECT_EQ(
      decideNotice(healthy, {HealthProblem::TooFarBehind, 500}, kStart).notice,
      Notice::NeedsALook);
}

TEST(NotifyRecord, ATamperedNumberIsRefusedWhereItIsRead) {
  const std::string healthy = "last rpc-not-answering\n";
  for (const std::string number : {
           "9223372036854775807",
           "-9223372036854775808",
           "18446744073709551615",
           "9223372036854775808",
       }) {
    for (const std::string& text : {
             "orvo-node-watch 1\n" + healthy + "noticed " + number + "\n",
             "orvo-node-watch 2\n" + healthy +
                 "behind -\ncatching-up-since -\nnoticed " + number + "\n",
             "orvo-node-watch 2\n" + healthy + "behind -\ncatching-up-since " +
                 number + "\nnoticed -\n",
             "orvo-node-watch 2\n" + healthy + "behind " + number +
                 "\ncatching-up-since -\nnoticed -\n",
         }) {
      const std::optional<WatchRecord> record = readRecord(text);
      EXPECT_EQ(record, std::nullopt) << text;
      // What a check does with it: as with no record, and no overflow on
      // the way (the sanitizers' build ends at one).
      const NoticeDecision decision =
          decideNotice(record, {HealthProblem::TooFarBehind, 100}, kStart);
      EXPECT_EQ(decision.notice, Notice::None) << text;
    }
  }
  // The bounds themselves: a distance below 2^53, a time the clock holds
  // with room for the difference of two.
  EXPECT_TRUE(readRecord("orvo-node-watch 2\n" + healthy +
                         "behind 9007199254740991\ncatching-up-since "
                         "-\nnoticed -\n"));
  EXPECT_FALSE(readRecord("orvo-node-watch 2\n" + healthy +
                          "behind 9007199254740992\ncatching-up-since "
                          "-\nnoticed -\n"));
  const std::optional<WatchRecord> latest =
      readRecord("orvo-node-watch 1\n" + healthy + "noticed 4000000000\n");
  ASSERT_TRUE(latest);
  EXPECT_EQ(decideNotice(latest, {HealthProblem::RpcNotAnswering, std::nullopt},
                         kStart)
                .notice,
            Notice::None);
  const std::optional<WatchRecord> oldest =
      readRecord("orvo-node-watch 1\n" + healthy + "noticed 0\n");
  ASSERT_TRUE(oldest);
  EXPECT_EQ(decideNotice(oldest, {HealthProblem::RpcNotAnswering, std::nullopt},
                         kStart)
                .notice,
            Notice::NeedsALook);
}

}  // namespace
}  // namespace orvo
