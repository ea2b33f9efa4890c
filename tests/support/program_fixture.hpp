#pragma once

// The fixture of the black-box tests of the built program: fake docker and
// open programs on its PATH, JSON-RPC endpoints of the tests' own on
// 127.0.0.1 (the local node on port 8000, the public host on 443 under its
// real name) inside network and mount namespaces of the test process, and
// scripted standard input. PROGRAM_PATH names the program.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "private_network.hpp"
#include "rpc_test_server.hpp"
#include "settings.hpp"
#include "test_support.hpp"

namespace orvo::test {

// The start of the node container's launch (the data directory's check is
// a docker run too, with "--rm").
inline const std::string kLaunch = "docker [run] [-d]";

// The question of which engine the client points at, asked once by the
// roads that install or swap, before anything else of Docker.
inline const std::string kEngineContext =
    "docker [context] [inspect] [--format] [{{.Name}} "
    "{{.Endpoints.docker.Host}}]";

// The label of every container the program launches, and the node's log
// bounds, as the call log shows them.
inline const std::string kOwnerLabel =
    "network.orvo.node-installer=" + std::string(PROGRAM_VERSION);
inline const std::string kLogBounds =
    "[--log-opt] [max-size=32m] [--log-opt] [max-file=3]";

inline std::string heightReply(const std::string& height) {
  return R"({"jsonrpc":"2.0","id":1,"result":")" + height + "\"}";
}

inline const std::string kHints =
    "    Logs:  docker logs -f orvo-node\n"
    "    Stop:  docker stop orvo-node\n";
inline const std::string kLaunchEnd =
    "==> Waiting for RPC to come up...\n"
    "==> Node is up. RPC responding on port 8000.\n"
    "==> Container 'orvo-node' is running.\n" +
    kHints;

// A failure of docker info that no start of the engine mends, in one
// client's words: the fake docker's answer and the one line the program
// gives for it.
struct DockerRefusalAnswer {
  const char* label;
  std::string answer;
  std::string line;
};

inline std::vector<DockerRefusalAnswer> dockerRefusalAnswers() {
  const std::string context =
      " -- list the contexts with 'docker context ls' and pick one with "
      "'docker context use NAME' (or set DOCKER_CONTEXT to one of them)";
  const std::string denied =
      "permission denied while trying to connect to the Docker daemon socket "
      "at unix:///var/run/docker.sock: Get "
      "\"http://%2Fvar%2Frun%2Fdocker.sock/v1.24/info\": dial unix "
      "/var/run/docker.sock: connect: permission denied";
  const std::string socket =
      " -- check the socket's owner and permissions (ls -l on it), or point "
      "DOCKER_HOST at one you may use";
  return {
      {"20.10, no such context",
       "echo 'unable to resolve docker endpoint: context \"gone\" does not "
       "exist' >&2; exit 1",
       "docker cannot use its context: unable to resolve docker endpoint: "
       "context \"gone\" does not exist" +
           context},
      {"28, no such context",
       "echo 'Failed to initialize: unable to resolve docker endpoint: "
       "context \"gone\": context not found: open /h/.docker/contexts/meta/"
       "ab/meta.json: no such file or directory' >&2; exit 1",
       "docker cannot use its context: Failed to initialize: unable to "
       "resolve docker endpoint: context \"gone\": context not found: open "
       "/h/.docker/contexts/meta/ab/meta.json: no such file or directory" +
           context},
      {"20.10, the socket refused",
       "printf 'Client:\\n\\nServer:\\nERROR: %s\\n' '" + denied +
           "'; echo 'errors pretty printing info' >&2; exit 1",
       "docker may not use the engine's socket: " + denied + socket},
      {"28, the socket refused",
       "printf 'Client:\\n\\nServer:\\n'; echo '" + denied + "' >&2; exit 1",
       "docker may not use the engine's socket: " + denied + socket},
  };
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!havePrivateNetwork()) {
      GTEST_SKIP() << "no private network namespace for the endpoints";
    }
    std::filesystem::create_directory(tmp_ / "tmp");
    std::filesystem::create_directory(tmp_ / "work");
  }

  // One run of the program. By default: in workDir(), with PATH holding the
  // fakes alone and TMPDIR a directory of the test's.
  struct Launch {
    std::vector<std::string> args;
    std::string input;
    // Entries that replace the usual ones of the same name, or add to them;
    // a bare "NAME" removes that variable.
    std::vector<std::string> env;
    std::string cwd;  // empty: workDir()
    Output output = Output::Captured;
    Input inputFrom = Input::File;
    // Put in front of the program's own path and arguments (env(1) and its
    // options, say).
    std::vector<std::string> wrapper;
  };

  ProgramResult start(const Launch& launch) const {
    const std::string cwd = launch.cwd.empty() ? workDir() : launch.cwd;
    std::vector<std::string> env = {"PATH=" + fakes_.binDir(),
                                    "HOME=" + tmp_.path(), "PWD=" + cwd,
                                    "TMPDIR=" + tmp_ / "tmp"};
    for (const std::string& extra : launch.env) {
      const std::size_t equals = extra.find('=');
      const std::string name = extra.substr(0, equals) + "=";
      std::erase_if(env, [&](const std::string& entry) {
        return entry.starts_with(name);
      });
      if (equals != std::string::npos) {
        env.push_back(extra);
      }
    }
    std::vector<std::string> args = launch.wrapper;
    std::string program = PROGRAM_PATH;
    if (!args.empty()) {
      program = args.front();
      args.erase(args.begin());
      args.emplace_back(PROGRAM_PATH);
    }
    args.insert(args.end(), launch.args.begin(), launch.args.end());
    return runProgram(program, args, env, cwd, launch.input, launch.output,
                      launch.inputFrom);
  }

  ProgramResult start(const std::vector<std::string>& args = {},
                      const std::string& input = "",
                      const std::vector<std::string>& env = {}) const {
    Launch launch;
    launch.args = args;
    launch.input = input;
    launch.env = env;
    return start(launch);
  }

  std::string workDir() const { return tmp_ / "work"; }
  std::string callLog() const { return fakes_.dir() + "/calls"; }

  RpcServerOptions localNode(const std::string& height) const {
    RpcServerOptions options;
    options.port = 8000;
    options.body = heightReply(height);
    options.log = callLog();
    options.name = "local";
    return options;
  }

  // The local node answering `heights` in turn, one per request (the
  // readiness probe's too), the last one again and again.
  RpcServerOptions localHeights(const std::vector<std::string>& heights) const {
    RpcServerOptions options = localNode("");
    for (const std::string& height : heights) {
      options.bodies.push_back(heightReply(height));
    }
    return options;
  }

  // A node whose height moves on by one with every request, from `first`.
  RpcServerOptions growingNode(std::uint64_t first) const {
    std::vector<std::string> heights;
    for (std::uint64_t height = first; height < first + 500; ++height) {
      std::ostringstream hex;
      hex << "0x" << std::hex << height;
      heights.push_back(hex.str());
    }
    return localHeights(heights);
  }

  RpcServerOptions liveNetwork(const std::string& height) const {
    RpcServerOptions options = localNode(height);
    options.port = 443;
    options.certFile = privateNetworkCertificates().serverCert;
    options.keyFile = privateNetworkCertificates().serverKey;
    options.name = "live";
    return options;
  }

  FakeTools fakes_;
  TempDir tmp_;
};

// The main of a black-box test program: the namespaces are entered before
// any thread starts, since they are per thread.
inline int runBlackBoxTests(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const std::string why = enterPrivateNetwork(std::string(publicHost));
  if (!why.empty()) {
    std::printf("private network unavailable: %s\n", why.c_str());
  }
  return RUN_ALL_TESTS();
}

}  // namespace orvo::test
