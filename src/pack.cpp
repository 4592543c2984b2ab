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
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "fd.h"
#include "format.h"
#include "gzip.h"
#include "index.h"
#include "messages.h"
#include "output.h"
#include "record.h"
#include "tag.h"

namespace {

/// Largest piece of a file read at once; smaller files are read whole.  Small
/// enough to stay in the cache beside the output buffer while it is formatted.
constexpr size_t kReadChunkSize = 64 << 10;

/// With --gzip, a larger file is stored as it is, read in pieces, so that
/// memory stays bounded: compression holds a file whole with its compressed
/// form, up to 1 7/8 times its size.
constexpr size_t kGzipLimit = 16 << 20;

/// A file changed while it was read: what was read is no version of it.
constexpr int kChanged = -1;
/// A file is to be stored as it is, through the pieces, after all.
constexpr int kPlain = -2;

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

/// True if the file open as `fd` is not as `opened` (its status when it was
/// opened) says any more, or holds fewer than the `total` bytes to be read.
bool changedSince(int fd, const struct stat &opened, size_t total) {
  struct stat now {};
  if (fstat(fd, &now) != 0) return true;
  return now.st_size != opened.st_size || static_cast<uint64_t>(now.st_size) < total ||
         now.st_mtim.tv_sec != opened.st_mtim.tv_sec ||
         now.st_mtim.tv_nsec != opened.st_mtim.tv_nsec ||
         now.st_ctim.tv_sec != opened.st_ctim.tv_sec ||
         now.st_ctim.tv_nsec != opened.st_ctim.tv_nsec;
}

/// What a read of `want` bytes that gave `got` means: 0 if all came, else
/// kChanged, or the errno of a failed read, or EIO for a file that ended
/// early without a sign of change.
int readOutcome(ssize_t got, size_t want, int in, const struct stat &opened, size_t total) {
  if (got == static_cast<ssize_t>(want)) return 0;
  if (got < 0) return errno;
  return changedSince(in, opened, total) ? kChanged : EIO;
}

/// Reads `n` bytes at `offset`, retrying interrupted and partial reads;
/// 0, or kChanged where the file ends before, or the errno of a failed read.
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

/// True if `storedname` ends in ".gz": the index notes what it inflates to.
bool gzipName(const char *storedname) {
  const size_t n = std::strlen(storedname);
  return n >= 3 && std::strcmp(storedname + n - 3, ".gz") == 0;
}

/// Writes the record of the `size` bytes at `data` under `storedname`, and
/// notes it for the index (with `inflated`, where it is known, else
/// decoded here for a ".gz" name).
void writeRecord(const char *storedname, const unsigned char *data, size_t size,
                 uint32_t inflated = kNotInflatable) {
  const uint64_t offset = textPosition().image;
  writeRecordHead(storedname, size);
  writeBytes(data, size);
  if (indexing()) {
    if (inflated == kNotInflatable && gzipName(storedname)) inflated = gzipLength(data, size);
    indexRecord(storedname, offset, size, tagOf(data, size), inflated);
  }
}

/// Writes the record of the `total` bytes of the file open as `in`, read in
/// pieces; returns 0, kChanged or an errno, and then the output is as before.
int streamRecord(int in, const char *storedname, size_t total, const struct stat &opened) {
  const size_t chunk = total < kReadChunkSize ? total : kReadChunkSize;
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[chunk]);
  if (!buf) return ENOMEM;

  // The first piece is read before anything is written, so a file that fits
  // in one piece is packed complete or not at all without touching the output.
  ssize_t got = readFull(in, buf.get(), chunk);
  if (const int err = readOutcome(got, chunk, in, opened, total); err != 0) return err;

  const TextPosition start = textPosition();
  writeRecordHead(storedname, total);
  writeBytes(buf.get(), chunk);
  Tag tag;
  std::unique_ptr<GzipLength> inflated;
  if (indexing() && gzipName(storedname)) inflated = std::make_unique<GzipLength>();
  if (indexing()) tag.a = tagForward(tag.a, buf.get(), chunk);
  if (inflated) inflated->add(buf.get(), chunk);

  // Larger files go on piece by piece; one that ends early, or changes
  // while it is read, is taken out of the output again, also where part of
  // its record was already flushed.
  size_t done = chunk;
  while (done < total && !outfile->failed()) {
    const size_t want = total - done < chunk ? total - done : chunk;
    got = readFull(in, buf.get(), want);
    if (const int err = readOutcome(got, want, in, opened, total); err != 0) {
      restoreTextPosition(start);
      return err;
    }
    writeBytes(buf.get(), want);
    if (indexing()) tag.a = tagForward(tag.a, buf.get(), want);
    if (inflated) inflated->add(buf.get(), want);
    done += want;
  }
  if (indexing()) {
    // The tag's second hash runs from the last byte to the first: a second
    // pass, from the end, where the file is larger than one piece.
    tag.b = tagBackwardStart(total);
    if (chunk == total) {
      tag.b = tagBackward(tag.b, buf.get(), total);
    } else {
      for (uint64_t end = total; end > 0;) {
        const size_t n = end < chunk ? static_cast<size_t>(end) : chunk;
        end -= n;
        if (const int err = readAt(in, buf.get(), n, end); err != 0) {
          restoreTextPosition(start);
          return err;
        }
        tag.b = tagBackward(tag.b, buf.get(), n);
      }
    }
  }
  if (changedSince(in, opened, total)) {
    restoreTextPosition(start);
    return kChanged;
  }
  if (indexing())
    indexRecord(storedname, start.image, total, tag, inflated ? inflated->length() : 0);
  return 0;
}

/// Writes the record of the whole file open as `in`, of `total` bytes,
/// gzip-compressed as "<storedname>.gz" if that saves at least 1/8, else as
/// it is.  Returns 0, kChanged or an errno, or kPlain where the memory to
/// compress cannot be had before anything was read.
int compressedRecord(int in, const char *storedname, size_t total, const struct stat &opened) {
  std::unique_ptr<unsigned char[]> data(new (std::nothrow) unsigned char[total]);
  const size_t limit = total - total / 8;
  std::unique_ptr<unsigned char[]> packed(new (std::nothrow) unsigned char[limit + 1]);
  if (!data || !packed) {
    reportStoredPlain(storedname, "no memory to compress it");
    return kPlain;
  }
  const ssize_t got = readFull(in, data.get(), total);
  if (const int err = readOutcome(got, total, in, opened, total); err != 0) return err;
  if (changedSince(in, opened, total)) return kChanged;
  // No room for more than 7/8 of the size: a file that does not shrink by
  // 1/8 does not fit, and is stored as it is.
  size_t size = 0;
  if (gzipCompress(data.get(), total, packed.get(), total < 8 ? 0 : limit, size) != 0) {
    reportStoredPlain(storedname, "no memory to compress it");
    size = 0;
  }
  if (size == 0) {
    writeRecord(storedname, data.get(), total);
    return 0;
  }
  const std::string name = std::string(storedname) + ".gz";
  reportStored(name.c_str(), size, total);
  writeRecord(name.c_str(), packed.get(), size, static_cast<uint32_t>(total));
  return 0;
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
  if (!S_ISLNK(mode) && notPackable(mode) != 0)
    return reportUnreadable(fullpath, notPackable(mode));
  if (status->st_size > INT32_MAX) return reportUnreadable(fullpath, EFBIG);
  Fd in(openat(dirfd, name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return reportUnreadable(fullpath, errno);
  struct stat opened {};
  if (fstat(in.get(), &opened) != 0) return reportUnreadable(fullpath, errno);
  if (notPackable(opened.st_mode) != 0)
    return reportUnreadable(fullpath, notPackable(opened.st_mode));
  // A file replaced (renamed over) since the walk's status read: its size
  // and contents would come from two different files.
  if (!S_ISLNK(mode) && (opened.st_dev != status->st_dev || opened.st_ino != status->st_ino))
    return reportUnreadable(fullpath, EAGAIN);

  // The record has the size the walk found (a file that grew since is
  // packed with as many leading bytes).  A file that changes while it is
  // read, or that ends before that size, is read once more from the start
  // as it is then; if it changes again it is reported.
  auto total = static_cast<size_t>(status->st_size);
  if (compress && total > kGzipLimit) {
    reportStoredPlain(storedname, "larger than 16 MiB");
    compress = false;
  }
  int result = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) {
      if (lseek(in.get(), 0, SEEK_SET) != 0 || fstat(in.get(), &opened) != 0) {
        result = errno;
        break;
      }
      if (opened.st_size > INT32_MAX) {
        result = EFBIG;
        break;
      }
      total = static_cast<size_t>(opened.st_size);
    }
    result = compress && total > 0 ? compressedRecord(in.get(), storedname, total, opened) : kPlain;
    if (result == kPlain) result = streamRecord(in.get(), storedname, total, opened);
    if (result != kChanged) break;
  }
  if (result == kChanged) result = EAGAIN;
  if (result != 0) reportUnreadable(fullpath, result);
}
