// Reading a file the walk saw, and the status read after it that tells
// whether the bytes read are the file the walk found.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

/// A file changed while it was read: what was read is no version of it.
constexpr int kChanged = -1;

/// Reads up to `n` bytes, retrying interrupted and partial reads; returns the
/// count read (short only at the end of the file) or -1 with errno set.
ssize_t readFull(int fd, unsigned char *buf, size_t n);

/// Reads `n` bytes at `offset`, retrying interrupted and partial reads;
/// 0, or kChanged where the file ends before, or the errno of a failed read.
int readAt(int fd, unsigned char *buf, size_t n, uint64_t offset);

/// Why an entry of type `mode` is not read as a file: EISDIR for a
/// directory, ENXIO for a FIFO, socket or device; 0 for a regular file.
int notPackable(mode_t mode);

/// The one status read after a file was read, open as `fd`: 0 if it is as
/// `seen` (the walk's status, or its own at the start of a second reading)
/// says and holds the `total` bytes read; else kChanged, or, with
/// `identity`, what the walk saw was not the file opened: not a regular
/// file (why, as notPackable), or another file (EAGAIN, renamed over).
int checkAfterRead(int fd, const struct stat &seen, size_t total, bool identity);

/// What a read of `want` bytes that gave `got` means: 0 if all came, else
/// the errno of a failed read, or what checkAfterRead finds, or EIO for a
/// file that ended early without a sign of change.
int readOutcome(ssize_t got, size_t want, int in, const struct stat &seen, size_t total,
                bool identity);
