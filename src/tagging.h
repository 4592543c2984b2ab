// The tags of large files taken on other threads while the walk goes on,
// for the index (--index without --gzip, whose files in flight take their
// own): the walk keeps such a file's bytes as it reads them and hands them
// over, rather than reading the file a second time from its end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "pool.h"
#include "tag.h"

/// The most bytes of files whose tags are being taken at once; a file is
/// handed over only if it is no larger.
constexpr size_t kTaggingBudget = 16 << 20;

class TagsInFlight {
 public:
  /// One tag taken: the record it belongs to, and the tag.
  struct Taken {
    size_t record = 0;
    Tag tag;
  };

  TagsInFlight();
  /// Waits for the tags still being taken.
  ~TagsInFlight();
  TagsInFlight(const TagsInFlight &) = delete;
  TagsInFlight &operator=(const TagsInFlight &) = delete;

  /// Room for a file's bytes: at least `n` bytes.
  struct Buffer {
    std::unique_ptr<unsigned char[]> data;
    size_t capacity = 0;
  };

  /// Room for `n` bytes, from the buffers of tags already taken where one
  /// is large enough (its pages are then in memory already), else new;
  /// empty if memory ran out.
  Buffer buffer(size_t n);

  /// Takes the tag of the first `n` (at most kTaggingBudget) bytes of `data`
  /// for `record` on a thread of the pool; first waits while the bytes in
  /// flight and these would be more than kTaggingBudget.
  void take(size_t record, Buffer data, size_t n);

  /// Waits until every tag is taken; then each record's tag, in the order
  /// they were handed over.
  const std::deque<Taken> &finish();

 private:
  void wait(size_t room);

  std::mutex mutex_;
  std::condition_variable done_;
  size_t bytes_ = 0;           // of the files whose tags are being taken
  std::deque<Taken> taken_;    // kept in place: each task fills its own
  std::vector<Buffer> spare_;  // the buffers of tags taken, for the next files
  size_t spareBytes_ = 0;      // their capacity, within kTaggingBudget
  Pool pool_;                  // last: its threads end first
};
