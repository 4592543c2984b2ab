// The index: a perfect hash over the names a request can ask for (every
// stored name, "<name>" for a "<name>.gz" record without a plain one, and a
// folder's "<dir>/" and "<dir>" for its index.html), built by hash and
// displace with the reader header's own hash and layout.  Keys fall into
// buckets by one lane of the hash; the buckets, largest first, each get the
// smallest seed that sends all their keys to free slots by the other lane.
// Where a bucket finds no seed, the table grows and the build starts over,
// so it always settles.  Beside the slots, each record's place, size, tag,
// content type, cache flag and, for a ".gz" record, what it inflates to,
// all decided here, at pack time.
#include "index.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "glob.h"
#include "serving.h"
#include "tagging.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFU;

/// The files smaller than this are tagged on the walk's thread: their tag
/// costs it less than their copy into a batch.
constexpr uint64_t kTagHere = 256;
/// True where the processor stores a number's lowest byte first.
constexpr bool kLittle = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
constexpr uint16_t kShadowed = 0x8000;  // a later record of a name already indexed

/// A record as the index knows it; its name is kept once, in `names`.
struct Record {
  uint32_t nameAt, offset, size;
  uint32_t a, b;  // the check values, once placed
  Tag tag;
  uint32_t inflated;
  uint8_t type, inner;
  uint16_t flags;
};

std::string names;  // every record's name and its zero byte, one after another
std::vector<Record> records;
bool tooLarge = false;  // a record lies beyond what 32-bit offsets reach
size_t gzRecords = 0;   // records named "*.gz": without any, no sibling is looked for
IndexOptions options;
// The tags still being taken, once there are any; kept to the process's
// end, so that its threads give their memory back while the run goes on.
std::unique_ptr<TagsInFlight> tagging;

// The content types, numbered in the order they were first needed.
std::vector<std::string> types;
std::unordered_map<std::string, uint8_t> typeNumbers;
size_t typeText = 0;
std::string problem;

/// Keeps the tag taken on another thread for record `r`.
void setTag(uint32_t r, const Tag &tag) {
  records[r].tag = tag;
}

/// The name of record `r`: up to the next record's name, less its zero byte.
std::string_view nameOf(uint32_t r) {
  const size_t end = r + 1 < records.size() ? records[r + 1].nameAt : names.size();
  return {names.data() + records[r].nameAt, end - records[r].nameAt - 1};
}

/// True if `name` ends in the string literal `suffix` (a fixed length, so
/// that the comparison is a few instructions).
template <size_t N>
bool endsWith(std::string_view name, const char (&suffix)[N]) {
  return name.size() >= N - 1 &&
         std::memcmp(name.data() + name.size() - (N - 1), suffix, N - 1) == 0;
}

treepack_internal_hash hashOf(std::string_view key, uint32_t salt) {
  treepack_internal_hash h;
  treepack_internal_name_hash(key.data(), key.size(), salt, &h);
  return h;
}

/// `text` with its ASCII capitals made small.
std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

const char *typeOfExtension(std::string_view ext);

uint8_t typeOfDot(std::string_view name, size_t slash, size_t dot);

/// The place of the last '.' of `name`, or npos.
size_t lastDot(std::string_view name) {
  const void *dot = memrchr(name.data(), '.', name.size());
  return dot != nullptr ? static_cast<const char *>(dot) - name.data() : std::string_view::npos;
}

uint8_t typeNumber(const char *type);

/// The number of the content type of a stored name whose last '/' is at
/// `slash`: the first --type of its extension, else the reader header's
/// table.
uint8_t typeOfName(std::string_view name, size_t slash) {
  return typeOfDot(name, slash, lastDot(name));
}

/// As typeOfName, with the name's last '.' at `dot` (or npos).
uint8_t typeOfDot(std::string_view name, size_t slash, size_t dot) {
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return typeNumber("application/octet-stream");
  const std::string_view ext = name.substr(dot + 1);
  // Trees hold runs of one extension: the last answer is kept.
  static std::string lastExtension;
  static uint8_t lastNumber = 0;
  static bool known = false;
  if (known && ext.size() == lastExtension.size() &&
      std::memcmp(ext.data(), lastExtension.data(), ext.size()) == 0)
    return lastNumber;
  lastExtension.assign(ext);
  lastNumber = typeNumber(typeOfExtension(ext));
  known = true;
  return lastNumber;
}

/// The content type of the extension `ext` of a stored name.
const char *typeOfExtension(std::string_view ext) {
  if (!options.types.empty()) {
    const std::string lower = lowered(ext);
    for (const auto &[extension, type] : options.types)
      if (extension == lower) return type.c_str();
  }
  const char *type = treepack_content_type_of_extension(ext.data(), ext.size());
  return type != nullptr ? type : "application/octet-stream";
}

/// The number of a content type, added to the table where it is new (the
/// types are the header's table's strings or --type's, which stay put).
uint8_t typeNumber(const char *type) {
  static std::unordered_map<const char *, uint8_t> byPointer;
  if (auto found = byPointer.find(type); found != byPointer.end()) return found->second;
  uint8_t number = 0;
  if (auto found = typeNumbers.find(type); found != typeNumbers.end()) {
    number = found->second;
  } else if (types.size() >= TREEPACK_INDEX_TYPES_LIMIT ||
             typeText + std::strlen(type) + 1 > TREEPACK_INDEX_TEXT_LIMIT) {
    problem = "more content types than an index holds";
    return 0;
  } else {
    number = static_cast<uint8_t>(types.size());
    types.emplace_back(type);
    typeNumbers.emplace(type, number);
    typeText += types.back().size() + 1;
  }
  byPointer.emplace(type, number);
  return number;
}

/// True if the record `name` (`gz` if it ends in ".gz", its last '/' at
/// `slash`, its last '.' at `dot`) is served as never changing: by the name rule the scan follows
/// too, or by an --immutable glob (of the name, or of a ".gz" record's name
/// without ".gz").
bool immutable(const char *storedname, std::string_view name, bool gz, size_t slash, size_t dot) {
  // The rule reads the name's last segment only.
  const size_t from = slash == std::string_view::npos ? 0 : slash + 1;
  // It finds a name immutable only by a hash of 20 characters before the
  // segment's first '.' or of 8 between two of them: never where the last
  // '.' is within its first 9 characters (or there is none), as in most
  // names, which are then not read again.
  const bool ruled = gz || (dot != std::string_view::npos && dot >= from + 9);
  if (ruled || !options.immutable.empty()) {
    const std::string plain(gz ? name.substr(0, name.size() - 3) : std::string_view());
    const char *rule = (gz ? plain.c_str() : storedname) + from;
    if (ruled && std::strcmp(treepack_cache_control(rule), "no-cache") != 0) return true;
    for (const std::string &glob : options.immutable) {
      if (globMatches(glob, std::string(name), false)) return true;
      if (gz && globMatches(glob, plain, false)) return true;
    }
  }
  return false;
}

void put16(std::string &out, uint32_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

/// Big-endian numbers and bytes written at a place of a buffer made to size.
class Cursor {
 public:
  explicit Cursor(char *at) : at_(at) {}
  void u32(uint32_t v) {
    // Four bytes put together and stored at once (the compiler's byte swap).
    const char word[4] = {static_cast<char>((v >> 24) & 0xFF), static_cast<char>((v >> 16) & 0xFF),
                          static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
    std::memcpy(at_, word, sizeof word);
    at_ += sizeof word;
  }
  void u16(uint32_t v) {
    *at_++ = static_cast<char>((v >> 8) & 0xFF);
    *at_++ = static_cast<char>(v & 0xFF);
  }
  void u8(uint32_t v) { *at_++ = static_cast<char>(v & 0xFF); }
  void bytes(const char *p, size_t n) {
    std::memcpy(at_, p, n);
    at_ += n;
  }
  /// `v` in 8 hexadecimal digits, small letters, as the header's
  /// treepack_internal_write_tag writes each half of a tag: each of its
  /// nibbles spread to a byte of its own, all made digits at once.
  void hex(uint32_t v) {
    uint64_t x = v;
    x = (x | x << 16) & 0x0000FFFF0000FFFFU;
    x = (x | x << 8) & 0x00FF00FF00FF00FFU;
    x = (x | x << 4) & 0x0F0F0F0F0F0F0F0FU;
    // The least significant nibble is now in the lowest byte: reversed, the
    // most significant comes first where the bytes are stored low first.
    const uint64_t letters = ((x + 0x0606060606060606U) >> 4) & 0x0101010101010101U;
    x += 0x3030303030303030U + letters * ('a' - '0' - 10);
    const uint64_t text = kLittle ? __builtin_bswap64(x) : x;
    std::memcpy(at_, &text, sizeof text);
    at_ += sizeof text;
  }

 private:
  char *at_;
};

/// The records by name: open addressing over the first record of every
/// name with its name's hash (salt 0), the hash compared before the name,
/// so that a probe seldom reads a record or its name.
class NameTable {
 public:
  explicit NameTable(size_t count) {
    size_t size = 16;
    while (size < 2 * count) size *= 2;
    table_.assign(size, Entry{kNone, 0});
  }
  /// The first record named `key`, or kNone.
  uint32_t find(std::string_view key) const {
    const uint32_t a = static_cast<uint32_t>(hashOf(key, 0).a);
    for (size_t at = a & mask();; at = (at + 1) & mask()) {
      const Entry &entry = table_[at];
      if (entry.r == kNone || (entry.a == a && nameOf(entry.r) == key)) return entry.r;
    }
  }
  /// Adds record `r`, whose name hashes to `a`; false where a record of its
  /// name is there already.
  bool add(uint32_t r, uint32_t a) {
    const std::string_view key = nameOf(r);
    for (size_t at = a & mask();; at = (at + 1) & mask()) {
      Entry &entry = table_[at];
      if (entry.r == kNone) {
        entry = Entry{r, a};
        return true;
      }
      if (entry.a == a && nameOf(entry.r) == key) return false;
    }
  }
  /// Gives the table's memory back.
  void release() { std::vector<Entry>().swap(table_); }
  /// Reads ahead the first place of a name that hashes to `a`.
  void prefetch(uint32_t a) const { __builtin_prefetch(&table_[a & mask()]); }

 private:
  struct Entry {
    uint32_t r, a;
  };
  size_t mask() const { return table_.size() - 1; }
  std::vector<Entry> table_;
};

/// The key a request can ask for of the slot entry `entry`: the name of
/// the record at its position less the suffix of its kind.
std::string_view keyOf(uint32_t entry, const std::vector<uint32_t> &order) {
  const std::string_view name = nameOf(order[entry & TREEPACK_INDEX_NUMBER_MASK]);
  const size_t cut = std::strlen(
      treepack_internal_kind_suffix(static_cast<int>(entry >> TREEPACK_INDEX_KIND_SHIFT)));
  return name.substr(0, name.size() - cut);
}

uint32_t entryOf(int kind, uint32_t position) {
  return static_cast<uint32_t>(kind) << TREEPACK_INDEX_KIND_SHIFT | position;
}

/// x % m for 32-bit x, by a multiplication with a fraction of m taken
/// once, exact for every 32-bit x and m (Lemire, Kaser and Kurz, "Faster
/// remainder by direct computation"): the seed search takes one for each
/// try, where a division's latency would set its pace.
class Remainder {
 public:
  explicit Remainder(uint32_t m) : m_(m), fraction_(~uint64_t{0} / m + 1) {}
  uint32_t of(uint32_t x) const {
#if defined(__SIZEOF_INT128__)
    __extension__ using Wide = unsigned __int128;
    return static_cast<uint32_t>((static_cast<Wide>(fraction_ * x) * m_) >> 64);
#else
    return x % m_;
#endif
  }

 private:
  uint32_t m_;
  uint64_t fraction_;
};

/// The seed's factor in the header's treepack_internal_slot_of, its
/// inverse modulo 2^32, and the product of the first seed not tried.
constexpr uint32_t kGolden = 0x9e3779b9U;
constexpr uint32_t inverse(uint32_t x) {
  uint32_t y = x;  // right in the lowest 3 bits; each step doubles them
  for (int i = 0; i < 5; ++i) y *= 2 - x * y;
  return y;
}
constexpr uint32_t kGoldenInverse = inverse(kGolden);
static_assert(kGolden * kGoldenInverse == 1, "the inverse");
constexpr auto kStepLimit = static_cast<uint32_t>(TREEPACK_INDEX_SEED_LIMIT * kGolden);

/// A key as the seed search takes it: its hash's lane b, and the entry its
/// slot holds (kind and position).
struct Member {
  uint32_t b, entry;
};

/// The keys grouped by bucket (lane a modulo the buckets): each bucket's
/// keys side by side in `members`, from `start[bucket]` on.
struct Buckets {
  std::vector<uint32_t> start;
  std::vector<Member> members;
};

/// Groups the keys, the records' names at `order` (their hashes in their
/// check values) and the `others` (hashes beside them), into `buckets`
/// buckets: a counting sort, the keys read in order and written each to
/// its bucket's next place.
Buckets group(uint32_t buckets, const std::vector<uint32_t> &order,
              const std::vector<uint32_t> &others,
              const std::vector<treepack_internal_hash> &otherHashes) {
  const Remainder bucketOf(buckets);
  Buckets grouped;
  std::vector<uint32_t> &start = grouped.start;
  start.assign(buckets + 1, 0);
  for (uint32_t r : order) ++start[bucketOf.of(records[r].a) + 1];
  for (const treepack_internal_hash &h : otherHashes)
    ++start[bucketOf.of(static_cast<uint32_t>(h.a)) + 1];
  for (uint32_t b = 0; b < buckets; ++b) start[b + 1] += start[b];
  std::vector<uint32_t> fill(start.begin(), start.end() - 1);
  grouped.members.resize(order.size() + others.size());
  for (uint32_t p = 0; p < order.size(); ++p) {
    const Record &record = records[order[p]];
    grouped.members[fill[bucketOf.of(record.a)]++] =
        Member{record.b, entryOf(TREEPACK_INDEX_NAME, p)};
  }
  for (size_t k = 0; k < others.size(); ++k)
    grouped.members[fill[bucketOf.of(static_cast<uint32_t>(otherHashes[k].a))]++] =
        Member{static_cast<uint32_t>(otherHashes[k].b), others[k]};
  return grouped;
}

/// Places every key of `grouped`: the seeds of its buckets and the `m`
/// slots; false where some bucket found no seed.  Which seed a bucket takes
/// and which slot holds which key do not depend on the order of a bucket's
/// keys.
bool place(const Buckets &grouped, uint32_t m, std::vector<uint16_t> &seeds,
           std::vector<uint32_t> &slots) {
  const std::vector<uint32_t> &start = grouped.start;
  const auto buckets = static_cast<uint32_t>(start.size() - 1);
  if (buckets == 0 || m == 0) return false;
  const Remainder slotOf(m);
  // The buckets by size, largest first (a counting sort).
  uint32_t largest = 0;
  for (uint32_t b = 0; b < buckets; ++b) largest = std::max(largest, start[b + 1] - start[b]);
  std::vector<uint32_t> bySize(largest + 2, 0), order(buckets);
  for (uint32_t b = 0; b < buckets; ++b) ++bySize[largest - (start[b + 1] - start[b]) + 1];
  for (uint32_t s = 0; s <= largest; ++s) bySize[s + 1] += bySize[s];
  for (uint32_t b = 0; b < buckets; ++b) order[bySize[largest - (start[b + 1] - start[b])]++] = b;

  seeds.assign(buckets, 0);
  slots.assign(m, kNone);
  // The slots taken, a bit each: small enough to stay in the cache while
  // the seeds are tried.
  std::vector<uint64_t> used(m / 64 + 1, 0);
  std::vector<uint32_t> taken;  // the slots of a try
  // A bucket's keys are read from the cache a few buckets ahead.
  constexpr uint32_t kAhead = 4;
  for (uint32_t j = 0; j < buckets; ++j) {
    const uint32_t b = order[j];
    const uint32_t first = start[b], size = start[b + 1] - first;
    if (size == 0) break;
    if (j + kAhead < buckets) __builtin_prefetch(grouped.members.data() + start[order[j + kAhead]]);
    const Member *lanes = &grouped.members[first];
    taken.resize(size);
    // The header's treepack_internal_slot_of, its seed's product taken on
    // from one seed to the next.
    // Most tries end at the first key's slot, which is looked at alone; the
    // seed is counted by its product alone (kGolden is odd: the products of
    // the seeds below the limit are all different).
    uint32_t step = 0;
    const uint32_t lead = lanes[0].b;
    for (; step != kStepLimit; step += kGolden) {
      const uint32_t s0 = slotOf.of(treepack_internal_fmix32(lead + step));
      if (((used[s0 / 64] >> (s0 % 64)) & 1) != 0) continue;
      taken[0] = s0;
      uint32_t i = 1;
      for (; i < size; ++i) {
        const uint32_t s = slotOf.of(treepack_internal_fmix32(lanes[i].b + step));
        if (((used[s / 64] >> (s % 64)) & 1) != 0 ||
            std::find(taken.begin(), taken.begin() + i, s) != taken.begin() + i)
          break;
        taken[i] = s;
      }
      if (i == size) break;
    }
    if (step == kStepLimit) return false;
    seeds[b] = static_cast<uint16_t>(step * kGoldenInverse);
    for (uint32_t i = 0; i < size; ++i) {
      used[taken[i] / 64] |= uint64_t{1} << (taken[i] % 64);
      slots[taken[i]] = lanes[i].entry;
    }
  }
  return true;
}

}  // namespace

void configureIndex(const IndexOptions &chosen) {
  options = chosen;
}

std::string typeProblem(const std::string &value) {
  const size_t equals = value.find('=');
  if (equals == std::string::npos) return "a type is given as <extension>=<type>";
  const std::string ext = value.substr(0, equals), type = value.substr(equals + 1);
  if (ext.empty()) return "the extension is empty";
  if (!std::all_of(ext.begin(), ext.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '+';
      }))
    return "an extension is letters, digits, '-', '_' and '+', without its dot";
  const size_t slash = type.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == type.size() ||
      type.find_first_of(" ;", 0) < slash)
    return "a type is <type>/<subtype>, optionally followed by parameters";
  if (std::any_of(type.begin(), type.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E;
      }))
    return "a type holds printable characters only";
  if (type.size() > 200) return "a type is at most 200 characters";
  return "";
}

void addType(IndexOptions &chosen, const std::string &value) {
  const size_t equals = value.find('=');
  chosen.types.insert(chosen.types.begin(),
                      {lowered(value.substr(0, equals)), value.substr(equals + 1)});
}

void indexRecord(const char *storedname, uint64_t offset, uint64_t size, const Tag &tag,
                 uint32_t inflated) {
  if (offset + size > 0xFFFFFFF0U || records.size() >= TREEPACK_INDEX_NUMBER_MASK) tooLarge = true;
  const std::string_view name(storedname);
  Record record{};
  record.nameAt = static_cast<uint32_t>(names.size());
  record.offset = static_cast<uint32_t>(offset);
  record.size = static_cast<uint32_t>(size);
  record.tag = tag;
  const bool gz = endsWith(name, ".gz");
  if (gz) ++gzRecords;
  record.inflated = gz ? inflated : 0;
  // A ".gz" record's name less ".gz" has the same last '/'.
  const void *last = memrchr(name.data(), '/', name.size());
  const size_t slash =
      last != nullptr ? static_cast<const char *>(last) - name.data() : std::string_view::npos;
  const size_t dot = lastDot(name);
  record.type = typeOfDot(name, slash, dot);
  record.inner = gz ? typeOfName(name.substr(0, name.size() - 3), slash) : record.type;
  record.flags = immutable(storedname, name, gz, slash, dot) ? TREEPACK_INDEX_IMMUTABLE : 0;
  names.append(storedname, name.size() + 1);
  if (names.size() > 0xFFFFFFF0U) tooLarge = true;
  records.push_back(record);
}

TagsInFlight::Ticket indexTagAhead(Fd file, uint64_t size, const struct stat *seen,
                                   const char *fullpath) {
  if (!tagging) tagging = std::make_unique<TagsInFlight>(options.tagThreads);
  return tagging->take(std::move(file), size, seen, fullpath);
}

void indexRecordTaggedLater(const char *storedname, uint64_t offset, TagsInFlight::Ticket ticket,
                            uint64_t digest, uint64_t size, uint32_t inflated) {
  indexRecord(storedname, offset, size, Tag(), inflated);
  ticket.settle(static_cast<uint32_t>(records.size() - 1), digest);
}

void indexRecordTaggedLater(const char *storedname, uint64_t offset, const unsigned char *data,
                            uint64_t size, uint32_t inflated) {
  indexRecord(storedname, offset, size, Tag(), inflated);
  if (size < kTagHere) {
    records.back().tag = tagOf(data, static_cast<size_t>(size));
    return;
  }
  if (!tagging) tagging = std::make_unique<TagsInFlight>(options.tagThreads);
  const auto record = static_cast<uint32_t>(records.size() - 1);
  if (!tagging->copy(record, data, static_cast<size_t>(size)))
    records[record].tag = tagOf(data, static_cast<size_t>(size));
  // The tags taken so far are kept in their records, a batch's worth at a
  // time, rather than beside them until the end.
  if (record % kBatchFiles == 0) tagging->collect(setTag);
}

std::string indexProblem() {
  return problem;
}

bool indexGiveBackDescriptors() {
  const int err = errno;
  const bool held = tagging && tagging->giveBackDescriptors();
  errno = err;
  return held;
}

TagsInFlight::Failure indexFailure() {
  return tagging ? tagging->failure() : TagsInFlight::Failure();
}

std::string indexBytes(uint64_t imageLength) {
  if (tagging) tagging->finish(setTag);
  std::string out = TREEPACK_INDEX_MAGIC;
  if (tooLarge || imageLength > 0xFFFFFFFFU) {
    put16(out, 0);  // no index: the reader scans
    return out;
  }
  const auto count = static_cast<uint32_t>(records.size());

  // The first record of every name; later ones are never answered.  Each
  // record's name hash (salt 0) is kept in its check values, for the table
  // and for its name key.
  std::vector<uint32_t> order, others;  // others: the keys beyond the names, as slot entries
  uint32_t fallback = kNone;
  uint16_t headFlags = 0;
  {
    for (uint32_t r = 0; r < count; ++r) {
      const treepack_internal_hash h = hashOf(nameOf(r), 0);
      records[r].a = static_cast<uint32_t>(h.a);
      records[r].b = static_cast<uint32_t>(h.b);
    }
    NameTable table(count);
    // The table's places are read a few records ahead, so that their misses
    // in the cache overlap.
    constexpr uint32_t kAhead = 8;
    for (uint32_t r = 0; r < count; ++r) {
      if (r + kAhead < count) table.prefetch(records[r + kAhead].a);
      if (!table.add(r, records[r].a)) records[r].flags |= kShadowed;
    }

    // The order of the index: the walk's, with each record's ".gz" sibling
    // right after it, so that one read gives both.
    order.reserve(count);
    std::string longer;
    for (uint32_t r = 0; r < count; ++r) {
      if ((records[r].flags & kShadowed) != 0) continue;
      if (gzRecords == 0) {
        order.push_back(r);
        continue;
      }
      const std::string_view name = nameOf(r);
      if (endsWith(name, ".gz") && table.find(name.substr(0, name.size() - 3)) != kNone) continue;
      order.push_back(r);
      longer.assign(name);
      for (;;) {
        longer += ".gz";
        const uint32_t sibling = table.find(longer);
        if (sibling == kNone) break;
        records[order.back()].flags |= TREEPACK_INDEX_GZ_NEXT;
        order.push_back(sibling);
      }
    }

    // The keys: every name, then the others a request can ask for.
    std::string key;
    for (uint32_t p = 0; p < order.size(); ++p) {
      const std::string_view name = nameOf(order[p]);
      // Only names ending in ".gz" or "index.html" give other keys.
      if (name.empty() || (name.back() != 'z' && name.back() != 'l')) continue;
      if (endsWith(name, ".gz")) {
        const std::string_view plain = name.substr(0, name.size() - 3);
        if ((plain.empty() || plain.back() != '/') && table.find(plain) == kNone)
          others.push_back(entryOf(TREEPACK_INDEX_GZ, p));
      }
      const bool gz = endsWith(name, "/index.html.gz");
      if (gz || endsWith(name, "/index.html")) {
        const std::string_view dir = name.substr(0, name.size() - (gz ? 13 : 10));
        key.assign(dir);
        key += "index.html";
        if (gz && table.find(key) != kNone) continue;
        others.push_back(entryOf(gz ? TREEPACK_INDEX_DIR_GZ : TREEPACK_INDEX_DIR, p));
        if (dir.size() > 1) {
          const std::string_view bare = dir.substr(0, dir.size() - 1);
          key.assign(bare);
          key += ".gz";
          if (table.find(bare) == kNone && table.find(key) == kNone)
            others.push_back(entryOf(gz ? TREEPACK_INDEX_REDIRECT_GZ : TREEPACK_INDEX_REDIRECT, p));
        }
      }
    }

    // The fallback: the record of its name, or of its ".gz" alone.
    if (!options.fallback.empty()) {
      uint32_t r = table.find(options.fallback);
      if (r == kNone) {
        r = table.find(options.fallback + ".gz");
        headFlags = TREEPACK_INDEX_FALLBACK_GZ;
      }
      if (r == kNone) {
        problem = "the fallback " + options.fallback + " is not packed";
      } else {
        for (uint32_t p = 0; p < order.size(); ++p)
          if (order[p] == r) fallback = p;
      }
    }

    table.release();
  }

  // The keys' hashes with salt 0: the names' are the records' check values,
  // the others' beside them; another salt takes them all again.
  std::vector<treepack_internal_hash> otherHashes;
  otherHashes.reserve(others.size());
  std::transform(others.begin(), others.end(), std::back_inserter(otherHashes),
                 [&order](uint32_t entry) { return hashOf(keyOf(entry, order), 0); });
  const auto n = static_cast<uint32_t>(order.size() + others.size());
  const uint32_t buckets = n / 4 + 1;
  uint32_t m = n + n / 8 + 1;
  uint32_t salt = 0;
  std::vector<uint16_t> seeds;
  std::vector<uint32_t> slots;
  {
    Buckets grouped = group(buckets, order, others, otherHashes);
    while (!place(grouped, m, seeds, slots)) {
      // A larger table leaves more room; past four times the keys, another
      // salt (two names whose hashes agree can never be parted by a seed).
      m += m / 4 + 1;
      if (m > 4 * n + 16) {
        m = n + n / 8 + 1;
        ++salt;
        for (uint32_t p = 0; p < order.size(); ++p) {
          const treepack_internal_hash h = hashOf(nameOf(order[p]), salt);
          records[order[p]].a = static_cast<uint32_t>(h.a);
          records[order[p]].b = static_cast<uint32_t>(h.b);
        }
        for (size_t k = 0; k < others.size(); ++k)
          otherHashes[k] = hashOf(keyOf(others[k], order), salt);
        std::vector<Member>().swap(grouped.members);  // given back before the new grouping
        grouped = group(buckets, order, others, otherHashes);
      }
    }
  }
  // The names are no longer needed: each record's check values are its
  // name key's hash.
  std::string().swap(names);
  // The records put in the index's order in place, with their check values,
  // and the order given back before the index's bytes are made.
  {
    // Position p takes record order[p]: each cycle of the permutation is
    // followed once, the records of shadowed names left at the end.
    std::vector<uint32_t> at(records.size(), kNone);  // where each record goes
    for (uint32_t p = 0; p < order.size(); ++p) at[order[p]] = p;
    std::vector<uint32_t>().swap(order);
    uint32_t next = static_cast<uint32_t>(records.size());
    for (uint32_t r = 0; r < records.size(); ++r)
      if (at[r] == kNone) at[r] = --next;  // the shadowed, after the indexed
    for (uint32_t r = 0; r < records.size(); ++r) {
      while (at[r] != r) {
        const uint32_t to = at[r];
        std::swap(records[r], records[to]);
        std::swap(at[r], at[to]);
      }
    }
  }
  const auto indexed = static_cast<uint32_t>(
      records.size() - std::count_if(records.begin(), records.end(), [](const Record &record) {
        return (record.flags & kShadowed) != 0;
      }));
  records.resize(indexed);

#if defined(__GLIBC__)
  // What was given back goes back to the system before the bytes are made
  // (glibc keeps freed blocks of the heap otherwise).
  malloc_trim(0);
#endif
  // The bytes are made a piece at a time into room kept for them all, so
  // that only what is written takes memory, and the slots are given back
  // once written: memory at its peak is the records and the bytes.
  out.reserve(TREEPACK_INDEX_HEAD_SIZE + TREEPACK_INDEX_SLOT_SIZE * slots.size() +
              TREEPACK_INDEX_RECORD_SIZE * records.size() +
              TREEPACK_INDEX_SEED_SIZE * seeds.size() + TREEPACK_INDEX_TYPE_SIZE * types.size() +
              typeText);
  const auto grow = [&out](size_t bytes) {
    const size_t end = out.size();
    out.resize(end + bytes);
    return Cursor(&out[end]);
  };
  constexpr size_t kPiece = 1024;                    // slots or records a piece
  Cursor head = grow(TREEPACK_INDEX_HEAD_SIZE - 4);  // after the magic
  head.u16(TREEPACK_INDEX_VERSION);
  head.u16(headFlags);
  head.u32(salt);
  head.u32(static_cast<uint32_t>(imageLength));
  head.u32(static_cast<uint32_t>(records.size()));
  head.u32(buckets);
  head.u32(m);
  head.u32(static_cast<uint32_t>(types.size()));
  head.u32(static_cast<uint32_t>(typeText));
  head.u32(fallback);
  head.u32(0);  // the sum, below
  for (size_t i = 0; i < slots.size(); i += kPiece) {
    const size_t end = std::min(slots.size(), i + kPiece);
    Cursor w = grow(TREEPACK_INDEX_SLOT_SIZE * (end - i));
    for (size_t k = i; k < end; ++k) w.u32(slots[k]);
  }
  std::vector<uint32_t>().swap(slots);
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  for (size_t i = 0; i < records.size(); i += kPiece) {
    const size_t end = std::min(records.size(), i + kPiece);
    Cursor w = grow(TREEPACK_INDEX_RECORD_SIZE * (end - i));
    for (size_t k = i; k < end; ++k) {
      const Record &record = records[k];
      w.u32(record.offset);
      w.u32(record.size);
      w.u32(record.a);
      w.u32(record.b);
      w.hex(record.tag.a);
      w.hex(record.tag.b);
      w.u32(record.inflated);
      w.u8(record.type);
      w.u8(record.inner);
      w.u16(record.flags & TREEPACK_INDEX_FLAGS_KNOWN);
    }
  }
  Cursor w = grow(TREEPACK_INDEX_SEED_SIZE * seeds.size() +
                  TREEPACK_INDEX_TYPE_SIZE * types.size() + typeText);
  for (uint16_t seed : seeds) w.u16(seed);
  uint32_t at = 0;
  for (const std::string &type : types) {
    w.u16(at);
    at += static_cast<uint32_t>(type.size() + 1);
  }
  for (const std::string &type : types) w.bytes(type.c_str(), type.size() + 1);
  // The sum of every byte but its own.
  const auto *bytes = reinterpret_cast<const unsigned char *>(out.data());
  uint32_t sum = tagForward(TREEPACK_INTERNAL_TAG_START, bytes, TREEPACK_INDEX_AT_SUM);
  sum = tagForward(sum, bytes + TREEPACK_INDEX_AT_SUM + 4, out.size() - TREEPACK_INDEX_AT_SUM - 4);
  for (int k = 0; k < 4; ++k)
    out[TREEPACK_INDEX_AT_SUM + k] = static_cast<char>((sum >> (24 - 8 * k)) & 0xFF);
  return out;
}
