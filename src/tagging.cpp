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

/// The ring's bytes mapped at once: mapping holds the process's memory map,
/// which the walk's thread needs to grow its own memory or start a thread.
constexpr size_t kMapPiece = 256 << 10;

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
  regions_.erase(static_cast<size_t>(at - ring_.get()));
  done_.notify_all();
}

bool TagsInFlight::fits(size_t n, size_t &at) const {
  // The first room large enough: a large file whose tag takes long holds
  // its own region only, and the ring's start is mapped already.
  size_t free = 0;  // where the room after the regions before starts
  for (const auto &[place, bytes] : regions_) {
    if (place - free >= n) break;
    free = place + bytes;
  }
  if (kTaggingRing - free < n) return false;
  at = free;
  return true;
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
  regions_.emplace(at, n);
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
    try {
      pool_.submit(UINT64_MAX, [this, from, end] {
#if defined(MADV_POPULATE_WRITE)
        // Maps the pages without writing them: the walk may be filling them.
        for (size_t piece = from; piece < end; piece += kMapPiece)
          static_cast<void>(
              madvise(ring_.get() + piece, std::min(kMapPiece, end - piece), MADV_POPULATE_WRITE));
#endif
        const std::lock_guard<std::mutex> done(mutex_);
        --running_;
        done_.notify_all();
      });
    } catch (const std::bad_alloc &) {
      // No memory for the task: the walk maps the pages as it reads.
      const std::lock_guard<std::mutex> done(mutex_);
      --running_;
    }
  }
  return made;
}

void TagsInFlight::take(uint32_t record, Buffer data, size_t n) {
  Handover handover;
  handover.records.assign(1, record);
  handover.tags.resize(1);  // the task then needs no memory of its own
  // Made before the lock: where memory runs out below, the room is given
  // back once the lock is let go, and nothing is left handed over.
  Waiting waiting{nullptr, std::move(data.data), n};
  std::unique_lock<std::mutex> lock(mutex_);
  handovers_.push_back(std::move(handover));
  waiting.handover = &handovers_.back();  // a deque's elements stay where they are
  try {
    waiting_.push_back(std::move(waiting));
  } catch (...) {
    handovers_.pop_back();
    throw;
  }
  ++running_;
  // A task to take them where none runs; another where the files waiting
  // fill its lanes, while a thread is left for the other tasks.
  const bool another =
      takingLarge_ == 0 || (waiting_.size() >= kTagLanes && takingLarge_ + 1 < pool_.size());
  if (!another) return;
  ++takingLarge_;
  lock.unlock();
  try {
    pool_.submit(n, [this] { takeLarge(); });
  } catch (const std::bad_alloc &) {
    takeLarge();  // no memory for the task: the tags are taken here
  }
}

void TagsInFlight::takeLarge() {
  // The lanes' files, by the number each is told as.
  Waiting lanesFiles[kTagLanes];
  TagLanes lanes;
  for (;;) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      for (size_t k = 0; k < kTagLanes && !waiting_.empty(); ++k) {
        if (lanesFiles[k].handover != nullptr) continue;
        lanesFiles[k] = std::move(waiting_.front());
        waiting_.pop_front();
        lanes.add(k, lanesFiles[k].room.get(), lanesFiles[k].n);
      }
      if (lanes.empty()) {
        --takingLarge_;
        done_.notify_all();
        return;
      }
    }
    // A file handed over meanwhile is taken in after this many bytes of
    // each, where a lane is free.
    constexpr size_t kStep = 64 << 10;
    size_t k = 0;
    Tag tag;
    if (!lanes.run(lanes.full() ? SIZE_MAX : kStep, k, tag)) continue;
    Waiting done = std::move(lanesFiles[k]);
    lanesFiles[k] = Waiting();
    done.room.reset();
    const std::lock_guard<std::mutex> lock(mutex_);
    done.handover->tags[0] = tag;
    done.handover->done = true;
    --running_;
    done_.notify_all();
  }
}

bool TagsInFlight::copy(uint32_t record, const unsigned char *p, size_t n) {
  if (n > kBatchBytes) return false;
  if (batch_ != nullptr && (batch_->sizes.size() == kBatchFiles || batchUsed_ + n > kBatchBytes))
    submitBatch();
  if (batch_ == nullptr) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (spareBatches_.empty() && batchesMade_ < kBatches) {
      // Room kept for every batch's bytes, so that a task gives them back
      // with no memory of its own.
      spareBatches_.reserve(kBatches);
      Memory bytes(static_cast<unsigned char *>(std::malloc(kBatchBytes)));
      if (!bytes) return false;
      ++batchesMade_;
      spareBatches_.push_back(std::move(bytes));
    }
    done_.wait(lock, [&] { return !spareBatches_.empty(); });
    Handover batch;
    batch.records.reserve(kBatchFiles);
    batch.sizes.reserve(kBatchFiles);
    handovers_.push_back(std::move(batch));
    batch_ = &handovers_.back();
    batchBytes_ = std::move(spareBatches_.back());
    spareBatches_.pop_back();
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
  handover->tags.resize(handover->sizes.size());  // the task then needs no memory of its own
  // A std::function is copied: the bytes are shared with it.
  const auto bytes = std::make_shared<Memory>(std::move(batchBytes_));
  const auto task = [this, handover, bytes] {
    const unsigned char *p = bytes->get();
    TagLanes lanes;
    for (size_t i = 0; i < handover->tags.size() || !lanes.empty();) {
      for (; i < handover->tags.size() && !lanes.full(); ++i) {
        lanes.add(i, p, handover->sizes[i]);
        p += handover->sizes[i];
      }
      size_t k = 0;
      Tag tag;
      if (lanes.run(SIZE_MAX, k, tag)) handover->tags[k] = tag;
    }
    std::vector<uint32_t>().swap(handover->sizes);
    const std::lock_guard<std::mutex> lock(mutex_);
    spareBatches_.push_back(std::move(*bytes));  // within the room kept for them
    handover->done = true;
    --running_;
    done_.notify_all();
  };
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++running_;
  }
  try {
    pool_.submit(batchUsed_, task);
  } catch (const std::bad_alloc &) {
    task();  // no memory for the task: the tags are taken here
  }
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

void TagsInFlight::giveBack() {
  // On a thread of the pool while the run goes on: unmapping the ring's
  // pages takes milliseconds (here, where there is no memory for the task).
  std::vector<Memory> memory;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    memory = std::move(spareBatches_);
  }
  try {
    memory.push_back(std::move(ring_));
    auto given = std::make_shared<std::vector<Memory>>(std::move(memory));
    pool_.submit(0, [given] { given->clear(); });
  } catch (const std::bad_alloc &) {
  }
}
