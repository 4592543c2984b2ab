// gzip compression: whole files with libdeflate at level 12, and the pieces
// of files too large to hold with zlib; a build without libdeflate keeps the
// same interface and compresses nothing, one without zlib compresses no
// pieces.
#include "gzip.h"

#include <cerrno>
#include <memory>
#include <string>

#if defined(TREEPACK_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#endif
#if defined(TREEPACK_HAVE_ZLIB)
#include <zlib.h>
#endif

bool canCompress() {
#if defined(TREEPACK_HAVE_LIBDEFLATE)
  return true;
#else
  return false;
#endif
}

bool canCompressInPieces() {
#if defined(TREEPACK_HAVE_ZLIB) && defined(TREEPACK_HAVE_LIBDEFLATE)
  return true;
#else
  return false;
#endif
}

GzipWay gzipWay(const std::string &name, uint64_t total, bool siblingPacked) {
  static const std::string gz = ".gz";
  const bool isGz =
      name.size() >= gz.size() && name.compare(name.size() - gz.size(), gz.size(), gz) == 0;
  if (isGz || siblingPacked || total == 0) return GzipWay::kPlain;
#if defined(TREEPACK_HAVE_ZLIB) && defined(TREEPACK_HAVE_LIBDEFLATE)
  if (total <= (uint64_t{1} << 20)) return GzipWay::kWhole;
  return total <= kHeldLimit ? GzipWay::kHeldPieces : GzipWay::kStreamedPieces;
#else
  // Without zlib nothing is compressed in pieces.
  return total <= (uint64_t{16} << 20) ? GzipWay::kWhole : GzipWay::kTooLarge;
#endif
}

#if defined(TREEPACK_HAVE_LIBDEFLATE)
namespace {

struct CompressorFree {
  void operator()(libdeflate_compressor *c) const { libdeflate_free_compressor(c); }
};

}  // namespace

int gzipCompress(const unsigned char *in, size_t n, unsigned char *out, size_t room, size_t &size) {
  size = 0;
  // One compressor a call: its tables are only as large as the file makes
  // them, and they are given back with it.
  std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(
      libdeflate_alloc_compressor(kWholeLevel));
  if (!compressor) return ENOMEM;
  size = libdeflate_gzip_compress(compressor.get(), in, n, out, room);
  return 0;
}

WholeCompressors::~WholeCompressors() {
  for (void *c : kept_) libdeflate_free_compressor(static_cast<libdeflate_compressor *>(c));
}

int WholeCompressors::compress(const unsigned char *in, size_t n, unsigned char *out, size_t room,
                               size_t &size) {
  if (n > kKeptCompressorInput || keep_ == 0) return gzipCompress(in, n, out, room, size);
  size = 0;
  std::unique_ptr<libdeflate_compressor, CompressorFree> compressor;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!kept_.empty()) {
      compressor.reset(static_cast<libdeflate_compressor *>(kept_.back()));
      kept_.pop_back();
    }
  }
  if (!compressor) compressor.reset(libdeflate_alloc_compressor(kWholeLevel));
  if (!compressor) return ENOMEM;
  size = libdeflate_gzip_compress(compressor.get(), in, n, out, room);
  std::lock_guard<std::mutex> lock(mutex_);
  if (kept_.size() < keep_) kept_.push_back(compressor.release());  // within its reserve
  return 0;
}

std::string wholeCompressorName() {
  return std::string("libdeflate ") + LIBDEFLATE_VERSION_STRING + " level " +
         std::to_string(kWholeLevel);
}
#else
int gzipCompress(const unsigned char * /*in*/, size_t /*n*/, unsigned char * /*out*/,
                 size_t /*room*/, size_t &size) {
  size = 0;
  return ENOTSUP;
}

WholeCompressors::~WholeCompressors() = default;

int WholeCompressors::compress(const unsigned char *in, size_t n, unsigned char *out, size_t room,
                               size_t &size) {
  return gzipCompress(in, n, out, room, size);
}

std::string wholeCompressorName() {
  return "";
}
#endif

#if defined(TREEPACK_HAVE_ZLIB)
namespace {

/// A deflate stream of zlib's, ended when it goes out of scope.
class Deflater {
 public:
  Deflater() {
    // Raw deflate (no zlib wrapper), the whole window, the most memory for
    // matches: about 256 KiB.
    ok_ = deflateInit2(&z_, kPieceLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater &) = delete;
  Deflater &operator=(const Deflater &) = delete;
  bool ok() const { return ok_; }
  z_stream &get() { return z_; }

 private:
  z_stream z_{};
  bool ok_ = false;
};

}  // namespace

int deflatePiece(const unsigned char *history, size_t historySize, const unsigned char *in,
                 size_t n, bool last, std::vector<unsigned char> &out) {
  Deflater d;
  if (!d.ok()) return ENOMEM;
  z_stream &z = d.get();
  if (historySize > 0 && deflateSetDictionary(&z, history, static_cast<uInt>(historySize)) != Z_OK)
    return ENOMEM;
  // Room for the piece however it compresses, and the flush's few bytes.
  out.resize(deflateBound(&z, static_cast<uLong>(n)) + 16);
  z.next_in = const_cast<unsigned char *>(in);
  z.avail_in = static_cast<uInt>(n);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  if (rc == Z_STREAM_ERROR || z.avail_in != 0 || (last && rc != Z_STREAM_END)) return ENOMEM;
  out.resize(out.size() - z.avail_out);
  return 0;
}

uint32_t gzipCrc(uint32_t crc, const unsigned char *p, size_t n) {
  while (n > 0) {
    const auto part = static_cast<uInt>(n < (1U << 30) ? n : (1U << 30));
    crc = static_cast<uint32_t>(crc32(crc, p, part));
    p += part;
    n -= part;
  }
  return crc;
}

uint32_t gzipCrcCombine(uint32_t first, uint32_t second, uint64_t secondLength) {
  return static_cast<uint32_t>(crc32_combine(first, second, static_cast<z_off_t>(secondLength)));
}

std::string pieceCompressorName() {
  return std::string("zlib ") + zlibVersion() + " level " + std::to_string(kPieceLevel);
}
#else
int deflatePiece(const unsigned char * /*history*/, size_t /*historySize*/,
                 const unsigned char * /*in*/, size_t /*n*/, bool /*last*/,
                 std::vector<unsigned char> & /*out*/) {
  return ENOTSUP;
}

uint32_t gzipCrc(uint32_t crc, const unsigned char * /*p*/, size_t /*n*/) {
  return crc;
}

uint32_t gzipCrcCombine(uint32_t first, uint32_t /*second*/, uint64_t /*secondLength*/) {
  return first;
}

std::string pieceCompressorName() {
  return "";
}
#endif

std::string gzipHead() {
  // Magic, deflate, no flags, no time, "best compression", Unix.
  static const char head[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 2, 3};
  return std::string(head, sizeof head);
}

std::string gzipTail(uint32_t crc, uint64_t size) {
  std::string tail;
  for (int i = 0; i < 4; ++i) tail += static_cast<char>((crc >> (8 * i)) & 0xFF);
  const auto isize = static_cast<uint32_t>(size);  // the size modulo 2^32
  for (int i = 0; i < 4; ++i) tail += static_cast<char>((isize >> (8 * i)) & 0xFF);
  return tail;
}
