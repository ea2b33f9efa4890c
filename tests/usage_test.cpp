#include "usage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo {
namespace {

using Args = std::vector<std::string>;

TEST(ReadCommandLine, RecognisesHelpAndVersionAsWholeArgumentsOnly) {
  struct Case {
    std::vector<std::string> args;
    Request request;
  };
  const std::vector<Case> cases = {
      {{}, Request::Run},
      {{"--help"}, Request::ShowHelp},
      {{"-h"}, Request::ShowHelp},
      {{"--version"}, Request::ShowVersion},
      {{"x", "--version", "--help"}, Request::ShowVersion},
      {{"-h", "--version"}, Request::ShowHelp},
      {{"--validator-address", "0xa", "-h"}, Request::ShowHelp},
      // The value of the option keeps its meaning.
      {{"--validator-address", "--help"}, Request::Run},
      {{"--validator-address", "--version", "more"}, Request::Run},
      {{"--validator-address", "--validator-address", "--help"}, Request::Run},
      {{"--help=yes", "-help", "--HELP", "-hv", "--versions"}, Request::Run},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readCommandLine(c.args).request, c.request)
        << ::testing::PrintToString(c.args);
  }
}

TEST(ReadCommandLine, StatusAndJsonGiveWayToHelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    Request request;
    std::string address;
  };
  const std::vector<Case> cases = {
      {{"--status"}, Request::ReportStatus, ""},
      {{"--json"}, Request::ReportStatusJson, ""},
      {{"--status", "--json"}, Request::ReportStatusJson, ""},
      {{"--json", "x", "--status"}, Request::ReportStatusJson, ""},
      {{"--status", "--help"}, Request::ShowHelp, ""},
      {{"--json", "--version"}, Request::ShowVersion, ""},
      {{"-h", "--json"}, Request::ShowHelp, ""},
      // With them the address is read but not used.
      {{"--validator-address", "0xa", "--status"},
       Request::ReportStatus,
       "0xa"},
      // An option's value, not the option.
      {{"--validator-address", "--status"}, Request::Run, "--status"},
      {{"--validator-address", "--json"}, Request::Run, "--json"},
      {{"--STATUS", "--status=yes", "-status", "--json=1", "status"},
       Request::Run,
       ""},
  };
  for (const Case& c : cases) {
    const CommandLine line = readCommandLine(c.args);
    EXPECT_EQ(line.request, c.request) << ::testing::PrintToString(c.args);
    EXPECT_EQ(line.validatorAddress, c.address)
        << ::testing::PrintToString(c.args);
  }
}

TEST(ReadCommandLine, TakesTheLastValidatorAddressUnchanged) {
  struct Case {
    Args args;
    std::string address;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"--validator-address", "0xabc"}, "0xabc"},
      {{"--validator-address", "0xa", "x", "--validator-address", "0xb"},
       "0xb"},
      {{"--validator-address"}, ""},
      {{"--validator-address", ""}, ""},
      {{"--validator-address", "   "}, "   "},
      {{"--validator-address", "-dash"}, "-dash"},
      {{"--validator-address", "--validator-address"}, "--validator-address"},
      {{"--validator-address=0xabc"}, ""},
      {{"--VALIDATOR-ADDRESS", "0xabc", "other"}, ""},
      {{"0xa", "--validator-address", "0xb", "--validator-address"}, "0xb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readCommandLine(c.args).validatorAddress, c.address)
        << ::testing::PrintToString(c.args);
  }
}

TEST(ReadCommandLine, UpdateStandsWithTheValidatorAddressOnly) {
  struct Case {
    Args args;
    Request request;
    std::string address;
  };
  const std::vector<Case> cases = {
      {{"--update"}, Request::Update, ""},
      {{"--update", "--validator-address", "0xa"}, Request::Update, "0xa"},
      {{"--validator-address", "0xa", "--update"}, Request::Update, "0xa"},
      {{"--update", "--validator-address"}, Request::Update, ""},
      // An option's value, not the option.
      {{"--validator-address", "--update"}, Request::Run, "--update"},
      {{"--update", "--status"}, Request::UsageError, ""},
      {{"--json", "--update"}, Request::UsageError, ""},
      {{"--update", "--json", "--help"}, Request::ShowHelp, ""},
  };
  for (const Case& c : cases) {
    const CommandLine line = readCommandLine(c.args);
    EXPECT_EQ(line.request, c.request) << ::testing::PrintToString(c.args);
    EXPECT_EQ(line.validatorAddress, c.address)
        << ::testing::PrintToString(c.args);
  }
}

TEST(UsageText, NamesTheOptionAndTheExitStatuses) {
  const std::string usage = usageText();
  EXPECT_EQ(usage.rfind("Usage: orvo-node-installer [--validator-address "
                        "ADDRESS]\n",
                        0),
            0U);
  for (const char* part : {"--help", "--version", "--status", "--json",
                           "</dev/null", "./data", "Exit status: 0"}) {
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(versionText(),
            std::string("orvo-node-installer ") + ORVO_VERSION + "\n");
}

}  // namespace
}  // namespace orvo
