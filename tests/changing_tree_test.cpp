// A tree that changes while it is packed: entries removed after the listing,
// files truncated or rewritten while they are read, a file renamed over
// before its open.  Each also where the listing gives no entry's type
// (DT_UNKNOWN, as some file systems do), so the walk reads the status by
// name before it opens.
#include <gtest/gtest.h>

#include <map>

#include "blockdigest.h"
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

// With the index, a large file is read for its tag on another thread too,
// beside the walk's reading: where it changed once the walk was done with
// it, the index would not tell the bytes packed, so the run fails with the
// file's "Error reading" line and leaves the old output in place.  With
// --jobs that reading is the walk's own, before its reading of the file,
// which then finds the change and reads the file again: it is packed as it
// is then, with its tag.
TEST(ChangingTree, LargeFileChangedBeforeItsTagIsTakenFailsTheRun) {
  if (!canDigestBlocks()) GTEST_SKIP() << "built without xxHash: the walk takes every tag itself";
  struct Case {
    std::vector<std::string> options;
    bool fails;
  } cases[] = {
      {{"--index"}, true},
      {{"--gzip", "--index", "--sorted"}, true},
      {{"--index", "--jobs", "1"}, false},
  };
  for (const Case &c : cases) {
    std::string what;
    for (const std::string &option : c.options) what += option + " ";
    TempDir tmp;
    const std::string t = tmp / "t";
    writeFile(t + "/big.gz", std::string(300000, 'g'));  // stored as it is with --gzip too
    writeFile(t + "/small.txt", "small");
    writeFile(tmp / "filedata.c", "old");
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-s", t});
    RunResult r = runTool(args, tmp.path(), withFaults({{"FAULT_REREAD_FILE", "big.gz"}}));
    EXPECT_EQ(readFile(t + "/big.gz").size(), 301000U) << what << "the fault did not happen";
    if (c.fails) {
      EXPECT_EQ(r.status, 1) << what << r.out;
      EXPECT_EQ(r.out, "Error reading " + t + "/big.gz (11)\n") << what;
      EXPECT_EQ(readFile(tmp / "filedata.c"), "old") << what;
      EXPECT_EQ(leftovers(tmp.path()), "") << what;
    } else {
      EXPECT_EQ(r.status, 0) << what << r.out;
      EXPECT_EQ(r.out, "") << what;
      const std::vector<Item> actual = readBack(tmp.path(), {"-DTREEPACK_TEST_INDEX"});
      EXPECT_TRUE(actual == expectedItems(t)) << what << "\n" << describe(actual);
    }
  }
}

// A large file written through a shared mapping after the walk read it,
// into a page that writer had written before: no status shows that store
// (the file's times are set only by the first store into a page), so the
// check after the second reading passes, and the tag taken from it is not
// the record's.  The run must either fail as above or give an image that
// agrees with itself: here it ends with status 0 and an index whose tag the
// reader's whole check refuses.
TEST(ChangingTree, LargeFileStoredIntoThroughAMappingKeepsItsTagTheRecords) {
  if (!canDigestBlocks()) GTEST_SKIP() << "built without xxHash: the walk takes every tag itself";
  for (const std::vector<std::string> &options :
       {std::vector<std::string>{"--index"}, std::vector<std::string>{"--index", "--jobs", "1"},
        std::vector<std::string>{"--gzip", "--index", "--sorted"}}) {
    std::string what;
    for (const std::string &option : options) what += option + " ";
    TempDir tmp;
    const std::string t = tmp / "t";
    writeFile(t + "/big.gz", std::string(300000, 'g'));  // stored as it is with --gzip too
    writeFile(t + "/small.txt", "small");
    writeFile(tmp / "filedata.c", "old");
    std::vector<std::string> args = options;
    args.insert(args.end(), {"-s", t});
    RunResult r = runTool(args, tmp.path(), withFaults({{"FAULT_MAPPED_STORE", "big.gz"}}));
    EXPECT_EQ(readFile(t + "/big.gz")[0], static_cast<char>('g' ^ 0xFF))
        << what << "the fault did not happen";
    if (r.status == 1) {
      EXPECT_EQ(r.out, "Error reading " + t + "/big.gz (11)\n") << what;
      EXPECT_EQ(readFile(tmp / "filedata.c"), "old") << what;
      continue;
    }
    EXPECT_EQ(r.status, 0) << what << r.out;
    EXPECT_EQ(r.out, "") << what;
    SCOPED_TRACE(what);
    readBack(tmp.path(), {"-DTREEPACK_TEST_INDEX", "-Wno-overlength-strings"});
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

// The same changes where the walk reads files ahead on other threads: a
// tree of some hundred small files, sorted, with the file that changes
// after them, so it is read ahead (or, where no thread has claimed it yet,
// by the walk itself, the same way).  A file that changed is read once
// more, from the same descriptor, as it is then; one that changes again,
// or cannot be read, is reported; one removed is skipped, one renamed over
// before its open is packed as the replacement.
TEST(ChangingTree, FilesReadAheadThatChangeAreReadAgainOrReported) {
  struct Case {
    const char *what;
    std::map<std::string, std::string> env;
    bool gone;         // gone.txt has no record
    const char *line;  // what the run prints after the Cached lines
  } cases[] = {
      {"file removed after the listing", {{"FAULT_REMOVE", "gone.txt"}}, true, ""},
      {"file truncated while read",
       {{"FAULT_READ_FILE", "gone.txt"},
        {"FAULT_READ_AFTER", "100"},
        {"FAULT_READ_MODE", "truncate"}},
       false,
       ""},
      {"file rewritten longer while read",
       {{"FAULT_READ_FILE", "gone.txt"},
        {"FAULT_READ_AFTER", "100"},
        {"FAULT_READ_MODE", "rewrite"}},
       false,
       ""},
      {"file rewritten again while read again",
       {{"FAULT_READ_FILE", "gone.txt"},
        {"FAULT_READ_AFTER", "100"},
        {"FAULT_READ_MODE", "rewrite"},
        {"FAULT_READ_TIMES", "2"}},
       true,
       "/gone.txt (11)\n"},
      {"file that cannot be read",
       {{"FAULT_READ_FILE", "gone.txt"}, {"FAULT_READ_AFTER", "100"}, {"FAULT_READ_MODE", "eio"}},
       true,
       "/gone.txt (5)\n"},
      {"file that ends early",
       {{"FAULT_READ_FILE", "gone.txt"}, {"FAULT_READ_AFTER", "100"}, {"FAULT_READ_MODE", "short"}},
       true,
       "/gone.txt (5)\n"},
      {"file renamed over before its open", {{"FAULT_REPLACE", "gone.txt"}}, false, ""},
  };
  for (const Case &c : cases) {
    TempDir tmp;
    const std::string t = tmp / "t";
    for (int i = 0; i < 400; ++i) writeFile(t + "/a" + std::to_string(1000 + i), "before");
    writeFile(t + "/gone.txt", std::string(3000, 'g'));  // read ahead whole
    for (int i = 0; i < 50; ++i) writeFile(t + "/z" + std::to_string(1000 + i), "after");
    RunResult r = runTool({"-v", "--sorted", "-s", t}, tmp.path(), withFaults(c.env));
    ASSERT_EQ(r.status, 0) << c.what;
    std::vector<Item> expected;
    for (const Item &item : expectedItems(t, t.size(), true))
      if (item.end || !c.gone || item.name != "/gone.txt") expected.push_back(item);
    std::vector<Item> actual = readBack(tmp.path());
    EXPECT_TRUE(actual == expected) << c.what << "\n"
                                    << describe(actual).substr(0, 3000) << "vs\n"
                                    << describe(expected).substr(0, 3000);
    // The lines in the walk's order: gone.txt's with the size the walk
    // found (the replacement's where it was renamed over before its open),
    // and the reason it could not be packed, if any.
    const bool removed = c.env.count("FAULT_REMOVE") != 0;
    const bool replaced = c.env.count("FAULT_REPLACE") != 0;
    std::string lines;
    for (const Item &item : expectedItems(t, t.size(), true)) {
      if (item.end || (item.name == "/gone.txt" && removed)) continue;
      if (item.name != "/gone.txt") {
        lines += "Cached " + item.name + ", size " + std::to_string(item.data.size()) + "\n";
        continue;
      }
      lines += std::string("Cached /gone.txt, size ") + (replaced ? "41" : "3000") + "\n";
      if (*c.line != '\0') lines += "Error reading " + t + c.line;
    }
    EXPECT_EQ(r.out, lines) << c.what;
  }
}

}  // namespace
