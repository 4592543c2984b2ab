// Helpers shared by the end-to-end tests: temporary trees, running the built
// tool, the expected image of a tree and the real client that reads it back.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

/// A temporary directory, removed with everything in it at the end of a test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  /// `path()` joined with a relative name.
  std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

/// What a run of the tool did.
struct RunResult {
  int status = -1;  ///< exit status, or 128 + signal
  std::string out;  ///< everything it printed on standard output
  std::string err;  ///< everything it printed on standard error
};

/// What the command's standard streams are.
enum class Streams {
  Captured,           ///< output and errors captured, input from /dev/null
  Closed,             ///< all three closed
  FullOutput,         ///< standard output is /dev/full
  BrokenPipe,         ///< standard output a pipe nobody reads
  BrokenPipeIgnored,  ///< the same with SIGPIPE ignored
};

/// How to run the tool.
struct RunOptions {
  bool unprivileged = false;               ///< drop to uid/gid 65534 first
  std::map<std::string, std::string> env;  ///< extra environment variables
  bool preloadFaults = false;              ///< LD_PRELOAD the fault library
  Streams streams = Streams::Captured;
  long maxFiles = 0;     ///< RLIMIT_NOFILE to set, if not 0
  long maxFileSize = 0;  ///< RLIMIT_FSIZE to set, if not 0
};

/// Options that preload the fault library with the settings `env`.
RunOptions withFaults(std::map<std::string, std::string> env);

/// The tool the tests run: the build's own, or TREEPACK_TEST_BIN.
std::string toolPath();

/// Temporary output files (".filedata.c.*") left in `dir`, one name a line.
std::string leftovers(const std::string &dir);

/// False under the sanitizers or a wrapper, whose allocators the allocation
/// fault library cannot make fail.
bool allocatorCanFail();

/// Runs the built tool with `args` in `cwd`.
RunResult runTool(const std::vector<std::string> &args, const std::string &cwd,
                  const RunOptions &options = {});

/// Runs any command (no shell) in `cwd`, capturing its output.
RunResult runCommand(const std::vector<std::string> &argv, const std::string &cwd,
                     const RunOptions &options = {});

/// The whole contents of a file; fails the test if it cannot be read.
std::string readFile(const std::string &path);
/// Creates or replaces a file with `contents`, making parent directories.
void writeFile(const std::string &path, const std::string &contents, mode_t mode = 0644);
/// Makes a directory and its parents.
void makeDirs(const std::string &path, mode_t mode = 0755);
/// Creates `file` with `contents` below `base`/`levels[0]`/`levels[1]`/...,
/// directory by directory, so the full path may exceed PATH_MAX.
void makeDeepFile(const std::string &base, const std::vector<std::string> &levels,
                  const std::string &file, const std::string &contents);
/// The names in a directory, in the order the system lists them.
std::vector<std::string> listNames(const std::string &dir);
/// `text` with every character but letters and digits made "_", as a
/// parameterised test's name.
std::string testName(const std::string &text);
/// True if the path exists (without following a final link).
bool exists(const std::string &path);

/// One item of a packed image.
struct Item {
  bool end = false;  ///< an end pair rather than a record
  std::string name;  ///< stored name of a record
  std::string data;  ///< contents of a record
  bool operator==(const Item &o) const { return end == o.end && name == o.name && data == o.data; }
};

/// Prints an item in test failure messages.
void PrintTo(const Item &item, std::ostream *os);

/// The items the tool should write for the tree at `root`, found by listing
/// each directory here in the order the system gives: regular files and
/// links to them become records, dot-directories and special files are left
/// out, and `cut` leading characters are taken off each full path.
/// With `sorted`, each directory's entries are taken in byte order of their
/// names instead.
std::vector<Item> expectedItems(const std::string &root, size_t cut, bool sorted = false);

/// The text of "filedata.c" for `items`, byte by byte as the format says.
std::string formatImage(const std::vector<Item> &items);

/// The text of "filedata.c" for `items` in the string form (--strings),
/// with the array const if `constant`.
std::string formatStrings(const std::vector<Item> &items, bool constant = false);

/// The image's length in bytes for `items`.
size_t imageLength(const std::vector<Item> &items);

/// The text of "filedata.c" for the tree at `root`, given without a
/// trailing "/" (stored names then begin with "/").
std::string expectedText(const std::string &root);

/// Compiles `dir`/filedata.c with the system C compiler into the test
/// reader, runs it and returns the items it read back.  Fails the test on a
/// compiler diagnostic or a broken image.
/// `flags` are added to the compiler's.
std::vector<Item> readBack(const std::string &dir, const std::vector<std::string> &flags = {});

/// Readable text of items, for failure messages.
std::string describe(const std::vector<Item> &items);

/// A unified diff of two texts, for failure messages.
std::string diffText(const std::string &expected, const std::string &actual);

/// Directory of the committed fixtures.
std::string fixtureDir();
