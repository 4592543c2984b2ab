// The long options: the const array, the string form and the sorted walk,
// alone and together, and how the option parser treats long options.
#include <gtest/gtest.h>

#include "support/support.h"

namespace {

// A tree with every byte value, sizes around the string form's line and
// names that need escapes, in several directories.
void makeAwkwardTree(const std::string &t) {
  std::string all;
  for (int round = 0; round < 3; ++round)
    for (int v = 0; v < 256; ++v) all += static_cast<char>(v);
  writeFile(t + "/all-bytes", all);
  writeFile(t + "/digits-after-escapes", std::string("\x01"
                                                     "7\x02"
                                                     "77\x03"
                                                     "012\0"
                                                     "9",
                                                     11));
  writeFile(t + "/questions",
            "?\?= ?\?/ ?\?' ?\?( ?\?) ?\?! ?\?< ?\?> ?\?- \"quoted\" back\\slash");
  for (size_t size : {0, 1, 57, 58, 59, 71, 72, 73, 144, 5000})
    writeFile(t + "/sizes/s" + std::to_string(size), std::string(size, 'x'));
  writeFile(t + "/names/a*b?c\"d", "odd");
  writeFile(t + "/names/q\"uote", "quote");
  makeDirs(t + "/empty");
  writeFile(t + "/B", "upper");
  writeFile(t + "/a", "lower");
  writeFile(t + "/-dash", "dash");
}

// The string form compiles wherever the hex form does, and the array is
// exactly the image: every byte read back, `sizeof` its length.
TEST(Strings, CompilesEverywhereAndReadsBackExactly) {
  TempDir tmp;
  const std::string t = tmp / "t";
  makeAwkwardTree(t);
  RunResult r = runTool({"--strings", "-s", t}, tmp.path());
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<Item> expected = expectedItems(t);
  std::string text = readFile(tmp / "filedata.c");
  EXPECT_TRUE(text == formatStrings(expected)) << diffText(formatStrings(expected), text);
  EXPECT_EQ(readBack(tmp.path(), {"-Wno-overlength-strings"}), expected);

  writeFile(tmp / "size.c",
            "#include <stdio.h>\n#include \"filedata.c\"\n"
            "int main(void) { printf(\"%lu\", (unsigned long)sizeof filedata); return 0; }\n");
  const std::string strict = "-Wall -Wextra -Werror -pedantic -Wno-overlength-strings";
  struct Compiler {
    std::string command;
  } compilers[] = {
      {"cc -std=c89"},
      {"cc -std=c89 -trigraphs"},
      {"cc -std=c99"},
      {"cc -std=c11"},
      {"clang -std=c89"},
      {"clang -std=c11 -trigraphs"},
      {"c++ -x c++ -std=c++98"},
      {"c++ -x c++ -std=c++17 -trigraphs"},
      {"clang++ -x c++ -std=c++17"},
  };
  for (const Compiler &c : compilers) {
    RunResult cc = runCommand(
        {"/bin/sh", "-c", c.command + " " + strict + " size.c -o size && ./size"}, tmp.path());
    EXPECT_EQ(cc.status, 0) << c.command << "\n" << cc.err;
    EXPECT_EQ(cc.out, std::to_string(imageLength(expected))) << c.command;
  }
  // -Woverlength-strings is the one warning it may draw.
  RunResult pedantic = runCommand(
      {"/usr/bin/cc", "-std=c89", "-pedantic", "-c", "filedata.c", "-o", "p.o"}, tmp.path());
  EXPECT_EQ(pedantic.status, 0);
  EXPECT_NE(pedantic.err.find("-Woverlength-strings"), std::string::npos) << pedantic.err;
}

TEST(Strings, EmptyRootIsTheFourZeroBytes) {
  TempDir tmp;
  makeDirs(tmp / "t");
  ASSERT_EQ(runTool({"--strings", "-s", tmp / "t"}, tmp.path()).status, 0);
  EXPECT_EQ(readFile(tmp / "filedata.c"),
            "/*\n * filedata.c\n */\n\nunsigned char filedata[]={\n  \"\\000\\000\\000\"\n\n};\n");
}

// --const changes the array's definition and nothing else, and the array
// then lies in read-only data, with external linkage also where the file is
// compiled as C++ (where a const array would otherwise be file-local).
TEST(Const, ArrayGoesToReadOnlyDataAndNothingElseChanges) {
  TempDir tmp;
  writeFile(tmp / "t/a.txt", "a");
  writeFile(tmp / "t/sub/b.bin", std::string("\0\1\2", 3));
  makeDirs(tmp / "plain");
  makeDirs(tmp / "const");
  ASSERT_EQ(runTool({"-s", tmp / "t"}, tmp / "plain").status, 0);
  ASSERT_EQ(runTool({"--const", "-s", tmp / "t"}, tmp / "const").status, 0);
  std::string plain = readFile(tmp / "plain/filedata.c");
  std::string constant = readFile(tmp / "const/filedata.c");
  const std::string definition = "unsigned char filedata[]={";
  ASSERT_NE(plain.find(definition), std::string::npos);
  EXPECT_EQ(constant, plain.replace(plain.find(definition), 0,
                                    "#ifdef __cplusplus\nextern \"C\"\n#endif\nconst "));
  const struct {
    const char *compiler, *language, *standard;
  } compilers[] = {{"/usr/bin/cc", "c", "-std=c89"}, {"/usr/bin/c++", "c++", "-std=c++98"}};
  for (const char *dir : {"plain", "const"}) {
    for (const auto &c : compilers) {
      const std::string what = std::string(dir) + " as " + c.language;
      RunResult cc = runCommand({c.compiler, "-x", c.language, c.standard, "-pedantic", "-Wall",
                                 "-Werror", "-c", "filedata.c", "-o", "filedata.o"},
                                tmp / dir);
      ASSERT_EQ(cc.status, 0) << what << cc.err;
      RunResult nm = runCommand({"/usr/bin/nm", "filedata.o"}, tmp / dir);
      EXPECT_NE(nm.out.find(std::string(dir) == "const" ? " R filedata" : " D filedata"),
                std::string::npos)
          << what << ": " << nm.out;
    }
  }
  EXPECT_EQ(readBack(tmp / "const"), expectedItems(tmp / "t"));
}

// The same tree gives the same sorted image on file systems that list it in
// different orders (ext4 hashes names, tmpfs lists the newest first).
TEST(Sorted, SameImageOnAnyFileSystem) {
  TempDir tmp;
  makeAwkwardTree(tmp / "t");
  TempDir shm;  // on tmpfs when TMPDIR is set there below
  std::string other = "/dev/shm";
  if (!exists(other)) GTEST_SKIP() << "no /dev/shm here to list the tree in another order";
  RunResult mk = runCommand({"/bin/sh", "-c",
                             "d=$(mktemp -d /dev/shm/treepack-XXXXXX) && "
                             "cp -a '" +
                                 tmp / "t" + "' \"$d/t\" && echo $d"},
                            tmp.path());
  ASSERT_EQ(mk.status, 0) << mk.err;
  const std::string copy = mk.out.substr(0, mk.out.size() - 1);
  PackedTwice runs =
      packTwice(tmp.path(), {"--sorted", "-s", tmp / "t"}, {"--sorted", "-s", copy + "/t"});
  runCommand({"/bin/rm", "-rf", copy}, tmp.path());
  ASSERT_EQ(runs.first.status, 0);
  ASSERT_EQ(runs.second.status, 0);
  const std::string &ext = runs.firstImage;
  const std::string &shmText = runs.secondImage;
  EXPECT_TRUE(ext == shmText) << diffText(ext, shmText);
  std::vector<Item> sorted = expectedItems(tmp / "t", (tmp / "t").size(), true);
  EXPECT_TRUE(ext == formatImage(sorted)) << diffText(formatImage(sorted), ext);
}

// Every combination of the long options with -v: the same lines, the same
// statuses, and an image that reads back as the tree in the chosen order.
TEST(LongOptions, EveryCombinationWithVerbose) {
  TempDir tmp;
  const std::string t = tmp / "t";
  makeAwkwardTree(t);
  ASSERT_EQ(mkfifo((t + "/fifo").c_str(), 0644), 0);  // an "Error reading" line
  for (int mask = 0; mask < 8; ++mask) {
    const bool constant = mask & 1, strings = mask & 2, sorted = mask & 4;
    std::vector<std::string> args = {"-v"};
    if (constant) args.push_back("--const");
    if (strings) args.push_back("--strings");
    if (sorted) args.push_back("--sorted");
    args.insert(args.end(), {"-s", t});
    const std::string what = "mask " + std::to_string(mask);
    RunResult r = runTool(args, tmp.path());
    ASSERT_EQ(r.status, 0) << what << r.out;
    std::vector<Item> expected = expectedItems(t, t.size(), sorted);
    const std::string lines = cachedLines(expected);
    EXPECT_NE(r.out.find("Error reading " + t + "/fifo (6)\n"), std::string::npos) << what;
    if (sorted) {
      // "fifo" sorts between "empty" and "names"; its two lines stand there.
      std::string withoutFifo = r.out;
      const std::string fifoLines = "Cached /fifo, size 0\nError reading " + t + "/fifo (6)\n";
      size_t at = withoutFifo.find(fifoLines);
      ASSERT_NE(at, std::string::npos) << what << r.out;
      withoutFifo.erase(at, fifoLines.size());
      EXPECT_EQ(withoutFifo, lines) << what;
    }
    std::string text = readFile(tmp / "filedata.c");
    if (strings) {
      EXPECT_TRUE(text == formatStrings(expected, constant)) << what;
    } else if (!constant) {
      EXPECT_TRUE(text == formatImage(expected)) << what;
    }
    EXPECT_EQ(readBack(tmp.path(), {"-Wno-overlength-strings"}), expected) << what;
  }
}

TEST(LongOptions, UnknownOnesAreRefusedNotMisread) {
  TempDir tmp;
  writeFile(tmp / "t/a.txt", "a");
  // Once "-s" followed by "ource=x"; now refused by the parser and ignored.
  RunResult r = runTool({"--source=x", "-s", tmp / "t"}, tmp.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("unrecognized option '--source=x'"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(tmp / "filedata.c"), expectedText(tmp / "t"));
  // An option that takes no argument refuses one.
  r = runTool({"--sorted=yes", "-s", tmp / "t"}, tmp.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("doesn't allow an argument"), std::string::npos) << r.err;

  // --help prints the usage text and then the long options; nothing is made.
  makeDirs(tmp / "help");
  r = runTool({"--help", "-s", tmp / "t"}, tmp / "help");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("\n    treepack\n\n\t-h            This help.\n", 0), 0u) << r.out;
  for (const char *option : {"--const", "--strings", "--sorted", "--help"})
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  EXPECT_FALSE(exists(tmp / "help/filedata.c"));
}

}  // namespace
