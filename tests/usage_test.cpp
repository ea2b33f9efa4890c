#include "usage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo {
namespace {

TEST(RequestOf, RecognisesHelpAndVersionAsWholeArgumentsOnly) {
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
      {{"--validator-address", "0xa", "-h"}, Request::ShowHelp},
      // The value of the option keeps its meaning.
      {{"--validator-address", "--help"}, Request::Run},
      {{"--validator-address", "--version", "more"}, Request::Run},
      {{"--validator-address", "--validator-address", "--help"}, Request::Run},
      {{"--help=yes", "-help", "--HELP", "-hv", "--versions"}, Request::Run},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(requestOf(c.args), c.request) << ::testing::PrintToString(c.args);
  }
}

TEST(UsageText, NamesTheOptionAndTheExitStatuses) {
  const std::string usage = usageText();
  EXPECT_EQ(usage.rfind("Usage: orvo-node-installer [--validator-address "
                        "ADDRESS]\n",
                        0),
            0U);
  for (const char* part :
       {"--help", "--version", "</dev/null", "./data", "Exit status: 0"}) {
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(versionText(),
            std::string("orvo-node-installer ") + ORVO_VERSION + "\n");
}

}  // namespace
}  // namespace orvo
