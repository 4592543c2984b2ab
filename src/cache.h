// The compression cache (--cache <dir>): each file's compressed form kept
// in a folder under a key of its contents' digest and the compressor's name,
// version and level, so that a later run compresses only what changed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

/// What the cache keeps a compressed form under: the SHA-256 of the
/// contents and of the compressor's name ("libdeflate 1.14 level 12").
using CacheKey = std::array<unsigned char, 32>;

/// The cache in one folder.  Its entries are files named by their key; each
/// holds its key and a digest of the rest, so that a torn, truncated or
/// foreign entry is told from a sound one and never used.  An entry is
/// written to a temporary file and renamed into place, so a run never sees
/// another's half-written entry.  A folder that cannot be made, read or
/// written costs only time: every miss is compressed again.  Safe to use
/// from several threads at once.
class Cache {
 public:
  /// Uses the folder `dir`, made if it does not exist.
  explicit Cache(std::string dir);

  /// The key of the `n` bytes at `data` compressed by `compressor`.
  static CacheKey keyOf(const unsigned char *data, size_t n, const std::string &compressor);
  /// The key of contents taken in parts, each part's digest (digestOf) in
  /// `parts`, compressed by `compressor`: the parts' digests can be taken on
  /// several threads at once.
  static CacheKey keyOfParts(const std::vector<CacheKey> &parts, const std::string &compressor);
  /// The SHA-256 of the `n` bytes at `data`.
  static CacheKey digestOf(const unsigned char *data, size_t n);

  /// True if a sound entry of `key` is kept: then `packed` holds the
  /// compressed form, or is empty where the contents did not shrink enough
  /// to be kept compressed.
  bool find(const CacheKey &key, std::vector<unsigned char> &packed);
  /// The same into the `room` bytes at `packed`, read there straight from
  /// the entry: true if a sound entry of `key` is kept whose compressed
  /// form fits, and then `size` is its length (0: the contents did not
  /// shrink enough).
  bool find(const CacheKey &key, unsigned char *packed, size_t room, size_t &size);

  /// Keeps the `size` bytes at `packed` under `key` (none: the contents do
  /// not shrink enough).  Failures are ignored.
  void keep(const CacheKey &key, const unsigned char *packed, size_t size);

  /// Keeps the folder within kCacheBound: where its entries hold more, the
  /// ones this run did not use are removed, the longest unused first.
  void prune();

  /// The bound on the bytes the cache's entries hold, kept by prune().
  static constexpr uint64_t kCacheBound = 256ULL << 20;

 private:
  std::string pathOf(const CacheKey &key) const;
  /// Reads the entry of `key` if it is sound and its compressed form fits
  /// where `place` (called with the form's length) puts it, or null: no room.
  template <typename Place>
  bool read(const CacheKey &key, const Place &place);

  std::string dir_;
  std::mutex mutex_;
  std::set<std::string> used_;  // names of the entries found or kept in this run
};
