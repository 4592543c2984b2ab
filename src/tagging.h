// The tags of the records taken on other threads while the walk goes on,
// for the index (--index without --gzip, whose files in flight take their
// own): a large file is read there too, beside the walk's reading (its
// bytes are not kept, and come from the page cache), checked after as the
// walk checks its own and by a digest of each block against the walk's; a
// small file's bytes are copied into a batch of small files.  The walk's
// thread does no hashing of its own.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fd.h"
#include "pool.h"
#include "tag.h"

/// The bytes of a batch of small files (a file copied into one is at most
/// this large), and the most files a batch holds.
constexpr size_t kBatchBytes = 512 << 10;
constexpr size_t kBatchFiles = 8192;

/// The large files handed over and not yet tagged, at most, and their
/// bytes: the walk waits beyond, so that their bytes are still in the page
/// cache when they are read there.  Each holds a descriptor: they are at
/// most a share of those the process may still open (kDescriptorShare),
/// and where that leaves none, the walk takes their tags itself.
constexpr size_t kFilesInFlight = 32;
constexpr uint64_t kBytesInFlight = 64 << 20;
constexpr long kDescriptorShare = 8;

/// The threads that take the tags, at most: each task handed to an idle
/// thread costs the walk its wake-up.  All but one take the large files'
/// tags, kTagLanes files side by side each, and the batches of small files
/// do not wait for them.
constexpr unsigned kTaggingThreads = 3;

class TagsInFlight {
  struct Handover;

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

  /// A large file handed over (take), whose tag is given to its record
  /// (settle) or, where the file is not packed after all, to none: dropped
  /// unsettled.
  class Ticket {
   public:
    Ticket() = default;
    ~Ticket() { drop(); }
    Ticket(Ticket &&other) noexcept : owner_(other.owner_), handover_(other.handover_) {
      other.owner_ = nullptr;
    }
    Ticket &operator=(Ticket &&other) noexcept;
    Ticket(const Ticket &) = delete;
    Ticket &operator=(const Ticket &) = delete;
    explicit operator bool() const { return owner_ != nullptr; }
    /// Gives the tag to `record`, whose bytes as the walk read them have
    /// the `digest` of blockDigest: the last call.
    void settle(uint32_t record, uint64_t digest);

   private:
    friend class TagsInFlight;
    Ticket(TagsInFlight *owner, Handover *handover) : owner_(owner), handover_(handover) {}
    void drop();
    TagsInFlight *owner_ = nullptr;
    Handover *handover_ = nullptr;
  };

  /// Takes the tag of the `n` bytes of the file open as `file` on a thread
  /// of the pool, reading them on its own, while the walk reads the file
  /// too or after: with `seen`, the status the walk's reading is checked
  /// against, which the file must still have after this reading
  /// (checkAfterRead); without, the file is the run's own.  Where the
  /// reading fails, finds the file changed, or its blocks' digest is not
  /// the one the ticket is settled with, failure() tells of it (if the
  /// ticket is settled).  Waits while as many files as may be
  /// (kFilesInFlight, or fewer) or kBytesInFlight bytes are handed over and
  /// not done.  An empty ticket, nothing handed over, where no descriptor
  /// may be held.
  Ticket take(Fd file, uint64_t n, const struct stat *seen, const std::string &fullpath);

  /// Waits until the large files in flight gave their descriptors back,
  /// and hands over no more (take gives empty tickets); true where any
  /// were held.  From any thread.
  bool giveBackDescriptors();

  /// Copies the `n` (at most kBatchBytes) bytes at `p` into the batch of
  /// small files, whose tags are taken on a thread of the pool once it is
  /// full; false if memory ran out (nothing was copied).
  bool copy(uint32_t record, const unsigned char *p, size_t n);

  /// Tells `visit` of the tags taken since the last call, without waiting.
  void collect(Visit visit);

  /// Waits until every tag is taken and tells `visit` of those not told.
  void finish(Visit visit);

  /// After finish(): the first file handed over and settled whose second
  /// reading failed or found it changed, and why (an errno; EAGAIN where it
  /// changed); "" and 0 where none did.
  struct Failure {
    std::string fullpath;
    int err = 0;
  };
  const Failure &failure() const { return failure_; }

 private:
  /// One task of the pool: a large file, or a batch of small files.
  struct Handover {
    std::vector<uint32_t> records;  // each file's record
    std::vector<uint32_t> sizes;    // and bytes, one after another (a batch's)
    std::vector<Tag> tags;          // set by the task, before `done`
    bool done = false;              // under the mutex
    // A large file's, under the mutex: its ticket settled or dropped
    // (cancelled), what its reading found (an errno, EAGAIN where it
    // changed), and the digests of its bytes as read there and by the walk.
    bool settled = true, cancelled = false;
    int err = 0;
    uint64_t digest = 0, walkDigest = 0;
    std::string fullpath;
  };
  /// A large file handed over whose tag is not yet being taken.
  struct Waiting {
    Handover *handover = nullptr;
    Fd file;
    uint64_t n = 0;
    bool check = false;
    struct stat seen {};
  };

  struct Free {
    void operator()(unsigned char *p) const { std::free(p); }
  };
  using Memory = std::unique_ptr<unsigned char[], Free>;

  void submitBatch();
  void takeLarge();
  void visitDone(Visit visit);

  std::mutex mutex_;
  std::condition_variable done_;
  std::deque<Handover> handovers_;   // in the order handed over; stay in place
  size_t running_ = 0;               // handed over and not done
  std::deque<Waiting> waiting_;      // large files handed over, for takeLarge
  size_t filesInFlight_;             // at most (under the mutex): kFilesInFlight or fewer
  size_t largeFiles_ = 0;            // large files handed over and not done
  uint64_t largeBytes_ = 0;          // and their bytes
  unsigned takingLarge_ = 0;         // the tasks of takeLarge in the pool
  std::vector<Memory> sparePieces_;  // takeLarge's buffers, kept for the next tasks
  size_t piecesMade_ = 0;            // and how many were made: one for each task at least
  Failure failure_;                  // under the mutex until finish()
  Handover *batch_ = nullptr;        // the batch being filled, not yet handed over
  Memory batchBytes_;                // its bytes
  size_t batchUsed_ = 0;
  std::vector<Memory> spareBatches_;  // batches' bytes, given back by the tasks
  size_t batchesMade_ = 0;
  Pool pool_;  // last: its threads end first
};
