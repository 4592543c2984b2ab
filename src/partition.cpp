// The partition image (--binary): a head, the image's bytes, the index's
// bytes and the SHA-256 digest of all of it, every number big-endian; the
// layout is doc/format.md's "The partition image".  The head holds the
// lengths of the parts, which are known only at the end: where the output
// is a regular file, the head goes first with the lengths 0, the image's
// bytes follow as they come (a record taken out again is rolled back as in
// the other forms), then the index; at the end the lengths are written over
// the head and the digest is taken over the file's bytes as read back and
// appended, so memory stays bounded.  Where the output cannot be read back
// or written at an offset (a FIFO, a device written in place), the image is
// kept in memory until then and the file written whole at the closing.
#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <cerrno>
#include <cstring>
#include <string>

#include "form.h"
#include "output.h"
#include "sha256.h"

namespace {

constexpr char kMagic[4] = {'T', 'P', 'P', 'T'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kHeadSize = 32;

void put32(std::string &out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void put16(std::string &out, uint32_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

/// Zero bytes up to a multiple of 4.
std::string padding(uint64_t length) {
  return std::string(static_cast<size_t>((4 - length % 4) % 4), '\0');
}

/// The head with the lengths `image` and `index`.
std::string head(uint32_t generation, uint32_t image, uint32_t index) {
  std::string text(kMagic, sizeof kMagic);
  put16(text, kVersion);
  put16(text, 0);  // flags
  put32(text, generation);
  put32(text, kHeadSize);
  put32(text, image);
  put32(text, index);
  text.append(8, '\0');
  return text;
}

#if defined(__x86_64__) && !defined(TREEPACK_PLAIN_FORMAT)
/// SHA-256's round constants, four to a group.
alignas(16) constexpr uint32_t kRounds[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

/// Adds the four 32-bit words of `a` and `b` (what _mm_add_epi32 does,
/// which clang-tidy would have spelled with std::simd; the SHA instructions
/// have no portable form anyway).
inline __m128i add32(__m128i a, __m128i b) {
  using Words = uint32_t __attribute__((vector_size(16)));
  Words x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  x += y;
  std::memcpy(&a, &x, sizeof a);
  return a;
}

/// Takes `blocks` 64-byte blocks at `p` into `state` with the processor's
/// SHA instructions: two rounds an instruction, the message schedule four
/// words at a time.  The state is kept as the instructions want it, the
/// words A, B, E, F in one register and C, D, G, H in the other.
__attribute__((target("sha,sse4.1,ssse3"))) void shaBlocks(uint32_t state[8],
                                                           const unsigned char *p, size_t blocks) {
  const __m128i order = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
  for (; blocks > 0; --blocks, p += 64) {
    const __m128i savedAbef = abef, savedCdgh = cdgh;
    __m128i w[4];
    for (size_t i = 0; i < 4; ++i)
      w[i] =
          _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i)), order);
    for (size_t g = 0; g < 16; ++g) {
      __m128i m =
          add32(w[g % 4], _mm_load_si128(reinterpret_cast<const __m128i *>(kRounds + 4 * g)));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, m);
      if (g >= 3 && g <= 14) {  // the next group's words, from the four before
        __m128i &next = w[(g + 1) % 4];
        next = add32(next, _mm_alignr_epi8(w[g % 4], w[(g + 3) % 4], 4));
        next = _mm_sha256msg2_epu32(next, w[g % 4]);
      }
      m = _mm_shuffle_epi32(m, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, m);
      if (g >= 1 && g <= 12) w[(g + 3) % 4] = _mm_sha256msg1_epu32(w[(g + 3) % 4], w[g % 4]);
    }
    abef = add32(abef, savedAbef);
    cdgh = add32(cdgh, savedCdgh);
  }
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  dcba = _mm_blend_epi16(feba, dchg, 0xF0);
  hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), hgfe);
}
#endif

/// Takes read-back bytes into the digest: whole blocks with the processor's
/// SHA instructions where it has them (eight times as fast as the portable
/// code on a partition of 256 MiB), the rest as the reader's headers take it.
void addToDigest(void *digest, const char *text, size_t n) {
  auto *s = static_cast<treepack_sha256 *>(digest);
  auto p = reinterpret_cast<const unsigned char *>(text);
#if defined(__x86_64__) && !defined(TREEPACK_PLAIN_FORMAT)
  static const bool sha = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;  // leaf 7: EBX bit 29 is SHA
    return __builtin_cpu_supports("sse4.1") && __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 &&
           (b & (1U << 29)) != 0;
  }();
  if (sha && s->fill == 0 && n >= 64) {
    uint32_t state[8];
    for (int i = 0; i < 8; ++i) state[i] = static_cast<uint32_t>(s->state[i]);
    const size_t blocks = n / 64;
    shaBlocks(state, p, blocks);
    for (int i = 0; i < 8; ++i) s->state[i] = state[i];
    const size_t taken = blocks * 64;
    s->low = (s->low + taken) & 0xffffffffUL;
    if (s->low < taken) s->high = (s->high + 1) & 0xffffffffUL;
    p += taken;
    n -= taken;
  }
#endif
  treepack_sha256_add(s, p, n);
}

class PartitionForm : public Form {
 public:
  PartitionForm(Output &out, uint32_t generation) : out_(out), generation_(generation) {}

  void begin() override {
    streamed_ = out_.rewritable();
    if (!streamed_) return;
    out_.writeBehind();
    const std::string start = head(generation_, 0, 0);
    out_.put(start.data(), start.size());
  }
  void startRecord(const char *, size_t) override {}
  void bytes(const unsigned char *p, size_t n) override {
    if (streamed_)
      out_.put(reinterpret_cast<const char *>(p), n);
    else
      image_.append(reinterpret_cast<const char *>(p), n);
  }

  void finish(uint64_t, const std::string *index) override {
    static const unsigned char closing[2] = {0, 0};
    bytes(closing, sizeof closing);
    const uint64_t length = streamed_ ? out_.position() - kHeadSize : image_.size();
    if (length > 0xFFFFFFFFU) {
      error_ = EFBIG;
      return;
    }
    const std::string none;
    const std::string &x = index != nullptr ? *index : none;
    const std::string top =
        head(generation_, static_cast<uint32_t>(length), static_cast<uint32_t>(x.size()));
    const std::string imagePad = padding(length);
    const std::string indexPad = padding(x.size());
    treepack_sha256 digest;
    treepack_sha256_start(&digest);
    unsigned char sum[TREEPACK_SHA256_SIZE];
    if (streamed_) {
      out_.put(imagePad.data(), imagePad.size());
      out_.put(x.data(), x.size());
      out_.put(indexPad.data(), indexPad.size());
      out_.writeAt(0, top.data(), top.size());
      out_.readBack(0, out_.position(), addToDigest, &digest);
    } else {
      const std::string *const parts[] = {&top, &image_, &imagePad, &x, &indexPad};
      for (const std::string *part : parts) {
        treepack_sha256_add(&digest, part->data(), part->size());
        out_.put(part->data(), part->size());
      }
    }
    treepack_sha256_finish(&digest, sum);
    out_.put(reinterpret_cast<const char *>(sum), sizeof sum);
  }

  int error() const override { return error_; }

  TextPosition position() const override {
    TextPosition now;
    now.output = streamed_ ? out_.position() : image_.size();
    return now;
  }
  void restore(const TextPosition &saved) override {
    if (streamed_)
      out_.rollback(saved.output);
    else
      image_.resize(static_cast<size_t>(saved.output));
  }

 private:
  Output &out_;
  uint32_t generation_;
  bool streamed_ = false;  // written as it comes, the head's lengths at the end
  std::string image_;      // not streamed: the image's bytes so far
  int error_ = 0;
};

}  // namespace

std::unique_ptr<Form> makePartitionForm(Output &out, uint32_t generation) {
  return std::make_unique<PartitionForm>(out, generation);
}
