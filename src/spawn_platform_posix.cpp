#include <fcntl.h>
#include <unistd.h>

#include "platform.hpp"
#include "spawn_platform.hpp"

namespace orvo {

const Platform buildPlatform = Platform::Other;

bool volumeKeepsOwners(const char* /*path*/) { return true; }

int closeOtherDescriptorsInChild(posix_spawn_file_actions_t& actions,
                                 short& /*flags*/) {
#ifdef ORVO_HAVE_ADDCLOSEFROM
  return posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#else
  // Without closefrom in the spawn actions, only close-on-exec protects the
  // child; every descriptor the program opens has it.
  (void)actions;
  return 0;
#endif
}

int makeCloseOnExecPipe(std::array<int, 2>& ends) {
  return ::pipe2(ends.data(), O_CLOEXEC);
}

}  // namespace orvo
