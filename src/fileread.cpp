// Reading a file the walk saw, and the check after it (see fileread.h).
#include "fileread.h"

#include <unistd.h>

#include <cerrno>

ssize_t readFull(int fd, unsigned char *buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

int readAt(int fd, unsigned char *buf, size_t n, uint64_t offset) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = pread(fd, buf + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) return kChanged;
    got += static_cast<size_t>(r);
  }
  return 0;
}

int notPackable(mode_t mode) {
  if (S_ISDIR(mode)) return EISDIR;
  return S_ISREG(mode) ? 0 : ENXIO;
}

int checkAfterRead(int fd, const struct stat &seen, size_t total, bool identity) {
  struct stat now {};
  if (fstat(fd, &now) != 0) return kChanged;
  if (identity && notPackable(now.st_mode) != 0) return notPackable(now.st_mode);
  if (identity && (now.st_dev != seen.st_dev || now.st_ino != seen.st_ino)) return EAGAIN;
  const bool changed =
      now.st_size != seen.st_size || static_cast<uint64_t>(now.st_size) < total ||
      now.st_mtim.tv_sec != seen.st_mtim.tv_sec || now.st_mtim.tv_nsec != seen.st_mtim.tv_nsec ||
      now.st_ctim.tv_sec != seen.st_ctim.tv_sec || now.st_ctim.tv_nsec != seen.st_ctim.tv_nsec;
  return changed ? kChanged : 0;
}

int readOutcome(ssize_t got, size_t want, int in, const struct stat &seen, size_t total,
                bool identity) {
  if (got == static_cast<ssize_t>(want)) return 0;
  if (got < 0) return errno;
  const int found = checkAfterRead(in, seen, total, identity);
  return found != 0 ? found : EIO;
}
