#pragma once

// Updating the node in place, and going one step back. Updating: the new image
// is built while the old node runs, and the new node is launched with the old
// one's validator and data directory, whatever the working directory. The old
// node is stopped and kept as orvo-node-previous (with its image) only for the
// swap itself; when the new node cannot be started, or does not run steadily by
// the end of the readiness wait, or its height is below half the old node's
// (it does not see the old chain), the old node gets its name back and runs
// again as before. A new node that answers no height, or whose height stands
// while the live network's moves on, is kept (NotKeepingUp). A failure before
// the swap is fatal (fail()) and touches nothing of the old node. Going back:
// the kept node gets its name back and runs again, the current one removed
// first.
//
// Both roads look at the two names first, the engine's state being the
// whole record of an update: an update that was interrupted is finished or
// undone by the next run of either.

#include <string>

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

// The whole update. A non-empty `validatorAddress` (from the command line)
// replaces the container's; an empty one keeps it. Where an interrupted
// update left only orvo-node-previous, it goes on from there (from the
// image that update built, if it is there); where it left a new node whose
// launch failed, it puts the old node back (Undone).
UpdateOutcome runUpdate(const std::string& validatorAddress);

// What going back found.
enum class RollbackOutcome {
  RolledBack,         // the kept node runs again as orvo-node
  NothingToGoBackTo,  // no orvo-node-previous; nothing was touched
  Failed,  // the kept node does not run; the current one is already gone
  // The kept node runs again but did not show that it keeps up (no height,
  // a height that stood while the live network's moved on, or one below
  // half the replaced node's); it stays.
  NotKeepingUp,
};

// The whole way back: the current node (if any) stopped gently and
// removed, with its image unless a container uses it; orvo-node-previous
// renamed orvo-node, given the node image's name, started and waited for,
// and judged as the update judges a new node.
RollbackOutcome runRollback();

}  // namespace orvo
