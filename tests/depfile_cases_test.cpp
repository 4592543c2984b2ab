// The dependency file: how each path is written (in-process, a table of
// cases), and that it is replaced together with the image or not at all.
#include <gtest/gtest.h>
#include <unistd.h>

#include "depfile.h"
#include "support/support.h"

namespace {

TEST(DepfileText, EachPathEscapedDivertedOrAsItIs) {
  const struct {
    const char *what, *path, *listed;  // listed: as written, or nullptr if diverted
  } cases[] = {
      {"plain", "/t/a-b_c.d~e+f,g@h!i{j}", "/t/a-b_c.d~e+f,g@h!i{j}"},
      {"space and hash", "/t/a b#c", "/t/a\\ b\\#c"},
      {"dollar", "/t/a$b", "/t/a$$b"},
      {"brackets, which Make would take as a wildcard", "/t/br[ab]", "/t/br\\[ab\\]"},
      {"UTF-8", "/t/caf\xc3\xa9", "/t/caf\xc3\xa9"},
      {"archive member", "/t/arch(mem)", nullptr},
      {"pattern", "/t/p%q", nullptr},
      {"assignment", "/t/a=b", nullptr},
      {"colon", "/t/a:b", nullptr},
      {"semicolon", "/t/a;b", nullptr},
      {"quote", "/t/o'brien", nullptr},
      {"wildcard star", "/t/a*b", nullptr},
      {"backslash", "/t/a\\b", nullptr},
      {"line break", "/t/a\nb", nullptr},
      {"order-only bar", "/t/a|b", nullptr},
  };
  for (const auto &c : cases) {
    const std::string text = depfileText("filedata.c", {"/t", c.path}, {"/b/deps.d.unlisted"});
    const std::string entry = c.listed != nullptr ? c.listed : "/b/deps.d.unlisted";
    EXPECT_EQ(text, "filedata.c: \\\n  /t \\\n  " + entry + "\n\n/t:\n\n" + entry + ":\n")
        << c.what;
  }
}

TEST(DepfileText, AlwaysRemakeEntryIsOneThatCanBeListed) {
  // The first candidate that can itself be listed; a tree whose every path
  // can be listed gets none.
  EXPECT_EQ(depfileText("filedata.c", {"/t;x"}, {"/b:x/deps.d.unlisted", "deps.d.unlisted"}),
            "filedata.c: \\\n  deps.d.unlisted\n\ndeps.d.unlisted:\n");
  EXPECT_EQ(depfileText("filedata.c", {"/t"}, {"/b/deps.d.unlisted"}),
            "filedata.c: \\\n  /t\n\n/t:\n");
}

TEST(Depfile, ReplacedTogetherWithTheImageOrNotAtAll) {
  TempDir tmp;
  writeFile(tmp / "t/a.txt", "a");
  writeFile(tmp / "filedata.c", "previous");
  // A dependency file that cannot be created: the image stays as it was.
  RunResult r = runTool({"--depfile", "no-such-dir/deps.d", "-s", tmp / "t"}, tmp.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Cannot create no-such-dir/deps.d: No such file or directory\n");
  EXPECT_EQ(readFile(tmp / "filedata.c"), "previous");
  EXPECT_EQ(leftovers(tmp.path()), "");

  // The image cannot be put in place: the dependency file is new, which at
  // worst makes the build run again, and the image is the previous one.
  r = runTool({"--depfile", "deps.d", "-s", tmp / "t"}, tmp.path(),
              withFaults({{"FAULT_RENAME", "1"}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error writing filedata.c: Input/output error\n");
  EXPECT_EQ(readFile(tmp / "filedata.c"), "previous");

  // Both written.
  r = runTool({"--depfile", "deps.d", "-s", tmp / "t"}, tmp.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readFile(tmp / "filedata.c"), expectedText(tmp / "t"));
  EXPECT_EQ(readFile(tmp / "deps.d"), "filedata.c: \\\n  " + tmp / "t" + " \\\n  " +
                                          tmp / "t/a.txt" + "\n\n" + tmp / "t" + ":\n\n" +
                                          tmp / "t/a.txt" + ":\n");
}

TEST(Depfile, DanglingLinkIsWatchedWhereItsTargetWouldAppear) {
  TempDir tmp;
  makeDirs(tmp / "t");
  makeDirs(tmp / "there");
  ASSERT_EQ(symlink("../there/not/yet.txt", (tmp / "t/link").c_str()), 0);
  RunResult r = runTool({"--depfile", "deps.d", "-s", tmp / "t"}, tmp.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Error reading " + tmp / "t/link" + " (2)\n");
  // The nearest folder on the way to the target that exists.
  EXPECT_NE(readFile(tmp / "deps.d").find("  " + tmp / "t/../there\n"), std::string::npos)
      << readFile(tmp / "deps.d");
}

}  // namespace
