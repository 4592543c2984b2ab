// --gzip on a pool of threads: one thread and eight give the same image,
// the same lines and the same dependency file, on random trees and where
// reads, writes and allocations fail.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "support/random_tree.h"
#include "support/support.h"

namespace {

bool haveGzip() {
  TempDir tmp;
  makeDirs(tmp / "t");
  return runTool({"--gzip", "-s", tmp / "t"}, tmp.path()).status == 0;
}

/// Runs `args` with --jobs 1 and with --jobs 8 and expects the same status,
/// lines, image and dependency file.
/// `prepare` (re)makes the tree before each run, as a fault may change it.
void expectSameWithOneAndEight(
    const std::string &dir, std::vector<std::string> args, const RunOptions &options,
    const std::string &what, const std::function<void()> &prepare = [] {}) {
  std::string image[2], deps[2];
  RunResult result[2];
  const char *jobs[2] = {"1", "8"};
  for (int i = 0; i < 2; ++i) {
    const std::string cwd = dir + "/jobs" + jobs[i];
    makeDirs(cwd);
    std::vector<std::string> withJobs = args;
    withJobs.insert(withJobs.begin(), {"--jobs", jobs[i], "--depfile", dir + "/deps.d"});
    prepare();
    result[i] = runTool(withJobs, cwd, options);
    if (exists(cwd + "/filedata.c")) image[i] = readFile(cwd + "/filedata.c");
    if (exists(dir + "/deps.d")) deps[i] = readFile(dir + "/deps.d");
    unlink((dir + "/deps.d").c_str());
  }
  EXPECT_EQ(result[0].status, result[1].status) << what;
  EXPECT_EQ(result[0].out, result[1].out) << what;
  EXPECT_TRUE(image[0] == image[1]) << what << "\n" << diffText(image[0], image[1]);
  EXPECT_EQ(deps[0], deps[1]) << what;
}

TEST(GzipJobs, RandomTreesGiveTheSameImageWithOneThreadAndEight) {
  if (!haveGzip()) GTEST_SKIP() << "this treepack was built without libdeflate";
  for (uint32_t seed = 1; seed <= 16; ++seed) {
    TempDir tmp;
    const std::string root = tmp / "root";
    mkdir(root.c_str(), 0755);
    // Half the trees of random bytes (stored as they are), half of words.
    TreeMaker(seed, seed % 2 == 0).fill(root, 0);
    for (const char *form : {"--const", "--strings"}) {
      expectSameWithOneAndEight(tmp.path(), {"-v", "--gzip", "--index", form, "-s", root}, {},
                                "seed " + std::to_string(seed) + " " + form);
    }
  }
}

TEST(GzipJobs, FailuresAreTheSameWithOneThreadAndEight) {
  if (!haveGzip()) GTEST_SKIP() << "this treepack was built without libdeflate";
  struct Case {
    const char *what;
    std::map<std::string, std::string> env;
    bool allocation;  // the allocation fault library rather than the other
  } cases[] = {
      {"read error",
       {{"FAULT_READ_FILE", "victim"}, {"FAULT_READ_AFTER", "50"}, {"FAULT_READ_MODE", "eio"}},
       false},
      {"ends early",
       {{"FAULT_READ_FILE", "victim"}, {"FAULT_READ_AFTER", "99"}, {"FAULT_READ_MODE", "short"}},
       false},
      {"rewritten while read",
       {{"FAULT_READ_FILE", "victim"}, {"FAULT_READ_AFTER", "100"}, {"FAULT_READ_MODE", "rewrite"}},
       false},
      {"rewritten twice",
       {{"FAULT_READ_FILE", "victim"},
        {"FAULT_READ_AFTER", "100"},
        {"FAULT_READ_MODE", "rewrite"},
        {"FAULT_READ_TIMES", "2"}},
       false},
      {"renamed over", {{"FAULT_REPLACE", "victim"}}, false},
      {"removed", {{"FAULT_REMOVE", "victim"}}, false},
      {"write fails", {{"FAULT_WRITE_AFTER", "300000"}}, false},
      {"close fails", {{"FAULT_CLOSE", "1"}}, false},
      {"a signal", {{"FAULT_SIGNAL", "15"}, {"FAULT_SIGNAL_AFTER", "300000"}}, false},
      {"compressor's memory",
       {{"FAULT_MALLOC_MIN", "8000000"}, {"FAULT_MALLOC_MAX", "10000000"}},
       true},
      {"a file's buffer", {{"FAULT_MALLOC_SIZE", "100000"}}, true},
  };
  TempDir tmp;
  const std::string t = tmp / "t";
  std::string text;
  while (text.size() < 100000) text += "<p>line " + std::to_string(text.size()) + "</p>\n";
  text.resize(100000);
  auto makeTree = [&] {
    for (int i = 0; i < 12; ++i)
      writeFile(t + "/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".html",
                text.substr(0, 1000 * (i + 1) * (i + 1)));
    writeFile(t + "/d1/victim", text);
    writeFile(t + "/big.html", text + text + text + text + text);
  };
  for (const Case &c : cases) {
    if (c.allocation && !allocatorCanFail()) continue;
    TempDir dir;
    expectSameWithOneAndEight(dir.path(), {"-v", "--gzip", "--index", "-s", t},
                              c.allocation ? withAllocFault(c.env) : withFaults(c.env), c.what,
                              makeTree);
  }
}

// A signal sent to the process while files are in flight on the pool is
// handled as in one thread: the run ends with it, the previous image stays
// and no temporary file is left.
TEST(GzipJobs, SignalToTheProcessWhileFilesAreInFlight) {
  if (!haveGzip()) GTEST_SKIP() << "this treepack was built without libdeflate";
  TempDir tmp;
  std::string text;
  while (text.size() < (1u << 20)) text += "<p>line " + std::to_string(text.size()) + "</p>\n";
  for (int i = 0; i < 40; ++i)
    writeFile(tmp / ("t/f" + std::to_string(i) + ".html"), text + std::to_string(i));
  writeFile(tmp / "filedata.c", "previous");
  const std::string run = "'" + toolPath() + "' --gzip --jobs 2 -s '" + (tmp / "t") + "'";
  RunResult r = runCommand(
      {"/bin/sh", "-c", run + " & pid=$!; sleep 0.5; kill -TERM $pid; wait $pid; echo $?"},
      tmp.path());
  EXPECT_EQ(r.out, "143\n");
  EXPECT_EQ(readFile(tmp / "filedata.c"), "previous");
  EXPECT_EQ(leftovers(tmp.path()), "");
}

}  // namespace
