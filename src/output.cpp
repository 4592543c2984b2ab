// The output file: written where it has no name yet and renamed into place,
// so a run that does not finish (an error, a signal, a second run at the
// same time, a power cut) leaves the previous "filedata.c" as it was, and no
// temporary file behind.
#include "output.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

Output *outfile = nullptr;

namespace {

// What a fatal signal must clean up, for the outputs that may be open at
// once: the image (or the assembler form's binary), the assembler form's
// source and the dependency file.  The handler can only look at plain data
// set up before, so each temporary file's name is kept as a C string that
// lives as long as the Output that owns it.
struct SignalCleanup {
  const char *volatile temp = nullptr;  // a temporary file to remove
  volatile int truncate = -1;           // a regular file written in place, to empty
  volatile bool used = false;
};
constexpr int kOutputs = 3;
SignalCleanup signal_cleanup[kOutputs];

/// The signals that end a run early and must not leave a broken output.
/// SIGXFSZ is not one: it is ignored, so that a write beyond the file-size
/// limit fails with EFBIG and is reported as any failed write.
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

/// How often, a millisecond apart, InstallLock asks for the lock: two
/// seconds in all.  Another run holds it only for its renames; one held
/// longer is held by something else (a build script under "flock .", whose
/// own child the run may be), which the run would otherwise wait for forever.
constexpr int kLockPolls = 2000;
constexpr long kLockPollNs = 1000000;

extern "C" void onFatalSignal(int sig) {
  const int saved = errno;
  for (SignalCleanup &entry : signal_cleanup) {
    if (const char *temp = entry.temp) unlink(temp);
    if (entry.truncate >= 0 && ftruncate(entry.truncate, 0) != 0) {
      // nothing more can be done here
    }
  }
  (void)signal(sig, SIG_DFL);
  errno = saved;
  (void)raise(sig);
}

/// Installs the clean-up handler for every signal that is not ignored (an
/// ignored SIGPIPE or SIGINT stays ignored, as the caller chose), and
/// ignores SIGXFSZ.
void installSignalCleanup() {
  (void)signal(SIGXFSZ, SIG_IGN);
  for (int sig : kCleanupSignals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN ||
        old.sa_handler == onFatalSignal)
      continue;
    struct sigaction act {};
    act.sa_handler = onFatalSignal;
    sigemptyset(&act.sa_mask);
    for (int other : kCleanupSignals) sigaddset(&act.sa_mask, other);
    sigaction(sig, &act, nullptr);
  }
}

/// The permission bits a new file gets from the process's umask.
mode_t newFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

/// A temporary name ".<base>.XXXXXX" in `dir`, the X made random.
std::string temporaryName(const std::string &dir, const std::string &base) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static unsigned long long seed = static_cast<unsigned long long>(time(nullptr)) ^
                                   (static_cast<unsigned long long>(getpid()) << 20);
  std::string name = dir + "." + base + ".";
  for (int i = 0; i < 6; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    name += letters[(seed >> 33) % (sizeof letters - 1)];
  }
  return name;
}

/// Writes the `n` bytes at `p` to `fd`, retrying partial and interrupted
/// writes; returns 0 or the errno of the failure (EIO for a write that
/// takes nothing).
int writeOut(int fd, const char *p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return EIO;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

}  // namespace

SignalBlock::SignalBlock() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kCleanupSignals) sigaddset(&set, sig);
  sigprocmask(SIG_BLOCK, &set, &old_);
}

SignalBlock::~SignalBlock() {
  sigprocmask(SIG_SETMASK, &old_, nullptr);
}

/// The thread that writes behind the run: the run hands it full buffers in
/// turn, kBuffers of them in a ring, and fills the next free one meanwhile.
/// Three of 1 MiB: on the disk the writes of 1 MiB take a third less time
/// than four times as many of 256 KiB (the string form of a 1 GiB file, 0.75
/// against 0.91 s), and each hand-over that wakes the other thread costs
/// both some microseconds; with two the thread more often waits for the run
/// to be woken and hand it the next, four gained nothing more
/// (doc/performance.md).  What the two share is
/// under `lock`; a buffer handed over is the thread's until it is written.
/// The thread keeps the run's signal mask, so a signal its own write raises
/// (SIGPIPE from a FIFO whose reader left, or one a test's fault library
/// raises) is handled as it was where the run wrote itself.  Plain POSIX
/// threads rather than std::thread: the C library has them mapped already,
/// which keeps the run's peak RSS where it was.
struct Output::Behind {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t work = PTHREAD_COND_INITIALIZER;  // a buffer handed over, or the end
  pthread_cond_t done = PTHREAD_COND_INITIALIZER;  // a buffer written
  const char *base;                                // the ring's first buffer
  size_t size;                                     // each buffer's size
  int fd;
  size_t length[kBuffers] = {};  // bytes in each buffer handed over
  uint64_t handed = 0;           // buffers handed over so far
  uint64_t written = 0;          // of them, written (or dropped after a failure)
  int error = 0;                 // the errno of the first failed write
  uint64_t failed = 0;           // the buffer whose write failed
  bool stop = false;
  bool idle = false;     // the thread waits for work
  bool waiting = false;  // the run waits for a buffer
  pthread_t thread{};

  Behind(const char *buffers, size_t each, int out) : base(buffers), size(each), fd(out) {}
  Behind(const Behind &) = delete;
  Behind &operator=(const Behind &) = delete;
  ~Behind() {
    pthread_cond_destroy(&done);
    pthread_cond_destroy(&work);
    pthread_mutex_destroy(&lock);
  }

  /// Starts the thread; false if none can be had.
  bool start() { return pthread_create(&thread, nullptr, &Behind::main, this) == 0; }

  static void *main(void *self) {
    static_cast<Behind *>(self)->run();
    return nullptr;
  }

  /// The thread's loop: writes the buffers in the order they were handed
  /// over.  After a failure the rest are dropped.
  void run() {
    pthread_mutex_lock(&lock);
    for (;;) {
      while (written == handed && !stop) {
        idle = true;
        pthread_cond_wait(&work, &lock);
        idle = false;
      }
      if (written == handed) break;
      const uint64_t which = written;
      const char *p = base + (which % kBuffers) * size;
      const size_t n = length[which % kBuffers];
      const bool skip = error != 0;
      pthread_mutex_unlock(&lock);
      const int err = skip ? 0 : writeOut(fd, p, n);
      pthread_mutex_lock(&lock);
      if (err != 0 && error == 0) {
        error = err;
        failed = which;
      }
      ++written;
      if (waiting) pthread_cond_signal(&done);
    }
    pthread_mutex_unlock(&lock);
  }

  /// Waits, holding the lock, until at most `left` buffers are unwritten.
  void waitFor(uint64_t left) {
    while (handed - written > left) {
      waiting = true;
      pthread_cond_wait(&done, &lock);
      waiting = false;
    }
  }

  /// Hands over the `n` bytes of buffer number `handed` and waits until the
  /// next one is free.  Returns the errno of a failed write of a buffer that
  /// had to be written for that (so the run stops at the same place
  /// whatever the timing), or 0.
  int hand(size_t n) {
    pthread_mutex_lock(&lock);
    length[handed % kBuffers] = n;
    ++handed;
    if (idle) pthread_cond_signal(&work);
    waitFor(kBuffers - 1);
    const int err = error != 0 && failed + kBuffers <= handed ? error : 0;
    pthread_mutex_unlock(&lock);
    return err;
  }

  /// Waits until every buffer handed over is written; returns the errno of
  /// the first failed write, or 0.
  int wait() {
    pthread_mutex_lock(&lock);
    waitFor(0);
    const int err = error;
    pthread_mutex_unlock(&lock);
    return err;
  }

  /// Ends the thread once what was handed over is written; returns the
  /// errno of the first failed write, or 0.
  int end() {
    pthread_mutex_lock(&lock);
    stop = true;
    pthread_cond_signal(&work);
    pthread_mutex_unlock(&lock);
    pthread_join(thread, nullptr);
    return error;
  }
};

Output::Output() = default;

bool Output::open(const char *name) {
  // The ring's memory in any case (the pages that are never written are
  // never the process's: one buffer written in turn uses the first).
  static_assert(kTurnSize <= kBuffers * kBufferSize,
                "the buffer written in turn is the ring's start");
  buf_.reset(new (std::nothrow) char[kBuffers * kBufferSize]);
  if (!buf_) {
    errno = ENOMEM;
    return false;
  }
  fill_ = buf_.get();
  name_ = name;
  if (size_t slash = name_.rfind('/'); slash != std::string::npos)
    dir_ = name_.substr(0, slash + 1);
  if (stat(dir_.empty() ? "." : dir_.c_str(), &directory_) != 0) return false;
  for (int i = 0; i < kOutputs && slot_ < 0; ++i) {
    if (!signal_cleanup[i].used) {
      signal_cleanup[i].used = true;
      slot_ = i;
    }
  }
  installSignalCleanup();
  struct stat there {};
  const bool present = lstat(name, &there) == 0;
  if (!present && errno != ENOENT) return false;
  if (present && !S_ISREG(there.st_mode)) {
    // A link, device or FIFO is written through, as the user set it up.
    fd_ = Fd(::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
    if (!fd_.valid()) return false;
    if (fstat(fd_.get(), &written_) == 0 && S_ISREG(written_.st_mode)) {
      regular_ = true;
      if (slot_ >= 0) signal_cleanup[slot_].truncate = fd_.get();
    }
    return true;
  }

  // Absent or a regular file: a new file in the same directory, so that the
  // rename cannot cross file systems.  Without a name while it is written,
  // nothing is left behind whatever ends the run; a file system without
  // O_TMPFILE gets a dot-file that the signal handler removes.
  // Open for reading too, so that the partition form can read it back.
  fd_ = Fd(::open(dir_.empty() ? "." : dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  unnamed_ = fd_.valid();
  if (!unnamed_) {
    std::string pattern = dir_ + "." + name_.substr(dir_.size()) + ".XXXXXX";
    std::vector<char> temp(pattern.begin(), pattern.end());
    temp.push_back('\0');
    SignalBlock block;
    fd_ = Fd(mkostemp(temp.data(), O_CLOEXEC));
    if (!fd_.valid()) return false;
    temp_ = temp.data();
    if (slot_ >= 0) signal_cleanup[slot_].temp = temp_.c_str();
  }
  regular_ = true;
  if (fchmod(fd_.get(), present ? (there.st_mode & 07777) : newFileMode()) != 0 ||
      fstat(fd_.get(), &written_) != 0) {
    const int err = errno;
    discard();
    errno = err;
    return false;
  }
  return true;
}

Output::~Output() {
  stopBehind();
  if (!done_) discard();
  if (slot_ >= 0) signal_cleanup[slot_].used = false;
}

void Output::discard() {
  stopBehind();  // no write goes on behind the truncation or the removal
  reader_.reset();
  SignalBlock block;
  if (!temp_.empty()) {
    unlink(temp_.c_str());
    temp_.clear();
  } else if (regular_ && !unnamed_) {
    if (fd_.valid()) {
      if (ftruncate(fd_.get(), 0) != 0) fail(errno);
    } else {
      // Closed already (the close failed): empty it by name if the name
      // still leads to the file that was written.
      Fd again(::open(name_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      struct stat st {};
      if (again.valid() && fstat(again.get(), &st) == 0 && st.st_dev == written_.st_dev &&
          st.st_ino == written_.st_ino && ftruncate(again.get(), 0) != 0)
        fail(errno);
    }
  }
  fd_.reset();  // an unnamed file goes with its descriptor
  if (slot_ >= 0) {
    signal_cleanup[slot_].temp = nullptr;
    signal_cleanup[slot_].truncate = -1;
  }
}

void Output::put(const char *text, size_t n) {
  while (n > 0) {
    if (room() == 0) {
      flush();
      if (failed()) return;
    }
    size_t part = n < room() ? n : room();
    std::memcpy(tail(), text, part);
    commit(part);
    text += part;
    n -= part;
  }
}

void Output::writeBehind() {
  if (len_ == 0 && flushed_ == 0) {
    ring_ = true;
    size_ = kBufferSize;
  }
}

bool Output::startBehind() {
  if (!ring_ || ownWrites_) return false;
  behind_.reset(new (std::nothrow) Behind(buf_.get(), kBufferSize, fd_.get()));
  if (!behind_ || !behind_->start()) {  // no memory or no thread: the writes are the run's own
    behind_.reset();
    ownWrites_ = true;
    return false;
  }
  return true;
}

void Output::settle() {
  if (behind_) {
    if (const int err = behind_->wait(); err != 0) fail(err);
  }
}

void Output::stopBehind() {
  if (!behind_) return;
  if (const int err = behind_->end(); err != 0) fail(err);
  behind_.reset();
}

void Output::flush() {
  if (len_ == 0 || failed()) {
    len_ = 0;
    return;
  }
  if (behind_ || startBehind()) {
    // The next buffer is free once its last write is done; a failed
    // write is seen here.
    flushed_ += len_;
    if (const int err = behind_->hand(len_); err != 0) fail(err);
    fill_ += kBufferSize;
    if (fill_ == buf_.get() + kBuffers * kBufferSize) fill_ = buf_.get();
  } else if (const int err = writeOut(fd_.get(), fill_, len_); err != 0) {
    fail(err);
  } else {
    flushed_ += len_;
  }
  len_ = 0;
}

void Output::rollback(uint64_t pos) {
  if (failed()) return;
  if (pos >= flushed_) {
    len_ = static_cast<size_t>(pos - flushed_);
    return;
  }
  // Back into what was handed over: once it is written, the file is cut.
  len_ = 0;
  settle();
  if (failed()) return;
  if (ftruncate(fd_.get(), static_cast<off_t>(pos)) != 0 ||
      lseek(fd_.get(), static_cast<off_t>(pos), SEEK_SET) < 0) {
    fail(errno);
    return;
  }
  flushed_ = pos;
}

bool Output::rewritable() {
  if (!regular_ || !fd_.valid()) return false;
  if (unnamed_ || !temp_.empty()) return true;  // opened for reading too
  // Written in place: read back through a descriptor of its own, where the
  // name still leads to the file being written and may be read.
  if (!reader_.valid()) {
    reader_ = Fd(::open(name_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!reader_.valid() || fstat(reader_.get(), &st) != 0 || st.st_dev != written_.st_dev ||
        st.st_ino != written_.st_ino) {
      reader_.reset();
      return false;
    }
  }
  return true;
}

void Output::writeAt(uint64_t pos, const char *text, size_t n) {
  flush();
  settle();
  while (n > 0 && !failed()) {
    const ssize_t w = pwrite(fd_.get(), text, n, static_cast<off_t>(pos));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      fail(w < 0 ? errno : EIO);
      return;
    }
    text += w;
    n -= static_cast<size_t>(w);
    pos += static_cast<uint64_t>(w);
  }
}

void Output::readBack(uint64_t pos, uint64_t n, void (*use)(void *context, const char *p, size_t n),
                      void *context) {
  flush();
  settle();
  // Every buffer is free now: the first takes the pieces.
  const int from = reader_.valid() ? reader_.get() : fd_.get();
  char *const piece = buf_.get();
  const size_t most = kTurnSize;
  while (n > 0 && !failed()) {
    const size_t want = n < most ? static_cast<size_t>(n) : most;
    const ssize_t got = pread(from, piece, want, static_cast<off_t>(pos));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      fail(got < 0 ? errno : EIO);
      return;
    }
    use(context, piece, static_cast<size_t>(got));
    pos += static_cast<uint64_t>(got);
    n -= static_cast<uint64_t>(got);
  }
}

bool Output::linkTemporary() {
  const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = temporaryName(dir_, name_.substr(dir_.size()));
    int rc = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW);
    if (rc != 0 && errno == ENOENT)  // no /proc: the privileged way
      rc = linkat(fd_.get(), "", AT_FDCWD, temp.c_str(), AT_EMPTY_PATH);
    if (rc == 0) {
      temp_ = std::move(temp);
      if (slot_ >= 0) signal_cleanup[slot_].temp = temp_.c_str();
      return true;
    }
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

bool Output::close() {
  // An output that never filled a buffer has its one write here, without
  // the cost of a thread.
  if (!behind_) ownWrites_ = true;
  flush();
  stopBehind();
  reader_.reset();
  if (!failed() && unnamed_) {
    SignalBlock block;
    if (!linkTemporary()) fail(errno);
  }
  if (failed()) {
    discard();
    return false;
  }
  if (fd_.reset() != 0) {
    fail(errno);
    discard();
    return false;
  }
  return true;
}

bool Output::install() {
  if (failed()) return false;
  if (!temp_.empty()) {
    SignalBlock block;
    if (rename(temp_.c_str(), name_.c_str()) != 0) {
      fail(errno);
      unlink(temp_.c_str());
    } else {
      // The file's time made later than its folder's, which the rename
      // changed: a dependency file that lists the folder (an output written
      // into the packed tree) would otherwise make the image look out of
      // date for ever.
      if (utimensat(AT_FDCWD, name_.c_str(), nullptr, 0) != 0) {
        // it keeps the time of its last write
      }
    }
    temp_.clear();
    if (slot_ >= 0) signal_cleanup[slot_].temp = nullptr;
  }
  if (slot_ >= 0) signal_cleanup[slot_].truncate = -1;
  done_ = !failed();
  return done_;
}

bool Output::isOutput(const struct stat &dir, const char *name, const struct stat &st) const {
  if (other_ != nullptr && other_->isOutput(dir, name, st)) return true;
  if (fd_.valid() && st.st_dev == written_.st_dev && st.st_ino == written_.st_ino) return true;
  if (dir.st_dev != directory_.st_dev || dir.st_ino != directory_.st_ino) return false;
  const std::string base = name_.substr(dir_.size());
  const size_t n = std::strlen(name);
  // The name itself, or "." base "." and six characters.
  return base == name ||
         (n == base.size() + 8 && name[0] == '.' &&
          std::strncmp(name + 1, base.c_str(), base.size()) == 0 && name[base.size() + 1] == '.');
}

InstallLock::InstallLock(const std::string &name) {
  const size_t slash = name.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : name.substr(0, slash + 1);
  fd_ = Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd_.valid()) return;
  for (int polls = 0; flock(fd_.get(), LOCK_EX | LOCK_NB) != 0; ++polls) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || polls == kLockPolls) {
      fd_.reset();
      return;
    }
    const timespec poll{0, kLockPollNs};
    nanosleep(&poll, nullptr);
  }
}
