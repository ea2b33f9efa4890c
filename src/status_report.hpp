#pragma once

// The report of how the node is doing: Docker and container state, the
// room left on the disk of the node's data and in the engine's disk,
// whether the local JSON-RPC answers and at which height, whether the node
// runs as a validator, and whether it has caught up with the public
// network. It only reads; nothing is started, stopped or changed.
//
// One gathering of the facts, step by step, and two renderings of them: the
// text report, which writes each step's lines the moment its fact is known,
// and one JSON object of all the facts, written at the end.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "disk_space.hpp"
#include "docker_commands.hpp"
#include "docker_refusal.hpp"
#include "expected.hpp"
#include "settings.hpp"
#include "swap_record.hpp"

namespace orvo {

// What the report judges the node's health by: how many blocks behind the
// live network it may be, and how much the disk of its data must keep
// free.
struct HealthLimits {
  std::uint64_t maxBehind = defaultMaxBehind;
  std::uint64_t minFreeBytes = defaultMinFreeGigabytes * bytesInGigabyte;
};

// What the report found. Each step fills its member; a member stays nullopt
// when the report ended before that step.
struct StatusFacts {
  bool dockerInstalled = false;
  std::optional<bool> dockerRunning;
  // The name of the engine to start, when the engine did not answer and the
  // report asked which one the client points at (clientEngine).
  std::optional<std::string> engineToStart;
  // Why docker info failed, when Docker's reason is one that no start of
  // the engine mends (refusalOf); then no engine is named to start.
  std::optional<DockerRefusal> dockerRefusal;
  // runningContainerStatus(): empty when none runs or docker ps failed.
  std::optional<std::string> containerStatus;
  // Why docker ps failed (dockerFailure's text), when it did: the
  // container's state is then unknown.
  std::optional<std::string> containerError;
  // The status text of an orvo-node that is there but does not run
  // (stoppedContainerStatus), asked only when none runs; nullopt when it
  // was not asked, or none is there.
  std::optional<std::string> stoppedStatus;
  // The node container's facts (containerFactsArgs), for a running or
  // stopped node, or why there are none.
  std::optional<Expected<ContainerFacts>> container;
  // The records of swaps that did not finish, read with the container's
  // state (findSwapRecords); shown in the text report only.
  std::vector<FoundRecord> swapRecords;
  // The two disks, for a running or stopped node: the one that holds the
  // data directory the container binds to /data (dataDirectory, statvfs),
  // and the engine's, as the running node sees its root (df in the
  // container); or why a figure cannot be had.
  std::optional<std::string> dataDirectory;
  std::optional<Expected<DiskSpace>> dataDisk;
  std::optional<Expected<DiskSpace>> engineDisk;
  // The size of the running node's image, when it could be read: the next
  // build needs roomForBuild of it in the engine's disk.
  std::optional<std::uint64_t> imageBytes;
  // The local node's height text, or why there is none.
  std::optional<Expected<std::string>> localHeight;
  // What docker inspect printed of the container's command on its standard
  // output, whatever its outcome: a failure prints nothing there.
  std::optional<std::string> containerCommand;
  // The public network's height text, or why there is none.
  std::optional<Expected<std::string>> liveHeight;
  // How many blocks behind the live network the node may be and still be
  // healthy: the tolerance the report was asked to judge by.
  std::uint64_t maxBehind = defaultMaxBehind;
  // The floor of free space on the data's disk, in bytes: below it the
  // node is unhealthy.
  std::uint64_t minFreeBytes = defaultMinFreeGigabytes * bytesInGigabyte;
};

// The steps of the report, in the order of its lines. Complete follows
// LiveNetwork only: an early end has no step after its last fact. The
// questions are asked in another order where that saves time (the
// engine's disk is asked in the background while the JSON-RPC is), but
// each step is told only once every step before it has been.
enum class StatusStep {
  Begun,
  DockerInstalled,
  DockerRunning,
  Container,
  Disk,
  LocalRpc,
  Validator,
  LiveNetwork,
  Complete,
};

// Told of each step once its fact is in `facts`.
using StatusObserver =
    std::function<void(StatusStep step, const StatusFacts& facts)>;

// Whether a report that finds the engine not answering asks which engine
// the client points at, for the line that says what to start: the text
// report does; the JSON, which has no such line, makes no call for it.
enum class EngineNaming { Skip, Ask };

// Makes the report's checks, ending early where a piece is missing, and
// tells `observe` (when set) of each step in its order. Nothing is fatal: a
// figure that cannot be had is unknown, with why. The facts carry the
// limits to judge them by.
StatusFacts gatherStatus(const StatusObserver& observe, EngineNaming naming,
                         const HealthLimits& limits = {});

// The text report: each step's lines (statusLines) written as the step
// ends. The facts, for the exit status.
StatusFacts printStatus(const HealthLimits& limits = {});

// What the JSON report found, and whether its object reached standard
// output whole: a script reading a cut-short object must not be told that
// all is well.
struct JsonReport {
  StatusFacts facts;
  bool written = false;
};

// The report as one JSON object on one line (statusJson), written once
// after the last check. The facts, for the exit status, and whether the
// object was written whole.
JsonReport printStatusJson(const HealthLimits& limits = {});

// How far the node is behind the live network (blocksBehind of the two
// heights): nullopt when either height is missing or no number.
std::optional<std::uint64_t> blocksBehind(const StatusFacts& facts);

// The lines of the text report for `step`, from the facts it filled; empty
// when the step shows nothing. Outside texts in them are made unable to
// drive the terminal (escapeControls); error texts are shown as they are.
std::string statusLines(StatusStep step, const StatusFacts& facts);

// The lines of each fact, as statusLines uses them:
// nothing when Docker is installed, else the line saying it is not;
std::string dockerInstalledLine(bool installed);
// nothing when the engine answers, else the line saying it does not and
// naming the engine to start ("Docker Desktop", "OrbStack", ...);
std::string dockerRunningLine(bool running, std::string_view engineToStart);
// in its place, for a refusal of docker's, the line of refusalLine;
std::string dockerRefusalLine(const DockerRefusal& refusal);
// the running container's line, or, for an empty status, the two lines
// saying none runs;
std::string containerLines(std::string_view status);
// the line saying the container's state is unknown, with why docker ps
// failed (an escaped dockerFailure text, shown as it is);
std::string containerUnknownLine(std::string_view psError);
// the line of an orvo-node that is there but does not run, with Docker's
// status text (escaped): with the advice to start it when it is the
// program's (`own`) and `advise`, saying that it is not the program's when
// it is not, and bare when that is unknown;
std::string stoppedContainerLine(std::string_view status,
                                 std::optional<bool> own, bool advise);
// the Disk line of the two figures ("41.2 GB free of 494.4 GB", or
// "unknown (why)"), then, when the data's disk has less free than
// facts.minFreeBytes, a line naming it, what is free and the floor, and
// when the engine's disk has less free than the next build needs
// (roomForBuild of facts.imageBytes), a line saying so and how to make
// room; nothing when the report did not get to the disks;
std::string diskLines(const StatusFacts& facts);

// Whether the data's disk is known to have less free than
// facts.minFreeBytes: an unknown figure is not judged.
bool dataDiskIsLow(const StatusFacts& facts);
// the height line, or the error line and the advice to look at the logs;
std::string localRpcLines(const Expected<std::string>& localHeight);
// the validator line of the container's command as docker inspect prints
// it (inspectCommandArgs: "[\"--p2p-port\",\"7000\",...]"), read through
// validatorFromCommand: the argument after the option, exactly (escaped);
// the sync-only line when the option is absent or the text is no command
// (a failed inspect); an empty text (no line at all) when the option is
// last;
std::string validatorLine(std::string_view containerCommand);
// the network line: unreachable; more than `maxBehind` blocks behind
// (both heights numbers, blocksBehind); else in sync (the height texts
// equal byte for byte) or catching up (any other difference).
std::string networkLine(const Expected<std::string>& liveHeight,
                        std::string_view localHeight, std::uint64_t maxBehind);

// The facts as one JSON object on one line, followed by a line feed. Every
// key is always present, null where the report did not get that far or the
// value does not apply: healthy, dockerInstalled, dockerRunning,
// containerRunning, containerStatus, rpcResponding, localHeight, rpcError,
// validatorAddress, liveHeight, liveError, inSync, blocksBehind (a number),
// maxBehind (a number, always given), containerError, dockerError (the line
// of a refusal of docker's, its reason unescaped), dataFreeBytes,
// dataSizeBytes, dataDiskError, engineFreeBytes, engineSizeBytes,
// engineDiskError (each figure a number, null when unknown, its error the
// reason then, escaped as rpcError is) and minFreeBytes (a number, always
// given). containerRunning is
// null, and containerError says why, when docker ps failed. Texts are the raw
// ones (JSON-escaped, not escaped for the terminal), each byte that is not
// valid UTF-8 replaced by U+FFFD, so the output is always valid UTF-8.
std::string statusJson(const StatusFacts& facts);

}  // namespace orvo
