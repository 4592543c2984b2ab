// Block digests with xxHash's XXH3, seeded with the block's number (see
// blockdigest.h).
#include "blockdigest.h"

#if defined(TREEPACK_HAVE_XXHASH)
#define XXH_INLINE_ALL
#include <xxhash.h>

bool canDigestBlocks() {
  return true;
}

uint64_t blockDigest(const unsigned char *p, size_t n, uint64_t k) {
  return XXH3_64bits_withSeed(p, n, k);
}

#else
bool canDigestBlocks() {
  return false;
}

uint64_t blockDigest(const unsigned char *, size_t, uint64_t) {
  return 0;
}
#endif
