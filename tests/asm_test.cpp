// The assembler form (--asm): filedata.S and filedata.bin, assembled and
// linked by gcc and by clang into a program that reads the image through the
// reader header; the bytes are the C form's, and the symbols have the C
// forms' binding, section and alignment.  Both files are replaced together
// or not at all, and the dependency file names the source.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "forms_support.h"
#include "support/support.h"

namespace {

/// A symbol as `objdump -t` shows it.
struct Symbol {
  unsigned long long address = 0, size = 0;
  std::string binding, section;
};

Symbol symbol(const std::string &table, const std::string &name) {
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.size() < 5 || w.back() != name) continue;
    Symbol s;
    s.address = std::stoull(w[0], nullptr, 16);
    s.binding = w[1];
    s.section = w[w.size() - 3];
    s.size = std::stoull(w[w.size() - 2], nullptr, 16);
    return s;
  }
  ADD_FAILURE() << "no symbol " << name << " in\n" << table;
  return {};
}

/// The reading program for the image `name`: through the reader it walks
/// the image to its closing pair, writes into it where it is writable, and
/// prints the image's bytes and then the index's.
std::string readingProgram(const std::string &name, bool mutableImage, bool index) {
  std::string c = "#include <stdio.h>\n#define TREEPACK_OWN_IMAGE\n#include \"treepack.h\"\n";
  c += mutableImage ? "TREEPACK_DECLARE_MUTABLE_IMAGE(" + name + ");\n"
                    : "TREEPACK_DECLARE_IMAGE(" + name + ");\n";
  if (index) c += "TREEPACK_DECLARE_INDEX(" + name + ");\n";
  c += "int main(void) {\n  treepack_image img;\n  treepack_file file;\n";
  c += "  treepack_open(&img, " + name + ", " + name + "_size);\n";
  c += "  while (treepack_next_file(&img, &file) == TREEPACK_FILE) continue;\n";
  c += "  if (img.state != TREEPACK_DONE) return 3;\n";
  if (mutableImage)
    c += "  ((volatile unsigned char *)" + name + ")[0] ^= 0xff;\n  " + name + "[0] ^= 0xff;\n";
  c += "  fwrite(" + name + ", 1, " + name + "_size, stdout);\n";
  if (index) c += "  fwrite(" + name + "_index, 1, " + name + "_index_size, stdout);\n";
  c += "  return 0;\n}\n";
  return c;
}

TEST(Assembler, ReadsBackTheCFormsBytesWithTheirPlacement) {
  TempDir tmp;
  const std::string t = tmp / "t";
  makeFormsTree(t);
  std::vector<std::string> compilers = {"gcc"};
  const bool clang = runCommand({"/bin/sh", "-c", "command -v clang"}, tmp.path()).status == 0;
  if (clang) compilers.push_back("clang");
  const struct {
    std::vector<std::string> args;
    std::string name;  // as the CMake function names the image, by macros
    const char *section;
    unsigned long align;
  } cases[] = {
      {{}, "filedata", ".data", 0},
      {{"--const"}, "filedata", ".rodata", 0},
      {{"--const", "--index"}, "filedata", ".rodata", 0},
      {{"--index"}, "filedata", ".data", 0},
      {{"--const", "--index", "--section", ".qspi_assets", "--align", "64"},
       "filedata",
       ".qspi_assets",
       64},
      {{"--section", ".ram_assets", "--align", "4096"}, "filedata", ".ram_assets", 4096},
      {{"--const", "--index", "--align", "8"}, "site", ".rodata", 8},
      {{"--align", "2"}, "site", ".data", 2},
  };
  int n = 0;
  for (const auto &c : cases) {
    const bool constant = std::find(c.args.begin(), c.args.end(), "--const") != c.args.end();
    const bool index = std::find(c.args.begin(), c.args.end(), "--index") != c.args.end();
    std::string what = c.name;
    for (const std::string &a : c.args) what += " " + a;
    SCOPED_TRACE(what);
    const std::string dir = tmp / ("case" + std::to_string(n++));
    makeDirs(dir + "/asm");
    makeDirs(dir + "/c");
    std::vector<std::string> args = {"--asm", "--sorted"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-s", t});
    RunResult r = runTool(args, dir + "/asm");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(entries(dir + "/asm"), (std::vector<std::string>{"filedata.S", "filedata.bin"}));
    std::vector<std::string> cargs = {"--sorted"};
    cargs.insert(cargs.end(), c.args.begin(), c.args.end());
    cargs.insert(cargs.end(), {"-s", t});
    ASSERT_EQ(runTool(cargs, dir + "/c").status, 0);
    const CFormBytes expected = cFormBytes(dir + "/c", index);

    // The CMake function's way to name an image: macros before the text.
    std::string source = "filedata.S";
    if (c.name != "filedata") {
      std::string wrapper;
      for (const char *s : {"", "_size", "_index", "_index_size"})
        wrapper += std::string("#define filedata") + s + " " + c.name + s + "\n";
      writeFile(dir + "/asm/named.S", wrapper + "#include \"filedata.S\"\n");
      source = "named.S";
    }
    writeFile(dir + "/asm/main.c", readingProgram(c.name, !constant, index));
    for (const std::string &cc : compilers) {
      SCOPED_TRACE(cc);
      // Built from another folder: the .incbin path is absolute.
      makeDirs(dir + "/" + cc);
      shell(cc + " -c -o image.o ../asm/" + source + " && " + cc +
                " -std=c89 -pedantic -Wall -Wextra -Werror -I" TREEPACK_INCLUDE
                " -o reader ../asm/main.c image.o",
            dir + "/" + cc);
      const std::string bytes = shell("./reader", dir + "/" + cc);
      EXPECT_TRUE(bytes == expected.image + expected.index) << "the bytes differ";
      const std::string table = shell("objdump -t reader", dir + "/" + cc);
      const Symbol image = symbol(table, c.name);
      EXPECT_EQ(image.binding, "g") << "global";
      EXPECT_EQ(image.section, c.section);
      EXPECT_EQ(image.size, expected.image.size());
      if (c.align != 0) {
        EXPECT_EQ(image.address % c.align, 0u);
      }
      const Symbol size = symbol(table, c.name + "_size");
      EXPECT_EQ(size.binding, "g");
      EXPECT_EQ(size.section, ".rodata");
      EXPECT_EQ(size.size, sizeof(unsigned long));
      if (index) {
        const Symbol x = symbol(table, c.name + "_index");
        EXPECT_EQ(x.binding, "g");
        // The index is read-only: in .rodata beside a writable image.
        EXPECT_EQ(x.section, std::string(c.section) == ".data" ? ".rodata" : c.section);
        EXPECT_EQ(x.size, expected.index.size());
        if (c.align != 0) {
          EXPECT_EQ(x.address % c.align, 0u);
        }
        EXPECT_EQ(symbol(table, c.name + "_index_size").section, ".rodata");
      }
    }
  }
  if (!clang) GTEST_SKIP() << "clang is not installed: read back with gcc only";
}

// The binary's path is absolute and escaped: a folder with a quote, a
// backslash, "?\?=" (a trigraph where the preprocessor reads them), a space,
// a "#" and a non-ASCII byte in its name assembles and reads back.
TEST(Assembler, TheBinarysPathIsWrittenSafely) {
  TempDir tmp;
  const std::string t = tmp / "t";
  makeFormsTree(t);
  const std::string dir = tmp / "a \"quoted\" \\ back?\?= #x caf\xc3\xa9";
  makeDirs(dir);
  ASSERT_EQ(runTool({"--asm", "--const", "--sorted", "-s", t}, dir).status, 0);
  makeDirs(tmp / "c");
  ASSERT_EQ(runTool({"--const", "--sorted", "-s", t}, tmp / "c").status, 0);
  const CFormBytes expected = cFormBytes(tmp / "c", false);
  writeFile(tmp / "main.c", readingProgram("filedata", false, false));
  std::vector<std::string> compilers = {"gcc"};
  if (runCommand({"/bin/sh", "-c", "command -v clang"}, tmp.path()).status == 0)
    compilers.push_back("clang");
  for (const std::string &cc : compilers) {
    SCOPED_TRACE(cc);
    // The source is copied out of the folder, so only the path inside it
    // can lead to the binary.
    runCommand({"/bin/cp", dir + "/filedata.S", tmp / "image.S"}, tmp.path());
    for (const char *trigraphs : {"", " -trigraphs"})
      shell(cc + trigraphs + " -c -o image.o image.S && " + cc + " -I" TREEPACK_INCLUDE +
                " -o reader main.c image.o",
            tmp.path());
    EXPECT_TRUE(shell("./reader", tmp.path()) == expected.image);
  }
}

TEST(Assembler, BothFilesAreReplacedTogetherOrNotAtAll) {
  TempDir tmp;
  const std::string small = tmp / "small", large = tmp / "large";
  writeFile(small + "/a", "a");
  writeFile(large + "/a", std::string(5000, 'a'));
  const struct {
    const char *what;
    std::string tree;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"the binary's write fails", large, {{"FAULT_WRITE_AFTER", "2000"}}},
      {"the source's write fails", small, {{"FAULT_WRITE_AFTER", "300"}}},
      {"the binary's close fails", small, {{"FAULT_CLOSE", "1"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = tmp / "run";
    makeDirs(dir);
    writeFile(dir + "/filedata.S", "the old source");
    writeFile(dir + "/filedata.bin", "the old binary");
    RunResult r = runTool({"--asm", "-s", c.tree}, dir, withFaults(c.env));
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind("Error writing filedata.", 0), 0u) << r.out;
    EXPECT_EQ(readFile(dir + "/filedata.S"), "the old source");
    EXPECT_EQ(readFile(dir + "/filedata.bin"), "the old binary");
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"filedata.S", "filedata.bin"}))
        << "no temporary file left";
    runCommand({"/bin/rm", "-rf", dir}, tmp.path());
  }
  // And without a fault, both are new.
  makeDirs(tmp / "run");
  ASSERT_EQ(runTool({"--asm", "-s", small}, tmp / "run").status, 0);
  EXPECT_NE(readFile(tmp / "run/filedata.S").find(".incbin"), std::string::npos);
  EXPECT_EQ(readFile(tmp / "run/filedata.bin").size(), 2 + 2 + 1 + 4 + 1 + 2 + 2u);
}

TEST(Assembler, TheDependencyFileNamesTheSourceAndRefusals) {
  TempDir tmp;
  const std::string t = tmp / "t";
  makeFormsTree(t);
  ASSERT_EQ(runTool({"--asm", "--depfile", "filedata.d", "-s", t}, tmp.path()).status, 0);
  const std::string deps = readFile(tmp / "filedata.d");
  EXPECT_EQ(deps.compare(0, 11, "filedata.S:"), 0) << deps;
  EXPECT_NE(deps.find(t + "/index.html"), std::string::npos) << deps;

  makeDirs(tmp / "refused");
  RunResult r = runTool({"--asm", "--strings", "-s", t}, tmp / "refused");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out,
            "Cannot use --asm with --strings: the assembler form holds the bytes as they "
            "are, in filedata.bin\n");
  EXPECT_TRUE(entries(tmp / "refused").empty());
}

}  // namespace
