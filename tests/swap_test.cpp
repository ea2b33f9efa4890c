// The update and the rollback run in process against an engine in memory,
// over a table made, not written out: for each set-up and first road, the
// run is cut at each of its calls (killed, or the call failed, before or
// after its effect); a killed run is taken up by a resumed run of either
// road, killed in turn at each of its calls or not at all; then either road
// runs to its end. After every row the engine and the record must hold to
// the rules in kRules.

#include "swap.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "console.hpp"
#include "fake_swap_engine.hpp"
#include "node_containers.hpp"
#include "settings.hpp"
#include "swap_record.hpp"
#include "test_support.hpp"
#include "unique_fd.hpp"

namespace orvo {
namespace {

using test::Cut;
using test::FakeContainer;
using test::FakeSwapEngine;

constexpr std::string_view kDataDir = "/srv/orvo/data";
constexpr std::string_view kStranger = "users-db";

enum class Road { Update, Rollback };

std::string_view roadName(Road road) {
  return road == Road::Update ? "--update" : "--rollback";
}

// The node image, a container of it, and a stranger's container that runs
// on a data directory of its own: none of the program's calls may touch it.
void addImage(FakeSwapEngine& engine, const std::string& id) {
  engine.state.images.insert(id);
  engine.state.namedImage = id;
}
FakeContainer node(std::string id, std::string_view name, ContainerState state,
                   std::string image) {
  return {std::move(id),    std::string(name),     state, 0,
          std::move(image), std::string(kDataDir), true,  false};
}
void addStranger(FakeSwapEngine& engine) {
  engine.state.containers.push_back(
      {"db1", std::string(kStranger), ContainerState::Running, 0,
       "sha256:postgres", "/srv/db", false, false});
  // And an image of the user's that nothing uses or names.
  engine.state.images.insert("sha256:scratch");
  engine.state.foreign.insert("sha256:scratch");
}

// The node before the last update, kept, stopped, and the current node,
// each with an image of its own.
void keptAndCurrent(FakeSwapEngine& engine, FakeContainer kept,
                    FakeContainer current) {
  addImage(engine, kept.image);
  addImage(engine, current.image);
  engine.state.containers.push_back(std::move(kept));
  engine.state.containers.push_back(std::move(current));
}
FakeContainer keptNode() {
  return node("kept", previousContainerName, ContainerState::Exited,
              "sha256:zero");
}
FakeContainer currentNode(ContainerState state = ContainerState::Running) {
  return node("cur", containerName, state, "sha256:one");
}

// The set-ups: the engine before the first run. A new one is a row here.
struct Scene {
  std::string_view name;
  std::function<void(FakeSwapEngine&)> make;
  bool hasKeptNode;
};
const std::array kSetUps = {
    Scene{"a single node",
          [](FakeSwapEngine& engine) {
            addImage(engine, "sha256:one");
            engine.state.containers.push_back(currentNode());
          },
          false},
    Scene{"a kept node",
          [](FakeSwapEngine& engine) {
            keptAndCurrent(engine, keptNode(), currentNode());
          },
          true},
    Scene{"the old node stopped",
          [](FakeSwapEngine& engine) {
            keptAndCurrent(engine, keptNode(),
                           currentNode(ContainerState::Exited));
          },
          true},
    Scene{"a current node that restarts",
          [](FakeSwapEngine& engine) {
            FakeContainer current = currentNode(ContainerState::Restarting);
            current.restartCount = 3;
            current.diesAtStart = true;
            keptAndCurrent(engine, keptNode(), current);
          },
          true},
    Scene{"a release that dies at start",
          [](FakeSwapEngine& engine) {
            addImage(engine, "sha256:one");
            engine.state.containers.push_back(currentNode());
            engine.newNodesDieAtStart = true;
          },
          false},
    Scene{"a release that starts on an empty chain",
          [](FakeSwapEngine& engine) {
            addImage(engine, "sha256:one");
            engine.state.containers.push_back(currentNode());
            engine.newNodesStartOnAnEmptyChain = true;
          },
          false},
    Scene{"a user's tag on the kept image",
          [](FakeSwapEngine& engine) {
            keptAndCurrent(engine, keptNode(), currentNode());
            engine.state.userTagged.insert("sha256:zero");
          },
          true},
    Scene{"an image an interrupted run left",
          [](FakeSwapEngine& engine) {
            keptAndCurrent(engine, keptNode(), currentNode());
            engine.state.images.insert("sha256:left");
          },
          true},
    Scene{"a rollback whose kept node dies",
          [](FakeSwapEngine& engine) {
            FakeContainer kept = keptNode();
            kept.diesAtStart = true;
            keptAndCurrent(engine, kept, currentNode());
          },
          true},
};

// One run of a road: whether it was killed, and what it said.
struct Ran {
  Road road = Road::Update;
  bool killed = false;
  bool refused = false;  // refused before anything was touched
  std::string out;
  std::optional<std::string> recordAfter;  // the record's text, if any
};

// How the node stood before a row's first run.
struct Before {
  bool nodeRan = false;          // orvo-node ran, restarted or was paused
  bool nodeRanSteadily = false;  // orvo-node ran, never restarted
};

// What a row left, for the rules to judge.
struct RowEnd {
  Before before;
  std::vector<Ran> runs;  // in their order; the last ran to its end
  const FakeSwapEngine& engine;
};

const FakeContainer* namedNode(const FakeSwapEngine& engine) {
  const FakeContainer* found = engine.find(containerName);
  return found != nullptr && found->own ? found : nullptr;
}

bool holdsData(const FakeContainer& container) {
  return container.state == ContainerState::Running ||
         container.state == ContainerState::Restarting ||
         container.state == ContainerState::Paused;
}

// The step a record's text names; none for no record.
std::optional<std::string> stepOf(const std::optional<std::string>& text) {
  if (!text) {
    return std::nullopt;
  }
  const Expected<SwapRecord> record = swapRecordFrom(*text);
  if (!record) {
    return "unreadable";
  }
  return std::string(swapStepName(record.value().step));
}

// The rules every row holds to: each says what is wrong, or nothing. A new
// rule is a row here.
using Rule = std::function<std::optional<std::string>(const RowEnd&)>;
const std::array<std::pair<std::string_view, Rule>, 7> kRules = {{
    {"never two running containers on one data directory, never a "
     "stranger's container touched, nor an image a user's tag names removed",
     [](const RowEnd& end) -> std::optional<std::string> {
       if (!end.engine.faults.empty()) {
         return end.engine.faults.front();
       }
       const FakeContainer* stranger = end.engine.find(kStranger);
       if (stranger == nullptr || stranger->state != ContainerState::Running) {
         return "the stranger's container is not as it was";
       }
       return std::nullopt;
     }},
    {"the record removed at a clean end, and kept otherwise, as the last "
     "line says",
     [](const RowEnd& end) -> std::optional<std::string> {
       for (const Ran& ran : end.runs) {
         if (ran.killed || ran.refused) {
           continue;
         }
         const bool saysKept =
             ran.out.find("the record of the update is kept in") !=
                 std::string::npos ||
             ran.out.find("the record of the rollback is kept in") !=
                 std::string::npos;
         if (saysKept != ran.recordAfter.has_value()) {
           return std::string(roadName(ran.road)) +
                  (saysKept ? " says the record is kept, and it is not"
                            : " left a record without saying so");
         }
       }
       return std::nullopt;
     }},
    {"a node runs at a clean end whenever one ran before (steadily when it "
     "did), or is there, stopped, as it was",
     [](const RowEnd& end) -> std::optional<std::string> {
       if (end.runs.back().recordAfter) {
         return std::nullopt;
       }
       const FakeContainer* now = namedNode(end.engine);
       if (now == nullptr) {
         return "no orvo-node at the end";
       }
       if (end.before.nodeRan && !holdsData(*now)) {
         return "orvo-node does not run at the end";
       }
       if (end.before.nodeRanSteadily &&
           (now->state != ContainerState::Running || now->restartCount != 0)) {
         return "orvo-node does not run steadily at the end";
       }
       return std::nullopt;
     }},
    {"the record's step only moves forward while the same swap goes on",
     [](const RowEnd& end) -> std::optional<std::string> {
       std::optional<SwapRecord> last;
       for (const Ran& ran : end.runs) {
         std::optional<SwapRecord> now;
         if (ran.recordAfter) {
           if (Expected<SwapRecord> read = swapRecordFrom(*ran.recordAfter)) {
             now = std::move(read).value();
           }
         }
         if (last && now && last->road == now->road &&
             last->currentId == now->currentId && last->keptId == now->keptId &&
             now->step < last->step) {
           return format("the step went back from %s to %s",
                         swapStepName(last->step), swapStepName(now->step));
         }
         last = now;
       }
       return std::nullopt;
     }},
    {"no run says the node is updated when it is off the old node's chain",
     [](const RowEnd& end) -> std::optional<std::string> {
       const FakeContainer* now = namedNode(end.engine);
       for (const Ran& ran : end.runs) {
         if (ran.out.find("==> Updated.") != std::string::npos &&
             now != nullptr && now->emptyChain) {
           return std::string(roadName(ran.road)) +
                  " kept a node on an empty chain:\n" + ran.out;
         }
       }
       return std::nullopt;
     }},
    {"an update that ends, done or undone, leaves no image of the program's "
     "that no container uses and no tag names",
     [](const RowEnd& end) -> std::optional<std::string> {
       const Ran& last = end.runs.back();
       if (last.road != Road::Update ||
           (last.out.find("==> Updated.") == std::string::npos &&
            last.out.find("update undone:") == std::string::npos)) {
         return std::nullopt;
       }
       const FakeSwapEngine::State& state = end.engine.state;
       for (const std::string& image : state.images) {
         const bool used = std::any_of(
             state.containers.begin(), state.containers.end(),
             [&](const FakeContainer& one) { return one.image == image; });
         if (!used && image != state.namedImage &&
             !state.userTagged.contains(image) &&
             !state.foreign.contains(image)) {
           return "the image " + image + " is left:\n" + last.out;
         }
       }
       return std::nullopt;
     }},
    {"the road that ran last came to a clean end",
     [](const RowEnd& end) -> std::optional<std::string> {
       if (end.runs.back().recordAfter) {
         return "it left the record at its step " +
                stepOf(end.runs.back().recordAfter).value_or("") + ":\n" +
                end.runs.back().out;
       }
       return std::nullopt;
     }},
}};

// Where the roads still break a rule: the rows (all of whose words the
// row's label holds), the rule, and why. The table holds each to being
// there, so that the mend of one takes its entry out.
struct KnownFault {
  std::vector<std::string_view> rows;
  std::string_view rule;
  std::string_view why;
};
const std::vector<KnownFault> kKnownFaults = {};

// The known fault that covers the row `label` breaking `rule`, if any.
const KnownFault* knownFault(const std::string& label, std::string_view rule) {
  for (const KnownFault& fault : kKnownFaults) {
    const bool matches =
        rule.starts_with(fault.rule) &&
        std::all_of(fault.rows.begin(), fault.rows.end(),
                    [&](std::string_view words) {
                      return label.find(words) != std::string::npos;
                    });
    if (matches) {
      return &fault;
    }
  }
  return nullptr;
}

// A state directory on a file system in memory, where a synced record
// costs nothing, and the runs' output in a file there.
std::string memoryDirectory() {
  return std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
}

class SwapTable : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/orvo-swap-test-XXXXXX";
    std::string pattern = memoryDirectory() + name;
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string recordFile() const {
    return dir_ + "/" + std::string(swapRecordFileName);
  }
  std::optional<std::string> record() const {
    return test::readFile(recordFile());
  }
  void setRecord(const std::optional<std::string>& text) const {
    std::filesystem::remove(recordFile());
    if (text) {
      test::writeFile(recordFile(), *text);
    }
  }

  // The phases before the swap: nothing to check, and a build that makes a
  // new image under the node image's name.
  SwapPhases phases(FakeSwapEngine& engine) {
    return {[](const std::string&) { return Expected<void>(); },
            [] {
              return Expected<ArgumentList>(ArgumentList{"--network", "host"});
            },
            [this, &engine](const std::optional<NodeBeside>&) {
              const std::string id = "sha256:built" + std::to_string(++builds_);
              addImage(engine, id);
              return Expected<std::string>(id);
            },
            [](const std::string&) { return Expected<void>(); }};
  }

  // One run of `road`, cut at `cut`; what it said, caught in a file.
  Ran run(FakeSwapEngine& engine, Road road,
          std::optional<std::pair<int, Cut>> cut,
          const std::string& validatorAddress = "") {
    Ran ran{road, false, false, {}, std::nullopt};
    std::optional<std::string> refusal;
    engine.resetCalls(cut);
    const std::string out = dir_ + "/out";
    {
      SwapBook book{
          RunLock{StateDirectory{dir_, UniqueFd(::open(dir_.c_str(),
                                                       O_RDONLY | O_DIRECTORY |
                                                           O_CLOEXEC))},
                  UniqueFd()},
          {},
          false};
      const test::ScopedRedirect quiet(1, out);
      try {
        if (road == Road::Update) {
          const Expected<UpdateOutcome> ended =
              updateRoad(engine, book, phases(engine), validatorAddress);
          if (!ended) {
            refusal = ended.error().text;
          }
        } else {
          const Expected<RollbackOutcome> ended =
              rollbackRoad(engine, book, phases(engine));
          if (!ended) {
            refusal = ended.error().text;
          }
        }
      } catch (const test::RunKilled&) {
        ran.killed = true;
      }
    }
    ran.out = test::readFile(out).value_or("");
    ran.recordAfter = record();
    // A refusal before anything is touched ends a run whose question
    // failed; an uncut run has no reason to refuse. Said only once the
    // output is the terminal's again.
    ran.refused = refusal.has_value();
    if (refusal && !cut && !refusalExpected_) {
      ADD_FAILURE() << roadName(road) << " refused: " << *refusal << "\n"
                    << ran.out;
    }
    return ran;
  }

  // The engine and the record as a run left them, to go on from.
  struct Saved {
    FakeSwapEngine::State state;
    std::vector<std::string> faults;
    std::optional<std::string> record;
  };
  Saved save(const FakeSwapEngine& engine) const {
    return {engine.state, engine.faults, record()};
  }
  void restore(FakeSwapEngine& engine, const Saved& saved) const {
    engine.state = saved.state;
    engine.faults = saved.faults;
    setRecord(saved.record);
  }

  // The rows that go on from `saved` (the runs before in `runsBefore`): each
  // road run to its end, and judged.
  void lastRoads(FakeSwapEngine& engine, const Saved& saved,
                 const std::vector<Ran>& runsBefore, const std::string& label,
                 const Before& before) {
    for (const Road last : {Road::Update, Road::Rollback}) {
      restore(engine, saved);
      std::vector<Ran> runs = runsBefore;
      runs.push_back(run(engine, last, std::nullopt));
      const RowEnd end{before, runs, engine};
      ++rows_;
      for (const auto& [rule, judge] : kRules) {
        if (const std::optional<std::string> wrong = judge(end)) {
          if (const KnownFault* known = knownFault(label, rule)) {
            seen_.insert(known);
            continue;
          }
          ADD_FAILURE() << label << ", then " << roadName(last) << ": " << rule
                        << ": " << *wrong;
        }
      }
    }
  }

  // The cuts of a call whose words are `words`.
  static std::vector<Cut> cutsOf(const std::string& words, bool kills) {
    if (test::isQuestion(words)) {
      return {kills ? Cut::KillBefore : Cut::FailBefore};
    }
    return kills ? std::vector<Cut>{Cut::KillBefore, Cut::KillAfter}
                 : std::vector<Cut>{Cut::FailBefore, Cut::FailAfter};
  }

  // The run of `road` killed at the first call that begins with `words`,
  // once it has done its work (or before it).
  Ran killedAfter(FakeSwapEngine& engine, Road road, std::string_view words,
                  Cut cut = Cut::KillAfter) {
    const Saved fresh = save(engine);
    (void)run(engine, road, std::nullopt);
    const auto at = std::find_if(
        engine.calls.begin(), engine.calls.end(),
        [&](const std::string& call) { return call.starts_with(words); });
    EXPECT_NE(at, engine.calls.end()) << words;
    const int place = static_cast<int>(at - engine.calls.begin()) + 1;
    restore(engine, fresh);
    Ran killed = run(engine, road, std::pair{place, cut});
    EXPECT_TRUE(killed.killed) << words;
    return killed;
  }

  std::string dir_;
  bool refusalExpected_ = false;
  int builds_ = 0;
  int rows_ = 0;
  std::set<const KnownFault*> seen_;  // the known faults the rows showed
};

std::string cutText(int call, Cut cut, const std::string& words) {
  const bool after = cut == Cut::FailAfter || cut == Cut::KillAfter;
  const bool kill = cut == Cut::KillBefore || cut == Cut::KillAfter;
  return format("%s at call %s (%s)%s", kill ? "killed" : "failed",
                std::to_string(call), words, after ? ", after its effect" : "");
}

TEST_F(SwapTable, EveryCutOfEveryRoadEndsSound) {
  for (const Scene& setUp : kSetUps) {
    for (const Road first : {Road::Update, Road::Rollback}) {
      if (first == Road::Rollback && !setUp.hasKeptNode) {
        continue;
      }
      FakeSwapEngine engine;
      addStranger(engine);
      setUp.make(engine);
      setRecord(std::nullopt);
      const FakeContainer* current = namedNode(engine);
      const Before before{current != nullptr && holdsData(*current),
                          current != nullptr &&
                              current->state == ContainerState::Running &&
                              current->restartCount == 0};
      const Saved fresh = save(engine);
      // The calls of the first road uninterrupted.
      (void)run(engine, first, std::nullopt);
      const std::vector<std::string> calls = engine.calls;
      ASSERT_FALSE(calls.empty()) << setUp.name;
      for (int call = 1; call <= static_cast<int>(calls.size()); ++call) {
        const std::string& words = calls.at(static_cast<std::size_t>(call - 1));
        for (const bool kills : {true, false}) {
          for (const Cut cut : cutsOf(words, kills)) {
            const std::string label =
                format("%s: %s %s", setUp.name, roadName(first),
                       cutText(call, cut, words));
            restore(engine, fresh);
            engine.faults.clear();
            const Ran cutRun = run(engine, first, std::pair{call, cut});
            const Saved left = save(engine);
            if (!cutRun.killed) {
              lastRoads(engine, left, {cutRun}, label, before);
              continue;
            }
            // Taken up by either road, killed again at each of its calls,
            // or not at all.
            for (const Road resumed : {Road::Update, Road::Rollback}) {
              for (int second = 1;; ++second) {
                bool ranThrough = false;
                for (const Cut again : {Cut::KillBefore, Cut::KillAfter}) {
                  restore(engine, left);
                  const Ran resumedRun =
                      run(engine, resumed, std::pair{second, again});
                  if (!resumedRun.killed) {
                    ranThrough = true;
                  } else if (again == Cut::KillAfter &&
                             test::isQuestion(engine.calls.back())) {
                    continue;
                  }
                  const std::string resumedLabel =
                      label + ", then " + std::string(roadName(resumed)) +
                      (resumedRun.killed
                           ? " " + cutText(second, again, engine.calls.back())
                           : std::string(" to its end"));
                  lastRoads(engine, save(engine), {cutRun, resumedRun},
                            resumedLabel, before);
                  if (ranThrough) {
                    break;
                  }
                }
                if (ranThrough) {
                  break;
                }
              }
            }
          }
        }
      }
    }
  }
  std::printf("[ swap table ] %d rows run\n", rows_);
  EXPECT_GT(rows_, 0);
  for (const KnownFault& fault : kKnownFaults) {
    EXPECT_TRUE(seen_.contains(&fault))
        << "no row shows the known fault any more, take it out: " << fault.why;
  }
}

bool contains(const std::string& text, std::string_view words) {
  return text.find(words) != std::string::npos;
}

// A single node on the engine, with the stranger beside it.
void singleNode(FakeSwapEngine& engine) {
  addStranger(engine);
  addImage(engine, "sha256:one");
  engine.state.containers.push_back(currentNode());
}

// A record of an earlier version holds no height of the old node: it is
// still taken up, and the resume says what it knows.
TEST_F(SwapTable, ARecordWithoutTheOldHeightIsResumedSayingSo) {
  FakeSwapEngine engine;
  singleNode(engine);
  (void)killedAfter(engine, Road::Update, "rename new1 orvo-node");
  std::string text = record().value_or("");
  const std::size_t at = text.find(R"(,"currentHeight":)");
  ASSERT_NE(at, std::string::npos) << text;
  // The member alone, whatever follows it: its value is a text or null.
  text.erase(at, text.find_first_of(",}", at + 1) - at);
  setRecord(text);
  const Ran resumed = run(engine, Road::Update, std::nullopt);
  EXPECT_TRUE(contains(resumed.out,
                       "==> The old node's last height is not known: the "
                       "record of the last update, written by an earlier "
                       "version, does not hold it.\n"))
      << resumed.out;
  EXPECT_TRUE(contains(resumed.out,
                       "Updated. The old node was stopped by the run before "
                       "this one."))
      << resumed.out;
  EXPECT_FALSE(resumed.recordAfter);
}

// The update's point of no return is the new node's start, the rollback's
// the node gone back to running steadily: past it, the other road
// finishes the swap first.
TEST_F(SwapTable, EachRoadPastItsPointOfNoReturnIsFinishedFirst) {
  FakeSwapEngine engine;
  addStranger(engine);
  keptAndCurrent(engine, keptNode(), currentNode());
  // Killed at the removal of the node moved aside.
  const Ran rollback =
      killedAfter(engine, Road::Rollback, "rm cur", Cut::KillBefore);
  ASSERT_EQ(stepOf(rollback.recordAfter), "removing");
  const Ran update = run(engine, Road::Update, std::nullopt);
  EXPECT_TRUE(contains(update.out, "past its point of no return"))
      << update.out;
  const FakeContainer* previous = engine.find(previousContainerName);
  ASSERT_NE(previous, nullptr) << update.out;
  EXPECT_EQ(previous->id, "kept") << update.out;
  EXPECT_EQ(engine.find("cur"), nullptr) << update.out;
  EXPECT_FALSE(update.recordAfter);

  FakeSwapEngine single;
  singleNode(single);
  (void)killedAfter(single, Road::Update, "rename new1 orvo-node");
  const Ran back = run(single, Road::Rollback, std::nullopt);
  EXPECT_TRUE(contains(back.out,
                       "past its point of no return: the new node was "
                       "started; finishing it first, then going back."))
      << back.out;
  const FakeContainer* now = namedNode(single);
  ASSERT_NE(now, nullptr) << back.out;
  EXPECT_EQ(now->id, "cur");
  EXPECT_EQ(now->state, ContainerState::Running);
  EXPECT_EQ(single.find("new1"), nullptr) << back.out;
  EXPECT_FALSE(back.recordAfter);
}

// What a swap killed before its record leaves under the swap's own names
// is never taken up: a stopped new node removed, a running one refused, a
// node aside kept and named.
TEST_F(SwapTable, LeftoversWithoutARecordAreNeverTakenUp) {
  refusalExpected_ = true;
  const FakeContainer left =
      node("left", newContainerName, ContainerState::Created, "sha256:old");
  {
    FakeSwapEngine engine;
    singleNode(engine);
    engine.state.containers.push_back(left);
    const Ran ran = run(engine, Road::Update, std::nullopt, "0xNEW");
    EXPECT_TRUE(contains(ran.out,
                         "==> Removing 'orvo-node-new', left stopped by an "
                         "update that kept no record of it"))
        << ran.out;
    EXPECT_EQ(engine.find("left"), nullptr) << ran.out;
    const FakeContainer* now = namedNode(engine);
    ASSERT_NE(now, nullptr) << ran.out;
    EXPECT_NE(now->id, "left");
    EXPECT_EQ(now->image, "sha256:built" + std::to_string(builds_));
  }
  {
    FakeSwapEngine engine;
    singleNode(engine);
    FakeContainer running = left;
    running.state = ContainerState::Running;
    running.dataDir = "/srv/elsewhere";
    engine.state.containers.push_back(running);
    const FakeSwapEngine::State before = engine.state;
    const Ran ran = run(engine, Road::Update, std::nullopt);
    EXPECT_TRUE(ran.refused) << ran.out;
    EXPECT_TRUE(
        std::all_of(engine.calls.begin(), engine.calls.end(), test::isQuestion))
        << ran.out;
    EXPECT_EQ(engine.find("left")->state, ContainerState::Running);
  }
  for (const Road road : {Road::Update, Road::Rollback}) {
    FakeSwapEngine engine;
    addStranger(engine);
    keptAndCurrent(engine, keptNode(), currentNode());
    engine.state.containers.push_back(node(
        "aside", asideContainerName, ContainerState::Exited, "sha256:aside"));
    const Ran ran = run(engine, road, std::nullopt);
    EXPECT_NE(engine.find("aside"), nullptr) << roadName(road) << ran.out;
    if (road == Road::Update) {
      EXPECT_TRUE(contains(ran.out,
                           "'orvo-node-aside' is left by a rollback that kept "
                           "no record of it, and may be the node you were on: "
                           "it is kept (docker rename orvo-node-aside "
                           "orvo-node gives it back its name"))
          << ran.out;
    } else {
      EXPECT_TRUE(ran.refused) << ran.out;
      EXPECT_TRUE(std::all_of(engine.calls.begin(), engine.calls.end(),
                              test::isQuestion))
          << ran.out;
    }
  }
}

// A record none of whose containers is there is dropped, and nothing of
// it steers the update that follows.
TEST_F(SwapTable, ADroppedRecordIsForgottenWhole) {
  FakeSwapEngine engine;
  addStranger(engine);
  keptAndCurrent(engine, keptNode(), currentNode());
  SwapRecord elsewhere;
  elsewhere.step = SwapStep::Clearing;
  elsewhere.currentId = "other-engine-1";
  elsewhere.keptId = "other-engine-2";
  elsewhere.newId = "other-engine-3";
  elsewhere.imageId = "sha256:other";
  elsewhere.fallback = Fallback::Kept;
  elsewhere.dataDir = std::string(kDataDir);
  elsewhere.currentRan = true;
  setRecord(swapRecordText(elsewhere));
  const Ran ran = run(engine, Road::Update, std::nullopt);
  EXPECT_TRUE(contains(ran.out, "names no container that is still there"))
      << ran.out;
  const FakeContainer* previous = engine.find(previousContainerName);
  ASSERT_NE(previous, nullptr) << ran.out;
  EXPECT_EQ(previous->id, "cur") << ran.out;
  EXPECT_EQ(engine.find("kept"), nullptr) << ran.out;
  EXPECT_FALSE(ran.recordAfter);
}

// A resumed update is finished as it began, whatever address it is given,
// and says so.
TEST_F(SwapTable, AResumedUpdateGivenAnotherAddressFinishesTheRecordedOne) {
  FakeSwapEngine engine;
  singleNode(engine);
  (void)killedAfter(engine, Road::Update, "create");
  const Ran resumed = run(engine, Road::Update, std::nullopt, "0xNEW");
  EXPECT_TRUE(contains(resumed.out,
                       "==> The validator address 0xNEW is not taken up: the "
                       "last update is finished first as it began; run "
                       "orvo-node-installer --update --validator-address "
                       "0xNEW again once it has.\n"))
      << resumed.out;
  EXPECT_TRUE(contains(resumed.out, "==> Validator: none, the node only syncs"))
      << resumed.out;
  EXPECT_TRUE(contains(resumed.out, "==> Updated."));
}

}  // namespace
}  // namespace orvo
