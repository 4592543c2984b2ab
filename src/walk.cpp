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
#include <string_view>

#include "gzip.h"
#include "messages.h"
#include "output.h"
#include "pack.h"
#include "readahead.h"

namespace {

/// The room each getdents64 call fills: a folder of a few hundred entries
/// is listed in one call, and one more that finds the end.
constexpr size_t kListingRoom = 32 << 10;

/// Regular files the walk reads itself before it starts reading ahead on
/// other threads: a tree this small never starts one.
constexpr size_t kReadAheadAfter = 256;

/// Takes the status of the directory open as `dir.fd` from "." through it,
/// which also proves that it can be searched, so the entries it lists can be
/// read (one with read but no search permission cannot); 0 or errno.
int statSelf(Listing &dir) {
  return fstatat(dir.fd.get(), ".", &dir.self, 0) == 0 ? 0 : errno;
}

/// Orders entries by the bytes of their names (std::string compares its
/// characters as unsigned char), also against a bare name.
struct ByName {
  bool operator()(const Entry &a, const Entry &b) const { return a.name < b.name; }
  bool operator()(const Entry &a, const std::string &b) const { return a.name < b; }
  bool operator()(const std::string &a, const Entry &b) const { return a < b.name; }
};

/// Lists the directory open as `dir.fd` into `dir.entries` (but "." and
/// ".."), in the order the system gives or sorted by the names' bytes; 0 or
/// errno.  It reads the listing with getdents64 on that descriptor itself,
/// whose offset nothing else uses (the entries are reached through it by
/// name), into `room`, made once for the walk.
int list(Listing &dir, Order order, std::vector<char> &room) {
  if (room.empty()) room.resize(kListingRoom);
  for (;;) {
    const ssize_t n = getdents64(dir.fd.get(), room.data(), room.size());
    if (n < 0) return errno;
    if (n == 0) break;
    for (size_t at = 0; at < static_cast<size_t>(n);) {
      // The records are laid out, and aligned, by the kernel.
      const auto *entry = reinterpret_cast<const dirent64 *>(room.data() + at);
      at += entry->d_reclen;
      const char *name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      dir.entries.push_back(Entry{name, entry->d_type});
    }
  }
  if (order == Order::Sorted) std::sort(dir.entries.begin(), dir.entries.end(), ByName());
  return 0;
}

/// One directory being walked.
struct Level {
  Listing dir;
  std::vector<std::string> sorted;  // the names in byte order, for sibling checks, if needed
  size_t next = 0;                  // index of the next entry to walk
  size_t asked = 0;                 // index of the next entry the read-ahead may be asked for
  uint64_t number = 0;              // the folder's number in the walk, for the read-ahead
  size_t base = 0;                  // length of the directory's full path
  bool slash = false;               // a "/" goes between that path and an entry's name
};

Level makeLevel(Listing dir, const std::string &path, uint64_t number) {
  Level level;
  level.dir = std::move(dir);
  level.number = number;
  level.base = path.size();
  level.slash = path.empty() || path.back() != '/';
  return level;
}

/// The first of `globs` that leaves out the entry whose stored name is
/// `stored`, a folder where `folder` is set; globs.size() where none does.
size_t firstExcluding(const std::vector<Glob> &globs, std::string_view stored, bool folder) {
  size_t i = 0;
  while (i < globs.size() && !globs[i].matches(stored, folder)) ++i;
  return i;
}

/// True if "<name>.gz", of the file `name` of `level` stored as `stored`,
/// is packed beside it to be served in its place (one that `exclude` leaves
/// out is not).  A listing in `order` Sorted is searched as it is; another is
/// sorted once, into a copy of its names, on its first question.
bool gzSiblingPacked(Level &level, const std::string &name, Order order,
                     const std::vector<Glob> &exclude, const char *stored) {
  static const std::string gz = ".gz";
  const std::string wanted = name + gz;
  const std::vector<Entry> &entries = level.dir.entries;
  if (order == Order::Sorted) {
    if (!std::binary_search(entries.begin(), entries.end(), wanted, ByName())) return false;
  } else {
    if (level.sorted.empty()) {
      level.sorted.reserve(entries.size());
      for (const Entry &entry : entries) level.sorted.push_back(entry.name);
      std::sort(level.sorted.begin(), level.sorted.end());
    }
    if (!std::binary_search(level.sorted.begin(), level.sorted.end(), wanted)) return false;
  }
  const std::string sibling = std::string(stored) + gz;
  return firstExcluding(exclude, sibling, false) == exclude.size();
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
  const size_t i = firstExcluding(globs, stored, folder);
  if (i == globs.size()) return false;
  ++counts[i];
  reportExcluded(stored, folder, globs[i].pattern().c_str());
  return true;
}

}  // namespace

int openRoot(const char *path, Order order, Listing &root) {
  root.fd = Fd(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.fd.valid()) return errno;
  if (const int err = statSelf(root); err != 0) return err;
  std::vector<char> room;
  return list(root, order, room);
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
  std::vector<char> room;  // for the listings
  uint64_t folders = 0;    // the folders walked into
  stack.push_back(makeLevel(std::move(root), path, folders++));
  // The read-ahead, once the walk has read kReadAheadAfter files itself
  // (after the stack: its files in flight are dropped before the folders
  // they are in are closed).
  std::unique_ptr<ReadAhead> ahead;
  size_t regularFiles = 0;

  // Walks into the folder at `path`, just opened as `sub`: one that cannot
  // be entered or listed is a subtree left out, and says so.  The level
  // that holds it is no longer valid after this.
  const auto enter = [&](Listing sub) {
    if (const int err = statSelf(sub); err != 0) return reportUnreadable(path.c_str(), err);
    if (const int err = list(sub, options.order, room); err != 0)
      return reportUnreadable(path.c_str(), err);
    if (seen != nullptr) seen->push_back(path);
    // Only the files of the innermost folder are read ahead (the walk asks
    // for none beyond a folder's entry), so nothing is in flight here but
    // where an entry listed as a file was found to be a folder.
    if (ahead) ahead->drop();
    stack.push_back(makeLevel(std::move(sub), path, folders++));
  };
  // True if the entry `name` at `path`, a folder where `folder` is set, is
  // not walked: a folder whose name begins with a dot (but a glob that names
  // it, ".git/", is said to leave it out, not to have matched nothing), or
  // what --exclude leaves out.
  const auto leftOut = [&](const char *name, bool folder) {
    if (!folder) return excludedBy(options.exclude, excluded, storedName(path), false);
    return excludedBy(options.exclude, excluded, storedName(path), true) || name[0] == '.';
  };
  // Asks the read-ahead for the entries of `level` that follow, up to the
  // first that its listing does not call a regular file: a folder, a link
  // or anything else is looked at by the walk itself, with no file in
  // flight.  Those that --exclude leaves out are not asked for.
  const auto askAhead = [&](Level &level) {
    level.asked = std::max(level.asked, level.next);
    const std::vector<Entry> &entries = level.dir.entries;
    while (level.asked < entries.size() && ahead->room(stack.size())) {
      const Entry &entry = entries[level.asked];
      if (entry.type != DT_REG) return;
      if (!options.exclude.empty()) {
        if (level.slash) path += '/';
        path += entry.name;
        const bool out =
            firstExcluding(options.exclude, storedName(path), false) < options.exclude.size();
        path.resize(level.base);
        if (out) {
          ++level.asked;
          continue;
        }
      }
      ahead->ask(level.dir.fd.get(), entry.name, level.number, level.asked++);
    }
  };
  // Packs the file `entry` of `level` at `path` whose status is `st` (of a
  // link's target where there is one), not left out: from `opened` where
  // the walk holds it open already, or as `read` ahead, else opened by name.
  const auto pack = [&](Level &level, const std::string &entry, const struct stat &st, Fd opened,
                        FileAhead *read = nullptr) {
    const char *name = entry.c_str();
    // The output is never packed into itself, nor another image.
    if (outfile->isOutput(level.dir.self, name, st)) return;
    if (seen != nullptr) {
      if (!S_ISLNK(st.st_mode))
        seen->push_back(path);
      else if (std::string watch;
               targetWatch(level.dir.fd.get(), name, path.substr(0, level.base), watch))
        seen->push_back(watch);  // where a dangling link's target would appear
    }
    const char *stored = storedName(path);
    reportCached(stored, static_cast<long long>(st.st_size));
    const bool compress =
        options.gzip && gzipWay(entry, static_cast<uint64_t>(st.st_size),
                                gzSiblingPacked(level, entry, options.order, options.exclude,
                                                stored)) != GzipWay::kPlain;
    if (read != nullptr)
      writeFileAhead(*read, path.c_str(), stored);
    else if (opened.valid())
      writeOpenFile(std::move(opened), path.c_str(), stored, st, compress);
    else
      writeFile(level.dir.fd.get(), name, path.c_str(), stored, &st, compress);
  };

  while (!stack.empty() && !outfile->failed()) {
    Level &level = stack.back();
    path.resize(level.base);
    if (level.next == level.dir.entries.size()) {
      writeFile(-1, nullptr, nullptr, nullptr, nullptr);
      stack.pop_back();
      continue;
    }
    if (ahead) askAhead(level);
    const size_t index = level.next++;
    const Entry &entry = level.dir.entries[index];
    const char *name = entry.name.c_str();
    const int fd = level.dir.fd.get();
    if (level.slash) path += '/';
    path += entry.name;

    // Where the listing says a folder or a regular file, it is opened at
    // once, without following a link, and its status taken from the
    // descriptor: what the walk saw is then the very file or folder it
    // holds open.  Where that open fails, or finds something else (the
    // entry changed since it was listed), the entry is looked at by name
    // below, as any other, and says what went wrong from there.
    if (entry.type == DT_DIR) {
      if (leftOut(name, true)) continue;
      Listing sub;
      sub.fd = openInTree(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub.fd.valid()) {
        enter(std::move(sub));  // `level` is gone from here on
        continue;
      }
    } else if (entry.type == DT_REG) {
      if (leftOut(name, false)) continue;
      if (!ahead && ++regularFiles == kReadAheadAfter && !options.gzip)
        ahead = ReadAhead::start(stack.size());
      // What was read ahead is what the walk would have found here itself.
      FileAhead *read = ahead ? ahead->take(level.number, index) : nullptr;
      if (read != nullptr && read->state == FileAhead::State::kRead) {
        const struct stat st = read->status;
        pack(level, entry.name, st, Fd(), read);
        ahead->release();
        continue;
      }
      struct stat st {};
      Fd in;
      if (read != nullptr && read->state == FileAhead::State::kOpened) {
        in = std::move(read->in);
        st = read->status;
      }
      if (read != nullptr) ahead->release();
      // Not opened ahead as a regular file: the walk tries itself.
      if (!in.valid()) in = openListedFile(fd, name, st);
      if (in.valid()) {
        pack(level, entry.name, st, std::move(in));
        continue;
      }
    }

    struct stat st {};
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) reportUnreadable(path.c_str(), errno);
      continue;  // removed since it was listed
    }
    if (S_ISDIR(st.st_mode)) {
      if (leftOut(name, true)) continue;
      Listing sub;
      sub.fd = openInTree(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // A directory that vanished since the listing is skipped quietly; one
      // that cannot be opened says so.
      if (!sub.fd.valid()) {
        if (errno != ENOENT) reportUnreadable(path.c_str(), errno);
        continue;
      }
      enter(std::move(sub));  // `level` is gone from here on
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
    pack(level, entry.name, st, Fd());
  }
  path.resize(rootBase);
  for (size_t i = 0; i < excluded.size() && !outfile->failed(); ++i)
    if (excluded[i] == 0) reportExcludedNothing(options.exclude[i].pattern().c_str());
}
