// The tags taken on other threads: large files read on their own, side by
// side, beside batches of small files, each tag the one of its bytes; and a
// file that is not what the walk read by then is told of, not tagged.
#include "tagging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "blockdigest.h"
#include "fd.h"
#include "support/support.h"
#include "tag.h"

namespace {

/// The tags told by finish() or collect(), by record.
std::vector<Tag> told;

void keep(uint32_t record, const Tag &tag) {
  if (told.size() <= record) told.resize(record + 1);
  told[record] = tag;
}

/// `size` bytes that differ with `seed` and along the file.
std::string bytesOf(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>((i * 131 + seed * 7919 + (i >> 9)) >> 3);
  return bytes;
}

/// The file at `path` opened, with its status.
Fd opened(const std::string &path, struct stat &status) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd.valid()) << path;
  EXPECT_EQ(fstat(fd.get(), &status), 0) << path;
  return fd;
}

/// The digest of `bytes` as the walk takes it, block by block.
uint64_t digestOf(const std::string &bytes) {
  uint64_t digest = 0;
  for (size_t at = 0; at < bytes.size(); at += kDigestBlock)
    digest += blockDigest(reinterpret_cast<const unsigned char *>(bytes.data()) + at,
                          std::min(kDigestBlock, bytes.size() - at), at / kDigestBlock);
  return digest;
}

bool sameTag(const Tag &a, const Tag &b) {
  return a.a == b.a && a.b == b.b;
}

// More large files than may be in flight at once, and more bytes, of sizes
// that end anywhere in a piece, among small files copied into batches,
// their tickets settled at once or after the files that follow: with
// threads and without, every tag is the one of the file's bytes.
TEST(Tagging, EveryTagIsTheOneOfItsBytes) {
  if (!canDigestBlocks()) GTEST_SKIP() << "built without xxHash: the walk takes every tag itself";
  TempDir tmp;
  std::vector<std::string> contents;
  for (unsigned k = 0; k < 48; ++k) {
    const size_t size = k % 8 == 0 ? (12 << 20) + k : (64 << 10) + 1 + k * 40961;
    contents.push_back(bytesOf(size, k));
    contents.push_back(bytesOf(100 + k * 37, k + 1000));  // a small file beside each
  }
  // Written first, so that they are handed over faster than they are
  // tagged, and the bounds on what is in flight hold the loop up.
  for (uint32_t record = 0; record < contents.size(); record += 2)
    writeFile(tmp / ("f" + std::to_string(record)), contents[record]);
  for (const unsigned threads : {kTaggingThreads, 0U}) {
    told.clear();
    TagsInFlight tags(threads);
    std::vector<std::pair<TagsInFlight::Ticket, uint32_t>> later;
    for (uint32_t record = 0; record < contents.size(); ++record) {
      const std::string &bytes = contents[record];
      const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
      if (record % 2 == 1) {
        ASSERT_TRUE(tags.copy(record, p, bytes.size()));
        continue;
      }
      const std::string path = tmp / ("f" + std::to_string(record));
      struct stat seen {};
      Fd fd = opened(path, seen);
      TagsInFlight::Ticket ticket =
          tags.take(std::move(fd), bytes.size(), record % 4 == 0 ? &seen : nullptr, path);
      if (record % 3 == 0)
        later.emplace_back(std::move(ticket), record);
      else
        ticket.settle(record, digestOf(bytes));
    }
    for (auto &[ticket, record] : later) ticket.settle(record, digestOf(contents[record]));
    tags.finish(keep);
    EXPECT_EQ(tags.failure().err, 0) << tags.failure().fullpath;
    ASSERT_EQ(told.size(), contents.size()) << threads;
    for (uint32_t record = 0; record < contents.size(); ++record) {
      const auto *p = reinterpret_cast<const unsigned char *>(contents[record].data());
      EXPECT_TRUE(sameTag(told[record], tagOf(p, contents[record].size())))
          << "record " << record << ", " << threads << " threads";
    }
  }
}

// A file whose second reading finds it otherwise than the walk's status
// said (written anew since, or shorter than the bytes handed over), or
// other bytes than the walk's reading with the same status (as a store
// through a shared mapping leaves it), is told of with its path, as
// changed (EAGAIN), unless its ticket was dropped (the walk did not pack
// it); the files beside it are tagged.
TEST(Tagging, AFileChangedSinceTheWalkReadItIsToldOf) {
  if (!canDigestBlocks()) GTEST_SKIP() << "built without xxHash: the walk takes every tag itself";
  struct Case {
    const char *what;
    bool rewrite;    // written anew after its status was taken
    size_t shorter;  // handed over as this many bytes longer than it is
    bool dropped;    // its ticket dropped, not settled
    bool other;      // the walk read other bytes
  } cases[] = {
      {"written anew, longer", true, 0, false, false},
      {"shorter than handed over", false, 1000, false, false},
      {"written anew, its ticket dropped", true, 0, true, false},
      {"the walk read other bytes, the status the same", false, 0, false, true},
  };
  for (const Case &c : cases) {
    for (const unsigned threads : {kTaggingThreads, 0U}) {
      TempDir tmp;
      told.clear();
      TagsInFlight tags(threads);
      const std::string before = bytesOf(300000, 1), beside = bytesOf(200000, 2);
      writeFile(tmp / "changed", before);
      writeFile(tmp / "beside", beside);
      struct stat seen {};
      Fd fd = opened(tmp / "changed", seen);
      if (c.rewrite) writeFile(tmp / "changed", bytesOf(before.size() + 10, 3));
      TagsInFlight::Ticket changed =
          tags.take(std::move(fd), before.size() + c.shorter, &seen, tmp / "changed");
      struct stat besideSeen {};
      tags.take(opened(tmp / "beside", besideSeen), beside.size(), &besideSeen, tmp / "beside")
          .settle(1, digestOf(beside));
      if (!c.dropped) changed.settle(0, digestOf(c.other ? bytesOf(before.size(), 4) : before));
      changed = TagsInFlight::Ticket();
      tags.finish(keep);
      EXPECT_EQ(tags.failure().err, c.dropped ? 0 : EAGAIN) << c.what << ", " << threads;
      EXPECT_EQ(tags.failure().fullpath, c.dropped ? "" : tmp / "changed") << c.what;
      ASSERT_EQ(told.size(), 2U) << c.what;
      const auto *p = reinterpret_cast<const unsigned char *>(beside.data());
      EXPECT_TRUE(sameTag(told[1], tagOf(p, beside.size()))) << c.what;
    }
  }
}

}  // namespace
