#include "data_dir_check.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string_view>
#include <system_error>

#include "command_runner.hpp"
#include "console.hpp"
#include "docker_commands.hpp"
#include "files.hpp"

namespace orvo {

namespace {

// The check's own failure of a container that ran: cat's status for a file
// it cannot read. Docker's own failures have 125 and up.
constexpr std::string_view kMarkerUnreadable = "exit status 1";

std::string refusal(const std::string& dataDir, std::string_view reason) {
  return format(
      "the Docker engine cannot see the data directory %s: %s; run this from "
      "a directory under your home folder, or share that directory in the "
      "engine's settings",
      escapeControls(dataDir), reason);
}

// A random token, for the marker's name and its content: nobody else can
// put a file of that content where the container looks.
std::string randomToken() {
  std::random_device seed;
  std::mt19937_64 random((static_cast<std::uint64_t>(seed()) << 32U) ^ seed());
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string token;
  for (std::uint64_t value = random(); token.size() < 16; value >>= 4U) {
    token += kDigits[value & 0xfU];
  }
  return token;
}

constexpr std::string_view kMarkerPrefix = ".orvo-node-installer-check-";

// Removes the markers a check left when it was killed before it could
// remove its own: regular files of the marker's name (the prefix and 16
// hexadecimal digits), nothing else.
void removeStaleMarkers(const std::string& dataDir) {
  std::error_code error;
  for (std::filesystem::directory_iterator entry(dataDir, error), end;
       !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    const std::string_view token = std::string_view(name).substr(
        std::min(name.size(), kMarkerPrefix.size()));
    std::error_code kindError;
    if (name.starts_with(kMarkerPrefix) && token.size() == 16 &&
        token.find_first_not_of("0123456789abcdef") == std::string::npos &&
        entry->symlink_status(kindError).type() ==
            std::filesystem::file_type::regular) {
      std::filesystem::remove(entry->path(), kindError);
    }
  }
}

}  // namespace

Expected<void> checkEngineSeesDataDir(std::string_view image,
                                      const std::string& dataDir) {
  if (!dataDir.starts_with('/')) {
    return {};
  }
  removeStaleMarkers(dataDir);
  const std::string token = randomToken();
  const std::string marker = std::string(kMarkerPrefix) + token;
  const std::string markerPath = joinPath(dataDir, marker);
  const std::string content = "orvo-node-installer data check " + token + "\n";
  if (const Expected<void> made = writeNewFile(markerPath, content); !made) {
    // Nothing of the engine is known yet: the directory itself is at fault.
    std::error_code error;
    const std::filesystem::file_status found =
        std::filesystem::status(dataDir, error);
    const char* fault = std::filesystem::is_directory(found)
                            ? "cannot be written: could not put a file there"
                        : std::filesystem::exists(found)
                            ? "is not a directory"
                            : "does not exist and could not be made";
    return Error{
        format("the data directory %s %s (%v); run this from a "
               "directory you may write",
               escapeControls(dataDir), fault, made.error())};
  }
  const CapturedStreams read =
      runQuietApart(dockerProgram, dataCheckArgs(image, dataDir, marker));
  ::unlink(markerPath.c_str());

  if (read.outcome && read.out == content) {
    return {};
  }
  constexpr std::string_view kNotShown =
      "a file put there did not show up in a container";
  if (read.outcome) {
    return Error{refusal(dataDir, kNotShown)};
  }
  // cat's own words say which file it missed; Docker's, why it failed.
  if (read.outcome.error().text == kMarkerUnreadable) {
    return Error{refusal(dataDir, format("%s (%s run failed: %v)", kNotShown,
                                         dockerProgram, dockerFailure(read)))};
  }
  return Error{refusal(dataDir, format("%s run failed: %v", dockerProgram,
                                       dockerFailure(read)))};
}

}  // namespace orvo
