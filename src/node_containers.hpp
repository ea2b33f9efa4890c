#pragma once

// The program's containers as a swap sees them: read from the engine (the
// survey, and the reading again by id), judged (the program's own, running,
// steady, a node to go back to), and changed by calls that, when they fail,
// read the containers again to learn whether they took effect all the same.
// Everything goes through a SwapEngine; failures are values.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docker_commands.hpp"
#include "expected.hpp"
#include "swap_engine.hpp"

namespace orvo {

// Whether Docker runs the container's program, is about to restart it, or
// holds it paused: a container that holds its data directory.
bool runsRestartsOrPauses(const ContainerFacts& facts);

// What Docker runs steadily: a node that dies at start is restarted under
// its policy and may show "running" between two deaths.
bool runsSteadily(const ContainerFacts& facts);

// Whether a node can be the one to go back to: it ran, and never died
// under its restart policy since it was last started. Docker sets the
// count back to 0 at every start (and engine start) and raises it at each
// restart under the policy, so a node that dies at start, or crashes again
// and again, never shows 0, also when caught in a running moment or
// stopped by hand afterwards. A "created" node never ran.
bool canBeFallenBackOn(const ContainerFacts& facts);

// "restarting, restarted 3 times": why a node does not run steadily.
std::string unsteadiness(const ContainerFacts& facts);

// The program's containers as they stand: those under its four names.
struct Survey {
  std::vector<ContainerFacts> containers;

  // The container of that name, or of that id (none for an empty id).
  const ContainerFacts* named(std::string_view name) const;
  const ContainerFacts* withId(const std::string& id) const;
};

// Asks the engine for the program's containers and their facts, one
// inspect for each; the error when the engine could not be asked.
Expected<Survey> surveyContainers(SwapEngine& engine);

// The containers of `known` read again in one question; a full survey
// when one of them is gone.
Expected<Survey> readAgain(SwapEngine& engine, const Survey& known);

// What `survey` says after a rename of `id` to `name` that succeeded.
void renamed(Survey& survey, const std::string& id, std::string_view name);

// How the node container stands at the end of its readiness wait, judged
// the one way both roads judge it: nothing when it runs steadily, else why
// not ("is gone: ...", "is not running steadily: ..."), for the caller to
// say whose node it is. A question that fails is asked once more before
// the node is called gone: one lost answer of a busy engine is no node
// gone.
std::optional<std::string> whyNotSteady(SwapEngine& engine);

// What a call of the swap did: its work (also when its answer was lost and
// the containers read again show its effect), not its work, or unknown:
// the containers could not be read again.
enum class Effect { Done, NotDone, Unknown };
struct SwapCall {
  Effect effect = Effect::Done;
  std::string error;  // the call's failure, or the reading's (Unknown)
};

// The call's outcome `called`, judged: done when it succeeded, else the
// containers read again (a full survey) and `tookEffect` asked of them.
SwapCall judgedCall(SwapEngine& engine, const Expected<void>& called,
                    const std::function<bool(const Survey&)>& tookEffect);

// Starts the container unless it runs; whether it runs is read again when
// the call fails.
SwapCall startContainer(SwapEngine& engine, const ContainerFacts& facts);

// Gives the container `id` the name `name`, unless it has it or is not in
// `survey`.
SwapCall nameContainer(SwapEngine& engine, const Survey& survey,
                       const std::string& id, std::string_view name);

// Removes the stopped container `id`; whether it went is read again when
// the call fails.
SwapCall removeStopped(SwapEngine& engine, const std::string& id);

// The same for `container`, and once it is gone its image too (by id; the
// engine keeps an image that another container uses).
SwapCall removeStoppedWithImage(SwapEngine& engine,
                                const ContainerFacts& container);

// Removes the image `imageId`, unless a tag other than the node image's
// name is on it: a user's own tag keeps it, and only the node image's name
// is taken off it then. Its tags are read first; an image whose tags
// cannot be read is kept.
void removeImageUnlessTagged(SwapEngine& engine, const std::string& imageId);

// Removes, by id, every image of the program's that no tag names
// (leftImages) and that none of the containers of `inUse` runs from: what
// an earlier road left, a reinstall's old image or an interrupted update's
// build, each as large as a node image. Docker itself keeps one that any
// other container uses. Nothing is said, and a failure changes nothing
// else: the road it ends has done its work.
void removeLeftImages(SwapEngine& engine, const Survey& inUse);

// After a stop that failed: the containers of `survey` read again, what is
// still paused (but `spared`, an id) unpaused, so that nothing is left
// frozen; the error names one that still runs then.
Expected<void> lookAgainAfterStops(SwapEngine& engine, const Survey& survey,
                                   const std::string& spared);

// Stops every container of the program's in `survey` that runs, restarts
// or is paused, but `spared` (an id), each with a line. Only when a stop
// failed are the states read again (lookAgainAfterStops): a stop that
// succeeded needs no second look, so that nothing comes between the old
// node's stop and the new one's start. The error names a container that
// still runs afterwards: no node may start beside it on the data
// directory. `old` names the node being replaced (its id, and its words in
// its line); `down` is set at the first stop.
struct ReplacedNode {
  const std::string& id;
  std::string_view words;  // "the old node"
};
Expected<void> stopProgramContainers(
    SwapEngine& engine, const Survey& survey, const std::string& spared,
    const ReplacedNode& old,
    std::optional<SwapEngine::Clock::time_point>& down);

// The refusal, before anything is touched, of a container that this
// program did not make (isOwnContainer) under one of its names: one of the
// user's own, which no road replaces, keeps, removes or starts.
Error foreignContainer(const ContainerFacts& facts);

// The one guard of every road that starts a node on `dataDir` (a host
// path; a relative one is the engine's volume of that name), asked of
// `engine` right before the road acts. Nothing may run beside the new
// node: neither one of the program's own under any of its four names,
// wherever its data is, nor any other container that runs, restarts or is
// paused and binds the same data directory, the paths compared with their
// links resolved (resolvedPath): Docker binds by the spelling it is given,
// so two spellings of one directory are one directory. Nothing when a node
// may start; else the refusal's line, which names the container, its
// state and the stop that clears the way, or why the engine's containers
// could not be read.
Expected<void> checkNothingInTheWay(SwapEngine& engine,
                                    const std::string& dataDir);

// The guard's second rule alone, for a swap, which stops and starts the
// program's own containers itself: nothing when no other container runs,
// restarts or is paused on `dataDir`; else the refusal's line.
Expected<void> checkNoOtherOnDataDirectory(SwapEngine& engine,
                                           const std::string& dataDir);

// "validator 0xAbC123" or "sync only", escaped.
std::string validatorText(const ContainerFacts& facts);

// The data directory as the lines name it: a binding without a path is a
// volume of the engine's own.
std::string dataDirectoryText(const std::string& dataDir);

}  // namespace orvo
