// Bytes as C text.  In the hex form every byte is " 0xNN,", twelve to a
// line counted from the start of each record; in the string form the bytes
// are C string literals, printable ASCII as itself and the rest escaped.
// Whole lines of values are formatted at once, with SSSE3 shuffles where the
// processor has them; string literals 64 bytes at a time with AVX-512, or 16
// with SSSE3, where it has those.
#include "format.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstring>

#include "output.h"

namespace {

/// The lowercase hexadecimal digits.
constexpr char kHexDigits[] = "0123456789abcdef";

/// The text " 0xNN," of every byte value, padded to eight bytes so that a
/// value is stored with one unaligned 8-byte copy (the next value then
/// overwrites the padding).  Entry 256 + v is the first value of a line,
/// "\n  0xNN,", which fills all eight bytes.
struct ValueTable {
  char text[512][8];
};

constexpr ValueTable makeValueTable() {
  ValueTable table{};
  for (unsigned v = 0; v < 256; ++v) {
    const char hi = kHexDigits[v >> 4];
    const char lo = kHexDigits[v & 15];
    const char inner[8] = {' ', '0', 'x', hi, lo, ',', ' ', ' '};
    const char first[8] = {'\n', ' ', ' ', '0', 'x', hi, lo, ','};
    for (int i = 0; i < 8; ++i) {
      table.text[v][i] = inner[i];
      table.text[256 + v][i] = first[i];
    }
  }
  return table;
}
constexpr ValueTable kValueText = makeValueTable();

/// Each byte as it stands in a string literal, padded to four characters,
/// and its length: printable ASCII as itself; the quote, the backslash and
/// "?" (which could begin a trigraph) with a backslash; everything else as a
/// three-digit octal escape, which cannot take in a digit after it.
struct StringTable {
  char text[256][4];
  unsigned char length[256];
};

constexpr StringTable makeStringTable() {
  StringTable table{};
  for (unsigned v = 0; v < 256; ++v) {
    char *t = table.text[v];
    if (v == '"' || v == '\\' || v == '?') {
      t[0] = '\\';
      t[1] = static_cast<char>(v);
      table.length[v] = 2;
    } else if (v >= 0x20 && v < 0x7f) {
      t[0] = static_cast<char>(v);
      table.length[v] = 1;
    } else {
      t[0] = '\\';
      t[1] = static_cast<char>('0' + (v >> 6));
      t[2] = static_cast<char>('0' + ((v >> 3) & 7));
      t[3] = static_cast<char>('0' + (v & 7));
      table.length[v] = 4;
    }
  }
  return table;
}
constexpr StringTable kStringText = makeStringTable();

/// Copies the eight bytes of a table entry to `out`.
void store8(char *out, const char *text) {
  std::memcpy(out, text, 8);
}

#if defined(__x86_64__) && !defined(TREEPACK_PLAIN_FORMAT)
/// The pieces of the SSSE3 line formatter.  A line is five 16-byte blocks
/// (80 characters, of which the last 6 are overwritten by the next line).
/// The twelve bytes' hexadecimal digits, high then low, form 24 characters:
/// the first 16 in one register, the rest in another.  Each block is the
/// line's fixed text OR the digits shuffled into place from both registers.
struct LineBlocks {
  alignas(16) unsigned char text[5][16];   // fixed characters, 0 at digits
  alignas(16) unsigned char fromA[5][16];  // shuffle of digits 0-15, 0x80: none
  alignas(16) unsigned char fromB[5][16];  // shuffle of digits 16-23
};

constexpr LineBlocks makeLineBlocks() {
  LineBlocks b{};
  for (size_t q = 0; q < 80; ++q) {
    const size_t block = q / 16;
    const size_t j = q % 16;
    unsigned char fixed = 0;
    int digit = -1;  // index into the 24 digits
    if (q < 2) {
      fixed = q == 0 ? '\n' : ' ';
    } else if (q < kLineText) {
      const size_t value = (q - 2) / 6;
      const size_t at = (q - 2) % 6;
      constexpr char shape[] = " 0x??,";
      if (at == 3 || at == 4)
        digit = static_cast<int>(2 * value + (at - 3));
      else
        fixed = static_cast<unsigned char>(shape[at]);
    }
    b.text[block][j] = fixed;
    b.fromA[block][j] = digit >= 0 && digit < 16 ? static_cast<unsigned char>(digit) : 0x80;
    b.fromB[block][j] = digit >= 16 ? static_cast<unsigned char>(digit - 16) : 0x80;
  }
  return b;
}
constexpr LineBlocks kLineBlocks = makeLineBlocks();

/// The line formatter for processors with SSSE3: a handful of shuffles per
/// line instead of twelve table copies.
__attribute__((target("ssse3"))) void formatLinesSsse3(const unsigned char *p, size_t lines,
                                                       char *out) {
  const __m128i digits = _mm_loadu_si128(reinterpret_cast<const __m128i *>(kHexDigits));
  const __m128i nibble = _mm_set1_epi8(0x0f);
  auto block = [](const unsigned char(*rows)[16], size_t i) {
    return _mm_load_si128(reinterpret_cast<const __m128i *>(rows[i]));
  };
  for (size_t line = 0; line < lines; ++line) {
    // Exactly the line's twelve bytes are read: 8, then 4.
    uint32_t last4;
    std::memcpy(&last4, p + 8, 4);
    const __m128i bytes = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)),
                                             _mm_cvtsi32_si128(static_cast<int>(last4)));
    const __m128i high = _mm_shuffle_epi8(digits, _mm_and_si128(_mm_srli_epi16(bytes, 4), nibble));
    const __m128i low = _mm_shuffle_epi8(digits, _mm_and_si128(bytes, nibble));
    const __m128i a = _mm_unpacklo_epi8(high, low);  // digits of bytes 0-7
    const __m128i b = _mm_unpackhi_epi8(high, low);  // digits of bytes 8-11
    for (size_t i = 0; i < 5; ++i) {
      __m128i v = block(kLineBlocks.text, i);
      if (i < 4) v = _mm_or_si128(v, _mm_shuffle_epi8(a, block(kLineBlocks.fromA, i)));
      if (i >= 3) v = _mm_or_si128(v, _mm_shuffle_epi8(b, block(kLineBlocks.fromB, i)));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * i), v);
    }
    out += kLineText;
    p += 12;
  }
}
#endif

/// The line break inside the string form: the end of one literal line and
/// the start of the next.
constexpr char kNextLine[5] = {'"', '\n', ' ', ' ', '"'};

#if defined(__x86_64__) && !defined(TREEPACK_PLAIN_FORMAT)
/// For the SSSE3 string formatter: a group of four bytes, each as its
/// escape in four characters (padded), is packed to its escapes' real
/// lengths by one shuffle, picked by the four bytes' kinds (two bits each:
/// 0 itself, 1 a backslash and itself, 2 an octal escape).
struct PackTable {
  alignas(16) unsigned char shuffle[256][16];
};

constexpr PackTable makePackTable() {
  PackTable t{};
  for (unsigned code = 0; code < 256; ++code) {
    size_t k = 0;
    for (unsigned i = 0; i < 4; ++i) {
      const unsigned kind = (code >> (2 * i)) & 3;
      const unsigned length = kind == 0 ? 1 : kind == 1 ? 2 : 4;
      for (unsigned c = 0; c < length && kind < 3; ++c)
        t.shuffle[code][k++] = static_cast<unsigned char>(4 * i + c);
    }
    while (k < 16) t.shuffle[code][k++] = 0x80;
  }
  return t;
}
constexpr PackTable kPackTable = makePackTable();

/// Stores a group's four escapes (`slots`, of the kinds `code`) packed to
/// their lengths at `to`.
__attribute__((target("ssse3"), always_inline)) inline void packGroup(__m128i slots, int code,
                                                                      char *to) {
  const __m128i shuffle =
      _mm_load_si128(reinterpret_cast<const __m128i *>(kPackTable.shuffle[code]));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(to), _mm_shuffle_epi8(slots, shuffle));
}

/// One block of the SSSE3 string formatter: the `m` (1-16) bytes at `p`,
/// each byte's kind and length found by comparisons, the line's room
/// checked once against the lengths' running sums; returns the characters
/// written at `out`.
__attribute__((target("ssse3"), always_inline)) inline size_t formatBlockSsse3(
    const unsigned char *p, size_t m, size_t &column, char *out) {
  const __m128i space = _mm_set1_epi8(0x1f);
  const __m128i del = _mm_set1_epi8(0x7f);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i question = _mm_set1_epi8('?');
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i one = _mm_set1_epi8(1);
  const __m128i three = _mm_set1_epi8(3);
  const __m128i seven = _mm_set1_epi8(7);
  const __m128i two = _mm_set1_epi8(2);
  const __m128i four = _mm_set1_epi8(4);
  const __m128i weights = _mm_set1_epi32(0x40100401);  // 1, 4, 16, 64 a group
  const __m128i ones16 = _mm_set1_epi16(1);
  __m128i v;
  if (m == 16) {
    v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  } else {
    alignas(16) unsigned char last[16] = {};
    std::memcpy(last, p, m);
    v = _mm_load_si128(reinterpret_cast<const __m128i *>(last));
  }
  // Printable ASCII is 0x20-0x7e; as signed bytes those above 0x7f are
  // negative and fall out with the first comparison.
  const __m128i printable = _mm_and_si128(_mm_cmpgt_epi8(v, space), _mm_cmplt_epi8(v, del));
  const __m128i special =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                   _mm_cmpeq_epi8(v, question));
  const __m128i plain = _mm_andnot_si128(special, printable);
  // 1, 2 or 4: one bit each.
  const __m128i length =
      _mm_or_si128(_mm_or_si128(_mm_and_si128(plain, one), _mm_and_si128(special, two)),
                   _mm_andnot_si128(printable, four));
  const __m128i kind = _mm_or_si128(_mm_and_si128(special, one), _mm_andnot_si128(printable, two));
  // The four characters of each byte's escape, as four planes.
  const __m128i high = _mm_or_si128(zero, _mm_and_si128(_mm_srli_epi16(v, 6), three));
  const __m128i middle = _mm_or_si128(zero, _mm_and_si128(_mm_srli_epi16(v, 3), seven));
  const __m128i low = _mm_or_si128(zero, _mm_and_si128(v, seven));
  const __m128i c0 = _mm_or_si128(_mm_and_si128(plain, v), _mm_andnot_si128(plain, backslash));
  const __m128i c1 = _mm_or_si128(_mm_and_si128(special, v), _mm_andnot_si128(special, high));
  const __m128i c01lo = _mm_unpacklo_epi8(c0, c1), c01hi = _mm_unpackhi_epi8(c0, c1);
  const __m128i c23lo = _mm_unpacklo_epi8(middle, low), c23hi = _mm_unpackhi_epi8(middle, low);
  const __m128i slots[4] = {_mm_unpacklo_epi16(c01lo, c23lo), _mm_unpackhi_epi16(c01lo, c23lo),
                            _mm_unpacklo_epi16(c01hi, c23hi), _mm_unpackhi_epi16(c01hi, c23hi)};
  const __m128i codes = _mm_madd_epi16(_mm_maddubs_epi16(kind, weights), ones16);
  // The lengths' running sums: where each byte's escape ends (at most
  // 64, so adding with saturation never saturates).
  __m128i sum = _mm_adds_epu8(length, _mm_slli_si128(length, 1));
  sum = _mm_adds_epu8(sum, _mm_slli_si128(sum, 2));
  sum = _mm_adds_epu8(sum, _mm_slli_si128(sum, 4));
  sum = _mm_adds_epu8(sum, _mm_slli_si128(sum, 8));
  // Where each byte's escape starts: starts[i] for byte i, and starts[m]
  // where the block ends.
  alignas(16) unsigned char starts[32] = {};
  _mm_storeu_si128(reinterpret_cast<__m128i *>(starts + 1), sum);
  // Each group packed to its escapes' lengths, at the start of its first
  // byte's escape (the group offsets are the sums' bytes 3, 7 and 11).
  packGroup(slots[0], _mm_cvtsi128_si32(codes), out);
  packGroup(slots[1], _mm_extract_epi16(codes, 2), out + (_mm_extract_epi16(sum, 1) >> 8));
  packGroup(slots[2], _mm_extract_epi16(codes, 4), out + (_mm_extract_epi16(sum, 3) >> 8));
  packGroup(slots[3], _mm_extract_epi16(codes, 6), out + (_mm_extract_epi16(sum, 5) >> 8));
  // Where the line ends: before the first escape that does not fit, if
  // any; the rest of the block then moves to the next line, behind the
  // line break.  Done without a branch (lines end at no regular place):
  // where the block fits, the same steps move nothing.
  const size_t room = kStringLine - column;
  const auto over = static_cast<unsigned>(_mm_movemask_epi8(
                        _mm_cmpgt_epi8(sum, _mm_set1_epi8(static_cast<char>(room))))) |
                    (1U << m);
  const auto fit = static_cast<unsigned>(__builtin_ctz(over));
  const size_t total = starts[m];
  const size_t used = starts[fit];  // total where all fit
  const auto broken = static_cast<size_t>(fit < m);
  __m128i rest[4];
  for (size_t i = 0; i < 4; ++i)
    rest[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(out + used + 16 * i));
  std::memcpy(out + used, kNextLine, sizeof kNextLine);
  for (size_t i = 0; i < 4; ++i)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + used + broken * sizeof kNextLine + 16 * i),
                     rest[i]);
  column = column + total - broken * (column + used);
  return total + broken * sizeof kNextLine;
}

/// The string formatter for processors with SSSE3: sixteen bytes at a time.
__attribute__((target("ssse3"))) size_t formatStringsSsse3(const unsigned char *p, size_t n,
                                                           size_t &column, char *out) {
  // The column in a local of its own: the stores of characters cannot then
  // change it, as far as the compiler knows, and it stays in a register.
  size_t at = column;
  size_t k = 0;
  for (; n >= 16; p += 16, n -= 16) k += formatBlockSsse3(p, 16, at, out + k);
  if (n > 0) k += formatBlockSsse3(p, n, at, out + k);
  column = at;
  return k;
}
#endif

#if defined(__x86_64__) && !defined(TREEPACK_PLAIN_FORMAT)
/// The instructions of the AVX-512 string formatter.
#define TREEPACK_AVX512 "avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt"

/// For the AVX-512 string formatter, over the 64 characters of a block of
/// sixteen bytes, each byte's escape in four (4 * i + c for character c of
/// byte i): where the character comes from in the block's four planes of
/// sixteen, which of the four it is, and for each of the four blocks of a
/// group of 64 bytes, which byte it belongs to; and 0-63, each 5 less
/// (the line break's length) and 59 more, for the permutations that put the
/// line break in.
struct SlotTable {
  alignas(64) unsigned char interleave[64];
  alignas(64) unsigned char slot[64];
  alignas(64) unsigned char byte[4][64];
  alignas(64) unsigned char iota[64];
  alignas(64) unsigned char back[64];
  alignas(64) unsigned char pushed[64];
};

constexpr SlotTable makeSlotTable() {
  SlotTable t{};
  for (unsigned i = 0; i < 64; ++i) {
    t.interleave[i] = static_cast<unsigned char>(16 * (i % 4) + i / 4);
    t.slot[i] = static_cast<unsigned char>(i % 4);
    for (unsigned b = 0; b < 4; ++b) t.byte[b][i] = static_cast<unsigned char>(16 * b + i / 4);
    t.iota[i] = static_cast<unsigned char>(i);
    t.back[i] = static_cast<unsigned char>(i - sizeof kNextLine);
    t.pushed[i] = static_cast<unsigned char>(i + 64 - sizeof kNextLine);
  }
  return t;
}
constexpr SlotTable kSlotTable = makeSlotTable();

/// The 64 bytes of a table of kSlotTable.
__attribute__((target(TREEPACK_AVX512), always_inline)) inline __m512i load(
    const unsigned char *table) {
  return _mm512_load_si512(reinterpret_cast<const void *>(table));
}

/// The bytes of `table` at the indices `index` (its zero-masked form, which
/// gcc 12 compiles without a warning).
__attribute__((target(TREEPACK_AVX512), always_inline)) inline __m512i permute(__m512i index,
                                                                               __m512i table) {
  return _mm512_maskz_permutexvar_epi8(~__mmask64{0}, index, table);
}

/// The 128-bit lanes `kLanes` picks from `a` (the low two) and `b` (the
/// high two); the zero-masked form, which gcc 12 compiles without a warning.
template <int kLanes>
__attribute__((target(TREEPACK_AVX512), always_inline)) inline __m512i shuffleLanes(__m512i a,
                                                                                    __m512i b) {
  return _mm512_maskz_shuffle_i64x2(0xff, a, b, kLanes);
}

/// One block of sixteen bytes of the AVX-512 string formatter, of which the
/// first `m` count: `planes` holds its escapes' four characters as four
/// planes of sixteen, `lengths` each byte's length at the place of each of
/// its four characters.  The escapes are packed to their lengths by one
/// compress; the line's end is the byte whose escape holds the character at
/// the line's room (found among the characters' bits by pdep), and the line
/// break goes in by one permutation.  Returns the characters written at
/// `out`; writes 128 there.  `next` holds the line break.
__attribute__((target(TREEPACK_AVX512), always_inline)) inline size_t formatBlockAvx512(
    __m512i planes, __m512i lengths, size_t m, size_t &column, char *out, __m512i next) {
  const __m512i slots = permute(load(kSlotTable.interleave), planes);
  __mmask64 used = _mm512_cmpgt_epu8_mask(lengths, load(kSlotTable.slot));
  if (m < 16) used &= (uint64_t{1} << (4 * m)) - 1;
  const __m512i text = _mm512_maskz_compress_epi8(used, slots);
  const auto total = static_cast<size_t>(_mm_popcnt_u64(used));
  // Where the line ends: before the byte whose escape holds the character
  // at the line's room, if the block has one there (then the rest of the
  // block moves behind the line break).  Without a branch: where the block
  // fits, the same steps move nothing.  (A room of 64 or more is never
  // broken: the shift by room % 64 is then of no account, and so is tzcnt's
  // 64 where no bit is set.)
  const size_t room = kStringLine - column;
  const auto broken = static_cast<size_t>(total > room);
  const uint64_t at = _pdep_u64(uint64_t{1} << (room & 63), used);
  const uint64_t before = (uint64_t{1} << (_tzcnt_u64(at) & 60)) - 1;
  // The characters kept on the line: 64 (all) where the block fits.
  const auto keptBroken = static_cast<size_t>(_mm_popcnt_u64(used & before));
  const size_t kept = keptBroken + ((broken - 1) & (64 - keptBroken));
  // The characters as they go out: those of the line, the line break, then
  // the rest, five places later.
  const __m512i iota = load(kSlotTable.iota);
  const __mmask64 line = _mm512_cmplt_epu8_mask(iota, _mm512_set1_epi8(static_cast<char>(kept)));
  const __mmask64 upToRest =
      _mm512_cmplt_epu8_mask(iota, _mm512_set1_epi8(static_cast<char>(kept + sizeof kNextLine)));
  __m512i from = load(kSlotTable.back);
  from = _mm512_mask_add_epi8(from, upToRest, iota, _mm512_set1_epi8(static_cast<char>(64 - kept)));
  from = _mm512_mask_mov_epi8(from, line, iota);
  _mm512_storeu_si512(reinterpret_cast<void *>(out), _mm512_permutex2var_epi8(text, from, next));
  // Characters 64-68, where the line break pushed the block past 64: the
  // line break's end, then the rest.
  const __m512i pushed = load(kSlotTable.pushed);
  const __m512i tail = _mm512_permutex2var_epi8(
      text,
      _mm512_mask_add_epi8(
          pushed, _mm512_cmplt_epu8_mask(pushed, _mm512_set1_epi8(static_cast<char>(kept))), iota,
          _mm512_set1_epi8(static_cast<char>(128 - kept))),
      next);
  _mm512_storeu_si512(reinterpret_cast<void *>(out + 64), tail);
  column = column + total - broken * (column + kept);
  return total + broken * sizeof kNextLine;
}

/// A group of the AVX-512 string formatter: the `m` (1-64) bytes at `p`,
/// each byte's kind, length and escape found for all 64 at once, then
/// written a block of sixteen at a time.  Returns the characters written at
/// `out`.
__attribute__((target(TREEPACK_AVX512), always_inline)) inline size_t formatGroupAvx512(
    const unsigned char *p, size_t m, size_t &column, char *out, __m512i next) {
  const __m512i v = m == 64 ? _mm512_loadu_si512(reinterpret_cast<const void *>(p))
                            : _mm512_maskz_loadu_epi8(_bzhi_u64(~uint64_t{0}, m), p);
  // Printable ASCII is 0x20-0x7e; as signed bytes those above 0x7f are
  // negative and fall out with the first comparison.
  const __mmask64 printable = _mm512_cmpgt_epi8_mask(v, _mm512_set1_epi8(0x1f)) &
                              _mm512_cmplt_epi8_mask(v, _mm512_set1_epi8(0x7f));
  const __mmask64 special = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"')) |
                            _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\')) |
                            _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('?'));
  const __mmask64 plain = printable & ~special;
  const __mmask64 octal = ~printable;
  const __m512i zero = _mm512_set1_epi8('0');
  // The four characters of each byte's escape, as four planes.
  const __m512i c0 = _mm512_mask_mov_epi8(_mm512_set1_epi8('\\'), plain, v);
  const __m512i high =
      _mm512_or_si512(zero, _mm512_and_si512(_mm512_srli_epi16(v, 6), _mm512_set1_epi8(3)));
  const __m512i c1 = _mm512_mask_mov_epi8(high, special, v);
  const __m512i c2 =
      _mm512_or_si512(zero, _mm512_and_si512(_mm512_srli_epi16(v, 3), _mm512_set1_epi8(7)));
  const __m512i c3 = _mm512_or_si512(zero, _mm512_and_si512(v, _mm512_set1_epi8(7)));
  // 1, 2 or 4 characters a byte.
  __m512i length = _mm512_mask_mov_epi8(_mm512_set1_epi8(1), special, _mm512_set1_epi8(2));
  length = _mm512_mask_mov_epi8(length, octal, _mm512_set1_epi8(4));
  // Each block's four planes side by side: the planes' 128-bit lanes
  // transposed.
  const __m512i c01lo = shuffleLanes<0x44>(c0, c1);  // c0 blocks 0-1, c1 blocks 0-1
  const __m512i c01hi = shuffleLanes<0xee>(c0, c1);  // blocks 2-3
  const __m512i c23lo = shuffleLanes<0x44>(c2, c3);
  const __m512i c23hi = shuffleLanes<0xee>(c2, c3);
  const __m512i blocks[4] = {shuffleLanes<0x88>(c01lo, c23lo), shuffleLanes<0xdd>(c01lo, c23lo),
                             shuffleLanes<0x88>(c01hi, c23hi), shuffleLanes<0xdd>(c01hi, c23hi)};
  size_t k = 0;
  for (size_t b = 0; b < 4 && 16 * b < m; ++b) {
    const size_t left = m - 16 * b;
    k += formatBlockAvx512(blocks[b], permute(load(kSlotTable.byte[b]), length),
                           left < 16 ? left : 16, column, out + k, next);
  }
  return k;
}

/// The string formatter for processors with AVX-512 (VBMI2): 64 bytes at a
/// time.
__attribute__((target(TREEPACK_AVX512))) size_t formatStringsAvx512(const unsigned char *p,
                                                                    size_t n, size_t &column,
                                                                    char *out) {
  // The line break, for the permutations.
  const __m512i next =
      _mm512_zextsi128_si512(_mm_maskz_loadu_epi8((1U << sizeof kNextLine) - 1, kNextLine));
  size_t at = column;
  size_t k = 0;
  for (; n >= 64; p += 64, n -= 64) k += formatGroupAvx512(p, 64, at, out + k, next);
  if (n > 0) k += formatGroupAvx512(p, n, at, out + k, next);
  column = at;
  return k;
}

/// True if this processor runs formatStringsAvx512.
bool hasAvx512Strings() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
         __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
}
#endif

}  // namespace

/// Writes `n` bytes of the image in the string form.  The first byte after
/// the header or a comment line opens a literal on a new line; the
/// formatter ends a line and opens the next where an escape would not fit.
void ValueText::writeStrings(const unsigned char *p, size_t n) {
  static const StringFormatter formatStrings = pickStringFormatter();
  // A byte takes at most 4 characters, and a line break 5 more after at
  // least 69; 5 a byte is room enough.
  constexpr size_t kPerByte = 5;
  constexpr size_t kOpen = 4;
  while (n > 0 && !out_.failed()) {
    out_.reserve(kOpen + kStringSlack + kPerByte * 1024);
    char *out = out_.tail();
    size_t k = 0;
    if (!position_.literal) {
      static const char open_literal[kOpen] = {'\n', ' ', ' ', '"'};
      std::memcpy(out, open_literal, sizeof open_literal);
      k = kOpen;
      position_.literal = true;
      position_.column = 0;
    }
    size_t take = (out_.room() - k - kStringSlack) / kPerByte;
    if (take > n) take = n;
    k += formatStrings(p, take, position_.column, out + k);
    out_.commit(k);
    p += take;
    n -= take;
  }
}

TextPosition ValueText::position() const {
  TextPosition now = position_;
  now.output = out_.position();
  return now;
}

void ValueText::restore(const TextPosition &saved) {
  out_.rollback(saved.output);
  position_ = saved;
}

void formatLinesPlain(const unsigned char *p, size_t lines, char *out) {
  for (size_t line = 0; line < lines; ++line) {
    store8(out, kValueText.text[256 + p[0]]);
    for (size_t i = 1; i < 12; ++i) store8(out + 2 + 6 * i, kValueText.text[p[i]]);
    out += kLineText;
    p += 12;
  }
}

LineFormatter pickLineFormatter() {
#if defined(__x86_64__) && !defined(TREEPACK_PLAIN_FORMAT)
  if (__builtin_cpu_supports("ssse3")) return formatLinesSsse3;
#endif
  return formatLinesPlain;
}

size_t formatStringsPlain(const unsigned char *p, size_t n, size_t &column, char *out) {
  size_t k = 0;
  while (n > 0) {
    // As many bytes as fit even if each takes four characters go without
    // a check; the line's last few are checked one by one.
    size_t sure = (kStringLine - column) / 4;
    if (sure > n) sure = n;
    for (const unsigned char *stop = p + sure; p < stop; ++p) {
      std::memcpy(out + k, kStringText.text[*p], 4);
      k += kStringText.length[*p];
      column += kStringText.length[*p];
    }
    n -= sure;
    if (n == 0) break;
    const size_t len = kStringText.length[*p];
    if (column + len > kStringLine) {
      std::memcpy(out + k, kNextLine, sizeof kNextLine);
      k += sizeof kNextLine;
      column = 0;
      continue;
    }
    std::memcpy(out + k, kStringText.text[*p], 4);
    k += len;
    column += len;
    ++p;
    --n;
  }
  return k;
}

StringFormatter pickStringFormatter() {
#if defined(__x86_64__) && !defined(TREEPACK_PLAIN_FORMAT)
  if (hasAvx512Strings()) return formatStringsAvx512;
  if (__builtin_cpu_supports("ssse3")) return formatStringsSsse3;
#endif
  return formatStringsPlain;
}

size_t stringFormatters(NamedStringFormatter *to) {
  size_t n = 0;
#if defined(__x86_64__) && !defined(TREEPACK_PLAIN_FORMAT)
  if (hasAvx512Strings()) to[n++] = {"AVX-512", formatStringsAvx512};
  if (__builtin_cpu_supports("ssse3")) to[n++] = {"SSSE3", formatStringsSsse3};
#endif
  to[n++] = {"portable", formatStringsPlain};
  return n;
}

void ValueText::endLiteral() {
  if (position_.literal) out_.put("\"", 1);
  position_.literal = false;
}

void ValueText::writeByte(int value) {
  if (strings_) {
    const auto byte = static_cast<unsigned char>(value);
    writeStrings(&byte, 1);
    return;
  }
  out_.reserve(16);
  char *out = out_.tail();
  size_t n = 0;
  if (position_.counter % 12 == 0) {
    out[n++] = '\n';
    out[n++] = ' ';
  }
  store8(out + n, kValueText.text[value & 0xFF]);
  out_.commit(n + 6);
  ++position_.counter;
}

/// Writes `n` bytes of the image as writeByte would, formatting whole lines
/// of twelve values at once straight into the output buffer.
void ValueText::writeBytes(const unsigned char *p, size_t n) {
  static const LineFormatter formatLines = pickLineFormatter();
  if (strings_) return writeStrings(p, n);
  while (n > 0 && !out_.failed()) {
    if (position_.counter % 12 != 0 || n < 12) {
      writeByte(*p++);
      --n;
      continue;
    }
    size_t lines = n / 12;
    const size_t room = out_.room();
    size_t fit = room < kLineSlack ? 0 : (room - kLineSlack) / kLineText;
    if (fit == 0) {
      out_.flush();
      continue;
    }
    if (lines > fit) lines = fit;
    formatLines(p, lines, out_.tail());
    p += lines * 12;
    out_.commit(lines * kLineText);
    position_.counter += static_cast<int64_t>(lines * 12);
    n -= lines * 12;
  }
}

std::string commentName(const char *name) {
  std::string text;
  for (size_t i = 0; name[i] != '\0'; ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    bool nearStar = c == '/' && ((i > 0 && name[i - 1] == '*') || name[i + 1] == '*');
    if (c == '\\') {
      text += "\\\\";
    } else if (c < 0x20 || c > 0x7e || nearStar) {
      text += "\\x";
      text += kHexDigits[c >> 4];
      text += kHexDigits[c & 15];
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}
