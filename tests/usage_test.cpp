/*
 * Tests readCommandLine, which turns the argument list into a CommandLine (request, validator
 * address, thresholds and their "given" flags) or into an error whose text is compared whole. Each
 * test is a table of argument lists run through readCommandLine, checking either the read fields
 * or the exact refusal. Together they pin the parser's rules: help and version win over
 * everything, including arguments refused otherwise; a value-taking option swallows the next word
 * even when it looks like an option; repeats keep the last value; numbers are range-checked digit
 * strings; and conflicting modes are refused. The last test reads usageText itself through
 * linesUnder and commandWords so the help text and the parser cannot drift apart.
 */
#include "usage.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace orvo {
namespace {

using Args = std::vector<std::string>;

// The request the command line asks for; the test fails when it was
// refused.
Request requestOf(const Args& args) {
  // Uses EXPECT rather than ASSERT because a fatal assertion cannot return from a function with a
  // non-void result; a refusal is recorded as a failure and the caller's comparison still runs.
  const Expected<CommandLine> line = readCommandLine(args);
  // The streamed message is only evaluated when the check fails, so error() is only read from a
  // refused line.
  EXPECT_TRUE(line) << ::testing::PrintToString(args) << ": "
                    << line.error().text;
  // Run is only a fallback, and it is also the real answer for an empty line, so the failure
  // recorded above is what separates a refusal from a genuine Run.
  return line ? line.value().request : Request::Run;
}

// A command line that is taken, and what it is read as.
struct Reading {
  Args args;
  Request request;
  // The expected validatorAddress, compared byte for byte; empty when no address was given.
  std::string address;
};

void expectReadings(const std::vector<Reading>& readings) {
  for (const Reading& c : readings) {
    const Expected<CommandLine> line = readCommandLine(c.args);
    // ASSERT here returns from this helper only, so the first refused case skips the remaining
    // readings, while the calling test goes on.
    ASSERT_TRUE(line) << ::testing::PrintToString(c.args) << ": "
                      << line.error().text;
    EXPECT_EQ(line.value().request, c.request)
        << ::testing::PrintToString(c.args);
    EXPECT_EQ(line.value().validatorAddress, c.address)
        << ::testing::PrintToString(c.args);
  }
}

TEST(ReadCommandLine, HelpAndVersionWinOverEverything) {
  struct Case {
    Args args;
    Request request;
  };
  // Whichever of help or version comes first decides: {"-h", "--version"} gives ShowHelp, {"x",
  // "--version", "--help"} gives ShowVersion. In {"--validator-address", "--version", "--status"}
  // the word "--version" is the address, so --status is what is left to act on.
  const std::vector<Case> cases = {
      {{}, Request::Run},
      {{"--help"}, Request::ShowHelp},
      {{"-h"}, Request::ShowHelp},
      {{"--version"}, Request::ShowVersion},
      {{"-h", "--version"}, Request::ShowHelp},
      {{"--validator-address", "0xa", "-h"}, Request::ShowHelp},
      {{"--status", "--help"}, Request::ShowHelp},
      {{"--json", "--version"}, Request::ShowVersion},
      {{"-h", "--json"}, Request::ShowHelp},
      // Over an argument that is refused otherwise, before or after.
      {{"x", "--version", "--help"}, Request::ShowVersion},
      {{"--stauts", "-h", "--validator-address=0xa"}, Request::ShowHelp},
      // The value of the option keeps its meaning.
      {{"--validator-address", "--help"}, Request::Run},
      {{"--validator-address", "--version", "--status"}, Request::ReportStatus},
      {{"--validator-address", "--validator-address", "--help"}, Request::Run},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(requestOf(c.args), c.request) << ::testing::PrintToString(c.args);
  }
}

TEST(ReadCommandLine, JsonWinsOverStatusAndBothIgnoreTheAddress) {
  // --json alone yields ReportStatusJson, so it needs no --status beside it, and repeats of either
  // change nothing.
  expectReadings({
      {{"--status"}, Request::ReportStatus, ""},
      {{"--json"}, Request::ReportStatusJson, ""},
      {{"--status", "--json"}, Request::ReportStatusJson, ""},
      {{"--json", "--status", "--json"}, Request::ReportStatusJson, ""},
      // With them the address is read but not used.
      {{"--validator-address", "0xa", "--status"},
       Request::ReportStatus,
       "0xa"},
      {{"--json", "--validator-address", "0xa"},
       Request::ReportStatusJson,
       "0xa"},
      // An option's value, not the option.
      {{"--validator-address", "--status"}, Request::Run, "--status"},
      {{"--validator-address", "--json"}, Request::Run, "--json"},
  });
}

TEST(ReadCommandLine, RefusesTheFirstArgumentThatIsNoOption) {
  // Builds the standard refusal for a word that names no option; the shown text is the argument as
  // the message prints it.
  const auto unknown = [](const std::string& shown) {
    return "unknown argument \"" + shown +
           "\" (see orvo-node-installer --help)";
  };
  struct Case {
    Args args;
    std::string line;
  };
  // Matching is exact: case, a single dash, an "=value" suffix, bundled short flags and near
  // spellings are all refused, as is the empty word. Only the first bad word is named ("x", not
  // "y"). After "--validator-address --version" the next word is free again, so "more" is refused.
  // Non-printing bytes show up escaped in the message. The "--validator-address=" form alone gets
  // the hint about the spaced form.
  const std::vector<Case> cases = {
      {{"--stauts"},
       "unknown argument \"--stauts\" (see orvo-node-installer --help)"},
      {{"--STATUS"}, unknown("--STATUS")},
      {{"-status"}, unknown("-status")},
      {{"status"}, unknown("status")},
      {{"--json=1"}, unknown("--json=1")},
      {{""}, unknown("")},
      {{"--help=yes", "-help"}, unknown("--help=yes")},
      {{"-hv"}, unknown("-hv")},
      {{"--versions"}, unknown("--versions")},
      {{"--status", "x", "y"}, unknown("x")},
      {{"--validator-address", "--version", "more"}, unknown("more")},
      {{"x", "--validator-address"}, unknown("x")},
      {{"--VALIDATOR-ADDRESS", "0xabc"}, unknown("--VALIDATOR-ADDRESS")},
      {{"\x1b[2J\xe2\x80\xae"}, unknown("\\x1b[2J\\u202e")},
      // The form other tools take gets the one this program does.
      {{"--validator-address=0xabc"},
       "unknown argument \"--validator-address=0xabc\"; write "
       "--validator-address ADDRESS (see orvo-node-installer --help)"},
      {{"--validator-address", "0xa", "--validator-address=\x07"},
       "unknown argument \"--validator-address=\\x07\"; write "
       "--validator-address ADDRESS (see orvo-node-installer --help)"},
  };
  for (const Case& c : cases) {
    const Expected<CommandLine> line = readCommandLine(c.args);
    // Fatal, so error() is never read from a line that was wrongly accepted.
    ASSERT_FALSE(line) << ::testing::PrintToString(c.args);
    EXPECT_EQ(line.error().text, c.line) << ::testing::PrintToString(c.args);
  }
}

TEST(ReadCommandLine, TakesTheLastValidatorAddressUnchanged) {
  struct Case {
    Args args;
    std::string address;
  };
  // The address is kept unchanged: no trimming, a leading dash is allowed, and a second
  // --validator-address replaces the first.
  const std::vector<Case> cases = {
      {{}, ""},
      {{"--validator-address", "0xabc"}, "0xabc"},
      {{"--validator-address", "0xa", "--validator-address", "0xb"}, "0xb"},
      {{"--validator-address", " 0xab\n"}, " 0xab\n"},
      {{"--validator-address", "-dash"}, "-dash"},
      {{"--validator-address", "x=--validator-address=y"},
       "x=--validator-address=y"},
      {{"--validator-address", "--validator-address"}, "--validator-address"},
  };
  for (const Case& c : cases) {
    const Expected<CommandLine> line = readCommandLine(c.args);
    ASSERT_TRUE(line) << ::testing::PrintToString(c.args) << ": "
                      << line.error().text;
    EXPECT_EQ(line.value().validatorAddress, c.address)
        << ::testing::PrintToString(c.args);
  }
}

// What `--validator-address "$ADDR"` becomes with ADDR unset or empty, on
// every road: refused, never read as a node that only syncs.
TEST(ReadCommandLine, TheValidatorOptionNeedsAnAddress) {
  // One message for every road below, whatever mode was also asked for.
  const std::string line =
      "--validator-address needs an address; without the option the node "
      "only syncs (see orvo-node-installer --help)";
  // A missing, empty or blank-only value is refused even when a good address comes before or after
  // it, so each value is checked, not just the last. The value made of escaped bytes is refused
  // like the blank ones. With --rollback this refusal comes first, ahead of the conflict
  // --rollback has with the option.
  for (const Args& args : std::vector<Args>{
           {"--validator-address"},
           {"--validator-address", ""},
           {"--validator-address", " \t\n"},
           {"--validator-address", "\xc2\xa0\xe3\x80\x80"},
           {"--validator-address", "0xb", "--validator-address"},
           {"--validator-address", "", "--validator-address", "0xb"},
           {"--status", "--validator-address"},
           {"--json", "--validator-address", " "},
           {"--update", "--validator-address"},
           {"--validator-address", "", "--update"},
           {"--rollback", "--validator-address"},
       }) {
    const Expected<CommandLine> read = readCommandLine(args);
    ASSERT_FALSE(read) << ::testing::PrintToString(args);
    EXPECT_EQ(read.error().text, line) << ::testing::PrintToString(args);
  }
  // A question still answers; an address with white space around it is one.
  EXPECT_EQ(requestOf({"--validator-address", "", "--help"}),
            Request::ShowHelp);
  // Surrounding white space is kept, not trimmed, once the value holds something else.
  expectReadings({{{"--validator-address", "\t0xa "}, Request::Run, "\t0xa "}});
}

TEST(ReadCommandLine, UpdateTakesTheValidatorAddressAndRollbackNothing) {
  // --update keeps the address in either order, repeats of --update or --rollback are harmless,
  // and help or version still win over both.
  expectReadings({
      {{"--update"}, Request::Update, ""},
      {{"--update", "--validator-address", "0xa"}, Request::Update, "0xa"},
      {{"--validator-address", "0xa", "--update"}, Request::Update, "0xa"},
      {{"--update", "--update"}, Request::Update, ""},
      // An option's value, not the option.
      {{"--validator-address", "--update"}, Request::Run, "--update"},
      {{"--update", "--json", "--help"}, Request::ShowHelp, ""},
      {{"--rollback"}, Request::Rollback, ""},
      {{"--rollback", "--rollback"}, Request::Rollback, ""},
      {{"--rollback", "--version"}, Request::ShowVersion, ""},
      {{"--validator-address", "--rollback"}, Request::Run, "--rollback"},
  });
  struct Refusal {
    Args args;
    std::string line;
  };
  // The message names the pair in a fixed order, not the order typed: {"--json", "--update"} still
  // reads "--update cannot be used with --json", and --rollback is named ahead of --update. A
  // stray word after --update is refused as unknown.
  for (const Refusal& c : {
           Refusal{{"--update", "--status"},
                   "--update cannot be used with --status (see "
                   "orvo-node-installer --help)"},
           Refusal{{"--json", "--update"},
                   "--update cannot be used with --json (see "
                   "orvo-node-installer --help)"},
           Refusal{{"--rollback", "--validator-address", "0xa"},
                   "--rollback cannot be used with --validator-address (see "
                   "orvo-node-installer --help)"},
           Refusal{{"--update", "--rollback"},
                   "--rollback cannot be used with --update (see "
                   "orvo-node-installer --help)"},
           Refusal{{"--rollback", "--json"},
                   "--rollback cannot be used with --json (see "
                   "orvo-node-installer --help)"},
           Refusal{{"--update", "x"},
                   "unknown argument \"x\" (see orvo-node-installer --help)"},
       }) {
    const Expected<CommandLine> line = readCommandLine(c.args);
    ASSERT_FALSE(line) << ::testing::PrintToString(c.args);
    EXPECT_EQ(line.error().text, c.line) << ::testing::PrintToString(c.args);
  }
}

TEST(ReadCommandLine, MaxBehindTakesBlocksFromZeroToABillion) {
  struct Case {
    Args args;
    Request request;
    std::uint64_t maxBehind;
  };
  // With no --max-behind the value is 30. Leading zeros are read in decimal ("007" is 7),
  // 1000000000 is allowed, and the last value wins. With --help the value is never checked, so "x"
  // is not refused and the default stays.
  for (const Case& c : {
           Case{{"--status"}, Request::ReportStatus, 30},
           Case{{"--json"}, Request::ReportStatusJson, 30},
           Case{{"--status", "--max-behind", "0"}, Request::ReportStatus, 0},
           Case{{"--max-behind", "1000", "--json"},
                Request::ReportStatusJson,
                1000},
           Case{{"--max-behind", "1000000000", "--status"},
                Request::ReportStatus,
                1000000000},
           Case{
               {"--json", "--max-behind", "007"}, Request::ReportStatusJson, 7},
           // The last value counts.
           Case{{"--status", "--max-behind", "5", "--max-behind", "6"},
                Request::ReportStatus,
                6},
           // Help still wins; a value is no option.
           Case{{"--max-behind", "x", "--help"}, Request::ShowHelp, 30},
           Case{{"--validator-address", "--max-behind"}, Request::Run, 30},
       }) {
    const Expected<CommandLine> line = readCommandLine(c.args);
    ASSERT_TRUE(line) << ::testing::PrintToString(c.args) << ": "
                      << line.error().text;
    EXPECT_EQ(line.value().request, c.request)
        << ::testing::PrintToString(c.args);
    EXPECT_EQ(line.value().maxBehind, c.maxBehind)
        << ::testing::PrintToString(c.args);
  }
  // Shared refusal for a value that is not a digit string within 0 to 1000000000.
  const auto notBlocks = [](const std::string& shown) {
    return "--max-behind takes a number of blocks from 0 to 1000000000, not "
           "\"" +
           shown + "\" (see orvo-node-installer --help)";
  };
  struct Refusal {
    Args args;
    std::string line;
  };
  // Only plain digits are taken: a sign, an exponent, a space, an empty word or a trailing control
  // byte are refused. 1000000001 is one past the top, and a value beyond 64 bits gets the same
  // message. A word such as "--status" taken as the value is refused here, not read as an option.
  // Without a report mode the option is refused, and --update or --rollback name the conflict
  // instead.
  for (const Refusal& c : {
           Refusal{{"--status", "--max-behind", "-1"}, notBlocks("-1")},
           Refusal{{"--status", "--max-behind", "1e3"}, notBlocks("1e3")},
           Refusal{{"--status", "--max-behind", ""}, notBlocks("")},
           Refusal{{"--json", "--max-behind", "1000000001"},
                   notBlocks("1000000001")},
           Refusal{{"--json", "--max-behind", "99999999999999999999999"},
                   notBlocks("99999999999999999999999")},
           Refusal{{"--json", "--max-behind", "+5"}, notBlocks("+5")},
           Refusal{{"--json", "--max-behind", " 5"}, notBlocks(" 5")},
           Refusal{{"--json", "--max-behind", "5\x1b"}, notBlocks("5\\x1b")},
           Refusal{{"--json", "--max-behind", "--status"},
                   notBlocks("--status")},
           // A refused value is refused even when a later one is good.
           Refusal{{"--json", "--max-behind", "x", "--max-behind", "5"},
                   notBlocks("x")},
           Refusal{{"--status", "--max-behind"},
                   "--max-behind needs a number of blocks (see "
                   "orvo-node-installer --help)"},
           Refusal{{"--max-behind", "5"},
                   "--max-behind is used only with --watch, --notify, --json "
                   "or --status (see "
                   "orvo-node-installer --help)"},
           Refusal{{"--max-behind", "5", "--validator-address", "0xa"},
                   "--max-behind is used only with --watch, --notify, --json "
                   "or --status (see "
                   "orvo-node-installer --help)"},
           Refusal{{"--update", "--max-behind", "5"},
                   "--update cannot be used with --max-behind (see "
                   "orvo-node-installer --help)"},
           Refusal{{"--rollback", "--max-behind", "5"},
                   "--rollback cannot be used with --max-behind (see "
                   "orvo-node-installer --help)"},
       }) {
    const Expected<CommandLine> line = readCommandLine(c.args);
    ASSERT_FALSE(line) << ::testing::PrintToString(c.args);
    EXPECT_EQ(line.error().text, c.line) << ::testing::PrintToString(c.args);
  }
}

TEST(ReadCommandLine, MinFreeTakesGigabytesFromZeroToAHundredThousand) {
  struct Case {
    Args args;
    Request request;
    std::uint64_t minFree;
    bool given;
  };
  for (const Case& c : {
           // The default is 5 GB; minFreeGiven tells an explicit value from that default, and
           // stays false when "--min-free" was only the address.
           Case{{"--status"}, Request::ReportStatus, 5, false},
           Case{
               {"--status", "--min-free", "0"}, Request::ReportStatus, 0, true},
           Case{{"--min-free", "1", "--json"},
                Request::ReportStatusJson,
                1,
                true},
           Case{{"--json", "--min-free", "100000", "--max-behind", "3"},
                Request::ReportStatusJson,
                100000,
                true},
           Case{{"--watch", "--min-free", "007"}, Request::Watch, 7, true},
           Case{{"--notify", "--min-free", "5", "--min-free", "6"},
                Request::Notify,
                6,
                true},
           Case{{"--validator-address", "--min-free"}, Request::Run, 5, false},
       }) {
    const Expected<CommandLine> line = readCommandLine(c.args);
    ASSERT_TRUE(line) << ::testing::PrintToString(c.args) << ": "
                      << line.error().text;
    EXPECT_EQ(line.value().request, c.request)
        << ::testing::PrintToString(c.args);
    EXPECT_EQ(line.value().minFreeGigabytes, c.minFree)
        << ::testing::PrintToString(c.args);
    EXPECT_EQ(line.value().minFreeGiven, c.given)
        << ::testing::PrintToString(c.args);
  }
  // Every refusal in this test ends with the same pointer to --help.
  const std::string help = " (see orvo-node-installer --help)";
  const auto notGigabytes = [&](const std::string& shown) {
    return "--min-free takes a whole number of GB from 0 to 100000, not \"" +
           shown + "\"" + help;
  };
  struct Refusal {
    Args args;
    std::string line;
  };
  // A whole number of GB from 0 to 100000: decimals, units, signs and the empty word are refused.
  // --update and --unwatch report a conflict rather than the "used only with" message.
  for (const Refusal& c : {
           Refusal{{"--status", "--min-free", "100001"},
                   notGigabytes("100001")},
           Refusal{{"--status", "--min-free", "99999999999999999999999"},
                   notGigabytes("99999999999999999999999")},
           Refusal{{"--status", "--min-free", "-1"}, notGigabytes("-1")},
           Refusal{{"--status", "--min-free", "1.5"}, notGigabytes("1.5")},
           Refusal{{"--status", "--min-free", "5GB"}, notGigabytes("5GB")},
           Refusal{{"--status", "--min-free", ""}, notGigabytes("")},
           Refusal{{"--json", "--min-free", "\x1b"}, notGigabytes("\\x1b")},
           Refusal{{"--status", "--min-free"},
                   "--min-free needs a number of GB" + help},
           Refusal{{"--min-free", "5"},
                   "--min-free is used only with --watch, --notify, --json or "
                   "--status" +
                       help},
           Refusal{{"--update", "--min-free", "5"},
                   "--update cannot be used with --min-free" + help},
           Refusal{{"--unwatch", "--min-free", "5"},
                   "--unwatch cannot be used with --min-free" + help},
       }) {
    const Expected<CommandLine> line = readCommandLine(c.args);
    ASSERT_FALSE(line) << ::testing::PrintToString(c.args);
    EXPECT_EQ(line.error().text, c.line) << ::testing::PrintToString(c.args);
  }
}

TEST(ReadCommandLine, WatchTakesEveryAndMaxBehindAndTheOtherWatchRoadsFewer) {
  struct Case {
    Args args;
    Request request;
    int everyMinutes;
    std::optional<std::uint64_t> maxBehind;  // nullopt: not given
  };
  // --every defaults to 10 minutes and keeps the last value. maxBehindGiven records whether
  // --max-behind appeared, apart from its value, and --notify takes --max-behind but not --every.
  for (const Case& c : {
           Case{{"--watch"}, Request::Watch, 10, std::nullopt},
           Case{{"--watch", "--every", "1"}, Request::Watch, 1, std::nullopt},
           Case{{"--every", "1440", "--watch"},
                Request::Watch,
                1440,
                std::nullopt},
           Case{{"--watch", "--every", "5", "--every", "07"},
                Request::Watch,
                7,
                std::nullopt},
           Case{{"--watch", "--max-behind", "0"}, Request::Watch, 10, 0},
           Case{{"--max-behind", "50", "--every", "3", "--watch"},
                Request::Watch,
                3,
                50},
           Case{{"--unwatch"}, Request::Unwatch, 10, std::nullopt},
           Case{{"--notify"}, Request::Notify, 10, std::nullopt},
           Case{{"--notify", "--max-behind", "7"}, Request::Notify, 10, 7},
           Case{{"--watch", "--help"}, Request::ShowHelp, 10, std::nullopt},
           // An option's value, not the option.
           Case{{"--validator-address", "--watch"},
                Request::Run,
                10,
                std::nullopt},
       }) {
    const Expected<CommandLine> line = readCommandLine(c.args);
    ASSERT_TRUE(line) << ::testing::PrintToString(c.args) << ": "
                      << line.error().text;
    EXPECT_EQ(line.value().request, c.request)
        << ::testing::PrintToString(c.args);
    EXPECT_EQ(line.value().watchEveryMinutes, c.everyMinutes)
        << ::testing::PrintToString(c.args);
    EXPECT_EQ(line.value().maxBehindGiven, c.maxBehind.has_value())
        << ::testing::PrintToString(c.args);
    // The value is only compared when given, because the default is checked in the earlier test.
    if (c.maxBehind) {
      EXPECT_EQ(line.value().maxBehind, *c.maxBehind);
    }
  }
  const std::string help = " (see orvo-node-installer --help)";
  const auto minutes = [&](const std::string& shown) {
    return "--every takes whole minutes from 1 to 1440, not \"" + shown + "\"" +
           help;
  };
  struct Refusal {
    Args args;
    std::string line;
  };
  // Unlike the other numbers, --every refuses 0; its range is 1 to 1440. --watch, --unwatch,
  // --notify and --status are mutually exclusive. --watch is also refused beside
  // --validator-address or --update, and in the latter case --watch is the one named.
  for (const Refusal& c : {
           Refusal{{"--watch", "--every", "0"}, minutes("0")},
           Refusal{{"--watch", "--every", "1441"}, minutes("1441")},
           Refusal{{"--watch", "--every", "99999999999"},
                   minutes("99999999999")},
           Refusal{{"--watch", "--every", "-5"}, minutes("-5")},
           Refusal{{"--watch", "--every", "+5"}, minutes("+5")},
           Refusal{{"--watch", "--every", "5m"}, minutes("5m")},
           Refusal{{"--watch", "--every", " 5"}, minutes(" 5")},
           Refusal{{"--watch", "--every", ""}, minutes("")},
           Refusal{{"--watch", "--every", "\x1b"}, minutes("\\x1b")},
           Refusal{{"--watch", "--every"},
                   "--every needs a number of minutes" + help},
           Refusal{{"--every", "5"},
                   "--every is used only with --watch" + help},
           Refusal{{"--status", "--every", "5"},
                   "--status cannot be used with --every" + help},
           Refusal{{"--notify", "--every", "5"},
                   "--notify cannot be used with --every" + help},
           Refusal{{"--unwatch", "--every", "5"},
                   "--unwatch cannot be used with --every" + help},
           Refusal{{"--unwatch", "--max-behind", "5"},
                   "--unwatch cannot be used with --max-behind" + help},
           Refusal{{"--watch", "--unwatch"},
                   "--watch cannot be used with --unwatch" + help},
           Refusal{{"--watch", "--notify"},
                   "--watch cannot be used with --notify" + help},
           Refusal{{"--notify", "--status"},
                   "--notify cannot be used with --status" + help},
           Refusal{{"--watch", "--validator-address", "0xa"},
                   "--watch cannot be used with --validator-address" + help},
           Refusal{{"--update", "--watch"},
                   "--watch cannot be used with --update" + help},
       }) {
    const Expected<CommandLine> line = readCommandLine(c.args);
    ASSERT_FALSE(line) << ::testing::PrintToString(c.args);
    EXPECT_EQ(line.error().text, c.line) << ::testing::PrintToString(c.args);
  }
}

// The lines of `text` from the one after `heading` to the next blank one.
std::vector<std::string> linesUnder(const std::string& text,
                                    const std::string& heading) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // Becomes true after the heading line, so the heading itself is never collected.
  bool under = false;
  for (std::string line; std::getline(in, line);) {
    // The blank check comes before the push, so the closing blank line is left out. If the heading
    // is missing, or followed at once by a blank, nothing is returned.
    if (under && line.empty()) {
      break;
    }
    if (under) {
      lines.push_back(line);
    }
    under = under || line == heading;
  }
  return lines;
}

// The words of `line` up to the first that the shell reads as an operator.
Args commandWords(const std::string& line) {
  Args words;
  std::istringstream in(line);
  // Splits on white space only, so quotes are not honoured. "orvo-node-installer --status | cat"
  // gives the two words before "|", while a word such as "a>b" is kept whole.
  for (std::string word; in >> word;) {
    if (word.starts_with('>') || word.starts_with('|') ||
        word.starts_with('&') || word.starts_with(';')) {
      break;
    }
    words.push_back(word);
  }
  return words;
}

TEST(UsageText, ListsOnlyOptionsThatAreTakenAndExamplesThatRun) {
  const std::string usage = usageText();
  // rfind from position 0 is a starts-with test: the text must open with exactly this usage line.
  EXPECT_EQ(usage.rfind("Usage: orvo-node-installer [--validator-address "
                        "ADDRESS]\n",
                        0),
            0U);
  EXPECT_NE(usage.find("man orvo-node-installer"), std::string::npos);

  // Each option line's options, given with a value where the line names
  // one, are not refused as unknown.
  const std::vector<std::string> options = linesUnder(usage, "Options:");
  std::size_t named = 0;
  for (const std::string& line : options) {
    // Option lines begin with two spaces and a dash; an indented line without the dash continues
    // the description above it.
    if (!line.starts_with("  -")) {
      continue;  // a description going on
    }
    // The first double space after the indent is where the description column starts. "  -h,
    // --help  Show..." keeps "  -h, --help" and gives {"-h,", "--help"}; with no double space,
    // npos keeps the whole line.
    const Args words = commandWords(line.substr(0, line.find("  ", 2)));
    // "--max-behind BLOCKS": an option and the name of its value.
    const bool takesValue = words.size() == 2 && !words[1].starts_with('-');
    for (const std::string& word : words) {
      if (!word.starts_with('-')) {
        continue;
      }
      // Drops the comma that separates an option from its alias in the listing.
      Args args = {word.ends_with(',') ? word.substr(0, word.size() - 1)
                                       : word};
      if (takesValue) {
        // "1" fits every numeric range here (--every starts at 1) and is a non-blank address.
        args.emplace_back("1");
      }
      const Expected<CommandLine> read = readCommandLine(args);
      // Other refusals, such as "used only with --watch", are fine here; only "unknown argument"
      // means the help lists an option the parser does not take.
      EXPECT_TRUE(read || !read.error().text.starts_with("unknown argument"))
          << ::testing::PrintToString(args) << ": " << read.error().text;
      ++named;
    }
  }
  // A floor on the count, so a layout change that finds no option lines fails instead of passing
  // empty.
  EXPECT_GE(named, 13U);

  // Each example's command line is taken as it stands.
  std::size_t examples = 0;
  for (const std::string& line : linesUnder(usage, "Examples:")) {
    // Only the lines that run the program count; description lines under Examples are skipped.
    if (!line.starts_with("  orvo-node-installer")) {
      continue;
    }
    Args words = commandWords(line);
    // Removes the program name; readCommandLine takes only the arguments after it.
    words.erase(words.begin());
    const Expected<CommandLine> read = readCommandLine(words);
    EXPECT_TRUE(read) << line << ": " << read.error().text;
    ++examples;
  }
  // An exact count, so an example lost from the text, or no longer starting with the program name,
  // is noticed.
  EXPECT_EQ(examples, 3U);
  // The version line is the program name, the ORVO_VERSION macro and a newline, with nothing else.
  EXPECT_EQ(versionText(),
            std::string("orvo-node-installer ") + ORVO_VERSION + "\n");
}

}  // namespace
}  // namespace orvo
