// The output file: the generated file that the writer fills through a
// buffer (for the string form a ring of them, written by a thread of its own
// while the next fills), replaced whole or not at all.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fd.h"

/// Blocks the clean-up signals while it lives (blocks nest), so that what
/// happens meanwhile (a rename and the clearing of the handler's state, or
/// the renames of all of a run's outputs) happens as one step: a signal
/// that comes meanwhile ends the run after it.
class SignalBlock {
 public:
  SignalBlock();
  ~SignalBlock();
  SignalBlock(const SignalBlock &) = delete;
  SignalBlock &operator=(const SignalBlock &) = delete;

 private:
  sigset_t old_;
};

/// The generated file.  Where the name is absent or a regular file, the text
/// goes to a new file beside it that has no name while it is written (an
/// O_TMPFILE, or where the file system has none a dot-file
/// ".<name>.XXXXXX"), which is put in place under the name only after a
/// clean close; where the name is a link, a device or a FIFO, it is written
/// through in place.  The first failure is kept and later writes dropped.
/// Written behind (writeBehind()), a full buffer is handed to a thread that
/// writes it while the caller fills the next; a failed write is seen when
/// its buffer comes round again (or at the roll-back, read-back or close
/// that waits for every write), so a run stops at the same place whatever
/// the threads' timing.
class Output {
 public:
  Output();
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;
  /// Leaves nothing broken unless finish() (or close() and install())
  /// succeeded: removes the temporary file, or empties a regular file
  /// written in place.
  ~Output();

  /// Prepares to replace `name`; false with errno on failure.
  bool open(const char *name);
  /// From the first full buffer on, writes through a thread of its own from
  /// a ring of kBuffers buffers while the caller fills the next: for a form
  /// whose formatting costs as much as its writes (the string form), which
  /// then overlap.  Elsewhere one buffer of kTurnSize is written in turn.
  /// Called after open(), before anything is written.
  void writeBehind();

  /// The errno of the first failed write, truncation, close or rename; 0 if none.
  int error() const { return error_; }
  bool failed() const { return error_ != 0; }

  /// Free space left in the buffer being filled.
  size_t room() const { return size_ - len_; }
  /// Where the next characters go; the caller fills at most room() of them.
  char *tail() { return fill_ + len_; }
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
  /// Hands the buffer over to be written (the writes retry partial and
  /// interrupted writes), and goes on in the other one.
  void flush();
  /// Drops everything written from file position `pos` on, whether it is
  /// still in the buffer, being written or already in the file.
  void rollback(uint64_t pos);

  /// True if what is written is a regular file that can be read back and
  /// written at an offset (a temporary file, or a regular file written in
  /// place whose name still leads to it and may be read), not a FIFO or a
  /// device.
  bool rewritable();
  /// Writes the `n` bytes at `text` over those at file position `pos`,
  /// which must be before position(); needs rewritable().
  void writeAt(uint64_t pos, const char *text, size_t n);
  /// Hands the `n` bytes at file position `pos` on, as they are in the
  /// file, to `use` in pieces, which must end before position(); needs
  /// rewritable().  A read that fails is kept as the output's error.
  void readBack(uint64_t pos, uint64_t n, void (*use)(void *context, const char *p, size_t n),
                void *context);

  /// Flushes and closes the file, giving a temporary file the name it is
  /// renamed from; false if anything failed, and then nothing is left.
  bool close();
  /// Puts the closed file in place under its name; false if the rename
  /// failed, and then the temporary file is removed.
  bool install();
  /// close() and install().
  bool finish() { return close() && install(); }

  /// True if the entry `name` of the directory `dir`, of status `st`, is the
  /// file being written, or bears the output's name or its temporary files'
  /// in the output's directory (another run's, or one a killed run left), so
  /// that the walk never packs an image into an image.
  /// Also true for those of `other`, given by leaveOutToo() (the assembler
  /// form's source beside its binary).
  bool isOutput(const struct stat &dir, const char *name, const struct stat &st) const;
  void leaveOutToo(const Output &other) { other_ = &other; }

  /// Size of each buffer of the ring written behind; a full one is written
  /// out with one write(2).
  static constexpr size_t kBufferSize = 1 << 20;
  /// Buffers in the ring of an output written behind (writeBehind()).
  static constexpr size_t kBuffers = 3;
  /// Size of the one buffer of an output written in turn, and of the pieces
  /// it is read back in (readBack()).
  static constexpr size_t kTurnSize = 1 << 20;

 private:
  void fail(int err) {
    if (error_ == 0) error_ = err;
  }
  /// Gives the file written through O_TMPFILE a temporary name beside the
  /// target; false with errno on failure.
  bool linkTemporary();
  /// Leaves no broken text: removes the temporary file, or empties the
  /// regular file that an in-place write leads to.
  void discard();
  /// Starts the thread that writes behind; false where none can be had,
  /// and then the buffers are written in turn.
  bool startBehind();
  /// Waits until what was handed over is written, keeping its error.
  void settle();
  /// Ends the thread that writes behind, after its last write.
  void stopBehind();

  struct Behind;  // the thread that writes behind, and what it shares

  Fd fd_;
  Fd reader_;                    // a regular file written in place, open for reading back
  std::unique_ptr<char[]> buf_;  // the ring's buffers, one after the other
  char *fill_ = nullptr;         // the one being filled
  std::unique_ptr<Behind> behind_;
  bool ring_ = false;        // writeBehind() asked
  size_t size_ = kTurnSize;  // the size of the buffer being filled
  bool ownWrites_ = false;   // no thread (none could be had, or the close writes the only buffer)
  size_t len_ = 0;
  uint64_t flushed_ = 0;  // position of the buffer's first byte: all before is handed over
  int error_ = 0;
  int slot_ = -1;                  // this output's entry in the signal handler's table
  std::string name_;               // the name to replace
  std::string dir_;                // its directory, with a trailing "/", or empty
  std::string temp_;               // the temporary file's name, while it has one
  bool unnamed_ = false;           // written through O_TMPFILE
  bool regular_ = false;           // what is written is a regular file
  bool done_ = false;              // install() succeeded
  struct stat written_ {};         // the file being written
  const Output *other_ = nullptr;  // another output the walk leaves out
  struct stat directory_ {};       // the directory it is written in
};

/// An advisory lock (flock(2)) on the folder that holds the output `name`,
/// held while a run puts more than one file in place (the image and its
/// dependency file), so that of two runs in that folder at once one waits
/// for the other's renames and the pair left is always one run's.  It leaves
/// no file behind and ends with the process, however that ends.  Where the
/// folder cannot be opened for reading or locked (no read permission, a file
/// system without locks), or the lock is still held by another after two
/// seconds (not a run, which holds it only for its renames, but say a build
/// script under "flock ." whose child this run is), the files are put in
/// place without it, as before.
class InstallLock {
 public:
  /// Waits until the lock is held, or found not to be had (at most two seconds).
  explicit InstallLock(const std::string &name);
  InstallLock(const InstallLock &) = delete;
  InstallLock &operator=(const InstallLock &) = delete;

 private:
  Fd fd_;  // the folder; closing it releases the lock
};

/// The process-wide output, owned by the run from its opening before the walk
/// to its finish after the closing text.
extern Output *outfile;
