// Cache tags: FNV-1a over the contents forward, and over the contents
// backward from a start that depends on the size, as the reader header's
// treepack_etag defines them.
#include "tag.h"

#include <algorithm>
#include <cstddef>

#include "serving.h"

namespace {

uint32_t mix(uint32_t h, unsigned char c) {
  return static_cast<uint32_t>(treepack_internal_tag_mix(h, c));
}

}  // namespace

// The hashes are one chain of multiplications each: eight bytes a step
// spare the loop's own instructions, not the chain's.
uint32_t tagForward(uint32_t a, const unsigned char *p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    a = mix(mix(mix(mix(a, p[i]), p[i + 1]), p[i + 2]), p[i + 3]);
    a = mix(mix(mix(mix(a, p[i + 4]), p[i + 5]), p[i + 6]), p[i + 7]);
  }
  for (; i < n; ++i) a = mix(a, p[i]);
  return a;
}

uint32_t tagBackwardStart(uint64_t size) {
  return static_cast<uint32_t>(treepack_internal_tag_back_start(static_cast<uint32_t>(size)));
}

uint32_t tagBackward(uint32_t b, const unsigned char *p, size_t n) {
  for (; n >= 4; n -= 4) b = mix(mix(mix(mix(b, p[n - 1]), p[n - 2]), p[n - 3]), p[n - 4]);
  while (n > 0) b = mix(b, p[--n]);
  return b;
}

Tag tagOf(const unsigned char *p, size_t n) {
  // Both hashes in one pass: two independent chains keep the processor
  // busy, four bytes of each a step.
  Tag tag;
  uint32_t a = tag.a;
  uint32_t b = tagBackwardStart(n);
  const unsigned char *const first = p, *const stop = p + n / 4 * 4;
  const unsigned char *q = p + n;  // the backward hash's next byte is q[-1]
  for (; p != stop; p += 4, q -= 4) {
    a = mix(a, p[0]);
    b = mix(b, q[-1]);
    a = mix(a, p[1]);
    b = mix(b, q[-2]);
    a = mix(a, p[2]);
    b = mix(b, q[-3]);
    a = mix(a, p[3]);
    b = mix(b, q[-4]);
  }
  for (; q != first; ++p) {
    a = mix(a, p[0]);
    b = mix(b, *--q);
  }
  tag.a = a;
  tag.b = b;
  return tag;
}

namespace {

/// Takes `steps` bytes of each of the `K` lanes: the chains of the lanes
/// are independent, so the processor runs them side by side.
template <size_t K, typename Lane>
void stepLanes(Lane *lanes, size_t steps) {
  uint32_t a[K], b[K];
  const unsigned char *p[K], *q[K];
  for (size_t k = 0; k < K; ++k) {
    a[k] = lanes[k].a;
    b[k] = lanes[k].b;
    p[k] = lanes[k].p;
    q[k] = lanes[k].q;
  }
  // Offsets from each lane's start and end, one for all lanes.
  const auto back = [](size_t i) { return -1 - static_cast<ptrdiff_t>(i); };
  size_t i = 0;
  for (; i + 4 <= steps; i += 4) {
#pragma GCC unroll 4
    for (size_t j = i; j < i + 4; ++j)
#pragma GCC unroll 4
      for (size_t k = 0; k < K; ++k) {
        a[k] = mix(a[k], p[k][j]);
        b[k] = mix(b[k], q[k][back(j)]);
      }
  }
  for (; i < steps; ++i)
#pragma GCC unroll 4
    for (size_t k = 0; k < K; ++k) {
      a[k] = mix(a[k], p[k][i]);
      b[k] = mix(b[k], q[k][back(i)]);
    }
  for (size_t k = 0; k < K; ++k) {
    p[k] += steps;
    q[k] -= steps;
  }
  for (size_t k = 0; k < K; ++k) {
    lanes[k].a = a[k];
    lanes[k].b = b[k];
    lanes[k].p = p[k];
    lanes[k].q = q[k];
    lanes[k].left -= steps;
  }
}

}  // namespace

void TagLanes::add(size_t id, const unsigned char *p, uint64_t n) {
  lanes_[count_++] = Lane{id, p, p != nullptr ? p + n : nullptr, n, Tag().a, tagBackwardStart(n)};
}

size_t TagLanes::find(size_t id) const {
  size_t k = 0;
  while (lanes_[k].id != id) ++k;
  return k;
}

void TagLanes::feed(size_t id, const unsigned char *front, const unsigned char *backEnd) {
  Lane &lane = lanes_[find(id)];
  lane.p = front;
  lane.q = backEnd;
}

void TagLanes::drop(size_t id) {
  lanes_[find(id)] = lanes_[--count_];
}

bool TagLanes::run(size_t most, size_t &id, Tag &tag) {
  if (count_ == 0) return false;
  size_t steps = most;
  for (size_t k = 0; k < count_; ++k)
    if (lanes_[k].left < steps) steps = static_cast<size_t>(lanes_[k].left);
  static_assert(kTagLanes == 3, "a kernel for each count of lanes");
  if (count_ == 3)
    stepLanes<3>(lanes_, steps);
  else if (count_ == 2)
    stepLanes<2>(lanes_, steps);
  else
    stepLanes<1>(lanes_, steps);
  for (size_t k = 0; k < count_; ++k) {
    if (lanes_[k].left != 0) continue;
    id = lanes_[k].id;
    tag.a = lanes_[k].a;
    tag.b = lanes_[k].b;
    lanes_[k] = lanes_[--count_];
    return true;
  }
  return false;
}

#if defined(TREEPACK_HAVE_ZLIB)
#include <zlib.h>

struct GzipLength::State {
  z_stream z{};
  bool open = false, failed = false, between = false;  // between: at the end of a member
  uint64_t total = 0;
  unsigned char out[16384];
};

GzipLength::GzipLength() : state_(new State) {
  state_->open = inflateInit2(&state_->z, 16 + MAX_WBITS) == Z_OK;
  state_->failed = !state_->open;
}

GzipLength::~GzipLength() {
  if (state_->open) inflateEnd(&state_->z);
}

void GzipLength::add(const unsigned char *p, size_t n) {
  State &s = *state_;
  while (n > 0 && !s.failed) {
    const uInt take = n > (1U << 30) ? (1U << 30) : static_cast<uInt>(n);
    s.z.next_in = const_cast<unsigned char *>(p);
    s.z.avail_in = take;
    while (s.z.avail_in > 0 && !s.failed) {
      if (s.between) {
        // Another member follows the one that ended.
        if (inflateReset(&s.z) != Z_OK) s.failed = true;
        s.between = false;
      }
      s.z.next_out = s.out;
      s.z.avail_out = sizeof s.out;
      const int r = inflate(&s.z, Z_NO_FLUSH);
      s.total += sizeof s.out - s.z.avail_out;
      // The end of a member; else a fault, or no progress with room on both
      // sides.
      const bool stuck = r == Z_BUF_ERROR && s.z.avail_in > 0 && s.z.avail_out > 0;
      if (r == Z_STREAM_END)
        s.between = true;
      else if ((r != Z_OK && r != Z_BUF_ERROR) || stuck)
        s.failed = true;
    }
    p += take;
    n -= take;
  }
}

uint32_t GzipLength::length() {
  State &s = *state_;
  if (s.failed || !s.between || s.total >= kNotInflatable) return kNotInflatable;
  return static_cast<uint32_t>(s.total);
}

#else
// Without zlib no ".gz" is decoded: each is served to gzip clients only.
struct GzipLength::State {};
GzipLength::GzipLength() = default;
GzipLength::~GzipLength() = default;
void GzipLength::add(const unsigned char *, size_t) {}
uint32_t GzipLength::length() {
  return kNotInflatable;
}
#endif

uint32_t gzipLength(const unsigned char *p, size_t n) {
  GzipLength g;
  g.add(p, n);
  return g.length();
}
