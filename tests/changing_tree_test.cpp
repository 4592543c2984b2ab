// A tree that changes while it is packed: entries removed after the listing,
// a file truncated while it is read, a file renamed over before its open.
#include <gtest/gtest.h>

#include <map>

#include "support/support.h"

namespace {

// Entries that go away between the listing and their status read, and a
// file truncated for real while it is read.
TEST(ChangingTree, RemovedEntriesSkippedTruncatedFileRolledBack) {
  struct Case {
    const char *what;
    std::map<std::string, std::string> env;
    const char *gone;  // the file that must not appear
  } cases[] = {
      {"file removed after the listing", {{"FAULT_REMOVE", "gone.txt"}}, "/gone.txt"},
      {"directory removed after the listing", {{"FAULT_REMOVE", "gonedir"}}, "/gonedir/"},
      {"file truncated while read",
       {{"FAULT_READ_FILE", "gone.txt"},
        {"FAULT_READ_AFTER", "300000"},
        {"FAULT_READ_MODE", "truncate"}},
       "/gone.txt"},
  };
  for (const Case &c : cases) {
    TempDir tmp;
    const std::string t = tmp / "t";
    writeFile(t + "/stays.txt", "stays");
    writeFile(t + "/gone.txt", std::string(400000, 'g'));  // beyond the output buffer
    makeDirs(t + "/gonedir");
    writeFile(t + "/sub/also.txt", "also");
    RunResult r = runTool({"-s", t}, tmp.path(), withFaults(c.env));
    ASSERT_EQ(r.status, 0) << c.what;
    // The tree as it is now, less the file that changed under the run.
    std::vector<Item> expected;
    for (const Item &item : expectedItems(t))
      if (item.end || item.name.rfind(c.gone, 0) != 0) expected.push_back(item);
    std::vector<Item> actual = readBack(tmp.path());
    EXPECT_TRUE(actual == expected) << c.what << "\n"
                                    << describe(actual) << "vs\n"
                                    << describe(expected);
    std::string error = "Error reading " + t + "/gone.txt (0)\n";
    EXPECT_EQ(r.out, std::string(c.what).find("truncated") != std::string::npos ? error : "")
        << c.what;
  }
}

TEST(ChangingTree, FileReplacedBeforeItsOpenIsReported) {
  TempDir tmp;
  const std::string t = tmp / "t";
  writeFile(t + "/victim", "short");
  writeFile(t + "/other", "other");
  RunResult r = runTool({"-v", "-s", t}, tmp.path(), withFaults({{"FAULT_REPLACE", "victim"}}));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Cached /victim, size 5\nError reading " + t + "/victim (11)\n"),
            std::string::npos)
      << r.out;
  std::vector<Item> actual = readBack(tmp.path());
  std::vector<Item> expected = {{false, "/other", "other"}, endPair()};
  EXPECT_EQ(actual, expected) << describe(actual);
}

}  // namespace
