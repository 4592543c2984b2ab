// The index: a perfect hash over the names a request can ask for (every
// stored name, and "<name>" for a "<name>.gz" record without a plain one),
// built by hash and displace.  Keys fall into buckets by one hash; the
// buckets, largest first, each get the smallest seed that sends all their
// keys to free slots by the other.  Where a bucket finds no seed, the table
// grows and the build starts over, so it always settles.
#include "index.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace {

constexpr uint32_t kVersion = 1;
constexpr uint32_t kNone = 0xFFFFFFFFU;
constexpr uint32_t kAlias = 0x80000000U;
constexpr size_t kHeaderSize = 28;
constexpr size_t kRecordSize = 28;
constexpr uint32_t kSeeds = 1U << 16;

/// A record as the index knows it.
struct Record {
  std::string name;
  uint32_t offset, size;
  Tag tag;
};

std::vector<Record> records;
bool tooLarge = false;  // a record lies beyond what 32-bit offsets reach

/// The two hashes of a key, as the reader computes them: FNV-1a picks the
/// bucket, the other (of the same shape with another multiplier, finished)
/// the slot.
struct KeyHash {
  uint32_t f, j;
};

KeyHash keyHash(const std::string &key, uint32_t salt) {
  uint32_t f = 2166136261U ^ salt, j = 0x9747B28CU ^ salt;
  for (unsigned char c : key) {
    f = (f ^ c) * 16777619U;
    j = (j ^ c) * 0x5BD1E995U;
  }
  j ^= j >> 15;
  return {f, j};
}

/// The slot of a key's hash `j` under `seed` in a table of `m` slots.
uint32_t slotOf(uint32_t j, uint32_t seed, uint32_t m) {
  uint32_t h = j + seed * 0x9E3779B9U;
  h ^= h >> 16;
  h *= 0x85EBCA6BU;
  h ^= h >> 13;
  h *= 0xC2B2AE35U;
  h ^= h >> 16;
  return h % m;
}

void put32(std::string &out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void put16(std::string &out, uint32_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

/// A name a request can ask for, and the record that answers it.
struct Key {
  std::string name;
  uint32_t entry;  // record index, with kAlias for "<name>" of a ".gz" record
  KeyHash hash{};
};

/// Places every key: the seeds of `buckets` buckets and the `m` slots;
/// false where some bucket found no seed.
bool place(const std::vector<Key> &keys, uint32_t buckets, uint32_t m, std::vector<uint32_t> &seeds,
           std::vector<uint32_t> &slots) {
  std::vector<std::vector<uint32_t>> members(buckets);
  for (uint32_t k = 0; k < keys.size(); ++k) members[keys[k].hash.f % buckets].push_back(k);
  std::vector<uint32_t> order(buckets);
  for (uint32_t b = 0; b < buckets; ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t x, uint32_t y) { return members[x].size() > members[y].size(); });
  seeds.assign(buckets, 0);
  slots.assign(m, kNone);
  std::vector<uint32_t> taken;
  for (uint32_t b : order) {
    if (members[b].empty()) break;
    bool placed = false;
    for (uint32_t seed = 0; seed < kSeeds && !placed; ++seed) {
      taken.clear();
      placed = true;
      for (uint32_t k : members[b]) {
        const uint32_t s = slotOf(keys[k].hash.j, seed, m);
        if (slots[s] != kNone || std::find(taken.begin(), taken.end(), s) != taken.end()) {
          placed = false;
          break;
        }
        taken.push_back(s);
      }
      if (placed) {
        seeds[b] = seed;
        for (size_t i = 0; i < taken.size(); ++i) slots[taken[i]] = keys[members[b][i]].entry;
      }
    }
    if (!placed) return false;
  }
  return true;
}

}  // namespace

void indexRecord(const char *storedname, uint64_t offset, uint64_t size, const Tag &tag) {
  if (offset + size > 0xFFFFFFF0U) tooLarge = true;
  records.push_back({storedname, static_cast<uint32_t>(offset), static_cast<uint32_t>(size), tag});
}

std::string indexBytes(uint64_t imageLength) {
  std::string out = "TPIX";
  if (tooLarge || imageLength > 0xFFFFFFFFU) {
    put16(out, 0);  // no index: the reader scans
    return out;
  }

  // The keys: every name once (the first record of a name answers it, as
  // the scan finds it first), and "<name>" for a "<name>.gz" record where
  // no record is named "<name>".  Each record knows its ".gz" sibling.
  std::unordered_map<std::string, uint32_t> first;
  for (uint32_t r = 0; r < records.size(); ++r) first.emplace(records[r].name, r);
  std::vector<Key> keys;
  std::vector<uint32_t> gz(records.size(), kNone);
  for (uint32_t r = 0; r < records.size(); ++r) {
    const std::string &name = records[r].name;
    if (first[name] != r) continue;
    keys.push_back({name, r});
    if (auto sibling = first.find(name + ".gz"); sibling != first.end()) gz[r] = sibling->second;
    static const std::string suffix = ".gz";
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      std::string plain = name.substr(0, name.size() - suffix.size());
      if (first.find(plain) == first.end()) keys.push_back({plain, r | kAlias});
    }
  }

  const auto n = static_cast<uint32_t>(keys.size());
  const uint32_t buckets = n / 4 + 1;
  uint32_t m = n + n / 8 + 1;
  uint32_t salt = 0;
  std::vector<uint32_t> seeds, slots;
  for (;;) {
    for (Key &key : keys) key.hash = keyHash(key.name, salt);
    if (place(keys, buckets, m, seeds, slots)) break;
    // A larger table leaves more room; past four times the keys, another
    // salt (two names whose hashes agree can never be parted by a seed).
    m += m / 4 + 1;
    if (m > 4 * n + 16) {
      m = n + n / 8 + 1;
      ++salt;
    }
  }

  out.reserve(kHeaderSize + 2 * seeds.size() + 4 * slots.size() + kRecordSize * records.size());
  put16(out, kVersion);
  put16(out, 0);
  put32(out, salt);
  put32(out, static_cast<uint32_t>(imageLength));
  put32(out, static_cast<uint32_t>(records.size()));
  put32(out, buckets);
  put32(out, m);
  for (uint32_t seed : seeds) put16(out, seed);
  for (uint32_t slot : slots) put32(out, slot);
  for (uint32_t r = 0; r < records.size(); ++r) {
    const Record &record = records[r];
    const KeyHash own = keyHash(record.name, salt);
    put32(out, record.offset);
    put32(out, record.size);
    put32(out, own.f);
    put32(out, own.j);
    put32(out, record.tag.a);
    put32(out, record.tag.b);
    put32(out, gz[r]);
  }
  return out;
}
