#include "disk_space.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "docker_commands.hpp"
#include "settings.hpp"

namespace orvo {

namespace {

constexpr std::uint64_t bytesPerGigabyte = 1'000'000'000;
constexpr std::uint64_t dfBlockBytes = 1024;

// a * b, or nullopt when it does not fit.
std::optional<std::uint64_t> product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t result = 0;
  if (__builtin_mul_overflow(a, b, &result)) {
    return std::nullopt;
  }
  return result;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The blank-separated words of `line`, at most `limit` of them: the last
// one is the rest of the line as it stands (a mount point with spaces).
std::vector<std::string_view> wordsOf(std::string_view line,
                                      std::size_t limit) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && isBlank(line[at])) {
      ++at;
    }
    if (at == line.size()) {
      break;
    }
    if (words.size() + 1 == limit) {
      std::size_t end = line.size();
      while (end > at && isBlank(line[end - 1])) {
        --end;
      }
      words.push_back(line.substr(at, end - at));
      break;
    }
    std::size_t end = at;
    while (end < line.size() && !isBlank(line[end])) {
      ++end;
    }
    words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

// Decimal digits only, of a number that fits.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 20) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const std::optional<std::uint64_t> shifted = product(value, 10);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (!shifted ||
        *shifted > std::numeric_limits<std::uint64_t>::max() - digit) {
      return std::nullopt;
    }
    value = *shifted + digit;
  }
  return value;
}

bool isCapacity(std::string_view text) {
  if (text == "-") {
    return true;
  }
  return text.size() >= 2 && text.back() == '%' &&
         decimal(text.substr(0, text.size() - 1)).has_value();
}

// The lines of `output`, each without its line feed; the last line must end
// in one (df ends every line so), and nothing may follow it.
std::optional<std::vector<std::string_view>> linesOf(std::string_view output) {
  if (output.empty() || output.back() != '\n') {
    return std::nullopt;
  }
  std::vector<std::string_view> lines;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    lines.push_back(output.substr(0, end));
    output.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

Expected<DiskSpace> fileSystemSpace(const std::string& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) {
    return Error{"statvfs " + path + ": " + std::strerror(errno)};
  }
  // f_frsize is the unit of the counts; a system that leaves it 0 counts in
  // f_bsize.
  const std::uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
  const std::optional<std::uint64_t> freeBytes =
      product(static_cast<std::uint64_t>(info.f_bavail), unit);
  const std::optional<std::uint64_t> sizeBytes =
      product(static_cast<std::uint64_t>(info.f_blocks), unit);
  if (!freeBytes || !sizeBytes) {
    return Error{"statvfs " + path + ": the figures are too large"};
  }
  return DiskSpace{*freeBytes, *sizeBytes};
}

Expected<DiskSpace> parseDfPortable(std::string_view output) {
  if (output.empty()) {
    return Error{"df printed nothing"};
  }
  const std::optional<std::vector<std::string_view>> lines = linesOf(output);
  if (!lines) {
    return Error{"df's output was cut short"};
  }
  static constexpr std::array<std::string_view, 7> header{
      "Filesystem", "1024-blocks", "Used", "Available",
      "Capacity",   "Mounted",     "on"};
  const std::vector<std::string_view> headerWords =
      wordsOf(lines->front(), header.size() + 1);
  if (!std::equal(headerWords.begin(), headerWords.end(), header.begin(),
                  header.end())) {
    return Error{"df printed no POSIX header"};
  }
  if (lines->size() < 2) {
    return Error{"df printed no figures"};
  }
  if (lines->size() > 2) {
    return Error{"df printed more than one file system"};
  }
  constexpr std::size_t fieldCount = 6;
  const std::vector<std::string_view> fields = wordsOf((*lines)[1], fieldCount);
  if (fields.size() != fieldCount) {
    return Error{"df's figures are incomplete"};
  }
  const std::optional<std::uint64_t> size = decimal(fields[1]);
  const std::optional<std::uint64_t> used = decimal(fields[2]);
  const std::optional<std::uint64_t> available = decimal(fields[3]);
  if (!size || !used || !available || !isCapacity(fields[4])) {
    return Error{"df's figures are not numbers"};
  }
  const std::optional<std::uint64_t> sizeBytes = product(*size, dfBlockBytes);
  const std::optional<std::uint64_t> freeBytes =
      product(*available, dfBlockBytes);
  if (!sizeBytes || !freeBytes) {
    return Error{"df's figures are too large"};
  }
  if (*used > *size || *available > *size) {
    return Error{"df's figures do not add up"};
  }
  return DiskSpace{*freeBytes, *sizeBytes};
}

std::string gigabytes(std::uint64_t bytes) {
  constexpr std::uint64_t tenth = bytesPerGigabyte / 10;
  // Half up, without the sum overflowing for the largest counts.
  const std::uint64_t tenths =
      bytes / tenth + (bytes % tenth >= tenth / 2 ? 1 : 0);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) +
         " GB";
}

ArgumentList engineDiskArgs() {
  return {"exec", std::string(containerName), "df", "-Pk", "/"};
}

ArgumentList imageDiskArgs(std::string_view image) {
  ArgumentList args{"run", "--rm"};
  const ArgumentList label = ownerLabelArgs();
  args.insert(args.end(), label.begin(), label.end());
  args.insert(args.end(),
              {"--platform", std::string(nodePlatform), "--network", "none",
               "--entrypoint", "df", std::string(image), "-Pk", "/"});
  return args;
}

ArgumentList imageSizeArgs(std::string_view image) {
  return {"image", "inspect", "--format", "{{.Size}}", std::string(image)};
}

Expected<std::uint64_t> parseImageSize(std::string_view output) {
  std::string_view digits = output;
  if (!digits.empty() && digits.back() == '\n') {
    digits.remove_suffix(1);
  }
  const std::optional<std::uint64_t> size = decimal(digits);
  if (!size) {
    return Error{"the image's size is not a number"};
  }
  return *size;
}

std::uint64_t roomForBuild(std::uint64_t imageBytes) {
  const std::optional<std::uint64_t> twice = product(imageBytes, 2);
  if (!twice ||
      *twice > std::numeric_limits<std::uint64_t>::max() - bytesPerGigabyte) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return *twice + bytesPerGigabyte;
}

}  // namespace orvo
