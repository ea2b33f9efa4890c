#pragma once

// Updating the node in place: the new image is built while the old node
// runs, and the new node is launched with the old one's validator and data
// directory, whatever the working directory. The old node is stopped and
// kept as orvo-node-previous (with its image) only for the swap itself;
// when the new node cannot be started, or does not run steadily by the end
// of the readiness wait, the old node gets its name back and runs again as
// before. A failure before the swap is fatal (fail()) and touches nothing
// of the old node.

#include <string>

namespace orvo {

// What the update found.
enum class UpdateOutcome {
  Updated,    // the new node runs; the old one is kept as orvo-node-previous
  NoNode,     // there is no node container to update; nothing was touched
  Undone,     // the new node failed; the old one is back as it was
  NotUndone,  // the new node failed, and putting the old one back failed too
};

// The whole update. A non-empty `validatorAddress` (from the command line)
// replaces the container's; an empty one keeps it.
UpdateOutcome runUpdate(const std::string& validatorAddress);

}  // namespace orvo
