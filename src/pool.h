// A pool of threads for the work of --gzip, sized to the cores the process
// may use, that runs the largest task waiting first.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

/// The cores this process may run on: its CPU affinity, and where its cgroup
/// (v2) sets a quota in cpu.max, no more than that quota allows; at least 1.
unsigned usableCores();

/// Threads that run tasks, the largest (by the weight given) first.  A pool
/// that cannot start a single thread runs each task in submit() instead.
class Pool {
 public:
  explicit Pool(unsigned threads);
  /// Tasks not yet started are dropped; running ones are finished first.
  ~Pool();
  Pool(const Pool &) = delete;
  Pool &operator=(const Pool &) = delete;

  /// Runs `task` on a thread of the pool; of the tasks waiting, the one of
  /// the largest `weight` starts first, and of equal weights the earliest.
  /// A task must not throw.
  void submit(uint64_t weight, std::function<void()> task);

  /// The number of threads (at least 1, counting the caller's where no
  /// thread could be started).
  unsigned size() const { return threads_.empty() ? 1 : static_cast<unsigned>(threads_.size()); }
  /// True if at least one thread was started.
  bool threaded() const { return !threads_.empty(); }

 private:
  struct Task {
    uint64_t weight;
    uint64_t order;
    std::function<void()> run;
  };
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Task> waiting_;  // a heap: largest weight, then earliest order, on top
  uint64_t submitted_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};
