#pragma once

// Updating the node in place, and going one step back. Updating: the new image
// is built while the old node runs, and the new node is created beside it
// (as orvo-node-new) with the old one's validator and data directory,
// whatever the working directory, so that the swap itself is a stop and a
// start. Right before the stop the containers are read again, and whatever
// of the program's runs, restarts or is paused is stopped. The node to go
// back to is the old one when it ran (RestartCount 0, running or exited),
// else the one the last update kept; the other is removed once the new node
// has started, and the fallback is kept, stopped, as orvo-node-previous.
// When the new node cannot be started, does not run steadily by the end of
// the readiness wait, or its height is below half the old node's (it does
// not see the old chain), the old node gets its name back and runs again as
// before. A new node that answers no height, or whose height stands while
// the live network's moves on, is kept (NotKeepingUp). A failure before the
// swap is fatal (fail()) and touches nothing of the old node. Going back:
// the current node is stopped and moved aside (orvo-node-aside), the kept
// node gets its name back and runs again, and only then is the current one
// removed; when the kept node does not run, the current one is put back.
//
// Both roads keep a record of the swap in the state directory
// (swap_record.hpp) from right before they first touch a container until
// they end, done or undone; every decision rests on the containers read
// again, by id. A run that finds a record finishes (the same road) or undoes
// (the other road) the swap it records; without a record there is no
// interrupted swap, whatever the containers' states.

#include <string>

#include "state_dir.hpp"

namespace orvo {

// The plain installer's look at the record of a swap that did not end (see
// swap_record.hpp): it neither finishes nor undoes it, and points to the
// two roads that do, in one line (fail()). A record that cannot be read is
// refused alike. Nothing is asked of Docker.
void refuseBesideAnUnfinishedSwap(const RunLock& lock);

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

// The whole update. A non-empty `validatorAddress` (from the command line)
// replaces the container's; an empty one keeps it. With the record of an
// update that did not end, it finishes that update with what the record
// holds (the image it built when that is still there, else a new build);
// with that of a rollback, it first puts back the node the rollback moved
// aside.
UpdateOutcome runUpdate(const std::string& validatorAddress);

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

// The whole way back: the current node (if any) stopped gently and renamed
// orvo-node-aside; orvo-node-previous renamed orvo-node, given the node
// image's name, started and waited for, and judged as the update judges a
// new node; then the node moved aside removed, with its image unless a
// container uses it. With the record of an update that did not end, it
// undoes that update instead; with that of a rollback, it finishes it.
RollbackOutcome runRollback();

}  // namespace orvo
