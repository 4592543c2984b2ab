// Runs that end early or meet a hostile system must not lose the previous
// image nor leave a broken one: signals, two runs at once, memory running
// out, listings that fail, and closed or unwritable standard streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <map>

#include "support/support.h"

namespace {

// Every signal that ends a run, with and without a previous image, with the
// output written where it has no name and, as on a file system without
// O_TMPFILE, to a named temporary file that the handler removes.  (SIGXFSZ
// ends none: it is ignored, and the write beyond the limit fails; see
// replace_test.cpp.)
TEST(Interrupted, SignalsLeaveThePreviousImage) {
  TempDir tmp;
  const std::string t = tmp / "t";
  writeFile(t + "/big", std::string(2000000, 'b'));  // more than one buffer of text
  writeFile(t + "/small", "s");
  for (bool tmpfile : {true, false}) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
      for (bool previous : {true, false}) {
        const std::string what = std::string(strsignal(sig)) +
                                 (tmpfile ? "" : ", named temporary") +
                                 (previous ? ", previous image" : "");
        if (previous)
          writeFile(tmp / "filedata.c", "previous");
        else
          unlink((tmp / "filedata.c").c_str());
        std::map<std::string, std::string> faults = {{"FAULT_SIGNAL", std::to_string(sig)},
                                                     {"FAULT_SIGNAL_AFTER", "1500000"}};
        if (!tmpfile) faults["FAULT_NO_TMPFILE"] = "1";
        RunResult r = runTool({"-s", t}, tmp.path(), withFaults(faults));
        EXPECT_EQ(r.status, 128 + sig) << what;
        if (previous)
          EXPECT_EQ(readFile(tmp / "filedata.c"), "previous") << what;
        else
          EXPECT_FALSE(exists(tmp / "filedata.c")) << what;
        EXPECT_EQ(leftovers(tmp.path()), "") << what;
      }
    }
  }
}

// SIGKILL (or a power cut) cannot be handled: the file being written has
// no name, so nothing is left behind and the previous image stays.  Only
// without O_TMPFILE is a named temporary file left, which the next run in
// that directory does not pack and a later run replaces.
TEST(Interrupted, KilledRunLeavesNoTemporaryFile) {
  TempDir tmp;
  const std::string t = tmp / "t";
  writeFile(t + "/big", std::string(2000000, 'b'));
  writeFile(tmp / "filedata.c", "previous");
  RunResult r = runTool(
      {"-s", t}, tmp.path(),
      withFaults({{"FAULT_SIGNAL", std::to_string(SIGKILL)}, {"FAULT_SIGNAL_AFTER", "1500000"}}));
  EXPECT_EQ(r.status, 128 + SIGKILL);
  EXPECT_EQ(readFile(tmp / "filedata.c"), "previous");
  EXPECT_EQ(leftovers(tmp.path()), "");

  r = runTool({"-s", t}, tmp.path(),
              withFaults({{"FAULT_SIGNAL", std::to_string(SIGKILL)},
                          {"FAULT_SIGNAL_AFTER", "1500000"},
                          {"FAULT_NO_TMPFILE", "1"}}));
  EXPECT_EQ(r.status, 128 + SIGKILL);
  EXPECT_EQ(readFile(tmp / "filedata.c"), "previous");
  EXPECT_NE(leftovers(tmp.path()), "");
}

TEST(Interrupted, RealFileSizeLimitAndBrokenPipe) {
  TempDir tmp;
  const std::string t = tmp / "t";
  writeFile(t + "/big", std::string(2000000, 'b'));
  for (int i = 0; i < 300; ++i)
    writeFile(t + "/many/file-with-a-name-long-enough-to-fill-lines-" + std::to_string(i), "x");
  writeFile(tmp / "filedata.c", "previous");

  RunOptions limited;
  limited.maxFileSize = 1000000;
  RunResult r = runTool({"-s", t}, tmp.path(), limited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error writing filedata.c: File too large\n");
  EXPECT_EQ(readFile(tmp / "filedata.c"), "previous");
  EXPECT_EQ(leftovers(tmp.path()), "");

  // "treepack -v ... | head -1": the "Cached" lines meet a closed pipe.
  RunOptions piped;
  piped.streams = Streams::BrokenPipe;
  r = runTool({"-v", "-s", t}, tmp.path(), piped);
  EXPECT_EQ(r.status, 128 + SIGPIPE);
  EXPECT_EQ(readFile(tmp / "filedata.c"), "previous");
  EXPECT_EQ(leftovers(tmp.path()), "");
}

TEST(Interrupted, TwoRunsAtOnceBothGiveTheWholeImage) {
  TempDir tmp;
  const std::string t = tmp / "t";
  writeFile(t + "/big", std::string(3000000, 'b'));
  writeFile(t + "/sub/small", "s");
  const std::string one = "'" + toolPath() + "' -s '" + t + "'";
  RunResult r = runCommand(
      {"/bin/sh", "-c", one + " & a=$!; " + one + " & b=$!; wait $a && wait $b && echo both"},
      tmp.path());
  EXPECT_EQ(r.out, "both\n");
  EXPECT_TRUE(readFile(tmp / "filedata.c") == expectedText(t));
  EXPECT_EQ(leftovers(tmp.path()), "");
}

TEST(Interrupted, LinkToARegularFileKeepsNoBrokenText) {
  TempDir tmp;
  writeFile(tmp / "t/big", std::string(2000000, 'b'));
  writeFile(tmp / "elsewhere/image.c", "previous");
  ASSERT_EQ(symlink((tmp / "elsewhere/image.c").c_str(), (tmp / "filedata.c").c_str()), 0);
  RunResult r =
      runTool({"-s", tmp / "t"}, tmp.path(), withFaults({{"FAULT_WRITE_AFTER", "1500000"}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error writing filedata.c: No space left on device\n");
  EXPECT_EQ(readFile(tmp / "elsewhere/image.c"), "");  // emptied, not torn
  struct stat st {};
  ASSERT_EQ(lstat((tmp / "filedata.c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(OutOfMemory, TheWalksPathEndsTheRunAndKeepsThePreviousImage) {
  if (!allocatorCanFail()) GTEST_SKIP() << "a sanitizer's or valgrind's allocator cannot fail";
  TempDir tmp;
  makeDirs(tmp / "t");
  std::vector<std::string> levels(600, std::string(250, 'd'));
  for (size_t i = 0; i < levels.size(); ++i) levels[i][0] = static_cast<char>('a' + i % 26);
  makeDeepFile(tmp / "t", levels, "far.txt", "far");
  writeFile(tmp / "filedata.c", "previous");
  RunResult r =
      runTool({"-s", tmp / "t"}, tmp.path(),
              withAllocFault({{"FAULT_MALLOC_MIN", "100000"}, {"FAULT_MALLOC_MAX", "1000000"}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Cannot pack " + tmp / "t" + ": Cannot allocate memory\n");
  EXPECT_EQ(readFile(tmp / "filedata.c"), "previous");
  EXPECT_EQ(leftovers(tmp.path()), "");
}

TEST(FailedListing, SubdirectoryIsReportedRootStopsTheRun) {
  TempDir tmp;
  const std::string t = tmp / "t";
  writeFile(t + "/a.txt", "a");
  writeFile(t + "/sub/inside.txt", "lost");
  writeFile(t + "/sub/deeper/more.txt", "lost");
  writeFile(t + "/z/after.txt", "after");

  RunResult r = runTool({"-s", t}, tmp.path(), withFaults({{"FAULT_OPENDIR", "sub"}}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Error reading " + t + "/sub (12)\n");
  // sub gives nothing, not even its end pair; the rest is packed.
  std::vector<Item> expected;
  for (const std::string &name : listNames(t)) {
    if (name == "a.txt") expected.push_back({false, "/a.txt", "a"});
    if (name == "z") expected.insert(expected.end(), {{false, "/z/after.txt", "after"}, endPair()});
  }
  expected.push_back(endPair());
  std::vector<Item> actual = readBack(tmp.path());
  EXPECT_EQ(actual, expected) << describe(actual);

  writeFile(tmp / "filedata.c", "previous");
  r = runTool({"-s", t}, tmp.path(), withFaults({{"FAULT_OPENDIR", "t"}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Cannot open source directory " + t + ": Cannot allocate memory\n");
  EXPECT_EQ(readFile(tmp / "filedata.c"), "previous");
}

TEST(StandardStreams, ClosedStreamsNeverReachTheImage) {
  if (underWrapper()) GTEST_SKIP() << "a wrapper such as valgrind needs the streams itself";
  TempDir tmp;
  writeFile(tmp / "t/a.txt", "a");
  writeFile(tmp / "t/sub/b.txt", "b");
  RunOptions closed;
  closed.streams = Streams::Closed;
  // Without -v nothing is printed, so nothing is lost.
  RunResult r = runTool({"-s", tmp / "t"}, tmp.path(), closed);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(readFile(tmp / "filedata.c") == expectedText(tmp / "t"));
  // With -v the "Cached" lines cannot be written: the image is whole and
  // holds none of them, and the run says it failed.
  r = runTool({"-v", "-s", tmp / "t"}, tmp.path(), closed);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(readFile(tmp / "filedata.c") == expectedText(tmp / "t"));
}

TEST(StandardStreams, UnwritableOutputFailsTheRunAndKeepsTheImage) {
  TempDir tmp;
  const std::string t = tmp / "t";
  writeFile(t + "/a.txt", "a");
  ASSERT_EQ(mkfifo((t + "/fifo").c_str(), 0644), 0);  // gets an "Error reading" line
  for (Streams streams : {Streams::FullOutput, Streams::BrokenPipeIgnored}) {
    unlink((tmp / "filedata.c").c_str());
    RunOptions o;
    o.streams = streams;
    RunResult r = runTool({"-s", t}, tmp.path(), o);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write standard output"), std::string::npos) << r.err;
    EXPECT_TRUE(readFile(tmp / "filedata.c") == expectedText(t));
  }
  // The usage text too.
  RunOptions full;
  full.streams = Streams::FullOutput;
  EXPECT_EQ(runTool({"-h"}, tmp.path(), full).status, 1);
}

}  // namespace
