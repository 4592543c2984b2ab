// The walk: depth-first over the tree by directory descriptors, so paths of
// any length are walked, and with a stack of its own, so no depth can
// overflow the process's stack.
#include "walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include "gzip.h"
#include "messages.h"
#include "output.h"
#include "pack.h"

namespace {

/// Closes a directory listing (and with it its descriptor).
struct DirCloser {
  void operator()(DIR *dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

/// True when the directory open as `fd` can be searched, so the entries it
/// lists can be read; a directory with read but no search permission cannot.
bool canEnter(int fd) {
  struct stat st {};
  return fstatat(fd, ".", &st, 0) == 0;
}

/// Lists the directory open as `dir.fd` into `dir.names`, in the order the
/// system gives or sorted by the names' bytes; 0 or errno.  The listing works on a second
/// descriptor, so only the plain descriptor stays open while the subtree is walked.
int list(Listing &dir, Order order) {
  const int copy = fcntl(dir.fd.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  DirHandle handle(fdopendir(copy));
  if (!handle) {
    const int err = errno;
    close(copy);
    return err;
  }
  for (;;) {
    errno = 0;
    const dirent *entry = readdir(handle.get());
    if (entry == nullptr) break;
    dir.names.emplace_back(entry->d_name);
  }
  if (errno != 0) return errno;
  // std::string compares its characters as unsigned char: byte order.
  if (order == Order::Sorted) std::sort(dir.names.begin(), dir.names.end());
  return 0;
}

/// One directory being walked.
struct Level {
  Listing dir;
  std::vector<std::string> sorted;  // the names in byte order, for sibling checks, if needed
  size_t next = 0;                  // index of the next entry to walk
  size_t base = 0;                  // length of the directory's full path
  bool slash = false;               // a "/" goes between that path and an entry's name
  struct stat self {};              // the directory's own status
};

Level makeLevel(Listing dir, const std::string &path) {
  Level level;
  level.dir = std::move(dir);
  level.base = path.size();
  level.slash = path.empty() || path.back() != '/';
  if (fstat(level.dir.fd.get(), &level.self) != 0) level.self = {};
  return level;
}

/// True if "<name>.gz", of the file `name` of `level` stored as `stored`,
/// is packed beside it to be served in its place (one that `exclude` leaves
/// out is not).  A listing in `order` Sorted is searched as it is; another is
/// sorted once, into a copy, on its first question.
bool gzSiblingPacked(Level &level, const std::string &name, Order order,
                     const std::vector<Glob> &exclude, const char *stored) {
  static const std::string gz = ".gz";
  const std::vector<std::string> *names = &level.dir.names;
  if (order != Order::Sorted) {
    if (level.sorted.empty()) {
      level.sorted = level.dir.names;
      std::sort(level.sorted.begin(), level.sorted.end());
    }
    names = &level.sorted;
  }
  if (!std::binary_search(names->begin(), names->end(), name + gz)) return false;
  const std::string sibling = std::string(stored) + gz;
  return std::none_of(exclude.begin(), exclude.end(),
                      [&](const Glob &glob) { return glob.matches(sibling, false); });
}

/// For the link `name` in the directory open as `dirfd` (full path `dir`)
/// whose target does not exist: the nearest directory on the way to where the
/// target would be, whose time changes when the target, or the next folder
/// on that way, appears.  False for a link that cannot be read.
bool targetWatch(int dirfd, const char *name, const std::string &dir, std::string &watch) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = readlinkat(dirfd, name, &target[0], target.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  watch = target[0] == '/' ? target : (dir.empty() || dir.back() != '/' ? dir + "/" : dir) + target;
  for (;;) {
    const size_t slash = watch.find_last_of('/');
    if (slash == std::string::npos) return false;
    watch.resize(slash == 0 ? 1 : slash);
    struct stat st {};
    if (stat(watch.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (slash == 0) return false;
  }
}

/// True if one of `globs` leaves out the entry whose stored name is
/// `stored`, a folder where `folder` is set: the first that matches is
/// counted in `counts` and said with -v.
bool excludedBy(const std::vector<Glob> &globs, std::vector<size_t> &counts, const char *stored,
                bool folder) {
  if (globs.empty()) return false;
  const std::string_view name(stored);
  for (size_t i = 0; i < globs.size(); ++i) {
    if (globs[i].matches(name, folder)) {
      ++counts[i];
      reportExcluded(stored, folder, globs[i].pattern().c_str());
      return true;
    }
  }
  return false;
}

}  // namespace

int openRoot(const char *path, Order order, Listing &root) {
  root.fd = Fd(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.fd.valid()) return errno;
  if (!canEnter(root.fd.get())) return errno;
  return list(root, order);
}

void searchdir(Listing root, std::string &path, const WalkOptions &options) {
  std::vector<std::string> *const seen = options.seen;
  static size_t dirsize = 0;
  if (dirsize == 0) dirsize = path.size();
  // The stored name of the entry whose full path is `full`: below the root.
  const auto storedName = [](const std::string &full) {
    return full.c_str() + (dirsize < full.size() ? dirsize : full.size());
  };

  const size_t rootBase = path.size();
  std::vector<size_t> excluded(options.exclude.size());  // what each glob left out
  if (seen != nullptr)
    seen->push_back(path.size() > 1 && path.back() == '/' ? path.substr(0, path.size() - 1) : path);
  std::vector<Level> stack;
  stack.push_back(makeLevel(std::move(root), path));
  while (!stack.empty() && !outfile->failed()) {
    Level &level = stack.back();
    path.resize(level.base);
    if (level.next == level.dir.names.size()) {
      writeFile(-1, nullptr, nullptr, nullptr, nullptr);
      stack.pop_back();
      continue;
    }
    const std::string &entry = level.dir.names[level.next++];
    const char *name = entry.c_str();
    const int fd = level.dir.fd.get();
    if (level.slash) path += '/';
    path += entry;

    struct stat st {};
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) reportUnreadable(path.c_str(), errno);
      continue;  // removed since it was listed
    }
    if (S_ISDIR(st.st_mode)) {
      // A hidden folder is never walked, but a glob that names it (".git/")
      // is said to leave it out, not to have matched nothing.
      const bool hidden = name[0] == '.';
      if (hidden && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      if (excludedBy(options.exclude, excluded, storedName(path), true) || hidden) continue;
      Listing sub;
      sub.fd = Fd(openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // A directory that vanished since the listing is skipped quietly; one
      // that cannot be opened, entered or listed is a subtree left out, and
      // says so.
      if (!sub.fd.valid()) {
        if (errno != ENOENT) reportUnreadable(path.c_str(), errno);
        continue;
      }
      if (!canEnter(sub.fd.get())) {
        reportUnreadable(path.c_str(), errno);
        continue;
      }
      if (int err = list(sub, options.order); err != 0) {
        reportUnreadable(path.c_str(), err);
        continue;
      }
      if (seen != nullptr) seen->push_back(path);
      stack.push_back(makeLevel(std::move(sub), path));  // `level` is gone from here on
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      // A link is packed as its target, with the target's size, when it
      // leads to a regular file; it is never walked into.
      struct stat target {};
      if (fstatat(fd, name, &target, 0) == 0) {
        if (S_ISREG(target.st_mode))
          st = target;
        else
          st.st_mode = target.st_mode;  // reported by its target's type
      }
    }
    if (excludedBy(options.exclude, excluded, storedName(path), S_ISDIR(st.st_mode))) continue;
    // The output is never packed into itself, nor another image.
    if (outfile->isOutput(level.self, name, st)) continue;
    if (seen != nullptr) {
      if (!S_ISLNK(st.st_mode))
        seen->push_back(path);
      else if (std::string watch; targetWatch(fd, name, path.substr(0, level.base), watch))
        seen->push_back(watch);  // where a dangling link's target would appear
    }
    const char *stored = path.c_str() + (dirsize < path.size() ? dirsize : path.size());
    reportCached(stored, static_cast<long long>(st.st_size));
    writeFile(fd, name, path.c_str(), stored, &st,
              options.gzip && gzipWay(entry, static_cast<uint64_t>(st.st_size),
                                      gzSiblingPacked(level, entry, options.order, options.exclude,
                                                      stored)) != GzipWay::kPlain);
  }
  path.resize(rootBase);
  for (size_t i = 0; i < excluded.size() && !outfile->failed(); ++i)
    if (excluded[i] == 0) reportExcludedNothing(options.exclude[i].pattern().c_str());
}
