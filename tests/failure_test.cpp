// Failing reads and writes, injected on cue by the preloaded fault library:
// a file that cannot be read is reported and leaves no trace; an output that
// cannot be written ends the run with a message and a non-zero status.
#include <gtest/gtest.h>

#include "support/support.h"

namespace {

// The tree of every read case: "victim" of a given size between two others.
struct ReadCase {
  const char *what;
  size_t size;        // victim's size
  const char *after;  // bytes read before the fault
  const char *mode;   // "short" (the file seems to end, unchanged) or "eio"
  int err;            // number in the "Error reading" line: EIO for both
};

void PrintTo(const ReadCase &c, std::ostream *os) {
  *os << c.what;
}

class ReadFault : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadFault, FileIsReportedAndLeavesNoTrace) {
  const ReadCase &c = GetParam();
  TempDir tmp;
  const std::string t = tmp / "t";
  writeFile(t + "/before/a.txt", std::string(5000, 'a'));
  writeFile(t + "/victim", std::string(c.size, 'v'));
  writeFile(t + "/z/after.txt", "after");
  makeDirs(tmp / "clean");
  makeDirs(tmp / "faulty");

  // The same tree without the victim is the output to expect, in the hex
  // form and in the string form, which a thread of its own writes behind
  // the walk: there the record is taken out again also where part of it is
  // still being written.
  std::vector<Item> expected;
  for (const Item &item : expectedItems(t))
    if (item.name != "/victim") expected.push_back(item);
  for (const bool strings : {false, true}) {
    SCOPED_TRACE(strings ? "--strings" : "hex");
    std::vector<std::string> args = {"-v", "-s", t};
    if (strings) args.insert(args.begin(), "--strings");
    RunResult faulty = runTool(args, tmp / "faulty",
                               withFaults({{"FAULT_READ_FILE", "victim"},
                                           {"FAULT_READ_AFTER", c.after},
                                           {"FAULT_READ_MODE", c.mode}}));
    ASSERT_EQ(faulty.status, 0) << faulty.out;
    std::string line = "Cached /victim, size " + std::to_string(c.size) + "\nError reading " + t +
                       "/victim (" + std::to_string(c.err) + ")\n";
    EXPECT_NE(faulty.out.find(line), std::string::npos) << faulty.out;

    std::string want = strings ? formatStrings(expected) : formatImage(expected);
    std::string got = readFile(tmp / "faulty/filedata.c");
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << diffText(want, got);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadFault,
    testing::Values(ReadCase{"cannot be read at all", 100, "0", "eio", 5},
                    ReadCase{"error inside the first piece", 100, "50", "eio", 5},
                    ReadCase{"ends early inside the first piece", 100, "99", "short", 5},
                    ReadCase{"error after pieces were written", 3000000, "1500000", "eio", 5},
                    // larger than the output buffer: part of its record was already
                    // written to the file when it ends early, and is taken back out
                    ReadCase{"ends early after a flush", 3000000, "2999999", "short", 5},
                    ReadCase{"ends early at a piece boundary", 1048576, "786432", "short", 5},
                    ReadCase{"ends early at the end of the first piece", 200000, "65536", "short",
                             5}),
    [](const testing::TestParamInfo<ReadCase> &info) { return testName(info.param.what); });

TEST(WriteFault, FailedWritesAndCloseEndWithAnError) {
  struct Case {
    const char *what;
    std::map<std::string, std::string> env;
  };
  const Case cases[] = {
      {"first byte", {{"FAULT_WRITE_AFTER", "0"}}},
      {"middle", {{"FAULT_WRITE_AFTER", "1500000"}}},
      {"last byte", {{"FAULT_WRITE_AFTER", "LAST"}}},
      {"close", {{"FAULT_CLOSE", "1"}}},
      {"rename into place", {{"FAULT_RENAME", "1"}}},
  };
  TempDir tmp;
  const std::string t = tmp / "t";
  writeFile(t + "/big", std::string(1000000, 'b'));
  writeFile(t + "/sub/small", "s");
  // The hex form, its buffer written in turn, and the string form, written
  // behind by a thread of its own from a ring of buffers (its output, about
  // 1 MB, a few buffers long): a write that fails there is the run's error
  // all the same, wherever it falls.
  for (const bool strings : {false, true}) {
    std::vector<std::string> args = {"-s", t};
    if (strings) args.insert(args.begin(), "--strings");
    ASSERT_EQ(runTool(args, tmp.path()).status, 0);
    const size_t full = readFile(tmp / "filedata.c").size();
    for (Case c : cases) {
      const std::string what = std::string(c.what) + (strings ? ", --strings" : "");
      if (c.env.count("FAULT_WRITE_AFTER") && c.env["FAULT_WRITE_AFTER"] == "LAST")
        c.env["FAULT_WRITE_AFTER"] = std::to_string(full - 1);
      if (strings && c.env.count("FAULT_WRITE_AFTER") && c.env["FAULT_WRITE_AFTER"] == "1500000")
        c.env["FAULT_WRITE_AFTER"] = std::to_string(full / 2);
      writeFile(tmp / "filedata.c", "previous");
      RunResult r = runTool(args, tmp.path(), withFaults(c.env));
      EXPECT_EQ(r.status, 1) << what;
      std::string reason =
          c.env.count("FAULT_WRITE_AFTER") ? "No space left on device" : "Input/output error";
      EXPECT_EQ(r.out, "Error writing filedata.c: " + reason + "\n") << what;
      // The previous output survives whole, and no temporary file is left.
      EXPECT_EQ(readFile(tmp / "filedata.c"), "previous") << what;
      EXPECT_EQ(leftovers(tmp.path()), "") << what;
    }
  }
}

TEST(WriteFault, FullDeviceBehindTheOutputName) {
  TempDir tmp;
  writeFile(tmp / "t/a.txt", "a");
  // Several buffers of the string form: its thread's first write fails.
  writeFile(tmp / "t/big", std::string(3000000, 'b'));
  ASSERT_EQ(symlink("/dev/full", (tmp / "filedata.c").c_str()), 0);
  for (const bool strings : {false, true}) {
    std::vector<std::string> args = {"-s", tmp / "t"};
    if (strings) args.insert(args.begin(), "--strings");
    RunResult r = runTool(args, tmp.path());
    EXPECT_EQ(r.status, 1) << strings;
    EXPECT_EQ(r.out, "Error writing filedata.c: No space left on device\n") << strings;
    EXPECT_TRUE(exists(tmp / "filedata.c")) << strings;  // the link is not the tool's to remove
  }
  // The partition, written through in place as it is to a device, whole at
  // the end (it cannot be written at an offset nor read back there).
  ASSERT_EQ(symlink("/dev/full", (tmp / "part.bin").c_str()), 0);
  RunResult r = runTool({"--binary", "part.bin", "-s", tmp / "t"}, tmp.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error writing part.bin: No space left on device\n");
}

}  // namespace
