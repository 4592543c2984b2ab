// The build-time index (--index, and always for --binary): a table with which
// a reader finds a stored name with one hash, one probe and one name
// comparison, and which holds for every record where it lies, its size, its
// cache tag, its ".gz" sibling, its content type, whether it is immutable and,
// for a ".gz" record, what it inflates to.  Its layout is the reader header's
// (include/treepack_index.h), written down in doc/format.md.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fd.h"
#include "tag.h"
#include "tagging.h"

/// What the index decides at pack time beyond what the records say.
struct IndexOptions {
  std::vector<std::string> immutable;                      ///< --immutable globs
  std::vector<std::pair<std::string, std::string>> types;  ///< --type: extension (lower case), type
  std::string fallback;                                    ///< --fallback: a stored name, or ""
  /// Threads that take tags beside the walk; 0: none, the tags are taken on
  /// the walk's thread (where --jobs bounds the run's threads).
  unsigned tagThreads = kTaggingThreads;
};

/// Sets what the index decides; called before the first record.
void configureIndex(const IndexOptions &chosen);

/// Why `value` cannot be a --type (<ext>=<type>), or "" if it can.
std::string typeProblem(const std::string &value);

/// Adds the usable --type `value` to `chosen`, before the earlier ones (the
/// last given for an extension wins).
void addType(IndexOptions &chosen, const std::string &value);

/// Notes a record written to the image: its stored name, the image offset of
/// its first byte (the magic), its size, its tag and, for a ".gz" record,
/// the length all its members inflate to (kNotInflatable where it does not
/// decode whole).
void indexRecord(const char *storedname, uint64_t offset, uint64_t size, const Tag &tag,
                 uint32_t inflated);

/// Hands over the file open as `file`, of `size` bytes (more than one
/// piece), before the walk reads it, so that its tag is taken on another
/// thread from a reading of its own while the walk reads and writes it,
/// checked against `seen` where there is one (TagsInFlight::take).
TagsInFlight::Ticket indexTagAhead(Fd file, uint64_t size, const struct stat *seen,
                                   const char *fullpath);

/// As indexRecord, for a record whose tag is taken under `ticket`
/// (indexTagAhead), whose bytes as the walk read them have `digest`
/// (blockdigest.h); indexBytes waits for it.  Where that reading fails or
/// finds the file changed, indexFailure names the file's full path.
void indexRecordTaggedLater(const char *storedname, uint64_t offset, TagsInFlight::Ticket ticket,
                            uint64_t digest, uint64_t size, uint32_t inflated);

/// As indexRecord, for a record of one piece whose tag is taken on another
/// thread from a copy of its `size` (at most kBatchBytes, tagging.h) bytes
/// at `data`, with those of other small files, while the walk goes on
/// (here for a tiny file, and where memory ran out).
void indexRecordTaggedLater(const char *storedname, uint64_t offset, const unsigned char *data,
                            uint64_t size, uint32_t inflated);

/// The index of the records noted so far, for an image of `imageLength`
/// bytes.  Deterministic: the same records give the same bytes.  An image
/// too large for the index's 32-bit offsets gets an index the reader refuses
/// (version 0), so that it looks files up by scanning instead.  Called once.
std::string indexBytes(uint64_t imageLength);

/// Why the index made by indexBytes is not what was asked (a fallback that
/// is not packed, too many content types), or "".
std::string indexProblem();

/// Where an open found no descriptor left: the large files in flight for
/// their tags give theirs back once their tags are taken, and no more are
/// handed over (the walk takes their tags itself); true where any were
/// held, so that the open may be tried again.  errno is kept.
bool indexGiveBackDescriptors();

/// After indexBytes: a file whose reading for its tag failed or found it
/// changed since the walk read it, and why (an errno, EAGAIN where it
/// changed): its record holds no tag, and the run fails; or "" and 0.
TagsInFlight::Failure indexFailure();
