#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <system_error>
#include <utility>

#include "console.hpp"
#include "platform.hpp"
#include "unique_fd.hpp"

namespace orvo {

namespace {

Error systemError(std::string_view operation, const std::string& path,
                  int error) {
  return Error{std::string(operation) + " " + escapeControls(path) + ": " +
               std::strerror(error)};
}

// Creates `name` in the directory open as `directoryFd` (AT_FDCWD: `name`
// is a path of its own), 0644, and writes all of `content`; `shownPath`
// names it in errors. O_EXCL fails on any entry of that name, a symbolic link
// included, so nothing planted there is followed or overwritten. A file
// that could not be written whole is removed again: it is ours.
Expected<void> createNewFile(int directoryFd, const std::string& name,
                             std::string_view content,
                             const std::string& shownPath) {
  UniqueFd file(::openat(directoryFd, name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0644));
  if (!file.isOpen()) {
    return systemError("open", shownPath, errno);
  }
  Expected<void> written;
  if (const int error = writeAll(file.get(), content)) {
    written = systemError("write", shownPath, error);
  } else if (::close(file.release()) != 0) {
    written = systemError("close", shownPath, errno);
  }
  if (!written) {
    ::unlinkat(directoryFd, name.c_str(), 0);
  }
  return written;
}

// Permission bits as chmod takes them: "0750".
std::string octal(unsigned int bits) {
  std::array<char, 12> digits{};
  const auto [end, ignored] =
      std::to_chars(digits.data(), digits.data() + digits.size(), bits, 8);
  // Appended, not "0" + std::string(...): GCC 12 at -O2 takes that for an
  // overlapping copy and warns (-Wrestrict).
  return std::string("0").append(digits.data(), end);
}

// The refusal of a directory: `dir` is the directory as resolved, or one of
// the directories above it, and `fault` what is wrong with it.
std::string locationFault(const std::string& location,
                          const std::filesystem::path& resolved,
                          const std::filesystem::path& dir,
                          const std::string& fault,
                          const DirectoryWords& words) {
  std::string line =
      std::string(words.subject) + " " + escapeControls(location);
  std::string_view given = location;
  while (given.size() > 1 && given.ends_with('/')) {
    given.remove_suffix(1);
  }
  if (given != resolved.native()) {
    line += " (" + escapeControls(resolved.native()) + ")";
  }
  if (dir != resolved) {
    line += " is inside " + escapeControls(dir.native()) + ", which";
  }
  return line + " " + fault + "; " + std::string(words.remedy);
}

// What lets someone other than the user and root change a directory.
struct ControlFault {
  enum class Kind {
    Unreadable,        // lstat failed: `error`
    OtherOwner,        // owned by `owner`
    WritableNoSticky,  // writable by group or others, not sticky
    WritableNotRoots,  // the same, sticky but not root's
  };
  Kind kind = Kind::Unreadable;
  std::filesystem::path dir;
  int error = 0;
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
};

// What lets someone other than `user` and root change the directory `dir`,
// whose status is `info`: owned by another user, or writable by group or
// others unless it is a sticky directory of root's (/tmp), where others may
// add entries but not rename this user's. The sticky bit does not hold the
// directory's owner back: only root's counts. Nothing when there is none.
std::optional<ControlFault> faultOf(const struct stat& info,
                                    const std::filesystem::path& dir,
                                    uid_t user) {
  ControlFault found;
  found.dir = dir;
  found.owner = info.st_uid;
  found.group = info.st_gid;
  found.mode = info.st_mode;
  if (info.st_uid != user && info.st_uid != 0) {
    found.kind = ControlFault::Kind::OtherOwner;
    return found;
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    if ((info.st_mode & S_ISVTX) == 0) {
      found.kind = ControlFault::Kind::WritableNoSticky;
      return found;
    }
    if (info.st_uid != 0) {
      found.kind = ControlFault::Kind::WritableNotRoots;
      return found;
    }
  }
  return std::nullopt;
}

// The first of `resolved` (links already resolved) and the directories above
// it up to / that someone other than `user` and root could change (faultOf).
// Nothing when there is none.
std::optional<ControlFault> findOthersControl(
    const std::filesystem::path& resolved, uid_t user) {
  for (std::filesystem::path dir = resolved;; dir = dir.parent_path()) {
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) {
      ControlFault found;
      found.dir = dir;
      found.error = errno;
      return found;
    }
    if (std::optional<ControlFault> found = faultOf(info, dir, user)) {
      return found;
    }
    if (!dir.has_relative_path()) {
      return std::nullopt;
    }
  }
}

// What checkTrustedDirectory's refusal says of the directory at fault.
std::string trustFault(const ControlFault& found, const DirectoryWords& words) {
  switch (found.kind) {
    case ControlFault::Kind::Unreadable:
      return std::string("could not be looked at: ") +
             std::strerror(found.error);
    case ControlFault::Kind::OtherOwner:
      return "is owned by uid " + std::to_string(found.owner) +
             ", who could swap " + std::string(words.guarded);
    case ControlFault::Kind::WritableNoSticky:
      return "can be written by others and has no sticky bit, so they could "
             "swap " +
             std::string(words.guarded);
    case ControlFault::Kind::WritableNotRoots:
      return "can be written by others and is not root's, so its sticky bit "
             "does not count";
  }
  return {};
}

// The refusal of a data directory: `where` says where the fault is (empty:
// the directory as given), `fault` what it is.
std::string dataDirFault(const std::string& dataDir, const std::string& where,
                         const std::string& fault) {
  return "the data directory " + escapeControls(dataDir) + where + " " + fault +
         "; use a data directory that only you (or root) can change";
}

// The refusal of the data directory `dataDir`, found as `shown` (its links
// resolved), for `found`: in the directory itself or one above it.
std::string dataDirRefusal(const std::string& dataDir, std::string shown,
                           const ControlFault& found) {
  while (shown.size() > 1 && shown.ends_with('/')) {
    shown.pop_back();
  }
  std::string_view given = dataDir;
  while (given.size() > 1 && given.ends_with('/')) {
    given.remove_suffix(1);
  }
  std::string where = shown == given ? "" : " (" + escapeControls(shown) + ")";
  if (found.dir.string() != shown) {
    where += " is inside " + escapeControls(found.dir.string()) + ", which";
  }
  std::string fault;
  const std::string bits =
      "permission bits " +
      octal(static_cast<unsigned int>(found.mode & 07777U));
  const std::string writers =
      (found.mode & S_IWOTH) != 0
          ? std::string("everyone")
          : "its group (gid " + std::to_string(found.group) + ")";
  switch (found.kind) {
    case ControlFault::Kind::Unreadable:
      fault =
          std::string("could not be looked at: ") + std::strerror(found.error);
      break;
    case ControlFault::Kind::OtherOwner:
      fault = "is owned by uid " + std::to_string(found.owner) +
              ", who could read or change the node's state";
      break;
    case ControlFault::Kind::WritableNoSticky:
      fault = "can be written by " + writers + " (" + bits +
              ") and has no sticky bit, so others could change the node's "
              "state or put another directory in its place";
      break;
    case ControlFault::Kind::WritableNotRoots:
      fault = "can be written by " + writers + " (" + bits +
              ") and is not root's, so its sticky bit does not count";
      break;
  }
  return dataDirFault(dataDir, where, fault);
}

}  // namespace

std::string temporaryLocation() {
  const char* location = std::getenv("TMPDIR");
  return location != nullptr && *location != '\0' ? location : "/tmp";
}

Expected<std::string> checkTemporaryLocation(const std::string& location) {
  return checkTemporaryLocation(location, ::geteuid());
}

Expected<std::string> checkTemporaryLocation(const std::string& location,
                                             uid_t user) {
  return checkTrustedDirectory(
      location, user,
      {.subject = "the temporary location",
       .guarded = "the image recipe",
       .remedy = "set TMPDIR to a directory of your own"});
}

Expected<std::string> checkTrustedDirectory(const std::string& path, uid_t user,
                                            const DirectoryWords& words) {
  std::error_code error;
  const std::filesystem::path resolved =
      std::filesystem::canonical(path, error);
  if (error || !std::filesystem::is_directory(resolved, error)) {
    return path;
  }
  const std::optional<ControlFault> found = findOthersControl(resolved, user);
  if (!found) {
    return resolved.string();
  }
  return Error{locationFault(path, resolved, found->dir,
                             trustFault(*found, words), words)};
}

Expected<void> checkTrustedAncestors(const std::string& path, uid_t user,
                                     const DirectoryWords& words) {
  std::filesystem::path existing(path);
  std::filesystem::path rest;
  std::error_code error;
  // Not found, or not to be looked at (a directory this user may not
  // search): either way the one above decides.
  while (!std::filesystem::exists(existing, error)) {
    if (!existing.has_relative_path()) {
      return {};
    }
    rest = existing.filename() / rest;
    existing = existing.parent_path();
  }
  const std::filesystem::path resolved =
      std::filesystem::canonical(existing, error);
  if (error || !std::filesystem::is_directory(resolved, error)) {
    return {};
  }
  const std::optional<ControlFault> found = findOthersControl(resolved, user);
  if (!found) {
    return {};
  }
  // As checkTrustedDirectory names it once it is made.
  std::string shown = (resolved / rest).lexically_normal().string();
  while (shown.size() > 1 && shown.ends_with('/')) {
    shown.pop_back();
  }
  return Error{
      locationFault(path, shown, found->dir, trustFault(*found, words), words)};
}

std::string resolvedPath(const std::string& path) {
  std::filesystem::path existing = std::filesystem::path(path);
  std::filesystem::path rest;
  std::error_code error;
  while (!std::filesystem::exists(existing, error) &&
         existing.has_relative_path()) {
    rest = existing.filename() / rest;
    existing = existing.parent_path();
  }
  const std::filesystem::path resolved =
      std::filesystem::canonical(existing, error);
  if (error) {
    return std::filesystem::path(path).lexically_normal().string();
  }
  std::string shown = (resolved / rest).lexically_normal().string();
  // A path that ended in "/" keeps none.
  while (shown.size() > 1 && shown.ends_with('/')) {
    shown.pop_back();
  }
  return shown;
}

Expected<bool> checkDataDirectoryOwners(
    const std::string& dataDir, uid_t user,
    const std::function<bool(const std::string&)>& keepsOwners) {
  // A named volume ("data", no working directory) is the engine's own.
  if (!dataDir.starts_with('/')) {
    return true;
  }
  // The nearest directory of the path that exists, links followed: a data
  // directory not made yet is made in it, and a link planted there leads
  // wherever its owner chose.
  std::filesystem::path existing = std::filesystem::path(dataDir);
  std::filesystem::path rest;
  std::error_code error;
  while (!std::filesystem::exists(existing, error)) {
    if (std::filesystem::is_symlink(
            std::filesystem::symlink_status(existing))) {
      return Error{dataDirFault(dataDir, "",
                                "is a symbolic link that leads nowhere, "
                                "which docker run would follow and make")};
    }
    if (!existing.has_relative_path()) {
      return true;  // nothing of it exists; the creation reports that
    }
    rest = existing.filename() / rest;
    existing = existing.parent_path();
  }
  const std::filesystem::path resolved =
      std::filesystem::canonical(existing, error);
  if (error) {
    return Error{dataDirFault(
        dataDir, "",
        std::string("could not be looked at: ") + error.message())};
  }
  if (!keepsOwners(resolved.string())) {
    return false;
  }
  const std::optional<ControlFault> found = findOthersControl(resolved, user);
  if (!found) {
    return true;
  }
  return Error{dataDirRefusal(
      dataDir, (resolved / rest).lexically_normal().string(), *found)};
}

Expected<std::optional<DirectoryIdentity>> openDataDirectory(
    const std::string& dataDir, bool make) {
  return openDataDirectory(
      dataDir, make, ::geteuid(),
      [](const std::string& path) { return volumeKeepsOwners(path.c_str()); });
}

Expected<std::optional<DirectoryIdentity>> openDataDirectory(
    const std::string& dataDir, bool make, uid_t user,
    const std::function<bool(const std::string&)>& keepsOwners) {
  using Found = std::optional<DirectoryIdentity>;
  // A named volume ("data", no working directory) is the engine's own.
  if (!dataDir.starts_with('/')) {
    return Found();
  }
  const auto unreadable = [&](int error) {
    return Error{dataDirFault(
        dataDir, "",
        std::string("could not be looked at: ") + std::strerror(error))};
  };
  // Resolved once: a link is how a chain goes on another disk, and what it
  // leads to is made and checked. From here on nothing is looked up by the
  // whole path again until the comparison before the launch.
  const std::filesystem::path resolved = resolvedPath(dataDir);
  const std::filesystem::path parent = resolved.parent_path();
  const std::string name = resolved.filename().string();
  const UniqueFd parentFd(
      ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parentFd.isOpen()) {
    return errno == ENOENT || errno == ENOTDIR ? Expected<Found>(Found())
                                               : unreadable(errno);
  }
  // EEXIST is no success: whatever is there now, whoever made it, is
  // opened and checked below like any directory found there.
  if (make && ::mkdirat(parentFd.get(), name.c_str(), 0755) != 0 &&
      errno != EEXIST) {
    return Found();
  }
  const UniqueFd dir(::openat(parentFd.get(), name.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.isOpen()) {
    return errno == ENOENT || errno == ENOTDIR ? Expected<Found>(Found())
                                               : unreadable(errno);
  }
  struct stat info {};
  if (::fstat(dir.get(), &info) != 0) {
    return unreadable(errno);
  }
  const DirectoryIdentity identity{info.st_dev, info.st_ino};
  if (!keepsOwners(resolved.string())) {
    return Found(identity);
  }
  std::optional<ControlFault> found = faultOf(info, resolved, user);
  if (!found) {
    found = findOthersControl(parent, user);
  }
  if (found) {
    return Error{dataDirRefusal(dataDir, resolved.string(), *found)};
  }
  return Found(identity);
}

Expected<void> checkSameDirectory(
    const std::string& dataDir,
    const std::optional<DirectoryIdentity>& checked) {
  if (!dataDir.starts_with('/')) {
    return {};
  }
  // By path, a link followed, as docker run's binding will find it.
  struct stat info {};
  if (::stat(dataDir.c_str(), &info) != 0) {
    const int error = errno;
    if (!checked && error == ENOENT) {
      return {};
    }
    return Error{"the data directory " + escapeControls(dataDir) +
                 " could not be looked at again after its check: " +
                 std::strerror(error) + "; nothing was changed"};
  }
  if (!checked || info.st_dev != checked->device ||
      info.st_ino != checked->inode) {
    return Error{"the data directory " + escapeControls(dataDir) +
                 " was swapped for another directory after it was checked; "
                 "nothing was changed"};
  }
  return {};
}

Expected<BuildDirectory> makeWorkDir(const std::string& location) {
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<std::uint32_t> draw;
  return makeWorkDir(location, [&] { return draw(random); });
}

Expected<BuildDirectory> makeWorkDir(
    const std::string& location,
    const std::function<std::uint32_t()>& drawNumber) {
  // A name that is taken (say, left behind by a run that failed) is never
  // reused; the bound only keeps a broken location from looping forever.
  constexpr int kAttempts = 10000;
  int error = 0;
  std::string path;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    path = joinPath(location, "orvo-node-" + std::to_string(drawNumber()));
    if (::mkdir(path.c_str(), 0700) == 0) {
      Expected<UniqueFd> opened = openPrivateDirectory(path);
      if (!opened) {
        return opened.error();
      }
      return BuildDirectory{path, std::move(opened).value()};
    }
    error = errno;
    if (error != EEXIST) {
      break;
    }
  }
  return systemError("mkdir", path, error);
}

Expected<UniqueFd> openPrivateDirectory(const std::string& path) {
  UniqueFd dir(
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.isOpen()) {
    return systemError("open", path, errno);
  }
  struct stat info {};
  if (::fstat(dir.get(), &info) != 0) {
    return systemError("fstat", path, errno);
  }
  if (info.st_uid != ::geteuid()) {
    return Error{escapeControls(path) + " is owned by uid " +
                 std::to_string(info.st_uid) + ", not by this user"};
  }
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return Error{escapeControls(path) + " is open to others (permission bits " +
                 octal(static_cast<unsigned int>(info.st_mode & 07777U)) + ")"};
  }
  return dir;
}

Expected<void> writeNewFile(const BuildDirectory& directory,
                            const std::string& name, std::string_view content) {
  return createNewFile(directory.fd.get(), name, content,
                       joinPath(directory.path, name));
}

Expected<void> writeNewFile(const std::string& path, std::string_view content) {
  return createNewFile(AT_FDCWD, path, content, path);
}

Expected<std::string> readFileIn(const BuildDirectory& directory,
                                 const std::string& name, std::size_t limit) {
  const std::string shownPath = joinPath(directory.path, name);
  const UniqueFd file(::openat(directory.fd.get(), name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.isOpen()) {
    return systemError("open", shownPath, errno);
  }
  std::string content(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t read = ::read(file.get(), content.data() + got, limit - got);
    if (read < 0 && errno == EINTR) {
      continue;
    }
    if (read < 0) {
      return systemError("read", shownPath, errno);
    }
    if (read == 0) {
      break;
    }
    got += static_cast<std::size_t>(read);
  }
  content.resize(got);
  return content;
}

Expected<void> replaceFile(const std::string& path, std::string_view content,
                           mode_t mode) {
  // A name of this process's own, so that two runs writing the same file
  // at once never write into one another's.
  const std::string fresh = path + ".new-" + std::to_string(::getpid());
  // Left by an earlier process of the same number that was ended halfway:
  // ours to remove (a link is removed, not followed).
  if (::unlink(fresh.c_str()) != 0 && errno != ENOENT) {
    return systemError("unlink", fresh, errno);
  }
  if (Expected<void> written = createNewFile(AT_FDCWD, fresh, content, fresh);
      !written) {
    return written;
  }
  // The umask may have taken bits that the file's readers need (launchd
  // skips an agent others may write, and needs to read it).
  if (::chmod(fresh.c_str(), mode) != 0) {
    const int error = errno;
    ::unlink(fresh.c_str());
    return systemError("chmod", fresh, error);
  }
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(fresh.c_str());
    return systemError("rename", path, error);
  }
  return {};
}

std::string currentDirectory() {
  const char* pwd = std::getenv("PWD");
  struct stat named {};
  struct stat here {};
  if (pwd != nullptr && pwd[0] == '/' && ::stat(pwd, &named) == 0 &&
      ::stat(".", &here) == 0 && named.st_dev == here.st_dev &&
      named.st_ino == here.st_ino) {
    return pwd;
  }
  std::error_code error;
  std::filesystem::path reported = std::filesystem::current_path(error);
  return error ? "" : reported.string();
}

std::string joinPath(const std::string& directory, std::string_view name) {
  if (directory.empty()) {
    return std::string(name);
  }
  std::string path = directory;
  if (!path.ends_with('/')) {
    path += '/';
  }
  path += name;
  return path;
}

void createDirectories(const std::string& path, mode_t mode) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), mode);
  }
  ::mkdir(path.c_str(), mode);
}

}  // namespace orvo
