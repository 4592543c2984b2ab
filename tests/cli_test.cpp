// The command line: options, the usage text, exit status and what is left
// in the working directory.
#include <gtest/gtest.h>

#include "support/support.h"

namespace {

const char usage_text[] =
    "\n    treepack\n\n"
    "\t-h            This help.\n"
    "\t-v            Verbose mode.\n"
    "\t-s <source>   Specify the root source directory.\n"
    "\n";

struct UsageCase {
  const char *what;
  std::vector<std::string> args;
};

// Every one of these prints the usage text, ends with 0 and creates nothing.
TEST(CommandLine, UsageRunsCreateNothing) {
  const UsageCase cases[] = {
      {"no arguments", {}},
      {"-h", {"-h"}},
      {"-h after -s", {"-s", "TREE", "-h"}},
      {"-h before -s", {"-h", "-s", "TREE"}},
      {"-h after a non-option", {"stray", "-h", "-s", "TREE"}},
      {"-v alone", {"-v"}},
      {"-s with an empty argument", {"-s", ""}},
      {"-s without its argument", {"-v", "-s"}},
      {"unknown option only", {"-x"}},
      {"non-options only", {"TREE"}},
  };
  for (const UsageCase &c : cases) {
    TempDir tmp;
    writeFile(tmp / "tree/a.txt", "a");
    makeDirs(tmp / "work");
    std::vector<std::string> args;
    for (const std::string &a : c.args) args.push_back(a == "TREE" ? tmp / "tree" : a);
    RunResult r = runTool(args, tmp / "work");
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.out, usage_text) << c.what;
    EXPECT_FALSE(exists(tmp / "work/filedata.c")) << c.what;
  }
}

TEST(CommandLine, UsageLeavesAnExistingOutputAlone) {
  TempDir tmp;
  writeFile(tmp / "filedata.c", "previous output");
  EXPECT_EQ(runTool({"-h"}, tmp.path()).status, 0);
  EXPECT_EQ(runTool({}, tmp.path()).status, 0);
  EXPECT_EQ(readFile(tmp / "filedata.c"), "previous output");
}

TEST(CommandLine, UnknownOptionsAreIgnoredAndOptionsAfterNonOptionsRead) {
  TempDir tmp;
  writeFile(tmp / "tree/only.txt", "x");
  RunResult r = runTool({"-q", "stray", "-s", tmp / "tree", "more", "-v"}, tmp.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Cached /only.txt, size 1\n");  // -v after non-options counts
  EXPECT_NE(r.err.find("invalid option"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(tmp / "filedata.c"), expectedText(tmp / "tree"));
}

TEST(CommandLine, LaterRootReplacesEarlier) {
  TempDir tmp;
  writeFile(tmp / "a/from-a.txt", "A");
  writeFile(tmp / "b/from-b.txt", "B");
  RunResult r = runTool({"-s", tmp / "a", "-s", tmp / "b", "-v"}, tmp.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Cached /from-b.txt, size 1\n");
}

TEST(CommandLine, EveryRunReplacesTheOutputWhole) {
  TempDir tmp;
  writeFile(tmp / "tree/small.txt", "s");
  writeFile(tmp / "filedata.c", std::string(100000, 'z'));
  ASSERT_EQ(runTool({"-s", tmp / "tree"}, tmp.path()).status, 0);
  EXPECT_EQ(readFile(tmp / "filedata.c"), expectedText(tmp / "tree"));
}

TEST(CommandLine, VerboseChangesOnlyStandardOutput) {
  TempDir tmp;
  writeFile(tmp / "tree/one.txt", "1");
  writeFile(tmp / "tree/sub/two.bin", std::string("\0\1\2", 3));
  PackedTwice runs = packTwice(tmp.path(), {"-s", tmp / "tree"}, {"-v", "-s", tmp / "tree"});
  EXPECT_EQ(runs.first.out, "");
  EXPECT_EQ(runs.firstImage, runs.secondImage);
  // One "Cached" line per file, in the order of the records.
  EXPECT_EQ(runs.second.out, cachedLines(expectedItems(tmp / "tree")));
}

}  // namespace
