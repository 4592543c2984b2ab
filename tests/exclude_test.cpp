// --exclude: the globs in-process (a table of patterns and names, and of the
// patterns refused), then a table of exclusions against one small tree:
// which records are packed (read back with the real client, and the image
// the same as the tree's without the excluded entries), what -v says, the
// dependency file, and which edits make and Ninja build again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "glob.h"
#include "support/support.h"

namespace fs = std::filesystem;

namespace {

TEST(Glob, MatchesAsDocumented) {
  const struct {
    std::string pattern, name;
    bool folder, matches;
  } cases[] = {
      {"*.map", "/app.js.map", false, true},
      {"*.map", "/assets/deep/app.js.map", false, true},  // no other "/": any depth
      {"*.map", "/app.js.map/x", false, false},           // "*" stays in its segment
      {"*.map", "/app.js.mapx", false, false},
      {"*.map", "app.js.map", false, true},  // a name without its leading "/"
      {"/*.map", "/app.js.map", false, true},
      {"/*.map", "/assets/app.js.map", false, false},  // a leading "/" anchors
      {"assets/*.js", "/assets/a.js", false, true},
      {"assets/*.js", "/x/assets/a.js", false, false},  // another "/" anchors too
      {"assets/*.js", "/assets/sub/a.js", false, false},
      {"assets/**/*.js", "/assets/a.js", false, true},  // "**" takes none
      {"assets/**/*.js", "/assets/a/b/c.js", false, true},
      {"assets/**", "/assets", true, true},
      {"assets/**", "/assets/a/b", false, true},
      {"**/deep/*", "/a/b/deep/c", false, true},
      {"**", "/anything/at/all", false, true},
      {"node_modules/", "/node_modules", true, true},
      {"node_modules/", "/node_modules", false, false},  // a trailing "/": folders only
      {"node_modules/", "/a/b/node_modules", true, true},
      {"/node_modules/", "/a/node_modules", true, false},
      {"a\\\\/", "/a\\", true, true},  // an escaped "\" before the trailing "/"
      {"?.txt", "/a.txt", false, true},
      {"?.txt", "/ab.txt", false, false},
      {"caf?.html", "/caf\xc3\xa9.html", false, true},  // "?" takes a whole UTF-8 character
      {"caf??.html", "/caf\xc3\xa9.html", false, false},
      {"*\xc3\xa9", "/caf\xc3\xa9", false, true},
      {"?", "/\xff", false, true},  // a byte that begins no character is one
      {"\\*.txt", "/*.txt", false, true},
      {"\\*.txt", "/a.txt", false, false},
      {"\\**", "/*x", false, true},  // an escaped "*", then a "*"
      {"\\[x\\]", "/[x]", false, true},
      {"*~", "/index.html~", false, true},
      {".*.swp", "/.index.html.swp", false, true},
      {".*.swp", "/index.html.swp", false, false},
      {"a*b*c", "/aXbYc", false, true},
      {"a*b*c", "/aXbYcZ", false, false},
      {"*a*b", "/aaaaaaaaaab", false, true},
      // Many stars against a long name that just fails: a full search would
      // take about 10^15 steps, the match a few thousand.
      {"*a*a*a*a*a*a*a*a*a*a*b", "/" + std::string(200, 'a'), false, false},
      {"**/**/**/**/**/**/**/x", "/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/y", false, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(globProblem(c.pattern), "") << c.pattern;
    EXPECT_EQ(globMatches(c.pattern, c.name, c.folder), c.matches)
        << c.pattern << " against " << c.name << (c.folder ? " (folder)" : "");
  }
}

TEST(Glob, ProblemsSaidInWords) {
  const struct {
    const char *pattern, *problem;
  } cases[] = {
      {"", "it is empty"},
      {"/", "it is empty"},
      {"a//b", "it has an empty segment (\"//\")"},
      {"//", "it has an empty segment (\"//\")"},
      {"a/./b", "it has a \".\" segment"},
      {"../x", "it has a \"..\" segment"},
      {"a**", "\"**\" must be a whole segment (\"a/**/b\")"},
      {"***", "\"**\" must be a whole segment (\"a/**/b\")"},
      {"a\\", "it ends with a lone \"\\\""},
      {"a\\/b", "\"\\/\" matches nothing, as no name holds a \"/\""},
      {"*.[ch]", "\"[\" is not supported (write \"\\[\" for the character itself)"},
      {"{a,b}", "\"{\" is not supported (write \"\\{\" for the character itself)"},
  };
  for (const auto &c : cases) EXPECT_EQ(globProblem(c.pattern), c.problem) << c.pattern;
}

// One tree for every exclusion; folder entries end in "/".
const char *const kTree[] = {
    "index.html",
    "index.html~",
    ".index.html.swp",
    "app.js",
    "app.js.map",
    "assets/a.css",
    "assets/a.css.map",
    "assets/vendor/node_modules/x.js",
    "node_modules/pkg/index.js",
    "src/node_modules",  // a file of that name
    ".git/HEAD",         // in a hidden folder, which the walk never enters
};

// An edit of the tree: "+path" adds a file, "path" appends to one.
struct Edit {
  const char *path;
  bool rebuilds;
};

struct Exclusion {
  const char *what;
  std::vector<std::string> globs;
  std::vector<std::string> out;  // what is left out, as removed from a copy
  const char *said;              // the lines -v adds
  std::vector<Edit> edits;
};

const std::vector<Exclusion> &exclusions() {
  static const std::vector<Exclusion> table = {
      {"source maps at any depth",
       {"*.map"},
       {"app.js.map", "assets/a.css.map"},
       "Excluded /app.js.map (by *.map)\nExcluded /assets/a.css.map (by *.map)\n",
       {{"app.js.map", false}, {"assets/a.css.map", false}, {"assets/a.css", true}}},
      {"folders of one name at any depth, not a file of that name",
       {"node_modules/"},
       {"node_modules", "assets/vendor/node_modules"},
       "Excluded /assets/vendor/node_modules/ (by node_modules/)\n"
       "Excluded /node_modules/ (by node_modules/)\n",
       {{"node_modules/pkg/index.js", false},
        {"+node_modules/pkg/new.js", false},
        {"+assets/vendor/node_modules/y.js", false},
        {"src/node_modules", true},
        {"+assets/vendor/z.js", true}}},
      {"a folder anchored at the root",
       {"/node_modules/"},
       {"node_modules"},
       "Excluded /node_modules/ (by /node_modules/)\n",
       {{"+node_modules/new.js", false}, {"assets/vendor/node_modules/x.js", true}}},
      {"editor leftovers",
       {"*~", ".*.swp"},
       {"index.html~", ".index.html.swp"},
       "Excluded /.index.html.swp (by .*.swp)\nExcluded /index.html~ (by *~)\n",
       {{"index.html~", false}, {".index.html.swp", false}, {"+assets/new.css", true}}},
      {"a folder and all below it",
       {"assets/**"},
       {"assets"},
       "Excluded /assets/ (by assets/**)\n",
       {{"assets/a.css", false}, {"+assets/vendor/new.js", false}, {"app.js", true}}},
      {"a star within an anchored segment",
       {"assets/*.css"},
       {"assets/a.css"},
       "Excluded /assets/a.css (by assets/*.css)\n",
       {{"assets/a.css", false}, {"assets/a.css.map", true}}},
      {"a hidden folder, never walked, named all the same",
       {".git/"},
       {".git"},
       "Excluded /.git/ (by .git/)\n",
       {{".git/HEAD", false}, {"app.js", true}}},
      {"a glob that leaves out nothing",
       {"*.mpa"},
       {},
       "Nothing excluded by *.mpa\n",
       {{"app.js.map", true}}},
      {"the first glob that matches is the one said",
       {"*.js", "node_modules/", "x.js"},
       {"app.js", "node_modules", "assets/vendor/node_modules"},
       "Excluded /app.js (by *.js)\nExcluded /assets/vendor/node_modules/ (by node_modules/)\n"
       "Excluded /node_modules/ (by node_modules/)\nNothing excluded by x.js\n",
       {{"app.js", false}, {"app.js.map", true}}},
  };
  return table;
}

void makeTree(const std::string &root) {
  for (const char *path : kTree) writeFile(root + "/" + path, std::string("start ") + path + "\n");
}

std::vector<std::string> excludeArgs(const Exclusion &c) {
  std::vector<std::string> args;
  for (const std::string &g : c.globs) {
    args.push_back("--exclude");
    args.push_back(g);
  }
  return args;
}

/// Every occurrence of `from` in `text` made `to`.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

TEST(Exclude, LeavesOutWhatMatchesAndOnlyThat) {
  for (const Exclusion &c : exclusions()) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    makeTree(tmp / "tree");
    // The same tree without what is to be left out, packed as it is.
    fs::copy(tmp / "tree", tmp / "copy", fs::copy_options::recursive);
    for (const std::string &gone : c.out) fs::remove_all(tmp / "copy/" + gone);
    makeDirs(tmp / "plain");
    RunResult plain =
        runTool({"--sorted", "--depfile", "deps.d", "-s", tmp / "copy"}, tmp / "plain");
    ASSERT_EQ(plain.status, 0) << plain.out;

    std::vector<std::string> args = excludeArgs(c);
    for (const char *arg : {"-v", "--sorted", "--depfile", "deps.d", "-s"}) args.push_back(arg);
    args.push_back(tmp / "tree");
    RunResult r = runTool(args, tmp.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(readBack(tmp.path()), expectedItems(tmp / "copy", (tmp / "copy").size(), true));
    EXPECT_TRUE(readFile(tmp / "filedata.c") == readFile(tmp / "plain/filedata.c"));
    // The dependency file lists the same folders and files, and no more.
    EXPECT_EQ(readFile(tmp / "deps.d"),
              replaced(readFile(tmp / "plain/deps.d"), tmp / "copy", tmp / "tree"));
    std::string said;
    for (size_t at = 0, end; at < r.out.size(); at = end + 1) {
      end = r.out.find('\n', at);
      const std::string line = r.out.substr(at, end - at + 1);
      if (line.rfind("Cached ", 0) != 0) said += line;
    }
    EXPECT_EQ(said, c.said);
    // Without -v, not a word.
    args.erase(args.begin() + static_cast<long>(2 * c.globs.size()));
    EXPECT_EQ(runTool(args, tmp.path()).out, "");
  }
}

TEST(Exclude, BadGlobRefusedBeforeAnythingIsWritten) {
  TempDir tmp;
  writeFile(tmp / "t/a", "a");
  writeFile(tmp / "filedata.c", "previous");
  RunResult r =
      runTool({"--exclude", "*.map", "--exclude", "*.[ch]", "--depfile", "deps.d", "-s", tmp / "t"},
              tmp.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Cannot use --exclude *.[ch]: \"[\" is not supported (write \"\\[\" for the character "
            "itself)\n");
  EXPECT_EQ(readFile(tmp / "filedata.c"), "previous");
  EXPECT_FALSE(exists(tmp / "deps.d"));
  EXPECT_EQ(leftovers(tmp.path()), "");
}

// The output and the dependency file in the tree itself: excluded like any
// other name (the dependency file then no longer lists itself), and the
// output, with the temporary names of its runs, never packed, excluded or not.
TEST(Exclude, OutputsInTheTreeAreNamesLikeAnyOther) {
  TempDir tmp;
  writeFile(tmp / "index.html", "page");
  writeFile(tmp / "filedata.c", "previous");
  writeFile(tmp / ".filedata.c.Ab12Cd", "left by a killed run");
  writeFile(tmp / "deps.d", "previous list");
  RunResult r = runTool({"-v", "--sorted", "--exclude", "*.c", "--exclude", "deps.d", "--depfile",
                         "deps.d", "-s", "."},
                        tmp.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "Excluded /deps.d (by deps.d)\n"
            "Excluded /filedata.c (by *.c)\n"
            "Cached /index.html, size 4\n");
  const std::string deps = readFile(tmp / "deps.d");
  EXPECT_EQ(deps.find("/deps.d:"), std::string::npos) << deps;
  EXPECT_NE(deps.find("/index.html:"), std::string::npos) << deps;
  r = runTool({"-v", "--sorted", "--exclude", "index.html", "--exclude", ".*", "-s", "."},
              tmp.path());
  EXPECT_EQ(r.out, "Excluded /.filedata.c.Ab12Cd (by .*)\nCached /deps.d, size " +
                       std::to_string(deps.size()) + "\nExcluded /index.html (by index.html)\n");
}

// With --gzip, a ".gz" sibling that is excluded is none: the file is
// compressed by the tool instead of being stored as it is.
TEST(Exclude, ExcludedGzSiblingLeavesTheFileToCompress) {
  TempDir tmp;
  makeDirs(tmp / "e");
  if (runTool({"--gzip", "-s", tmp / "e"}, tmp.path()).status != 0)
    GTEST_SKIP() << "this treepack was built without libdeflate";
  std::string js;
  for (int i = 0; i < 200; ++i) js += "console.log(" + std::to_string(i) + ");\n";
  writeFile(tmp / "t/app.js", js);
  writeFile(tmp / "t/app.js.gz", "an old build's");
  RunResult r = runTool({"-v", "--gzip", "--sorted", "-s", tmp / "t"}, tmp.path());
  EXPECT_EQ(r.out.find("Stored /app.js.gz"), std::string::npos) << r.out;
  r = runTool({"-v", "--gzip", "--sorted", "--exclude", "*.gz", "-s", tmp / "t"}, tmp.path());
  EXPECT_EQ(
      r.out.rfind(
          "Cached /app.js, size " + std::to_string(js.size()) + "\nStored /app.js.gz, size ", 0),
      0u)
      << r.out;
  EXPECT_NE(r.out.find("\nExcluded /app.js.gz (by *.gz)\n"), std::string::npos) << r.out;
  const std::vector<Item> items = readBack(tmp.path());
  ASSERT_EQ(items.size(), 2u) << describe(items);
  EXPECT_EQ(items[0].name, "/app.js.gz");
  EXPECT_NE(items[0].data, "an old build's");
}

// The dependency file or the image written into the packed tree, left out
// as doc/usage.md says: the build after the first does nothing, though the
// rename that puts each in place changes the tree's folder, which the
// dependency file lists.  The fault library pauses after the dependency
// file's rename, so that the image's rename comes at a later time than its
// last write.
TEST(Exclude, OutputsInTheTreeLeaveMakeNothingToDo) {
  if (runCommand({"/bin/sh", "-c", "command -v make"}, "/").status != 0)
    GTEST_SKIP() << "make is not installed";
  const struct {
    const char *what;
    const char *build;  // the folder make runs in, below the test's
    const char *depfile;
    std::vector<std::string> args;
  } cases[] = {
      {"dependency file in the tree",
       "build",
       "../tree/deps.d",
       {"--exclude", "deps.d", "-s", "../tree"}},
      {"image in the tree",
       "tree",
       "../deps.d",
       {"--exclude", "Makefile", "--exclude", "runs.log", "-s", "."}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    makeTree(tmp / "tree");
    const std::string dir = tmp / c.build;
    makeDirs(dir);
    writeFile(dir + "/runs.log", "");
    std::string command = "'" + toolPath() + "' --depfile " + c.depfile;
    for (const std::string &a : c.args) command += " '" + a + "'";
    writeFile(dir + "/Makefile", std::string("filedata.c:\n\t") + command +
                                     " && echo run >> runs.log\n-include " + c.depfile + "\n");
    const RunOptions paused = withFaults({{"FAULT_RENAME_PAUSE", "20000"}});
    for (int i = 0; i < 3; ++i) {
      RunResult r = runCommand({"make"}, dir, paused);
      ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    EXPECT_EQ(readFile(dir + "/runs.log"), "run\n") << "the builds after the first packed again";
  }
}

/// Writes the build file for `tool` (make or ninja) in `dir`, packing
/// `tree` with `args`.
void setup(const std::string &tool, const std::string &dir, const std::string &tree,
           const std::vector<std::string> &args) {
  std::string command = "'" + toolPath() + "' --strings --depfile deps.d";
  for (const std::string &a : args) command += " '" + a + "'";
  command += " -s '" + tree + "' && echo run >> runs.log";
  if (tool == "ninja")
    writeFile(dir + "/build.ninja",
              "rule pack\n  command = " + command +
                  "\n  depfile = deps.d\n  deps = gcc\nbuild filedata.c: pack\n");
  else
    writeFile(dir + "/Makefile", "filedata.c:\n\t" + command + "\n-include deps.d\n");
}

/// Builds in `dir` with `tool`; how many times the tool has run there.
size_t build(const std::string &tool, const std::string &dir) {
  RunResult r = runCommand({tool}, dir);
  EXPECT_EQ(r.status, 0) << tool << ": " << r.out << r.err;
  const std::string log = exists(dir + "/runs.log") ? readFile(dir + "/runs.log") : "";
  return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
}

TEST(Exclude, MakeAndNinjaBuildAgainOnlyForWhatIsPacked) {
  for (const char *tool : {"make", "ninja"})
    if (runCommand({"/bin/sh", "-c", std::string("command -v ") + tool}, "/").status != 0)
      GTEST_SKIP() << tool << " is not installed";
  for (const std::string tool : {"make", "ninja"}) {
    for (const Exclusion &c : exclusions()) {
      SCOPED_TRACE(tool + ": " + c.what);
      TempDir tmp;
      makeTree(tmp / "tree");
      makeDirs(tmp / "build");
      setup(tool, tmp / "build", tmp / "tree", excludeArgs(c));
      ASSERT_EQ(build(tool, tmp / "build"), 1u);
      ASSERT_EQ(build(tool, tmp / "build"), 1u) << "the build after the first packed again";
      size_t runs = 1;
      int n = 0;
      for (const Edit &e : c.edits) {
        // Past the file system's time stamp granularity.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const bool add = e.path[0] == '+';
        const std::string path = tmp / "tree/" + (e.path + (add ? 1 : 0));
        const std::string mark = "edit-" + std::to_string(++n);
        writeFile(path, (add ? "" : readFile(path)) + mark + "\n");
        const size_t now = build(tool, tmp / "build");
        EXPECT_EQ(now, runs + (e.rebuilds ? 1 : 0))
            << e.path << (e.rebuilds ? " did not pack again" : " packed again");
        if (e.rebuilds) {
          const std::vector<Item> items = readBack(tmp / "build");
          const std::string stored = "/" + std::string(e.path + (add ? 1 : 0));
          EXPECT_TRUE(std::any_of(items.begin(), items.end(),
                                  [&](const Item &item) {
                                    return item.name == stored &&
                                           item.data.find(mark) != std::string::npos;
                                  }))
              << e.path << " is not packed as it is now";
        }
        runs = now;
      }
    }
  }
}

}  // namespace
