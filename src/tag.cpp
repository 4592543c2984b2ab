// Cache tags: FNV-1a over the contents forward, and over the contents
// backward from a start that depends on the size, as the reader header's
// treepack_etag defines them.
#include "tag.h"

namespace {

constexpr uint32_t kFnvPrime = 16777619U;

}  // namespace

uint32_t tagForward(uint32_t a, const unsigned char *p, size_t n) {
  for (size_t i = 0; i < n; ++i) a = (a ^ p[i]) * kFnvPrime;
  return a;
}

uint32_t tagBackwardStart(uint64_t size) {
  return 2166136261U ^ static_cast<uint32_t>(size);
}

uint32_t tagBackward(uint32_t b, const unsigned char *p, size_t n) {
  while (n > 0) b = (b ^ p[--n]) * kFnvPrime;
  return b;
}

Tag tagOf(const unsigned char *p, size_t n) {
  // Both hashes in one pass: two independent chains keep the processor busy.
  Tag tag;
  uint32_t a = tag.a;
  uint32_t b = tagBackwardStart(n);
  for (size_t i = 0, j = n; i < n; ++i) {
    a = (a ^ p[i]) * kFnvPrime;
    b = (b ^ p[--j]) * kFnvPrime;
  }
  tag.a = a;
  tag.b = b;
  return tag;
}
