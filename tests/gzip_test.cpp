// --gzip: files that shrink by 1/8 or more are stored as "<name>.gz"
// records holding a deterministic gzip stream; the rest as they are.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "support/support.h"

namespace {

bool haveGzip() {
  TempDir tmp;
  makeDirs(tmp / "t");
  return runTool({"--gzip", "-s", tmp / "t"}, tmp.path()).status == 0;
}

std::string gunzip(const std::string &data) {
  TempDir tmp;
  writeFile(tmp / "x.gz", data);
  RunResult r = runCommand({"/bin/gzip", "-dc", tmp / "x.gz"}, tmp.path());
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(Gzip, CompressesWhatShrinksAndStoresTheRestAsItIs) {
  if (!haveGzip()) GTEST_SKIP() << "this treepack was built without libdeflate";
  TempDir tmp;
  const std::string t = tmp / "t";
  std::string html;
  for (int i = 0; i < 300; ++i)
    html += "<div class=\"row\">status " + std::to_string(i) + "</div>\n";
  std::mt19937 rng(3);
  std::string random(20000, '\0');
  for (char &c : random) c = static_cast<char>(rng());
  // 8 of 9 bytes random: shrinks a little, by less than 1/8.
  std::string almost;
  for (size_t i = 0; i < 9000; ++i) almost += i % 9 == 0 ? 'a' : static_cast<char>(rng());
  writeFile(t + "/page.html", html);
  writeFile(t + "/sub/app.js", html + html);
  writeFile(t + "/random.bin", random);
  writeFile(t + "/almost.bin", almost);
  writeFile(t + "/tiny.txt", "tiny");
  writeFile(t + "/empty.txt", "");
  writeFile(t + "/ready.css.gz", "not really gzip, but stored as it is");
  // Stored as it is, held in flight behind the files being compressed.
  writeFile(t + "/sub/ready.js.gz", random + std::string(1500000, 'r') + random);
  writeFile(t + "/both.html", html);
  writeFile(t + "/both.html.gz", "the sibling served in its place");
  RunResult r = runTool({"-v", "--gzip", "-s", t}, tmp.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Cached /page.html, size " + std::to_string(html.size()) +
                       "\nStored /page.html.gz, size "),
            std::string::npos)
      << r.out;

  struct Expect {
    const char *stored;
    bool compressed;
  } expect[] = {{"/page.html", true},       {"/sub/app.js", true}, {"/random.bin", false},
                {"/almost.bin", false},     {"/tiny.txt", false},  {"/empty.txt", false},
                {"/ready.css.gz", false},   {"/both.html", false}, {"/both.html.gz", false},
                {"/sub/ready.js.gz", false}};
  std::vector<Item> tree = expectedItems(t);
  std::vector<Item> actual = readBack(tmp.path(), {"-Wno-overlength-strings"});
  ASSERT_EQ(actual.size(), tree.size()) << describe(actual);
  for (size_t i = 0; i < tree.size(); ++i) {
    if (tree[i].end) {
      EXPECT_TRUE(actual[i].end) << i;
      continue;
    }
    bool compressed = false;
    for (const Expect &e : expect)
      if (tree[i].name == e.stored) compressed = e.compressed;
    if (!compressed) {
      EXPECT_EQ(actual[i], tree[i]) << tree[i].name;
      continue;
    }
    const std::string &gz = actual[i].data;
    EXPECT_EQ(actual[i].name, tree[i].name + ".gz");
    EXPECT_LE(gz.size(), tree[i].data.size() - tree[i].data.size() / 8) << tree[i].name;
    // A gzip stream with no name and no time stamp, so every run and every
    // machine gives the same bytes.
    ASSERT_GT(gz.size(), 10u);
    EXPECT_EQ(gz.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4)) << tree[i].name;
    EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0')) << tree[i].name;
    EXPECT_EQ(gunzip(gz), tree[i].data) << tree[i].name;
  }
  // The same tree again, elsewhere: the same image, byte for byte.
  ASSERT_EQ(runCommand({"/bin/cp", "-a", t, tmp / "copy"}, tmp.path()).status, 0);
  PackedTwice runs = packTwice(tmp.path(), {"--gzip", "--sorted", "-s", t},
                               {"--gzip", "--sorted", "-s", tmp / "copy"});
  ASSERT_EQ(runs.first.status, 0);
  ASSERT_EQ(runs.second.status, 0);
  EXPECT_TRUE(runs.firstImage == runs.secondImage);
}

TEST(Gzip, FileThatEndsEarlyIsReported) {
  if (!haveGzip()) GTEST_SKIP() << "this treepack was built without libdeflate";
  TempDir tmp;
  std::string html;
  for (int i = 0; i < 3000; ++i) html += "<p>line " + std::to_string(i) + "</p>\n";
  writeFile(tmp / "t/victim", html);
  RunResult r = runTool({"--gzip", "-s", tmp / "t"}, tmp.path(),
                        withFaults({{"FAULT_READ_FILE", "victim"},
                                    {"FAULT_READ_AFTER", "100"},
                                    {"FAULT_READ_MODE", "short"}}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Error reading " + tmp / "t/victim (5)\n");
  EXPECT_EQ(readBack(tmp.path()), (std::vector<Item>{endPair()}));
}

}  // namespace

// Compression never costs a file: where its memory cannot be had (the
// file's buffer, or the compressor's), it is stored as it is, and -v says so.
TEST(Gzip, NoMemoryStoresTheFileAsItIs) {
  if (!haveGzip()) GTEST_SKIP() << "this treepack was built without libdeflate";
  TempDir tmp;
  std::string html;
  while (html.size() < 100000) html += "<p>line " + std::to_string(html.size()) + "</p>\n";
  html.resize(100000);
  writeFile(tmp / "t/page.html", html);
  if (allocatorCanFail()) {
    const struct {
      const char *what;
      std::map<std::string, std::string> env;
    } cases[] = {
        {"the file's buffer", {{"FAULT_MALLOC_SIZE", "100000"}}},
        {"the compressor", {{"FAULT_MALLOC_MIN", "8000000"}, {"FAULT_MALLOC_MAX", "10000000"}}},
    };
    for (const auto &c : cases) {
      RunResult r = runTool({"-v", "--gzip", "-s", tmp / "t"}, tmp.path(), withAllocFault(c.env));
      EXPECT_EQ(r.status, 0) << c.what;
      EXPECT_EQ(r.out,
                "Cached /page.html, size 100000\nStored /page.html uncompressed: no memory to "
                "compress it\n")
          << c.what;
      EXPECT_EQ(readBack(tmp.path()), expectedItems(tmp / "t")) << c.what;
    }
  }
}

// Above the bound of what is compressed whole (1 MiB), a file is compressed in
// pieces by zlib into one gzip stream, not stored as it is; a build without
// zlib stores it as it is above 16 MiB.
TEST(Gzip, LargeFileIsCompressedInPieces) {
  if (!haveGzip()) GTEST_SKIP() << "this treepack was built without libdeflate";
  TempDir tmp;
  std::string html;
  while (html.size() < 100000) html += "<p>line " + std::to_string(html.size()) + "</p>\n";
  std::string big;
  while (big.size() < (17u << 20)) big += html;
  big.resize(17u << 20);
  writeFile(tmp / "t/page.html", big);
  RunResult r = runTool({"-v", "--gzip", "--strings", "-s", tmp / "t"}, tmp.path());
  EXPECT_EQ(r.status, 0);
  if (r.out.find("uncompressed: larger than 16 MiB") != std::string::npos)
    GTEST_SKIP() << "this treepack was built without zlib";
  EXPECT_EQ(r.out.find("Cached /page.html, size 17825792\nStored /page.html.gz, size "), 0u)
      << r.out;
  std::vector<Item> actual = readBack(tmp.path(), {"-Wno-overlength-strings"});
  ASSERT_EQ(actual.size(), 2u);
  EXPECT_EQ(actual[0].name, "/page.html.gz");
  EXPECT_LE(actual[0].data.size(), big.size() - big.size() / 8);
  EXPECT_EQ(actual[0].data.substr(0, 8), std::string("\x1f\x8b\x08\x00\0\0\0\0", 8));
  EXPECT_TRUE(gunzip(actual[0].data) == big);
}

// The buffers of files written are used again for the files after them (of
// 256 KiB and more, each a little smaller than the last, so that one fits):
// every record holds its own file's bytes and nothing left from another,
// with one thread and with eight, and both give the same image.
TEST(Gzip, ReusedBuffersHoldNoTraceOfEarlierFiles) {
  if (!haveGzip()) GTEST_SKIP() << "this treepack was built without libdeflate";
  TempDir tmp;
  const std::string t = tmp / "t";
  std::mt19937 rng(7);
  static const char letters[] = "abcdefgh <p>\n";
  std::map<std::string, bool> shrinks;
  for (int i = 0; i < 24; ++i) {
    // Text that shrinks and random bytes stored as they are, in turn.
    std::string data((size_t{256} << 10) + 3000 * static_cast<size_t>(24 - i), '\0');
    for (char &c : data)
      c = i % 2 == 0 ? letters[rng() % (sizeof letters - 1)] : static_cast<char>(rng());
    const std::string name = "/f" + std::to_string(10 + i) + ".bin";
    writeFile(t + name, data);
    shrinks[name] = i % 2 == 0;
  }
  for (const char *jobs : {"8", "1"}) {
    RunResult r = runTool({"--gzip", "--strings", "--sorted", "--jobs", jobs, "-s", t}, tmp.path());
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<Item> tree = expectedItems(t, t.size(), true);
    std::vector<Item> actual = readBack(tmp.path(), {"-Wno-overlength-strings"});
    ASSERT_EQ(actual.size(), tree.size()) << describe(actual);
    for (size_t i = 0; i < tree.size(); ++i) {
      if (tree[i].end) continue;
      if (!shrinks[tree[i].name]) {
        EXPECT_TRUE(actual[i] == tree[i]) << jobs << " " << tree[i].name;
        continue;
      }
      EXPECT_EQ(actual[i].name, tree[i].name + ".gz") << jobs;
      EXPECT_TRUE(gunzip(actual[i].data) == tree[i].data) << jobs << " " << tree[i].name;
    }
  }
  PackedTwice runs = packTwice(tmp.path(), {"--gzip", "--sorted", "--jobs", "1", "-s", t},
                               {"--gzip", "--sorted", "--jobs", "8", "-s", t});
  ASSERT_EQ(runs.first.status, 0);
  ASSERT_EQ(runs.second.status, 0);
  EXPECT_TRUE(runs.firstImage == runs.secondImage);
}
