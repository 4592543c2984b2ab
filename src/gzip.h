// gzip compression of one file's contents, for --gzip: whole, in memory,
// with libdeflate at its best level; or, for a file too large to hold, in
// pieces with zlib's deflate, each primed with the 32 KiB before it, that
// make one gzip stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

/// True if this build can compress (it was built with libdeflate).
bool canCompress();

/// True if this build can compress a file in pieces (it was built with zlib).
bool canCompressInPieces();

/// How --gzip packs a file: the one place that decides which files are
/// compressed, how, and what their compressed form must save.
enum class GzipWay {
  kPlain,           ///< stored as it is
  kWhole,           ///< compressed whole, in memory, at kWholeLevel
  kHeldPieces,      ///< held in memory and compressed in pieces at kPieceLevel
  kStreamedPieces,  ///< compressed in pieces as it is read, with nothing else in flight
  kTooLarge,        ///< stored as it is: too large to hold, and no zlib to compress in pieces
};

/// The largest file held in memory while it is in flight, plain or
/// compressed in pieces; a larger one is packed with nothing else in flight.
constexpr size_t kHeldLimit = 32 << 20;

/// The way --gzip packs the file `name` (its last segment) of `total`
/// bytes, where `siblingPacked` says that "<name>.gz" is packed beside it to
/// be served in its place: a ".gz" file, an empty one or one with such a
/// sibling is stored as it is; up to 1 MiB (16 MiB without zlib) compressed
/// whole, up to 32 MiB held in pieces, beyond streamed in pieces.  Asked only
/// in a build that canCompress().
GzipWay gzipWay(const std::string &name, uint64_t total, bool siblingPacked);

/// The most bytes the compressed form of `total` bytes may take to be
/// stored instead of them: it must save at least 1/8 (0 below 8 bytes, where
/// none can).
constexpr size_t gzipRoom(size_t total) {
  return total < 8 ? 0 : total - total / 8;
}

/// The level files held whole are compressed at (libdeflate's best).
constexpr int kWholeLevel = 12;
/// The level of the pieces (zlib's best).
constexpr int kPieceLevel = 9;
/// Bytes of history a piece is primed with: deflate's whole window.
constexpr size_t kPieceHistory = 32 << 10;

/// Compresses the `n` bytes at `in` into a gzip stream of at most `room`
/// bytes at `out`, with no time stamp and no name, so the same bytes always
/// give the same stream.  Sets `size` to the stream's length, or to 0 where
/// it does not fit.  Returns 0, or ENOMEM where the compressor cannot get its
/// memory, or ENOTSUP in a build that cannot compress.  Safe to call from
/// several threads at once (each call has its own compressor).
int gzipCompress(const unsigned char *in, size_t n, unsigned char *out, size_t room, size_t &size);

/// The most bytes a file may have for its compressor to be kept and used
/// again (WholeCompressors): below it, a compressor's tables are mostly set
/// up and given back, which costs more than compressing a small file.
constexpr size_t kKeptCompressorInput = 64 << 10;

/// The memory a compressor kept for files up to kKeptCompressorInput holds.
constexpr size_t kKeptCompressorCost = 2 << 20;

/// gzipCompress with compressors kept for small files: up to `keep` of them
/// are held between calls (each about kKeptCompressorCost), so that a file
/// of up to kKeptCompressorInput bytes does not set up tables of its own;
/// larger files get their own, given back after them.  The same bytes out
/// as gzipCompress.  Safe to call from several threads at once.
class WholeCompressors {
 public:
  explicit WholeCompressors(size_t keep) : keep_(keep) { kept_.reserve(keep); }
  ~WholeCompressors();
  WholeCompressors(const WholeCompressors &) = delete;
  WholeCompressors &operator=(const WholeCompressors &) = delete;
  /// As gzipCompress.
  int compress(const unsigned char *in, size_t n, unsigned char *out, size_t room, size_t &size);

 private:
  size_t keep_;
  std::mutex mutex_;
  std::vector<void *> kept_;  // idle compressors, each a libdeflate_compressor
};

/// The compressor and level gzipCompress uses, as text ("libdeflate 1.14 level 12").
std::string wholeCompressorName();
/// The compressor and level of the pieces ("zlib 1.2.13 level 9"), or "" without zlib.
std::string pieceCompressorName();

/// Compresses the `n` bytes at `in` as one piece of a raw deflate stream,
/// primed with the `history` bytes before it, ended on a byte boundary (or,
/// where `last`, as the stream's end), into `out`.  0 or ENOMEM (or ENOTSUP
/// without zlib).  Safe to call from several threads at once.
int deflatePiece(const unsigned char *history, size_t historySize, const unsigned char *in,
                 size_t n, bool last, std::vector<unsigned char> &out);

/// The CRC-32 of a gzip stream's contents, taken on over `n` more bytes.
uint32_t gzipCrc(uint32_t crc, const unsigned char *p, size_t n);
/// The CRC-32 of two runs of bytes one after the other, from theirs and the
/// second's length.
uint32_t gzipCrcCombine(uint32_t first, uint32_t second, uint64_t secondLength);

/// The 10 bytes that begin a gzip stream of the pieces: no name, no time stamp.
std::string gzipHead();
/// The 8 bytes that end a gzip stream of `size` bytes with CRC-32 `crc`.
std::string gzipTail(uint32_t crc, uint64_t size);
