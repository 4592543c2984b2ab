// The output file: written to a temporary file and renamed into place, so a
// run that does not finish (an error, a signal, a second run at the same
// time) leaves the previous "filedata.c" as it was.
#include "output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

Output *outfile = nullptr;

namespace {

// What a fatal signal must clean up.  The handler can only look at plain
// data set up before, so the temporary file's name is kept here as a
// C string that lives as long as the Output that owns it.
const char *volatile signal_temp = nullptr;
volatile int signal_truncate = -1;

/// The signals that end a run early and must not leave a broken output.
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};

extern "C" void onFatalSignal(int sig) {
  const int saved = errno;
  if (const char *temp = signal_temp) unlink(temp);
  if (signal_truncate >= 0 && ftruncate(signal_truncate, 0) != 0) {
    // nothing more can be done here
  }
  (void)signal(sig, SIG_DFL);
  errno = saved;
  (void)raise(sig);
}

/// Installs the clean-up handler for every signal that is not ignored (an
/// ignored SIGPIPE or SIGINT stays ignored, as the caller chose).
void installSignalCleanup() {
  for (int sig : kCleanupSignals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction act {};
    act.sa_handler = onFatalSignal;
    sigemptyset(&act.sa_mask);
    for (int other : kCleanupSignals) sigaddset(&act.sa_mask, other);
    sigaction(sig, &act, nullptr);
  }
}

/// Blocks the clean-up signals while it lives, so that the rename and the
/// clearing of the handler's state happen as one step.
class SignalBlock {
 public:
  SignalBlock() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kCleanupSignals) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalBlock() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  SignalBlock(const SignalBlock &) = delete;
  SignalBlock &operator=(const SignalBlock &) = delete;

 private:
  sigset_t old_;
};

/// The permission bits a new file gets from the process's umask.
mode_t newFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

bool Output::open(const char *name) {
  buf_.reset(new (std::nothrow) char[kBufferSize]);
  if (!buf_) {
    errno = ENOMEM;
    return false;
  }
  name_ = name;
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
      signal_truncate = fd_.get();
    }
    return true;
  }

  // Absent or a regular file: a temporary dot-file beside it, in the same
  // directory so that the rename cannot cross file systems.
  std::string base = name_;
  std::string dir;
  if (size_t slash = base.rfind('/'); slash != std::string::npos) {
    dir = base.substr(0, slash + 1);
    base = base.substr(slash + 1);
  }
  std::vector<char> temp(dir.begin(), dir.end());
  const std::string pattern = "." + base + ".XXXXXX";
  temp.insert(temp.end(), pattern.begin(), pattern.end());
  temp.push_back('\0');
  {
    SignalBlock block;
    fd_ = Fd(mkostemp(temp.data(), O_CLOEXEC));
    if (!fd_.valid()) return false;
    temp_ = temp.data();
    signal_temp = temp_.c_str();
  }
  regular_ = true;
  replacing_ = present;
  if (present) replaced_ = there;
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
  if (!done_) discard();
}

void Output::discard() {
  SignalBlock block;
  if (!temp_.empty()) {
    unlink(temp_.c_str());
    temp_.clear();
  } else if (regular_) {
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
  signal_temp = nullptr;
  signal_truncate = -1;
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

void Output::flush() {
  const char *p = buf_.get();
  size_t left = len_;
  while (left > 0 && !failed()) {
    ssize_t n = ::write(fd_.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    } else if (n == 0) {
      fail(EIO);
    } else {
      p += n;
      left -= static_cast<size_t>(n);
      flushed_ += static_cast<uint64_t>(n);
    }
  }
  len_ = 0;
}

void Output::rollback(uint64_t pos) {
  if (failed()) return;
  if (pos >= flushed_) {
    len_ = static_cast<size_t>(pos - flushed_);
    return;
  }
  len_ = 0;
  if (ftruncate(fd_.get(), static_cast<off_t>(pos)) != 0 ||
      lseek(fd_.get(), static_cast<off_t>(pos), SEEK_SET) < 0) {
    fail(errno);
    return;
  }
  flushed_ = pos;
}

bool Output::finish() {
  flush();
  if (failed()) {
    discard();
    return false;
  }
  if (fd_.reset() != 0) {
    fail(errno);
    discard();
    return false;
  }
  if (!temp_.empty()) {
    SignalBlock block;
    if (rename(temp_.c_str(), name_.c_str()) != 0) {
      fail(errno);
      unlink(temp_.c_str());
    }
    temp_.clear();
    signal_temp = nullptr;
  }
  signal_truncate = -1;
  done_ = !failed();
  return done_;
}

bool Output::isOutput(const struct stat &st) const {
  auto same = [&st](const struct stat &other) {
    return st.st_dev == other.st_dev && st.st_ino == other.st_ino;
  };
  return (fd_.valid() && same(written_)) || (replacing_ && same(replaced_));
}
