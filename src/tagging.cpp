// The tags of the records taken on the pool's threads (see tagging.h).
#include "tagging.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "blockdigest.h"
#include "fd.h"
#include "fileread.h"

namespace {

/// The batches of small files in flight at most (their bytes are kept for
/// the next batches).
constexpr size_t kBatches = 4;

/// A task's buffers: a block of the digest (kDigestBlock, small enough
/// that they stay in the cache) for each hash of each lane.
constexpr size_t kPiecesBytes = 2 * kTagLanes * kDigestBlock;

/// The large files that may be in flight: kFilesInFlight, or a share of the
/// descriptors the process may still open, which the walk keeps the rest
/// of.
size_t filesInFlight() {
  const long limit = descriptorLimit(), open = openDescriptors();
  if (!canDigestBlocks() || limit < 0 || open < 0) return 0;
  return static_cast<size_t>(
      std::clamp((limit - open) / kDescriptorShare, 0L, static_cast<long>(kFilesInFlight)));
}

}  // namespace

TagsInFlight::TagsInFlight(unsigned threads)
    : filesInFlight_(filesInFlight()), pool_(std::min(threads, usableCores())) {}

TagsInFlight::~TagsInFlight() {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return running_ == 0; });
}

TagsInFlight::Ticket &TagsInFlight::Ticket::operator=(Ticket &&other) noexcept {
  if (this != &other) {
    drop();
    owner_ = other.owner_;
    handover_ = other.handover_;
    other.owner_ = nullptr;
  }
  return *this;
}

void TagsInFlight::Ticket::settle(uint32_t record, uint64_t digest) {
  const std::lock_guard<std::mutex> lock(owner_->mutex_);
  handover_->records[0] = record;
  handover_->walkDigest = digest;
  handover_->settled = true;
  owner_ = nullptr;
}

void TagsInFlight::Ticket::drop() {
  if (owner_ == nullptr) return;
  const std::lock_guard<std::mutex> lock(owner_->mutex_);
  handover_->settled = true;
  handover_->cancelled = true;
  owner_ = nullptr;
}

TagsInFlight::Ticket TagsInFlight::take(Fd file, uint64_t n, const struct stat *seen,
                                        const std::string &fullpath) {
  // Made before the lock: where memory runs out here or below, the file is
  // closed once the lock is let go, and nothing is left handed over.
  Waiting waiting;
  waiting.file = std::move(file);
  waiting.n = n;
  waiting.check = seen != nullptr;
  if (seen != nullptr) waiting.seen = *seen;
  Handover handover;
  handover.records.assign(1, 0);
  handover.tags.resize(1);  // the task then needs no memory of its own
  handover.settled = false;
  handover.fullpath = fullpath;
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] {
    return largeFiles_ == 0 || (largeFiles_ < filesInFlight_ && largeBytes_ + n <= kBytesInFlight);
  });
  if (filesInFlight_ == 0) return Ticket();  // no descriptor to spare
  // A task to take them where none runs; another where the files waiting
  // fill its lanes, while a thread is left for the other tasks.  Each task
  // has its pieces' buffers, made here.
  bool another =
      takingLarge_ == 0 || (waiting_.size() + 1 >= kTagLanes && takingLarge_ + 1 < pool_.size());
  if (another && piecesMade_ <= takingLarge_) {
    sparePieces_.reserve(pool_.size());  // as many as there can be tasks
    Memory pieces(static_cast<unsigned char *>(std::malloc(kPiecesBytes)));
    if (!pieces && takingLarge_ == 0) throw std::bad_alloc();
    if (pieces) {
      sparePieces_.push_back(std::move(pieces));
      ++piecesMade_;
    } else {
      another = false;  // a running task takes it
    }
  }
  handovers_.push_back(std::move(handover));
  waiting.handover = &handovers_.back();  // a deque's elements stay where they are
  try {
    waiting_.push_back(std::move(waiting));
  } catch (...) {
    handovers_.pop_back();
    throw;
  }
  ++running_;
  ++largeFiles_;
  largeBytes_ += n;
  Ticket ticket(this, waiting_.back().handover);
  if (!another) return ticket;
  ++takingLarge_;
  lock.unlock();
  try {
    pool_.submit(n, [this] { takeLarge(); });
  } catch (const std::bad_alloc &) {
    takeLarge();  // no memory for the task: the tags are taken here
  }
  return ticket;
}

void TagsInFlight::takeLarge() {
  Memory pieces;
  // The lanes' files, by the number each is told as, and where each hash
  // stands in them: the block of the file in its buffer (kDigestBlock
  // bytes from a multiple of that, read whole and added to the digest of
  // what this hash has read), its bytes, and how many of them it has taken.
  struct Side {
    uint64_t block = 0;
    size_t bytes = 0, taken = 0;
    uint64_t digest = 0;
  };
  struct Lane {
    Waiting file;
    Side front, back;  // the forward hash's, and the backward hash's (from the end)
  };
  Lane lanesFiles[kTagLanes];
  TagLanes lanes;
  // Tells of the file of lane `k` taken out of the lanes: its tag, where
  // one was taken, and `err` where its reading failed or found it changed.
  const auto done = [&](size_t k, const Tag *tag, int err) {
    Lane lane = std::move(lanesFiles[k]);
    lanesFiles[k] = Lane();
    // Closed before it is counted out: a walk that waits for descriptors
    // (giveBackDescriptors) finds them given back.
    lane.file.file.reset();
    const std::lock_guard<std::mutex> lock(mutex_);
    Handover &handover = *lane.file.handover;
    if (tag != nullptr) handover.tags[0] = *tag;
    // Both hashes read the same bytes, block for block.
    if (err == 0 && lane.front.digest != lane.back.digest) err = kChanged;
    handover.err = err == kChanged ? EAGAIN : err;
    handover.digest = lane.front.digest;
    handover.done = true;
    --running_;
    --largeFiles_;
    largeBytes_ -= lane.file.n;
    done_.notify_all();
  };
  // Reads block `side.block` of the file of lane `k` into `to`: 0, or
  // what readAt says.
  const auto fill = [&](size_t k, Side &side, unsigned char *to) {
    const Waiting &file = lanesFiles[k].file;
    const uint64_t at = side.block * kDigestBlock;
    side.bytes = static_cast<size_t>(std::min<uint64_t>(kDigestBlock, file.n - at));
    side.taken = 0;
    const int err = readAt(file.file.get(), to, side.bytes, at);
    if (err == 0) side.digest += blockDigest(to, side.bytes, side.block);
    return err;
  };
  for (;;) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!pieces) {
        pieces = std::move(sparePieces_.back());  // made for this task by take()
        sparePieces_.pop_back();
      }
      for (size_t k = 0; k < kTagLanes && !waiting_.empty(); ++k) {
        Lane &lane = lanesFiles[k];
        if (lane.file.handover != nullptr) continue;
        lane.file = std::move(waiting_.front());
        waiting_.pop_front();
        lane.back.block = (lane.file.n - 1) / kDigestBlock;
        lanes.add(k, nullptr, lane.file.n);
      }
      if (lanes.empty()) {
        sparePieces_.push_back(std::move(pieces));  // within the room reserved
        --takingLarge_;
        done_.notify_all();
        return;
      }
    }
    // Each hash's next block where it has taken the last: the forward
    // one's from the start, the backward one's from the end; then as many
    // bytes of each as all have in their buffers.
    size_t step = kDigestBlock;
    for (size_t k = 0; k < kTagLanes; ++k) {
      Lane &lane = lanesFiles[k];
      if (lane.file.handover == nullptr) continue;
      unsigned char *front = pieces.get() + 2 * k * kDigestBlock, *back = front + kDigestBlock;
      if (lanes.left(k) > 0) {
        int err = 0;
        if (lane.front.taken == lane.front.bytes) {
          if (lane.front.bytes > 0) ++lane.front.block;
          err = fill(k, lane.front, front);
        }
        if (err == 0 && lane.back.taken == lane.back.bytes) {
          if (lane.back.bytes > 0) --lane.back.block;
          err = fill(k, lane.back, back);
        }
        if (err != 0) {
          lanes.drop(k);
          done(k, nullptr, err);
          continue;
        }
      }
      lanes.feed(k, front + lane.front.taken, back + lane.back.bytes - lane.back.taken);
      step =
          std::min({step, lane.front.bytes - lane.front.taken, lane.back.bytes - lane.back.taken});
    }
    for (Lane &lane : lanesFiles) {
      if (lane.file.handover == nullptr) continue;
      lane.front.taken += step;
      lane.back.taken += step;
    }
    size_t k = 0;
    Tag tag;
    if (!lanes.run(step, k, tag)) continue;
    const Waiting &file = lanesFiles[k].file;
    done(k, &tag,
         file.check ? checkAfterRead(file.file.get(), file.seen, static_cast<size_t>(file.n), false)
                    : 0);
  }
}

bool TagsInFlight::giveBackDescriptors() {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool held = largeFiles_ > 0;
  filesInFlight_ = 0;
  done_.wait(lock, [&] { return largeFiles_ == 0; });
  return held;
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
  // Under the mutex: the tasks done touch their handover no more, nor the
  // tickets settled or dropped.
  while (!handovers_.empty() && handovers_.front().done && handovers_.front().settled) {
    Handover &front = handovers_.front();
    if (!front.cancelled) {
      for (size_t i = 0; i < front.tags.size(); ++i) visit(front.records[i], front.tags[i]);
      // A large file's reading here against the walk's: the same bytes.
      if (front.err == 0 && front.digest != front.walkDigest) front.err = EAGAIN;
      if (front.err != 0 && failure_.err == 0) {
        failure_.err = front.err;
        failure_.fullpath.swap(front.fullpath);
      }
    }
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
