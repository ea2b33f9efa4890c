#pragma once

// The platform-bound pieces of process spawning: making sure that a child
// gets no descriptor of ours beyond its three standard streams. Our own
// descriptors are all opened close-on-exec already; this also catches any
// that were inherited without that flag from whoever started us.

#include <spawn.h>

#include <array>

namespace orvo {

// Adds to `actions` and `flags` whatever the platform needs so that only
// descriptors 0, 1 and 2 stay open in the child. Called after the actions
// that set up those three. Returns 0 or an error number.
int closeOtherDescriptorsInChild(posix_spawn_file_actions_t& actions,
                                 short& flags);

// Creates a pipe whose two ends are both close-on-exec from the start.
// Returns 0, or -1 with errno set.
int makeCloseOnExecPipe(std::array<int, 2>& ends);

}  // namespace orvo
