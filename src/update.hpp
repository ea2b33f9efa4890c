#pragma once

// The update's swap, once the new image is built: the new node created
// beside the old one (as orvo-node-new) with the old one's validator and
// data directory, so that the swap itself is a stop and a start. Right
// before the stop the containers are read again, and whatever of the
// program's runs, restarts or is paused is stopped. The node to go back to
// is the old one when it ran (RestartCount 0, running or exited), else the
// one the last update kept; the other is removed once the new node has
// started, and the fallback is kept, stopped, as orvo-node-previous. When
// the new node cannot be started, does not run steadily by the end of the
// readiness wait, or its height is below half the old node's (it does not
// see the old chain), the old node gets its name back and runs again as
// before (the undo). A new node that answers no height, or whose height
// stands while the live network's moves on, is kept (NotKeepingUp).
//
// The swap goes by its table of steps (swap_steps.hpp) from wherever the
// record stands; every decision rests on the containers read again, by id.
// Nothing here ends the process.

#include <string>

#include "docker_commands.hpp"
#include "node_containers.hpp"
#include "swap_engine.hpp"
#include "swap_record.hpp"

namespace orvo {

// What the update found.
enum class UpdateOutcome {
  Updated,    // the new node runs; the old one is kept as orvo-node-previous
  NoNode,     // there is no node container to update; nothing was touched
  Undone,     // the new node failed; the old one is back as it was
  NotUndone,  // the new node failed, and putting the old one back failed too
  // The new node runs but did not show that it keeps up (no height, or a
  // height that stood while the live network's moved on); it is kept.
  NotKeepingUp,
};

// The update's swap, from the step `book`'s record stands at (the record
// of an update, its image built and its containers' ids known), with the
// new node made from `choices`: to its end, done or undone, or to a state
// it could not read, the record kept then.
UpdateOutcome swapForUpdate(SwapEngine& engine, SwapBook& book,
                            const NodeChoices& choices);

// Puts the fallback back as orvo-node after a failure (`failure`, said
// first): the new container stopped and removed, the fallback given the
// name and the node image's name, and started again when the node ran
// before; the image the update built removed by its id. The record is
// removed once everything is back; else it stays, and the line says what
// the next run does.
UpdateOutcome undoUpdate(SwapEngine& engine, SwapBook& book,
                         const std::string& failure);

// Whether the update `record` holds is past its point of no return, the
// new node's start, with the containers as `survey` holds them: the new
// node is there, and the record came past the start (or to it, the new
// node running); an undo under way is not.
bool updateIsPastItsReturn(const SwapRecord& record, const Survey& survey);

}  // namespace orvo
