// Black-box tests of the built program, driven through fake docker and open
// programs on its PATH.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"

namespace orvo {
namespace {

using test::FakeTools;
using test::ProgramResult;
using test::TempDir;

class Program : public ::testing::Test {
 protected:
  ProgramResult start(const std::vector<std::string>& args = {}) const {
    return test::runProgram(
        PROGRAM_PATH, args,
        {"PATH=" + fakes_.binDir() + ":/usr/bin:/bin", "HOME=" + home_.path()},
        home_.path());
  }

  FakeTools fakes_;
  TempDir home_;
};

TEST_F(Program, TakesTheStatusRoadWhenTheContainerRuns) {
  fakes_.answer("docker.ps", "echo 'Up 3 minutes'");
  const ProgramResult result = start({"--validator-address", "0xabc"});
  EXPECT_EQ(result.out.rfind("==> ORVO node status\n", 0), 0U) << result.out;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitStatus, 0);
}

TEST_F(Program, TakesTheInstallerRoadWhenNoContainerRuns) {
  // Docker's warning on its standard error is no container status.
  fakes_.answer("docker.ps", "echo 'WARNING: config file unreadable' >&2");
  const ProgramResult result = start();
  EXPECT_EQ(result.out.rfind("==> ORVO node installer\n", 0), 0U) << result.out;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(fakes_.calls().front(),
            "docker [ps] [--filter] [name=^orvo-node$] [--format] "
            "[{{.Status}}]");
}

}  // namespace
}  // namespace orvo
