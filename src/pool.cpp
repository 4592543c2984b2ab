// The pool of threads of --gzip: how many cores the process may use, and
// threads that take the largest waiting task first.
#include "pool.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>

namespace {

/// True if `a` is to start after `b`: smaller weight, or equal and later.
bool startsAfter(uint64_t aWeight, uint64_t aOrder, uint64_t bWeight, uint64_t bOrder) {
  return aWeight != bWeight ? aWeight < bWeight : aOrder > bOrder;
}

/// The cores the cgroup v2 quota of the process allows (cpu.max of its
/// cgroup and of every cgroup above it, the smallest), or 0 where none is set.
unsigned cgroupCores() {
  std::ifstream cgroups("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(cgroups, line))
    if (line.compare(0, 3, "0::") == 0) path = line.substr(3);
  if (path.empty() || path[0] != '/') return 0;
  unsigned cores = 0;
  for (;;) {
    std::ifstream max("/sys/fs/cgroup" + (path == "/" ? std::string() : path) + "/cpu.max");
    std::string quota;
    unsigned long long period = 0;
    if (max >> quota >> period && quota != "max" && period > 0) {
      const unsigned long long q = std::stoull(quota);
      const auto allowed = static_cast<unsigned>(std::max(1ULL, (q + period - 1) / period));
      if (cores == 0 || allowed < cores) cores = allowed;
    }
    if (path == "/") break;
    const size_t slash = path.find_last_of('/');
    path.resize(slash == 0 ? 1 : slash);
  }
  return cores;
}

}  // namespace

unsigned usableCores() {
  unsigned cores = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = std::max(1, CPU_COUNT(&set));
  try {
    const unsigned quota = cgroupCores();
    if (quota != 0 && quota < cores) cores = quota;
  } catch (const std::exception &) {
    // An unreadable or odd cpu.max sets no limit.
  }
  return cores;
}

Pool::Pool(unsigned threads) {
  // The threads block every signal (they start with the mask of the thread
  // that makes them), so that a signal sent to the process is handled by
  // the walk's thread, whose own blocking guards the output's replacement.
  threads_.reserve(threads);
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  for (unsigned i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::exception &) {
      break;  // as many as the system gives; none: tasks run in submit()
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

Pool::~Pool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    waiting_.clear();
  }
  wake_.notify_all();
  for (std::thread &t : threads_) t.join();
}

void Pool::submit(uint64_t weight, std::function<void()> task) {
  if (threads_.empty()) return task();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.push_back({weight, submitted_++, std::move(task)});
    std::push_heap(waiting_.begin(), waiting_.end(), [](const Task &a, const Task &b) {
      return startsAfter(a.weight, a.order, b.weight, b.order);
    });
  }
  wake_.notify_one();
}

void Pool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      std::pop_heap(waiting_.begin(), waiting_.end(), [](const Task &a, const Task &b) {
        return startsAfter(a.weight, a.order, b.weight, b.order);
      });
      task = std::move(waiting_.back().run);
      waiting_.pop_back();
    }
    task();
  }
}
