// treepack: packs a directory tree into "filedata.c", a C source file that
// defines the byte array `filedata` holding every file of the tree.
//
// The image is a sequence of items.  A record is the magic 0xFA 0xF3, the
// stored name and its zero byte, the size as four big-endian bytes and the
// contents.  An end pair (two zero bytes) follows the items of every
// directory the walk opened, and the closing pair ends the array.  Every byte
// is printed as " 0xNN," with twelve values to a line.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

/// Size of the output buffer; it is written out with one write(2) when full.
constexpr size_t kOutputBufferSize = 1 << 20;

/// Largest piece of a file read at once; smaller files are read whole.  Small
/// enough to stay in the cache beside the output buffer while it is formatted.
constexpr size_t kReadChunkSize = 64 << 10;

/// Characters of one full line of values: "\n " and twelve " 0xNN,".
constexpr size_t kLineText = 2 + 12 * 6;

/// Characters the line formatters may write past the last line they format
/// (each store is wider than the text it leaves behind).
constexpr size_t kLineSlack = 8;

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

/// Copies the eight bytes of a table entry to `out`.
inline void store8(char *out, const char *text) {
  std::memcpy(out, text, 8);
}

/// An owned file descriptor, closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  /// Gives up ownership and returns the descriptor.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

/// Closes a directory listing (and with it its descriptor).
struct DirCloser {
  void operator()(DIR *dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

/// The generated file: one descriptor and one large buffer that is written
/// out with write(2).  The first failure is kept; later writes are dropped.
class Output {
 public:
  Output() = default;
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;

  /// Creates or truncates `name` for writing; false with errno on failure.
  bool open(const char *name) {
    buf_.reset(new (std::nothrow) char[kOutputBufferSize]);
    if (!buf_) {
      errno = ENOMEM;
      return false;
    }
    fd_ = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return false;
    struct stat st {};
    if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
      regular_ = true;
      dev_ = st.st_dev;
      ino_ = st.st_ino;
    }
    return true;
  }

  ~Output() {
    if (fd_ >= 0) ::close(fd_);
  }

  /// The errno of the first failed write, truncation or close; 0 if none.
  int error() const { return error_; }

  /// True once a write, truncation or close has failed.
  bool failed() const { return error_ != 0; }

  /// Free space left in the buffer.
  size_t room() const { return kOutputBufferSize - len_; }

  /// Where the next characters go; the caller fills at most room() of them.
  char *tail() { return buf_.get() + len_; }

  /// Counts `n` characters placed at tail() as written.
  void commit(size_t n) { len_ += n; }

  /// Makes sure at least `n` (at most the buffer size) bytes are free.
  void reserve(size_t n) {
    if (room() < n) flush();
  }

  /// Appends `n` characters.
  void put(const char *text, size_t n) {
    while (n > 0) {
      if (room() == 0) {
        flush();
        if (failed()) return;
      }
      size_t part = n < room() ? n : room();
      std::memcpy(tail(), text, part);
      commit(part);
      text += part;
      n -= part;
    }
  }

  /// Position in the file that the next character will have.
  uint64_t position() const { return flushed_ + len_; }

  /// Writes the buffer to the file, retrying partial and interrupted writes.
  void flush() {
    const char *p = buf_.get();
    size_t left = len_;
    while (left > 0 && !failed()) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
      } else if (n == 0) {
        error_ = EIO;
      } else {
        p += n;
        left -= static_cast<size_t>(n);
        flushed_ += static_cast<uint64_t>(n);
      }
    }
    len_ = 0;
  }

  /// Drops everything written from file position `pos` on, whether it is
  /// still in the buffer or was already written to the file.
  void rollback(uint64_t pos) {
    if (failed()) return;
    if (pos >= flushed_) {
      len_ = static_cast<size_t>(pos - flushed_);
      return;
    }
    len_ = 0;
    if (ftruncate(fd_, static_cast<off_t>(pos)) != 0 ||
        lseek(fd_, static_cast<off_t>(pos), SEEK_SET) < 0) {
      error_ = errno;
      return;
    }
    flushed_ = pos;
  }

  /// Flushes and closes the file; false if anything failed on the way.
  bool close() {
    flush();
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && !failed()) error_ = errno;
    return !failed();
  }

  /// Removes `name` after a failure, if it is still the regular file that
  /// was opened, so that no broken output is left behind looking complete.
  /// A device or a link to one (say /dev/full) is left alone.
  void discard(const char *name) const {
    struct stat there {};
    if (regular_ && lstat(name, &there) == 0 && there.st_dev == dev_ && there.st_ino == ino_)
      unlink(name);
  }

 private:
  int fd_ = -1;
  std::unique_ptr<char[]> buf_;
  size_t len_ = 0;
  uint64_t flushed_ = 0;
  int error_ = 0;
  bool regular_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace

/// 1 after -v: the walk prints a "Cached" line for every file.
static int verbose = 0;

/// The generated file, owned by main for the whole run.
static Output *outfile = nullptr;

/// Bytes written since the current record began; it places the line breaks.
/// Wider than int, as a record of a 2 GiB file with a long name exceeds it.
static int64_t counter = 0;

/// Prints the usage text.
static void usage() {
  printf("\n    treepack\n\n");
  printf("\t-h            This help.\n");
  printf("\t-v            Verbose mode.\n");
  printf("\t-s <source>   Specify the root source directory.\n");
  printf("\n");
}

/// Writes the start of the generated file, up to the array's opening brace.
static void writeHeader() {
  static const char header[] = "/*\n * filedata.c\n */\n\nunsigned char filedata[]={";
  outfile->put(header, sizeof header - 1);
}

/// Writes one byte of the image: a line break before every twelfth value of
/// a record, then " 0xNN,".  Only the low 8 bits of `value` count.
static void writeByte(int value) {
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

/// Formats `lines` whole lines of twelve values from `p` at `out`, each
/// kLineText characters; may write up to kLineSlack characters past them.
using LineFormatter = void (*)(const unsigned char *p, size_t lines, char *out);

/// The portable line formatter: one 8-byte table copy per value.
static void formatLinesPlain(const unsigned char *p, size_t lines, char *out) {
  for (size_t line = 0; line < lines; ++line) {
    store8(out, value_text.text[256 + p[0]]);
    for (size_t i = 1; i < 12; ++i) store8(out + 2 + 6 * i, value_text.text[p[i]]);
    out += kLineText;
    p += 12;
  }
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
__attribute__((target("ssse3"))) static void formatLinesSsse3(const unsigned char *p, size_t lines,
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

/// The fastest line formatter this processor runs.
static LineFormatter pickLineFormatter() {
#if defined(__x86_64__) && !defined(TREEPACK_PLAIN_FORMAT)
  if (__builtin_cpu_supports("ssse3")) return formatLinesSsse3;
#endif
  return formatLinesPlain;
}

/// Writes `n` bytes of the image as writeByte would, formatting whole lines
/// of twelve values at once straight into the output buffer.
static void writeBytes(const unsigned char *p, size_t n) {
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
    static const LineFormatter formatLines = pickLineFormatter();
    formatLines(p, lines, outfile->tail());
    p += lines * 12;
    outfile->commit(lines * kLineText);
    counter += static_cast<int64_t>(lines * 12);
    n -= lines * 12;
  }
}

/// The stored name as it goes into the record's comment line.  Printable
/// ASCII stays as it is; a backslash, control bytes and bytes above 0x7e
/// become C-style escapes, and a "/" next to a "*" becomes "\x2f", so the
/// name can never open or close a comment.
static std::string commentName(const char *name) {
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

/// Reads up to `n` bytes, retrying interrupted and partial reads; returns the
/// count read (short only at the end of the file) or -1 with errno set.
static ssize_t readFull(int fd, unsigned char *buf, size_t n) {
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
static int notPackable(mode_t mode) {
  if (S_ISDIR(mode)) return EISDIR;
  return S_ISREG(mode) ? 0 : ENXIO;
}

/// Prints the line for a file that could not be packed.
static void reportUnreadable(const char *fullpath, int err) {
  printf("Error reading %s (%d)\n", fullpath, err);
}

/// Appends one item to the image.  With a `fullpath`, packs the file `name`
/// in directory `dirfd` (of type `mode`) as a record under `storedname` with
/// `size` bytes of contents, or reports it; without one, writes an end pair.
/// The first call of the run writes the header first.
static void writeFile(int dirfd, const char *name, const char *fullpath, const char *storedname,
                      int64_t size, mode_t mode) {
  static int hdr = 0;
  if (hdr == 0) {
    writeHeader();
    hdr = 1;
  }
  if (fullpath == nullptr || storedname == nullptr) {
    writeByte(0);
    writeByte(0);
    return;
  }

  // Only regular files are read: a FIFO would block the run and a device
  // would yield whatever it produces.  `mode` is the walk's status, of the
  // link's target where there is one; a link left as a link has no target
  // the walk could read, and opening it says why.  The open does not block
  // and its result is checked again, in case the entry changed since.
  if (!S_ISLNK(mode) && notPackable(mode) != 0)
    return reportUnreadable(fullpath, notPackable(mode));
  if (size > INT32_MAX) return reportUnreadable(fullpath, EFBIG);
  Fd in(openat(dirfd, name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return reportUnreadable(fullpath, errno);
  struct stat st {};
  if (fstat(in.get(), &st) != 0) return reportUnreadable(fullpath, errno);
  if (notPackable(st.st_mode) != 0) return reportUnreadable(fullpath, notPackable(st.st_mode));

  const auto total = static_cast<size_t>(size);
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
  std::string comment =
      "\n\n  /* File: " + commentName(storedname) + ", size " + std::to_string(size) + " */\n";
  outfile->put(comment.data(), comment.size());

  counter = 0;
  std::string head(reinterpret_cast<const char *>(file_header), sizeof file_header);
  head.append(storedname, std::strlen(storedname) + 1);
  const auto size32 = static_cast<uint32_t>(size);
  for (int shift = 24; shift >= 0; shift -= 8) head += static_cast<char>((size32 >> shift) & 0xFF);
  writeBytes(reinterpret_cast<const unsigned char *>(head.data()), head.size());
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
      return reportUnreadable(fullpath, err);
    }
    writeBytes(buf.get(), want);
    done += want;
  }
}

/// True when the directory open as `fd` can be searched, so the entries it
/// lists can be read; a directory with read but no search permission cannot.
static bool canEnter(int fd) {
  struct stat st {};
  return fstatat(fd, ".", &st, 0) == 0;
}

/// Walks the directory open as `fd` (the descriptor is taken over), whose
/// full path is in `path`: packs its files in listing order, walks into its
/// subdirectories whose names do not begin with a dot, then writes its end
/// pair.  `path` is the walk's path buffer and is restored on return.
static void searchdir(int fd, std::string &path) {
  static size_t dirsize = 0;
  if (dirsize == 0) dirsize = path.size();

  DirHandle dir(fdopendir(fd));
  if (!dir) {
    close(fd);
    return;
  }
  const size_t base = path.size();
  const bool addSlash = base == 0 || path[base - 1] != '/';
  for (;;) {
    errno = 0;
    const dirent *entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        path.resize(base);
        reportUnreadable(path.c_str(), errno);
      }
      break;
    }
    const char *name = entry->d_name;
    path.resize(base);
    if (addSlash) path += '/';
    path += name;

    struct stat st {};
    if (fstatat(dirfd(dir.get()), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) reportUnreadable(path.c_str(), errno);
      continue;  // removed since it was listed
    }
    if (S_ISDIR(st.st_mode)) {
      if (name[0] == '.') continue;
      Fd sub(openat(dirfd(dir.get()), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0) {
        // Unreadable or vanished directories are skipped quietly; running
        // out of descriptors or memory is not left unsaid.
        if (errno != EACCES && errno != EPERM && errno != ENOENT)
          reportUnreadable(path.c_str(), errno);
        continue;
      }
      if (!canEnter(sub.get())) continue;
      searchdir(sub.release(), path);
      if (outfile->failed()) break;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      // A link is packed as its target, with the target's size, when it
      // leads to a regular file; it is never walked into.
      struct stat target {};
      if (fstatat(dirfd(dir.get()), name, &target, 0) == 0) {
        if (S_ISREG(target.st_mode))
          st = target;
        else
          st.st_mode = target.st_mode;  // reported by its target's type
      }
    }
    const char *stored = path.c_str() + (dirsize < path.size() ? dirsize : path.size());
    if (verbose != 0) printf("Cached %s, size %lld\n", stored, static_cast<long long>(st.st_size));
    writeFile(dirfd(dir.get()), name, path.c_str(), stored, st.st_size, st.st_mode);
    if (outfile->failed()) break;
  }
  path.resize(base);
  writeFile(-1, nullptr, nullptr, nullptr, 0, 0);
}

/// Opens the directory `path` for the walk; -1 with errno if it cannot be
/// listed or searched.
static int openRoot(const char *path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || canEnter(fd)) return fd;
  int err = errno;
  close(fd);
  errno = err;
  return -1;
}

int main(int argc, char **argv) {
  static const char output_name[] = "filedata.c";
  std::string root;
  int opt;
  while ((opt = getopt(argc, argv, "hvs:")) != -1) {
    switch (opt) {
      case 'h':
        usage();
        return 0;
      case 's':
        root = optarg;
        break;
      case 'v':
        verbose = 1;
        break;
      default:
        break;  // getopt has said what was wrong
    }
  }
  if (root.empty()) {
    usage();
    return 0;
  }

  // The root is made absolute and canonical, so that the stored names are
  // the paths below it however it was spelled; a trailing "/" is kept.
  std::unique_ptr<char, decltype(&free)> real(realpath(root.c_str(), nullptr), &free);
  int rootfd = real ? openRoot(real.get()) : -1;
  if (rootfd < 0) {
    printf("Cannot open source directory %s: %s\n", root.c_str(), strerror(errno));
    return 1;
  }
  Fd rootOwner(rootfd);
  std::string path = real.get();
  if (root.back() == '/' && path.back() != '/') path += '/';

  Output out;
  if (!out.open(output_name)) {
    printf("Cannot create %s: %s\n", output_name, strerror(errno));
    return 1;
  }
  outfile = &out;
  searchdir(rootOwner.release(), path);
  out.put(closing_text, sizeof closing_text - 1);
  if (!out.close()) {
    out.discard(output_name);
    printf("Error writing %s: %s\n", output_name, strerror(out.error()));
    return 1;
  }
  return 0;
}
