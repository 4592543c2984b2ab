// Random trees: names of any bytes but "/" and NUL, empty files and
// directories, dot-directories, links, sizes at the line boundaries and a
// few of several MB.  Each tree is packed, compiled into the reader and read
// back; the items must be exactly what the listing here says.
//
// CI runs a fixed set of seeds.  A larger run:
//   TREEPACK_PROPERTY_SEEDS=2000 build/tests/treepack_tests --gtest_filter='Seeds/*'
// (TREEPACK_PROPERTY_FIRST=N starts at another seed.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <random>
#include <set>

#include "support/support.h"

namespace {

class TreeMaker {
 public:
  explicit TreeMaker(uint32_t seed) : rng_(seed) {
    spine_ = pick(0, 8);
    bigLeft_ = pick(0, 19) == 0 ? 1 : 0;  // one tree in twenty has a file of several MB
  }

  /// Fills the directory `dir` with random entries, `depth` levels down at most.
  void fill(const std::string &dir, int depth) {
    int entries = pick(depth < spine_ ? 1 : 0, depth == 0 ? 8 : 5);
    std::set<std::string> used;
    for (int i = 0; i < entries; ++i) {
      std::string name = randomName();
      if (!used.insert(name).second) continue;
      std::string path = dir + "/" + name;
      int kind = pick(0, 9);
      if (i == 0 && depth < spine_) kind = 0;  // reach the tree's depth
      if (kind < 3 && depth < 8) {
        mkdir(path.c_str(), 0755);
        fill(path, depth + 1);
      } else if (kind == 3 && !files_.empty()) {
        // A link to a file made earlier (absolute, so it resolves anywhere).
        symlink(files_[static_cast<size_t>(pick(0, static_cast<int>(files_.size()) - 1))].c_str(),
                path.c_str());
      } else {
        writeFile(path, randomContents());
        files_.push_back(path);
      }
    }
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::string randomName() {
    std::string name;
    switch (pick(0, 5)) {
      case 0:
        name = "." + std::string(1, static_cast<char>('a' + pick(0, 25)));  // dot-names
        break;
      case 1:
        name = std::string(pick(0, 2) ? "x*/" : "/*y").substr(pick(0, 1) ? 0 : 1);
        break;
      default:
        break;
    }
    int len = pick(1, 24);
    const bool plain = pick(0, 2) == 0;
    for (int i = 0; i < len; ++i) {
      int c;
      switch (plain ? 4 : pick(0, 4)) {
        case 0:
          c = pick(1, 255);  // any byte
          break;
        case 1:
          c = " *\\.?'\"%"[pick(0, 7)];
          break;
        default:
          c = "abcdefghijklmnopqrstuvwxyz0123456789-_"[pick(0, 37)];
      }
      name += static_cast<char>(c);
    }
    std::string clean;
    for (char c : name)
      if (c != '/' && c != '\0') clean += c;
    if (clean.empty() || clean == "." || clean == "..") clean = "n";
    return clean.substr(0, 200);
  }

  std::string randomContents() {
    static const size_t edges[] = {0, 1, 11, 12, 13, 23, 24, 25, 255, 4096};
    size_t size;
    int kind = pick(0, 199);
    if (bigLeft_ > 0 && kind < 20) {
      --bigLeft_;
      size = static_cast<size_t>(pick(1 << 20, 5 << 19));
    } else if (kind < 120) {
      size = edges[pick(0, 9)];
    } else {
      size = static_cast<size_t>(pick(0, 700));
    }
    std::string s(size, '\0');
    for (char &c : s) c = static_cast<char>(pick(0, 255));
    return s;
  }

  std::mt19937 rng_;
  int spine_;    // depth that the first entries reach
  int bigLeft_;  // files of several MB still to make
  std::vector<std::string> files_;
};

uint32_t envNumber(const char *name, uint32_t fallback) {
  const char *v = getenv(name);
  return v && *v ? static_cast<uint32_t>(strtoul(v, nullptr, 10)) : fallback;
}

// The seeds are split into groups so that ctest can run them side by side.
constexpr uint32_t kGroups = 8;

class Property : public testing::TestWithParam<uint32_t> {};

TEST_P(Property, RandomTreesReadBackExactly) {
  const uint32_t count = envNumber("TREEPACK_PROPERTY_SEEDS", 240);
  const uint32_t first = envNumber("TREEPACK_PROPERTY_FIRST", 1);
  size_t trees = 0, records = 0, ends = 0, bytes = 0, largest = 0, oddNames = 0;
  for (uint32_t seed = first + GetParam(); seed < first + count; seed += kGroups) {
    TempDir tmp;
    const std::string root = tmp / "root";
    mkdir(root.c_str(), 0755);
    TreeMaker(seed).fill(root, 0);
    bool slash = seed % 3 == 0;
    // Every other tree with its index, which must answer as the scan does,
    // in both forms of the text.
    const bool indexed = seed % 2 == 1;
    std::vector<std::string> args = {"-s", slash ? root + "/" : root};
    if (indexed) args.insert(args.begin(), seed % 4 == 1 ? "--index" : "--strings");
    if (indexed && seed % 4 == 3) args.insert(args.begin(), "--index");
    RunResult r = runTool(args, tmp.path());
    ASSERT_EQ(r.status, 0) << "seed " << seed << ": " << r.out;
    std::vector<Item> expected = expectedItems(root, root.size() + (slash ? 1 : 0));
    std::vector<Item> actual =
        readBack(tmp.path(), indexed ? std::vector<std::string>{"-DTREEPACK_TEST_INDEX",
                                                                "-Wno-overlength-strings"}
                                     : std::vector<std::string>{});
    ASSERT_TRUE(actual == expected) << "seed " << seed << "\nexpected:\n"
                                    << describe(expected) << "read back:\n"
                                    << describe(actual);
    // A tree of readable files and links to them gives no "Error reading".
    EXPECT_EQ(r.out, "") << "seed " << seed;
    ++trees;
    for (const Item &item : actual) {
      if (item.end) {
        ++ends;
        continue;
      }
      ++records;
      bytes += item.data.size();
      largest = std::max(largest, item.data.size());
      for (unsigned char c : item.name) {
        if (c >= 0x80 || c < 0x20 || c == '*' || c == '\\') {
          ++oddNames;
          break;
        }
      }
    }
  }
  // The trees must be worth the name: guard against a generator that
  // quietly makes nothing much.
  std::cout << "  " << trees << " trees, " << records << " records (" << oddNames
            << " with awkward names), " << ends << " end pairs, " << bytes
            << " bytes, largest file " << largest << "\n";
  if (trees >= 10) {
    EXPECT_GT(records, 3 * trees);
    EXPECT_GT(ends, 2 * trees);
    EXPECT_GT(oddNames, trees);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, Property, testing::Range<uint32_t>(0, kGroups));

}  // namespace
