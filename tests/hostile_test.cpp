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

/// Runs `--index` on the tree at `tmp`/t with malloc of exactly `block`
/// bytes failing from the n-th call on, for n from 1 to `runs`
/// (tests/hostile/malloc_nth.c), each run bounded by timeout: every run
/// must end, packed or with "Cannot allocate memory".
void expectEveryRunEnds(const TempDir &tmp, size_t block, int runs) {
  RunResult probe = runCommand({"/bin/sh", "-c", "command -v timeout"}, tmp.path());
  if (probe.status != 0) GTEST_SKIP() << "no timeout";
  const std::string library = tmp / "libmalloc_nth.so";
  RunResult built = runCommand({"/usr/bin/cc", "-shared", "-fPIC", "-O2",
                                TREEPACK_TESTS_DIR "/hostile/malloc_nth.c", "-o", library},
                               tmp.path());
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  for (int from = 1; from <= runs; ++from) {
    RunResult r = runCommand(
        {"timeout", "-k", "1", "5", "env", "LD_PRELOAD=" + library,
         "FAULT_MALLOC_SIZE=" + std::to_string(block), "FAULT_MALLOC_FROM=" + std::to_string(from),
         toolPath(), "--index", "-s", tmp / "t"},
        tmp.path());
    ASSERT_NE(r.status, 124) << "the run did not end, the " << block
                             << "-byte blocks failing from number " << from
                             << "; it said: " << r.out;
    if (r.status != 0) {
      EXPECT_EQ(r.status, 1) << from;
      EXPECT_EQ(r.out, "Cannot pack " + tmp / "t" + ": Cannot allocate memory\n") << from;
    }
  }
}

/// `count` files of `size` bytes of varied contents as `tmp`/t/`folder`/f<k>.bin.
void writeVariedFiles(const TempDir &tmp, const std::string &folder, int count, size_t size) {
  for (int k = 0; k < count; ++k) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + k) >> 3);
    writeFile(tmp / ("t/" + folder + "/f" + std::to_string(k) + ".bin"), bytes);
  }
}

// tagging.cpp, TagsInFlight::take: a large file's room in the ring (since
// replaced by a descriptor of its own) was moved into a Waiting made for
// waiting_.push_back while the mutex was held; where that push_back could
// not get memory (a new block of the deque), the Waiting was destroyed
// with the mutex still held, its Room gave itself back through release(),
// which locked the same mutex again: the walk's thread waited on itself
// for ever instead of ending the run with "Cannot allocate memory".  The
// 512-byte blocks of the deques fail here.
TEST(Hostile, OutOfMemoryWhileALargeFileIsHandedOverForItsTagEndsTheRun) {
  if (!allocatorCanFail()) GTEST_SKIP() << "a sanitizer's or valgrind's allocator cannot fail";
  TempDir tmp;
  // Large files (more than a read's piece): each is handed over to take().
  writeVariedFiles(tmp, "a", 40, 100000);
  expectEveryRunEnds(tmp, 512, 6);
}

// tagging.cpp, TagsInFlight::buffer (since gone; and submitBatch, take): running_ was
// counted up before the task that counts it down was handed to the pool;
// where making that task threw (the std::function of the mapping task
// could not get its 24 bytes), the run reported "Cannot allocate memory",
// but at the process's end ~TagsInFlight waited for running_ to come back
// to 0, for ever: the run never ended.
TEST(Hostile, OutOfMemoryWhileTheTagsAreTakenLetsTheProcessEnd) {
  if (!allocatorCanFail()) GTEST_SKIP() << "a sanitizer's or valgrind's allocator cannot fail";
  TempDir tmp;
  writeVariedFiles(tmp, "a", 6, 200000);
  for (int k = 0; k < 50; ++k)
    writeFile(tmp / ("t/b/s" + std::to_string(k) + ".txt"),
              std::string(1000, static_cast<char>('a' + k % 26)));
  expectEveryRunEnds(tmp, 24, 8);
}

// pack.cpp (copyRecord), tagging.cpp: with --index each file above 64 KiB
// is handed to the tag threads with a descriptor of its own (F_DUPFD_CLOEXEC),
// up to 32 at once, whatever the descriptor limit; where their second
// reading lags behind the walk, those copies fill the table, and the walk's
// own next open fails: "Error reading <path> (24)" and the entry is left
// out, under a limit the walk alone keeps well inside (one descriptor a
// level).  The fault library makes each read at an offset on another
// thread pause 20 ms, so the tag threads lag as on a slow disk.  Also a
// deep tree whose walk needs nearly every descriptor the limit allows, past
// the share the tags start with: they give theirs back to the walk.
TEST(Hostile, LargeFilesInFlightForTheirTagsLeaveTheWalkItsDescriptors) {
  if (underWrapper() || TREEPACK_SANITIZED)
    GTEST_SKIP() << "valgrind, and the sanitizers' checks of memory (through a pipe), need "
                    "descriptors themselves";
  struct Case {
    const char *what;
    int depth;     // folders t/a/z/z/..., each with large files
    int files;     // large files in each
    int maxFiles;  // the descriptor limit
    std::string leaf;
  } cases[] = {
      // the walk alone needs 8: 3 standard, the output, t, a, z, the file read
      {"wide", 1, 12, 16, "/a/z/leaf.txt"},
      // the walk alone needs about 46 at the bottom
      {"deep", 40, 1, 48, std::string(80, 'x')},
  };
  for (Case &c : cases) {
    TempDir tmp;
    std::string folder = "a";
    for (int level = 0; level < c.depth; ++level) {
      writeVariedFiles(tmp, folder, c.files, 70000);  // walked before the folder below
      if (level + 1 < c.depth) folder += "/z";        // after the files
    }
    if (c.depth == 1) {
      writeFile(tmp / "t/a/z/leaf.txt", "leaf\n");
    } else {
      c.leaf = "/" + folder + "/leaf.txt";
      writeFile(tmp / ("t" + c.leaf), "leaf\n");
    }
    RunOptions o = withFaults({{"FAULT_PREAD_PAUSE", "20000"}});
    o.maxFiles = c.maxFiles;
    RunResult r = runTool({"--index", "--sorted", "-s", tmp / "t"}, tmp.path(), o);
    if (r.status == 124) GTEST_SKIP() << "cannot set the descriptor limit here";
    EXPECT_EQ(r.status, 0) << c.what << r.out;
    EXPECT_EQ(r.out, "") << c.what;
    const std::vector<Item> items = readBack(tmp.path());
    EXPECT_TRUE(std::any_of(items.begin(), items.end(),
                            [&](const Item &item) { return item.name == c.leaf; }))
        << c.what << describe(items).substr(0, 500);
  }
}

// pack.cpp (openInTree), tagging.cpp: only the walk's own opens of the
// tree's entries are tried again once the large files in flight for their
// tags gave their descriptors back; the temporary file a file above 32 MiB
// is compressed into with --gzip (piecesRecord) is opened without that.
// Where the tags' second reading lags (the fault library pauses each read
// at an offset on another thread 20 ms, as on a slow disk), the copies
// handed over for the large files just before it fill the table, the open
// fails, and the file is stored uncompressed ("no room for its compressed
// form") under a limit where the same tree without --index, and the tool
// before the tags were read beside the walk, compress it; the run ends
// with status 0.  The limit is found first: the least under which the
// tree packs with --gzip alone with the file compressed.
TEST(Hostile, LargeFilesInFlightForTheirTagsLeaveTheCompressionItsTemporaryFile) {
  if (underWrapper() || TREEPACK_SANITIZED)
    GTEST_SKIP() << "valgrind, and the sanitizers' checks of memory (through a pipe), need "
                    "descriptors themselves";
  TempDir tmp;
  const auto varied = [](size_t size, int k) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + k) >> 3);
    return bytes;
  };
  // Walked first, so that the tags' share of the descriptors is taken
  // while few are open; ".gz" names are stored as they are, read in pieces.
  writeFile(tmp / "t/0first.gz", varied(70000, 0));
  std::string folder = "t/a";
  for (int level = 0; level < 30; ++level) folder += "/z";
  for (int k = 10; k < 22; ++k)
    writeFile(tmp / (folder + "/f" + std::to_string(k) + ".gz"), varied(70000, k));
  std::string big;
  while (big.size() < (33u << 20)) big += "compressible line of text\n";
  writeFile(tmp / (folder + "/zbig.txt"), big);
  const std::string plain = "no room for its compressed form";
  long limit = 0;
  for (long n = 20; n <= 80 && limit == 0; ++n) {
    RunOptions o;
    o.maxFiles = n;
    RunResult r = runTool({"--gzip", "--sorted", "-v", "-s", tmp / "t"}, tmp.path(), o);
    if (r.status == 124) GTEST_SKIP() << "cannot set the descriptor limit here";
    if (r.status == 0 && r.out.find("Error reading") == std::string::npos &&
        r.out.find(plain) == std::string::npos)
      limit = n;
  }
  ASSERT_NE(limit, 0) << "no limit up to 80 packs the tree compressed";
  for (long n = limit; n < limit + 3; ++n) {
    RunOptions o = withFaults({{"FAULT_PREAD_PAUSE", "20000"}});
    o.maxFiles = n;
    RunResult r = runTool({"--gzip", "--index", "--sorted", "-v", "-s", tmp / "t"}, tmp.path(), o);
    EXPECT_EQ(r.status, 0) << n << r.out;
    EXPECT_EQ(r.out.find(plain), std::string::npos)
        << "limit " << n << " (" << limit << " without --index): " << r.out;
  }
}

}  // namespace
