// The output file: the generated file that the writer fills through one
// large buffer, replaced whole or not at all.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fd.h"

/// The generated file.  Where the name is absent or a regular file, the text
/// goes to a temporary file beside it, renamed over the name only after a
/// clean close; where the name is a link, a device or a FIFO, it is written
/// through in place.  The first failure is kept and later writes dropped.
class Output {
 public:
  Output() = default;
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;
  /// Removes the temporary file (or empties a regular file written in place)
  /// unless finish() succeeded.
  ~Output();

  /// Prepares to replace `name`; false with errno on failure.
  bool open(const char *name);

  /// The errno of the first failed write, truncation, close or rename; 0 if none.
  int error() const { return error_; }
  bool failed() const { return error_ != 0; }

  /// Free space left in the buffer.
  size_t room() const { return kBufferSize - len_; }
  /// Where the next characters go; the caller fills at most room() of them.
  char *tail() { return buf_.get() + len_; }
  /// Counts `n` characters placed at tail() as written.
  void commit(size_t n) { len_ += n; }
  /// Makes sure at least `n` (at most the buffer size) bytes are free.
  void reserve(size_t n) {
    if (room() < n) flush();
  }
  /// Appends `n` characters.
  void put(const char *text, size_t n);
  /// Position in the file that the next character will have.
  uint64_t position() const { return flushed_ + len_; }
  /// Writes the buffer to the file, retrying partial and interrupted writes.
  void flush();
  /// Drops everything written from file position `pos` on, whether it is
  /// still in the buffer or was already written to the file.
  void rollback(uint64_t pos);

  /// Flushes, closes and puts the file in place under its name; false if
  /// anything failed on the way, and then nothing broken is left behind.
  bool finish();

  /// True if `st` is the file being written or the file it is to replace,
  /// so that the walk never packs the output into itself.
  bool isOutput(const struct stat &st) const;

  /// Size of the output buffer; it is written out with one write(2) when full.
  static constexpr size_t kBufferSize = 1 << 20;

 private:
  void fail(int err) {
    if (error_ == 0) error_ = err;
  }
  /// Leaves no broken text: removes the temporary file, or empties the
  /// regular file that an in-place write leads to.
  void discard();

  Fd fd_;
  std::unique_ptr<char[]> buf_;
  size_t len_ = 0;
  uint64_t flushed_ = 0;
  int error_ = 0;
  std::string name_;         // the name to replace
  std::string temp_;         // the temporary file, empty when writing in place
  bool regular_ = false;     // what is written is a regular file
  bool done_ = false;        // finish() succeeded
  struct stat written_ {};   // the file being written
  struct stat replaced_ {};  // the regular file the rename replaces
  bool replacing_ = false;
};

/// The process-wide output, owned by the run from its opening before the walk
/// to its finish after the closing text.
extern Output *outfile;
