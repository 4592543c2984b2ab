// The digest of a file's bytes taken block by block, in any order: with
// --index, the files whose tags are taken beside the walk are checked to be
// the bytes the walk packed (a change the file's status does not show, such
// as a store through another program's shared mapping, is found so).
#pragma once

#include <cstddef>
#include <cstdint>

/// The blocks of a file a digest is taken by: its bytes from each multiple
/// of this, the last block shorter.
constexpr size_t kDigestBlock = 64 << 10;

/// Whether this build takes digests (with xxHash; without, the walk takes
/// every tag itself).
bool canDigestBlocks();

/// The digest of block `k` of a file, its `n` bytes at `p`.  A file's digest
/// is the sum of its blocks' (modulo 2 to the 64), in whatever order they
/// are taken.
uint64_t blockDigest(const unsigned char *p, size_t n, uint64_t k);
