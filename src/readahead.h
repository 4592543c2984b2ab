// The read-ahead of the walk: a few threads open, and where they are small
// read, the regular files that come next in a folder's listing, while the
// walk's thread writes the records strictly in the walk's order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pack.h"
#include "pool.h"

/// Files asked for in the walk's order, read ahead by a pool of threads
/// (readFileAhead) into a fixed ring of slots, each within kReadAheadLimit
/// bytes, and taken back by the walk's thread in the same order.  Only the
/// walk's thread calls its members.
class ReadAhead {
 public:
  /// Files in flight at most: asked for, being read, or read and not taken.
  static constexpr size_t kSlots = 64;

  /// A read-ahead for a walk that holds `levels` folders open now, or null
  /// where it is not worth it or not safe: the process may use one core
  /// only, no thread could be started, or its descriptors could run short
  /// (the files in flight must never take one that the walk would need).
  static std::unique_ptr<ReadAhead> start(size_t levels);

  /// Drops what is in flight: waits for the files being read, closes them,
  /// and ends the threads.
  ~ReadAhead();
  ReadAhead(const ReadAhead &) = delete;
  ReadAhead &operator=(const ReadAhead &) = delete;

  /// True if another file may be asked for while the walk holds `levels`
  /// folders open: a slot is free, and the descriptors allow it.
  bool room(size_t levels) const;
  /// True if nothing is in flight.
  bool empty() const { return head_ == tail_; }

  /// Asks for the entry `name` of the directory open as `dirfd` (which stays
  /// open until it is taken or dropped), the entry `index` of the folder
  /// `folder` (a number the walk gives each folder it walks).  Needs room().
  void ask(int dirfd, const std::string &name, uint64_t folder, size_t index);

  /// The first file in flight, once read, if it is the entry `index` of
  /// `folder`, else none (and then everything in flight is dropped: the
  /// walk goes on without what it asked for).  What it returns is the
  /// walk's until release().
  FileAhead *take(uint64_t folder, size_t index);
  /// Gives back the slot of the file taken last; its buffer is kept.
  void release();
  /// Drops everything in flight, as the destructor does, but keeps the threads.
  void drop();

 private:
  /// One file in flight.  `dirfd` to `index` are the walk's until it is
  /// asked for; `file` is the reader's from then until `done`.
  struct Slot {
    int dirfd = -1;
    std::string name;
    uint64_t folder = 0;
    size_t index = 0;
    FileAhead file;
    std::atomic<bool> done{false};
  };

  ReadAhead(unsigned threads, long others, long limit);
  /// Reads the files asked for, on a thread of the pool, until stopped.
  void work();
  /// Claims the first file asked for and not yet claimed, if any: its number.
  bool claim(uint64_t &number);
  /// Reads the file of slot `number` and marks it done.
  void read(uint64_t number);
  /// Waits until the file of slot `number`, being read, is done.
  void waitFor(uint64_t number);

  std::vector<Slot> slots_;
  long others_;        // descriptors open at the start, but the walk's folders
  long limit_;         // the process's limit on descriptors (RLIMIT_NOFILE)
  uint64_t head_ = 0;  // the first file in flight (the walk's thread only)
  // The next file to be asked for: the slots before it are filled.
  std::atomic<uint64_t> tail_{0};
  std::atomic<uint64_t> claimed_{0};   // the next file to be read
  std::atomic<unsigned> sleeping_{0};  // threads waiting for files to read
  std::atomic<bool> woken_{false};     // they were woken since one last went (back) to sleep
  std::atomic<bool> waiting_{false};   // the walk's thread waits for a file
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable work_;  // files to read, or the end
  std::condition_variable done_;  // a file read
  Pool pool_;                     // last: its threads end first
};
