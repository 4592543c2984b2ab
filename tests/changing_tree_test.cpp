// A tree that changes while it is packed: entries removed after the listing,
// files truncated or rewritten while they are read, a file renamed over
// before its open.  Each also where the listing gives no entry's type
// (DT_UNKNOWN, as some file systems do), so the walk reads the status by
// name before it opens.
#include <gtest/gtest.h>

#include <map>

#include "support/support.h"

namespace {

// Entries that go away between the listing and their status read, and
// files that change for real while they are read: truncated, or truncated
// and written anew longer.  A file that changed is read once more as it is
// then and packed whole; one that changes again is reported (EAGAIN), and
// nothing of it is packed.  Never a version of the file that did not exist.
TEST(ChangingTree, RemovedEntriesSkippedChangedFilesReadAgain) {
  struct Case {
    const char *what;
    std::map<std::string, std::string> env;
    bool gone;         // gone.txt has no record
    const char *line;  // what the run prints
  } cases[] = {
      {"file removed after the listing", {{"FAULT_REMOVE", "gone.txt"}}, true, ""},
      {"directory removed after the listing", {{"FAULT_REMOVE", "gonedir"}}, false, ""},
      {"file truncated while read",
       {{"FAULT_READ_FILE", "gone.txt"},
        {"FAULT_READ_AFTER", "300000"},
        {"FAULT_READ_MODE", "truncate"}},
       false,
       ""},
      {"file rewritten longer while read",
       {{"FAULT_READ_FILE", "gone.txt"},
        {"FAULT_READ_AFTER", "300000"},
        {"FAULT_READ_MODE", "rewrite"}},
       false,
       ""},
      {"file rewritten inside the first piece",
       {{"FAULT_READ_FILE", "gone.txt"},
        {"FAULT_READ_AFTER", "100"},
        {"FAULT_READ_MODE", "rewrite"}},
       false,
       ""},
      {"file rewritten again while read again",
       {{"FAULT_READ_FILE", "gone.txt"},
        {"FAULT_READ_AFTER", "300000"},
        {"FAULT_READ_MODE", "rewrite"},
        {"FAULT_READ_TIMES", "2"}},
       true,
       "/gone.txt (11)\n"},
  };
  for (const Case &c : cases) {
    for (bool typed : {true, false}) {
      const std::string what = std::string(c.what) + (typed ? "" : ", listing without types");
      std::map<std::string, std::string> env = c.env;
      if (!typed) env["FAULT_DT_UNKNOWN"] = "1";
      TempDir tmp;
      const std::string t = tmp / "t";
      writeFile(t + "/stays.txt", "stays");
      writeFile(t + "/gone.txt", std::string(400000, 'g'));  // beyond the output buffer
      makeDirs(t + "/gonedir");
      writeFile(t + "/sub/also.txt", "also");
      RunResult r = runTool({"-s", t}, tmp.path(), withFaults(env));
      ASSERT_EQ(r.status, 0) << what;
      // The tree as it is now (with the file as it ended up), less what
      // cannot be packed.
      std::vector<Item> expected;
      for (const Item &item : expectedItems(t))
        if (item.end || !c.gone || item.name != "/gone.txt") expected.push_back(item);
      std::vector<Item> actual = readBack(tmp.path());
      EXPECT_TRUE(actual == expected) << what << "\n"
                                      << describe(actual) << "vs\n"
                                      << describe(expected);
      EXPECT_EQ(r.out, *c.line != '\0' ? "Error reading " + t + c.line : "") << what;
    }
  }
}

// Where the walk reads a file's status by name and then opens it (a
// listing without types), a file renamed over in between is reported: its
// size and contents would come from two files.
TEST(ChangingTree, FileReplacedBeforeItsOpenIsReported) {
  TempDir tmp;
  const std::string t = tmp / "t";
  writeFile(t + "/victim", "short");
  writeFile(t + "/other", "other");
  RunResult r = runTool({"-v", "-s", t}, tmp.path(),
                        withFaults({{"FAULT_REPLACE", "victim"}, {"FAULT_DT_UNKNOWN", "1"}}));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Cached /victim, size 5\nError reading " + t + "/victim (11)\n"),
            std::string::npos)
      << r.out;
  std::vector<Item> actual = readBack(tmp.path());
  std::vector<Item> expected = {{false, "/other", "other"}, endPair()};
  EXPECT_EQ(actual, expected) << describe(actual);
}

// Where the listing says a regular file, the walk opens it first and takes
// its status from the descriptor: a file renamed over before that open is
// the one opened, and it is packed whole, with its own size.
TEST(ChangingTree, FileReplacedBeforeTheWalkOpensItIsPackedAsTheReplacement) {
  TempDir tmp;
  const std::string t = tmp / "t";
  writeFile(t + "/victim", "short");
  writeFile(t + "/other", "other");
  RunResult r = runTool({"-v", "-s", t}, tmp.path(), withFaults({{"FAULT_REPLACE", "victim"}}));
  EXPECT_EQ(r.status, 0);
  const std::string replacement = "the replacement, longer than the original";
  EXPECT_NE(r.out.find("Cached /victim, size " + std::to_string(replacement.size()) + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Error reading"), std::string::npos) << r.out;
  EXPECT_EQ(readFile(t + "/victim"), replacement);  // the fault happened
  std::vector<Item> actual = readBack(tmp.path());
  EXPECT_EQ(actual, expectedItems(t)) << describe(actual);
}

}  // namespace
