#include "swap_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "unique_fd.hpp"

namespace orvo {

namespace {

// The mark and version the record begins with: a file without them was
// not written by this program, or by another version of it.
constexpr std::string_view kMark = "orvo-node-installer swap record";
constexpr std::int64_t kVersion = 1;

// The new record's name while it is written; renamed over the record.
constexpr std::string_view kNewFileName = "swap.json.new";

// A record is a few hundred bytes; anything much larger is not one.
constexpr std::size_t kLongestRecord = std::size_t{64} * 1024;

struct StepName {
  SwapStep step;
  std::string_view name;
};
constexpr std::array kStepNames = {
    StepName{SwapStep::Begun, "begun"},
    StepName{SwapStep::Creating, "creating"},
    StepName{SwapStep::Created, "created"},
    StepName{SwapStep::Stopping, "stopping"},
    StepName{SwapStep::Clearing, "clearing"},
    StepName{SwapStep::MovingAside, "moving aside"},
    StepName{SwapStep::Starting, "starting"},
    StepName{SwapStep::Renaming, "renaming"},
    StepName{SwapStep::Waiting, "waiting"},
    StepName{SwapStep::Removing, "removing"},
    StepName{SwapStep::Undoing, "undoing"},
};

std::string systemError(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

std::string_view swapStepName(SwapStep step) {
  for (const StepName& entry : kStepNames) {
    if (entry.step == step) {
      return entry.name;
    }
  }
  return "unknown";
}

std::string swapRecordText(const SwapRecord& record) {
  boost::json::object object;
  object["record"] = kMark;
  object["version"] = kVersion;
  object["road"] = record.road == SwapRoad::Update ? "update" : "rollback";
  object["step"] = swapStepName(record.step);
  object["current"] = record.currentId;
  object["kept"] = record.keptId;
  object["new"] = record.newId;
  object["image"] = record.imageId;
  object["fallback"] = record.fallback;
  object["validator"] = record.validatorAddress;
  object["dataDir"] = record.dataDir;
  object["currentRan"] = record.currentRan;
  return boost::json::serialize(object) + "\n";
}

Expected<SwapRecord> swapRecordFrom(std::string_view text) {
  boost::system::error_code error;
  const boost::json::value parsed = boost::json::parse(text, error);
  const boost::json::object* object = error ? nullptr : parsed.if_object();
  if (object == nullptr) {
    return Error{"it is not whole"};
  }
  const auto textOf = [&](std::string_view key) -> const boost::json::string* {
    const boost::json::value* member = object->if_contains(key);
    return member != nullptr ? member->if_string() : nullptr;
  };
  const boost::json::string* mark = textOf("record");
  const boost::json::value* version = object->if_contains("version");
  if (mark == nullptr || *mark != kMark || version == nullptr ||
      !version->is_int64()) {
    return Error{"it is not a swap record of this program"};
  }
  if (version->as_int64() != kVersion) {
    return Error{"it is of another version of this program (" +
                 std::to_string(version->as_int64()) + ")"};
  }
  SwapRecord record;
  const boost::json::string* road = textOf("road");
  const boost::json::string* step = textOf("step");
  const boost::json::value* ran = object->if_contains("currentRan");
  std::array<std::pair<std::string_view, std::string*>, 7> texts = {{
      {"current", &record.currentId},
      {"kept", &record.keptId},
      {"new", &record.newId},
      {"image", &record.imageId},
      {"fallback", &record.fallback},
      {"validator", &record.validatorAddress},
      {"dataDir", &record.dataDir},
  }};
  bool whole = road != nullptr && (*road == "update" || *road == "rollback") &&
               step != nullptr && ran != nullptr && ran->is_bool();
  for (auto& [key, field] : texts) {
    const boost::json::string* value = textOf(key);
    whole = whole && value != nullptr;
    if (value != nullptr) {
      *field = std::string(value->data(), value->size());
    }
  }
  bool knownStep = false;
  for (const StepName& entry : kStepNames) {
    if (step != nullptr && *step == entry.name) {
      record.step = entry.step;
      knownStep = true;
    }
  }
  if (!whole || !knownStep ||
      (record.currentId.empty() && record.keptId.empty())) {
    return Error{"a member is missing or not of its kind"};
  }
  record.road = *road == "update" ? SwapRoad::Update : SwapRoad::Rollback;
  record.currentRan = ran->as_bool();
  return record;
}

Expected<void> writeSwapRecord(int directory, const SwapRecord& record) {
  const std::string text = swapRecordText(record);
  const std::string newName(kNewFileName);
  const std::string name(swapRecordFileName);
  // A new file left by a run that was killed while writing is replaced.
  (void)::unlinkat(directory, newName.c_str(), 0);
  UniqueFd file(::openat(directory, newName.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                         0600));
  if (!file.isOpen()) {
    return Error{systemError("could not create " + newName)};
  }
  const bool written =
      writeAll(file.get(), text) == 0 && ::fsync(file.get()) == 0;
  const int closed = ::close(file.release());
  if (!written || closed != 0) {
    const Error failed{systemError("could not write " + newName)};
    (void)::unlinkat(directory, newName.c_str(), 0);
    return failed;
  }
  if (::renameat(directory, newName.c_str(), directory, name.c_str()) != 0) {
    const Error failed{systemError("could not rename " + newName)};
    (void)::unlinkat(directory, newName.c_str(), 0);
    return failed;
  }
  // The rename itself reaches the disk with the directory.
  if (::fsync(directory) != 0) {
    return Error{systemError("could not sync the state directory")};
  }
  return {};
}

Expected<std::optional<SwapRecord>> readSwapRecord(int directory) {
  const std::string name(swapRecordFileName);
  const UniqueFd file(
      ::openat(directory, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.isOpen()) {
    if (errno == ENOENT) {
      return std::optional<SwapRecord>();
    }
    return Error{systemError("it cannot be opened")};
  }
  std::string text;
  std::array<char, 4096> chunk{};
  while (text.size() <= kLongestRecord) {
    const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return Error{systemError("it cannot be read")};
    }
    if (got == 0) {
      break;
    }
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
  if (text.size() > kLongestRecord) {
    return Error{"it is too long to be one"};
  }
  Expected<SwapRecord> record = swapRecordFrom(text);
  if (!record) {
    return record.error();
  }
  return std::optional<SwapRecord>(std::move(record).value());
}

Expected<void> removeSwapRecord(int directory) {
  const std::string name(swapRecordFileName);
  if (::unlinkat(directory, name.c_str(), 0) != 0 && errno != ENOENT) {
    return Error{systemError("could not remove " + name)};
  }
  if (::fsync(directory) != 0) {
    return Error{systemError("could not sync the state directory")};
  }
  return {};
}

}  // namespace orvo
