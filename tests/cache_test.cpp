// --cache: each file's compressed form kept between runs.  An entry that is
// torn, truncated, another file's or not a file at all is never used: the
// image is the one a run without the cache writes, and the entry is made
// anew.  A cache that cannot be written costs only time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support/support.h"

namespace {

bool haveGzip() {
  TempDir tmp;
  makeDirs(tmp / "t");
  return runTool({"--gzip", "-s", tmp / "t"}, tmp.path()).status == 0;
}

/// A small tree of files that compress, one of them compressed in pieces.
void makeTree(const std::string &t) {
  std::string text;
  while (text.size() < 60000) text += "<li>item " + std::to_string(text.size()) + "</li>\n";
  writeFile(t + "/index.html", text);
  writeFile(t + "/app/main.js", text + text);
  writeFile(t + "/app/tiny.txt", "tiny");
  std::string large;
  while (large.size() < (3u << 19)) large += text;  // above 1 MiB: in pieces
  writeFile(t + "/large.js", large);
}

/// The entries of the cache folder `dir`.
std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> names;
  for (const std::string &name : listNames(dir))
    if (name != "." && name != "..") names.push_back(dir + "/" + name);
  return names;
}

std::string fromCacheLine(const std::string &out) {
  const size_t at = out.find("From the cache: ");
  return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

TEST(Cache, CorruptEntriesAreNeverUsed) {
  if (!haveGzip()) GTEST_SKIP() << "this treepack was built without libdeflate";
  TempDir tmp;
  const std::string t = tmp / "t";
  makeTree(t);
  makeDirs(tmp / "plain");
  ASSERT_EQ(runTool({"--gzip", "--index", "-s", t}, tmp / "plain").status, 0);
  const std::string expected = readFile(tmp / "plain/filedata.c");

  const struct {
    const char *what;
    std::function<void(const std::vector<std::string> &)> corrupt;
  } cases[] = {
      {"truncated",
       [](const std::vector<std::string> &all) {
         for (const std::string &e : all) ASSERT_EQ(truncate(e.c_str(), 60), 0);
       }},
      {"a byte flipped",
       [](const std::vector<std::string> &all) {
         for (const std::string &e : all) {
           std::string data = readFile(e);
           data[data.size() - 1] = static_cast<char>(data[data.size() - 1] ^ 0x20);
           writeFile(e, data);
         }
       }},
      {"another file's entry",
       [](const std::vector<std::string> &all) {
         std::vector<std::string> data;
         for (const std::string &e : all) data.push_back(readFile(e));
         for (size_t i = 0; i < all.size(); ++i) writeFile(all[i], data[(i + 1) % all.size()]);
       }},
      {"empty",
       [](const std::vector<std::string> &all) {
         for (const std::string &e : all) writeFile(e, "");
       }},
      {"a directory in its place",
       [](const std::vector<std::string> &all) {
         for (const std::string &e : all) {
           ASSERT_EQ(unlink(e.c_str()), 0);
           makeDirs(e + "/inside");
         }
       }},
      {"foreign bytes",
       [](const std::vector<std::string> &all) {
         for (const std::string &e : all) writeFile(e, std::string(5000, 'x'));
       }},
  };
  for (const auto &c : cases) {
    TempDir run;
    const std::string cache = run / "cache";
    RunResult first = runTool({"-v", "--gzip", "--index", "--cache", cache, "-s", t}, run.path());
    ASSERT_EQ(first.status, 0) << c.what;
    EXPECT_EQ(fromCacheLine(first.out), "From the cache: 0 of 4 files to compress") << c.what;
    const std::vector<std::string> all = entries(cache);
    ASSERT_EQ(all.size(), 4u) << c.what;  // tiny.txt too: it does not shrink
    RunResult warm = runTool({"-v", "--gzip", "--index", "--cache", cache, "-s", t}, run.path());
    EXPECT_EQ(fromCacheLine(warm.out), "From the cache: 4 of 4 files to compress") << c.what;
    EXPECT_TRUE(readFile(run / "filedata.c") == expected) << c.what;

    c.corrupt(all);
    RunResult r = runTool({"-v", "--gzip", "--index", "--cache", cache, "-s", t}, run.path());
    ASSERT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(fromCacheLine(r.out), "From the cache: 0 of 4 files to compress") << c.what;
    EXPECT_TRUE(readFile(run / "filedata.c") == expected) << c.what;
    // The entries are made anew, where a file can take their place.
    RunResult again = runTool({"-v", "--gzip", "--index", "--cache", cache, "-s", t}, run.path());
    const bool dirs = std::string(c.what) == "a directory in its place";
    EXPECT_EQ(fromCacheLine(again.out), dirs ? "From the cache: 0 of 4 files to compress"
                                             : "From the cache: 4 of 4 files to compress")
        << c.what;
    EXPECT_TRUE(readFile(run / "filedata.c") == expected) << c.what;
    EXPECT_EQ(r.out.substr(0, r.out.find("From")), first.out.substr(0, first.out.find("From")));
  }
}

// Without -v nothing is said about the cache; with a cache that cannot be
// written or made (read-only to an unprivileged user, or below a file), the
// run succeeds with the same image.
TEST(Cache, ReadOnlyOrMissingCacheCostsOnlyTime) {
  if (!haveGzip()) GTEST_SKIP() << "this treepack was built without libdeflate";
  TempDir tmp;
  const std::string t = tmp / "t";
  makeTree(t);
  makeDirs(tmp / "plain");
  ASSERT_EQ(runTool({"--gzip", "-s", t}, tmp / "plain").status, 0);
  const std::string expected = readFile(tmp / "plain/filedata.c");

  RunResult r = runTool({"--gzip", "--cache", tmp / "filled", "-s", t}, tmp.path());
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  chmod((tmp / "filled").c_str(), 0555);
  makeDirs(tmp / "empty", 0555);
  writeFile(tmp / "a-file", "x");
  chmod(tmp.path().c_str(), 0777);
  for (const std::string &cache : {tmp / "filled", tmp / "empty", tmp / "a-file/below"}) {
    makeDirs(tmp / "out", 0777);
    RunResult ro =
        runTool({"-v", "--gzip", "--cache", cache, "-s", t}, tmp / "out", unprivileged());
    EXPECT_EQ(ro.status, 0) << cache << ro.out;
    EXPECT_TRUE(readFile(tmp / "out/filedata.c") == expected) << cache;
    EXPECT_EQ(fromCacheLine(ro.out), cache == tmp / "filled"
                                         ? "From the cache: 4 of 4 files to compress"
                                         : "From the cache: 0 of 4 files to compress")
        << cache;
    unlink((tmp / "out/filedata.c").c_str());
  }
  EXPECT_EQ(entries(tmp / "empty").size(), 0u);
}

TEST(Cache, BadJobCountsAreRefusedBeforeAnythingIsWritten) {
  TempDir tmp;
  writeFile(tmp / "t/a.txt", "a");
  writeFile(tmp / "filedata.c", "previous");
  for (const char *bad : {"0", "-1", "x", "", "1025", "2x", "+3", "99999999999999999999"}) {
    RunResult r = runTool({"--jobs", bad, "--gzip", "-s", tmp / "t"}, tmp.path());
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.out, std::string("Cannot use --jobs ") + bad +
                         ": the number of threads is a whole number from 1 to 1024\n")
        << bad;
    EXPECT_EQ(readFile(tmp / "filedata.c"), "previous") << bad;
  }
  EXPECT_EQ(runTool({"--jobs", "1024", "-s", tmp / "t"}, tmp.path()).status, 0);
}

}  // namespace
