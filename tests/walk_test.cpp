// The walk: how the root is spelled, unusual entries (links, special files,
// huge files, unreadable and unenterable directories), long paths, and the
// errors that must stop a run before it touches "filedata.c".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <sstream>
#include <thread>

#include "fd.h"
#include "pool.h"
#include "readahead.h"
#include "support/support.h"

namespace {

// Every spelling of one root gives the stored names of its canonical form.
TEST(Walk, RootSpellingsGiveTheCanonicalNames) {
  TempDir tmp;
  writeFile(tmp / "srv/site/index.html", "hello");
  writeFile(tmp / "srv/site/img/a.gif", "GIF");
  ASSERT_EQ(symlink((tmp / "srv/site").c_str(), (tmp / "link").c_str()), 0);
  makeDirs(tmp / "other/dir");
  const std::string canon = tmp / "srv/site";
  struct Case {
    std::string cwd, root;
    bool slash;  // names without the leading "/"
  } cases[] = {
      {tmp.path(), canon, false},
      {tmp.path(), canon + "/", true},
      {tmp.path(), "srv/site", false},
      {tmp / "srv", "./site/", true},
      {tmp / "other/dir", "../../srv/site", false},
      {tmp.path(), tmp.path() + "//srv//site", false},
      {tmp.path(), tmp.path() + "/srv/./site/img/../../site", false},
      {tmp.path(), "link", false},
      {tmp.path(), "link/", true},
  };
  const std::vector<Item> withSlash = expectedItems(canon);
  const std::vector<Item> noSlash = expectedItems(canon, canon.size() + 1);
  for (const Case &c : cases) {
    RunResult r = runTool({"-s", c.root}, c.cwd);
    ASSERT_EQ(r.status, 0) << c.root << ": " << r.out;
    std::string expected = formatImage(c.slash ? noSlash : withSlash);
    std::string actual = readFile(c.cwd + "/filedata.c");
    EXPECT_TRUE(actual == expected) << c.root << "\n" << diffText(expected, actual);
  }
}

TEST(Walk, FileSystemRootGivesNamesWithoutLeadingSlash) {
  // Packing "/" itself is too much for a test; "/" as the root only differs
  // in that no second "/" is added, which a root ending in "/" shares.
  TempDir tmp;
  writeFile(tmp / "t/f", "1");
  ASSERT_EQ(runTool({"-v", "-s", tmp / "t/"}, tmp.path()).out, "Cached f, size 1\n");
}

TEST(Walk, DotDirectoriesSkippedDotFilesPacked) {
  TempDir tmp;
  writeFile(tmp / "t/.config", "c");
  writeFile(tmp / "t/.git/HEAD", "ref");
  writeFile(tmp / "t/sub/..hidden/x", "x");
  writeFile(tmp / "t/sub/.keep", "");
  ASSERT_EQ(runTool({"-s", tmp / "t"}, tmp.path()).status, 0);
  std::vector<Item> actual = readBack(tmp.path());
  std::vector<Item> expected = expectedItems(tmp / "t");
  EXPECT_EQ(actual, expected) << describe(actual);
  size_t records = 0;
  for (const Item &item : actual) records += item.end ? 0 : 1;
  EXPECT_EQ(records, 2u);  // .config and sub/.keep
}

// A subtree's records and end pair stand where its entry is listed.
TEST(Walk, SubtreesStandWhereTheirEntriesAreListed) {
  TempDir tmp;
  for (const char *name : {"a", "b", "c", "d", "e", "f"})
    writeFile(tmp / (std::string("t/") + name), name);
  for (const char *name : {"d1", "d2", "d3"})
    writeFile(tmp / (std::string("t/") + name + "/inner"), name);
  makeDirs(tmp / "t/empty");
  makeDirs(tmp / "t/dirs-only/x/y");
  ASSERT_EQ(runTool({"-s", tmp / "t"}, tmp.path()).status, 0);
  EXPECT_EQ(readFile(tmp / "filedata.c"), expectedText(tmp / "t"));
}

// The output is never packed into itself: in the working directory neither
// "filedata.c" nor a temporary file of its pattern (another run's, or what a
// killed run left) is packed, nor the file being written under any name; a
// file elsewhere is packed whatever its name, and so is a hard link to the
// old image, which keeps its contents.
TEST(Walk, OutputIsNeverPackedIntoItself) {
  TempDir tmp;
  const std::string t = tmp / "t";
  writeFile(t + "/a.txt", "a");
  writeFile(t + "/filedata.c", "old");
  writeFile(t + "/sub/b.txt", "b");
  auto without = [&](std::initializer_list<std::string> names) {
    std::vector<Item> items;
    for (const Item &item : expectedItems(t)) {
      bool drop = false;
      for (const std::string &n : names) drop = drop || item.name == n;
      if (!drop) items.push_back(item);
    }
    return formatImage(items);
  };

  // Packing the working directory: the previous image and a stale
  // temporary file are not packed, so a second run gives the same image
  // instead of a bigger one.
  writeFile(t + "/.filedata.c.AbCdEf", "what a killed run left");
  for (int round = 0; round < 2; ++round) {
    RunResult r = runTool({"-v", "-s", "."}, t);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("filedata"), std::string::npos) << r.out;
    EXPECT_EQ(readFile(t + "/filedata.c"), without({"/filedata.c", "/.filedata.c.AbCdEf"}))
        << "round " << round;
  }
  ASSERT_EQ(unlink((t + "/.filedata.c.AbCdEf").c_str()), 0);

  // Written in a directory of the tree, which the walk lists after the
  // temporary file was made there.
  RunResult r = runTool({"-v", "-s", t}, t + "/sub");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("Cached /sub/filedata.c"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(".filedata.c"), std::string::npos) << r.out;
  EXPECT_EQ(readFile(t + "/sub/filedata.c"), without({"/sub/filedata.c"}));

  // A "filedata.c" hard-linked to a file of the tree: the rename replaces
  // the name, not the file, so that file is packed with its contents.
  makeDirs(tmp / "work");
  ASSERT_EQ(link((t + "/a.txt").c_str(), (tmp / "work/filedata.c").c_str()), 0);
  r = runTool({"-s", t}, tmp / "work");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readFile(t + "/a.txt"), "a");
  EXPECT_EQ(readFile(tmp / "work/filedata.c"), without({}));

  // Written through a link that leads into the tree: the file being written
  // is left out under its own name too.
  ASSERT_EQ(unlink((tmp / "work/filedata.c").c_str()), 0);
  ASSERT_EQ(symlink((t + "/sub/target.c").c_str(), (tmp / "work/filedata.c").c_str()), 0);
  writeFile(t + "/sub/target.c", "x");
  r = runTool({"-s", t}, tmp / "work");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readFile(t + "/sub/target.c"), without({"/sub/target.c"}));
}

TEST(Walk, RootThatCannotBeUsedStopsBeforeTheOutput) {
  TempDir tmp;
  writeFile(tmp / "plain-file", "x");
  makeDirs(tmp / "locked", 0000);
  makeDirs(tmp / "listable", 0444);
  ASSERT_EQ(symlink("nowhere", (tmp / "dangling").c_str()), 0);
  struct Case {
    std::string root, reason;
    bool unprivileged;
  } cases[] = {
      {"missing", "No such file or directory", false},
      {tmp / "missing/deeper", "No such file or directory", false},
      {"plain-file", "Not a directory", false},
      {"dangling", "No such file or directory", false},
      {"locked", "Permission denied", true},
      {"listable", "Permission denied", true},
  };
  for (const Case &c : cases) {
    writeFile(tmp / "filedata.c", "last good output");
    chmod(tmp.path().c_str(), 0777);
    RunResult r =
        runTool({"-s", c.root}, tmp.path(), c.unprivileged ? unprivileged() : RunOptions{});
    EXPECT_EQ(r.status, 1) << c.root;
    EXPECT_EQ(r.out, "Cannot open source directory " + c.root + ": " + c.reason + "\n");
    EXPECT_EQ(readFile(tmp / "filedata.c"), "last good output") << c.root;
  }
}

TEST(Walk, OutputThatCannotBeCreatedStopsBeforeTheWalk) {
  TempDir tmp;
  writeFile(tmp / "t/a.txt", "a");
  makeDirs(tmp / "is-dir/filedata.c");
  RunResult r = runTool({"-v", "-s", tmp / "t"}, tmp / "is-dir");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Cannot create filedata.c: Is a directory\n");

  makeDirs(tmp / "read-only", 0555);
  r = runTool({"-v", "-s", tmp / "t"}, tmp / "read-only", unprivileged());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Cannot create filedata.c: Permission denied\n");
  EXPECT_FALSE(exists(tmp / "read-only/filedata.c"));
}

// Permission cases run as an unprivileged user: root reads everything.
TEST(Walk, UnreadableEntriesAsUnprivilegedUser) {
  TempDir tmp;
  const std::string t = tmp / "t";
  writeFile(t + "/one/ok.txt", "ok");
  writeFile(t + "/one/secret.txt", "no", 0000);
  writeFile(t + "/closed/inside.txt", "x");
  writeFile(t + "/listable/inside.txt", "y");
  writeFile(t + "/listable/sub/deeper.txt", "z");
  writeFile(t + "/after/last.txt", "last");
  chmod((t + "/closed").c_str(), 0000);
  chmod((t + "/listable").c_str(), 0444);  // read without search
  chmod(tmp.path().c_str(), 0777);
  RunResult r = runTool({"-v", "-s", t}, tmp.path(), unprivileged());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(
      r.out.find("Cached /one/secret.txt, size 2\nError reading " + t + "/one/secret.txt (13)\n"),
      std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("inside"), std::string::npos) << r.out;
  // A subtree left out says so: one that cannot be opened, and one that can
  // be listed but not entered.
  EXPECT_NE(r.out.find("Error reading " + t + "/closed (13)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Error reading " + t + "/listable (13)\n"), std::string::npos) << r.out;
  // In the root's listing order: one and after give their one readable
  // record and an end pair; closed and listable give nothing at all.
  std::vector<Item> expected;
  for (const std::string &entry : listNames(t)) {
    if (entry == "one") expected.insert(expected.end(), {{false, "/one/ok.txt", "ok"}, endPair()});
    if (entry == "after")
      expected.insert(expected.end(), {{false, "/after/last.txt", "last"}, endPair()});
  }
  expected.push_back(endPair());
  std::vector<Item> actual = readBack(tmp.path());
  EXPECT_EQ(actual, expected) << describe(actual);
}

TEST(Walk, LinksAndSpecialFiles) {
  TempDir tmp;
  const std::string t = tmp / "t";
  writeFile(tmp / "outside/target.txt", "the target's contents");
  makeDirs(tmp / "outside/dir");
  writeFile(tmp / "outside/dir/never.txt", "never walked into");
  makeDirs(t);
  ASSERT_EQ(symlink((tmp / "outside/target.txt").c_str(), (t + "/to-file").c_str()), 0);
  ASSERT_EQ(symlink((tmp / "outside/dir").c_str(), (t + "/to-dir").c_str()), 0);
  ASSERT_EQ(symlink("missing", (t + "/dangling").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", (t + "/to-device").c_str()), 0);
  ASSERT_EQ(mkfifo((t + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("fifo", (t + "/to-fifo").c_str()), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = t + "/sock";
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  close(sock);
  bool haveDevice = mknod((t + "/zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;

  RunResult r = runTool({"-v", "-s", t}, tmp.path());
  ASSERT_EQ(r.status, 0);
  struct Expect {
    const char *name;
    int err;  // 0: packed
  } expect[] = {{"to-file", 0}, {"to-dir", 21}, {"dangling", 2}, {"to-device", 6},
                {"fifo", 6},    {"to-fifo", 6}, {"sock", 6},     {"zero", 6}};
  for (const Expect &e : expect) {
    if (std::string(e.name) == "zero" && !haveDevice) continue;
    std::string line = "Error reading " + t + "/" + e.name + " (" + std::to_string(e.err) + ")\n";
    if (e.err != 0) {
      EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    }
  }
  EXPECT_NE(r.out.find("Cached /to-file, size 21\n"), std::string::npos) << r.out;
  std::vector<Item> actual = readBack(tmp.path());
  ASSERT_EQ(actual.size(), 2u) << describe(actual);
  EXPECT_EQ(actual[0].name, "/to-file");
  EXPECT_EQ(actual[0].data, "the target's contents");
}

// The walk opens what the listing says is a regular file or a folder at
// once and takes its status from the descriptor; anything else, and every
// entry of a listing without types (DT_UNKNOWN, as on some file systems),
// has its status read by name.  Both ways give the same run: image,
// messages and dependency file, with links to a file, a folder and nothing,
// a FIFO, empty and hidden folders, excluded entries, unreadable files and
// folders (as an unprivileged user), in the listing's order and sorted.
TEST(Walk, ListingsWithoutTypesGiveTheSameRun) {
  TempDir tmp;
  const std::string t = tmp / "t";
  writeFile(t + "/a.txt", "a");
  writeFile(t + "/.dotfile", "d");
  writeFile(t + "/.hidden/x", "x");
  writeFile(t + "/sub/b.txt", "bb");
  writeFile(t + "/sub/skip.map", "m");
  writeFile(t + "/node_modules/m/c.js", "c");
  writeFile(t + "/one/secret.txt", "no", 0000);
  writeFile(t + "/closed/inside.txt", "x");
  writeFile(t + "/listable/inside.txt", "y");
  makeDirs(t + "/empty");
  makeDirs(t + "/deep/er/est");
  ASSERT_EQ(symlink("a.txt", (t + "/to-file").c_str()), 0);
  ASSERT_EQ(symlink("sub", (t + "/to-dir").c_str()), 0);
  ASSERT_EQ(symlink("missing/x", (t + "/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((t + "/fifo").c_str(), 0644), 0);
  chmod((t + "/closed").c_str(), 0000);
  chmod((t + "/listable").c_str(), 0444);  // read without search
  chmod(tmp.path().c_str(), 0777);
  for (bool sorted : {false, true}) {
    for (bool asUser : {false, true}) {
      std::vector<std::string> args = {"-v",        "--exclude",     "*.map",
                                       "--exclude", "node_modules/", "--exclude",
                                       "*.none",    "--depfile",     tmp / "deps.d"};
      if (sorted) args.push_back("--sorted");
      args.insert(args.end(), {"-s", t});
      const std::string what =
          std::string(sorted ? "sorted" : "listing order") + (asUser ? ", as user 65534" : "");
      RunOptions typed = withFaults({});
      RunOptions untyped = withFaults({{"FAULT_DT_UNKNOWN", "1"}});
      typed.unprivileged = untyped.unprivileged = asUser;
      RunResult a = runTool(args, tmp.path(), typed);
      const std::string imageA = readFile(tmp / "filedata.c");
      const std::string depsA = readFile(tmp / "deps.d");
      RunResult b = runTool(args, tmp.path(), untyped);
      EXPECT_EQ(a.status, 0) << what;
      EXPECT_EQ(b.status, a.status) << what;
      EXPECT_EQ(b.out, a.out) << what;
      EXPECT_EQ(readFile(tmp / "filedata.c"), imageA) << what;
      EXPECT_EQ(readFile(tmp / "deps.d"), depsA) << what;
      // What each way must say at all.
      for (const char *line : {"Cached /to-file, size 1\n", "Excluded /sub/skip.map (by *.map)\n",
                               "Nothing excluded by *.none\n"})
        EXPECT_NE(a.out.find(line), std::string::npos) << what << ": " << line << a.out;
      EXPECT_NE(a.out.find("Error reading " + t + "/fifo (6)\n"), std::string::npos) << a.out;
      if (asUser) {
        EXPECT_NE(a.out.find("Error reading " + t + "/listable (13)\n"), std::string::npos)
            << a.out;
      }
    }
  }
}

TEST(Walk, FilesOfTwoGibibytesOrMoreAreReportedUnread) {
  TempDir tmp;
  writeFile(tmp / "t/small", "s");
  for (off_t size : {off_t(2147483648LL), off_t(5000000000LL)}) {
    std::string name = tmp / ("t/huge" + std::to_string(size));
    int fd = open(name.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);  // sparse: nothing is really stored
    close(fd);
  }
  RunResult r = runTool({"-v", "-s", tmp / "t"}, tmp.path());
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Cached /huge2147483648, size 2147483648\nError reading " + tmp.path() +
                       "/t/huge2147483648 (27)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Error reading " + tmp.path() + "/t/huge5000000000 (27)\n"),
            std::string::npos);
  std::vector<Item> actual = readBack(tmp.path());
  ASSERT_EQ(actual.size(), 2u);
  EXPECT_EQ(actual[0].name, "/small");
}

// No fixed-size buffers: long roots, long paths, deep trees.
TEST(Walk, LongRootsAndPathsArePacked) {
  TempDir tmp;
  std::string root = tmp.path();
  for (int i = 0; i < 6; ++i) root += "/" + std::string(60, static_cast<char>('a' + i));
  std::vector<std::string> levels;
  for (int i = 0; i < 20; ++i) levels.push_back(std::string(250, static_cast<char>('k' + i % 10)));
  makeDirs(root);
  writeFile(root + "/short.txt", "short");
  std::string below = root;
  for (const std::string &level : levels) below += "/" + level;
  makeDeepFile(root, levels, "far.txt", "far below");
  ASSERT_GT(root.size(), 127u);
  ASSERT_GT(below.size(), 4096u);  // beyond PATH_MAX
  RunResult r = runTool({"-s", root}, tmp.path());
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<Item> actual = readBack(tmp.path());
  std::vector<Item> expected = {{false, "/short.txt", "short"}};
  std::vector<Item> deep = {{false, below.substr(root.size()) + "/far.txt", "far below"}};
  for (size_t i = 0; i < levels.size(); ++i) deep.push_back(endPair());
  // The root lists short.txt and the first level in either order.
  if (!actual.empty() && actual[0].name == "/short.txt") {
    expected.insert(expected.end(), deep.begin(), deep.end());
  } else {
    expected.insert(expected.begin(), deep.begin(), deep.end());
  }
  expected.push_back(endPair());
  EXPECT_TRUE(actual == expected) << describe(actual);
}

TEST(Walk, AllocationFailureIsReported) {
  if (!allocatorCanFail())
    GTEST_SKIP() << "a sanitizer's or valgrind's allocator cannot be made to fail";
  TempDir tmp;
  writeFile(tmp / "t/fails", std::string(12345, 'f'));
  RunResult r =
      runTool({"-s", tmp / "t"}, tmp.path(), withAllocFault({{"FAULT_MALLOC_SIZE", "12345"}}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Error reading " + tmp.path() + "/t/fails (12)\n");
  EXPECT_EQ(readBack(tmp.path()), (std::vector<Item>{endPair()}));
}

// The read-ahead, in-process: files come back in the order they were asked
// for, each as the walk would have found it itself: read whole up to the
// limit, opened and not read above it, not opened as a regular file where
// it is a folder, a FIFO, a link or gone; more files than it has slots; a
// file taken out of turn drops everything in flight.
TEST(ReadAhead, FilesComeBackInTheOrderAskedAsTheWalkWouldFindThem) {
  TempDir tmp;
  const std::string t = tmp / "t";
  struct Case {
    std::string name;
    size_t size;  // of a regular file
    FileAhead::State state;
  };
  std::vector<Case> cases;
  const size_t sizes[] = {0, 1, 100, 4096, 4097, kReadAheadLimit, kReadAheadLimit + 1, 70000};
  for (size_t i = 0; i < 3 * ReadAhead::kSlots; ++i) {
    const size_t size = sizes[i % std::size(sizes)];
    cases.push_back(
        {"f" + std::to_string(i), size,
         size <= kReadAheadLimit ? FileAhead::State::kRead : FileAhead::State::kOpened});
    std::string contents(size, '\0');
    for (size_t k = 0; k < size; ++k) contents[k] = static_cast<char>('a' + (i + k) % 26);
    writeFile(t + "/" + cases.back().name, contents);
    // Now and then an entry that is no regular file, or none at all.
    const std::string odd = std::to_string(i);
    switch (i % 50) {
      case 7:
        cases.push_back({"dir" + odd, 0, FileAhead::State::kNone});
        makeDirs(t + "/dir" + odd);
        break;
      case 19:
        cases.push_back({"fifo" + odd, 0, FileAhead::State::kNone});
        ASSERT_EQ(mkfifo((t + "/fifo" + odd).c_str(), 0644), 0);
        break;
      case 23:
        cases.push_back({"link" + odd, 0, FileAhead::State::kNone});
        ASSERT_EQ(symlink("f0", (t + "/link" + odd).c_str()), 0);
        break;
      case 31:
        cases.push_back({"gone" + odd, 0, FileAhead::State::kNone});
        break;
      default:
        break;
    }
  }
  Fd dir(open(t.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  std::unique_ptr<ReadAhead> ahead = ReadAhead::start(1);
  if (!ahead) GTEST_SKIP() << "one core only (" << usableCores() << "): no read-ahead";
  size_t asked = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    while (asked < cases.size() && ahead->room(1)) {
      ahead->ask(dir.get(), cases[asked].name, 7, asked);
      ++asked;
    }
    const Case &c = cases[i];
    FileAhead *file = ahead->take(7, i);
    ASSERT_NE(file, nullptr) << c.name;
    EXPECT_EQ(file->state, c.state) << c.name;
    if (c.state != FileAhead::State::kNone) {
      struct stat st {};
      ASSERT_EQ(fstatat(dir.get(), c.name.c_str(), &st, 0), 0);
      EXPECT_EQ(file->status.st_ino, st.st_ino) << c.name;
      EXPECT_EQ(static_cast<size_t>(file->status.st_size), c.size) << c.name;
    }
    if (c.state == FileAhead::State::kOpened) {
      EXPECT_TRUE(file->in.valid()) << c.name;
      EXPECT_EQ(lseek(file->in.get(), 0, SEEK_CUR), 0) << c.name << ": nothing read";
    }
    if (c.state == FileAhead::State::kRead) {
      EXPECT_EQ(file->outcome, 0) << c.name;
      EXPECT_FALSE(file->in.valid()) << c.name << ": closed once read";
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(file->data.get()), c.size),
                readFile(t + "/" + c.name))
          << c.name;
    }
    ahead->release();
  }
  EXPECT_TRUE(ahead->empty());

  // Out of turn: nothing comes back, and nothing stays in flight.
  for (size_t i = 0; i < 10; ++i) ahead->ask(dir.get(), cases[i].name, 8, i);
  EXPECT_EQ(ahead->take(8, 1), nullptr);
  EXPECT_TRUE(ahead->empty());
  EXPECT_EQ(ahead->take(8, 0), nullptr);
  // Dropped while in flight, then asked again.
  for (size_t i = 0; i < 10; ++i) ahead->ask(dir.get(), cases[i].name, 9, i);
  ahead->drop();
  EXPECT_TRUE(ahead->empty());
  ahead->ask(dir.get(), cases[1].name, 10, 1);
  FileAhead *file = ahead->take(10, 1);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->state, FileAhead::State::kRead);
  ahead->release();
  // Files still in flight at the end are dropped with it.
  for (size_t i = 0; i < 10; ++i) ahead->ask(dir.get(), cases[i].name, 11, i);
}

// Threads woken for a file that the walk took and read itself before they
// ran are woken again for the files asked for after it: a file asked for
// while the walk is busy elsewhere is read ahead, not left to the walk.
// The file is removed after it had time to be read, so the state the walk
// takes says who read it (the walk itself would no longer find it).
TEST(ReadAhead, ThreadsWokenForNothingAreWokenForTheNextFile) {
  TempDir tmp;
  const std::string t = tmp / "t";
  constexpr size_t kRounds = 10;
  for (size_t i = 0; i <= kRounds; ++i) writeFile(t + "/f" + std::to_string(i), "contents");
  Fd dir(open(t.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  std::unique_ptr<ReadAhead> ahead = ReadAhead::start(1);
  if (!ahead) GTEST_SKIP() << "one core only (" << usableCores() << "): no read-ahead";
  const auto pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  // Each file is taken as soon as it is asked for, by then the threads
  // asleep, so that the walk mostly reads it before a thread wakes.
  for (size_t i = 0; i < kRounds; ++i) {
    pause(5);
    ahead->ask(dir.get(), "f" + std::to_string(i), 1, i);
    FileAhead *file = ahead->take(1, i);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->state, FileAhead::State::kRead);
    ahead->release();
  }
  pause(5);
  const std::string last = "f" + std::to_string(kRounds);
  ahead->ask(dir.get(), last, 1, kRounds);
  pause(300);
  ASSERT_EQ(unlink((t + "/" + last).c_str()), 0);
  FileAhead *file = ahead->take(1, kRounds);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->state, FileAhead::State::kRead) << "not read ahead in 300 ms";
  ahead->release();
}

// A tree large enough for the walk to read ahead on other threads gives
// the same run as the walk alone (a listing without types, whose entries
// are looked at by name one after the other, so nothing is read ahead):
// image, messages, status and dependency file, for files around the limit
// of what is read ahead, links to a file, a folder and nothing, FIFOs,
// empty and hidden folders, excluded files, unreadable files and folders
// (as an unprivileged user), in the listing's order and sorted, in the
// default form with -v, --exclude and --depfile, and in others.
TEST(Walk, FilesReadAheadGiveTheSameRunAsTheWalkAlone) {
  TempDir tmp;
  const std::string t = tmp / "t";
  const size_t sizes[] = {0, 1, 700, 4096, kReadAheadLimit, kReadAheadLimit + 1, 70000};
  for (int d = 0; d < 3; ++d) {
    const std::string dir = t + "/d" + std::to_string(d);
    for (int i = 0; i < 150; ++i) {
      const size_t size = sizes[(d + i) % std::size(sizes)];
      writeFile(dir + "/f" + std::to_string(i) + ".txt",
                std::string(size, static_cast<char>('a' + i % 26)));
    }
    writeFile(dir + "/skip.map", "m");
    writeFile(dir + "/.dotfile", "d");
    writeFile(dir + "/.hidden/x", "x");
    writeFile(dir + "/secret.txt", "no", 0000);
    writeFile(dir + "/closed/inside.txt", "x");
    writeFile(dir + "/page.html", std::string(3000, 'p'));
    writeFile(dir + "/page.html.gz", "not really gzip");
    makeDirs(dir + "/empty");
    ASSERT_EQ(symlink("f1.txt", (dir + "/to-file").c_str()), 0);
    ASSERT_EQ(symlink("..", (dir + "/to-dir").c_str()), 0);
    ASSERT_EQ(symlink("missing/x", (dir + "/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
    chmod((dir + "/closed").c_str(), 0000);
  }
  chmod(tmp.path().c_str(), 0777);
  const std::vector<std::vector<std::string>> forms = {
      {"-v", "--exclude", "*.map", "--exclude", "*.none", "--depfile", tmp / "deps.d"},
      {"--strings", "--const"},
      {"--index", "-v"},
  };
  for (bool sorted : {false, true}) {
    for (bool asUser : {false, true}) {
      for (const std::vector<std::string> &form : forms) {
        if (sorted && &form != &forms[0]) continue;  // the other forms in the listing's order only
        std::vector<std::string> args = form;
        if (sorted) args.push_back("--sorted");
        args.insert(args.end(), {"-s", t});
        std::string what =
            std::string(sorted ? "sorted" : "listing order") + (asUser ? ", as user 65534," : ",");
        for (const std::string &arg : form) what += " " + arg;
        RunOptions typed = withFaults({});
        RunOptions untyped = withFaults({{"FAULT_DT_UNKNOWN", "1"}});
        typed.unprivileged = untyped.unprivileged = asUser;
        unlink((tmp / "deps.d").c_str());
        RunResult a = runTool(args, tmp.path(), typed);
        const std::string imageA = readFile(tmp / "filedata.c");
        const bool deps = exists(tmp / "deps.d");
        const std::string depsA = deps ? readFile(tmp / "deps.d") : "";
        RunResult b = runTool(args, tmp.path(), untyped);
        EXPECT_EQ(a.status, 0) << what;
        EXPECT_EQ(b.status, a.status) << what;
        EXPECT_EQ(b.out, a.out) << what;
        EXPECT_EQ(b.err, a.err) << what;
        EXPECT_EQ(readFile(tmp / "filedata.c"), imageA) << what;
        if (deps) {
          EXPECT_EQ(readFile(tmp / "deps.d"), depsA) << what;
        }
        if (form[0] == "-v") {
          const std::string last = "Cached /d2/f149.txt, size " +
                                   std::to_string(sizes[(2 + 149) % std::size(sizes)]) + "\n";
          EXPECT_NE(a.out.find(last), std::string::npos) << what;
          EXPECT_NE(a.out.find("Error reading " + t + "/d2/fifo (6)\n"), std::string::npos) << what;
          if (asUser) {
            EXPECT_NE(a.out.find("Error reading " + t + "/d2/secret.txt (13)\n"), std::string::npos)
                << what << a.out;
          }
        }
      }
    }
  }
}

// A small tree, and one large file, are read by the walk's thread alone: no
// thread is started (as strace sees the run).  A tree of many small files
// starts some where the process may use more than one core.
TEST(Walk, SmallTreesAndOneLargeFileStartNoThread) {
  if (underWrapper()) GTEST_SKIP() << "a wrapper starts threads of its own";
  if (runCommand({"/bin/sh", "-c", "command -v strace"}, "/").status != 0)
    GTEST_SKIP() << "strace is not installed";
  TempDir tmp;
  for (int i = 0; i < 200; ++i) writeFile(tmp / "small/f" + std::to_string(i), "small");
  writeFile(tmp / "large/one.bin", std::string(3 << 20, 'L'));
  for (int i = 0; i < 600; ++i) writeFile(tmp / "many/f" + std::to_string(i), "many");
  RunOptions options;
  options.env["ASAN_OPTIONS"] = "detect_leaks=0";  // LeakSanitizer cannot run under ptrace
  // The threads the run started: clone calls that make a thread.
  const auto threads = [&](const std::string &tree) {
    const std::string trace = tmp / (tree + ".trace");
    RunResult r = runCommand({"strace", "-f", "-qq", "-e", "trace=clone,clone3", "-o", trace,
                              toolPath(), "-s", tmp / tree},
                             tmp.path(), options);
    EXPECT_EQ(r.status, 0) << tree << ": " << r.out << r.err;
    std::string started;
    std::istringstream lines(readFile(trace));
    for (std::string line; std::getline(lines, line);)
      if (line.find("CLONE_THREAD") != std::string::npos) started += line + "\n";
    return started;
  };
  EXPECT_EQ(threads("small"), "");
  EXPECT_EQ(threads("large"), "");
  EXPECT_EQ(readBack(tmp.path()).size(), 2u);  // the large file, and its end pair
  if (usableCores() > 1) {
    EXPECT_NE(threads("many"), "");
  }
}

}  // namespace
