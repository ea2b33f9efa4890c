#include "docker_engine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "docker_commands.hpp"
#include "test_support.hpp"

namespace orvo {
namespace {

using test::FakeTools;
using test::ScopedEnv;
using test::TempDir;

// An engine as the test reads it: its name, then how it is started, and
// where (before the wait's heading, output discarded; or after it, on the
// terminal); "none" when nothing is recognised.
std::string shown(const std::optional<DockerEngine>& engine) {
  if (!engine) {
    return "none";
  }
  std::string text = engine->name + ": " + engine->program;
  for (const std::string& arg : engine->startArgs) {
    text += " " + arg;
  }
  return text + (engine->startBlocks ? ", on the terminal" : "");
}

const std::string kDesktop = "Docker Desktop: open -a Docker";
const std::string kOrbStack = "OrbStack: open -a OrbStack";
const std::string kRancher = "Rancher Desktop: open -a Rancher Desktop";
const std::string kColima = "Colima: colima start, on the terminal";
const std::string kPodman = "Podman: podman machine start, on the terminal";

TEST(RecognizeEngine, ByTheEndpointThenByTheContextName) {
  // A home with a blank in it, as a Mac allows.
  const std::string home = "/Users/John Smith";
  struct Case {
    std::string line;  // docker context inspect's answer
    std::string engine;
  };
  const std::vector<Case> cases = {
      {"desktop-linux unix://" + home + "/.docker/run/docker.sock\n", kDesktop},
      {"orbstack unix://" + home + "/.orbstack/run/docker.sock\n", kOrbStack},
      {"colima unix://" + home + "/.colima/default/docker.sock\n", kColima},
      {"colima-work unix://" + home + "/.colima/work/docker.sock\n",
       "Colima: colima start --profile work, on the terminal"},
      {"rancher-desktop unix://" + home + "/.rd/docker.sock\n", kRancher},
      {"default unix:///var/folders/x1/T/podman/"
       "podman-machine-default-api.sock\n",
       kPodman},
      {"podman unix://" + home +
           "/.local/share/containers/podman/machine/podman.sock",
       kPodman},
      // DOCKER_HOST: the context is "default", the endpoint decides.
      {"default unix://" + home + "/.orbstack/run/docker.sock", kOrbStack},
      {"default unix://" + home + "/./.colima//default/docker.sock", kColima},
      // The endpoint wins over the name.
      {"desktop-linux unix://" + home + "/.orbstack/run/docker.sock",
       kOrbStack},
      // An endpoint not recognised: the name.
      {"colima tcp://127.0.0.1:2375", kColima},
      {"colima-ci unix:///run/elsewhere.sock",
       "Colima: colima start --profile ci, on the terminal"},
      {"orbstack unix:///var/run/docker.sock", kOrbStack},
      {"desktop-linux unix:///var/run/docker.sock", kDesktop},
      {"rancher-desktop ssh://me@host", kRancher},
      // Nothing recognised.
      {"default unix:///var/run/docker.sock\n", "none"},
      {"default tcp://192.0.2.7:2376\n", "none"},
      {"default unix:///Users/other/.orbstack/run/docker.sock", "none"},
      {"default unix://" + home + "/.colima/docker.sock", "none"},
      {"default unix://" + home + "/.colima/a/b/docker.sock", "none"},
      {"colima-", "none"},
      {"my-remote", "none"},
      {"", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(recognizeEngine(c.line, home)), c.engine) << c.line;
    // The same home written with a closing slash.
    EXPECT_EQ(shown(recognizeEngine(c.line, home + "/")), c.engine) << c.line;
  }
  // Without a home folder, only the rows that need none.
  const std::string desktopSocket =
      "default unix://" + home + "/.docker/run/docker.sock";
  EXPECT_EQ(shown(recognizeEngine(desktopSocket, "")), "none");
  EXPECT_EQ(shown(recognizeEngine(desktopSocket, "relative/home")), "none");
  EXPECT_EQ(shown(recognizeEngine("orbstack unix:///x.sock", "")), kOrbStack);
}

TEST(RecognizeEngine, FollowsSymbolicLinksOfTheSocket) {
  TempDir tmp;
  const std::string home = tmp / "home";
  std::filesystem::create_directories(home + "/.orbstack/run");
  std::filesystem::create_directories(tmp / "var/run");
  std::filesystem::create_directories(tmp / "etc");
  // As the engines' helpers make /var/run/docker.sock; an engine that is
  // down may have left its socket missing, so some links dangle.
  std::filesystem::create_symlink(home + "/.orbstack/run/docker.sock",
                                  tmp / "var/run/orbstack.sock");
  std::filesystem::create_symlink(home + "/.rd/docker.sock",
                                  tmp / "var/run/rd.sock");
  // Relative, in two steps.
  std::filesystem::create_symlink("../home/.colima/default/docker.sock",
                                  tmp / "etc/colima.sock");
  std::filesystem::create_symlink("../etc/colima.sock", tmp / "var/colima");
  std::filesystem::create_symlink(tmp / "var/loop", tmp / "var/loop");
  std::filesystem::create_symlink("/run/elsewhere.sock", tmp / "var/other");
  struct Case {
    std::string line;
    std::string engine;
  };
  for (const Case& c : {
           Case{"default unix://" + tmp / "var/run/orbstack.sock", kOrbStack},
           Case{"default unix://" + tmp / "var/run/rd.sock", kRancher},
           Case{"default unix://" + tmp / "var/colima", kColima},
           Case{"default unix://" + tmp / "var/loop", "none"},
           Case{"default unix://" + tmp / "var/other", "none"},
           Case{"orbstack unix://" + tmp / "var/other", kOrbStack},
       }) {
    EXPECT_EQ(shown(recognizeEngine(c.line, home)), c.engine) << c.line;
  }
}

// A link anywhere in the socket's path or in HOME names the same place; a
// socket missing (its engine down) is found by its directory.
TEST(RecognizeEngine, ByTheRealPathsOfTheSocketAndTheHome) {
  TempDir tmp;
  const std::string home = tmp / "home";
  std::filesystem::create_directories(home + "/.orbstack/run");
  std::filesystem::create_directories(home + "/.docker/run");
  std::filesystem::create_directory_symlink(home + "/.orbstack/run",
                                            tmp / "orb-run");
  std::filesystem::create_directory_symlink(home, tmp / "home-link");
  struct Case {
    std::string line;
    std::string home;
    std::string engine;
  };
  for (const Case& c : {
           // The socket's directory a link, the socket itself missing.
           Case{"default unix://" + tmp / "orb-run/docker.sock", home,
                kOrbStack},
           Case{"desktop-linux unix://" + tmp / "orb-run/docker.sock", home,
                kOrbStack},
           // HOME through a link, the socket by the real path, and the
           // other way round.
           Case{"default unix://" + home + "/.orbstack/run/docker.sock",
                tmp / "home-link", kOrbStack},
           Case{"default unix://" + tmp / "home-link/.orbstack/run/docker.sock",
                home, kOrbStack},
           // A socket whose directory does not exist: read as written.
           Case{"default unix://" + home + "/.rd/docker.sock", home, kRancher},
           Case{"default unix://" + tmp / "nowhere/docker.sock", home, "none"},
       }) {
    EXPECT_EQ(shown(recognizeEngine(c.line, c.home)), c.engine)
        << c.line << " with HOME " << c.home;
  }
}

TEST(RecognizeEngine, PodmanByItsOwnSocketsOnly) {
  const std::string home = "/Users/me";
  for (const std::string& socket : {
           std::string(
               "/var/folders/x1/T/podman/podman-machine-default-api.sock"),
           home + "/.local/share/containers/podman/machine/podman.sock",
           home + "/.local/share/containers/podman/machine/qemu/podman.sock",
           home + "/.podman/podman.sock",
           std::string("/run/podman/podman.sock"),
           std::string("/run/user/501/podman/podman.sock"),
       }) {
    EXPECT_EQ(shown(recognizeEngine("default unix://" + socket, home)), kPodman)
        << socket;
  }
  // The word alone, in a user's name or a folder's: the context decides.
  for (const std::string& socket : {
           std::string("/Users/podman/.docker/run/docker.sock"),
           home + "/podman-stuff/docker.sock",
           home + "/.local/share/containers/podman/other/podman.sock",
           std::string("/run/podman/docker.sock"),
       }) {
    EXPECT_EQ(shown(recognizeEngine("default unix://" + socket, home)), "none")
        << socket;
    EXPECT_EQ(shown(recognizeEngine("desktop-linux unix://" + socket, home)),
              kDesktop)
        << socket;
  }
}

TEST(NeverCameUpLine, NamesTheEngine) {
  // Docker Desktop keeps the words the wait has always had.
  EXPECT_EQ(neverCameUpLine(dockerDesktopEngine()),
            "Docker never came up. Start Docker Desktop manually and re-run "
            "this.");
  EXPECT_EQ(neverCameUpLine(*recognizeEngine("orbstack", "")),
            "OrbStack never came up. Start OrbStack manually and re-run this.");
  EXPECT_EQ(neverCameUpLine(*recognizeEngine("colima-work", "")),
            "Colima never came up. Start Colima manually and re-run this.");
}

TEST(ClientEngine, AsksTheClientAndFallsBackToDockerDesktop) {
  FakeTools fakes;
  ScopedEnv path("PATH", fakes.binDir() + ":/usr/bin:/bin");
  ScopedEnv home("HOME", "/Users/me");
  struct Case {
    std::string answer;
    std::string engine;
  };
  for (const Case& c : {
           Case{"echo \"default unix://$HOME/.orbstack/run/docker.sock\"",
                kOrbStack},
           // A warning on standard error is not the context.
           Case{"echo 'colima unix:///x' >&2; echo 'rancher-desktop x'",
                kRancher},
           Case{"echo 'colima unix:///x'; exit 1", kDesktop},
           Case{"echo 'default unix:///var/run/docker.sock'", kDesktop},
       }) {
    fakes.answer("docker.context", c.answer);
    EXPECT_EQ(shown(engineOfContext(
                  runQuietStdout(dockerProgram, engineContextArgs()))),
              c.engine)
        << c.answer;
  }
  EXPECT_EQ(fakes.call("docker [context]"),
            "docker [context] [inspect] [--format] [{{.Name}} "
            "{{.Endpoints.docker.Host}}]");
}

}  // namespace
}  // namespace orvo
