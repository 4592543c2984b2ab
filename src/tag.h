// Cache tags computed at pack time, the same values the reader's
// treepack_etag computes from a record's contents at run time.
#pragma once

#include <cstddef>
#include <cstdint>

/// A record's tag: two 32-bit FNV-1a hashes, of the contents forward and of
/// the contents backward (that one starting from the size).
struct Tag {
  uint32_t a = 2166136261U;
  uint32_t b = 2166136261U;
};

/// The tag of the `n` bytes at `p`.
Tag tagOf(const unsigned char *p, size_t n);

/// The forward hash of a tag taken on over `n` more bytes.
uint32_t tagForward(uint32_t a, const unsigned char *p, size_t n);

/// The backward hash of a tag of `size` bytes before any byte was taken.
uint32_t tagBackwardStart(uint64_t size);

/// The backward hash taken on over the `n` bytes at `p`, last byte first.
uint32_t tagBackward(uint32_t b, const unsigned char *p, size_t n);
