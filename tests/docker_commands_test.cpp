#include "docker_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings.hpp"

namespace orvo {
namespace {

using Args = std::vector<std::string>;

TEST(RunArgs, FollowTheFixedOrder) {
  // The sync-only launch under Docker Desktop; the other shapes differ from
  // it in the network arguments, the data binding and the validator tail.
  const ArgumentList desktopFlags = {"-p", "17000:7000", "-p",
                                     "127.0.0.1:8000:8000"};
  const auto launch = [](const ArgumentList& netFlags,
                         const std::string& binding, const ArgumentList& tail) {
    Args args = {"run",         "-d",     "--platform",
                 "linux/amd64", "--name", "orvo-node"};
    args.insert(args.end(), netFlags.begin(), netFlags.end());
    const Args rest = {"--restart",
                       "unless-stopped",
                       "-v",
                       binding,
                       "quillstan-chain:minimal",
                       "--p2p-port",
                       "7000",
                       "--rpc-port",
                       "8000",
                       "--peers",
                       std::string(seedPeers),
                       "--data-dir",
                       "/data"};
    args.insert(args.end(), rest.begin(), rest.end());
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  };
  struct Case {
    NodeChoices choices;
    std::string dataDir;
    Args expected;
  };
  const std::vector<Case> cases = {
      {{"", desktopFlags},
       "/Users/me/data",
       launch(desktopFlags, "/Users/me/data:/data", {})},
      {{"0x 'a' $(b)", {"--network", "host"}},
       "data",
       launch({"--network", "host"}, "data:/data",
              {"--validator-address", "0x 'a' $(b)"})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runArgs(c.choices, c.dataDir), c.expected) << c.dataDir;
  }
  EXPECT_EQ(netFlagsFor(true), desktopFlags);
  EXPECT_EQ(netFlagsFor(false), (Args{"--network", "host"}));
}

// What docker inspect prints of a container launched with `launch`: the
// arguments after the image, joined by blanks, in square brackets.
std::string inspectText(const Args& launch) {
  std::string text = "[";
  const auto image = std::find(launch.begin(), launch.end(), imageName);
  for (auto arg = image + 1; arg != launch.end(); ++arg) {
    text += (arg == image + 1 ? "" : " ") + *arg;
  }
  return text + "]\n";
}

// The validator option goes out in runArgs and is read back from docker
// inspect by validatorFromCommand: the two must agree.
TEST(ValidatorFromCommand, ReadsBackWhatRunArgsWrote) {
  const ArgumentList host = {"--network", "host"};
  for (const std::string address :
       {"0xAbC123", "0x'a'$(b)", "--validator-address"}) {
    const std::string text = inspectText(runArgs({address, host}, "/data"));
    const LaunchedValidator launched = validatorFromCommand(text);
    EXPECT_TRUE(launched.hasOption) << text;
    EXPECT_EQ(launched.address, std::optional<std::string_view>(address))
        << text;
  }
  const std::string syncOnly = inspectText(runArgs({"", host}, "/data"));
  EXPECT_FALSE(validatorFromCommand(syncOnly).hasOption) << syncOnly;
  EXPECT_EQ(validatorFromCommand(syncOnly).address, std::nullopt);
}

}  // namespace
}  // namespace orvo
