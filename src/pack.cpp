// Packing one file into one record: only regular files are read, the file
// opened is checked to be the one the walk saw, and it is read in pieces, so
// memory stays small whatever its size.  A file that ends early is taken out
// of the output again.  With --gzip the files are in flight: read in the
// walk's order, compressed by a pool of threads (whole, or in pieces where a
// file is too large to hold) and written in the walk's order.
#include "pack.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "blockdigest.h"
#include "cache.h"
#include "fd.h"
#include "fileread.h"
#include "format.h"
#include "gzip.h"
#include "index.h"
#include "messages.h"
#include "output.h"
#include "pool.h"
#include "record.h"
#include "tag.h"

namespace {

/// Largest piece of a file read at once; smaller files are read whole.  Small
/// enough to stay in the cache beside the output buffer while it is formatted.
constexpr size_t kReadChunkSize = 64 << 10;

/// The room first made for the files read ahead into one buffer.
constexpr size_t kReadAheadFirstRoom = 4 << 10;

/// The pieces a file too large to compress whole is compressed in.
constexpr size_t kPieceSize = 1 << 20;

/// The bound on the memory of the files in flight: their contents, the room
/// for their compressed forms and the compressors' tables.
constexpr size_t kInFlightBudget = 100 << 20;

/// Files in flight a thread of the pool, at most: enough that the other
/// threads go on with small files while one compresses a large one at the
/// head of the order.
constexpr size_t kFilesPerThread = 32;

/// Compressors kept for small files, at most (WholeCompressors): no more
/// than the threads use at once, up to this many.
constexpr size_t kKeptCompressors = 8;

/// The memory of the compressors kept for small files, charged all along.
constexpr size_t kKeptCost = kKeptCompressors * kKeptCompressorCost;

/// The smallest buffer kept for reuse once its item is written: as large as
/// those mapped apart (see Pipeline's M_MMAP_THRESHOLD), whose pages a
/// new buffer would fault in again.
constexpr size_t kSpareMin = 256 << 10;

/// A file is to be stored as it is, through the pieces, after all.
constexpr int kPlain = -2;

/// The memory libdeflate's tables take at level 12 for a file of `size`
/// bytes (about 2 MiB for 64 KiB, 8 MiB from about 300 KiB on), charged to
/// a file in flight until it is compressed.
size_t tablesCost(size_t size) {
  return size < (300 << 10) ? (3 << 19) + 24 * size : 17 << 19;
}

/// The memory a piece in flight is charged: its contents and history, its
/// compressed form, zlib's tables.
constexpr size_t kPieceCost = 2 * kPieceSize + (1 << 19);

/// The pieces of a file of `size` bytes.
size_t pieceCount(size_t size) {
  return (size + kPieceSize - 1) / kPieceSize;
}

/// Opens with `open` (a call that gives a descriptor, or -1 and errno);
/// where the process had no descriptor left, once more after the large
/// files in flight for their tags gave theirs back.
template <class Open>
Fd openGivingBack(Open open) {
  Fd fd(open());
  if (!fd.valid() && (errno == EMFILE || errno == ENFILE) && indexGiveBackDescriptors())
    fd = Fd(open());
  return fd;
}

/// True if `storedname` ends in ".gz": the index notes what it inflates to.
bool gzipName(const char *storedname) {
  const size_t n = std::strlen(storedname);
  return n >= 3 && std::strcmp(storedname + n - 3, ".gz") == 0;
}

/// Writes the record of the `size` bytes at `data` under `storedname`, and
/// notes it for the index with its `tag` (where it was taken already, else
/// taken on another thread) and `inflated` (where it is known, else decoded here for a
/// ".gz" name).
void writeRecord(const char *storedname, const unsigned char *data, size_t size,
                 uint32_t inflated = kNotInflatable, const Tag *tag = nullptr) {
  const uint64_t offset = textPosition().image;
  writeRecordHead(storedname, size);
  writeBytes(data, size);
  if (indexing()) {
    if (inflated == kNotInflatable && gzipName(storedname)) inflated = gzipLength(data, size);
    if (tag != nullptr)
      indexRecord(storedname, offset, size, *tag, inflated);
    else
      indexRecordTaggedLater(storedname, offset, data, size, inflated);
  }
}

/// Writes the record of `total` bytes under `storedname` from the file open
/// as `in` (at `fullpath`, where it is one of the tree's), read in pieces
/// from where it stands, with the tag for the index; `seen` and `identity`
/// as checkAfterRead's, where `check`.  Returns 0, kChanged or an errno, and
/// then the output is as before.
int copyRecord(int in, const char *fullpath, const char *storedname, size_t total,
               const struct stat &seen, bool identity, bool check) {
  const size_t chunk = total < kReadChunkSize ? total : kReadChunkSize;
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[chunk]);
  if (!buf) return ENOMEM;
  // With the index, a file of more than one piece is read for its tag on
  // another thread too, through a descriptor of its own, while it is read
  // here (indexTagAhead); where there is none, both hashes are taken here,
  // the second in a second pass from the end.
  TagsInFlight::Ticket ahead;
  if (indexing() && total > kReadChunkSize) {
    Fd again(fcntl(in, F_DUPFD_CLOEXEC, 0));
    if (again.valid())
      ahead = indexTagAhead(std::move(again), total, check ? &seen : nullptr,
                            fullpath != nullptr ? fullpath : storedname);
  }
  const bool tagHere = indexing() && total > kReadChunkSize && !ahead;
  // The digest of the bytes as read here, block for block, against which
  // the reading for the tag is checked.
  static_assert(kReadChunkSize == kDigestBlock, "each piece read is a block of the digest");
  uint64_t digest = 0;

  // The first piece is read before anything is written, so a file that fits
  // in one piece is packed complete or not at all without touching the output.
  ssize_t got = readFull(in, buf.get(), chunk);
  if (const int err = readOutcome(got, chunk, in, seen, total, identity); err != 0) return err;

  const TextPosition start = textPosition();
  writeRecordHead(storedname, total);
  writeBytes(buf.get(), chunk);
  Tag tag;
  std::unique_ptr<GzipLength> inflated;
  if (indexing() && gzipName(storedname)) inflated = std::make_unique<GzipLength>();
  if (tagHere) tag.a = tagForward(tag.a, buf.get(), chunk);
  if (ahead) digest += blockDigest(buf.get(), chunk, 0);
  if (inflated) inflated->add(buf.get(), chunk);

  // Larger files go on piece by piece; one that ends early, or changes
  // while it is read, is taken out of the output again, also where part of
  // its record was already flushed.
  size_t done = chunk;
  while (done < total && !outfile->failed()) {
    const size_t want = std::min(total - done, chunk);
    got = readFull(in, buf.get(), want);
    if (const int err = readOutcome(got, want, in, seen, total, identity); err != 0) {
      restoreTextPosition(start);
      return err;
    }
    writeBytes(buf.get(), want);
    if (tagHere) tag.a = tagForward(tag.a, buf.get(), want);
    if (ahead) digest += blockDigest(buf.get(), want, done / kDigestBlock);
    if (inflated) inflated->add(buf.get(), want);
    done += want;
  }
  if (tagHere) {
    // The tag's second hash runs from the last byte to the first.
    tag.b = tagBackwardStart(total);
    for (uint64_t end = total; end > 0;) {
      const size_t n = end < chunk ? static_cast<size_t>(end) : chunk;
      end -= n;
      if (const int err = readAt(in, buf.get(), n, end); err != 0) {
        restoreTextPosition(start);
        return err;
      }
      tag.b = tagBackward(tag.b, buf.get(), n);
    }
  }
  if (check) {
    if (const int err = checkAfterRead(in, seen, total, identity); err != 0) {
      restoreTextPosition(start);
      return err;
    }
  }
  if (indexing()) {
    const uint32_t length = inflated ? inflated->length() : kNotInflatable;
    if (ahead && !outfile->failed())
      indexRecordTaggedLater(storedname, start.image, std::move(ahead), digest, total, length);
    else if (total <= kReadChunkSize)
      indexRecordTaggedLater(storedname, start.image, buf.get(), total, length);
    else
      indexRecord(storedname, start.image, total, tag, length);
  }
  return 0;
}

/// Writes the record of the `total` bytes of the file open as `in`, read in
/// pieces; returns 0, kChanged or an errno, and then the output is as before.
int streamRecord(int in, const char *fullpath, const char *storedname, size_t total,
                 const struct stat &seen, bool identity) {
  return copyRecord(in, fullpath, storedname, total, seen, identity, true);
}

/// One file read whole, or an end pair, in flight.
struct Item {
  enum class Kind { kEnd, kPlain, kCompressed, kPieces };
  Kind kind = Kind::kEnd;
  std::string lines;   // the walk's lines said before it, held
  std::string stored;  // its stored name
  std::unique_ptr<unsigned char[]> data;
  size_t size = 0;
  size_t dataCapacity = 0;
  std::unique_ptr<unsigned char[]> packed;  // room for 7/8 of the size
  size_t room = 0;
  size_t packedCapacity = 0;
  size_t cost = 0;    // the memory charged while it is in flight
  size_t tables = 0;  // the memory charged until it is compressed
  // Of the cost, what was given back when it was compressed (its contents).
  // cppcheck-suppress unusedStructMember
  size_t released = 0;
  // Set by the threads that compress it, before `done`:
  // (cppcheck does not see these used from the threads' lambdas.)
  // cppcheck-suppress unusedStructMember
  std::vector<std::vector<unsigned char>> pieces;  // kPieces: each piece's deflate stream
  // cppcheck-suppress unusedStructMember
  std::vector<uint32_t> crcs;  // and CRC-32
  // cppcheck-suppress unusedStructMember
  std::vector<CacheKey> digests;      // with --cache: each piece's SHA-256
  size_t piecesLeft = 0;              // under the pipeline's mutex
  std::vector<unsigned char> stream;  // kPieces: the whole gzip stream, or none
  size_t packedSize = 0;
  int err = 0;
  bool fromCache = false;
  // With --index, the tag of the record it is written as, taken where it
  // was compressed or found.
  // cppcheck-suppress unusedStructMember
  Tag tag;
  std::exception_ptr failure;
  std::atomic<bool> done{false};  // set last, by Pipeline::markDone
};

/// One piece of a file compressed in pieces.
struct Piece {
  std::unique_ptr<unsigned char[]> buf;  // the history, then the piece
  size_t history = 0;
  size_t size = 0;
  bool last = false;
  std::vector<unsigned char> out;
  uint32_t crc = 0;
  int err = 0;
  std::exception_ptr failure;
  std::atomic<bool> done{false};  // set last
};

}  // namespace

/// The files in flight (see FilesInFlight).
class Pipeline {
 public:
  explicit Pipeline(const CompressOptions &options)
      : compressors_(kKeptCompressors),
        tagging_(indexing()),
        pool_(options.jobs != 0 ? options.jobs : usableCores()) {
    if (!options.cache.empty()) cache_.emplace(options.cache);
    maxFiles_ = kFilesPerThread * pool_.size();
    // Buffers of a file or more are mapped apart and given back whole when
    // freed: else, after the first large one, glibc keeps them in the heaps
    // of the threads, and the memory in flight no longer bounds the process's.
    mallopt(M_MMAP_THRESHOLD, 256 << 10);
  }

  ~Pipeline() {
    // Only after a failure is anything left: the lines said before it are
    // printed, the records dropped.
    holdLines(nullptr);
    for (const std::shared_ptr<Item> &item : queue_) printLines(item->lines);
    printLines(held_);
  }

  void endPair() {
    if (queue_.empty()) return writeEndPair();
    auto item = std::make_shared<Item>();
    item->done.store(true);
    add(item);
  }

  /// Packs the `total` bytes of the file open as `in` (as streamRecord),
  /// now or in flight; 0, kChanged or an errno.
  int file(int in, const char *fullpath, const char *storedname, size_t total,
           const struct stat &seen, bool identity, bool compress) {
    const GzipWay way = compress ? gzipWay(storedname, total, false) : GzipWay::kPlain;
    if (way == GzipWay::kPlain) {
      if (queue_.empty()) return streamRecord(in, fullpath, storedname, total, seen, identity);
      if (total > kHeldLimit) {
        return streamAfterAll(in, fullpath, storedname, total, seen, identity);
      }
      makeRoom(total);
      if (outfile->failed()) return 0;
      auto item = std::make_shared<Item>();
      item->kind = Item::Kind::kPlain;
      item->stored = storedname;
      item->size = total;
      item->data = takeBuffer(total, item->dataCapacity);
      item->cost = item->dataCapacity;
      if (!item->data) {
        return streamAfterAll(in, fullpath, storedname, total, seen, identity);
      }
      if (const int err = readWhole(in, item->data.get(), total, seen, identity); err != 0)
        return err;
      item->done.store(true);
      add(item);
      return 0;
    }
    if (way == GzipWay::kHeldPieces)
      return heldPieces(in, fullpath, storedname, total, seen, identity);
    if (way == GzipWay::kTooLarge || way == GzipWay::kStreamedPieces) {
      drain();
      if (outfile->failed()) return 0;
      if (way == GzipWay::kTooLarge) {
        reportStoredPlain(storedname, "larger than 16 MiB");
        return streamRecord(in, fullpath, storedname, total, seen, identity);
      }
      const int result = piecesRecord(in, storedname, total, seen, identity);
      if (result != kPlain) return result;
      if (lseek(in, 0, SEEK_SET) != 0) return errno;
      return streamRecord(in, fullpath, storedname, total, seen, identity);
    }
    makeRoom(2 * total + tablesCost(total));
    if (outfile->failed()) return 0;
    auto item = std::make_shared<Item>();
    item->kind = Item::Kind::kCompressed;
    item->stored = storedname;
    item->size = total;
    item->tables = tablesCost(total);
    item->data = takeBuffer(total, item->dataCapacity);
    // No room for more than the compressed form may take: a file that does
    // not save enough does not fit, and is stored as it is.
    item->room = gzipRoom(total);
    if (item->data) item->packed = takeBuffer(item->room + 1, item->packedCapacity);
    item->cost = item->dataCapacity + item->packedCapacity + (total - item->room - 1);
    if (!item->data || !item->packed) {
      item.reset();
      reportStoredPlain(storedname, "no memory to compress it");
      return streamAfterAll(in, fullpath, storedname, total, seen, identity);
    }
    if (const int err = readWhole(in, item->data.get(), total, seen, identity); err != 0)
      return err;
    add(item);
    ++toCompress_;
    pool_.submit(total, [this, item] { compressItem(*item); });
    writeDone();
    return 0;
  }

  /// Writes everything in flight, prints the lines held, and with --cache
  /// prunes it and counts for -v.
  void finish() {
    drain();
    holdLines(nullptr);
    printLines(held_);
    held_.clear();
    if (cache_) {
      if (!outfile->failed()) cache_->prune();
      reportFromCache(fromCache_, toCompress_);
    }
  }

 private:
  /// Writes everything in flight, then the file open as `in` as it is,
  /// read in pieces (as streamRecord); for a file that cannot be held or
  /// compressed after all.
  int streamAfterAll(int in, const char *fullpath, const char *storedname, size_t total,
                     const struct stat &seen, bool identity) {
    drain();
    if (outfile->failed()) return 0;
    return streamRecord(in, fullpath, storedname, total, seen, identity);
  }

  /// Packs a file too large to compress whole but small enough to hold: read
  /// whole, in flight, compressed in pieces on the pool; 0, kChanged or an errno.
  int heldPieces(int in, const char *fullpath, const char *storedname, size_t total,
                 const struct stat &seen, bool identity) {
    const size_t count = pieceCount(total);
    makeRoom(total + total / 4 + count * kPieceCost / 2);
    if (outfile->failed()) return 0;
    auto item = std::make_shared<Item>();
    item->kind = Item::Kind::kPieces;
    item->stored = storedname;
    item->size = total;
    item->tables = count * kPieceCost / 2;
    item->room = gzipRoom(total);
    item->data = takeBuffer(total, item->dataCapacity);
    item->cost = item->dataCapacity + total / 4;
    if (!item->data) {
      reportStoredPlain(storedname, "no memory to compress it");
      return streamAfterAll(in, fullpath, storedname, total, seen, identity);
    }
    if (const int err = readWhole(in, item->data.get(), total, seen, identity); err != 0)
      return err;
    add(item);
    ++toCompress_;
    pool_.submit(total, [this, item] { startPieces(item); });
    writeDone();
    return 0;
  }

  /// Finds a file held for pieces in the cache, its pieces' digests taken
  /// on the pool, or puts its pieces on the pool to be compressed; on a
  /// thread of the pool.
  void startPieces(const std::shared_ptr<Item> &item) {
    const size_t count = pieceCount(item->size);
    try {
      item->pieces.resize(count);
      item->crcs.resize(count);
      if (cache_) {
        item->digests.resize(count);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          item->piecesLeft = count;
        }
        for (size_t i = 0; i < count; ++i)
          pool_.submit(item->size, [this, item, i] { digestPiece(item, i); });
        return;
      }
      compressPieces(item);
    } catch (...) {
      failed(*item, std::current_exception());
    }
  }

  /// Takes the digest of piece `i`; the last one looks the file up.
  void digestPiece(const std::shared_ptr<Item> &item, size_t i) {
    const size_t start = i * kPieceSize;
    item->digests[i] =
        Cache::digestOf(item->data.get() + start, std::min(kPieceSize, item->size - start));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (--item->piecesLeft != 0) return;
    }
    try {
      const CacheKey key = Cache::keyOfParts(item->digests, pieceCompressorName());
      if (cache_->find(key, item->stream) && item->stream.size() <= item->room) {
        item->fromCache = true;
        tagPieces(*item);
        markDone(*item);
        return;
      }
      item->stream.clear();
      compressPieces(item);
    } catch (...) {
      failed(*item, std::current_exception());
    }
  }

  /// Puts the pieces of a file held for pieces on the pool.
  void compressPieces(const std::shared_ptr<Item> &item) {
    const size_t count = item->pieces.size();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      item->piecesLeft = count;
    }
    for (size_t i = 0; i < count; ++i)
      pool_.submit(item->size, [this, item, i] { compressPiece(item, i); });
  }

  /// Ends an item whose work threw.
  void failed(Item &item, std::exception_ptr failure) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!item.failure) item.failure = std::move(failure);
    }
    markDone(item);
  }

  /// Marks an item compressed, once: its tables are given back, and so are
  /// its contents where its record is its compressed form (so that files
  /// after it are read while it waits to be written), and the walk's
  /// thread, where it waits, is woken.
  void markDone(Item &item) {
    std::unique_ptr<unsigned char[]> contents;  // freed after the lock
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (item.done.load(std::memory_order_relaxed)) return;
      pendingTables_.fetch_sub(item.tables, std::memory_order_relaxed);
      const bool compressed =
          item.err == 0 && !item.failure &&
          (item.kind == Item::Kind::kPieces ? !item.stream.empty() : item.packedSize != 0);
      if (compressed) {
        contents = std::move(item.data);
        item.released = item.dataCapacity;
        released_.fetch_add(item.released, std::memory_order_relaxed);
      }
      item.done.store(true, std::memory_order_release);
    }
    finished_.notify_all();
  }

  /// Compresses piece `i` of a file held for pieces; the last one to finish
  /// makes the gzip stream and keeps it in the cache.
  void compressPiece(const std::shared_ptr<Item> &item, size_t i) {
    std::exception_ptr failure;
    int err = 0;
    try {
      const size_t start = i * kPieceSize;
      const size_t n = std::min(kPieceSize, item->size - start);
      const size_t history = std::min(kPieceHistory, start);
      const unsigned char *data = item->data.get() + start;
      item->crcs[i] = gzipCrc(0, data, n);
      err =
          deflatePiece(data - history, history, data, n, start + n == item->size, item->pieces[i]);
    } catch (...) {
      failure = std::current_exception();
    }
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (failure && !item->failure) item->failure = failure;
      if (err != 0) item->err = err;
      last = --item->piecesLeft == 0;
    }
    if (!last) return;
    try {
      if (item->err == 0 && !item->failure) {
        const std::string head = gzipHead();
        item->stream.assign(head.begin(), head.end());
        uint32_t crc = 0;
        for (size_t k = 0; k < item->pieces.size(); ++k) {
          item->stream.insert(item->stream.end(), item->pieces[k].begin(), item->pieces[k].end());
          std::vector<unsigned char>().swap(item->pieces[k]);
          crc =
              gzipCrcCombine(crc, item->crcs[k], std::min(kPieceSize, item->size - k * kPieceSize));
        }
        const std::string tail = gzipTail(crc, item->size);
        item->stream.insert(item->stream.end(), tail.begin(), tail.end());
        if (item->stream.size() > item->room) item->stream.clear();
        if (cache_) {
          const CacheKey key = Cache::keyOfParts(item->digests, pieceCompressorName());
          cache_->keep(key, item->stream.data(), item->stream.size());
        }
      }
      tagPieces(*item);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!item->failure) item->failure = std::current_exception();
    }
    markDone(*item);
  }

  /// With --index, takes the tag of the record a file held for pieces is
  /// written as: its gzip stream, or its contents where it has none.
  void tagPieces(Item &item) const {
    if (!tagging_) return;
    const bool plain = item.err != 0 || item.stream.empty();
    item.tag =
        plain ? tagOf(item.data.get(), item.size) : tagOf(item.stream.data(), item.stream.size());
  }

  /// Reads the `total` bytes of the file open as `in` into `data`, checked
  /// as checkAfterRead checks; 0, kChanged or an errno.
  static int readWhole(int in, unsigned char *data, size_t total, const struct stat &seen,
                       bool identity) {
    const ssize_t got = readFull(in, data, total);
    if (const int err = readOutcome(got, total, in, seen, total, identity); err != 0) return err;
    return checkAfterRead(in, seen, total, identity);
  }

  /// Compresses the item, or finds it in the cache, and takes the tag of
  /// the record it is written as; on a thread of the pool.
  void compressItem(Item &item) {
    try {
      std::optional<CacheKey> key;
      if (cache_) {
        key = Cache::keyOf(item.data.get(), item.size, wholeCompressorName());
        item.fromCache = cache_->find(*key, item.packed.get(), item.room, item.packedSize);
      }
      if (!item.fromCache) {
        item.err = compressors_.compress(item.data.get(), item.size, item.packed.get(), item.room,
                                         item.packedSize);
        if (item.err == 0 && key) cache_->keep(*key, item.packed.get(), item.packedSize);
      }
      if (tagging_) {
        const bool plain = item.err != 0 || item.packedSize == 0;
        item.tag =
            plain ? tagOf(item.data.get(), item.size) : tagOf(item.packed.get(), item.packedSize);
      }
    } catch (...) {
      item.failure = std::current_exception();
    }
    markDone(item);
  }

  /// Puts `item` in flight, after every item before it, with the lines the
  /// walk said since the last one; the walk's lines are held from now on.
  void add(std::shared_ptr<Item> item) {
    item->lines.swap(held_);
    held_.clear();
    cost_ += item->cost;
    if (!item->done.load(std::memory_order_relaxed))
      pendingTables_.fetch_add(item->tables, std::memory_order_relaxed);
    queue_.push_back(std::move(item));
    holdLines(&held_);
  }

  /// Waits for the first item in flight and writes it.
  void writeFirst() {
    std::shared_ptr<Item> item = queue_.front();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      finished_.wait(lock, [&item] { return item->done.load(std::memory_order_acquire); });
    }
    queue_.pop_front();
    cost_ -= item->cost;
    released_.fetch_sub(item->released, std::memory_order_relaxed);
    holdLines(nullptr);
    printLines(item->lines);
    if (item->failure) std::rethrow_exception(item->failure);
    switch (item->kind) {
      case Item::Kind::kEnd:
        writeEndPair();
        break;
      case Item::Kind::kPlain:
        writeRecord(item->stored.c_str(), item->data.get(), item->size);
        break;
      case Item::Kind::kPieces:
        if (item->fromCache) ++fromCache_;
        if (item->err != 0) reportStoredPlain(item->stored.c_str(), "no memory to compress it");
        if (item->err != 0 || item->stream.empty()) {
          writeRecord(item->stored.c_str(), item->data.get(), item->size, kNotInflatable,
                      tag(*item));
        } else {
          const std::string name = item->stored + ".gz";
          reportStored(name.c_str(), item->stream.size(), item->size);
          writeRecord(name.c_str(), item->stream.data(), item->stream.size(),
                      static_cast<uint32_t>(item->size), tag(*item));
        }
        break;
      case Item::Kind::kCompressed:
        if (item->fromCache) ++fromCache_;
        if (item->err != 0) {
          reportStoredPlain(item->stored.c_str(), "no memory to compress it");
          item->packedSize = 0;
        }
        if (item->packedSize == 0) {
          writeRecord(item->stored.c_str(), item->data.get(), item->size, kNotInflatable,
                      tag(*item));
        } else {
          const std::string name = item->stored + ".gz";
          reportStored(name.c_str(), item->packedSize, item->size);
          writeRecord(name.c_str(), item->packed.get(), item->packedSize,
                      static_cast<uint32_t>(item->size), tag(*item));
        }
        break;
    }
    giveBuffer(std::move(item->data), item->dataCapacity);
    giveBuffer(std::move(item->packed), item->packedCapacity);
    if (outfile->failed()) {
      // As in one thread, the walk ends here: what it did beyond is dropped.
      queue_.clear();
      held_.clear();
      cost_ = 0;
    }
    if (queue_.empty()) {
      printLines(held_);
      held_.clear();
    } else {
      holdLines(&held_);
    }
  }

  /// The tag taken on the pool for a compressed item's record, where it was.
  const Tag *tag(const Item &item) const { return tagging_ ? &item.tag : nullptr; }

  /// Writes the first items in flight as long as they are done.
  void writeDone() {
    while (!queue_.empty() && queue_.front()->done.load(std::memory_order_acquire)) writeFirst();
  }

  /// The memory the items in flight are charged now: their buffers, the
  /// spare ones, the tables of those not compressed yet and the compressors
  /// kept for small files.
  size_t charged() const {
    // (After a failed write the queue is dropped while the pool may still
    // give back the contents of what was in it.)
    const size_t released = released_.load(std::memory_order_relaxed);
    const size_t held = cost_ > released ? cost_ - released : 0;
    return held + spareBytes_ + pendingTables_.load(std::memory_order_relaxed) + kKeptCost;
  }

  /// Writes the items in flight until one that costs `cost` fits, waiting
  /// for the first where none is done; spare buffers are given up first.
  void makeRoom(size_t cost) {
    writeDone();
    dropSpares(cost);
    while (!queue_.empty() && (queue_.size() >= maxFiles_ || charged() + cost > kInFlightBudget)) {
      {
        // Rather than wait for the first, wait for any to be compressed,
        // which gives back its tables.
        std::unique_lock<std::mutex> lock(mutex_);
        if (!queue_.front()->done.load(std::memory_order_acquire)) finished_.wait(lock);
      }
      writeDone();
      dropSpares(cost);
    }
  }

  /// A buffer of at least `n` bytes for an item in flight, and its
  /// `capacity`; null where the memory cannot be had.  Where a spare one
  /// fits (at most a quarter larger), it is used: its pages are in place, so
  /// reading into it costs no page faults.  The allocation is made in any
  /// case, so that a run that cannot have it goes on as one thread would,
  /// whatever is spare; the new buffer, never touched, costs no page.
  std::unique_ptr<unsigned char[]> takeBuffer(size_t n, size_t &capacity) {
    std::unique_ptr<unsigned char[]> fresh(new (std::nothrow) unsigned char[n]);
    capacity = n;
    if (!fresh || n < kSpareMin) return fresh;
    const auto spare = spares_.lower_bound(n);
    if (spare == spares_.end() || spare->first > n + n / 4) return fresh;
    capacity = spare->first;
    spareBytes_ -= spare->first;
    std::unique_ptr<unsigned char[]> kept = std::move(spare->second);
    spares_.erase(spare);
    return kept;
  }

  /// Keeps the buffer of an item written, of `capacity` bytes, for a later one.
  void giveBuffer(std::unique_ptr<unsigned char[]> buffer, size_t capacity) {
    if (!buffer || capacity < kSpareMin) return;
    try {
      spares_.emplace(capacity, std::move(buffer));
      spareBytes_ += capacity;
    } catch (const std::bad_alloc &) {
      // Not kept: freed.
    }
  }

  /// Frees spare buffers, the largest first, until an item that costs
  /// `cost` fits beside what is in flight, or none is left.
  void dropSpares(size_t cost) {
    while (!spares_.empty() && charged() + cost > kInFlightBudget) {
      const auto largest = std::prev(spares_.end());
      spareBytes_ -= largest->first;
      spares_.erase(largest);
    }
  }

  void drain() {
    while (!queue_.empty()) writeFirst();
  }

  /// Compresses the `total` bytes of the file open as `in` in pieces on the
  /// pool into a temporary file, then writes its record from there as
  /// "<storedname>.gz"; 0, kChanged, an errno, or kPlain where it does not
  /// shrink by 1/8 or has no room for its compressed form.  Nothing is in flight.
  int piecesRecord(int in, const char *storedname, size_t total, const struct stat &seen,
                   bool identity) {
    Fd temp = openGivingBack([] { return open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
    if (!temp.valid()) {
      std::string name = "./.treepack-pieces.XXXXXX";
      temp = openGivingBack([&] { return mkostemp(&name[0], O_CLOEXEC); });
      if (temp.valid()) unlink(name.c_str());
    }
    if (!temp.valid()) {
      reportStoredPlain(storedname, "no room for its compressed form");
      return kPlain;
    }
    const std::string head = gzipHead();
    bool written =
        writeAll(temp.get(), reinterpret_cast<const unsigned char *>(head.data()), head.size());
    uint64_t packedSize = head.size();
    uint32_t crc = 0;
    std::deque<std::shared_ptr<Piece>> pieces;
    const size_t window = std::max<size_t>(
        2, std::min<size_t>(size_t{2} * pool_.size(), kInFlightBudget / kPieceCost));
    // Writes the first piece in flight to the temporary file, once it is done.
    auto writePiece = [&]() {
      std::shared_ptr<Piece> piece = pieces.front();
      {
        std::unique_lock<std::mutex> lock(mutex_);
        finished_.wait(lock, [&piece] { return piece->done.load(std::memory_order_acquire); });
      }
      pieces.pop_front();
      if (piece->failure) std::rethrow_exception(piece->failure);
      if (piece->err != 0) written = false;
      written = written && writeAll(temp.get(), piece->out.data(), piece->out.size());
      packedSize += piece->out.size();
      crc = gzipCrcCombine(crc, piece->crc, piece->size);
    };
    std::shared_ptr<Piece> previous;
    for (size_t offset = 0; offset < total; offset += kPieceSize) {
      while (pieces.size() >= window) writePiece();
      auto piece = std::make_shared<Piece>();
      piece->size = total - offset < kPieceSize ? total - offset : kPieceSize;
      piece->last = offset + piece->size == total;
      piece->history = previous ? kPieceHistory : 0;
      piece->buf.reset(new unsigned char[piece->history + piece->size]);
      if (previous)
        std::memcpy(piece->buf.get(),
                    previous->buf.get() + previous->history + previous->size - kPieceHistory,
                    kPieceHistory);
      const ssize_t got = readFull(in, piece->buf.get() + piece->history, piece->size);
      if (const int err = readOutcome(got, piece->size, in, seen, total, identity); err != 0) {
        while (!pieces.empty()) writePiece();
        return err;
      }
      pieces.push_back(piece);
      pool_.submit(piece->size, [this, piece] {
        Piece &p = *piece;
        try {
          const unsigned char *data = p.buf.get() + p.history;
          p.crc = gzipCrc(0, data, p.size);
          p.err = deflatePiece(p.buf.get(), p.history, data, p.size, p.last, p.out);
        } catch (...) {
          p.failure = std::current_exception();
        }
        {
          std::lock_guard<std::mutex> lock(mutex_);
          p.done.store(true, std::memory_order_release);
        }
        finished_.notify_all();
      });
      previous = std::move(piece);
    }
    while (!pieces.empty()) writePiece();
    previous.reset();
    if (const int err = checkAfterRead(in, seen, total, identity); err != 0) return err;
    const std::string tail = gzipTail(crc, total);
    written = written && writeAll(temp.get(), reinterpret_cast<const unsigned char *>(tail.data()),
                                  tail.size());
    packedSize += tail.size();
    if (!written) {
      reportStoredPlain(storedname, "no room for its compressed form");
      return kPlain;
    }
    if (packedSize > gzipRoom(total)) return kPlain;
    const std::string name = std::string(storedname) + ".gz";
    reportStored(name.c_str(), static_cast<size_t>(packedSize), total);
    if (lseek(temp.get(), 0, SEEK_SET) != 0) return errno;
    const struct stat none {};
    return copyRecord(temp.get(), nullptr, name.c_str(), static_cast<size_t>(packedSize), none,
                      false, false);
  }

  std::optional<Cache> cache_;
  std::deque<std::shared_ptr<Item>> queue_;  // in the walk's order
  size_t cost_ = 0;  // the memory the items in flight are charged for their buffers
  // Buffers of items written, by capacity, kept for later ones (walk's thread only).
  std::multimap<size_t, std::unique_ptr<unsigned char[]>> spares_;
  size_t spareBytes_ = 0;
  std::atomic<size_t> pendingTables_{0};  // and for the tables of those not compressed yet
  std::atomic<size_t> released_{0};       // of cost_, what the compressed ones gave back
  size_t maxFiles_ = 0;
  std::string held_;  // the walk's lines since the last item in flight
  size_t toCompress_ = 0;
  size_t fromCache_ = 0;
  std::mutex mutex_;
  std::condition_variable finished_;
  WholeCompressors compressors_;  // used by the pool's threads
  bool tagging_;                  // with --index: the pool takes the records' tags
  Pool pool_;                     // last: its threads end first
};

namespace {

/// The files in flight of this run, while there is a FilesInFlight.
Pipeline *current = nullptr;

}  // namespace

FilesInFlight::FilesInFlight(const CompressOptions &options)
    : pipeline_(std::make_unique<Pipeline>(options)) {
  current = pipeline_.get();
}

FilesInFlight::~FilesInFlight() {
  current = nullptr;
}

void FilesInFlight::finish() {
  pipeline_->finish();
}

namespace {

/// Packs the first `total` bytes of the file open as `in` (the size the
/// walk found) whose status was `seen` (see checkAfterRead for `identity`):
/// a file that changes while it is read, or that ends before that size, is
/// read once more from the start as it is then; if it changes again it is
/// reported.
/// With `ahead`, the first reading is the one made ahead (its outcome, and
/// where that is 0 its contents), and `in` is open only where it changed.
void packOpen(int in, const char *fullpath, const char *storedname, size_t total, struct stat seen,
              bool identity, bool compress, const FileAhead *ahead = nullptr) {
  int result = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 0 && ahead != nullptr) {
      // As streamRecord of a file of one piece: the record is written only
      // where the file was read whole and did not change meanwhile.
      result = ahead->outcome;
      if (result == 0) writeRecord(storedname, ahead->data.get(), total);
      if (result != kChanged) break;
      continue;
    }
    if (attempt > 0) {
      if (lseek(in, 0, SEEK_SET) != 0 || fstat(in, &seen) != 0) {
        result = errno;
        break;
      }
      if (seen.st_size > INT32_MAX) {
        result = EFBIG;
        break;
      }
      total = static_cast<size_t>(seen.st_size);
    }
    result = current != nullptr
                 ? current->file(in, fullpath, storedname, total, seen, identity, compress)
                 : streamRecord(in, fullpath, storedname, total, seen, identity);
    if (result != kChanged) break;
  }
  if (result == kChanged) result = EAGAIN;
  if (result != 0) reportUnreadable(fullpath, result);
}

}  // namespace

Fd openInTree(int dirfd, const char *name, int flags) {
  return openGivingBack([&] { return openat(dirfd, name, flags); });
}

Fd openListedFile(int dirfd, const char *name, struct stat &status) {
  Fd in = openInTree(dirfd, name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (in.valid() && fstat(in.get(), &status) == 0 && S_ISREG(status.st_mode)) return in;
  return Fd();
}

void readFileAhead(int dirfd, const char *name, FileAhead &file) {
  static_assert(kReadAheadLimit <= kReadChunkSize, "a file read ahead is one piece");
  file.state = FileAhead::State::kNone;
  file.outcome = 0;
  file.in = openListedFile(dirfd, name, file.status);
  if (!file.in.valid()) return;
  file.state = FileAhead::State::kOpened;
  if (file.status.st_size > static_cast<off_t>(kReadAheadLimit)) return;
  const auto total = static_cast<size_t>(file.status.st_size);
  if (total > file.capacity || !file.data) {
    // Room for larger files to come too, within the limit.
    const size_t room =
        std::min(std::max({total, file.capacity * 2, kReadAheadFirstRoom}), kReadAheadLimit);
    file.data.reset(new (std::nothrow) unsigned char[room]);
    file.capacity = file.data ? room : 0;
    if (!file.data) return;  // read by the walk, which says why it cannot be
  }
  // As copyRecord reads a file of one piece, and checks it after the read.
  file.state = FileAhead::State::kRead;
  const ssize_t got = readFull(file.in.get(), file.data.get(), total);
  file.outcome = readOutcome(got, total, file.in.get(), file.status, total, true);
  if (file.outcome == 0) file.outcome = checkAfterRead(file.in.get(), file.status, total, true);
  // Only a file that changed is read again, from the same descriptor.
  if (file.outcome != kChanged) file.in.reset();
}

void writeFileAhead(FileAhead &file, const char *fullpath, const char *storedname) {
  headerOnce();
  packOpen(file.in.get(), fullpath, storedname, static_cast<size_t>(file.status.st_size),
           file.status, true, false, &file);
}

void writeFile(int dirfd, const char *name, const char *fullpath, const char *storedname,
               const struct stat *status, bool compress) {
  headerOnce();
  if (fullpath == nullptr || storedname == nullptr || status == nullptr) {
    if (current != nullptr) return current->endPair();
    return writeEndPair();
  }

  // Only regular files are read: a FIFO would block the run and a device
  // would yield whatever it produces.  The status is of the link's target
  // where there is one; a link left as a link has no target the walk could
  // read, and opening it says why.  The open does not block, and after the
  // file is read one status read makes sure it was the file the walk saw
  // (a regular file, not one renamed over it since) and that it did not
  // change while it was read.
  const mode_t mode = status->st_mode;
  if (!S_ISLNK(mode) && notPackable(mode) != 0)
    return reportUnreadable(fullpath, notPackable(mode));
  if (status->st_size > INT32_MAX) return reportUnreadable(fullpath, EFBIG);
  Fd in = openInTree(dirfd, name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (!in.valid()) return reportUnreadable(fullpath, errno);
  struct stat seen = *status;
  bool identity = true;
  if (S_ISLNK(mode)) {
    // A link whose target appeared since the walk looked: its type is
    // checked before it is read, and it is read as it is now.
    if (fstat(in.get(), &seen) != 0) return reportUnreadable(fullpath, errno);
    if (notPackable(seen.st_mode) != 0)
      return reportUnreadable(fullpath, notPackable(seen.st_mode));
    identity = false;
  }

  // The record has the size the walk found (a file that grew since is
  // packed with as many leading bytes).
  packOpen(in.get(), fullpath, storedname, static_cast<size_t>(status->st_size), seen, identity,
           compress);
}

void writeOpenFile(Fd in, const char *fullpath, const char *storedname, const struct stat &status,
                   bool compress) {
  headerOnce();
  // The status is the descriptor's own, of a regular file: the status read
  // after the file is read checks only that it did not change meanwhile.
  if (status.st_size > INT32_MAX) return reportUnreadable(fullpath, EFBIG);
  packOpen(in.get(), fullpath, storedname, static_cast<size_t>(status.st_size), status, true,
           compress);
}
