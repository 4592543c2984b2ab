// The read-ahead of the walk: the threads claim the files asked for in
// turn, read each into its slot, and mark it done; the walk's thread takes
// them back in the order it asked for them, reading a file itself where no
// thread has claimed it yet, so it never waits for a thread to wake.
#include "readahead.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "fd.h"

namespace {

/// Threads that read ahead, at most: the walk's thread formats and writes
/// what four of them read (more only contend in the kernel).
constexpr unsigned kMaxThreads = 4;

/// Descriptors left to the walk beyond its folders and what was open at the
/// start: the file it reads itself, and whatever the writer opens meanwhile.
constexpr long kSpareDescriptors = 64;

/// How long the walk's thread looks at a file being read before it sleeps
/// until it is done: some times what reading a small file takes.
constexpr std::chrono::microseconds kWaitSpin{50};

/// How long a thread with nothing to read looks for more before it sleeps
/// (and the walk's next question wakes it): about what the walk takes to
/// list a folder of a hundred files, while a thread woken from sleep takes
/// tens of microseconds to run again.
constexpr std::chrono::microseconds kIdleSpin{100};

/// Tells the processor this is a wait loop.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

/// Waits until `ready()` or `spin` has passed, looking again and again;
/// what ready() says last.
template <class Ready>
bool spinFor(std::chrono::microseconds spin, Ready ready) {
  const auto end = std::chrono::steady_clock::now() + spin;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      relax();
    }
    if (std::chrono::steady_clock::now() >= end) return ready();
  }
}

}  // namespace

std::unique_ptr<ReadAhead> ReadAhead::start(size_t levels) {
  const unsigned cores = usableCores();
  if (cores < 2) return nullptr;
  const long limit = descriptorLimit();
  const long open = openDescriptors();
  if (limit < 0 || open < 0) return nullptr;
  try {
    std::unique_ptr<ReadAhead> ahead(
        new ReadAhead(std::min(cores - 1, kMaxThreads), open - static_cast<long>(levels), limit));
    if (!ahead->pool_.threaded() || !ahead->room(levels)) return nullptr;
    return ahead;
  } catch (const std::exception &) {
    return nullptr;  // no memory, or no thread: the walk reads every file itself
  }
}

ReadAhead::ReadAhead(unsigned threads, long others, long limit)
    : slots_(kSlots), others_(others), limit_(limit), pool_(threads) {
  if (!pool_.threaded()) return;
  try {
    for (unsigned i = 0; i < pool_.size(); ++i) pool_.submit(0, [this] { work(); });
  } catch (...) {
    // The threads that run already end before the pool is destroyed.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_.store(true);
    }
    work_.notify_all();
    throw;
  }
}

ReadAhead::~ReadAhead() {
  drop();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_.store(true);
  }
  work_.notify_all();
}

bool ReadAhead::room(size_t levels) const {
  return tail_.load(std::memory_order_relaxed) - head_ < kSlots &&
         others_ + static_cast<long>(levels) + static_cast<long>(kSlots) + kSpareDescriptors <=
             limit_;
}

void ReadAhead::ask(int dirfd, const std::string &name, uint64_t folder, size_t index) {
  const uint64_t number = tail_.load(std::memory_order_relaxed);
  Slot &slot = slots_[number % kSlots];
  slot.name = name;  // may throw, before anything is asked
  slot.dirfd = dirfd;
  slot.folder = folder;
  slot.index = index;
  tail_.store(number + 1);
  if (sleeping_.load() != 0 && !woken_.exchange(true)) {
    { std::lock_guard<std::mutex> lock(mutex_); }
    work_.notify_all();
  }
}

FileAhead *ReadAhead::take(uint64_t folder, size_t index) {
  if (empty()) return nullptr;
  Slot &slot = slots_[head_ % kSlots];
  if (slot.folder != folder || slot.index != index) {
    drop();
    return nullptr;
  }
  if (!slot.done.load(std::memory_order_acquire)) {
    uint64_t first = head_;
    if (claimed_.compare_exchange_strong(first, head_ + 1)) {
      // Not claimed yet: read here, rather than wait for a thread to wake;
      // the threads asleep are woken for the files after it.
      if (sleeping_.load() != 0 && tail_.load(std::memory_order_relaxed) > head_ + 1 &&
          !woken_.exchange(true)) {
        { std::lock_guard<std::mutex> lock(mutex_); }
        work_.notify_all();
      }
      read(head_);
    } else {
      waitFor(head_);
    }
  }
  return &slot.file;
}

void ReadAhead::release() {
  Slot &slot = slots_[head_ % kSlots];
  slot.file.in.reset();
  slot.done.store(false, std::memory_order_relaxed);
  ++head_;
}

void ReadAhead::drop() {
  const uint64_t tail = tail_.load(std::memory_order_relaxed);
  // The files no thread has claimed are claimed here, and never read.
  uint64_t unclaimed = claimed_.load();
  while (unclaimed < tail && !claimed_.compare_exchange_weak(unclaimed, tail)) {
  }
  for (; head_ < tail; ++head_) {
    if (head_ < unclaimed) waitFor(head_);
    Slot &slot = slots_[head_ % kSlots];
    slot.file.in.reset();
    slot.done.store(false, std::memory_order_relaxed);
  }
}

bool ReadAhead::claim(uint64_t &number) {
  uint64_t next = claimed_.load();
  while (next < tail_.load()) {
    if (claimed_.compare_exchange_weak(next, next + 1)) {
      number = next;
      return true;
    }
  }
  return false;
}

void ReadAhead::read(uint64_t number) {
  Slot &slot = slots_[number % kSlots];
  readFileAhead(slot.dirfd, slot.name.c_str(), slot.file);
  // The slot is the walk's from here on: nothing of it is touched after.
  slot.done.store(true);
  if (waiting_.load()) {
    { std::lock_guard<std::mutex> lock(mutex_); }
    done_.notify_all();
  }
}

void ReadAhead::waitFor(uint64_t number) {
  const Slot &slot = slots_[number % kSlots];
  if (spinFor(kWaitSpin, [&slot] { return slot.done.load(std::memory_order_acquire); })) return;
  std::unique_lock<std::mutex> lock(mutex_);
  waiting_.store(true);
  done_.wait(lock, [&slot] { return slot.done.load(); });
  waiting_.store(false);
}

void ReadAhead::work() {
  while (!stopping_.load(std::memory_order_relaxed)) {
    uint64_t number = 0;
    if (claim(number)) {
      read(number);
      continue;
    }
    if (spinFor(kIdleSpin, [this] {
          return stopping_.load(std::memory_order_relaxed) ||
                 claimed_.load(std::memory_order_relaxed) < tail_.load(std::memory_order_relaxed);
        }))
      continue;
    // Each time it sleeps again, also where it was woken for a file the walk
    // took first, the next question must wake it: the flag is cleared before
    // it looks once more for a file to read.
    std::unique_lock<std::mutex> lock(mutex_);
    sleeping_.fetch_add(1);
    for (;;) {
      woken_.store(false);
      if (stopping_.load() || claimed_.load() < tail_.load()) break;
      work_.wait(lock);
    }
    sleeping_.fetch_sub(1);
  }
}
