#include "health.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "expected.hpp"
#include "status_report.hpp"

namespace orvo {
namespace {

// The facts of a report that got to the end, in sync.
StatusFacts fullReport() {
  StatusFacts facts;
  facts.dockerInstalled = true;
  facts.dockerRunning = true;
  facts.containerStatus = "Up 3 minutes";
  facts.localHeight = std::string("0x1a2b");
  facts.containerCommand = R"(["--data-dir","/data"])";
  facts.liveHeight = std::string("0x1a2b");
  return facts;
}

TEST(HealthTable, EveryKindHasAWordThatComesBackAndAReason) {
  std::set<std::string, std::less<>> words;
  for (std::size_t i = 0; i < healthKindCount; ++i) {
    const auto kind = static_cast<HealthProblem>(i);
    const std::string_view word = kindName(kind);
    SCOPED_TRACE(std::string(word));
    EXPECT_FALSE(word.empty());
    EXPECT_TRUE(words.insert(std::string(word)).second) << "twice: " << word;
    EXPECT_EQ(kindNamed(word), kind);
    EXPECT_FALSE(reasonOf(kind, StatusFacts{}).empty());
    EXPECT_FALSE(reasonOf(kind, fullReport()).empty());
  }
  EXPECT_EQ(kindName(HealthProblem::None), "healthy");
  EXPECT_EQ(kindName(HealthProblem::RpcNotAnswering), "rpc-not-answering");
  EXPECT_EQ(kindNamed("sleepy"), std::nullopt);
  EXPECT_EQ(kindNamed(""), std::nullopt);
  EXPECT_EQ(kindNamed("Healthy"), std::nullopt);
}

TEST(HealthTable, EachReasonSaysWhatWasFound) {
  StatusFacts facts = fullReport();
  EXPECT_EQ(reasonOf(HealthProblem::None, facts),
            "healthy, local height 0x1a2b");
  EXPECT_EQ(reasonOf(HealthProblem::None, StatusFacts{}), "healthy");
  EXPECT_EQ(reasonOf(HealthProblem::DockerNotInstalled, facts),
            "Docker isn't installed: no docker on the search path.");
  EXPECT_EQ(reasonOf(HealthProblem::DockerNotAnswering, facts),
            "Docker does not answer.");
  facts.containerError = "exit status 1 (\x1b[2J)";
  EXPECT_EQ(reasonOf(HealthProblem::DockerQuestionFailed, facts),
            "A question to Docker failed: exit status 1 (\\x1b[2J).");
  EXPECT_EQ(reasonOf(HealthProblem::NoRunningContainer, facts),
            "No 'orvo-node' container is running.");
  facts.dataDirectory = "/Users/me/node/data\x1b[2J";
  facts.dataDisk = DiskSpace{.freeBytes = 1'234'000'000, .sizeBytes = 1};
  EXPECT_EQ(reasonOf(HealthProblem::DataDiskLow, facts),
            "The disk of the node's data (/Users/me/node/data\\x1b[2J) has "
            "only 1.2 GB free, below the floor of 5.0 GB.");
  facts.localHeight = Error{"refused"};
  EXPECT_EQ(reasonOf(HealthProblem::RpcNotAnswering, facts),
            "The node does not answer on port 8000 (refused).");
  facts.localHeight = std::string("0x1");
  facts.liveHeight = std::string("0x100");
  EXPECT_EQ(reasonOf(HealthProblem::TooFarBehind, facts),
            "The node is 255 blocks behind the network (more than 30).");
  facts.liveHeight = Error{"timed out"};
  EXPECT_EQ(reasonOf(HealthProblem::TooFarBehind, facts),
            "The node is many blocks behind the network (more than 30).");
}

TEST(HealthProblem, TheFirstMissingPieceOrTheDistance) {
  struct Case {
    const char* label;
    StatusFacts facts;
    HealthProblem problem;
  };
  StatusFacts engineDown;
  engineDown.dockerInstalled = true;
  engineDown.dockerRunning = false;
  StatusFacts noContainer = engineDown;
  noContainer.dockerRunning = true;
  noContainer.containerStatus = "";
  StatusFacts psFailed = noContainer;
  psFailed.containerError = "exit status 1";
  StatusFacts silent = fullReport();
  silent.localHeight = Error{"refused"};
  silent.containerCommand.reset();
  silent.liveHeight.reset();
  const auto heights = [](const std::string& local, const std::string& live,
                          std::uint64_t maxBehind) {
    StatusFacts facts = fullReport();
    facts.localHeight = local;
    facts.liveHeight = live;
    facts.maxBehind = maxBehind;
    return facts;
  };
  // The data's disk against its floor, whatever comes after it.
  const auto dataFree = [](std::uint64_t freeBytes, std::uint64_t floor) {
    StatusFacts facts = fullReport();
    facts.dataDisk = DiskSpace{.freeBytes = freeBytes, .sizeBytes = 1 << 30};
    facts.minFreeBytes = floor;
    return facts;
  };
  StatusFacts fullAndSilent = dataFree(0, 1);
  fullAndSilent.localHeight = Error{"refused"};
  StatusFacts fullAndBehind = dataFree(0, 1);
  fullAndBehind.liveHeight = std::string("0x100000");
  StatusFacts unknownDisk = dataFree(0, 1);
  unknownDisk.dataDisk = Error{"the node is stopped"};
  StatusFacts offline = fullReport();
  offline.localHeight = std::string("0x1");
  offline.liveHeight = Error{"timed out"};
  offline.maxBehind = 0;
  const std::vector<Case> cases = {
      {"no docker", StatusFacts{}, HealthProblem::DockerNotInstalled},
      {"engine down", engineDown, HealthProblem::DockerNotAnswering},
      {"no container", noContainer, HealthProblem::NoRunningContainer},
      {"docker ps failed", psFailed, HealthProblem::DockerQuestionFailed},
      {"silent node", silent, HealthProblem::RpcNotAnswering},
      {"below the floor", dataFree(4'999'999'999, 5'000'000'000),
       HealthProblem::DataDiskLow},
      {"at the floor", dataFree(5'000'000'000, 5'000'000'000),
       HealthProblem::None},
      {"above the floor", dataFree(5'000'000'001, 5'000'000'000),
       HealthProblem::None},
      {"no floor", dataFree(0, 0), HealthProblem::None},
      // A node that stalls on a full disk is told for the disk.
      {"full and silent", fullAndSilent, HealthProblem::DataDiskLow},
      {"full and behind", fullAndBehind, HealthProblem::DataDiskLow},
      {"unknown figure", unknownDisk, HealthProblem::None},
      {"in sync", fullReport(), HealthProblem::None},
      {"30 behind", heights("0x1", "0x1f", 30), HealthProblem::None},
      {"31 behind", heights("0x1", "0x20", 30), HealthProblem::TooFarBehind},
      {"1 behind, none allowed", heights("0x1", "0x2", 0),
       HealthProblem::TooFarBehind},
      {"ahead", heights("0x100", "0x1", 0), HealthProblem::None},
      // What cannot be measured is not judged.
      {"live unreachable", offline, HealthProblem::None},
      {"no number", heights("1", "0x100", 0), HealthProblem::None},
      {"2^53", heights("0x1", "0x20000000000000", 0), HealthProblem::None},
      // Padding is no way out of the judgment.
      {"padded", heights("0x00000000000001", "0x5000", 30),
       HealthProblem::TooFarBehind},
      {"padded live", heights("0x1", "0x0000000000005000", 30),
       HealthProblem::TooFarBehind},
      {"upper-case X", heights("0X1", "0X5000", 30),
       HealthProblem::TooFarBehind},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(healthProblem(c.facts), c.problem) << c.label;
    EXPECT_EQ(isHealthy(c.facts), c.problem == HealthProblem::None) << c.label;
  }
}

}  // namespace
}  // namespace orvo
