// Cache tags computed at pack time, the same values the reader's
// treepack_etag computes from a record's contents at run time, and the
// length a packed ".gz" inflates to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

/// A record's tag: two 32-bit FNV-1a hashes, of the contents forward and of
/// the contents backward (that one starting from the size).
struct Tag {
  uint32_t a = 2166136261U;
  uint32_t b = 2166136261U;
};

/// The tag of the `n` bytes at `p`.
Tag tagOf(const unsigned char *p, size_t n);

/// The forward hash of a tag taken on over `n` more bytes.
uint32_t tagForward(uint32_t a, const unsigned char *p, size_t n);

/// The backward hash of a tag of `size` bytes before any byte was taken.
uint32_t tagBackwardStart(uint64_t size);

/// The backward hash taken on over the `n` bytes at `p`, last byte first.
uint32_t tagBackward(uint32_t b, const unsigned char *p, size_t n);

/// The files whose tags one thread takes at once, at most: each hash is one
/// chain of multiplications, which keeps the processor's multipliers busy a
/// third of the time; three files' chains side by side fill them.
constexpr size_t kTagLanes = 3;

/// The tags of up to kTagLanes files taken side by side, a step of each in
/// turn; each tag is the one tagOf gives.
class TagLanes {
 public:
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == kTagLanes; }
  /// Takes in the `n` bytes at `p` (at most kTagLanes files at once), whose
  /// tag is told as `id`; with no `p`, the bytes come in pieces (feed).
  void add(size_t id, const unsigned char *p, uint64_t n);
  /// The bytes of the file told as `id` that each hash has still to take.
  uint64_t left(size_t id) const { return lanes_[find(id)].left; }
  /// The next pieces of the file told as `id`, for the next run: the
  /// forward hash's next bytes at `front`, the backward hash's next bytes
  /// ending at `backEnd` (last byte first), as many of each as run takes.
  void feed(size_t id, const unsigned char *front, const unsigned char *backEnd);
  /// Takes the file told as `id` out of the lanes, its tag not taken.
  void drop(size_t id);
  /// Takes the tags on over at most `most` more bytes of each file, or until
  /// a file's tag is done: true then, with its `id` and `tag`, and the file
  /// is out of the lanes.
  bool run(size_t most, size_t &id, Tag &tag);

 private:
  struct Lane {
    size_t id;
    const unsigned char *p;  // the forward hash's next byte
    const unsigned char *q;  // the backward hash's next byte is q[-1]
    uint64_t left;           // the bytes left for each hash
    uint32_t a, b;
  };
  size_t find(size_t id) const;
  Lane lanes_[kTagLanes]{};
  size_t count_ = 0;
};

/// What the index stores for a ".gz" that does not decode whole.
constexpr uint32_t kNotInflatable = 0xFFFFFFFFU;

/// The length a gzip stream inflates to, every member counted, decoded
/// piece by piece with zlib's inflate.
class GzipLength {
 public:
  GzipLength();
  ~GzipLength();
  GzipLength(const GzipLength &) = delete;
  GzipLength &operator=(const GzipLength &) = delete;
  /// Takes in the next `n` bytes of the stream.
  void add(const unsigned char *p, size_t n);
  /// The inflated length of the whole stream, or kNotInflatable where it
  /// is no whole gzip stream (or longer than 32 bits hold).
  uint32_t length();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// The inflated length of the gzip stream of `n` bytes at `p`.
uint32_t gzipLength(const unsigned char *p, size_t n);
