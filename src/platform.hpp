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

// Whether the volume that holds `path` keeps the owners of its files. On
// macOS a volume mounted to ignore ownership (as external disks formatted
// exFAT, or any that the Finder's "Ignore ownership on this volume" is on
// for) shows every file as the user's own, whoever made it, so who else
// may change a directory there cannot be told; statfs says so. Elsewhere,
// and when the question fails, true. Defined beside buildPlatform.
bool volumeKeepsOwners(const char* path);

}  // namespace orvo
