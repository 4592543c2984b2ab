// The compression cache: entries named by their key, each "treepack-cache 1"
// and a line feed, the key, the SHA-256 of everything after it, a flag byte
// (1: the contents do not shrink enough) and the compressed form.
#include "cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "fd.h"
#include "treepack_sha256.h"

namespace {

constexpr char kMagic[] = "treepack-cache 1\n";
constexpr size_t kMagicSize = sizeof kMagic - 1;
constexpr size_t kDigestSize = TREEPACK_SHA256_SIZE;
/// Bytes before the compressed form: magic, key, digest, flag.
constexpr size_t kEntryHead = kMagicSize + 2 * kDigestSize + 1;
/// The temporary files entries are written to begin with this.
constexpr char kTemporary[] = ".new-";

/// The SHA-256 of the flag byte and the `size` bytes at `packed`.
CacheKey entryDigest(unsigned char flag, const unsigned char *packed, size_t size) {
  treepack_sha256 s;
  treepack_sha256_start(&s);
  treepack_sha256_add(&s, &flag, 1);
  treepack_sha256_add(&s, packed, size);
  CacheKey digest{};
  treepack_sha256_finish(&s, digest.data());
  return digest;
}

/// Reads `n` bytes to `a` and then `m` to `b`, retrying interrupted and
/// partial reads; false at an error or the file's end before them all.
bool readBoth(int fd, unsigned char *a, size_t n, unsigned char *b, size_t m) {
  while (n + m > 0) {
    struct iovec parts[2] = {{a, n}, {b, m}};
    const int first = n == 0 ? 1 : 0;
    const ssize_t r = readv(fd, parts + first, 2 - first);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    auto got = static_cast<size_t>(r);
    const size_t inA = got < n ? got : n;
    a += inA;
    n -= inA;
    got -= inA;
    b += got;
    m -= got;
  }
  return true;
}

/// Closes a directory listing.
struct DirCloser {
  void operator()(DIR *dir) const { closedir(dir); }
};

}  // namespace

Cache::Cache(std::string dir) : dir_(std::move(dir)) {
  if (dir_.empty()) dir_ = ".";
  if (dir_.back() != '/') dir_ += '/';
  mkdir(dir_.c_str(), 0755);  // where it cannot be made, every lookup misses
}

CacheKey Cache::digestOf(const unsigned char *data, size_t n) {
  treepack_sha256 s;
  CacheKey digest{};
  treepack_sha256_start(&s);
  treepack_sha256_add(&s, data, n);
  treepack_sha256_finish(&s, digest.data());
  return digest;
}

CacheKey Cache::keyOfParts(const std::vector<CacheKey> &parts, const std::string &compressor) {
  treepack_sha256 s;
  treepack_sha256_start(&s);
  static const char kind[] = "parts";
  treepack_sha256_add(&s, kind, sizeof kind);
  for (const CacheKey &part : parts) treepack_sha256_add(&s, part.data(), part.size());
  treepack_sha256_add(&s, compressor.data(), compressor.size());
  CacheKey key{};
  treepack_sha256_finish(&s, key.data());
  return key;
}

CacheKey Cache::keyOf(const unsigned char *data, size_t n, const std::string &compressor) {
  const CacheKey contents = digestOf(data, n);
  treepack_sha256 s;
  CacheKey key{};
  treepack_sha256_start(&s);
  treepack_sha256_add(&s, contents.data(), contents.size());
  treepack_sha256_add(&s, compressor.data(), compressor.size());
  treepack_sha256_finish(&s, key.data());
  return key;
}

std::string Cache::pathOf(const CacheKey &key) const {
  static const char hex[] = "0123456789abcdef";
  std::string path = dir_;
  for (unsigned char c : key) {
    path += hex[c >> 4];
    path += hex[c & 15];
  }
  return path;
}

template <typename Place>
bool Cache::read(const CacheKey &key, const Place &place) {
  const std::string path = pathOf(key);
  Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) < kEntryHead || st.st_size > (INT32_MAX))
    return false;
  // The head and the compressed form, straight to where it goes, in one read.
  const size_t formSize = static_cast<size_t>(st.st_size) - kEntryHead;
  unsigned char *form = place(formSize);
  if (form == nullptr && formSize != 0) return false;
  unsigned char head[kEntryHead];
  if (!readBoth(fd.get(), head, kEntryHead, form, formSize)) return false;
  if (std::memcmp(head, kMagic, kMagicSize) != 0) return false;
  if (std::memcmp(head + kMagicSize, key.data(), kDigestSize) != 0) return false;  // another's
  const unsigned char flag = head[kEntryHead - 1];
  if (flag > 1 || (flag == 1 && formSize != 0)) return false;
  const CacheKey digest = entryDigest(flag, form, formSize);
  if (std::memcmp(head + kMagicSize + kDigestSize, digest.data(), kDigestSize) != 0) return false;
  // Its time says when it was last used, for prune().
  futimens(fd.get(), nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  used_.insert(path.substr(dir_.size()));
  return true;
}

bool Cache::find(const CacheKey &key, std::vector<unsigned char> &packed) {
  const bool found = read(key, [&packed](size_t n) {
    packed.resize(n);
    return packed.data();
  });
  if (!found) packed.clear();
  return found;
}

bool Cache::find(const CacheKey &key, unsigned char *packed, size_t room, size_t &size) {
  size = 0;
  bool fits = false;
  const bool found = read(key, [&](size_t n) -> unsigned char * {
    fits = n <= room;
    size = n;
    return fits ? packed : nullptr;
  });
  if (!found || !fits) size = 0;
  return found && fits;
}

void Cache::keep(const CacheKey &key, const unsigned char *packed, size_t size) {
  const std::string path = pathOf(key);
  std::string temporary = dir_ + kTemporary + path.substr(dir_.size()) + ".XXXXXX";
  Fd fd(mkostemp(&temporary[0], O_CLOEXEC));
  if (!fd.valid()) return;
  const unsigned char flag = size == 0 ? 1 : 0;
  const CacheKey digest = entryDigest(flag, packed, size);
  std::vector<unsigned char> head(kMagic, kMagic + kMagicSize);
  head.insert(head.end(), key.begin(), key.end());
  head.insert(head.end(), digest.begin(), digest.end());
  head.push_back(flag);
  const bool written = fchmod(fd.get(), 0644) == 0 &&
                       writeAll(fd.get(), head.data(), head.size()) &&
                       writeAll(fd.get(), packed, size);
  if (fd.reset() != 0 || !written || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  used_.insert(path.substr(dir_.size()));
}

void Cache::prune() {
  std::unique_ptr<DIR, DirCloser> dir(opendir(dir_.c_str()));
  if (!dir) return;
  struct Entry {
    std::string name;
    uint64_t size;
    struct timespec used;
  };
  std::vector<Entry> unused;
  uint64_t total = 0;
  const time_t now = time(nullptr);
  for (const dirent *e = readdir(dir.get()); e != nullptr; e = readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (fstatat(dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
      continue;
    // A temporary file an interrupted run left, an hour after.
    if (name.compare(0, sizeof kTemporary - 1, kTemporary) == 0) {
      if (now - st.st_mtim.tv_sec > 3600) unlinkat(dirfd(dir.get()), name.c_str(), 0);
      continue;
    }
    total += static_cast<uint64_t>(st.st_size);
    std::lock_guard<std::mutex> lock(mutex_);
    if (used_.count(name) == 0)
      unused.push_back({name, static_cast<uint64_t>(st.st_size), st.st_mtim});
  }
  if (total <= kCacheBound) return;
  std::sort(unused.begin(), unused.end(), [](const Entry &a, const Entry &b) {
    return a.used.tv_sec != b.used.tv_sec ? a.used.tv_sec < b.used.tv_sec
                                          : a.used.tv_nsec < b.used.tv_nsec;
  });
  for (const Entry &e : unused) {
    if (total <= kCacheBound) break;
    if (unlinkat(dirfd(dir.get()), e.name.c_str(), 0) == 0) total -= e.size;
  }
}
