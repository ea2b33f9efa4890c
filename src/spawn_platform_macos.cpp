#include <fcntl.h>
#include <unistd.h>

#include "spawn_platform.hpp"

namespace orvo {

// macOS has no closefrom action, but can close every descriptor that no file
// action names. The standard streams must then be named, or a child run
// straight on our terminal would lose them.
int closeOtherDescriptorsInChild(posix_spawn_file_actions_t& actions,
                                 short& flags) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (const int error =
            posix_spawn_file_actions_addinherit_np(&actions, fd)) {
      return error;
    }
  }
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return 0;
}

// No pipe2 here. Nothing else runs in this process meanwhile (one thread,
// one child at a time), so no spawn can slip in before the flag is set.
int makeCloseOnExecPipe(std::array<int, 2>& ends) {
  if (::pipe(ends.data()) != 0) {
    return -1;
  }
  for (const int fd : ends) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  return 0;
}

}  // namespace orvo
