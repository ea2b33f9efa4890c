#pragma once

// The one owner of a file descriptor, which closes it when it goes, and
// writing whole texts to a descriptor.

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

namespace orvo {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.fd_, -1));
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // The descriptor; -1 when none is owned.
  int get() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }

  // Gives up ownership: the caller closes the returned descriptor (to see
  // the close's own error, say).
  int release() { return std::exchange(fd_, -1); }

  // Closes the owned descriptor (if any) and takes `fd` instead. A failing
  // close is not reported: the descriptor is gone either way.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Writes all of `text` to `fd`, continuing partial and interrupted writes.
// Returns 0, or the error number of the write that failed.
inline int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

}  // namespace orvo
