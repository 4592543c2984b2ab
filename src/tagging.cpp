// The tags of the records taken on the pool's threads (see tagging.h).
#include "tagging.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace {

/// The batches of small files in flight at most (their bytes are kept for
/// the next batches).
constexpr size_t kBatches = 4;

/// The alignment of the ring.
constexpr size_t kPage = 4096;

}  // namespace

TagsInFlight::TagsInFlight(unsigned threads) : pool_(std::min(threads, usableCores())) {}

TagsInFlight::~TagsInFlight() {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return running_ == 0; });
}

TagsInFlight::Room &TagsInFlight::Room::operator=(Room &&other) noexcept {
  if (this != &other) {
    reset();
    owner_ = other.owner_;
    at_ = other.at_;
    other.owner_ = nullptr;
  }
  return *this;
}

void TagsInFlight::Room::reset() {
  if (owner_ != nullptr) owner_->release(at_);
  owner_ = nullptr;
}

void TagsInFlight::release(const unsigned char *at) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto offset = static_cast<size_t>(at - ring_.get());
  const auto found = std::find_if(regions_.begin(), regions_.end(), [offset](const Region &region) {
    return region.at == offset && !region.free;
  });
  if (found != regions_.end()) found->free = true;
  while (!regions_.empty() && regions_.front().free) regions_.pop_front();
  done_.notify_all();
}

bool TagsInFlight::fits(size_t n, size_t &at) const {
  if (regions_.empty()) {
    at = 0;
    return true;
  }
  const Region &front = regions_.front(), &back = regions_.back();
  const size_t head = back.at + back.n;
  if (back.at >= front.at) {
    // In use: from the front's place to the back's end; room after it, or
    // before the front.
    if (kTaggingRing - head >= n) {
      at = head;
      return true;
    }
    if (front.at >= n) {
      at = 0;
      return true;
    }
    return false;
  }
  // In use: from the front's place to the ring's end, and from its start
  // to the back's end.
  if (front.at - head >= n) {
    at = head;
    return true;
  }
  return false;
}

TagsInFlight::Buffer TagsInFlight::buffer(size_t n) {
  Buffer made;
  if (n > kTaggingRing) return made;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!ring_) {
    ring_.reset(static_cast<unsigned char *>(std::aligned_alloc(kPage, kTaggingRing)));
    if (!ring_) return made;
  }
  size_t at = 0;
  done_.wait(lock, [&] { return fits(n, at); });
  regions_.push_back(Region{at, n, false});
  made.data = Room(this, ring_.get() + at);
  made.capacity = n;
  // The ring's memory is mapped as it is first used, a page at a time,
  // which costs about as much as reading the file: another thread maps the
  // room after this file's ahead of the walk, so that the next files find
  // it ready (and this one's where the walk has not reached it yet).
  const size_t end = std::min(kTaggingRing, at + 2 * n);
  if (end > mapped_) {
    const size_t from = std::max(mapped_, at) / kPage * kPage;
    mapped_ = end;
    ++running_;
    lock.unlock();
    pool_.submit(UINT64_MAX, [this, from, end] {
#if defined(MADV_POPULATE_WRITE)
      // Maps the pages without writing them: the walk may be filling them.
      static_cast<void>(madvise(ring_.get() + from, end - from, MADV_POPULATE_WRITE));
#endif
      const std::lock_guard<std::mutex> done(mutex_);
      --running_;
      done_.notify_all();
    });
  }
  return made;
}

void TagsInFlight::take(uint32_t record, Buffer data, size_t n) {
  Handover *handover = nullptr;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    handovers_.emplace_back();
    handover = &handovers_.back();  // a deque's elements stay where they are
    ++running_;
  }
  handover->records.assign(1, record);
  // A std::function is copied: the room is shared with it, and given back
  // when its tag is taken.
  auto room = std::make_shared<Room>(std::move(data.data));
  pool_.submit(n, [this, handover, room, n] {
    const Tag tag = tagOf(room->get(), n);
    room->reset();
    const std::lock_guard<std::mutex> lock(mutex_);
    handover->tags.assign(1, tag);
    handover->done = true;
    --running_;
    done_.notify_all();
  });
}

bool TagsInFlight::copy(uint32_t record, const unsigned char *p, size_t n) {
  if (n > kBatchBytes) return false;
  if (batch_ != nullptr && (batch_->sizes.size() == kBatchFiles || batchUsed_ + n > kBatchBytes))
    submitBatch();
  if (batch_ == nullptr) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (spareBatches_.empty() && batchesMade_ < kBatches) {
      Memory bytes(static_cast<unsigned char *>(std::malloc(kBatchBytes)));
      if (!bytes) return false;
      ++batchesMade_;
      spareBatches_.push_back(std::move(bytes));
    }
    done_.wait(lock, [&] { return !spareBatches_.empty(); });
    batchBytes_ = std::move(spareBatches_.back());
    spareBatches_.pop_back();
    handovers_.emplace_back();
    batch_ = &handovers_.back();
    batchUsed_ = 0;
  }
  std::memcpy(batchBytes_.get() + batchUsed_, p, n);
  batchUsed_ += n;
  batch_->records.push_back(record);
  batch_->sizes.push_back(static_cast<uint32_t>(n));
  return true;
}

void TagsInFlight::submitBatch() {
  Handover *handover = batch_;
  batch_ = nullptr;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++running_;
  }
  auto bytes = std::make_shared<Memory>(std::move(batchBytes_));
  pool_.submit(batchUsed_, [this, handover, bytes] {
    std::vector<Tag> tags(handover->sizes.size());
    const unsigned char *p = bytes->get();
    for (size_t i = 0; i < tags.size(); ++i) {
      tags[i] = tagOf(p, handover->sizes[i]);
      p += handover->sizes[i];
    }
    std::vector<uint32_t>().swap(handover->sizes);
    const std::lock_guard<std::mutex> lock(mutex_);
    handover->tags = std::move(tags);
    spareBatches_.push_back(std::move(*bytes));
    handover->done = true;
    --running_;
    done_.notify_all();
  });
}

void TagsInFlight::visitDone(Visit visit) {
  // Under the mutex: the tasks done touch their handover no more.
  while (!handovers_.empty() && handovers_.front().done) {
    const Handover &front = handovers_.front();
    for (size_t i = 0; i < front.tags.size(); ++i) visit(front.records[i], front.tags[i]);
    handovers_.pop_front();
  }
}

void TagsInFlight::collect(Visit visit) {
  const std::lock_guard<std::mutex> lock(mutex_);
  visitDone(visit);
}

void TagsInFlight::finish(Visit visit) {
  if (batch_ != nullptr) submitBatch();
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return running_ == 0; });
  visitDone(visit);
}
