/*
 * Keeps the record of a swap in the state directory as one JSON object, in a file named by a
 * checksum of the docker context and endpoint so that each engine has a record of its own.
 * swapRecordText and swapRecordFrom turn a SwapRecord into text and back; writeSwapRecord replaces
 * the file by renaming a synced ".new" file over it, so a reader finds the earlier record or the
 * new one, whole. A SwapBook, opened under the run lock, carries the record, its file name and
 * whether it is on disk; writeStep and dropRecord change it and only print their failures. The
 * rest builds the texts shown to the user and lists every record in the state directory, the one
 * of the earlier fixed name included.
 */
#include "swap_record.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/crc.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "command_runner.hpp"
#include "console.hpp"
#include "docker_commands.hpp"
#include "docker_probes.hpp"
#include "files.hpp"
#include "platform.hpp"
#include "unique_fd.hpp"

namespace orvo {

namespace {

// The mark and version the record begins with: a file without them was
// not written by this program, or by another version of it.
constexpr std::string_view kMark = "orvo-node-installer swap record";
// A record of any other version is refused by swapRecordFrom, not read.
constexpr std::int64_t kVersion = 1;

// The new record's name while it is written, after the record's own;
// renamed over the record.
constexpr std::string_view kNewSuffix = ".new";

// A record is a few hundred bytes; anything much larger is not one.
constexpr std::size_t kLongestRecord = std::size_t{64} * 1024;

// One step and the name it is written under in the record.
struct StepName {
  SwapStep step;
  std::string_view name;
};
// The only table for both writing and reading a step, so the two agree; a step name not in it
// makes a record unreadable.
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

// Undecided is written as an empty text; reading maps that, and any other unknown text, back to
// Undecided.
std::string_view fallbackName(Fallback fallback) {
  switch (fallback) {
    case Fallback::Current:
      return "current";
    case Fallback::Kept:
      return "kept";
    case Fallback::Undecided:
      break;
  }
  return "";
}

// The old node's height as the record holds it: a text, or null for none;
// a record of an earlier version has no such member, and is read all the
// same. False when the member is of another kind.
bool readHeight(const boost::json::object& object, SwapRecord& record) {
  // Four cases: no member leaves heightRecorded false and no height; a text sets the height; null
  // gives true with no height; a number or other kind gives false, which refuses the record.
  const boost::json::value* height = object.if_contains("currentHeight");
  if (height == nullptr) {
    record.heightRecorded = false;
    return true;
  }
  if (const boost::json::string* known = height->if_string()) {
    record.currentHeight = std::string(known->data(), known->size());
    return true;
  }
  return height->is_null();
}

// The record's engine member: an object of the context's name and its
// endpoint, both texts; both empty when there is no such member (the
// earlier build wrote none), none when it is not one.
std::optional<EngineName> engineFrom(const boost::json::object& record) {
  // A member present but not an object, or without both texts, gives none, which refuses the
  // record.
  const boost::json::value* member = record.if_contains("engine");
  if (member == nullptr) {
    return EngineName{};
  }
  const boost::json::object* named = member->if_object();
  const boost::json::value* context =
      named != nullptr ? named->if_contains("context") : nullptr;
  const boost::json::value* endpoint =
      named != nullptr ? named->if_contains("endpoint") : nullptr;
  if (context == nullptr || !context->is_string() || endpoint == nullptr ||
      !endpoint->is_string()) {
    return std::nullopt;
  }
  return EngineName{std::string(context->get_string()),
                    std::string(endpoint->get_string())};
}

// Reads errno at once, so it must be called before anything else that may change it.
std::string systemError(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// The members later builds added, which a record of an earlier build lacks
// and still reads without: the old node's height, and the engine (none
// named). False when one is there but not of its kind.
bool readLaterMembers(const boost::json::object& object, SwapRecord& record) {
  // The height is read before the engine; a failure of either refuses the record.
  if (!readHeight(object, record)) {
    return false;
  }
  const std::optional<EngineName> engine = engineFrom(object);
  if (!engine) {
    return false;
  }
  record.engine = *engine;
  return true;
}

}  // namespace

EngineName engineNameFrom(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) {
    return {std::string(line), ""};
  }
  return {std::string(line.substr(0, blank)),
          std::string(line.substr(blank + 1))};
}

// Both names pass through escapeControls, so control characters in them reach the terminal
// escaped.
std::string engineText(const EngineName& engine) {
  if (engine.context.empty() && engine.endpoint.empty()) {
    return "an engine it did not name";
  }
  return escapeControls(engine.context) + " (" +
         escapeControls(engine.endpoint) + ")";
}

// The CRC-32 of the two names is printed as eight lowercase hex digits with leading zeros, so a
// checksum of 0x1a2b gives "swap-00001a2b.json"; the nine chars hold the digits and the
// terminating null. The same engine gets the same file in every run.
std::string swapRecordFileFor(const EngineName& engine) {
  // A context's name holds no line feed, so the two cannot run together.
  boost::crc_32_type digest;
  const std::string named = engine.context + "\n" + engine.endpoint;
  digest.process_bytes(named.data(), named.size());
  std::array<char, 9> hex{};
  (void)std::snprintf(hex.data(), hex.size(), "%08x",
                      static_cast<unsigned>(digest.checksum()));
  return "swap-" + std::string(hex.data()) + ".json";
}

// A step missing from the table is named "unknown", which swapRecordFrom would refuse.
std::string_view swapStepName(SwapStep step) {
  for (const StepName& entry : kStepNames) {
    if (entry.step == step) {
      return entry.name;
    }
  }
  return "unknown";
}

// Only Kept selects the kept id; Current and Undecided both give the current one.
const std::string& fallbackId(const SwapRecord& record) {
  return record.fallback == Fallback::Kept ? record.keptId : record.currentId;
}

// Every member is always written except the height: a text when known, null when recorded but
// unknown, and left out when heightRecorded is false, so a record read without it is written back
// the same way. The line feed ends the file.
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
  object["fallback"] = fallbackName(record.fallback);
  object["validator"] = record.validatorAddress;
  object["dataDir"] = record.dataDir;
  object["currentRan"] = record.currentRan;
  if (record.currentHeight) {
    object["currentHeight"] = *record.currentHeight;
  } else if (record.heightRecorded) {
    object["currentHeight"] = nullptr;
  }
  object["engine"] = {{"context", record.engine.context},
                      {"endpoint", record.engine.endpoint}};
  return boost::json::serialize(object) + "\n";
}

// Checked in order: whole JSON object, then mark and integer version, then that exact version,
// then the members; each failure has its own text.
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
  std::string fallback;
  // The seven members that must each be present as texts.
  std::array<std::pair<std::string_view, std::string*>, 7> texts = {{
      {"current", &record.currentId},
      {"kept", &record.keptId},
      {"new", &record.newId},
      {"image", &record.imageId},
      {"fallback", &fallback},
      {"validator", &record.validatorAddress},
      {"dataDir", &record.dataDir},
  }};
  // The road must be one of the two names, and currentRan a boolean.
  bool whole = road != nullptr && (*road == "update" || *road == "rollback") &&
               step != nullptr && ran != nullptr && ran->is_bool();
  // Values are copied even once a member has failed; the record is refused below all the same.
  for (auto& [key, field] : texts) {
    const boost::json::string* value = textOf(key);
    whole = whole && value != nullptr;
    if (value != nullptr) {
      *field = std::string(value->data(), value->size());
    }
  }
  bool knownStep = false;
  // The step must be one of the table's names.
  for (const StepName& entry : kStepNames) {
    if (step != nullptr && *step == entry.name) {
      record.step = entry.step;
      knownStep = true;
    }
  }
  // At least one of the current and kept ids must be non-empty, since the fallback names one of
  // them.
  if (!whole || !knownStep ||
      (record.currentId.empty() && record.keptId.empty())) {
    return Error{"a member is missing or not of its kind"};
  }
  // Safe to dereference: `whole` already required the road to be present and one of the two names.
  record.road = *road == "update" ? SwapRoad::Update : SwapRoad::Rollback;
  record.fallback = fallback == "current" ? Fallback::Current
                    : fallback == "kept"  ? Fallback::Kept
                                          : Fallback::Undecided;
  record.currentRan = ran->as_bool();
  // The later members are read last, and only after every required member has passed.
  if (!readLaterMembers(*object, record)) {
    return Error{"a member is missing or not of its kind"};
  }
  return record;
}

// Writes the new text to the ".new" file, syncs it, renames it over the record and syncs the
// directory. A failure before the rename removes the ".new" file and leaves the earlier record as
// it was; a failed directory sync comes after the record was already replaced.
Expected<void> writeSwapRecord(int directory, std::string_view fileName,
                               const SwapRecord& record) {
  const std::string text = swapRecordText(record);
  const std::string name(fileName);
  const std::string newName = name + std::string(kNewSuffix);
  // A new file left by a run that was killed while writing is replaced.
  (void)::unlinkat(directory, newName.c_str(), 0);
  // O_EXCL after the unlink makes creation fail, rather than reuse or follow, if something takes
  // the name in between; O_NOFOLLOW also refuses a link.
  UniqueFd file(::openat(directory, newName.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                         0600));
  if (!file.isOpen()) {
    return Error{systemError("could not create " + newName)};
  }
  const bool written =
      writeAll(file.get(), text) == 0 && ::fsync(file.get()) == 0;
  // The descriptor is taken from UniqueFd and closed here, so that close's result can be checked.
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

// A missing file means no record and is not an error; any other open failure is, with errno's
// text.
Expected<std::optional<SwapRecord>> readSwapRecord(int directory,
                                                   std::string_view fileName) {
  const std::string name(fileName);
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
  // Reads 4096 bytes at a time until end of file or until more than kLongestRecord has come in, so
  // at most one chunk past the limit is read; an interrupted read is retried.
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

// A file already gone counts as removed; the directory is synced either way.
Expected<void> removeSwapRecord(int directory, std::string_view fileName) {
  const std::string name(fileName);
  if (::unlinkat(directory, name.c_str(), 0) != 0 && errno != ENOENT) {
    return Error{systemError("could not remove " + name)};
  }
  if (::fsync(directory) != 0) {
    return Error{systemError("could not sync the state directory")};
  }
  return {};
}

// The run lock is taken first, then the engine named from the client's context; when that query
// fails the engine stays unnamed and the file name is that of two empty names.
SwapBook openSwapBook() {
  SwapBook book{holdRunLock(), {}, false};
  const CapturedRun& context = clientContext();
  if (context.outcome) {
    book.engine = engineNameFrom(context.text);
  }
  book.fileName = swapRecordFileFor(book.engine);
  const int directory = book.lock.directory.fd.get();
  const std::string earlier(swapRecordFileName);
  struct stat found {};
  // Any result of the first stat but "not there" returns the book as it is, as does an absent file
  // of the earlier fixed name; only when this engine has no record and the earlier one exists does
  // the rename run.
  if (::fstatat(directory, book.fileName.c_str(), &found,
                AT_SYMLINK_NOFOLLOW) == 0 ||
      errno != ENOENT ||
      ::fstatat(directory, earlier.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
    return book;
  }
  // Renamed whole, unread: a record that cannot be read is refused under
  // its new name as it would have been under the old one.
  if (::renameat(directory, earlier.c_str(), directory,
                 book.fileName.c_str()) != 0 ||
      ::fsync(directory) != 0) {
    // The failure is only printed; the earlier record stays under its old name, where
    // findSwapRecords still lists it.
    print("==> could not take over the record %s as the record of %s: %s\n",
          escapeControls(joinPath(book.lock.directory.path, earlier)),
          engineText(book.engine), std::strerror(errno));
  }
  return book;
}

void writeStep(SwapBook& book, SwapStep step) {
  // The step never goes back: by the enum's order, writing Creating after Waiting keeps Waiting.
  // The book's engine is stamped on each write.
  book.record.step = std::max(book.record.step, step);
  book.record.engine = book.engine;
  if (const Expected<void> written = writeSwapRecord(
          book.lock.directory.fd.get(), book.fileName, book.record);
      !written) {
    // The failure is only printed, and `kept` is left as it was, so true means some write since
    // the last drop succeeded.
    print("==> could not keep the record of the swap in %s: %v\n",
          escapeControls(book.lock.directory.path), written.error());
    return;
  }
  book.kept = true;
}

// `kept` turns false even when removal failed; the failure is only printed.
void dropRecord(SwapBook& book) {
  if (const Expected<void> removed =
          removeSwapRecord(book.lock.directory.fd.get(), book.fileName);
      !removed) {
    print("==> could not remove the record of the swap in %s: %v\n",
          escapeControls(book.lock.directory.path), removed.error());
  }
  book.kept = false;
}

std::string recordPath(const SwapBook& book) {
  return escapeControls(joinPath(book.lock.directory.path, book.fileName));
}

// Each road's own flag finishes it and the other's undoes it, so the two texts name the flags the
// other way round.
std::string nextRunText(const SwapBook& book) {
  if (book.record.road == SwapRoad::Update) {
    return format(
        "the record of the update is kept in %s: orvo-node-installer "
        "--update finishes the update, --rollback puts the old node back",
        recordPath(book));
  }
  return format(
      "the record of the rollback is kept in %s: orvo-node-installer "
      "--rollback finishes it, --update puts back the node it moved aside "
      "and updates that",
      recordPath(book));
}

std::string unfinishedText(const SwapRecord& record) {
  return format("The last %s did not finish (it stopped at its step \"%s\")",
                record.road == SwapRoad::Update ? "update" : "rollback",
                swapStepName(record.step));
}

// The path appears twice, the second time inside single quotes as a ready command.
Error unreadableRecord(const std::string& path, const Error& why) {
  return Error{
      format("the record of the last update or rollback, %s, cannot be read: "
             "%v; remove it (rm '%s') to go on without it; nothing was changed",
             path, why, path)};
}

// fail ends the process, so this returns only when the record file is not there; an unreadable or
// any readable record refuses the run.
void refuseBesideAnUnfinishedSwap(const SwapBook& book) {
  const Expected<std::optional<SwapRecord>> read =
      readSwapRecord(book.lock.directory.fd.get(), book.fileName);
  if (!read) {
    fail("%v", unreadableRecord(recordPath(book), read.error()));
  }
  if (const std::optional<SwapRecord>& record = read.value()) {
    fail(
        "%s: orvo-node-installer --update %s, --rollback %s; nothing was "
        "changed",
        unfinishedText(*record),
        record->road == SwapRoad::Update ? "finishes it" : "undoes it first",
        record->road == SwapRoad::Update ? "undoes it" : "finishes it");
  }
}

// Opens the state directory itself, without the run lock; when the location cannot be worked out
// or opened, the list is silently empty.
std::vector<FoundRecord> findSwapRecords() {
  std::vector<FoundRecord> found;
  const Expected<StateLocation> location = stateLocation(
      buildPlatform, {.home = std::getenv("HOME"),
                      .xdgStateHome = std::getenv("XDG_STATE_HOME")});
  if (!location) {
    return found;
  }
  const UniqueFd directory(::open(location.value().path.c_str(),
                                  O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.isOpen()) {
    return found;
  }
  // A second descriptor for the listing, which closedir closes.
  DIR* listing = ::fdopendir(::dup(directory.get()));
  if (listing == nullptr) {
    return found;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    // The earlier fixed name and any "swap-*.json" match; a leftover "swap-00001a2b.json.new" ends
    // in ".new" and is not listed.
    if (name == swapRecordFileName ||
        (name.starts_with("swap-") && name.ends_with(".json"))) {
      names.emplace_back(name);
    }
  }
  ::closedir(listing);
  // Sorted so the records are always shown in the same order.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    Expected<std::optional<SwapRecord>> read =
        readSwapRecord(directory.get(), name);
    const std::string path =
        escapeControls(joinPath(location.value().path, name));
    // An unreadable record is listed with its error; a file gone between the listing and the read
    // is skipped.
    if (!read) {
      found.push_back({path, read.error()});
    } else if (read.value()) {
      found.push_back({path, *read.value()});
    }
  }
  return found;
}

// Sits in the status output's "Swap:" column; an unreadable record gets its own line naming the
// refusal it causes.
std::string unfinishedSwapLine(const FoundRecord& found) {
  if (!found.record) {
    return format(
        "    Swap:       the record of the last update or rollback, %s, "
        "cannot be read: %v; orvo-node-installer --update and --rollback "
        "refuse to go on beside it\n",
        found.path, found.record.error());
  }
  const SwapRecord& record = found.record.value();
  const bool update = record.road == SwapRoad::Update;
  return format(
      "    Swap:       %s, on %s (%s): orvo-node-installer %s finishes it, "
      "%s undoes it\n",
      unfinishedText(record), engineText(record.engine), found.path,
      update ? "--update" : "--rollback", update ? "--rollback" : "--update");
}

}  // namespace orvo
