// The tags of the records taken on other threads while the walk goes on,
// for the index (--index without --gzip, whose files in flight take their
// own): a large file's bytes are kept, as the walk reads them, in a ring
// that is mapped once, rather than read a second time from the file's end;
// a small file's are copied into a batch of small files.  The walk's thread
// does no hashing of its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "pool.h"
#include "tag.h"

/// The largest file whose bytes are kept for its tag (the others are tagged
/// on the walk's thread); the ring holds this and the files after it, so
/// that the walk goes on while the largest one's tag is taken.
constexpr size_t kTaggingBudget = 16 << 20;

/// The bytes of the ring of large files' bytes.
constexpr size_t kTaggingRing = kTaggingBudget + (8 << 20);

/// The bytes of a batch of small files (a file copied into one is at most
/// this large), and the most files a batch holds.
constexpr size_t kBatchBytes = 512 << 10;
constexpr size_t kBatchFiles = 8192;

/// The threads that take the tags, at most: each task handed to an idle
/// thread costs the walk its wake-up.  All but one take the large files'
/// tags, kTagLanes files side by side each, and the batches of small files
/// and the ring's mapping do not wait for them.
constexpr unsigned kTaggingThreads = 3;

class TagsInFlight {
 public:
  /// With at most `threads` threads (and no more than the usable cores);
  /// with none, each tag is taken where it is handed over.
  explicit TagsInFlight(unsigned threads);
  /// Waits for the tags still being taken.
  ~TagsInFlight();
  TagsInFlight(const TagsInFlight &) = delete;
  TagsInFlight &operator=(const TagsInFlight &) = delete;

  /// What is told of each tag taken: the record it belongs to, and the tag.
  using Visit = void (*)(uint32_t record, const Tag &tag);

  /// Room in the ring for a file's bytes, given back when it is dropped
  /// unless it was handed over (take).
  class Room {
   public:
    Room() = default;
    Room(TagsInFlight *owner, unsigned char *at) : owner_(owner), at_(at) {}
    ~Room() { reset(); }
    Room(Room &&other) noexcept : owner_(other.owner_), at_(other.at_) { other.owner_ = nullptr; }
    Room &operator=(Room &&other) noexcept;
    Room(const Room &) = delete;
    Room &operator=(const Room &) = delete;
    unsigned char *get() const { return owner_ != nullptr ? at_ : nullptr; }
    explicit operator bool() const { return owner_ != nullptr; }
    /// Gives the room back to the ring.
    void reset();

   private:
    TagsInFlight *owner_ = nullptr;
    unsigned char *at_ = nullptr;
  };

  /// Room for a file's bytes: at least `n` bytes.
  struct Buffer {
    Room data;
    size_t capacity = 0;
  };

  /// Room for `n` (at most kTaggingBudget) bytes in the ring, once the tags
  /// taken leave that much; empty if memory ran out.
  Buffer buffer(size_t n);

  /// Takes the tag of the first `n` bytes of `data` for `record` on a
  /// thread of the pool.
  void take(uint32_t record, Buffer data, size_t n);

  /// Copies the `n` (at most kBatchBytes) bytes at `p` into the batch of
  /// small files, whose tags are taken on a thread of the pool once it is
  /// full; false if memory ran out (nothing was copied).
  bool copy(uint32_t record, const unsigned char *p, size_t n);

  /// Tells `visit` of the tags taken since the last call, without waiting.
  void collect(Visit visit);

  /// Waits until every tag is taken and tells `visit` of those not told.
  void finish(Visit visit);

  /// Gives the memory back on a thread of the pool, after finish(): the
  /// last call.
  void giveBack();

 private:
  /// One task of the pool: a large file, or a batch of small files.
  struct Handover {
    std::vector<uint32_t> records;  // each file's record
    std::vector<uint32_t> sizes;    // and bytes, one after another (a batch's)
    std::vector<Tag> tags;          // set by the task, before `done`
    bool done = false;              // under the mutex
  };
  /// A large file handed over whose tag is not yet being taken.
  struct Waiting {
    Handover *handover = nullptr;
    Room room;
    size_t n = 0;
  };

  struct Free {
    void operator()(unsigned char *p) const { std::free(p); }
  };
  using Memory = std::unique_ptr<unsigned char[], Free>;

  void release(const unsigned char *at);
  bool fits(size_t n, size_t &at) const;
  void submitBatch();
  void takeLarge();
  void visitDone(Visit visit);

  std::mutex mutex_;
  std::condition_variable done_;
  std::deque<Handover> handovers_;  // in the order handed over; stay in place
  size_t running_ = 0;              // handed over and not done
  std::deque<Waiting> waiting_;     // large files handed over, for takeLarge
  unsigned takingLarge_ = 0;        // the tasks of takeLarge in the pool
  Memory ring_;
  std::map<size_t, size_t> regions_;  // the regions in use: their places, and bytes
  size_t mapped_ = 0;                 // the ring's bytes mapped, or being mapped, from its start
  Handover *batch_ = nullptr;         // the batch being filled, not yet handed over
  Memory batchBytes_;                 // its bytes
  size_t batchUsed_ = 0;
  std::vector<Memory> spareBatches_;  // batches' bytes, given back by the tasks
  size_t batchesMade_ = 0;
  Pool pool_;  // last: its threads end first
};
