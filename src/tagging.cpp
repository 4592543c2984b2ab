// The tags of large files taken on the pool's threads (see tagging.h).
#include "tagging.h"

#include <algorithm>
#include <new>
#include <utility>

TagsInFlight::TagsInFlight() : pool_(usableCores()) {}

TagsInFlight::~TagsInFlight() {
  wait(kTaggingBudget);
}

void TagsInFlight::wait(size_t room) {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return bytes_ == 0 || bytes_ + room <= kTaggingBudget; });
}

TagsInFlight::Buffer TagsInFlight::buffer(size_t n) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The smallest that holds n bytes (the spares are kept by capacity).
    const auto best =
        std::lower_bound(spare_.begin(), spare_.end(), n,
                         [](const Buffer &b, size_t want) { return b.capacity < want; });
    if (best != spare_.end()) {
      Buffer found = std::move(*best);
      spare_.erase(best);
      spareBytes_ -= found.capacity;
      return found;
    }
  }
  Buffer made;
  made.data.reset(new (std::nothrow) unsigned char[n]);
  if (made.data) made.capacity = n;
  return made;
}

void TagsInFlight::take(size_t record, Buffer data, size_t n) {
  wait(n);
  Taken *slot = nullptr;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    bytes_ += n;
    taken_.push_back({record, Tag()});
    slot = &taken_.back();  // a deque's elements stay where they are
  }
  // A std::function is copied: the buffer is shared with it, and given
  // back when its tag is taken.
  auto bytes = std::make_shared<Buffer>(std::move(data));
  pool_.submit(n, [this, slot, bytes, n] {
    const Tag tag = tagOf(bytes->data.get(), n);
    const std::lock_guard<std::mutex> lock(mutex_);
    slot->tag = tag;
    bytes_ -= n;
    if (spareBytes_ + bytes->capacity <= kTaggingBudget) {
      spareBytes_ += bytes->capacity;
      const auto at =
          std::upper_bound(spare_.begin(), spare_.end(), bytes->capacity,
                           [](size_t capacity, const Buffer &b) { return capacity < b.capacity; });
      spare_.insert(at, std::move(*bytes));
    }
    done_.notify_all();
  });
}

const std::deque<TagsInFlight::Taken> &TagsInFlight::finish() {
  wait(kTaggingBudget);
  return taken_;
}
