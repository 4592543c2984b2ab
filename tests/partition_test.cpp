// The partition image (--binary): its image and index are byte for byte the
// ones the C form holds as the compiler reads them, its head says what
// doc/format.md says, its digest checks with sha256sum, it is the same on
// every run, and every refusal comes before anything is written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>

#include "forms_support.h"
#include "support/support.h"

namespace {

uint32_t be32(const std::string &s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

size_t roundUp4(size_t n) {
  return (n + 3) / 4 * 4;
}

TEST(Partition, HoldsTheCFormsBytesUnderAHeadAndADigest) {
  TempDir tmp;
  const std::string t = tmp / "t";
  makeFormsTree(t);
  makeDirs(tmp / "p");
  RunResult r = runTool({"--binary", "part.bin", "--generation", "42", "-s", t}, tmp / "p");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  const std::string part = readFile(tmp / "p/part.bin");
  ASSERT_GE(part.size(), 64u);

  // The C forms of the same tree, sorted (as a partition always is), with
  // the index (which a partition always carries).
  for (const char *form : {"--sorted", "--strings"}) {
    SCOPED_TRACE(form);
    const std::string dir = tmp / (std::string("c") + form);
    makeDirs(dir);
    ASSERT_EQ(runTool({form, "--sorted", "--index", "-s", t}, dir).status, 0);
    const CFormBytes c = cFormBytes(dir, true);
    ASSERT_FALSE(c.image.empty());

    EXPECT_EQ(part.substr(0, 4), "TPPT");
    EXPECT_EQ(be32(part, 4), 0x00010000u) << "version 1, flags 0";
    EXPECT_EQ(be32(part, 8), 42u) << "generation";
    EXPECT_EQ(be32(part, 12), 32u) << "the head's length";
    const size_t i = be32(part, 16), x = be32(part, 20);
    EXPECT_EQ(part.substr(24, 8), std::string(8, '\0'));
    EXPECT_EQ(i, c.image.size());
    EXPECT_EQ(x, c.index.size());
    const size_t p = roundUp4(32 + i), d = roundUp4(p + x);
    ASSERT_EQ(part.size(), d + 32);
    EXPECT_TRUE(part.substr(32, i) == c.image) << "the image's bytes";
    EXPECT_EQ(part.substr(32 + i, p - 32 - i), std::string(p - 32 - i, '\0'));
    EXPECT_TRUE(part.substr(p, x) == c.index) << "the index's bytes";
    EXPECT_EQ(part.substr(p + x, d - p - x), std::string(d - p - x, '\0'));

    // The digest, as sha256sum computes it over the D bytes before it.
    std::string hex;
    for (size_t k = d; k < d + 32; ++k) {
      static const char digits[] = "0123456789abcdef";
      hex += digits[static_cast<unsigned char>(part[k]) >> 4];
      hex += digits[static_cast<unsigned char>(part[k]) & 15];
    }
    EXPECT_EQ(shell("head -c " + std::to_string(d) + " p/part.bin | sha256sum", tmp.path()),
              hex + "  -\n");
  }
}

// The digest of partitions whose bytes end at every place in a block of 64
// and run over the read-back's pieces of 1 MiB, as sha256sum computes it.
TEST(Partition, TheDigestOfLargePartitionsIsSha256sums) {
  TempDir tmp;
  for (const size_t size : {size_t{0}, size_t{1}, size_t{55}, size_t{56}, size_t{64},
                            size_t{(1 << 20) - 33}, size_t{(3 << 20) + 21}}) {
    SCOPED_TRACE(size);
    const std::string t = tmp / ("t" + std::to_string(size));
    std::string bytes(size, '\0');
    for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>((k * 2654435761U) >> 13);
    writeFile(t + "/f.bin", bytes);
    ASSERT_EQ(runTool({"--binary", "part.bin", "-s", t}, tmp.path()).status, 0);
    const std::string part = readFile(tmp / "part.bin");
    ASSERT_GE(part.size(), 32u);
    std::string hex;
    for (size_t k = part.size() - 32; k < part.size(); ++k) {
      static const char digits[] = "0123456789abcdef";
      hex += digits[static_cast<unsigned char>(part[k]) >> 4];
      hex += digits[static_cast<unsigned char>(part[k]) & 15];
    }
    EXPECT_EQ(
        shell("head -c " + std::to_string(part.size() - 32) + " part.bin | sha256sum", tmp.path()),
        hex + "  -\n");
  }
}

TEST(Partition, TheSameTreeGivesTheSameBytesAndTheGenerationItsHead) {
  TempDir tmp;
  const std::string t = tmp / "t";
  makeFormsTree(t);
  const struct {
    std::vector<std::string> args;
    uint32_t generation;
  } cases[] = {
      {{}, 0},
      {{"--generation", "0"}, 0},
      {{"--generation", "7"}, 7},
      {{"--generation", "4294967295"}, 4294967295u},
      {{"--generation", "1", "--generation", "0009"}, 9},
  };
  int n = 0;
  for (const auto &c : cases) {
    std::vector<std::string> args = {"--binary", "part.bin"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-s", t});
    const PackedTwice two = [&] {
      PackedTwice p;
      for (int k = 0; k < 2; ++k) {
        const std::string dir = tmp / ("run" + std::to_string(n++));
        makeDirs(dir);
        RunResult r = runTool(args, dir);
        EXPECT_EQ(r.status, 0) << r.out;
        (k == 0 ? p.firstImage : p.secondImage) = readFile(dir + "/part.bin");
      }
      return p;
    }();
    EXPECT_TRUE(two.firstImage == two.secondImage) << c.generation;
    ASSERT_GE(two.firstImage.size(), 12u);
    EXPECT_EQ(be32(two.firstImage, 8), c.generation);
  }
}

/// Runs the tool with `args` in `dir` writing the partition through the
/// FIFO `dir`/fifo, which a reader copies to `dir`/copy; the copy's bytes.
/// Through a FIFO the tool cannot write at an offset nor read back, so it
/// holds the image in memory and writes the file whole at the end.
std::string throughFifo(std::vector<std::string> args, const std::string &dir) {
  if (mkfifo((dir + "/fifo").c_str(), 0644) != 0) return "no FIFO";
  std::string command = "cat fifo > copy & '" + toolPath() + "' --binary fifo";
  for (const std::string &arg : args) command += " '" + arg + "'";
  RunResult r = runCommand({"/bin/sh", "-c", command + " && wait"}, dir);
  EXPECT_EQ(r.status, 0) << r.out;
  return readFile(dir + "/copy");
}

// A partition written to a regular file is streamed (the head's lengths
// written over at the end, the digest taken over the file as read back); it
// is byte for byte what the image held in memory gives, through a FIFO: on
// trees several of the output's buffers long, with and without a
// generation, and through a link to a regular file, written in place.
TEST(Partition, StreamedToAFileAsHeldInMemory) {
  TempDir tmp;
  const std::string t = tmp / "t";
  makeFormsTree(t);
  std::string big;
  for (size_t i = 0; i < 3000000; ++i) big += static_cast<char>((i * 7919 + i / 251) & 0xFF);
  writeFile(t + "/big/random.bin", big);
  writeFile(t + "/big/after.txt", "after");
  const std::vector<std::string> cases[] = {
      {},
      {"--generation", "4294967295"},
      {"--generation", "12", "--exclude", "big/"},
  };
  int n = 0;
  for (const auto &options : cases) {
    const std::string dir = tmp / ("run" + std::to_string(n++));
    SCOPED_TRACE(dir);
    makeDirs(dir);
    std::vector<std::string> args = options;
    args.insert(args.end(), {"-s", t});
    const std::string whole = throughFifo(args, dir);
    ASSERT_GE(whole.size(), 64u);

    std::vector<std::string> toFile = {"--binary", "part.bin"};
    toFile.insert(toFile.end(), args.begin(), args.end());
    RunResult r = runTool(toFile, dir);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(readFile(dir + "/part.bin") == whole);

    // In place, through a link to a regular file.
    writeFile(dir + "/target.bin", "an older and longer partition than any of these");
    ASSERT_EQ(symlink("target.bin", (dir + "/link.bin").c_str()), 0);
    toFile[1] = "link.bin";
    r = runTool(toFile, dir);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(readFile(dir + "/target.bin") == whole);
  }
}

// A file that changes while it is read, or fails, after parts of its
// record were written to the partition's file: taken out again and read
// anew (or left out), so the partition streamed to its file is what a clean
// run on the tree as it ends up gives.
TEST(Partition, AFileThatChangesWhileReadIsTakenOutOfTheStream) {
  const struct {
    const char *mode;
    bool packed;  // the victim is in the partition (as rewritten), else left out
  } cases[] = {{"rewrite", true}, {"eio", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir tmp;
    const std::string t = tmp / "t";
    writeFile(t + "/a/before.txt", std::string(5000, 'a'));
    writeFile(t + "/victim", std::string(3000000, 'v'));
    writeFile(t + "/z/after.txt", "after");
    makeDirs(tmp / "faulty");
    const std::map<std::string, std::string> faults = {{"FAULT_READ_FILE", "victim"},
                                                       {"FAULT_READ_AFTER", "1500000"},
                                                       {"FAULT_READ_MODE", c.mode}};
    RunResult r = runTool({"--binary", "part.bin", "-s", t}, tmp / "faulty", withFaults(faults));
    ASSERT_EQ(r.status, 0) << r.out;
    if (!c.packed) {
      EXPECT_EQ(r.out, "Error reading " + t + "/victim (5)\n");
      ASSERT_EQ(unlink((t + "/victim").c_str()), 0);
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(readFile(t + "/victim"), std::string(3001000, 'R'));
    }
    const std::string got = readFile(tmp / "faulty/part.bin");
    makeDirs(tmp / "clean");
    ASSERT_EQ(runTool({"--binary", "part.bin", "-s", t}, tmp / "clean").status, 0);
    EXPECT_TRUE(got == readFile(tmp / "clean/part.bin"));
    EXPECT_EQ(got.find(std::string(3000000, 'v')), std::string::npos)
        << "no trace of the first read";
    if (c.packed) {
      EXPECT_NE(got.find(std::string(3001000, 'R')), std::string::npos);
    }
  }
}

TEST(Partition, RefusesBeforeWritingAnything) {
  TempDir tmp;
  const std::string t = tmp / "t";
  makeFormsTree(t);
  const struct {
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
      {{"--binary", "part.bin", "--generation", "abc"}, "--generation abc: a generation is"},
      {{"--binary", "part.bin", "--generation", "-1"}, "--generation -1: a generation is"},
      {{"--binary", "part.bin", "--generation", "+1"}, "--generation +1: a generation is"},
      {{"--binary", "part.bin", "--generation", ""}, "--generation : a generation is"},
      {{"--binary", "part.bin", "--generation", "0x10"}, "--generation 0x10: a generation is"},
      {{"--binary", "part.bin", "--generation", "1e3"}, "--generation 1e3: a generation is"},
      {{"--binary", "part.bin", "--generation", "4294967296"}, "--generation 4294967296: a"},
      {{"--binary", "part.bin", "--generation", "99999999999"}, "--generation 99999999999: a"},
      {{"--generation", "5"}, "Cannot use --generation 5: a generation numbers a partition"},
      {{"--binary", ""}, "Cannot use --binary \"\": the partition image needs a file name"},
      {{"--binary", "part.bin", "--strings"}, "Cannot use --binary part.bin: a partition image"},
      {{"--binary", "part.bin", "--const"}, "Cannot use --binary part.bin: a partition image"},
      {{"--binary", "part.bin", "--section", ".x"}, "Cannot use --binary part.bin: a partition"},
      {{"--binary", "part.bin", "--align", "4"}, "Cannot use --binary part.bin: a partition"},
      {{"--binary", "part.bin", "--asm"}, "Cannot use --binary part.bin: a partition image"},
      {{"--binary", "no/such/dir/part.bin"}, "Cannot create no/such/dir/part.bin: No such file"},
      {{"--binary", "part.bin", "--depfile", "no/such/part.d"}, "Cannot create no/such/part.d"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.says);
    const std::string dir = tmp / "run";
    makeDirs(dir);
    writeFile(dir + "/part.bin", "the old image");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-s", t});
    RunResult r = runTool(args, dir);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
    EXPECT_EQ(readFile(dir + "/part.bin"), "the old image");
    EXPECT_EQ(entries(dir), std::vector<std::string>{"part.bin"}) << "nothing else written";
    runCommand({"/bin/rm", "-rf", dir}, tmp.path());
  }
}

TEST(Partition, TheDependencyFileNamesThePartition) {
  TempDir tmp;
  const std::string t = tmp / "t";
  makeFormsTree(t);
  makeDirs(tmp / "out");
  RunResult r = runTool({"--binary", "out/site.bin", "--depfile", "site.d", "-s", t}, tmp.path());
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string deps = readFile(tmp / "site.d");
  EXPECT_EQ(deps.compare(0, 13, "out/site.bin:"), 0) << deps;
  EXPECT_NE(deps.find(t + "/index.html"), std::string::npos) << deps;
  EXPECT_FALSE(exists(tmp / "filedata.c"));
}

}  // namespace
