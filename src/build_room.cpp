#include "build_room.hpp"

#include <chrono>

#include "command_runner.hpp"
#include "console.hpp"
#include "disk_space.hpp"
#include "settings.hpp"

namespace orvo {

namespace {

// One bounded question to the engine: what it printed, or why not.
Expected<std::string> askEngine(const ArgumentList& args) {
  BackgroundRun asked = startQuietStdout(
      dockerProgram, args,
      std::chrono::duration_cast<std::chrono::milliseconds>(engineDiskLimit));
  CapturedRun answer = collect(asked);
  if (!answer.outcome) {
    return Error{format("%s %s failed: %v", dockerProgram, args.front(),
                        answer.outcome.error())};
  }
  return std::move(answer.text);
}

// The floor of the data's disk in bytes.
constexpr std::uint64_t dataFloorBytes =
    defaultMinFreeGigabytes * 1'000'000'000;

// The data's disk below its floor, said in one line. The data directory a
// plain install is to make may not be there yet: its parent then holds
// it.
void sayDataDiskBelowFloor(const std::string& dataDir) {
  Expected<DiskSpace> space = fileSystemSpace(dataDir);
  if (!space) {
    const std::size_t slash = dataDir.rfind('/');
    if (slash == std::string::npos || slash == 0) {
      return;
    }
    space = fileSystemSpace(dataDir.substr(0, slash));
    if (!space) {
      return;
    }
  }
  if (space.value().freeBytes < dataFloorBytes) {
    print(
        "==> The disk that holds the data directory %s has %s free, below "
        "the floor of %s: free space on the Mac before the node fills it; "
        "going on.\n",
        escapeControls(dataDir), gigabytes(space.value().freeBytes),
        gigabytes(dataFloorBytes));
  }
}

}  // namespace

NodeBeside nodeBeside(const ContainerFacts& node, const std::string& dataDir) {
  return {node.image,
          node.name == containerName && node.state == ContainerState::Running,
          dataDir};
}

Expected<BuildRoom> readBuildRoom(const NodeBeside& node) {
  const Expected<std::string> sized = askEngine(imageSizeArgs(node.image));
  if (!sized) {
    return sized.error();
  }
  const Expected<std::uint64_t> imageBytes = parseImageSize(sized.value());
  if (!imageBytes) {
    return imageBytes.error();
  }
  // A node that runs answers for its own root; any other is asked through
  // a short container of its image, which needs no node to run.
  const Expected<std::string> df =
      askEngine(node.running ? engineDiskArgs() : imageDiskArgs(node.image));
  if (!df) {
    return df.error();
  }
  const Expected<DiskSpace> space = parseDfPortable(df.value());
  if (!space) {
    return space.error();
  }
  return BuildRoom{space.value().freeBytes, imageBytes.value(),
                   roomForBuild(imageBytes.value())};
}

std::string shortOfRoomText(const BuildRoom& room) {
  return format(
      "the engine's disk has %s free, less than the %s a build needs (twice "
      "the node image's %s, plus 1 GB): make room with %s image prune or %s "
      "builder prune, or give the engine's disk more room in its settings",
      gigabytes(room.freeBytes), gigabytes(room.neededBytes),
      gigabytes(room.imageBytes), dockerProgram, dockerProgram);
}

Expected<void> checkRoomBeforeBuild(const NodeBeside& node) {
  const Expected<BuildRoom> room = readBuildRoom(node);
  if (!room) {
    print(
        "==> The engine's disk could not be read (%s), so its room for the "
        "build is not known; building all the same.\n",
        escapeControls(room.error().text));
  } else if (room.value().freeBytes < room.value().neededBytes) {
    return Error{shortOfRoomText(room.value()) + "; nothing was changed"};
  }
  sayDataDiskBelowFloor(node.dataDir);
  return {};
}

Error withRoomAfterFailedBuild(const NodeBeside& node, Error failure) {
  const Expected<BuildRoom> room = readBuildRoom(node);
  if (room && room.value().freeBytes < room.value().neededBytes) {
    failure.text += "; " + shortOfRoomText(room.value());
  }
  return failure;
}

}  // namespace orvo
