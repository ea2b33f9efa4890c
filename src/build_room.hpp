#pragma once

// The room a build of the node image needs, asked before the build and
// again after one that failed, when a node container is there to answer
// for the engine's disk. A first install has none: the engine's disk is
// not asked then (BuildKit pulls the base image into a store of its own,
// so no figure read before would say what the build needs).

#include <cstdint>
#include <string>

#include "docker_commands.hpp"
#include "expected.hpp"

namespace orvo {

// The node container a build is made beside, as far as the engine's disk
// goes.
struct NodeBeside {
  std::string image;     // the image it runs from, by id: the current one
  bool running = false;  // it runs as orvo-node: docker exec asks it
  // The data directory the node that follows will bind, whose disk is
  // judged against its floor.
  std::string dataDir;
};

// `node` (one of the program's containers) as a build beside it sees it,
// with the data directory `dataDir`.
NodeBeside nodeBeside(const ContainerFacts& node, const std::string& dataDir);

// The engine's disk against what a build needs.
struct BuildRoom {
  std::uint64_t freeBytes = 0;    // free in the engine's disk
  std::uint64_t imageBytes = 0;   // the current node image's size
  std::uint64_t neededBytes = 0;  // roomForBuild(imageBytes)
};

// Asks the engine, each call bounded by engineDiskLimit: the size of the
// node's image (imageSizeArgs), then the engine's disk as the node sees
// it (engineDiskArgs when it runs as orvo-node, else a short container of
// its image, imageDiskArgs). The error says why the room is not known.
Expected<BuildRoom> readBuildRoom(const NodeBeside& node);

// What the shortage is and what to do:
// "the engine's disk has 0.8 GB free, less than the 1.6 GB a build needs
// (twice the node image's 0.3 GB, plus 1 GB): make room with docker image
// prune or docker builder prune, or give the engine's disk more room in
// its settings".
std::string shortOfRoomText(const BuildRoom& room);

// Before a build beside `node`: the refusal, with nothing touched, when
// the engine's disk has less free than the build needs; a room that
// cannot be read is said in one line, and so is a data disk below its
// floor (defaultMinFreeGigabytes): the build goes on.
Expected<void> checkRoomBeforeBuild(const NodeBeside& node);

// After a build beside `node` failed with `failure`: the engine's disk read
// again, and the failure with shortOfRoomText added when it now has less
// free than the build needs (Docker's own words went to the terminal).
Error withRoomAfterFailedBuild(const NodeBeside& node, Error failure);

}  // namespace orvo
