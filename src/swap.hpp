#pragma once

// The two roads that swap the node's containers, `--update` and
// `--rollback`, from their start: the run's lock taken, the containers and
// the record of a swap that did not end read, and the road chosen: a new
// swap, the same road's swap resumed from its record, or the other road's
// undo first (an update undoes an interrupted rollback, then updates; a
// rollback undoes an interrupted update, and that is the way back). Without
// a record there is no interrupted swap, whatever the containers' states.
// The update and the rollback (update.hpp, rollback.hpp) never call each
// other; only this room chooses between them.
//
// Both roads keep a record of the swap in the state directory
// (swap_record.hpp) from right before they first touch a container until
// they end, done or undone.

#include <functional>
#include <optional>
#include <string>

#include "build_room.hpp"
#include "docker_commands.hpp"
#include "expected.hpp"
#include "rollback.hpp"
#include "swap_engine.hpp"
#include "swap_record.hpp"
#include "update.hpp"

namespace orvo {

// The phases a road runs before its swap, each returning its failure to
// the road: in a real run those of installer.hpp, in a test stand-ins.
struct SwapPhases {
  // The refusal when someone else could change the data directory.
  std::function<Expected<void>(const std::string& dataDir)>
      checkNobodyElseControls;
  // The network flags for the engine that answers.
  std::function<Expected<ArgumentList>()> chooseNetFlags;
  // Builds the node image while the old node runs, and leaves nothing of
  // the build behind; the built image's id. Beside a node (`beside`), the
  // room in the engine's disk is asked first, and its refusal is the error.
  std::function<Expected<std::string>(const std::optional<NodeBeside>& beside)>
      buildImage;
  // The engine's view of the data directory checked (checkEngineSeesDataDir).
  // The road undoes what it did to the images when this fails.
  std::function<Expected<void>(const std::string& dataDir)>
      checkEngineSeesDataDir;
};

// The whole update, with the engine the docker client points at. A
// non-empty `validatorAddress` (from the command line) replaces the
// container's; an empty one keeps it. With the record of an update that
// did not end, it finishes that update with what the record holds (the
// image it built when that is still there, else a new build); with that
// of a rollback, it first puts back the node the rollback moved aside.
// A refusal before anything is touched ends the process through fail(),
// after the build directory (if one was made) is removed.
UpdateOutcome runUpdate(const std::string& validatorAddress);

// The whole way back: the current node (if any) stopped gently and renamed
// orvo-node-aside; orvo-node-previous renamed orvo-node, given the node
// image's name, started and waited for, and judged as the update judges a
// new node; then the node moved aside removed, with its image unless a
// container uses it. With the record of an update that did not end, it
// undoes that update instead; with that of a rollback, it finishes it.
RollbackOutcome runRollback();

// The update's road once the engine answers, over `engine`, with the
// record kept in `book` (its lock held) and the phases before the swap
// given; a refusal before anything is touched is the error.
Expected<UpdateOutcome> updateRoad(SwapEngine& engine, SwapBook& book,
                                   const SwapPhases& phases,
                                   const std::string& validatorAddress);

// The rollback's road alike.
Expected<RollbackOutcome> rollbackRoad(SwapEngine& engine, SwapBook& book,
                                       const SwapPhases& phases);

}  // namespace orvo
