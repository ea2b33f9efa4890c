#pragma once

// How much room there is on a disk: the file system that holds the node's
// data, read on this machine, and the engine's own disk, read through df in
// a container (the node's root lives there, with the images, the
// containers' layers and the build cache).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "command_runner.hpp"
#include "expected.hpp"

namespace orvo {

struct DiskSpace {
  std::uint64_t freeBytes = 0;  // free to an unprivileged user
  std::uint64_t sizeBytes = 0;
};

// The file system that holds `path`, by statvfs: f_bavail blocks free (what
// an unprivileged user may still write; on APFS, without the purgeable
// space the Finder counts as available) and f_blocks in all, each of
// f_frsize bytes. An error names the path and the reason.
Expected<DiskSpace> fileSystemSpace(const std::string& path);

// What `df -Pk` printed for one file system, read strictly: the POSIX
// header line, then exactly one line of six fields (the file system's name,
// its size, used and available in 1024-byte blocks, the capacity as "N%"
// or "-", and the mount point, which may hold spaces), the figures decimal
// digits only, available at most the size. Anything else is an error
// saying what was wrong: a text from outside is never half believed.
Expected<DiskSpace> parseDfPortable(std::string_view output);

// Bytes as GB (10^9 bytes) with one decimal, rounded half up: "41.2 GB".
std::string gigabytes(std::uint64_t bytes);

// docker's arguments for the engine's disk as the running node sees its
// own root ("exec orvo-node df -Pk /"), and as a short container of `image`
// sees it, for a node that is not running: "run --rm", ownerLabelArgs(),
// "--platform linux/amd64 --network none --entrypoint df IMAGE -Pk /", as
// the data directory's check runs one.
ArgumentList engineDiskArgs();
ArgumentList imageDiskArgs(std::string_view image);

// The bound on either question.
inline constexpr std::chrono::seconds engineDiskLimit{10};

// docker's arguments for the size in bytes of an image, by ID or name
// ("image inspect --format {{.Size}} IMAGE"), and its answer read strictly:
// decimal digits, then at most one line feed.
ArgumentList imageSizeArgs(std::string_view image);
Expected<std::uint64_t> parseImageSize(std::string_view output);

// The room a build needs in the engine's disk: twice the current node
// image's size (the new image, and the layers its build writes on the way)
// plus 1 GB; the largest number when that does not fit.
std::uint64_t roomForBuild(std::uint64_t imageBytes);

}  // namespace orvo
