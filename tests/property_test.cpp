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

#include "support/random_tree.h"
#include "support/support.h"

namespace {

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
    std::vector<Item> actual = readBack(
        tmp.path(),
        indexed ? std::vector<std::string>{"-DTREEPACK_TEST_INDEX", "-Wno-overlength-strings"}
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
