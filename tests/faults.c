/* A test-only LD_PRELOAD library that makes failures happen on cue, so the
   tests of failing reads and writes are exact rather than races.

   FAULT_READ_FILE=NAME   the input file (by its last path component) whose
                          reads go wrong once FAULT_READ_AFTER bytes were read
   FAULT_READ_AFTER=N     bytes delivered before the fault (default 0)
   FAULT_READ_MODE=eio    reads then fail with EIO; "truncate": the file is
                          really truncated there; "rewrite": the file is
                          really truncated and written anew, longer, with
                          other bytes ('R'), and the read goes on where it
                          was; otherwise ("short") the file appears to end
                          there
   FAULT_READ_TIMES=N     with "rewrite": how many times (default 1); each
                          time counts the bytes anew from the next read
   FAULT_REREAD_FILE=NAME the input file NAME (by its last path component)
                          is written anew as "rewrite" does, at its first
                          read at an offset (pread): on the main thread (the
                          walk's) right away, on another thread once the
                          descriptor NAME was opened with is closed (the walk
                          is done with it; at most 10 s): a reading beside
                          the walk's finds it changed
   FAULT_DUP=1            copying a descriptor (fcntl F_DUPFD, F_DUPFD_CLOEXEC)
                          fails with EMFILE, as when none is left; the first
                          time says "FAULT_DUP: refused" on standard error
   FAULT_MAPPED_STORE=NAME the input file NAME is mapped shared when it is
                          first opened, and its first byte written through
                          the mapping as it is (which sets the file's times,
                          as a writer's first store into a page does); just
                          before its first read at an offset (pread) that
                          byte is written changed through the same mapping:
                          a store into a page already written sets no time,
                          so no status read shows it
   FAULT_PREAD_PAUSE=US   a read at an offset (pread) on a thread other than
                          the process's first pauses US microseconds first:
                          a second reading on other threads lags the walk
   FAULT_REMOVE=NAME      the entry NAME is removed just before the first
                          status read or open of it, as if it went away
                          after the directory was listed
   FAULT_REPLACE=NAME     just before NAME is opened, a new file with other
                          contents is renamed over it
   FAULT_OPENDIR=NAME     listing the directory NAME fails with ENOMEM
   FAULT_DT_UNKNOWN=1     listings give no entry's type (DT_UNKNOWN), as on
                          a file system that does not say
   FAULT_WRITE_AFTER=N    writes to the output ("filedata.c" or its temporary
                          ".filedata.c.*") fail with ENOSPC once N bytes
                          were written to it
   FAULT_SIGNAL=S         the signal S is raised once FAULT_SIGNAL_AFTER
                          bytes (default 0) were written to the output
   FAULT_CLOSE=1          closing the output reports EIO (after closing it)
   FAULT_RENAME=1         renaming the output into place fails with EIO
   FAULT_RENAME_PAUSE=US  a rename onto any name but "filedata.c" (the
                          dependency file's) pauses US microseconds after
                          it is done, before the image's rename

   FAULT_NO_TMPFILE=1     opening a file without a name (O_TMPFILE) fails with
                          EOPNOTSUPP, as on a file system that has none

   It wraps the calls the tool makes on a 64-bit host (open, openat,
   mkostemp, fstatat, fdopendir, getdents64, read, pread, fcntl, write,
   close, rename); a test whose
   fault does not happen fails. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#define MAX_FDS 4096

static unsigned char watched[MAX_FDS]; /* 1 input under fault, 2 output, 3 reread */
static unsigned long long done[MAX_FDS];

/* True if `fd` is a descriptor this library watches as `kind`. */
static int watchedAs(int fd, unsigned char kind) {
  return fd >= 0 && fd < MAX_FDS && watched[fd] == kind;
}

/* How many of `n` bytes may pass on `fd` before `after` bytes have. */
static size_t clip(int fd, size_t n, unsigned long long after) {
  return n > after - done[fd] ? (size_t)(after - done[fd]) : n;
}

/* Counts what a read or write on `fd` passed, and returns it. */
static ssize_t counted(int fd, ssize_t n) {
  if (n > 0) done[fd] += (unsigned long long)n;
  return n;
}

static unsigned long long envNumber(const char *name, unsigned long long fallback) {
  const char *v = getenv(name);
  return v && *v ? strtoull(v, NULL, 10) : fallback;
}

static const char *lastPart(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

/* Watches what `fd`, just opened as `path` with `flags`, is: the output (by
   its name, its temporary name, or a file without a name), the input under
   fault, or neither. */
static void note(int fd, const char *path, int flags) {
  const char *target = getenv("FAULT_READ_FILE");
  if (fd < 0 || fd >= MAX_FDS) return;
  watched[fd] = 0;
  done[fd] = 0;
  if (strcmp(lastPart(path), "filedata.c") == 0 ||
      strncmp(lastPart(path), ".filedata.c.", 12) == 0 || (flags & O_TMPFILE) == O_TMPFILE)
    watched[fd] = 2;
  else if (target && strcmp(lastPart(path), target) == 0)
    watched[fd] = 1;
  else if (getenv("FAULT_REREAD_FILE") && strcmp(lastPart(path), getenv("FAULT_REREAD_FILE")) == 0)
    watched[fd] = 3;
}

/* FAULT_REREAD_FILE: set once a descriptor it was opened with is closed. */
static int rereadClosed = 0;

#define REAL(name, type)   \
  static type real_##name; \
  if (!real_##name) real_##name = (type)dlsym(RTLD_NEXT, #name)

typedef int (*open_fn)(const char *, int, ...);
typedef int (*openat_fn)(int, const char *, int, ...);

static mode_t modeArg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

static void mapOnce(int fd, const char *path);

int open(const char *path, int flags, ...) {
  va_list ap;
  mode_t mode;
  int fd;
  REAL(open, open_fn);
  if ((flags & O_TMPFILE) == O_TMPFILE && envNumber("FAULT_NO_TMPFILE", 0) == 1) {
    errno = EOPNOTSUPP;
    return -1;
  }
  va_start(ap, flags);
  mode = modeArg(flags, ap);
  va_end(ap);
  fd = real_open(path, flags, mode);
  note(fd, path, flags);
  mapOnce(fd, path);
  return fd;
}

static void removeOnce(int dir, const char *path);

/* Puts a new file with other contents in place of `path` in `dir`. */
static void replaceOnce(int dir, const char *path) {
  static int replaced = 0;
  const char *target = getenv("FAULT_REPLACE");
  int fd;
  if (replaced || !target || strcmp(path, target) != 0) return;
  replaced = 1;
  fd = openat(dir, "fault-replacement", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  if (write(fd, "the replacement, longer than the original", 41) != 41) abort();
  close(fd);
  renameat(dir, "fault-replacement", dir, path);
}

int openat(int dir, const char *path, int flags, ...) {
  va_list ap;
  mode_t mode;
  int fd;
  REAL(openat, openat_fn);
  removeOnce(dir, path);
  replaceOnce(dir, path);
  va_start(ap, flags);
  mode = modeArg(flags, ap);
  va_end(ap);
  fd = real_openat(dir, path, flags, mode);
  note(fd, path, flags);
  mapOnce(fd, path);
  return fd;
}

typedef int (*fcntl_fn)(int, int, ...);

/* fcntl (which the tool calls by that name on a 64-bit host) with the one
   argument it passes, an int, or none. */
int fcntl(int fd, int cmd, ...) {
  static int said = 0;
  va_list ap;
  long arg;
  REAL(fcntl, fcntl_fn);
  va_start(ap, cmd);
  arg = va_arg(ap, long);
  va_end(ap);
  if ((cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) && envNumber("FAULT_DUP", 0) == 1) {
    if (!__atomic_exchange_n(&said, 1, __ATOMIC_SEQ_CST)) {
      static const char line[] = "FAULT_DUP: refused\n";
      typedef ssize_t (*say_fn)(int, const void *, size_t);
      REAL(write, say_fn);
      (void)real_write(2, line, sizeof line - 1);
    }
    errno = EMFILE;
    return -1;
  }
  return real_fcntl(fd, cmd, arg);
}

typedef int (*mkostemp_fn)(char *, int);

int mkostemp(char *tmpl, int flags) {
  int fd;
  REAL(mkostemp, mkostemp_fn);
  fd = real_mkostemp(tmpl, flags);
  note(fd, tmpl, 0);
  return fd;
}

int mkostemp64(char *tmpl, int flags) {
  return mkostemp(tmpl, flags);
}

typedef DIR *(*fdopendir_fn)(int);
typedef ssize_t (*getdents64_fn)(int, void *, size_t);

/* True if the directory open as `fd` is FAULT_OPENDIR's. */
static int listingFails(int fd) {
  const char *target = getenv("FAULT_OPENDIR");
  if (target) {
    char link[64], dir[4096];
    ssize_t n;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    n = readlink(link, dir, sizeof dir - 1);
    if (n > 0) {
      dir[n] = '\0';
      if (strcmp(lastPart(dir), target) == 0) return 1;
    }
  }
  return 0;
}

DIR *fdopendir(int fd) {
  REAL(fdopendir, fdopendir_fn);
  if (listingFails(fd)) {
    errno = ENOMEM;
    return NULL;
  }
  return real_fdopendir(fd);
}

ssize_t getdents64(int fd, void *buf, size_t n) {
  ssize_t got, at;
  REAL(getdents64, getdents64_fn);
  if (listingFails(fd)) {
    errno = ENOMEM;
    return -1;
  }
  got = real_getdents64(fd, buf, n);
  if (got > 0 && envNumber("FAULT_DT_UNKNOWN", 0) == 1) {
    for (at = 0; at < got;) {
      struct dirent64 *entry = (struct dirent64 *)((char *)buf + at);
      entry->d_type = DT_UNKNOWN;
      at += entry->d_reclen;
    }
  }
  return got;
}

typedef int (*rename_fn)(const char *, const char *);

int rename(const char *from, const char *to) {
  REAL(rename, rename_fn);
  if (envNumber("FAULT_RENAME", 0) == 1 && strcmp(lastPart(to), "filedata.c") == 0) {
    errno = EIO;
    return -1;
  }
  if (real_rename(from, to) != 0) return -1;
  if (getenv("FAULT_RENAME_PAUSE") && strcmp(lastPart(to), "filedata.c") != 0)
    usleep((useconds_t)envNumber("FAULT_RENAME_PAUSE", 0));
  return 0;
}

typedef int (*fstatat_fn)(int, const char *, struct stat *, int);

static void removeOnce(int dir, const char *path) {
  static int removed = 0;
  const char *target = getenv("FAULT_REMOVE");
  if (removed || !target || strcmp(path, target) != 0) return;
  removed = 1;
  if (unlinkat(dir, path, 0) != 0) unlinkat(dir, path, AT_REMOVEDIR);
}

int fstatat(int dir, const char *path, struct stat *st, int flags) {
  REAL(fstatat, fstatat_fn);
  removeOnce(dir, path);
  return real_fstatat(dir, path, st, flags);
}

typedef ssize_t (*read_fn)(int, void *, size_t);
typedef ssize_t (*write_fn)(int, const void *, size_t);
typedef int (*close_fn)(int);

/* Truncates the file open as `fd` and writes it anew, 1000 bytes longer,
   all 'R'; 0, or -1 with errno. */
static int rewriteLonger(int fd) {
  REAL(open, open_fn);
  REAL(write, write_fn);
  REAL(close, close_fn);
  char link[64];
  struct stat st;
  int out;
  size_t longer, i, part;
  char fill[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  if (fstat(fd, &st) != 0) return -1;
  longer = (size_t)st.st_size + 1000;
  out = real_open(link, O_WRONLY | O_TRUNC, 0);
  if (out < 0) return -1;
  memset(fill, 'R', sizeof fill);
  for (i = 0; i < longer; i += part) {
    part = longer - i < sizeof fill ? longer - i : sizeof fill;
    if (real_write(out, fill, part) != (ssize_t)part) abort();
  }
  real_close(out);
  return 0;
}

ssize_t read(int fd, void *buf, size_t n) {
  REAL(read, read_fn);
  if (watchedAs(fd, 1)) {
    unsigned long long after = envNumber("FAULT_READ_AFTER", 0);
    const char *mode = getenv("FAULT_READ_MODE");
    if (done[fd] >= after) {
      if (mode && strcmp(mode, "eio") == 0) {
        errno = EIO;
        return -1;
      }
      if (mode && strcmp(mode, "rewrite") == 0) {
        static unsigned long long rewrites = 0;
        if (rewriteLonger(fd) != 0) return -1;
        done[fd] = 0;
        if (++rewrites >= envNumber("FAULT_READ_TIMES", 1)) watched[fd] = 0;
        return real_read(fd, buf, n);
      }
      if (mode && strcmp(mode, "truncate") == 0) {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        if (truncate(link, (off_t)after) != 0) return -1;
        watched[fd] = 0;
        return real_read(fd, buf, n);
      }
      return 0;
    }
    return counted(fd, real_read(fd, buf, clip(fd, n, after)));
  }
  return real_read(fd, buf, n);
}

/* True if `fd` is open on a file whose last path component is `target`
   (whatever descriptor: one opened by name, or a copy). */
static int isOpenOn(int fd, const char *target) {
  char link[64], path[4096];
  ssize_t n;
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  n = readlink(link, path, sizeof path - 1);
  if (n < 0) return 0;
  path[n] = '\0';
  return strcmp(lastPart(path), target) == 0;
}

/* FAULT_REREAD_FILE: rewrites the file open as `fd` once, where it is the
   one named. */
static void rereadFault(int fd) {
  static int rewritten = 0;
  const char *target = getenv("FAULT_REREAD_FILE");
  if (!target || __atomic_load_n(&rewritten, __ATOMIC_SEQ_CST) || !isOpenOn(fd, target)) return;
  if (__atomic_exchange_n(&rewritten, 1, __ATOMIC_SEQ_CST)) return;
  if (syscall(SYS_gettid) != getpid()) {
    int waited;
    for (waited = 0; waited < 10000 && !__atomic_load_n(&rereadClosed, __ATOMIC_SEQ_CST); ++waited)
      usleep(1000);
  }
  if (rewriteLonger(fd) != 0) abort();
}

/* FAULT_MAPPED_STORE: the first page of the file, mapped shared and
   written once (NULL before), and whether the changed byte was stored. */
static unsigned char *mappedPage = NULL;
static int mappedStored = 0;

/* Maps the file just opened as `fd` at `path`, where it is
   FAULT_MAPPED_STORE's, and stores its first byte as it is. */
static void mapOnce(int fd, const char *path) {
  REAL(open, open_fn);
  REAL(close, close_fn);
  const char *target = getenv("FAULT_MAPPED_STORE");
  char link[64];
  int rw;
  void *page;
  if (fd < 0 || !target || mappedPage || strcmp(lastPart(path), target) != 0) return;
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  rw = real_open(link, O_RDWR, 0);
  if (rw < 0) abort();
  page = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, rw, 0);
  real_close(rw);
  if (page == MAP_FAILED) abort();
  mappedPage = (unsigned char *)page;
  *(volatile unsigned char *)mappedPage = mappedPage[0];
}

/* Stores FAULT_MAPPED_STORE's first byte changed, once, where `fd` reads
   that file. */
static void mappedStore(int fd) {
  if (!mappedPage || __atomic_load_n(&mappedStored, __ATOMIC_SEQ_CST) ||
      !isOpenOn(fd, getenv("FAULT_MAPPED_STORE")))
    return;
  if (__atomic_exchange_n(&mappedStored, 1, __ATOMIC_SEQ_CST)) return;
  mappedPage[0] = (unsigned char)(mappedPage[0] ^ 0xFF);
}

/* FAULT_PREAD_PAUSE: pauses a read at an offset off the first thread. */
static void preadPause(void) {
  if (getenv("FAULT_PREAD_PAUSE") && syscall(SYS_gettid) != getpid())
    usleep((useconds_t)envNumber("FAULT_PREAD_PAUSE", 0));
}

typedef ssize_t (*pread_fn)(int, void *, size_t, off_t);

/* pread, which the tool calls by that name on a 64-bit host. */
ssize_t pread(int fd, void *buf, size_t n, off_t at) {
  REAL(pread, pread_fn);
  preadPause();
  rereadFault(fd);
  mappedStore(fd);
  return real_pread(fd, buf, n, at);
}

ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen) {
  (void)buflen;
  return read(fd, buf, n);
}

ssize_t write(int fd, const void *buf, size_t n) {
  REAL(write, write_fn);
  if (!watchedAs(fd, 2)) return real_write(fd, buf, n);
  if (getenv("FAULT_SIGNAL")) {
    if (done[fd] + n > envNumber("FAULT_SIGNAL_AFTER", 0)) raise((int)envNumber("FAULT_SIGNAL", 0));
    return counted(fd, real_write(fd, buf, n));
  }
  if (getenv("FAULT_WRITE_AFTER")) {
    unsigned long long after = envNumber("FAULT_WRITE_AFTER", 0);
    if (done[fd] >= after) {
      errno = ENOSPC;
      return -1;
    }
    return counted(fd, real_write(fd, buf, clip(fd, n, after)));
  }
  return counted(fd, real_write(fd, buf, n));
}

int close(int fd) {
  int rc;
  int output = watchedAs(fd, 2);
  REAL(close, close_fn);
  if (watchedAs(fd, 3)) __atomic_store_n(&rereadClosed, 1, __ATOMIC_SEQ_CST);
  if (fd >= 0 && fd < MAX_FDS) watched[fd] = 0;
  rc = real_close(fd);
  if (rc == 0 && output && envNumber("FAULT_CLOSE", 0) == 1) {
    errno = EIO;
    return -1;
  }
  return rc;
}
