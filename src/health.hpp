#pragma once

// The health of the node: each kind of problem that keeps it from being
// healthy, in one table with a row per kind (health.cpp) that the judgment
// of the report's facts, the reason a notice gives and the word in the
// watch's record all read, so that a kind cannot be added without them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "status_report.hpp"

namespace orvo {

// What keeps a node from being healthy, in the order of the judgment: the
// first that applies is the reason. None, healthy, stays last. Each kind is
// a different thing for its owner to do, so callers (the exit status, a
// notification) can tell them apart.
enum class HealthProblem {
  DockerNotInstalled,    // no docker on the search path
  DockerNotAnswering,    // docker info failed: the engine is down
  DockerQuestionFailed,  // a question to a running engine failed (docker ps)
  NoRunningContainer,    // docker ps lists no running orvo-node
  DataDiskLow,           // the disk of the node's data has less free than
                         // facts.minFreeBytes: a full disk stops the node
                         // writing blocks, which would otherwise be told as
                         // "behind"
  RpcNotAnswering,       // the container runs, its JSON-RPC does not answer
  TooFarBehind,          // more than facts.maxBehind blocks behind the live
                         // network
  None,
};

// How many kinds there are, None among them; the table has a row for each.
inline constexpr std::size_t healthKindCount =
    static_cast<std::size_t>(HealthProblem::None) + 1;

// The judgment of the facts: the first row whose facts apply. Healthy when
// the container runs, the disk of its data has at least facts.minFreeBytes
// free (an unknown figure is not judged), its JSON-RPC answered, and the
// blocks behind are
// unknown (a live network not reached or a height that is no number is not
// judged, so that a public endpoint that is down raises no alarm) or at most
// facts.maxBehind. Facts of a report that ended early give the problem that
// ended it.
HealthProblem healthProblem(const StatusFacts& facts);

// healthProblem(facts) is None.
bool isHealthy(const StatusFacts& facts);

// The exit status of a check that found the node not healthy, as service
// status checks have it (LSB: 3, program is not running).
inline constexpr int unhealthyExitStatus = 3;

// The kind's stable word in the watch's record and its log
// ("rpc-not-answering"; "healthy" for None), and back: nullopt for a word
// that is no kind's.
std::string_view kindName(HealthProblem kind);
std::optional<HealthProblem> kindNamed(std::string_view word);

// Why the facts are unhealthy in `kind`'s way, in a sentence, as a notice
// gives it (outside texts escaped as the report escapes them); for None,
// what the check found ("healthy, local height 0x1a2b").
std::string reasonOf(HealthProblem kind, const StatusFacts& facts);

}  // namespace orvo
