// --index, --section and --align: the image is byte for byte what it is
// without them, the index answers as the scan does (also cut, corrupted or
// beside another image: tests/index_faults.c under the sanitizers), and
// values that cannot be placed are refused.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "support/support.h"
#include "treepack_site.h"

namespace {

// A tree with every kind of name the index links: plain files, a file with
// its ".gz" sibling, a ".gz" file alone, a directory's index.html.
void makeServedTree(const std::string &t) {
  writeFile(t + "/index.html", "<p>home</p>");
  writeFile(t + "/app.js", std::string(3000, 'a'));
  writeFile(t + "/app.js.gz", "not really gzip, but its own record");
  writeFile(t + "/only.css.gz", "a gzip record with no plain one");
  writeFile(t + "/docs/index.html", "<p>docs</p>");
  writeFile(t + "/docs/guide.txt", "");
  writeFile(t + "/img/a.gif", "GIF");
}

TEST(Index, ImageIsTheSameWithAndWithoutIt) {
  TempDir tmp;
  makeServedTree(tmp / "t");
  const std::vector<std::vector<std::string>> forms = {
      {}, {"--strings"}, {"--const"}, {"--const", "--strings", "--sorted"}, {"--gzip"}};
  // A treepack built without libdeflate refuses --gzip with its reason
  // before writing anything: that form is then left out, and the test says so.
  makeDirs(tmp / "probe");
  RunResult probe = runTool({"--gzip", "-s", tmp / "t"}, tmp / "probe");
  const bool noGzip =
      probe.status != 0 && probe.out.find("without libdeflate") != std::string::npos;
  for (const auto &form : forms) {
    bool gzip = false;
    for (const std::string &flag : form) gzip = gzip || flag == "--gzip";
    if (noGzip && gzip) continue;
    std::vector<std::string> plain = form, indexed = form;
    plain.insert(plain.end(), {"-s", tmp / "t"});
    indexed.insert(indexed.end(), {"--index", "-s", tmp / "t"});
    PackedTwice runs =
        packTwice(tmp / ("form" + std::to_string(&form - &forms[0])), plain, indexed);
    ASSERT_EQ(runs.first.status, 0) << runs.first.out;
    ASSERT_EQ(runs.second.status, 0) << runs.second.out;
    // The index follows the image's array; what comes before is unchanged.
    EXPECT_EQ(runs.secondImage.substr(0, runs.firstImage.size()), runs.firstImage);
    EXPECT_NE(runs.secondImage.find("filedata_index_size", runs.firstImage.size()),
              std::string::npos);
  }
  if (noGzip) GTEST_SKIP() << "the --gzip form: this treepack was built without libdeflate";
}

TEST(Index, AnswersAsTheScanEvenCutCorruptedOrBesideAnotherImage) {
  TempDir tmp;
  makeServedTree(tmp / "t");
  // The sanitizers catch a read past the heap blocks; where the compiler
  // has none, the answers are still checked.
  const std::vector<std::string> flags = strictCFlags(tmp.path());
  // A second tree, packed with a trailing "/" (names without a leading
  // one): a file named ".gz" answers the empty path, and a folder's
  // index.html.gz alone answers "a/" and redirects "a".
  writeFile(tmp / "u/.gz", "the record of the empty name");
  writeFile(tmp / "u/index.html", "<p>root</p>");
  writeFile(tmp / "u/a/index.html.gz", "a folder's page, gzip only");
  for (const std::vector<std::string> &form :
       {std::vector<std::string>{"--index", "-s", tmp / "t"},
        std::vector<std::string>{"--index", "--strings", "-s", tmp / "t"},
        std::vector<std::string>{"--index", "-s", tmp / "u/"}}) {
    std::vector<std::string> args = form;
    ASSERT_EQ(runTool(args, tmp.path()).status, 0);
    std::vector<std::string> cc = {"/usr/bin/cc"};
    cc.insert(cc.end(), flags.begin(), flags.end());
    cc.insert(cc.end(), {"-I" + tmp.path(), "-I" TREEPACK_INCLUDE,
                         TREEPACK_TESTS_DIR "/index_faults.c", "-o", tmp / "faults"});
    RunResult built = runCommand(cc, tmp.path());
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    RunResult run = runCommand({tmp / "faults"}, tmp.path());
    EXPECT_EQ(run.status, 0) << form.size() << run.out << run.err;
    EXPECT_NE(run.out.find("no fault"), std::string::npos) << run.out;
  }
}

/// Two stored names of 16 bytes whose hashes agree in both lanes under
/// salt 0, so that no seed can part them: they differ in their first and
/// third words only, the third chosen to undo the first's lane.
std::pair<std::string, std::string> namesThatAgreeUnderSaltZero() {
  const auto lane = [](uint32_t w) {
    const uint32_t a = (0x811c9dc5U ^ w) * 0x9e3779b1U;
    return (a << 13) | (a >> 19);
  };
  const auto word = [](const std::string &s, size_t at) {
    uint32_t w = 0;
    for (size_t k = 4; k-- > 0;) w = (w << 8) | static_cast<unsigned char>(s[at + k]);
    return w;
  };
  const std::string first = "/aaaBBBBccccDDDD";
  const char letters[] = "abcdefghijklmnopqrstuvwxyz";
  for (const char x : std::string(letters))
    for (const char y : std::string(letters))
      for (const char z : std::string(letters)) {
        std::string second = first;
        second[1] = x;
        second[2] = y;
        second[3] = z;
        const uint32_t third = word(first, 8) ^ lane(word(first, 0)) ^ lane(word(second, 0));
        bool plain = second != first;
        for (int k = 0; k < 4; ++k) {
          const char c = static_cast<char>(third >> (8 * k));
          plain = plain && std::isalnum(static_cast<unsigned char>(c)) != 0;
          second[8 + static_cast<size_t>(k)] = c;
        }
        if (plain) return {first, second};
      }
  return {};
}

TEST(Index, NamesWhoseHashesAgreeArePartedByAnotherSalt) {
  const auto [first, second] = namesThatAgreeUnderSaltZero();
  ASSERT_FALSE(first.empty());
  treepack_internal_hash a, b;
  treepack_internal_name_hash(first.data(), first.size(), 0, &a);
  treepack_internal_name_hash(second.data(), second.size(), 0, &b);
  ASSERT_EQ(a.a, b.a);
  ASSERT_EQ(a.b, b.b);
  TempDir tmp;
  makeServedTree(tmp / "t");
  writeFile(tmp / "t" + first, "the first of two names of one hash");
  writeFile(tmp / "t" + second, "the second");
  // The partition's index says which salt was taken.
  ASSERT_EQ(runTool({"--binary", "part.bin", "-s", tmp / "t"}, tmp.path()).status, 0);
  const std::string part = readFile(tmp / "part.bin");
  const auto be32 = [&part](size_t at) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(part.at(at + k));
    return v;
  };
  const size_t indexAt = (TREEPACK_PARTITION_HEAD_SIZE + be32(TREEPACK_PARTITION_AT_IMAGE_SIZE) +
                          TREEPACK_PARTITION_ALIGN - 1) /
                         TREEPACK_PARTITION_ALIGN * TREEPACK_PARTITION_ALIGN;
  EXPECT_NE(be32(indexAt + 8), 0U);
  // Every name, these two among them, answered as the scan answers it.
  ASSERT_EQ(runTool({"--index", "-s", tmp / "t"}, tmp.path()).status, 0);
  std::vector<std::string> cc = {"/usr/bin/cc"};
  for (const std::string &flag : strictCFlags(tmp.path())) cc.push_back(flag);
  cc.insert(cc.end(), {"-I" + tmp.path(), "-I" TREEPACK_INCLUDE,
                       TREEPACK_TESTS_DIR "/index_faults.c", "-o", tmp / "faults"});
  RunResult built = runCommand(cc, tmp.path());
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  RunResult run = runCommand({tmp / "faults"}, tmp.path());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("no fault"), std::string::npos) << run.out;
}

TEST(Index, TagsOfManyLargeFilesAreThoseOfTheirBytes) {
  // Large files one after another, whose tags are taken side by side on
  // other threads while the walk goes on (or where they are handed over,
  // with --jobs), among enough small ones to be read ahead and batched:
  // each file's tag in the index is the one the reader takes of its bytes.
  TempDir tmp;
  const std::string t = tmp / "t";
  std::string bytes;
  for (int k = 0; k < 24; ++k) {
    bytes.resize((64 << 10) + 1 + static_cast<size_t>(k) * (37 << 10) + static_cast<size_t>(k % 4));
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + k) >> 3);
    writeFile(t + "/big/b" + std::to_string(k) + ".js", bytes);
  }
  for (int k = 0; k < 300; ++k)
    writeFile(t + "/small/s" + std::to_string(k) + ".txt",
              std::string(100 + static_cast<size_t>(k) * 9, static_cast<char>('a' + k % 26)));
  // Also where no descriptor is left to read a file for its tag beside
  // the walk: the walk takes the tags itself.
  struct Form {
    const char *dir;
    std::vector<std::string> options;
    std::map<std::string, std::string> faults;
  } forms[] = {
      {"pool", {"--index", "--strings", "-s", t}, {}},
      {"jobs", {"--index", "--strings", "--jobs", "1", "-s", t}, {}},
      {"no-dup", {"--index", "--strings", "-s", t}, {{"FAULT_DUP", "1"}}},
  };
  for (const Form &form : forms) {
    // A wrapper such as valgrind moves its own descriptors with fcntl.
    if (!form.faults.empty() && underWrapper()) continue;
    const std::string dir = tmp / form.dir;
    makeDirs(dir);
    const RunResult r = runTool(form.options, dir, withFaults(form.faults));
    ASSERT_EQ(r.status, 0) << form.dir << r.out;
    if (!form.faults.empty()) {
      EXPECT_NE(r.err.find("FAULT_DUP: refused"), std::string::npos) << "the fault did not happen";
    }
    const std::vector<Item> actual =
        readBack(dir, {"-DTREEPACK_TEST_INDEX", "-Wno-overlength-strings"});
    EXPECT_TRUE(actual == expectedItems(t)) << form.dir << "\n" << describe(actual);
  }
}

TEST(Index, SiteAnswersEveryRequestInMemoryAndThroughSlots) {
  TempDir tmp;
  makeServedTree(tmp / "t");
  writeFile(tmp / "t/assets/x-Dviqz-Xs.js", "//");
  writeFile(tmp / "t/app.3f2a9c1b.js", "x");
  // A .gz of two members: 5,000 bytes inflated, counted at pack time.
  RunResult gz = runCommand({"/bin/sh", "-c",
                             "(head -c 2000 /dev/zero | gzip -n; head -c 3000 /dev/zero | gzip -n)"
                             " > t/real.txt.gz"},
                            tmp.path());
  ASSERT_EQ(gz.status, 0) << gz.err;
  RunResult packed = runTool({"--index", "--fallback", "/index.html", "--immutable", "assets/*",
                              "--type", "gif=image/x-test", "-s", tmp / "t"},
                             tmp.path());
  ASSERT_EQ(packed.status, 0) << packed.out;
  std::vector<std::string> cc = {"/usr/bin/cc"};
  for (const std::string &flag : strictCFlags(tmp.path())) cc.push_back(flag);
  cc.insert(cc.end(), {"-I" + tmp.path(), "-I" TREEPACK_INCLUDE, TREEPACK_TESTS_DIR "/site_test.c",
                       "-o", tmp / "site"});
  RunResult built = runCommand(cc, tmp.path());
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  // The same tree as a partition image written by the tool.
  RunResult partition =
      runTool({"--binary", "part.bin", "--generation", "7", "--fallback", "/index.html",
               "--immutable", "assets/*", "--type", "gif=image/x-test", "-s", tmp / "t"},
              tmp.path());
  ASSERT_EQ(partition.status, 0) << partition.out;
  RunResult run = runCommand({tmp / "site", tmp / "part.bin"}, tmp.path());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("no fault"), std::string::npos) << run.out;
}

TEST(Index, FallbackStoredOnlyAsItsGzIsAnsweredToDeepLinks) {
  TempDir tmp;
  writeFile(tmp / "t/main.js", "x");
  RunResult gz =
      runCommand({"/bin/sh", "-c", "printf '<p>app</p>' | gzip -n > t/app.html.gz"}, tmp.path());
  ASSERT_EQ(gz.status, 0) << gz.err;
  RunResult packed =
      runTool({"--const", "--index", "--fallback", "/app.html", "-s", tmp / "t"}, tmp.path());
  ASSERT_EQ(packed.status, 0) << packed.out;
  writeFile(tmp / "answer.c", R"(#include <stdio.h>
#define TREEPACK_OWN_IMAGE
#include "filedata.c"
#include "treepack_site.h"
int main(void) {
  static treepack_site site;
  const char *encodings[] = {"gzip", NULL};
  int i;
  if (!treepack_site_open_memory(&site, filedata, sizeof filedata, filedata_index,
                                 filedata_index_size) || !site.indexed)
    return 1;
  site.inflates = 1;
  for (i = 0; i < 2; ++i) {
    treepack_request request = {0};
    treepack_head head;
    request.method = "GET";
    request.target = "/settings/wifi";
    request.accept_encoding = encodings[i];
    treepack_site_respond(&site, &request, &head);
    printf("%d %s %d %lu\n", head.status, head.content_encoding ? head.content_encoding : "-",
           head.inflate, head.content_length);
  }
  return 0;
}
)");
  RunResult built = runCommand({"/usr/bin/cc", "-I" + tmp.path(), "-I" TREEPACK_INCLUDE,
                                tmp / "answer.c", "-o", tmp / "answer"},
                               tmp.path());
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  RunResult run = runCommand({tmp / "answer"}, tmp.path());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // The ".gz" record as it is to a client that takes gzip, inflated (to
  // the 10 bytes of the page) to one that does not.
  const std::string stored = std::to_string(readFile(tmp / "t/app.html.gz").size());
  EXPECT_EQ(run.out, "200 gzip 0 " + stored + "\n200 - 1 10\n");
}

/// A run refused before anything is written: its options, and the line it prints.
struct Refusal {
  std::vector<std::string> args;
  const char *line;
};

/// Runs each of `refused` on the tree t of `tmp`, which must fail with its
/// line and leave the previous filedata.c as it was.
template <size_t N>
void expectRefused(TempDir &tmp, const Refusal (&refused)[N]) {
  writeFile(tmp / "filedata.c", "previous");
  for (const Refusal &c : refused) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-s", tmp / "t"});
    RunResult r = runTool(args, tmp.path());
    EXPECT_EQ(r.status, 1) << c.line;
    EXPECT_EQ(r.out, c.line);
    EXPECT_EQ(readFile(tmp / "filedata.c"), "previous");
  }
}

TEST(Index, OptionsOfTheIndexAreCheckedBeforeAnythingIsWritten) {
  TempDir tmp;
  writeFile(tmp / "t/index.html", "<p>home</p>");
  const Refusal refused[] = {
      {{"--immutable", "assets/*"},
       "Cannot use --immutable assets/*: it is decided at pack time and stored in the index: add "
       "--index\n"},
      {{"--type", "gif=image/x"},
       "Cannot use --type gif=image/x: it is decided at pack time and stored in the index: add "
       "--index\n"},
      {{"--fallback", "/index.html"},
       "Cannot use --fallback /index.html: it is decided at pack time and stored in the index: add "
       "--index\n"},
      {{"--index", "--fallback", "/none.html"},
       "Cannot use --fallback /none.html: no file of the tree has that stored name\n"},
      {{"--index", "--type", "gif"},
       "Cannot use --type gif: a type is given as <extension>=<type>\n"},
      {{"--index", "--type", ".gif=image/gif"},
       "Cannot use --type .gif=image/gif: an extension is letters, digits, '-', '_' and '+', "
       "without its dot\n"},
      {{"--index", "--type", "gif=image"},
       "Cannot use --type gif=image: a type is <type>/<subtype>, optionally followed by "
       "parameters\n"},
  };
  expectRefused(tmp, refused);
}

TEST(Index, PlacementIsCheckedAndLandsInTheSection) {
  TempDir tmp;
  writeFile(tmp / "t/a.txt", "a");
  const Refusal refused[] = {
      {{"--section", "a\"b"},
       "Cannot use --section a\"b: a section is named with letters, digits, '_', '.' and '$'\n"},
      {{"--section", ""},
       "Cannot use --section : a section is named with letters, digits, '_', '.' and '$'\n"},
      {{"--align", "3"}, "Cannot use --align 3: an alignment is a power of two from 1 to 65536\n"},
      {{"--align", "0"}, "Cannot use --align 0: an alignment is a power of two from 1 to 65536\n"},
      {{"--align", "131072"},
       "Cannot use --align 131072: an alignment is a power of two from 1 to 65536\n"},
      {{"--align", "8x"},
       "Cannot use --align 8x: an alignment is a power of two from 1 to 65536\n"},
      {{"--index", "--section", ".assets"},
       "Cannot use --section .assets: with --index it needs --const, as a writable image and its "
       "read-only index cannot share a section\n"},
  };
  expectRefused(tmp, refused);
  // Both arrays in the section, aligned, also compiled as C++.
  ASSERT_EQ(
      runTool({"--const", "--index", "--section", ".assets", "--align", "64", "-s", tmp / "t"},
              tmp.path())
          .status,
      0);
  for (const char *language : {"c", "c++"}) {
    RunResult cc = runCommand({"/usr/bin/cc", "-x", language, "-Wall", "-Wextra", "-pedantic",
                               "-Werror", "-c", "filedata.c", "-o", "filedata.o"},
                              tmp.path());
    ASSERT_EQ(cc.status, 0) << language << cc.err;
    RunResult headers = runCommand({"/usr/bin/objdump", "-h", "filedata.o"}, tmp.path());
    EXPECT_NE(headers.out.find(".assets"), std::string::npos) << headers.out;
    EXPECT_NE(headers.out.find("2**6"), std::string::npos) << headers.out;
    RunResult symbols = runCommand({"/usr/bin/objdump", "-t", "filedata.o"}, tmp.path());
    for (const char *symbol : {" filedata\n", " filedata_index\n"}) {
      const size_t at = symbols.out.find(symbol);
      ASSERT_NE(at, std::string::npos) << language << symbols.out;
      const size_t line = symbols.out.rfind('\n', at) + 1;
      EXPECT_NE(symbols.out.substr(line, at - line).find(".assets"), std::string::npos)
          << language << symbols.out;
    }
  }
}

}  // namespace
