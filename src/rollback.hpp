#pragma once

// Going one step back, once the road is chosen: the current node stopped
// and moved aside (orvo-node-aside), the kept node given its name back,
// the node image's name put back on its image, started, waited for and
// judged as the update judges a new node; only then is the current one
// removed, with its image. When the kept node does not run, the current
// one is put back (the undo).
//
// The way goes by its table of steps (swap_steps.hpp) from wherever the
// record stands; every decision rests on the containers read again, by id.
// Nothing here ends the process.

#include <string>

#include "swap_engine.hpp"
#include "swap_record.hpp"

namespace orvo {

// What going back found.
enum class RollbackOutcome {
  RolledBack,         // the kept node runs again as orvo-node
  NothingToGoBackTo,  // no orvo-node-previous; nothing was touched
  Failed,             // the kept node does not run; the current one is put back
  // The kept node runs again but did not show that it keeps up (no height,
  // a height that stood while the live network's moved on, or one below
  // half the replaced node's); it stays.
  NotKeepingUp,
};

// The rollback, from the step `book`'s record stands at (the record of a
// rollback); `dataDir` is the kept node's data directory as the last line
// names it. A removal of the node moved aside that fails leaves it aside,
// said, and the rollback ends done.
RollbackOutcome swapForRollback(SwapEngine& engine, SwapBook& book,
                                const std::string& dataDir);

// Undoes what a rollback left (`failure`, said first), so that the node it
// moved aside is orvo-node again (started again if it ran), the kept node
// stopped as orvo-node-previous; whether all of it was put back. The
// record is removed then; else it stays, and the line says what the next
// run does.
bool undoRollback(SwapEngine& engine, SwapBook& book,
                  const std::string& failure);

// Whether the rollback `record` holds is past its point of no return: the
// node it went back to ran steadily, and only the node moved aside was
// left to remove.
bool rollbackIsPastItsReturn(const SwapRecord& record);

// Finishes such a rollback as it would have ended: the node moved aside
// removed with its image (one that cannot be removed stays aside, said),
// and the record removed; whether the containers could be read.
bool finishRollback(SwapEngine& engine, SwapBook& book);

}  // namespace orvo
