// An owned file descriptor.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

/// An owned file descriptor, closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd &operator=(Fd &&other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  /// Closes the descriptor now; returns close's result (0 if none was open).
  int reset() {
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

/// The descriptors the process has open, or -1 where /proc does not say.
long openDescriptors();

/// The most descriptors the process may have open (RLIMIT_NOFILE, LONG_MAX
/// where there is no limit), or -1 where the system does not say.
long descriptorLimit();

/// Writes all `n` bytes at `p` to `fd`, retrying partial and interrupted
/// writes; false with errno on failure.
inline bool writeAll(int fd, const unsigned char *p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
