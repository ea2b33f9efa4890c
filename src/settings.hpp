#pragma once

// The built-in settings (chosen when the program is built, never read at run
// time) and the fixed names and numbers the program works with.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvo {

// The network's public web host, a bare host name: it serves the node
// program for download and answers the same height query as a node.
extern const std::string_view publicHost;
// The seed peers handed to the node: two IPv4:port joined by a comma.
extern const std::string_view seedPeers;
// Where users without Docker are sent to get it.
extern const std::string_view dockerDownloadPage;
// The program's version, as --version shows it.
extern const std::string_view programVersion;

// How many blocks a healthy node may be behind the live network: the
// report's tolerance when no --max-behind is given, and the update's.
inline constexpr std::uint64_t defaultMaxBehind = 30;
// The largest tolerance --max-behind takes.
inline constexpr std::uint64_t maxBehindLimit = 1'000'000'000;
// The floor of free space on the disk that holds the node's data, in GB
// (10^9 bytes): below it the node is unhealthy, since a node whose disk
// fills stops writing blocks. The report's floor when no --min-free is
// given.
inline constexpr std::uint64_t defaultMinFreeGigabytes = 5;
// The largest floor --min-free takes, in GB.
inline constexpr std::uint64_t minFreeLimitGigabytes = 100'000;
inline constexpr std::uint64_t bytesInGigabyte = 1'000'000'000;

inline constexpr std::string_view containerName = "orvo-node";
// The node an update replaced, kept stopped with its image so that the
// update can be undone.
inline constexpr std::string_view previousContainerName = "orvo-node-previous";
// An update's new node, created under this name while the old one still
// runs, until the two swap names.
inline constexpr std::string_view newContainerName = "orvo-node-new";
// A rollback's current node, moved aside under this name until the node it
// goes back to runs steadily.
inline constexpr std::string_view asideContainerName = "orvo-node-aside";
inline constexpr std::string_view imageName = "quillstan-chain:minimal";
// The node program in the image: the recipe's entrypoint.
inline constexpr std::string_view nodeProgramPath =
    "/usr/local/bin/quillstan-chain";
// The label every container the program launches carries, with
// programVersion as its value: a reverse-DNS key of the network's name. The
// update and the rollback touch no container under the node's two names
// without it (or, for a node launched before the label, without the data
// binding and the recipe's entrypoint).
inline constexpr std::string_view ownerLabel = "network.orvo.node-installer";
// The bounds of the node container's log, which the engine otherwise keeps
// whole on its disk (on a Mac, inside the engine's VM, out of sight): at
// most logFiles files of logFileSize each, the oldest dropped first.
inline constexpr std::string_view logFileSize = "32m";
inline constexpr std::string_view logFiles = "3";
// The node program is built for x86-64 Linux; image and container are held
// to it, so that an Apple-silicon Mac runs it emulated rather than failing
// to start it in an arm64 image.
inline constexpr std::string_view nodePlatform = "linux/amd64";
// The node's peer port inside the container; Docker Desktop publishes it on
// hostPeerPort.
inline constexpr std::string_view nodePeerPort = "7000";
inline constexpr std::string_view hostPeerPort = "17000";
// The node's JSON-RPC port, the same inside the container and on the host.
inline constexpr std::string_view rpcPort = "8000";
// Where the node keeps its state inside the container, and the directory
// under the installer's working directory that is bound there.
inline constexpr std::string_view containerDataPath = "/data";
inline constexpr std::string_view hostDataDirName = "data";
// Seconds `docker stop` gives the node to write its state before it is
// killed, whatever the engine's own default (Podman's service stores 0).
inline constexpr std::string_view nodeStopTimeout = "60";

// The longest validator address and data directory path the installer
// takes. No real address or path comes near them, and with them no launch
// argument comes near what the system lets one argument be (Linux: 128
// KiB), so docker run cannot fail on its arguments' size once the old
// container is gone.
inline constexpr std::size_t validatorAddressLimit = 1024;
inline constexpr std::size_t dataDirectoryLimit = 4096;

// The limits of the program's waits. Every wait is a fixed number of
// attempts with waitPause between them; nothing else has a time limit of
// the program's own (docker commands have none).
//
// One height query, the whole exchange counted (resolving, connecting, the
// TLS handshake, sending, the reply): the same limit serves the local node
// over HTTP and the public network over HTTPS.
inline constexpr std::chrono::milliseconds heightQueryLimit{4000};
// One readiness attempt against the local node, the whole exchange counted.
inline constexpr std::chrono::milliseconds readinessAttemptLimit{2000};
// Calls of docker info while waiting for the engine to come up.
inline constexpr int dockerWaitAttempts = 60;
// Readiness attempts once the node container has started.
inline constexpr int readinessAttempts = 20;
// The pause after each failed attempt of either wait.
inline constexpr std::chrono::seconds waitPause{1};
// How long the update and the rollback watch the node they started for its
// height to grow, asking it every waitPause.
inline constexpr std::chrono::seconds progressWatchWindow{120};
// The watch's check (--notify), everything counted: launchd starts no new
// check while one runs, so one that hung would end the watch for good.
inline constexpr std::chrono::milliseconds notifyCheckLimit{60000};
// One call of launchctl, and the posting of one notification.
inline constexpr std::chrono::milliseconds launchctlCallLimit{20000};
inline constexpr std::chrono::milliseconds noticePostLimit{20000};

}  // namespace orvo
