// The text of "filedata.c": committed fixtures compared byte for byte, the
// same format checked on trees whose listing order varies, the comment line
// for awkward names, and the generated file compiled and read back.
#include <gtest/gtest.h>

#include "support/support.h"

namespace {

std::vector<std::string> fixtureCases() {
  std::vector<std::string> names;
  for (const std::string &name : listNames(fixtureDir()))
    if (name[0] != '.' && exists(fixtureDir() + "/" + name + "/filedata.c")) names.push_back(name);
  return names;
}

// Each fixture directory holds a tree in which every directory has a single
// entry (so the listing order cannot vary) and the exact expected output,
// in the hex form (filedata.c) and, where present, the string form (strings.c).
class Fixture : public testing::TestWithParam<std::string> {};

TEST_P(Fixture, OutputMatchesByteForByte) {
  const std::string dir = fixtureDir() + "/" + GetParam();
  TempDir work;
  RunResult r = runTool({"-s", dir + "/tree"}, work.path());
  ASSERT_EQ(r.status, 0) << r.out;
  std::string expected = readFile(dir + "/filedata.c");
  std::string actual = readFile(work / "filedata.c");
  EXPECT_TRUE(actual == expected) << diffText(expected, actual);
  // strings.c beside it: the same tree in the string form.
  if (!exists(dir + "/strings.c")) return;
  ASSERT_EQ(runTool({"--strings", "-s", dir + "/tree"}, work.path()).status, 0);
  expected = readFile(dir + "/strings.c");
  actual = readFile(work / "filedata.c");
  EXPECT_TRUE(actual == expected) << "--strings\n" << diffText(expected, actual);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Fixture, testing::ValuesIn(fixtureCases()),
                         [](const testing::TestParamInfo<std::string> &info) {
                           return testName(info.param);
                         });

TEST(Format, WorkedExampleComesOutExactly) {
  TempDir tmp;
  writeFile(tmp / "site/index.html", "hello");
  writeFile(tmp / "site/img/a.gif", "GIF");
  RunResult r = runTool({"-v", "-s", tmp / "site"}, tmp.path());
  ASSERT_EQ(r.status, 0);
  // The root holds two entries; the system decides which one is listed first.
  bool indexFirst = expectedItems(tmp / "site")[0].name == "/index.html";
  std::string expected = readFile(fixtureDir() + (indexFirst ? "/worked-example/index-first.c"
                                                             : "/worked-example/img-first.c"));
  std::string actual = readFile(tmp / "filedata.c");
  EXPECT_TRUE(actual == expected) << diffText(expected, actual);
  EXPECT_EQ(r.out, indexFirst ? "Cached /index.html, size 5\nCached /img/a.gif, size 3\n"
                              : "Cached /img/a.gif, size 3\nCached /index.html, size 5\n");
}

TEST(Format, EmptyRootIsTheFourZeroBytes) {
  TempDir tmp;
  makeDirs(tmp / "empty");
  ASSERT_EQ(runTool({"-s", tmp / "empty"}, tmp.path()).status, 0);
  EXPECT_EQ(
      readFile(tmp / "filedata.c"),
      "/*\n * filedata.c\n */\n\nunsigned char filedata[]={\n  0x00, 0x00, 0x00, 0x00\n\n};\n");
}

// Sizes around the line length and the output buffer, in a tree whose order
// varies: the expected text is built from the listing seen here.
TEST(Format, LineBreaksAtEverySizeMatchTheFormat) {
  TempDir tmp;
  std::string pattern;
  for (int i = 0; i < 3000000; ++i) pattern += static_cast<char>((i * 131 + i / 7) & 0xFF);
  for (size_t size : {0, 1, 2, 5, 11, 12, 13, 23, 24, 25, 100, 4095, 65535, 65536, 65537, 262144,
                      1048577, 3000000}) {
    writeFile(tmp / ("tree/s" + std::to_string(size)), pattern.substr(0, size));
  }
  writeFile(tmp / "tree/x/empty-dir-sibling", "");
  makeDirs(tmp / "tree/x/empty");
  makeDirs(tmp / "tree/only-dirs/a/b");
  ASSERT_EQ(runTool({"-s", tmp / "tree"}, tmp.path()).status, 0);
  std::string expected = expectedText(tmp / "tree");
  std::string actual = readFile(tmp / "filedata.c");
  ASSERT_EQ(actual.size(), expected.size());
  EXPECT_TRUE(actual == expected) << diffText(expected, actual);
}

// Names that would end or open the comment early, or hold bytes that are no
// plain characters, are escaped in the comment line only.
TEST(Format, CommentLineEscapesAwkwardNames) {
  struct Case {
    std::string name;     // file name below the root
    std::string comment;  // how the stored name appears in the comment
  } cases[] = {
      {"plain name-1_2.txt", "/plain name-1_2.txt"},
      {"a*", "/a*"},
      {"*b", "\\x2f*b"},
      {"c*/d", "/c*\\x2fd"},
      {"back\\slash", "/back\\\\slash"},
      {"tab\there", "/tab\\x09here"},
      {"nl\nhere", "/nl\\x0ahere"},
      {"caf\xc3\xa9", "/caf\\xc3\\xa9"},
      {"del\x7f", "/del\\x7f"},
      {"?\?=trigraph?\?!", "/?\?=trigraph?\?!"},
      {"**", "\\x2f**"},
      {"a*b", "/a*b"},
  };
  for (const Case &c : cases) {
    if (c.name.find('/') != std::string::npos) continue;  // not a possible file name
    TempDir tmp;
    writeFile(tmp / ("tree/" + c.name), "z");
    RunResult r = runTool({"-s", tmp / "tree"}, tmp.path());
    ASSERT_EQ(r.status, 0);
    std::string text = readFile(tmp / "filedata.c");
    std::string line = "\n  /* File: " + c.comment + ", size 1 */\n";
    EXPECT_NE(text.find(line), std::string::npos) << c.name << "\n" << text;
    // The record itself holds the name unchanged.
    std::vector<Item> items = readBack(tmp.path());
    ASSERT_EQ(items.size(), 2u) << c.name;
    EXPECT_EQ(items[0].name, "/" + c.name);
  }
}

// A tree full of awkward names still gives a file that every usual compiler
// setting accepts.
TEST(Format, GeneratedFileCompilesUnderStrictSettings) {
  TempDir tmp;
  for (const char *name : {"a*", "*b", "c*", "*", "**", "x\\", "y\\\\z", "?\?=", "?\?'", "?\?-",
                           "end?\?", "ctl\x01\x1f", "hi\xff", "\"q\"", "'", "%d%s%n"}) {
    writeFile(tmp / (std::string("tree/d*/") + name), name);
  }
  writeFile(tmp / "tree/*/*", "star");
  ASSERT_EQ(runTool({"-s", tmp / "tree"}, tmp.path()).status, 0);
  const std::vector<std::vector<std::string>> compilers = {
      {"/usr/bin/cc", "-std=c89", "-pedantic", "-Wall", "-Wextra", "-Werror", "-c", "filedata.c",
       "-o", "a.o"},
      {"/usr/bin/cc", "-std=c89", "-trigraphs", "-Wall", "-Werror", "-c", "filedata.c", "-o",
       "b.o"},
      {"/usr/bin/cc", "-std=c11", "-Wall", "-Wextra", "-Wcomment", "-Werror", "-c", "filedata.c",
       "-o", "c.o"},
      {"/usr/bin/c++", "-x", "c++", "-std=c++17", "-Wall", "-Wextra", "-Werror", "-c", "filedata.c",
       "-o", "d.o"},
      {"/usr/bin/c++", "-x", "c++", "-std=c++98", "-trigraphs", "-Wall", "-Werror", "-c",
       "filedata.c", "-o", "e.o"},
  };
  for (const auto &cmd : compilers) {
    RunResult r = runCommand(cmd, tmp.path());
    EXPECT_EQ(r.status, 0) << cmd[0] << " " << cmd[1] << " " << cmd[2] << "\n" << r.err;
  }
  std::vector<Item> expected = expectedItems(tmp / "tree");
  EXPECT_EQ(readBack(tmp.path()), expected);
}

// The real client: the example tree packed, compiled into a C program that
// reads the image back, and compared with the tree byte for byte.
TEST(Format, ExampleTreeReadsBackByteForByte) {
  TempDir tmp;
  std::string site = TREEPACK_TESTS_DIR "/../examples/site";
  char *real = realpath(site.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  site = real;
  free(real);
  ASSERT_EQ(runTool({"-s", site}, tmp.path()).status, 0);
  std::vector<Item> expected = expectedItems(site);
  std::vector<Item> actual = readBack(tmp.path());
  EXPECT_EQ(actual, expected) << "expected:\n"
                              << describe(expected) << "read back:\n"
                              << describe(actual);
  bool sawDotFile = false;
  for (const Item &item : actual) {
    EXPECT_EQ(item.name.find("/.hidden-dir/"), std::string::npos) << "dot-directory packed";
    if (item.name == "/.htaccess") sawDotFile = true;
  }
  EXPECT_TRUE(sawDotFile);
}

}  // namespace
