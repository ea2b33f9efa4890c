#include "docker_refusal.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "command_runner.hpp"
#include "docker_commands.hpp"
#include "test_support.hpp"

namespace orvo {
namespace {

// What the clients write when docker info fails, stream by stream, as
// Debian's 20.10.24 and 28.2.2 wrote it here (29's socket text as
// reported), and what the program makes of it.
TEST(DockerRefusal, KnowsTheTextsOfEachClient) {
  const std::string meta =
      "/home/me/.docker/contexts/meta/"
      "7945bc2d6e4fd0a0be5216460557bef483a80b6af0acbcdf06866f5c473b9367/"
      "meta.json";
  const std::string denied20 =
      "permission denied while trying to connect to the Docker daemon socket "
      "at unix:///var/run/docker.sock: Get "
      "\"http://%2Fvar%2Frun%2Fdocker.sock/v1.24/info\": dial unix "
      "/var/run/docker.sock: connect: permission denied";
  struct Case {
    const char* label;
    std::string out;
    std::string err;
    std::optional<DockerRefusalKind> kind;
  };
  const std::vector<Case> cases = {
      {"20.10, no such context", "",
       "unable to resolve docker endpoint: context \"nonexistent\" does not "
       "exist\n",
       DockerRefusalKind::MissingContext},
      {"28, no such context", "",
       "Failed to initialize: unable to resolve docker endpoint: context "
       "\"nonexistent\": context not found: open " +
           meta + ": no such file or directory\n",
       DockerRefusalKind::MissingContext},
      {"20.10, the socket refused", "Client:\n\nServer:\nERROR: " + denied20,
       "errors pretty printing info\n", DockerRefusalKind::SocketDenied},
      {"28, the socket refused", "Client:\n Debug Mode: false\n\nServer:\n",
       denied20 + "\n", DockerRefusalKind::SocketDenied},
      {"19.03, the socket refused", "", "Got " + denied20 + "\n",
       DockerRefusalKind::SocketDenied},
      {"29, the socket refused", "",
       "permission denied while trying to connect to the docker API at "
       "unix:///var/run/docker.sock\n",
       DockerRefusalKind::SocketDenied},
      // An engine that is down, in either client's words: no refusal.
      {"20.10, down", "Server:\nERROR: " + test::daemonRefused + "\n",
       "errors pretty printing info\n", std::nullopt},
      {"28, down", "Server:\n", test::daemonRefused + "\n", std::nullopt},
      // A context error of another kind, or the words out of order.
      {"another context error", "",
       "unable to resolve docker endpoint: context \"x\": TLS failure\n",
       std::nullopt},
      {"out of order", "",
       "\" does not exist unable to resolve docker endpoint: context \"x\n",
       std::nullopt},
      {"nothing said", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const CapturedStreams call{c.out, c.err, Error{"exit status 1"}};
    const std::optional<DockerRefusal> refusal = refusalOf(dockerReason(call));
    ASSERT_EQ(refusal.has_value(), c.kind.has_value()) << c.label;
    if (refusal) {
      EXPECT_EQ(refusal->kind, *c.kind) << c.label;
      EXPECT_EQ(refusal->reason, dockerReason(call)) << c.label;
    }
  }
}

TEST(DockerRefusal, OneLineWithTheReasonAndWhatToDo) {
  const DockerRefusal context{
      DockerRefusalKind::MissingContext,
      "unable to resolve docker endpoint: context \"a\x1b[2J\" does not exist"};
  EXPECT_EQ(refusalLine(context),
            "docker cannot use its context: unable to resolve docker "
            "endpoint: context \"a\\x1b[2J\" does not exist -- list the "
            "contexts with 'docker context ls' and pick one with 'docker "
            "context use NAME' (or set DOCKER_CONTEXT to one of them)");
  // Unescaped, for the JSON.
  EXPECT_NE(refusalLine(context, false).find("context \"a\x1b[2J\" does"),
            std::string::npos);
  const DockerRefusal socket{DockerRefusalKind::SocketDenied, "denied\nhere"};
  EXPECT_EQ(refusalLine(socket),
            "docker may not use the engine's socket: denied\\x0ahere -- check "
            "the socket's owner and permissions (ls -l on it), or point "
            "DOCKER_HOST at one you may use");
}

}  // namespace
}  // namespace orvo
