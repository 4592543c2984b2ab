// gzip compression of one file's contents, for --gzip (libdeflate).
#pragma once

#include <cstddef>

/// True if this build can compress (it was built with libdeflate).
bool canCompress();

/// Compresses the `n` bytes at `in` into a gzip stream of at most `room`
/// bytes at `out`, with no time stamp and no name, so the same bytes always
/// give the same stream.  Sets `size` to the stream's length, or to 0 where
/// it does not fit.  Returns 0, or ENOMEM where the compressor cannot get its
/// memory, or ENOTSUP in a build that cannot compress.
int gzipCompress(const unsigned char *in, size_t n, unsigned char *out, size_t room, size_t &size);
