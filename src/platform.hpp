#pragma once

// The one place where the program's decisions learn which platform it was
// built for. The decisions take the platform as a parameter, so that the
// tests on one platform cover the answers of the other; only the program
// passes buildPlatform.

namespace orvo {

enum class Platform {
  MacOS,  // every Docker engine keeps its containers in a Linux VM
  Other,
};

// The platform this program was built for: defined in the platform-bound
// unit, spawn_platform_macos.cpp or spawn_platform_posix.cpp.
extern const Platform buildPlatform;

}  // namespace orvo
