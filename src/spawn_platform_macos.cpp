#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>

#include "platform.hpp"
#include "spawn_platform.hpp"
#include "unique_fd.hpp"

namespace orvo {

const Platform buildPlatform = Platform::MacOS;

bool volumeKeepsOwners(const char* path) {
  struct statfs volume {};
  if (::statfs(path, &volume) != 0) {
    return true;
  }
  return (volume.f_flags & MNT_IGNORE_OWNERSHIP) == 0;
}

// macOS has no closefrom action, but can close every descriptor that no file
// action names (POSIX_SPAWN_CLOEXEC_DEFAULT). The streams the earlier
// actions open or duplicate onto count as named; one passed straight through
// (the terminal, for run) must be named by an inherit action. Only an open
// one can be: inheriting a closed descriptor fails the whole spawn with
// EBADF, where Linux starts the child with that stream closed, as we have it.
int closeOtherDescriptorsInChild(posix_spawn_file_actions_t& actions,
                                 short& flags) {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      if (errno == EBADF) {
        continue;  // closed here: the child has it only if an action opens it
      }
      return errno;
    }
    if (const int error =
            posix_spawn_file_actions_addinherit_np(&actions, fd)) {
      return error;
    }
  }
  flags = static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT);
  return 0;
}

// No pipe2 here, so the flag comes a moment after the pipe. Only this thread
// starts programs, so no child can be started in that moment, and the spawn
// closes whatever no action names anyway.
int makeCloseOnExecPipe(std::array<int, 2>& ends) {
  if (::pipe(ends.data()) != 0) {
    return -1;
  }
  std::array<UniqueFd, 2> owned{UniqueFd(ends[0]), UniqueFd(ends[1])};
  for (const UniqueFd& end : owned) {
    if (::fcntl(end.get(), F_SETFD, FD_CLOEXEC) == -1) {
      const int savedErrno = errno;
      owned = {};  // neither end outlives the failure
      errno = savedErrno;
      return -1;
    }
  }
  for (UniqueFd& end : owned) {
    end.release();  // the caller owns both ends now
  }
  return 0;
}

}  // namespace orvo
