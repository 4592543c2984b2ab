// Putting the outputs in place: two runs at once in one folder leave one
// run's image and dependency file, never one's image beside the other's
// list; a file-size limit ends a run with the write error, as a full disk
// does, not with a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "support/support.h"

namespace {

TEST(PutInPlace, TwoRunsAtOnceLeaveOneRunsPair) {
  TempDir tmp;
  writeFile(tmp / "one/a.txt", "from the first tree");
  writeFile(tmp / "two/b.txt", "from the second tree");
  writeFile(tmp / "two/sub/c.txt", "c");
  const std::string trees[2] = {tmp / "one", tmp / "two"};
  // Each tree's pair, packed alone.
  std::string image[2], deps[2];
  for (int i = 0; i < 2; ++i) {
    RunResult r = runTool({"--depfile", "dep.d", "-s", trees[i]}, tmp.path());
    ASSERT_EQ(r.status, 0) << r.out;
    image[i] = readFile(tmp / "filedata.c");
    deps[i] = readFile(tmp / "dep.d");
  }
  ASSERT_NE(image[0], image[1]);
  ASSERT_NE(deps[0], deps[1]);
  // The fault library pauses the first run between its two renames, where
  // without the lock the second run's pair would fall.
  std::string both;
  for (int i = 0; i < 2; ++i)
    both += std::string(i == 0 ? "FAULT_RENAME_PAUSE=10000 " : "") + "'" + toolPath() +
            "' --depfile dep.d -s '" + trees[i] + "' & p" + std::to_string(i) + "=$!; ";
  both += "wait $p0; s0=$?; wait $p1; echo $s0 $?";
  const RunOptions paused = withFaults({});
  const auto start = std::chrono::steady_clock::now();
  int pairs = 0;
  for (; pairs < 100 && std::chrono::steady_clock::now() - start < std::chrono::seconds(30);
       ++pairs) {
    RunResult r = runCommand({"/bin/sh", "-c", both}, tmp.path(), paused);
    ASSERT_EQ(r.out, "0 0\n") << r.err;
    const std::string left = readFile(tmp / "filedata.c"), list = readFile(tmp / "dep.d");
    const bool first = left == image[0] && list == deps[0];
    const bool second = left == image[1] && list == deps[1];
    ASSERT_TRUE(first || second) << "after " << pairs + 1
                                 << " pairs of runs, the image and the dependency file are not "
                                    "one run's:\n"
                                 << list;
  }
  EXPECT_GE(pairs, 10);
  EXPECT_EQ(leftovers(tmp.path()), "");
}

// A run killed while it holds the lock holds it no longer: the next run in
// that folder does not wait for it.
TEST(PutInPlace, KilledRunReleasesTheLock) {
  TempDir tmp;
  writeFile(tmp / "t/a.txt", "a");
  const std::string tool = "'" + toolPath() + "' --depfile dep.d -s '" + (tmp / "t") + "'";
  RunResult r = runCommand({"/bin/sh", "-c",
                            "FAULT_RENAME_PAUSE=30000000 " + tool +
                                " & p=$!; sleep 0.5; kill -KILL $p; wait $p; echo killed $?; "
                                "timeout 20 " +
                                tool + "; echo $?"},
                           tmp.path(), withFaults({}));
  EXPECT_EQ(r.out, "killed 137\n0\n") << r.err;
  EXPECT_NE(readFile(tmp / "filedata.c").find("a.txt"), std::string::npos);
}

/// Holds the lock a run takes on the folder `dir`, as a build script run
/// under "flock <dir>" does, while it lives.
class FolderLock {
 public:
  explicit FolderLock(const std::string &dir)
      : fd_(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(flock(fd_, LOCK_EX), 0);
  }
  ~FolderLock() { close(fd_); }
  FolderLock(const FolderLock &) = delete;
  FolderLock &operator=(const FolderLock &) = delete;

 private:
  int fd_;
};

// A lock on the folder held by something other than a run (here the test,
// as "flock . make" would hold it for a run it starts) keeps the run
// waiting only a moment: it puts its pair in place without the lock rather
// than wait forever.
TEST(PutInPlace, LockHeldByAnotherProgramDelaysTheRunOnly) {
  TempDir tmp;
  writeFile(tmp / "t/a.txt", "a");
  FolderLock held(tmp.path());
  RunResult r = runCommand(
      {"/bin/sh", "-c",
       "timeout 30 '" + toolPath() + "' --depfile dep.d -s '" + (tmp / "t") + "'; echo $?"},
      tmp.path());
  EXPECT_EQ(r.out, "0\n") << r.err;
  EXPECT_NE(readFile(tmp / "filedata.c").find("a.txt"), std::string::npos);
  EXPECT_NE(readFile(tmp / "dep.d").find("a.txt"), std::string::npos);
}

// A signal that ends a run while it waits for the lock, its outputs
// written and named beside their places, leaves none of them: with --asm
// and --depfile that is three files.
TEST(PutInPlace, SignalWhileWaitingForTheLockLeavesNoTemporaryFile) {
  TempDir tmp;
  writeFile(tmp / "t/a.txt", "a");
  FolderLock held(tmp.path());
  RunResult r = runCommand(
      {"/bin/sh", "-c",
       "'" + toolPath() + "' --asm --depfile dep.d -s '" + (tmp / "t") +
           "' & p=$!; i=0; until ls -A | grep -q '^[.]dep[.]d[.]' || [ $i = 1000 ]; do sleep "
           "0.001; i=$((i+1)); done; kill -TERM $p; wait $p; echo $?"},
      tmp.path());
  EXPECT_EQ(r.out, "143\n") << r.err;
  std::string names;
  for (const std::string &name : listNames(tmp.path()))
    if (name != "t" && name != "." && name != "..") names += name + "\n";
  EXPECT_EQ(names, "");
}

// Where the lock cannot be had, the pair is put in place as before: a
// folder that can be written but not read, and one that can be read but
// not written, where both outputs are links written through to files
// elsewhere.
TEST(PutInPlace, FoldersWithoutTheLockOrAnyNewFileStillTakeThePair) {
  TempDir tmp;
  writeFile(tmp / "t/a.txt", "a");
  const std::string unreadable = tmp / "unreadable", readOnly = tmp / "read-only";
  makeDirs(unreadable);
  makeDirs(readOnly);
  writeFile(tmp / "elsewhere/image.c", "previous");
  writeFile(tmp / "elsewhere/dep.d", "previous");
  ASSERT_EQ(symlink((tmp / "elsewhere/image.c").c_str(), (readOnly + "/filedata.c").c_str()), 0);
  ASSERT_EQ(symlink((tmp / "elsewhere/dep.d").c_str(), (readOnly + "/dep.d").c_str()), 0);
  if (getuid() == 0) {
    ASSERT_EQ(chown(unreadable.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((tmp / "elsewhere").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((tmp / "elsewhere/image.c").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((tmp / "elsewhere/dep.d").c_str(), 65534, 65534), 0);
  }
  chmod(unreadable.c_str(), 0333);
  chmod(readOnly.c_str(), 0555);
  for (const std::string &dir : {unreadable, readOnly}) {
    RunResult r = runTool({"--depfile", "dep.d", "-s", tmp / "t"}, dir, unprivileged());
    EXPECT_EQ(r.status, 0) << dir << ": " << r.out;
  }
  chmod(unreadable.c_str(), 0755);
  EXPECT_NE(readFile(unreadable + "/filedata.c").find("a.txt"), std::string::npos);
  EXPECT_NE(readFile(unreadable + "/dep.d").find("a.txt"), std::string::npos);
  EXPECT_NE(readFile(tmp / "elsewhere/image.c").find("a.txt"), std::string::npos);
  EXPECT_NE(readFile(tmp / "elsewhere/dep.d").find("a.txt"), std::string::npos);
}

// Under a limit on the size of a file (ulimit -f), the write beyond it
// fails as a write to a full disk does: the write error, status 1, the
// previous image kept, nothing left; with the output written where it has
// no name and, as on a file system without O_TMPFILE, to a named
// temporary file.
TEST(PutInPlace, FileSizeLimitIsAWriteError) {
  TempDir tmp;
  // The hex form; the string form, whose writes a thread of its own makes
  // (from 1 MB of text: past the limit in a later buffer than the first);
  // the partition, streamed to its file.
  const struct {
    std::vector<std::string> args;
    const char *name;
    size_t size;  // of the file "big"
  } forms[] = {
      {{}, "filedata.c", 100000},
      {{"--strings"}, "filedata.c", 1000000},
      {{"--binary", "part.bin"}, "part.bin", 100000},
  };
  for (const auto &form : forms) {
    writeFile(tmp / "t/big", std::string(form.size, 'b'));
    const std::string name = form.name;
    for (bool tmpfile : {true, false}) {
      for (bool previous : {true, false}) {
        const std::string what = (form.args.empty() ? "hex, " : form.args[0] + ", ") +
                                 (tmpfile ? "" : "named temporary, ") +
                                 (previous ? "previous image" : "none");
        if (previous)
          writeFile(tmp / name, "previous");
        else
          unlink((tmp / name).c_str());
        RunOptions limited =
            withFaults(tmpfile ? std::map<std::string, std::string>{}
                               : std::map<std::string, std::string>{{"FAULT_NO_TMPFILE", "1"}});
        limited.maxFileSize = 20 * 1024;  // ulimit -f 20
        std::vector<std::string> args = form.args;
        args.insert(args.end(), {"--depfile", "dep.d", "-s", tmp / "t"});
        RunResult r = runTool(args, tmp.path(), limited);
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(r.out, "Error writing " + name + ": File too large\n") << what;
        if (previous)
          EXPECT_EQ(readFile(tmp / name), "previous") << what;
        else
          EXPECT_FALSE(exists(tmp / name)) << what;
        EXPECT_FALSE(exists(tmp / "dep.d")) << what;
        EXPECT_EQ(leftovers(tmp.path()), "") << what;
        std::string names;  // the partition's temporary files too
        for (const std::string &entry : listNames(tmp.path()))
          if (entry[0] == '.' && entry != "." && entry != "..") names += entry + "\n";
        EXPECT_EQ(names, "") << what;
      }
    }
  }
}

// The same where only the dependency file is beyond the limit (long paths of
// empty files, with the partition image, which is smaller than its list):
// its write error, and neither file replaced.
TEST(PutInPlace, FileSizeLimitOnTheDependencyFileIsAWriteError) {
  TempDir tmp;
  const std::string folder = tmp / ("t/" + std::string(200, 'd'));
  for (int i = 0; i < 30; ++i)
    writeFile(folder + "/" + std::string(200, 'f') + std::to_string(i), "");
  writeFile(tmp / "image.bin", "previous");
  writeFile(tmp / "dep.d", "previous");
  RunOptions limited;
  limited.maxFileSize = 20 * 1024;  // ulimit -f 20
  RunResult r = runTool({"--binary", "image.bin", "--depfile", "dep.d", "-s", tmp / "t"},
                        tmp.path(), limited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error writing dep.d: File too large\n");
  EXPECT_EQ(readFile(tmp / "image.bin"), "previous");
  EXPECT_EQ(readFile(tmp / "dep.d"), "previous");
  std::string names;
  for (const std::string &name : listNames(tmp.path()))
    if (name[0] == '.' && name != "." && name != "..") names += name + "\n";
  EXPECT_EQ(names, "");
}

// SIGXFSZ is the file-size limit's, and ignored: one that no write caused
// ends nothing.
TEST(PutInPlace, StraySigxfszEndsNothing) {
  TempDir tmp;
  const std::string t = tmp / "t";
  writeFile(t + "/big", std::string(2000000, 'b'));
  RunResult r = runTool(
      {"-s", t}, tmp.path(),
      withFaults({{"FAULT_SIGNAL", std::to_string(SIGXFSZ)}, {"FAULT_SIGNAL_AFTER", "1500000"}}));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(readFile(tmp / "filedata.c") == expectedText(t));
}

}  // namespace
