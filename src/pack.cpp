// Packing one file into one record: only regular files are read, the file
// opened is checked to be the one the walk saw, and it is read in pieces, so
// memory stays small whatever its size.  A file that ends early is taken out
// of the output again; with --gzip a file is compressed whole.
#include "pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "fd.h"
#include "format.h"
#include "gzip.h"
#include "messages.h"
#include "output.h"
#include "record.h"

namespace {

/// Largest piece of a file read at once; smaller files are read whole.  Small
/// enough to stay in the cache beside the output buffer while it is formatted.
constexpr size_t kReadChunkSize = 64 << 10;

/// Reads up to `n` bytes, retrying interrupted and partial reads; returns the
/// count read (short only at the end of the file) or -1 with errno set.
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

/// Why an entry of type `mode` is not read as a file: EISDIR for a
/// directory, ENXIO for a FIFO, socket or device; 0 for a regular file.
int notPackable(mode_t mode) {
  if (S_ISDIR(mode)) return EISDIR;
  return S_ISREG(mode) ? 0 : ENXIO;
}

/// Writes the record of the `size` bytes at `data` under `storedname`.
void writeRecord(const char *storedname, const unsigned char *data, size_t size) {
  writeRecordHead(storedname, size);
  writeBytes(data, size);
}

/// Packs the whole file open as `in`, of `total` bytes, gzip-compressed as
/// "<storedname>.gz" if that saves at least 1/8, else as it is.  The file and
/// its compressed form are held in memory, at most 1 7/8 times its size.
void writeCompressed(int in, const char *fullpath, const char *storedname, size_t total) {
  std::unique_ptr<unsigned char[]> data(new (std::nothrow) unsigned char[total]);
  const size_t limit = total - total / 8;
  std::unique_ptr<unsigned char[]> packed(new (std::nothrow) unsigned char[limit + 1]);
  if (!data || !packed) return reportUnreadable(fullpath, ENOMEM);
  errno = 0;
  const ssize_t got = readFull(in, data.get(), total);
  if (got != static_cast<ssize_t>(total)) return reportUnreadable(fullpath, got < 0 ? errno : 0);
  // No room for more than 7/8 of the size: a file that does not shrink by
  // 1/8 does not fit, and is stored as it is.
  size_t size = 0;
  if (const int err = gzipCompress(data.get(), total, packed.get(), total < 8 ? 0 : limit, size);
      err != 0)
    return reportUnreadable(fullpath, err);
  if (size == 0) return writeRecord(storedname, data.get(), total);
  const std::string name = std::string(storedname) + ".gz";
  reportStored(name.c_str(), size, total);
  writeRecord(name.c_str(), packed.get(), size);
}

}  // namespace

void writeFile(int dirfd, const char *name, const char *fullpath, const char *storedname,
               const struct stat *status, bool compress) {
  headerOnce();
  if (fullpath == nullptr || storedname == nullptr || status == nullptr) return writeEndPair();

  // Only regular files are read: a FIFO would block the run and a device
  // would yield whatever it produces.  The status is of the link's target
  // where there is one; a link left as a link has no target the walk could
  // read, and opening it says why.  The open does not block and its result
  // is checked again, in case the entry changed since.
  const mode_t mode = status->st_mode;
  const int64_t size = status->st_size;
  if (!S_ISLNK(mode) && notPackable(mode) != 0)
    return reportUnreadable(fullpath, notPackable(mode));
  if (size > INT32_MAX) return reportUnreadable(fullpath, EFBIG);
  Fd in(openat(dirfd, name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return reportUnreadable(fullpath, errno);
  struct stat st {};
  if (fstat(in.get(), &st) != 0) return reportUnreadable(fullpath, errno);
  if (notPackable(st.st_mode) != 0) return reportUnreadable(fullpath, notPackable(st.st_mode));
  // A file replaced (renamed over) since the walk's status read: its size
  // and contents would come from two different files.
  if (!S_ISLNK(mode) && (st.st_dev != status->st_dev || st.st_ino != status->st_ino))
    return reportUnreadable(fullpath, EAGAIN);

  const auto total = static_cast<size_t>(size);
  if (compress && total > 0) return writeCompressed(in.get(), fullpath, storedname, total);
  const size_t chunk = total < kReadChunkSize ? total : kReadChunkSize;
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[chunk]);
  if (!buf) return reportUnreadable(fullpath, ENOMEM);

  // The first piece is read before anything is written, so a file that fits
  // in one piece is packed complete or not at all without touching the output.
  errno = 0;
  ssize_t got = readFull(in.get(), buf.get(), chunk);
  if (got != static_cast<ssize_t>(chunk)) return reportUnreadable(fullpath, got < 0 ? errno : 0);

  const TextPosition start = textPosition();
  writeRecordHead(storedname, total);
  writeBytes(buf.get(), chunk);

  // Larger files go on piece by piece; one that ends early is taken out of
  // the output again, also where part of its record was already flushed.
  size_t done = chunk;
  while (done < total && !outfile->failed()) {
    size_t want = total - done < chunk ? total - done : chunk;
    errno = 0;
    got = readFull(in.get(), buf.get(), want);
    if (got != static_cast<ssize_t>(want)) {
      int err = got < 0 ? errno : 0;
      restoreTextPosition(start);
      return reportUnreadable(fullpath, err);
    }
    writeBytes(buf.get(), want);
    done += want;
  }
}
