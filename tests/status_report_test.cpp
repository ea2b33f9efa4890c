/*
 * Checks the status report's text and JSON forms against fixed expectations. The single-line
 * helpers are tested on their own first. Then statusLines is driven step by step over a
 * StatusFacts record, and statusJson is checked on whole records built from fullReport and its
 * variants. Outside text such as docker output, RPC errors and heights often carries control or
 * invalid bytes: the text lines show them as visible escapes, while the JSON escapes or replaces
 * them. Sync is decided by comparing height texts byte for byte, and the distance behind comes
 * from parsing them as hex.
 */
#include "status_report.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "expected.hpp"

namespace orvo {
namespace {

TEST(StatusLines, EachFactGivesItsLines) {
  // An empty string means no line at all: a true fact adds nothing to the report.
  EXPECT_EQ(dockerInstalledLine(true), "");
  EXPECT_EQ(dockerInstalledLine(false),
            "    Docker isn't installed -- so there's nothing to check.\n");
  EXPECT_EQ(dockerRunningLine(true, "Docker Desktop"), "");
  EXPECT_EQ(dockerRunningLine(false, "Docker Desktop"),
            "    Docker isn't running -- start Docker Desktop, then re-run "
            "this.\n");
  EXPECT_EQ(dockerRunningLine(false, "Rancher Desktop"),
            "    Docker isn't running -- start Rancher Desktop, then re-run "
            "this.\n");
  // An empty status text stands for no running container, and it prints the two-line install hint
  // instead of a status.
  EXPECT_EQ(containerLines(""),
            "    No 'orvo-node' container is running.\n"
            "    Re-run this without an existing node present to install and "
            "start one.\n");
  EXPECT_EQ(containerLines("Up 2 hours (healthy)"),
            "    Container:  running (Up 2 hours (healthy))\n");
  // A height that came back is printed as given, without being parsed.
  EXPECT_EQ(localRpcLines(std::string("0x1a2b")),
            "    RPC:        responding, local height 0x1a2b\n");
  // The error is shown as it stands, the heights made harmless.
  EXPECT_EQ(localRpcLines(Error{"Post \"http://127.0.0.1:8000/\": refused"}),
            "    RPC:        NOT responding on port 8000 (Post "
            "\"http://127.0.0.1:8000/\": refused)\n"
            "    The container is up but the node inside it isn't answering "
            "yet -- check: docker logs orvo-node\n");
  // The escape byte in a height comes out as the four visible characters \x1b, so the report
  // cannot send control sequences to the terminal.
  EXPECT_EQ(localRpcLines(std::string("0x\x1b[2J")),
            "    RPC:        responding, local height 0x\\x1b[2J\n");
  EXPECT_EQ(containerLines("Up\x07"), "    Container:  running (Up\\x07)\n");
  // When docker ps itself fails, its error text is quoted after the fixed lead-in.
  EXPECT_EQ(containerUnknownLine("exit status 1 (error during connect)"),
            "    Container:  unknown -- docker ps failed: exit status 1 (error "
            "during connect)\n");
}

// A stopped node's line: the advice to start it only for the program's own
// and without an unfinished swap, whose line then says what to do.
TEST(StatusLines, AStoppedNodeIsToldHowToStart) {
  StatusFacts facts;
  facts.dockerInstalled = true;
  facts.dockerRunning = true;
  // An empty containerStatus together with a stoppedStatus makes the Container step print the
  // stopped line rather than the "no container" hint.
  facts.containerStatus = "";
  facts.stoppedStatus = "Exited (0) 2 hours ago\x1b[2J";
  ContainerFacts own;
  own.hasOwnerLabel = true;
  // A default ContainerFacts has no owner label, so it stands for a container this program did not
  // launch.
  ContainerFacts stranger;
  const std::string line =
      "    Container:  stopped (Exited (0) 2 hours ago\\x1b[2J)";
  const std::string advice = " -- docker start orvo-node starts it again\n";
  const std::string notOurs =
      " -- this 'orvo-node' is not one this program launched\n";
  facts.container = own;
  EXPECT_EQ(statusLines(StatusStep::Container, facts), line + advice);
  facts.container = stranger;
  EXPECT_EQ(statusLines(StatusStep::Container, facts), line + notOurs);
  // When inspecting the container failed, its owner is unknown, so the line ends with neither
  // advice nor warning.
  facts.container = Error{"exit status 1"};
  EXPECT_EQ(statusLines(StatusStep::Container, facts), line + "\n");
  // A swap record whose read failed counts as an unfinished swap: its line is appended and takes
  // the place of the start advice for an owned container.
  facts.swapRecords.push_back({"/state/swap.json", Error{"cut short"}});
  const std::string swap = unfinishedSwapLine(facts.swapRecords.front());
  facts.container = own;
  EXPECT_EQ(statusLines(StatusStep::Container, facts), line + "\n" + swap);
  facts.container = stranger;
  // The foreign-container warning stays on the line even when the swap line follows.
  EXPECT_EQ(statusLines(StatusStep::Container, facts), line + notOurs + swap);
}

TEST(NetworkLine, ComparesTheHeightTextsByteForByte) {
  const std::string unreachable =
      "    Network:    couldn't reach the live network to compare (check "
      "your internet connection)\n";
  // maxBehind defaults to 30, which most cases use; a case's last member overrides it.
  struct Case {
    Expected<std::string> live;
    std::string local;
    std::string line;
    std::uint64_t maxBehind = 30;
  };
  // Builds the expected "too far behind" line from the live height, the distance in decimal and
  // the tolerance, all passed as text.
  const auto behind = [](const std::string& live, const std::string& blocks,
                         const std::string& allowed) {
    return "    Network:    live network is at " + live + " -- " + blocks +
           " blocks behind, more than the " + allowed +
           " allowed; if it lasts, check: docker logs orvo-node\n";
  };
  // When the live network can't be reached, the local height plays no part. 0xABC against 0xabc
  // differs byte for byte, so it reads as catching up even though the values match. 0x1f less 0x1
  // is 30, not more than 30, so it is catching up; 0x20 less 0x1 is 31, which exceeds 30. With
  // tolerance 0, 0x2 against 0x1 is one block too many. A local node ahead, or a live height that
  // doesn't parse, still reads as catching up.
  const std::vector<Case> cases = {
      {Error{"Post \"https://orvo.network/\": timed out"}, "0x1", unreachable},
      {std::string("0x1a2b"), "0x1a2b",
       "    Network:    IN SYNC (live network is also at 0x1a2b)\n"},
      // Other letters, other digits, a node ahead: all read as catching up.
      {std::string("0xABC"), "0xabc",
       "    Network:    live network is at 0xABC -- catching up, this is "
       "normal right after starting\n"},
      {std::string("0x0abc"), "0xabc",
       "    Network:    live network is at 0x0abc -- catching up, this is "
       "normal right after starting\n"},
      {std::string("0x1"), "0x2",
       "    Network:    live network is at 0x1 -- catching up, this is "
       "normal right after starting\n"},
      {std::string("0x2\xC2\x9B"), "0x2\xC2\x9B",
       "    Network:    IN SYNC (live network is also at 0x2\\u009b)\n"},
      // Up to the tolerance the texts are compared as they are; beyond it,
      // the line says how far behind.
      {std::string("0x1f"), "0x1",
       "    Network:    live network is at 0x1f -- catching up, this is "
       "normal right after starting\n"},
      {std::string("0x20"), "0x1", behind("0x20", "31", "30")},
      {std::string("0x2"), "0x1", behind("0x2", "1", "0"), 0},
      {std::string("0x1"), "0x1",
       "    Network:    IN SYNC (live network is also at 0x1)\n", 0},
      {std::string("0x1"), "0x20",
       "    Network:    live network is at 0x1 -- catching up, this is "
       "normal right after starting\n",
       0},
      {std::string("0x1\x1b"), "0x0",
       "    Network:    live network is at 0x1\\x1b -- catching up, this is "
       "normal right after starting\n",
       0},
      {std::string("0xFFFFFFFFFFFFF"), "0x0",
       behind("0xFFFFFFFFFFFFF", "4503599627370495", "1000000000"), 1000000000},
  };
  for (const Case& c : cases) {
    // The expected line labels a failure, since the cases have no names.
    EXPECT_EQ(networkLine(c.live, c.local, c.maxBehind), c.line) << c.line;
  }
}

TEST(ValidatorLine, ReadsTheAddressBackFromTheContainerCommand) {
  struct Case {
    std::string command;
    std::string line;
  };
  // Fixed launch arguments in the JSON array form docker inspect prints for a container's command;
  // the cases append the validator option to it.
  const std::string launch =
      R"(["--p2p-port","7000","--rpc-port","8000","--peers",)"
      R"("198.51.100.10:7000,198.51.100.11:7000","--data-dir","/data")";
  const std::vector<Case> cases = {
      {launch + R"(,"--validator-address","0xAbC123"])" + "\n",
       "    Validator:  running as 0xAbC123\n"},
      {launch + "]\n",
       "    Validator:  not running as a validator (syncing only)\n"},
      // What a failed inspect prints: no command, so sync only.
      {"", "    Validator:  not running as a validator (syncing only)\n"},
      // The option last: no validator line at all.
      {launch + R"(,"--validator-address"])", ""},
      // The address as launched, blanks and brackets included.
      {launch + R"(,"--validator-address","0xA B"])",
       "    Validator:  running as 0xA B\n"},
      {launch + R"(,"--validator-address","0xA B]"])",
       "    Validator:  running as 0xA B]\n"},
      {launch + R"(,"--validator-address"," 0xab"])",
       "    Validator:  running as  0xab\n"},
      {launch + R"(,"--validator-address",""])",
       "    Validator:  running as \n"},
      // Docker's text cannot drive the terminal.
      {R"(["--validator-address","0x\u001b]2;title\u0007\nb"])",
       "    Validator:  running as 0x\\x1b]2;title\\x07\\x0ab\n"},
      // The first occurrence counts, and the argument after it.
      {R"(["--validator-address","first","--validator-address","second"])",
       "    Validator:  running as first\n"},
      // Exact, case-sensitive match of a whole argument.
      {R"(["--Validator-Address","0xabc","--validator-addressX","y"])",
       "    Validator:  not running as a validator (syncing only)\n"},
  };
  for (const Case& c : cases) {
    // The command labels a failure, since the cases have no names.
    EXPECT_EQ(validatorLine(c.command), c.line) << c.command;
  }
}

// The facts of a report that got to the end.
StatusFacts fullReport() {
  StatusFacts facts;
  facts.dockerInstalled = true;
  facts.dockerRunning = true;
  facts.containerStatus = "Up 3 minutes";
  facts.localHeight = std::string("0x1a2b");
  // The trailing newline matches docker's printed output; validatorLine still finds 0xAbC in it.
  facts.containerCommand =
      R"(["--data-dir","/data","--validator-address","0xAbC"])"
      "\n";
  // Live equals local byte for byte, so this report reads as in sync.
  facts.liveHeight = std::string("0x1a2b");
  return facts;
}

TEST(StatusLines, FollowTheStepsOfTheFacts) {
  const StatusFacts facts = fullReport();
  std::string report;
  // Steps are fed in the order a run reaches them. Begun adds the heading and Complete adds the
  // log and stop hints, while true facts such as Docker being installed and running add no line.
  for (const StatusStep step :
       {StatusStep::Begun, StatusStep::DockerInstalled,
        StatusStep::DockerRunning, StatusStep::Container, StatusStep::LocalRpc,
        StatusStep::Validator, StatusStep::LiveNetwork, StatusStep::Complete}) {
    report += statusLines(step, facts);
  }
  EXPECT_EQ(report,
            "==> ORVO node status\n"
            "    Container:  running (Up 3 minutes)\n"
            "    RPC:        responding, local height 0x1a2b\n"
            "    Validator:  running as 0xAbC\n"
            "    Network:    IN SYNC (live network is also at 0x1a2b)\n"
            "    Logs:  docker logs -f orvo-node\n"
            "    Stop:  docker stop orvo-node\n");
}

TEST(StatusLines, EngineDownNamesTheEngineToStart) {
  StatusFacts down;
  down.dockerInstalled = true;
  down.dockerRunning = false;
  // Not asked (as for the JSON): the program's default engine.
  EXPECT_EQ(statusLines(StatusStep::DockerRunning, down),
            "    Docker isn't running -- start Docker Desktop, then re-run "
            "this.\n");
  // Naming an engine puts its name into the advice in place of the default one.
  down.engineToStart = "OrbStack";
  EXPECT_EQ(statusLines(StatusStep::DockerRunning, down),
            "    Docker isn't running -- start OrbStack, then re-run this.\n");
  // A refusal of docker's takes that line's place: no engine to start.
  down.dockerRefusal = DockerRefusal{DockerRefusalKind::MissingContext,
                                     "unable to resolve docker endpoint"};
  // The MissingContext kind prints docker-context advice, with the refusal's reason quoted.
  EXPECT_EQ(statusLines(StatusStep::DockerRunning, down),
            "    docker cannot use its context: unable to resolve docker "
            "endpoint -- list the contexts with 'docker context ls' and pick "
            "one with 'docker context use NAME' (or set DOCKER_CONTEXT to "
            "one of them)\n");
}

TEST(StatusJson, OneLineWithEveryKey) {
  // The disks' keys of a report that did not get to them.
  const std::string kNoDisks =
      R"("dataFreeBytes":null,"dataSizeBytes":null,"dataDiskError":null,)"
      R"("engineFreeBytes":null,"engineSizeBytes":null,)"
      R"("engineDiskError":null,"minFreeBytes":5000000000})";
  // Each case carries a label so that a failing check names it.
  struct Case {
    const char* label;
    StatusFacts facts;
    std::string json;
  };
  // A default StatusFacts has dockerInstalled false; the JSON then leaves dockerRunning and every
  // later fact null.
  StatusFacts noDocker;
  StatusFacts noContainer;
  noContainer.dockerInstalled = true;
  noContainer.dockerRunning = true;
  noContainer.containerStatus = "";
  // A copy of noContainer, so the container and RPC facts set below are the only differences.
  StatusFacts silentNode = noContainer;
  silentNode.containerStatus = "Up 1 second";
  silentNode.localHeight = Error{"Post \"http://127.0.0.1:8000/\": refused"};
  // No validator option and an unreachable live network, yet this case still reports healthy: live
  // reachability does not decide health here.
  StatusFacts offline = fullReport();
  offline.containerCommand = R"(["--data-dir","/data"])";
  offline.liveHeight = Error{"Post \"https://orvo.network/\": timed out"};
  // Live height differs from local only in letter case. inSync is false by byte comparison, yet
  // both parse to the same number, so blocksBehind is 0 and the report stays healthy.
  StatusFacts behind = fullReport();
  behind.containerCommand =
      R"(["--data-dir","/data","--validator-address",""])";
  behind.liveHeight = std::string("0x1A2B");
  // Outside texts hold anything: controls are JSON-escaped, C1 controls and
  // other valid characters kept, every invalid byte replaced.
  StatusFacts odd = fullReport();
  odd.containerStatus = "Up\x1b[2J\xFF\"\\";
  // The valid two-byte C1 character is kept, and each byte of the truncated three-byte sequence
  // after it becomes its own U+FFFD.
  odd.localHeight = std::string("0x1\xC2\x9B\xE2\x82");
  // Docker's JSON holds no invalid UTF-8: it writes U+FFFD in its place.
  odd.containerCommand =
      "[\"--validator-address\",\"0x\xC3\xB6\\u0007\\ufffd\"]";
  // Live equals local byte for byte, so inSync is true; blocksBehind is null because the text does
  // not parse as hex.
  odd.liveHeight = std::string("0x1\xC2\x9B\xE2\x82");
  // Only the data disk is known; the engine disk's error text is escaped like the other outside
  // texts.
  odd.dataDisk = DiskSpace{.freeBytes = 1234, .sizeBytes = 5678};
  odd.engineDisk = Error{"df \x1b\xFF\""};
  // minFreeBytes set to 0 shows the key carries the set value, not the 5000000000 of the other
  // cases.
  odd.minFreeBytes = 0;
  StatusFacts psFailed = noContainer;
  // A docker ps error leaves containerRunning null rather than false and fills containerError.
  psFailed.containerError = "exit status 1 (error during connect)";
  StatusFacts farBehind = fullReport();
  farBehind.localHeight = std::string("0x1a0a");
  // 0x1a2b less 0x1a0a is 6699 - 6666 = 33 blocks, one more than the tolerance of 32, so healthy
  // is false.
  farBehind.maxBehind = 32;
  StatusFacts refused = noDocker;
  refused.dockerInstalled = true;
  refused.dockerRunning = false;
  // A refusal fills dockerError with the same advice the line prints, its escape byte
  // JSON-escaped, and every fact after it stays null.
  refused.dockerRefusal =
      DockerRefusal{DockerRefusalKind::SocketDenied, "permission\x1b denied"};
  const std::vector<Case> cases = {
      // The refusal's line, its reason unescaped; nothing after it.
      {"docker refused", refused,
       R"({"healthy":false,"dockerInstalled":true,"dockerRunning":false,)"
       R"("containerRunning":null,"containerStatus":null,)"
       R"("rpcResponding":null,"localHeight":null,"rpcError":null,)"
       R"("validatorAddress":null,"liveHeight":null,"liveError":null,)"
       R"("inSync":null,"blocksBehind":null,"maxBehind":30,)"
       R"("containerError":null,"dockerError":"docker may not use the )"
       R"(engine's socket: permission\u001b denied -- check the socket's )"
       R"(owner and permissions (ls -l on it), or point DOCKER_HOST at one )"
       R"(you may use",)" +
           kNoDisks},
      {"docker ps failed", psFailed,
       R"({"healthy":false,"dockerInstalled":true,"dockerRunning":true,)"
       R"("containerRunning":null,"containerStatus":null,)"
       R"("rpcResponding":null,"localHeight":null,"rpcError":null,)"
       R"("validatorAddress":null,"liveHeight":null,"liveError":null,)"
       R"("inSync":null,"blocksBehind":null,"maxBehind":30,)"
       R"j("containerError":"exit status 1 (error during connect)",)j"
       R"("dockerError":null,)" +
           kNoDisks},
      {"far behind", farBehind,
       R"({"healthy":false,"dockerInstalled":true,"dockerRunning":true,)"
       R"("containerRunning":true,"containerStatus":"Up 3 minutes",)"
       R"("rpcResponding":true,"localHeight":"0x1a0a","rpcError":null,)"
       R"("validatorAddress":"0xAbC","liveHeight":"0x1a2b","liveError":null,)"
       R"("inSync":false,"blocksBehind":33,"maxBehind":32,)"
       R"("containerError":null,"dockerError":null,)" +
           kNoDisks},
      {"no docker", noDocker,
       R"({"healthy":false,"dockerInstalled":false,"dockerRunning":null,)"
       R"("containerRunning":null,"containerStatus":null,)"
       R"("rpcResponding":null,"localHeight":null,"rpcError":null,)"
       R"("validatorAddress":null,"liveHeight":null,"liveError":null,)"
       R"("inSync":null,"blocksBehind":null,"maxBehind":30,)"
       R"("containerError":null,"dockerError":null,)" +
           kNoDisks},
      {"no container", noContainer,
       R"({"healthy":false,"dockerInstalled":true,"dockerRunning":true,)"
       R"("containerRunning":false,"containerStatus":null,)"
       R"("rpcResponding":null,"localHeight":null,"rpcError":null,)"
       R"("validatorAddress":null,"liveHeight":null,"liveError":null,)"
       R"("inSync":null,"blocksBehind":null,"maxBehind":30,)"
       R"("containerError":null,"dockerError":null,)" +
           kNoDisks},
      {"silent node", silentNode,
       R"({"healthy":false,"dockerInstalled":true,"dockerRunning":true,)"
       R"("containerRunning":true,"containerStatus":"Up 1 second",)"
       R"("rpcResponding":false,"localHeight":null,)"
       R"("rpcError":"Post \"http://127.0.0.1:8000/\": refused",)"
       R"("validatorAddress":null,"liveHeight":null,"liveError":null,)"
       R"("inSync":null,"blocksBehind":null,"maxBehind":30,)"
       R"("containerError":null,"dockerError":null,)" +
           kNoDisks},
      {"offline", offline,
       R"({"healthy":true,"dockerInstalled":true,"dockerRunning":true,)"
       R"("containerRunning":true,"containerStatus":"Up 3 minutes",)"
       R"("rpcResponding":true,"localHeight":"0x1a2b","rpcError":null,)"
       R"("validatorAddress":null,"liveHeight":null,)"
       R"("liveError":"Post \"https://orvo.network/\": timed out",)"
       R"("inSync":null,"blocksBehind":null,"maxBehind":30,)"
       R"("containerError":null,"dockerError":null,)" +
           kNoDisks},
      {"in sync", fullReport(),
       R"({"healthy":true,"dockerInstalled":true,"dockerRunning":true,)"
       R"("containerRunning":true,"containerStatus":"Up 3 minutes",)"
       R"("rpcResponding":true,"localHeight":"0x1a2b","rpcError":null,)"
       R"("validatorAddress":"0xAbC","liveHeight":"0x1a2b","liveError":null,)"
       R"("inSync":true,"blocksBehind":0,"maxBehind":30,)"
       R"("containerError":null,"dockerError":null,)" +
           kNoDisks},
      // An empty argument after the option: the line shows it empty.
      {"catching up", behind,
       R"({"healthy":true,"dockerInstalled":true,"dockerRunning":true,)"
       R"("containerRunning":true,"containerStatus":"Up 3 minutes",)"
       R"("rpcResponding":true,"localHeight":"0x1a2b","rpcError":null,)"
       R"("validatorAddress":"","liveHeight":"0x1A2B","liveError":null,)"
       R"("inSync":false,"blocksBehind":0,"maxBehind":30,)"
       R"("containerError":null,"dockerError":null,)" +
           kNoDisks},
      // The raw texts are compared, before any replacement.
      {"odd texts", odd,
       "{\"healthy\":true,\"dockerInstalled\":true,\"dockerRunning\":true,"
       "\"containerRunning\":true,"
       "\"containerStatus\":\"Up\\u001b[2J\xEF\xBF\xBD\\\"\\\\\","
       "\"rpcResponding\":true,"
       "\"localHeight\":\"0x1\xC2\x9B\xEF\xBF\xBD\xEF\xBF\xBD\","
       "\"rpcError\":null,"
       "\"validatorAddress\":\"0x\xC3\xB6\\u0007\xEF\xBF\xBD\","
       "\"liveHeight\":\"0x1\xC2\x9B\xEF\xBF\xBD\xEF\xBF\xBD\","
       "\"liveError\":null,\"inSync\":true,\"blocksBehind\":null,"
       "\"maxBehind\":30,\"containerError\":null,\"dockerError\":null,"
       "\"dataFreeBytes\":1234,\"dataSizeBytes\":5678,"
       "\"dataDiskError\":null,\"engineFreeBytes\":null,"
       "\"engineSizeBytes\":null,"
       "\"engineDiskError\":\"df \\u001b\xEF\xBF\xBD\\\"\","
       "\"minFreeBytes\":0}"},
  };
  for (const Case& c : cases) {
    // statusJson ends its single line with a newline.
    EXPECT_EQ(statusJson(c.facts), c.json + "\n") << c.label;
  }
}

}  // namespace
}  // namespace orvo
