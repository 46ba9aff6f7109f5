#pragma once
// An owned file descriptor, and a write that finishes or fails.

#include <unistd.h>

#include <cstddef>
#include <string_view>
#include <utility>

namespace qorva {

/// Closes the descriptor it holds when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  /// Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

/// Writes all of `data` to `fd`, retrying on EINTR and short writes.
/// Returns false on any other failure.
bool writeAll(int fd, const char* data, std::size_t len) noexcept;
inline bool writeAll(int fd, std::string_view text) noexcept {
  return writeAll(fd, text.data(), text.size());
}

}  // namespace qorva
