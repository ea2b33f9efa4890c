#include "docker_probes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"

namespace orvo {
namespace {

using test::FakeTools;
using test::ScopedCwd;
using test::ScopedEnv;
using Calls = std::vector<std::string>;

const std::string& kPsCall = test::psCall;

// An answer as text: the value, or "error: " and the error's text.
std::string shown(const Expected<std::string>& answer) {
  return answer ? answer.value() : "error: " + answer.error().text;
}
std::string shown(const Expected<bool>& answer) {
  if (!answer) {
    return "error: " + answer.error().text;
  }
  return answer.value() ? "true" : "false";
}

class DockerProbes : public ::testing::Test {
 protected:
  FakeTools fakes_;
  ScopedEnv path_{"PATH", fakes_.binDir() + ":/usr/bin:/bin"};
};

TEST_F(DockerProbes, EngineStopped) {
  const std::string refused =
      "echo 'Cannot connect to the Docker daemon. Is it running?' >&2; exit 1";
  fakes_.answer("docker.info", refused);
  fakes_.answer("docker.ps", refused);
  EXPECT_TRUE(dockerInstalled());
  EXPECT_FALSE(dockerRunning());
  // Docker's reason comes with the failure.
  const std::string failed =
      "error: exit status 1 (Cannot connect to the Docker daemon. Is it "
      "running?)";
  EXPECT_EQ(shown(isDockerDesktop()), failed);
  EXPECT_EQ(shown(runningContainerStatus()), failed);
  EXPECT_EQ(fakes_.calls(), (Calls{"docker [info]", "docker [info]", kPsCall}));
}

TEST_F(DockerProbes, ReportsTheRunningContainersStatusTrimmed) {
  fakes_.answer("docker.ps",
                "printf '\\302\\240 Up 5 minutes (healthy)\\r\\n\\t'");
  EXPECT_EQ(shown(runningContainerStatus()), "Up 5 minutes (healthy)");
  EXPECT_EQ(fakes_.calls(), Calls{kPsCall});
}

TEST_F(DockerProbes, NoRunningContainerGivesAnEmptyStatus) {
  // docker ps lists running containers only, and the anchored filter
  // excludes names that merely contain orvo-node: both show as no output.
  EXPECT_EQ(shown(runningContainerStatus()), "");
  fakes_.answer("docker.ps", "printf ' \\n'");
  EXPECT_EQ(shown(runningContainerStatus()), "");
}

TEST_F(DockerProbes, FailingPsIsAnErrorWhateverItPrinted) {
  // An API error or a timeout inside Docker says nothing about the node:
  // it must not read as "none runs".
  struct Case {
    std::string answer;
    std::string shown;
  };
  for (const Case& c : {
           Case{"echo 'Up 5 minutes'; exit 1", "error: exit status 1"},
           Case{"echo 'Error response from daemon: context deadline "
                "exceeded' >&2; exit 1",
                "error: exit status 1 (Error response from daemon: context "
                "deadline exceeded)"},
           Case{"kill -TERM $$", "error: signal: terminated"},
       }) {
    fakes_.answer("docker.ps", c.answer);
    EXPECT_EQ(shown(runningContainerStatus()), c.shown) << c.answer;
  }
}

TEST_F(DockerProbes, AWarningOnStandardErrorIsNotAStatus) {
  const std::string warning =
      "echo 'WARNING: Error loading config file: permission denied' >&2";
  fakes_.answer("docker.ps", warning);
  EXPECT_EQ(shown(runningContainerStatus()), "");
  fakes_.answer("docker.ps", warning + "; echo 'Up 2 hours'");
  EXPECT_EQ(shown(runningContainerStatus()), "Up 2 hours");
}

TEST_F(DockerProbes, DockerDesktopIsToldByASuccessfulInfo) {
  struct Case {
    std::string answer;
    std::string desktop;
  };
  for (const Case& c : {
           Case{"echo ' Operating System: Docker Desktop'", "true"},
           Case{"echo 'Server: Docker Desktop 4.30.0' >&2", "true"},
           Case{"echo ' Operating System: Debian GNU/Linux 12'", "false"},
           Case{"echo ' Operating System: docker desktop'", "false"},
           // A failed info tells nothing of the flavour, whatever it says.
           Case{"echo 'Docker Desktop is starting...'; exit 1",
                "error: exit status 1"},
           Case{"exit 1", "error: exit status 1"},
       }) {
    fakes_.answer("docker.info", c.answer);
    EXPECT_EQ(shown(isDockerDesktop()), c.desktop) << c.answer;
  }
}

TEST_F(DockerProbes, AskDockerAfreshEveryTime) {
  fakes_.answerCall("docker.info", 1, "exit 1");
  fakes_.answerCall("docker.info", 2, "exit 1");
  EXPECT_FALSE(dockerRunning());
  EXPECT_FALSE(dockerRunning());
  EXPECT_TRUE(dockerRunning());
  EXPECT_EQ(fakes_.calls().size(), 3U);
}

TEST(DockerProbesPath, DockerFoundOnlyThroughARelativeEntryCountsAsMissing) {
  FakeTools fakes;
  fakes.answer("docker.info", "echo 'Docker Desktop'");
  fakes.answer("docker.ps", "echo 'Up 1 minute'");
  ScopedCwd cwd(fakes.binDir());
  for (const std::string& entries :
       {std::string(":/usr/bin:/bin"), std::string(".:/usr/bin:/bin")}) {
    ScopedEnv path("PATH", entries);
    EXPECT_FALSE(dockerInstalled());
    EXPECT_FALSE(dockerRunning());
    EXPECT_FALSE(isDockerDesktop());
    EXPECT_FALSE(runningContainerStatus());
  }
  EXPECT_EQ(fakes.calls(), Calls{});
}

TEST(DockerProbesPath, DockerMissing) {
  test::TempDir empty;
  ScopedEnv path("PATH", empty.path());
  EXPECT_FALSE(dockerInstalled());
  EXPECT_FALSE(dockerRunning());
  EXPECT_FALSE(isDockerDesktop());
  EXPECT_FALSE(runningContainerStatus());
}

}  // namespace
}  // namespace orvo
