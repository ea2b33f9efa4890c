/*
 * Judges a node's health from StatusFacts using one constant table with a row per HealthProblem,
 * kept in the enumeration's order. Each row holds the kind's record word, a test on the facts and
 * a builder for its sentence. healthProblem walks the rows from the top and returns the first
 * whose test holds, so a later test can count on everything above it having failed. kindName and
 * reasonOf index the table by the kind's value, which a compile-time check ties to the row's
 * position. kindNamed searches the words instead.
 */
#include "health.hpp"

#include <array>

#include "console.hpp"
#include "disk_space.hpp"
#include "settings.hpp"

namespace orvo {

namespace {

// One kind of health: its word in the watch's record, whether the report's
// facts (those the text report shows and --json gives) show it, and the
// reason a notice gives.
struct HealthRow {
  HealthProblem kind;
  std::string_view word;
  bool (*applies)(const StatusFacts& facts);
  std::string (*reason)(const StatusFacts& facts);
};

// True only when a height was fetched and holds a value rather than an error; a missing height
// counts as no answer.
bool heightAnswered(const StatusFacts& facts) {
  return facts.localHeight && facts.localHeight->hasValue();
}

// In the order of the judgment, which is that of the enumeration: a row's
// facts are read only once every row above it has found nothing.
constexpr std::array<HealthRow, healthKindCount> healthRows = {{
    {HealthProblem::DockerNotInstalled, "docker-not-installed",
     [](const StatusFacts& facts) { return !facts.dockerInstalled; },
     [](const StatusFacts&) {
       return std::string(
           "Docker isn't installed: no docker on the search path.");
     }},
    {HealthProblem::DockerNotAnswering, "docker-not-answering",
     [](const StatusFacts& facts) {
       // An unknown engine state (nullopt) counts as not answering, not as running.
       return !facts.dockerRunning.value_or(false);
     },
     [](const StatusFacts&) { return std::string("Docker does not answer."); }},
    {HealthProblem::DockerQuestionFailed, "docker-question-failed",
     [](const StatusFacts& facts) { return facts.containerError.has_value(); },
     [](const StatusFacts& facts) {
       return format("A question to Docker failed: %s.",
                     escapeControls(facts.containerError.value_or("")));
     }},
    {HealthProblem::NoRunningContainer, "no-running-container",
     [](const StatusFacts& facts) {
       // An absent status and an empty one both mean that no container runs.
       return !facts.containerStatus || facts.containerStatus->empty();
     },
     [](const StatusFacts&) {
       return format("No '%s' container is running.", containerName);
     }},
    {HealthProblem::DataDiskLow, "data-disk-low", dataDiskIsLow,
     [](const StatusFacts& facts) {
       // The free figure is shown only when the disk fact is present and holds a value; otherwise
       // the sentence says "unknown".
       return format(
           "The disk of the node's data (%s) has only %s free, below the "
           "floor of %s.",
           escapeControls(facts.dataDirectory.value_or("")),
           facts.dataDisk && *facts.dataDisk
               ? gigabytes(facts.dataDisk->value().freeBytes)
               : std::string("unknown"),
           gigabytes(facts.minFreeBytes));
     }},
    {HealthProblem::RpcNotAnswering, "rpc-not-answering",
     [](const StatusFacts& facts) { return !heightAnswered(facts); },
     [](const StatusFacts& facts) {
       // The parenthesis holds the fetch's error text when there is one, and stays empty when no
       // height was fetched at all.
       return format("The node does not answer on port %s (%s).", rpcPort,
                     facts.localHeight && !facts.localHeight->hasValue()
                         ? escapeControls(facts.localHeight->error().text)
                         : "");
     }},
    {HealthProblem::TooFarBehind, "too-far-behind",
     [](const StatusFacts& facts) {
       const std::optional<std::uint64_t> behind = blocksBehind(facts);
       // An unknown distance never trips this row. With maxBehind 10, being 11 behind is a problem
       // and being exactly 10 behind is not.
       return behind && *behind > facts.maxBehind;
     },
     [](const StatusFacts& facts) {
       const std::optional<std::uint64_t> behind = blocksBehind(facts);
       // reasonOf may be asked for this kind with facts that give no distance, hence "many".
       return format("The node is %s blocks behind the network (more than %s).",
                     behind ? std::to_string(*behind) : "many",
                     std::to_string(facts.maxBehind));
     }},
    {HealthProblem::None, "healthy", [](const StatusFacts&) { return true; },
     [](const StatusFacts& facts) {
       // reasonOf may be asked for None with any facts, so the height is checked again before it
       // is read.
       return heightAnswered(facts)
                  ? format("healthy, local height %s",
                           escapeControls(facts.localHeight->value()))
                  : std::string("healthy");
     }},
}};

// Every kind has its row, at its own place: a kind added without one fails
// the build here.
constexpr bool eachKindHasItsRow() {
  for (std::size_t i = 0; i < healthRows.size(); ++i) {
    // rowOf relies on row i holding the kind whose value is i, so it can index without searching.
    if (static_cast<std::size_t>(healthRows.at(i).kind) != i ||
        healthRows.at(i).word.empty()) {
      return false;
    }
  }
  // None must be last: its test always holds, so it ends every walk.
  return healthRows.back().kind == HealthProblem::None;
}
static_assert(eachKindHasItsRow(),
              "each HealthProblem needs its row in healthRows, in order");

const HealthRow& rowOf(HealthProblem kind) {
  // Constant time, and within range for every kind because the static_assert ties each kind's
  // value to its row's index.
  return healthRows[static_cast<std::size_t>(kind)];
}

}  // namespace

HealthProblem healthProblem(const StatusFacts& facts) {
  for (const HealthRow& row : healthRows) {
    if (row.applies(facts)) {
      return row.kind;
    }
  }
  // The None row always applies, so the loop returns before this line; it is kept so that every
  // path returns.
  return HealthProblem::None;
}

bool isHealthy(const StatusFacts& facts) {
  return healthProblem(facts) == HealthProblem::None;
}

std::string_view kindName(HealthProblem kind) { return rowOf(kind).word; }

std::optional<HealthProblem> kindNamed(std::string_view word) {
  for (const HealthRow& row : healthRows) {
    // An exact comparison: case and surrounding space count, so "Healthy" is no kind's word.
    if (row.word == word) {
      return row.kind;
    }
  }
  return std::nullopt;
}

std::string reasonOf(HealthProblem kind, const StatusFacts& facts) {
  // Builds the sentence for the kind asked, which may differ from the kind healthProblem would
  // pick for these facts.
  return rowOf(kind).reason(facts);
}

}  // namespace orvo
