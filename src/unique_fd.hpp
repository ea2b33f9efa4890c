#pragma once

// The one owner of a file descriptor, which closes it when it goes, and
// writing whole texts to a descriptor.

#include <poll.h>
#include <sys/select.h>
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

// Waits until `fd`, which a write found not ready, takes bytes again.
// Returns 0 (also when it is in error: the next write says which), or the
// error number of the wait that failed.
inline int waitUntilWritable(int fd) {
  while (true) {
    pollfd polled{fd, POLLOUT, 0};
    if (::poll(&polled, 1, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    if ((polled.revents & POLLNVAL) == 0) {
      return 0;
    }
    // macOS's poll serves no devices (a terminal, say): select does.
    if (fd >= FD_SETSIZE) {
      return EBADF;
    }
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(fd, &writable);
    if (::select(fd + 1, nullptr, &writable, nullptr, nullptr) >= 0) {
      return 0;
    }
    if (errno != EINTR) {
      return errno;
    }
  }
}

// Writes all of `text` to `fd`, continuing partial and interrupted writes,
// and waiting whenever `fd` is not ready: a descriptor set non-blocking,
// by us or by whoever shares it with us (a standard output inherited so),
// refuses bytes for as long as its reader is behind, and a slow reader is
// no reason to lose them. Returns 0, or the error number of the write that
// failed.
inline int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written >= 0) {
      text.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    // EWOULDBLOCK is EAGAIN on Linux and macOS, but not everywhere.
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return errno;
    }
    if (const int error = waitUntilWritable(fd)) {
      return error;
    }
  }
  return 0;
}

}  // namespace orvo
