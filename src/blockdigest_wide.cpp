// blockDigest built with AVX-512 (the build gives this file -mavx512f where
// the compiler takes it), called where the processor has it.
#if defined(TREEPACK_HAVE_XXHASH) && defined(TREEPACK_WIDE_DIGEST)
#include <cstddef>
#include <cstdint>

// GCC 12 warns of its own AVX-512 intrinsics' placeholder operand.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define XXH_INLINE_ALL
#include <xxhash.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

uint64_t blockDigestWide(const unsigned char *p, size_t n, uint64_t k);

uint64_t blockDigestWide(const unsigned char *p, size_t n, uint64_t k) {
  return XXH3_64bits_withSeed(p, n, k);
}
#endif
