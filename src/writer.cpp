// The writer: every record and end pair as the array's text, twelve values
// to a line.
//
// A record is the magic 0xFA 0xF3, the stored name and its zero byte, the
// size as four big-endian bytes and the contents.  An end pair (two zero
// bytes) follows the items of every directory the walk opened, and the
// closing pair ends the array.  Every byte is printed as " 0xNN,"; the
// README's "Output format" is the full description.
#include "writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "output.h"
#include "run.h"

#if defined(TREEPACK_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#endif

namespace {

/// Largest piece of a file read at once; smaller files are read whole.  Small
/// enough to stay in the cache beside the output buffer while it is formatted.
constexpr size_t kReadChunkSize = 64 << 10;

/// The magic that begins every record.
constexpr unsigned char file_header[2] = {0xFA, 0xF3};

/// The text that ends the array: the closing pair, "};" and a line feed.
constexpr char closing_text[] = " 0x00, 0x00\n\n};\n";

/// The lowercase hexadecimal digits.
constexpr char hex_digits[] = "0123456789abcdef";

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
    const char hi = hex_digits[v >> 4];
    const char lo = hex_digits[v & 15];
    const char inner[8] = {' ', '0', 'x', hi, lo, ',', ' ', ' '};
    const char first[8] = {'\n', ' ', ' ', '0', 'x', hi, lo, ','};
    for (int i = 0; i < 8; ++i) {
      table.text[v][i] = inner[i];
      table.text[256 + v][i] = first[i];
    }
  }
  return table;
}
constexpr ValueTable value_text = makeValueTable();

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
constexpr StringTable string_text = makeStringTable();

/// Copies the eight bytes of a table entry to `out`.
inline void store8(char *out, const char *text) {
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
constexpr LineBlocks line_blocks = makeLineBlocks();

/// The line formatter for processors with SSSE3: a handful of shuffles per
/// line instead of twelve table copies.
__attribute__((target("ssse3"))) void formatLinesSsse3(const unsigned char *p, size_t lines,
                                                       char *out) {
  const __m128i digits = _mm_loadu_si128(reinterpret_cast<const __m128i *>(hex_digits));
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
      __m128i v = block(line_blocks.text, i);
      if (i < 4) v = _mm_or_si128(v, _mm_shuffle_epi8(a, block(line_blocks.fromA, i)));
      if (i >= 3) v = _mm_or_si128(v, _mm_shuffle_epi8(b, block(line_blocks.fromB, i)));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * i), v);
    }
    out += kLineText;
    p += 12;
  }
}
#endif

/// Reads up to `n` bytes, retrying interrupted and partial reads; returns the
/// count read (short only at the end of the file) or -1 with errno set.
ssize_t readFull(int fd, unsigned char *buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

/// Why an entry of type `mode` is not read as a file: EISDIR for a
/// directory, ENXIO for a FIFO, socket or device; 0 for a regular file.
int notPackable(mode_t mode) {
  if (S_ISDIR(mode)) return EISDIR;
  return S_ISREG(mode) ? 0 : ENXIO;
}

}  // namespace

void reportUnreadable(const char *fullpath, int err) {
  printf("Error reading %s (%d)\n", fullpath, err);
}

/// Bytes written since the current record began; it places the line breaks.
/// Wider than int, as a record of a 2 GiB file with a long name exceeds it.
static int64_t counter = 0;

/// 1 once the header has been written.
static int hdr = 0;

/// How the image is written.
static WriterOptions options;

/// In the string form: whether a literal is open on the current line, and
/// how many characters of contents that line holds.
static bool literal = false;
static size_t column = 0;

void configureWriter(const WriterOptions &chosen) {
  options = chosen;
}

bool canCompress() {
#if defined(TREEPACK_HAVE_LIBDEFLATE)
  return true;
#else
  return false;
#endif
}

#if defined(TREEPACK_HAVE_LIBDEFLATE)
/// The compressor, made on first use: level 12, libdeflate's best.  Its
/// gzip header has no time stamp and no name, so the same bytes always give
/// the same stream.
struct CompressorFree {
  void operator()(libdeflate_compressor *c) const { libdeflate_free_compressor(c); }
};
static std::unique_ptr<libdeflate_compressor, CompressorFree> compressor;
#endif

void formatLinesPlain(const unsigned char *p, size_t lines, char *out) {
  for (size_t line = 0; line < lines; ++line) {
    store8(out, value_text.text[256 + p[0]]);
    for (size_t i = 1; i < 12; ++i) store8(out + 2 + 6 * i, value_text.text[p[i]]);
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

void writeHeader() {
  static const char comment[] = "/*\n * filedata.c\n */\n\n";
  static const char constant[] = "const ";
  static const char array[] = "unsigned char filedata[]={";
  outfile->put(comment, sizeof comment - 1);
  if (options.constant) outfile->put(constant, sizeof constant - 1);
  outfile->put(array, sizeof array - 1);
}

/// Writes `n` bytes of the image in the string form.  The first byte after
/// the header or a comment line opens a literal on a new line; a line whose
/// next escape would not fit is ended and another one opened.
static void writeStrings(const unsigned char *p, size_t n) {
  constexpr size_t kLineEnd = 5;  // "\"\n  \"" between two lines
  while (n > 0 && !outfile->failed()) {
    outfile->reserve(kStringLine + 2 * kLineEnd + 4);
    char *out = outfile->tail();
    size_t k = 0;
    if (!literal) {
      static const char open_literal[4] = {'\n', ' ', ' ', '"'};
      std::memcpy(out, open_literal, sizeof open_literal);
      k = 4;
      literal = true;
      column = 0;
    }
    while (n > 0) {
      // As many bytes as fit even if each takes four characters go without
      // a check; the line's last few are checked one by one.
      size_t sure = (kStringLine - column) / 4;
      if (sure > n) sure = n;
      for (const unsigned char *stop = p + sure; p < stop; ++p) {
        std::memcpy(out + k, string_text.text[*p], 4);
        k += string_text.length[*p];
        column += string_text.length[*p];
      }
      n -= sure;
      if (n == 0) break;
      const unsigned char v = *p;
      const size_t len = string_text.length[v];
      if (column + len > kStringLine) {
        static const char next_line[kLineEnd] = {'"', '\n', ' ', ' ', '"'};
        std::memcpy(out + k, next_line, kLineEnd);
        k += kLineEnd;
        column = 0;
        break;
      }
      std::memcpy(out + k, string_text.text[v], 4);
      k += len;
      column += len;
      ++p;
      --n;
    }
    outfile->commit(k);
  }
}

/// Ends the open literal, if any, before a comment line or the array's end.
static void endLiteral() {
  if (literal) outfile->put("\"", 1);
  literal = false;
}

void writeByte(int value) {
  if (options.strings) {
    const auto byte = static_cast<unsigned char>(value);
    writeStrings(&byte, 1);
    return;
  }
  outfile->reserve(16);
  char *out = outfile->tail();
  size_t n = 0;
  if (counter % 12 == 0) {
    out[n++] = '\n';
    out[n++] = ' ';
  }
  store8(out + n, value_text.text[value & 0xFF]);
  outfile->commit(n + 6);
  ++counter;
}

/// Writes `n` bytes of the image as writeByte would, formatting whole lines
/// of twelve values at once straight into the output buffer.
static void writeBytes(const unsigned char *p, size_t n) {
  static const LineFormatter formatLines = pickLineFormatter();
  if (options.strings) return writeStrings(p, n);
  while (n > 0 && !outfile->failed()) {
    if (counter % 12 != 0 || n < 12) {
      writeByte(*p++);
      --n;
      continue;
    }
    size_t lines = n / 12;
    const size_t room = outfile->room();
    size_t fit = room < kLineSlack ? 0 : (room - kLineSlack) / kLineText;
    if (fit == 0) {
      outfile->flush();
      continue;
    }
    if (lines > fit) lines = fit;
    formatLines(p, lines, outfile->tail());
    p += lines * 12;
    outfile->commit(lines * kLineText);
    counter += static_cast<int64_t>(lines * 12);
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
      text += hex_digits[c >> 4];
      text += hex_digits[c & 15];
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}

/// Writes the comment line of a record of `size` bytes under `storedname`,
/// and the record up to its contents: magic, name, size.
static void writeRecordHead(const char *storedname, size_t size) {
  endLiteral();
  std::string comment =
      "\n\n  /* File: " + commentName(storedname) + ", size " + std::to_string(size) + " */\n";
  outfile->put(comment.data(), comment.size());
  counter = 0;
  std::string head(reinterpret_cast<const char *>(file_header), sizeof file_header);
  head.append(storedname, std::strlen(storedname) + 1);
  const auto size32 = static_cast<uint32_t>(size);
  for (int shift = 24; shift >= 0; shift -= 8) head += static_cast<char>((size32 >> shift) & 0xFF);
  writeBytes(reinterpret_cast<const unsigned char *>(head.data()), head.size());
}

/// Writes the record of the `size` bytes at `data` under `storedname`.
static void writeRecord(const char *storedname, const unsigned char *data, size_t size) {
  writeRecordHead(storedname, size);
  writeBytes(data, size);
}

/// Packs the whole file open as `in`, of `total` bytes, gzip-compressed as
/// "<storedname>.gz" if that saves at least 1/8, else as it is.  The file and
/// its compressed form are held in memory, at most 1 7/8 times its size.
static void writeCompressed(int in, const char *fullpath, const char *storedname, size_t total) {
#if defined(TREEPACK_HAVE_LIBDEFLATE)
  std::unique_ptr<unsigned char[]> data(new (std::nothrow) unsigned char[total]);
  const size_t limit = total - total / 8;
  std::unique_ptr<unsigned char[]> packed(new (std::nothrow) unsigned char[limit + 1]);
  if (!data || !packed) return reportUnreadable(fullpath, ENOMEM);
  errno = 0;
  const ssize_t got = readFull(in, data.get(), total);
  if (got != static_cast<ssize_t>(total)) return reportUnreadable(fullpath, got < 0 ? errno : 0);
  if (!compressor) compressor.reset(libdeflate_alloc_compressor(12));
  if (!compressor) return reportUnreadable(fullpath, ENOMEM);
  // No room for more than 7/8 of the size: a file that does not shrink by
  // 1/8 does not fit, and is stored as it is.
  const size_t size = libdeflate_gzip_compress(compressor.get(), data.get(), total, packed.get(),
                                               total < 8 ? 0 : limit);
  if (size == 0) return writeRecord(storedname, data.get(), total);
  const std::string name = std::string(storedname) + ".gz";
  if (verbose != 0) printf("Stored %s, size %zu of %zu\n", name.c_str(), size, total);
  writeRecord(name.c_str(), packed.get(), size);
#else
  (void)in;
  (void)storedname;
  (void)total;
  reportUnreadable(fullpath, ENOTSUP);
#endif
}

/// Writes the header if it has not been written yet in this run.
static void headerOnce() {
  if (hdr == 0) {
    writeHeader();
    hdr = 1;
  }
}

void writeFile(int dirfd, const char *name, const char *fullpath, const char *storedname,
               const struct stat *status, bool compress) {
  headerOnce();
  if (fullpath == nullptr || storedname == nullptr || status == nullptr) {
    writeByte(0);
    writeByte(0);
    return;
  }

  // Only regular files are read: a FIFO would block the run and a device
  // would yield whatever it produces.  The status is of the link's target
  // where there is one; a link left as a link has no target the walk could
  // read, and opening it says why.  The open does not block and its result
  // is checked again, in case the entry changed since.
  const mode_t mode = status->st_mode;
  const int64_t size = status->st_size;
  if (!S_ISLNK(mode) && notPackable(mode) != 0)
    return reportUnreadable(fullpath, notPackable(mode));
  if (size > INT32_MAX) return reportUnreadable(fullpath, EFBIG);
  Fd in(openat(dirfd, name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return reportUnreadable(fullpath, errno);
  struct stat st {};
  if (fstat(in.get(), &st) != 0) return reportUnreadable(fullpath, errno);
  if (notPackable(st.st_mode) != 0) return reportUnreadable(fullpath, notPackable(st.st_mode));
  // A file replaced (renamed over) since the walk's status read: its size
  // and contents would come from two different files.
  if (!S_ISLNK(mode) && (st.st_dev != status->st_dev || st.st_ino != status->st_ino))
    return reportUnreadable(fullpath, EAGAIN);

  const auto total = static_cast<size_t>(size);
  if (compress && total > 0) return writeCompressed(in.get(), fullpath, storedname, total);
  const size_t chunk = total < kReadChunkSize ? total : kReadChunkSize;
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[chunk]);
  if (!buf) return reportUnreadable(fullpath, ENOMEM);

  // The first piece is read before anything is written, so a file that fits
  // in one piece is packed complete or not at all without touching the output.
  errno = 0;
  ssize_t got = readFull(in.get(), buf.get(), chunk);
  if (got != static_cast<ssize_t>(chunk)) return reportUnreadable(fullpath, got < 0 ? errno : 0);

  const uint64_t start = outfile->position();
  const int64_t savedCounter = counter;
  const bool savedLiteral = literal;
  const size_t savedColumn = column;
  writeRecordHead(storedname, total);
  writeBytes(buf.get(), chunk);

  // Larger files go on piece by piece; one that ends early is taken out of
  // the output again, also where part of its record was already flushed.
  size_t done = chunk;
  while (done < total && !outfile->failed()) {
    size_t want = total - done < chunk ? total - done : chunk;
    errno = 0;
    got = readFull(in.get(), buf.get(), want);
    if (got != static_cast<ssize_t>(want)) {
      int err = got < 0 ? errno : 0;
      outfile->rollback(start);
      counter = savedCounter;
      literal = savedLiteral;
      column = savedColumn;
      return reportUnreadable(fullpath, err);
    }
    writeBytes(buf.get(), want);
    done += want;
  }
}

void writeClosing() {
  headerOnce();
  if (!options.strings) return outfile->put(closing_text, sizeof closing_text - 1);
  // The closing pair is a zero byte and the literal's own terminator, so
  // that the array is exactly as long as the image.
  static const char end[] = "\n\n};\n";
  writeByte(0);
  endLiteral();
  outfile->put(end, sizeof end - 1);
}
