// Trees deeper than any path buffer or stack: full paths far beyond
// PATH_MAX, one descriptor a level, and a branch cut cleanly where the
// descriptors run out.
#include <gtest/gtest.h>

#include "support/support.h"

namespace {

// A tree nested 300 levels deep, its full paths far beyond PATH_MAX.
TEST(DeepTree, ThreeHundredLevels) {
  TempDir tmp;
  makeDirs(tmp / "t");
  std::vector<std::string> levels;
  size_t length = 0;
  for (int i = 0; i < 300; ++i) {
    levels.push_back("level-" + std::to_string(i) + "-" + std::string(14, 'd'));
    length += levels.back().size() + 1;
    if (i % 50 == 49) makeDeepFile(tmp / "t", levels, "file.txt", "at level " + std::to_string(i));
  }
  ASSERT_GT(length, 6000u);
  RunResult r = runTool({"-s", tmp / "t"}, tmp.path());
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 500);
  EXPECT_EQ(r.out, "");
  std::vector<Item> expected = expectedItems(tmp / "t");
  size_t records = 0;
  for (const Item &item : expected) records += item.end ? 0 : 1;
  ASSERT_EQ(records, 6u);
  ASSERT_EQ(expected.size(), 6u + 301u);
  std::vector<Item> actual = readBack(tmp.path());
  EXPECT_TRUE(actual == expected) << describe(actual).substr(0, 2000);
}

// Fifteen thousand levels: deeper than the process's stack would take.
TEST(DeepTree, FifteenThousandLevels) {
  if (underWrapper())
    GTEST_SKIP() << "too slow under a wrapper; the plain and sanitizer runs cover it";
  constexpr int kLevels = 15000;
  TempDir tmp;
  makeDirs(tmp / "t");
  makeDeepFile(tmp / "t", std::vector<std::string>(kLevels, "d"), "bottom.txt", "at the bottom");
  RunOptions o;
  o.maxFiles = kLevels + 100;  // one descriptor a level
  RunResult r = runTool({"-s", tmp / "t"}, tmp.path(), o);
  if (r.status == 124) GTEST_SKIP() << "cannot raise the descriptor limit here";
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 300);
  EXPECT_EQ(r.out, "");
  std::string name;
  for (int i = 0; i < kLevels; ++i) name += "/d";
  std::vector<Item> expected = {{false, name + "/bottom.txt", "at the bottom"}};
  expected.resize(1 + kLevels + 1, endPair());
  std::vector<Item> actual = readBack(tmp.path());
  EXPECT_TRUE(actual == expected) << describe(actual).substr(0, 500);

  // Past the descriptor limit a branch is cut with a line, not a crash.
  o.maxFiles = 1000;
  r = runTool({"-s", tmp / "t"}, tmp.path(), o);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(" (24)\n"), std::string::npos) << r.out.substr(0, 300);
  runCommand({"/bin/rm", "-rf", tmp / "t"}, tmp.path());  // deeper than the cleanup walks
}

}  // namespace
