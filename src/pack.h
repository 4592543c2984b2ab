// Packing one file into one record, or writing an end pair: the writer's
// entry point for the walk; with --gzip, the files in flight.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "fd.h"

/// Appends one item to the image.  With a `fullpath`, packs the file `name`
/// in the directory open as `dirfd` as a record under `storedname`; `status`
/// is what the walk found there (of a link's target where there is one), and
/// its size is the record's.  A file that cannot be packed whole gets an
/// "Error reading" line and leaves no trace.  Without a `fullpath`, writes an
/// end pair.  The first call of the run writes the header first.  With
/// `compress` (in a build that canCompress()), a file that shrinks by at
/// least 1/8 is stored gzip-compressed as "<storedname>.gz" instead.  While
/// a FilesInFlight is open, the item may be written later, but always in the
/// order of the calls, with the lines of the walk held until then.
void writeFile(int dirfd, const char *name, const char *fullpath, const char *storedname,
               const struct stat *status, bool compress = false);

/// As writeFile, for the regular file the walk holds open as `in`, whose
/// `status` it took from that descriptor (fstat): the file read is the one
/// whose size the walk found, and the status read after it checks that it
/// did not change while it was read.
void writeOpenFile(Fd in, const char *fullpath, const char *storedname, const struct stat &status,
                   bool compress = false);

/// Opens the entry `name` of the directory open as `dirfd` with `flags`
/// (openat); where the process had no descriptor left, once more after the
/// large files in flight for their tags gave theirs back.
Fd openInTree(int dirfd, const char *name, int flags);

/// Opens the entry `name` of the directory open as `dirfd` that its listing
/// calls a regular file, as the walk opens it: without following a link and
/// without blocking, its status taken from the descriptor into `status`.
/// The descriptor, where it is open and a regular file; else none (the walk
/// then looks at the entry by name).
Fd openListedFile(int dirfd, const char *name, struct stat &status);

/// A file the listing calls regular, opened, and where it is small read
/// whole, ahead of the walk on another thread (see ReadAhead), just as the
/// walk would open it (openListedFile) and writeOpenFile read it.
struct FileAhead {
  enum class State {
    kNone,    ///< not opened as a regular file: the walk looks at it itself
    kOpened,  ///< opened (`in`, `status`), too large to be read ahead
    kRead,    ///< opened and read: `outcome`, and where it is 0 `data`
  };
  State state = State::kNone;
  Fd in;                  ///< kOpened; kRead only where the file changed while it was read
  struct stat status {};  ///< kOpened, kRead: from the descriptor, before the read
  /// kRead: what reading the file found: 0 (read whole, unchanged), or what
  /// writeOpenFile's first reading would have returned.
  int outcome = 0;
  std::unique_ptr<unsigned char[]> data;  ///< kRead: its `status.st_size` bytes
  size_t capacity = 0;                    ///< of `data`, kept for the next file
};

/// The largest file read ahead (one piece of writeOpenFile's reading).
constexpr size_t kReadAheadLimit = 32 << 10;

/// Fills `file` for the entry `name` of the directory open as `dirfd` that
/// its listing calls a regular file (see FileAhead); writes nothing, says
/// nothing, and may run on any thread.
void readFileAhead(int dirfd, const char *name, FileAhead &file);

/// As writeOpenFile (without compression), for a file read ahead (kRead):
/// the record, or the lines, are those writeOpenFile would have given had it
/// read the file at that time.
void writeFileAhead(FileAhead &file, const char *fullpath, const char *storedname);

/// How the files of a run with --gzip are compressed.
struct CompressOptions {
  unsigned jobs = 0;  ///< threads that compress; 0: one per core the run may use
  std::string cache;  ///< the compression cache's folder, if any
};

class Pipeline;

/// The files of a run with --gzip in flight: read by the walk in its order,
/// compressed by a pool of threads, the largest first, and written by the
/// walk's thread in the walk's order, byte for byte as one thread writes
/// them.  At most a few files a thread are in flight, within a bound on
/// their memory.  One for the run, from before the walk to after it.
class FilesInFlight {
 public:
  explicit FilesInFlight(const CompressOptions &options);
  /// Drops what is still in flight (after a failure).
  ~FilesInFlight();
  FilesInFlight(const FilesInFlight &) = delete;
  FilesInFlight &operator=(const FilesInFlight &) = delete;
  /// Writes every file still in flight and prints the lines held; with
  /// --cache, -v's count and the cache's pruning.  Called after the walk.
  void finish();

 private:
  std::unique_ptr<Pipeline> pipeline_;
};
