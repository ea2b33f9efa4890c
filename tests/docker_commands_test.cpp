#include "docker_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node_containers.hpp"
#include "platform.hpp"
#include "settings.hpp"
#include "test_support.hpp"

namespace orvo {
namespace {

using Args = std::vector<std::string>;

// The program's mark on each container it launches.
const std::string kOwnerLabel =
    "network.orvo.node-installer=" + std::string(ORVO_VERSION);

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
                       "--stop-timeout",
                       "60",
                       "--label",
                       kOwnerLabel,
                       "--log-opt",
                       "max-size=32m",
                       "--log-opt",
                       "max-file=3",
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
    // The update's new node: the same launch, made under a name of its own
    // and not started.
    Args created = c.expected;
    created.erase(created.begin(), created.begin() + 2);
    created.insert(created.begin(), "create");
    created.at(4) = "orvo-node-new";
    EXPECT_EQ(createNodeArgs(c.choices, c.dataDir), created) << c.dataDir;
  }
}

TEST(NetFlags, PublishedOnMacOSWhateverTheEngineElseByFlavour) {
  struct Case {
    Platform platform;
    Expected<bool> dockerDesktop;  // the flavour question's answer
    std::string flags;             // the result, or "error: " and its text
    int asked;                     // how often the question was asked
  };
  const auto shown = [](const Expected<ArgumentList>& flags) {
    if (!flags) {
      return "error: " + flags.error().text;
    }
    std::string text;
    for (const std::string& arg : flags.value()) {
      text += (text.empty() ? "" : " ") + arg;
    }
    return text;
  };
  const std::string publishedText = "-p 17000:7000 -p 127.0.0.1:8000:8000";
  const std::vector<Case> cases = {
      // Every engine there keeps its containers in a VM: nothing to ask.
      {Platform::MacOS, true, publishedText, 0},
      {Platform::MacOS, false, publishedText, 0},
      {Platform::MacOS, Error{"exit status 1"}, publishedText, 0},
      {Platform::Other, true, publishedText, 1},
      {Platform::Other, false, "--network host", 1},
      {Platform::Other, Error{"exit status 1"}, "error: exit status 1", 1},
  };
  for (const Case& c : cases) {
    int asked = 0;
    const Expected<ArgumentList> flags = netFlagsFor(c.platform, [&] {
      ++asked;
      return c.dockerDesktop;
    });
    const std::string label =
        std::string(c.platform == Platform::MacOS ? "macOS, " : "other, ") +
        (c.dockerDesktop
             ? (c.dockerDesktop.value() ? "Docker Desktop" : "another engine")
             : "no answer");
    EXPECT_EQ(shown(flags), c.flags) << label;
    EXPECT_EQ(asked, c.asked) << label;
  }
}

TEST(DataCheckArgs, ReadTheMarkerThroughTheLaunchsBinding) {
  EXPECT_EQ(dataCheckArgs("quillstan-chain:minimal", "/Users/me/node/data",
                          ".marker-1"),
            (Args{"run", "--rm", "--label", kOwnerLabel, "--platform",
                  "linux/amd64", "--network", "none", "--entrypoint",
                  "/bin/cat", "-v", "/Users/me/node/data:/data",
                  "quillstan-chain:minimal", "/data/.marker-1"}));
}

// What docker inspect prints of a container launched with `launch`, as
// {{json .Config.Cmd}} writes it: the arguments after the image as a JSON
// list.
std::string inspectText(const Args& launch) {
  boost::json::array list;
  const auto image = std::find(launch.begin(), launch.end(), imageName);
  for (auto arg = image + 1; arg != launch.end(); ++arg) {
    list.emplace_back(*arg);
  }
  return boost::json::serialize(list) + "\n";
}

// The validator option goes out in runArgs and is read back from docker
// inspect by validatorFromCommand: the two must agree, for any address.
TEST(ValidatorFromCommand, ReadsBackWhatRunArgsWrote) {
  const ArgumentList host = {"--network", "host"};
  for (const std::string address :
       {"0xAbC123", "0x'a'$(b)", "--validator-address", "0xA B", "0xA B]",
        " 0xab", "0xa\nb", "[0xa] \"b\""}) {
    const std::string text = inspectText(runArgs({address, host}, "/data"));
    const LaunchedValidator launched = validatorFromCommand(text);
    EXPECT_TRUE(launched.hasOption) << text;
    EXPECT_EQ(launched.address, std::optional<std::string>(address)) << text;
  }
  const std::string syncOnly = inspectText(runArgs({"", host}, "/data"));
  EXPECT_FALSE(validatorFromCommand(syncOnly).hasOption) << syncOnly;
  EXPECT_EQ(validatorFromCommand(syncOnly).address, std::nullopt);
}

TEST(ValidatorFromCommand, OptionLastOrNoCommand) {
  struct Case {
    std::string text;
    bool hasOption;
    std::optional<std::string> address;
  };
  for (const Case& c : {
           // The option last: no address at all.
           Case{R"(["--data-dir","/data","--validator-address"])", true,
                std::nullopt},
           // Only the first counts, and the argument after it, whatever
           // it is.
           Case{R"(["--validator-address","","--validator-address","0xb"])",
                true, ""},
           // What a failed inspect prints, or Docker's bare form: no
           // command, sync only.
           Case{"", false, std::nullopt},
           Case{"[--validator-address 0xa]", false, std::nullopt},
           Case{R"(["--validator-address",7])", false, std::nullopt},
           Case{"null", false, std::nullopt},
       }) {
    const LaunchedValidator launched = validatorFromCommand(c.text);
    EXPECT_EQ(launched.hasOption, c.hasOption) << c.text;
    EXPECT_EQ(launched.address, c.address) << c.text;
  }
}

// A container's facts as the inspect of containerFactsArgs writes them for
// a container launched with `launch`.
std::string factsText(const Args& launch, const std::string& status) {
  const auto image = std::find(launch.begin(), launch.end(), imageName);
  const auto strings = [](auto from, auto to) {
    std::string list = "[";
    for (auto arg = from; arg != to; ++arg) {
      list += (arg == from ? "\"" : ",\"") + *arg + "\"";
    }
    return list + "]";
  };
  const auto bind = std::find(launch.begin(), launch.end(), "-v") + 1;
  const auto label = std::find(launch.begin(), launch.end(), "--label") + 1;
  const std::size_t equals = label->find('=');
  return R"({"command":)" + strings(image + 1, launch.end()) + R"(,"binds":)" +
         strings(bind, bind + 1) + R"(,"status":")" + status +
         R"(","restarts":0,"image":"sha256:ab","id":"c1","name":"/orvo-node",)"
         R"("imageName":")" +
         *image + R"(","labels":{")" + label->substr(0, equals) + R"(":")" +
         label->substr(equals + 1) +
         R"("},"entrypoint":["/usr/local/bin/quillstan-chain"]})" + "\n";
}

// The update reads back the validator and the data directory that runArgs
// wrote, exactly, from Docker's JSON of the container.
TEST(ContainerFacts, ReadBackWhatRunArgsWrote) {
  const ArgumentList host = {"--network", "host"};
  struct Case {
    std::string address;
    std::string dataDir;
  };
  for (const Case& c :
       {Case{"0xAbC123", "/Users/me/node/data"},
        Case{"0x a ]b [c]", "/Volumes/My Disk/data"},
        Case{"--validator-address", "data"}, Case{"", "/data"}}) {
    const std::string text =
        factsText(runArgs({c.address, host}, c.dataDir), "running");
    const Expected<ContainerFacts> facts = containerFactsFrom(text);
    ASSERT_TRUE(facts) << facts.error().text;
    EXPECT_EQ(validatorOf(facts.value().command),
              c.address.empty() ? std::nullopt
                                : std::optional<std::string>(c.address))
        << text;
    EXPECT_EQ(dataBindingOf(facts.value().binds), c.dataDir) << text;
    EXPECT_EQ(facts.value().status, "running");
    EXPECT_EQ(facts.value().image, "sha256:ab");
    EXPECT_EQ(facts.value().imageName, "quillstan-chain:minimal");
    EXPECT_TRUE(facts.value().hasOwnerLabel) << text;
  }
  EXPECT_EQ(validatorOf({"--data-dir", "/data", "--validator-address"}),
            std::nullopt);
  EXPECT_EQ(dataBindingOf({"/a:/data/more", "/b:/database"}), std::nullopt);
  EXPECT_EQ(dataBindingOf({}), std::nullopt);
}

TEST(ContainerFacts, AnythingElseIsAnError) {
  const std::string tail =
      R"(,"image":"sha256:ab","id":"c1","name":"/orvo-node-previous",)"
      R"("imageName":"mine","labels":null,"entrypoint":null})";
  const std::string good =
      R"({"command":["--p2p-port","7000"],"binds":null,"status":"exited",)"
      R"("restarts":2)" +
      tail;
  const Expected<ContainerFacts> facts = containerFactsFrom(good);
  ASSERT_TRUE(facts) << facts.error().text;
  EXPECT_EQ(facts.value().binds, Args{});
  EXPECT_EQ(facts.value().restartCount, 2);
  EXPECT_EQ(facts.value().id, "c1");
  EXPECT_EQ(facts.value().name, "orvo-node-previous");
  EXPECT_FALSE(runsRestartsOrPauses(facts.value()));
  EXPECT_EQ(facts.value().state, ContainerState::Exited);
  EXPECT_FALSE(facts.value().hasOwnerLabel);
  EXPECT_EQ(facts.value().entrypoint, Args{});
  const std::string head =
      R"({"command":null,"binds":null,"status":"exited","restarts":0)";
  for (const std::string& bad : std::vector<std::string>{
           "",
           "[]",
           "<no value>",
           good.substr(0, good.size() - 1),
           // No id.
           head + R"(,"image":"sha256:ab","name":"/orvo-node","imageName":)"
                  R"("mine","labels":null,"entrypoint":null})",
           R"({"command":["a",1],"binds":null,"status":"exited","restarts":0)" +
               tail,
           R"({"command":null,"binds":null,"status":"exited","restarts":"0")" +
               tail,
           R"({"command":null,"binds":null,"restarts":0)" + tail,
           head + R"(,"image":"sha256:ab","id":"c1","name":"/orvo-node",)"
                  R"("labels":null,"entrypoint":null})",
           head + R"(,"image":"sha256:ab","id":"c1","name":"/orvo-node",)"
                  R"("imageName":"mine","labels":[],"entrypoint":null})",
           head + R"(,"image":"sha256:ab","id":"c1","name":"/orvo-node",)"
                  R"("imageName":"mine","labels":null,"entrypoint":"/bin/sh"})",
       }) {
    EXPECT_FALSE(containerFactsFrom(bad)) << bad;
  }
}

TEST(ContainerFacts, MountsGiveTheHostPathsAndVolumeNames) {
  const std::string head =
      R"({"command":null,"binds":null,"status":"running","restarts":0,)"
      R"("image":"sha256:ab","id":"c1","name":"/db","imageName":"mine",)"
      R"("labels":null,"entrypoint":null,"mounts":)";
  struct Case {
    std::string mounts;
    std::optional<Args> sources;  // none: refused
  };
  for (const Case& c : std::vector<Case>{
           {"null", Args{}},
           {"[]", Args{}},
           {R"([{"Type":"bind","Source":"/Users/me/data","Destination":"/x"},)"
            R"({"Type":"volume","Name":"data","Source":"/var/lib/v/_data"},)"
            R"({"Type":"tmpfs","Destination":"/run"}])",
            Args{"/Users/me/data", "data"}},
           {R"([{"Type":"bind"}])", std::nullopt},
           {R"([{"Type":"volume","Name":7}])", std::nullopt},
           {R"([{"Source":"/a"}])", std::nullopt},
           {R"(["/a"])", std::nullopt},
           {R"({"Type":"bind"})", std::nullopt},
       }) {
    const Expected<ContainerFacts> facts =
        containerFactsFrom(head + c.mounts + "}");
    ASSERT_EQ(facts.hasValue(), c.sources.has_value()) << c.mounts;
    if (facts) {
      EXPECT_EQ(facts.value().mountSources, *c.sources) << c.mounts;
    }
  }
}

TEST(IsOwnContainer, ByTheLabelOrAnOlderNodesBindingAndEntrypoint) {
  struct Case {
    const char* label;
    std::string labels;
    std::string binds;
    std::string entrypoint;
    bool own;
  };
  const std::string recipe = R"(["/usr/local/bin/quillstan-chain"])";
  const std::string data = R"(["/Users/me/data:/data"])";
  const std::vector<Case> cases = {
      {"labelled by this version",
       "{\"" + kOwnerLabel.substr(0, 27) + "\":\"" + std::string(ORVO_VERSION) +
           "\"}",
       "null", "null", true},
      {"labelled by another version",
       R"({"network.orvo.node-installer":"0.1.0","other":"x"})", "null",
       R"(["/bin/sh"])", true},
      {"an older node", "null", data, recipe, true},
      {"an older node, labels of another's", R"({"other":"x"})", data, recipe,
       true},
      {"another's label alike", R"({"network.orvo.node-installer.x":"1"})",
       "null", recipe, false},
      {"the recipe's program without the data binding", "null",
       R"(["/Users/me/data:/database"])", recipe, false},
      {"the data binding with another program", "null", data,
       R"(["/usr/local/bin/quillstan-chain","--x"])", false},
      {"the data binding and no entrypoint", "null", data, "null", false},
  };
  for (const Case& c : cases) {
    const Expected<ContainerFacts> facts = containerFactsFrom(
        R"({"command":null,"binds":)" + c.binds +
        R"(,"status":"exited","restarts":0,"image":"sha256:ab","id":"c1",)"
        R"("name":"/orvo-node","imageName":"mine","labels":)" +
        c.labels + R"(,"entrypoint":)" + c.entrypoint + "}");
    ASSERT_TRUE(facts) << c.label << ": " << facts.error().text;
    EXPECT_EQ(isOwnContainer(facts.value()), c.own) << c.label;
  }
}

TEST(NodeContainers, TellTheTwoNamesApart) {
  struct Case {
    std::string names;
    bool current;
    bool previous;
  };
  for (const Case& c :
       {Case{"", false, false}, Case{"orvo-node\n", true, false},
        Case{"orvo-node-previous\n", false, true},
        Case{"orvo-node-previous\norvo-node\n", true, true},
        Case{"orvo-node-2\n", false, false}}) {
    const NodeContainers found = nodeContainersFrom(c.names);
    EXPECT_EQ(found.current, c.current) << c.names;
    EXPECT_EQ(found.previous, c.previous) << c.names;
  }
}

TEST(StoppedNodes, EachLineToItsName) {
  struct Case {
    std::string text;
    std::optional<std::string> current;   // the address read; none: no
    std::optional<std::string> previous;  // such line or no address
    bool currentThere;
    bool previousThere;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, std::nullopt, false, false},
      {R"(/orvo-node ["--data-dir","/data","--validator-address","0xA B]"])"
       "\n",
       "0xA B]", std::nullopt, true, false},
      {R"(/orvo-node-previous ["--validator-address","0xB\nC"])"
       "\n",
       std::nullopt, "0xB\nC", false, true},
      {R"(/orvo-node-previous ["--validator-address","0xB"])"
       "\n"
       R"(/orvo-node ["--data-dir","/data"])"
       "\n",
       std::nullopt, "0xB", true, true},
      // Another container's line, or one without the slash, is no node's.
      {R"(/orvo-node-2 ["--validator-address","0xC"])"
       "\n"
       R"(orvo-node ["--validator-address","0xD"])"
       "\n",
       std::nullopt, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    const StoppedNodes nodes = stoppedNodesFrom(c.text);
    EXPECT_EQ(nodes.current.exists, c.currentThere) << c.text;
    EXPECT_EQ(nodes.previous.exists, c.previousThere) << c.text;
    EXPECT_EQ(nodes.current.validator.address, c.current) << c.text;
    EXPECT_EQ(nodes.previous.validator.address, c.previous) << c.text;
  }
}

// Docker's reason for a failure, from the shapes the clients write it in.
TEST(DockerFailure, CarriesDockerReasonEscaped) {
  const std::string& refused = test::daemonRefused;
  struct Case {
    const char* label;
    std::string out;
    std::string err;
    std::string reason;  // dockerReason
    std::string error;   // dockerFailure's text, for "exit status 1"
  };
  const std::vector<Case> cases = {
      {"current client: the last line of stderr",
       "Client:\n Context: "
       "default\n\nServer:\n",
       refused + "\n", refused, "exit status 1 (" + refused + ")"},
      {"20.10: ERROR on stdout, not stderr's last line",
       "Client:\n Debug Mode: false\n\nServer:\nERROR: " + refused + "\n",
       "errors pretty printing info\n", refused,
       "exit status 1 (" + refused + ")"},
      {"ERROR lines on stderr, before its last line", "Server:\n",
       "ERROR: first\r\n  ERROR:second\nerrors pretty printing info\n",
       "first; second", "exit status 1 (first; second)"},
      {"the last line that is not blank, trimmed", "",
       "warning\n  Error response from daemon: no\t\n\n \n",
       "Error response from daemon: no",
       "exit status 1 (Error response from "
       "daemon: no)"},
      {"no reason: stdout alone is not one", "Server:\n Containers: 0\n", "",
       "", "exit status 1"},
      {"controls escaped in the error, not in the reason", "",
       "bad \x1b[31mred\x1b[0m\rover\n", "bad \x1b[31mred\x1b[0m\rover",
       "exit status 1 (bad \\x1b[31mred\\x1b[0m\\x0dover)"},
  };
  for (const Case& c : cases) {
    const CapturedStreams call{c.out, c.err, Error{"exit status 1"}};
    EXPECT_EQ(dockerReason(call), c.reason) << c.label;
    EXPECT_EQ(dockerFailure(call).text, c.error) << c.label;
  }
}

}  // namespace
}  // namespace orvo
