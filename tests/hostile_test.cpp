// Faults found by a hostile look at the parts that landed last: each test
// shows one, on a small fixture, through the real tool and the real reader
// (the C programs in tests/hostile/).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "support/support.h"

namespace {

/// Builds the C program `source` of tests/hostile/ with the serving
/// headers into `dir`/`name` (strict C89; the sanitizers where the
/// compiler has them and the tests are not sanitized themselves).
std::string buildProgram(const TempDir &tmp, const std::string &source, const std::string &name) {
  std::vector<std::string> cc = {"/usr/bin/cc"};
  for (const std::string &flag : strictCFlags(tmp.path())) cc.push_back(flag);
  cc.insert(cc.end(), {"-I" TREEPACK_INCLUDE, std::string(TREEPACK_TESTS_DIR "/hostile/") + source,
                       "-o", tmp / name});
  RunResult built = runCommand(cc, tmp.path());
  EXPECT_EQ(built.status, 0) << built.out << built.err;
  return tmp / name;
}

// treepack_site.h: a site over a source reads a record's type number again
// from the slot at each request, and uses it unchecked as an index into the
// type table kept at open; a slot written over while served (the case
// treepack_internal_find_read re-checks the kind and record number for)
// then gives a Content-Type pointer outside the site's text.
TEST(Hostile, SlotWrittenOverNeverPointsOutsideTheTypeText) {
  TempDir tmp;
  writeFile(tmp / "t/index.html", "<p>home</p>");
  writeFile(tmp / "t/a.css", "body{}");
  writeFile(tmp / "t/docs/index.html", "<p>docs</p>");
  RunResult packed = runTool({"--binary", "part.bin", "-s", tmp / "t"}, tmp.path());
  ASSERT_EQ(packed.status, 0) << packed.out;
  const std::string program = buildProgram(tmp, "slot_type.c", "slot_type");
  RunResult run = runCommand({program, tmp / "part.bin"}, tmp.path());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("no fault"), std::string::npos) << run.out;
}

/// The bytes filedata.S takes from filedata.bin: the end of its last
/// .incbin (offset plus length), or -1 where it has none.
long long incbinEnd(const std::string &text) {
  long long end = -1;
  for (size_t at = text.find(".incbin"); at != std::string::npos;
       at = text.find(".incbin", at + 1)) {
    const size_t comma = text.find("\", ", at);
    if (comma == std::string::npos) break;
    long long offset = 0, length = 0;
    if (std::sscanf(text.c_str() + comma + 3, "%lld, %lld", &offset, &length) == 2)
      end = std::max(end, offset + length);
  }
  return end;
}

// run.cpp: the assembler form's pair is put in place by two renames, each
// with the clean-up signals blocked only around itself; a signal that comes
// during the first (or between them) ends the run after filedata.bin is
// replaced and before filedata.S is, which then takes other bytes of the
// new binary (here 21 of its 100,034).  The rename of filedata.bin is held
// for two seconds by the fault library, and SIGTERM sent meanwhile.
TEST(Hostile, AssemblerPairIsReplacedTogetherWhenASignalComesBetweenItsRenames) {
  TempDir tmp;
  writeFile(tmp / "t/a.txt", "one\n");
  ASSERT_EQ(runTool({"--asm", "-s", tmp / "t"}, tmp.path()).status, 0);
  ASSERT_EQ(incbinEnd(readFile(tmp / "filedata.S")),
            static_cast<long long>(readFile(tmp / "filedata.bin").size()));
  writeFile(tmp / "t/a.txt", "two\n");
  writeFile(tmp / "t/b.txt", std::string(100000, 'b'));
  const std::string command = std::string("env LD_PRELOAD=") + TREEPACK_FAULTS +
                              " ASAN_OPTIONS=verify_asan_link_order=0"
                              " FAULT_RENAME_PAUSE=2000000 " +
                              toolPath() +
                              " --asm -s t & pid=$!; sleep 1; kill -TERM $pid; wait $pid";
  RunResult run = runCommand({"/bin/sh", "-c", command}, tmp.path());
  EXPECT_NE(run.status, 0) << run.out << run.err;
  EXPECT_EQ(incbinEnd(readFile(tmp / "filedata.S")),
            static_cast<long long>(readFile(tmp / "filedata.bin").size()))
      << "filedata.S and filedata.bin are of two runs";
}

// walk.cpp / output.cpp: with --asm the walk leaves out only the image's own
// output (filedata.bin and its temporary names), not the assembler source
// beside it: where the output folder is inside the tree, the second run
// packs the first run's filedata.S, and the image of an unchanged tree
// changes from run to run.
TEST(Hostile, AssemblerSourceInsideTheTreeIsNotPacked) {
  TempDir tmp;
  writeFile(tmp / "t/a.txt", "x\n");
  for (int run = 0; run < 2; ++run)
    ASSERT_EQ(runTool({"--asm", "-s", "."}, tmp / "t").status, 0) << run;
  const std::string image = readFile(tmp / "t/filedata.bin");
  EXPECT_EQ(image.find(std::string("/filedata.S\0", 12)), std::string::npos)
      << "the previous run's filedata.S is a record of the image";
}

// tagging.cpp: the pool that takes the tags of large files for the index
// is made with a thread for every core, whatever --jobs says: with
// --gzip --jobs 1 --index, a file stored as it is (a ".gz") starts one
// thread for each core beside the one --jobs asked for.  Counted with
// strace (skipped without it).
TEST(Hostile, JobsBoundsTheThreadsWithTheIndex) {
  if (underWrapper()) GTEST_SKIP() << "threads counted without a wrapper";
  TempDir tmp;
  RunResult probe = runCommand({"/bin/sh", "-c", "command -v strace"}, tmp.path());
  if (probe.status != 0) GTEST_SKIP() << "no strace";
  writeFile(tmp / "t/x.gz", std::string(300000, 'x'));
  const std::string run = "strace -f -qq -e trace=clone,clone3 -o trace " + toolPath() +
                          " --gzip --jobs 1 --index -s t && grep -c clone trace";
  RunResult traced =
      runCommand({"/bin/sh", "-c", run}, tmp.path(), {false, {{"ASAN_OPTIONS", "detect_leaks=0"}}});
  ASSERT_EQ(traced.status, 0) << traced.out << traced.err;
  EXPECT_LE(std::stoi(traced.out), 1) << "threads started with --jobs 1";
}

// tagging.cpp, TagsInFlight::take: a large file's room is moved into a
// Waiting made for waiting_.push_back while the mutex is held; where that
// push_back cannot get memory (a new block of the deque), the Waiting is
// destroyed with the mutex still held, its Room gives itself back through
// release(), which locks the same mutex again: the walk's thread waits on
// itself for ever instead of ending the run with "Cannot allocate memory"
// (running_ was counted up too, so ~TagsInFlight would wait for ever as
// well).  The 512-byte blocks of the deques are made to fail from the n-th
// on, for each n of a few; every run must end, each one bounded by timeout.
TEST(Hostile, OutOfMemoryWhileALargeFileIsHandedOverForItsTagEndsTheRun) {
  if (!allocatorCanFail()) GTEST_SKIP() << "a sanitizer's or valgrind's allocator cannot fail";
  TempDir tmp;
  RunResult probe = runCommand({"/bin/sh", "-c", "command -v timeout"}, tmp.path());
  if (probe.status != 0) GTEST_SKIP() << "no timeout";
  const std::string library = tmp / "libmalloc_nth.so";
  RunResult built = runCommand({"/usr/bin/cc", "-shared", "-fPIC", "-O2",
                                TREEPACK_TESTS_DIR "/hostile/malloc_nth.c", "-o", library},
                               tmp.path());
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  // Large files (more than a read's piece, within the tags' budget): each
  // is kept in the ring and handed over to take().
  for (int k = 0; k < 40; ++k) {
    std::string bytes(100000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + k) >> 3);
    writeFile(tmp / ("t/a/f" + std::to_string(k) + ".bin"), bytes);
  }
  for (int from = 1; from <= 6; ++from) {
    RunResult r = runCommand(
        {"timeout", "-k", "1", "5", "env", "LD_PRELOAD=" + library, "FAULT_MALLOC_SIZE=512",
         "FAULT_MALLOC_FROM=" + std::to_string(from), toolPath(), "--index", "-s", tmp / "t"},
        tmp.path());
    ASSERT_NE(r.status, 124) << "the run hung, the 512-byte blocks failing from number " << from;
    if (r.status != 0) {
      EXPECT_EQ(r.status, 1) << from;
      EXPECT_EQ(r.out, "Cannot pack " + tmp / "t" + ": Cannot allocate memory\n") << from;
    }
  }
}

// tagging.cpp, TagsInFlight::buffer (and submitBatch): running_ is counted
// up before the task that counts it down is handed to the pool; where
// making that task throws (the std::function of the mapping task cannot
// get its 24 bytes), the run reports "Cannot allocate memory", but at the
// process's end ~TagsInFlight waits for running_ to come back to 0, for
// ever: the run never ends.  Older than the last three commits (cdad7bb
// hangs the same way), and shared by take(), whose ++running_ and
// ++takingLarge_ come before the pool's submit too.
TEST(Hostile, OutOfMemoryWhileTheTagsAreTakenLetsTheProcessEnd) {
  if (!allocatorCanFail()) GTEST_SKIP() << "a sanitizer's or valgrind's allocator cannot fail";
  TempDir tmp;
  RunResult probe = runCommand({"/bin/sh", "-c", "command -v timeout"}, tmp.path());
  if (probe.status != 0) GTEST_SKIP() << "no timeout";
  const std::string library = tmp / "libmalloc_nth.so";
  RunResult built = runCommand({"/usr/bin/cc", "-shared", "-fPIC", "-O2",
                                TREEPACK_TESTS_DIR "/hostile/malloc_nth.c", "-o", library},
                               tmp.path());
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  for (int k = 0; k < 6; ++k) {
    std::string bytes(200000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + k) >> 3);
    writeFile(tmp / ("t/a/f" + std::to_string(k) + ".bin"), bytes);
  }
  for (int k = 0; k < 50; ++k)
    writeFile(tmp / ("t/b/s" + std::to_string(k) + ".txt"),
              std::string(1000, static_cast<char>('a' + k % 26)));
  for (int from = 1; from <= 8; ++from) {
    RunResult r = runCommand(
        {"timeout", "-k", "1", "5", "env", "LD_PRELOAD=" + library, "FAULT_MALLOC_SIZE=24",
         "FAULT_MALLOC_FROM=" + std::to_string(from), toolPath(), "--index", "-s", tmp / "t"},
        tmp.path());
    ASSERT_NE(r.status, 124) << "the run did not end, the 24-byte blocks failing from number "
                             << from << "; it said: " << r.out;
    if (r.status != 0) {
      EXPECT_EQ(r.status, 1) << from;
      EXPECT_EQ(r.out, "Cannot pack " + tmp / "t" + ": Cannot allocate memory\n") << from;
    }
  }
}

}  // namespace
