#pragma once

// The record of a swap in progress: what an update or a rollback is about
// to do to the node's containers, kept in the state directory from right
// before it first touches a container until it has ended, done or undone.
// A run that finds one knows that the last swap did not end, which
// containers it was moving (by id, whatever their names are now) and how
// far it had come. The record is one small JSON file with a mark and a
// version; it is written whole or not at all (a new file, synced, renamed
// over the old one), and read back strictly: a file cut short, of another
// version or missing a member is not a record, and is never guessed at.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expected.hpp"
#include "state_dir.hpp"

namespace orvo {

// The record's file in the state directory as the earlier build named it,
// one for whatever engine the client pointed at; a run that swaps or
// installs takes it over as the record of its engine (openSwapBook).
inline constexpr std::string_view swapRecordFileName = "swap.json";

// The engine a record belongs to, as `docker context inspect` names the
// client's context (engineContextArgs): its name and its endpoint. Both
// empty when the client could not say.
struct EngineName {
  std::string context;
  std::string endpoint;
};

// The engine named by a line of engineContextArgs' answer: the context's
// name, a blank, its endpoint (a line feed after it is no part of it).
EngineName engineNameFrom(std::string_view line);

// The engine as lines name it: "default (unix:///var/run/docker.sock)";
// "an engine it did not name" when the client could not say.
std::string engineText(const EngineName& engine);

// The name of `engine`'s record file in the state directory: "swap-", a
// short digest of the context's name and endpoint in hex, ".json". Each
// engine has its own, so that a run on one never reads or drops another's.
std::string swapRecordFileFor(const EngineName& engine);

// Which road wrote the record.
enum class SwapRoad { Update, Rollback };

// How far the swap had come, in the order the roads go through the steps.
enum class SwapStep {
  Begun,        // nothing touched yet
  Creating,     // update: creating the new container (its id not known)
  Created,      // update: the new container exists, not started
  Stopping,     // stopping the program's containers that run
  Clearing,     // update: removing the node that is not kept
  MovingAside,  // rollback: the current node renamed aside
  Starting,     // starting the new node (update) or the kept one (rollback)
  Renaming,     // update: the names given to the new and the kept node
  Waiting,      // waiting for the started node's RPC, and judging it
  Removing,     // rollback: the node moved aside being removed
  Undoing,      // putting back what was there before
};

// The step's name in the record and in messages ("moving aside").
std::string_view swapStepName(SwapStep step);

// The node an undone update puts back.
enum class Fallback {
  Undecided,  // not chosen yet: chosen on the states read before the stop
  Current,    // the node the update replaces
  Kept,       // the node the last update kept
};

struct SwapRecord {
  SwapRoad road = SwapRoad::Update;
  SwapStep step = SwapStep::Begun;
  // The containers' ids when the swap began: orvo-node, and
  // orvo-node-previous (empty when there was none).
  std::string currentId;
  std::string keptId;
  // Update: the container it creates (empty until it exists), the image it
  // built, and which node is the fallback ("current", "kept", or empty in
  // the file).
  std::string newId;
  std::string imageId;
  Fallback fallback = Fallback::Undecided;
  // What the new (or brought back) node runs with.
  std::string validatorAddress;
  std::string dataDir;
  // Whether orvo-node ran (running, restarting or paused) when it began:
  // whatever is put back is started again only then.
  bool currentRan = false;
  // Update: the old node's last height, read right before its stop, for
  // the new node to be held to (none when it gave none); and whether the
  // record holds one at all: a record of an earlier build has no member
  // for it.
  std::optional<std::string> currentHeight;
  bool heightRecorded = true;
  // The engine it was written on (writeStep fills it in from the book);
  // empty in a record of the earlier build, which did not say.
  EngineName engine{};
};

// The id of the node an undone update puts back, as `record` holds it.
const std::string& fallbackId(const SwapRecord& record);

// The record's text, as writeSwapRecord writes it.
std::string swapRecordText(const SwapRecord& record);
// The record in `text`; an error saying what is wrong with it when it is
// not one this program wrote.
Expected<SwapRecord> swapRecordFrom(std::string_view text);

// Writes `record` into the directory open as `directory`, replacing the
// one there: a new file (permission bits 0600), synced, renamed over
// `fileName`, and the directory synced. The old record stays whole when
// this fails.
Expected<void> writeSwapRecord(int directory, std::string_view fileName,
                               const SwapRecord& record);

// The record `fileName` in the directory open as `directory`; none when
// there is no such file. An error when the file cannot be read or is no
// record (swapRecordFrom's words).
Expected<std::optional<SwapRecord>> readSwapRecord(int directory,
                                                   std::string_view fileName);

// Removes the record `fileName`; no record is fine.
Expected<void> removeSwapRecord(int directory, std::string_view fileName);

// The record of the swap in progress, where it is kept (the file of the
// engine the run works on), and the run's lock, which is held for as long
// as the record is being changed.
struct SwapBook {
  RunLock lock;
  SwapRecord record;
  bool kept = false;  // a record of this swap is in the state directory
  std::string fileName = std::string(swapRecordFileName);
  EngineName engine{};
};

// The book of a run that swaps or installs, before anything is touched:
// the run's lock (holdRunLock, which may end the process), the engine the
// client points at asked once (`docker context inspect`), and a record
// under the earlier build's name (swapRecordFileName) taken over as that
// engine's record when the engine has none of its own. A takeover that
// fails leaves the old file as it is, and says so.
SwapBook openSwapBook();

// Writes the record with its step at `step`, or where it stands when that
// is further: the step only ever moves forward, so that the next run is
// told the furthest step reached. A record that cannot be written is said
// once, and the swap goes on: stopping halfway would leave more to undo
// than a stale record, which the next run drops.
void writeStep(SwapBook& book, SwapStep step);

// Removes the record, the swap having ended; a failure is said.
void dropRecord(SwapBook& book);

// The book's record file's path, as lines name it (escaped).
std::string recordPath(const SwapBook& book);

// What the next run does with the record `book` leaves: "the record of the
// update is kept in <path>: ...".
std::string nextRunText(const SwapBook& book);

// "The last update did not finish (it stopped at its step "stopping")".
std::string unfinishedText(const SwapRecord& record);

// The refusal of a record that cannot be read, at `path`, for `why`:
// nothing is guessed of it.
Error unreadableRecord(const std::string& path, const Error& why);

// The plain installer's look at the record of a swap that did not end: it
// neither finishes nor undoes it, and points to the two roads that do, in
// one line (fail()). A record that cannot be read is refused alike.
// Nothing is asked of Docker.
void refuseBesideAnUnfinishedSwap(const SwapBook& book);

// A record found in the state directory by the report: its path (escaped,
// as lines name it), and the record or why it cannot be read.
struct FoundRecord {
  std::string path;
  Expected<SwapRecord> record;
};

// Every record in this process's state directory (the earlier build's and
// each engine's), in the order of their names; none when the directory is
// not there. Only reads: nothing is made, taken over or dropped, and
// Docker is not asked.
std::vector<FoundRecord> findSwapRecords();

// The report's line of a record found, right after the container's line:
// which swap did not finish, on which engine, and which option finishes it
// and which undoes it; for a record that cannot be read, why, and what
// removing it does.
std::string unfinishedSwapLine(const FoundRecord& found);

}  // namespace orvo
