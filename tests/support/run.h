// Running the tool and other commands.
#pragma once

#include <map>
#include <string>
#include <vector>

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
/// Options that preload the allocation fault library with the settings `env`.
RunOptions withAllocFault(std::map<std::string, std::string> env);
/// Options that run the tool as the unprivileged user 65534.
RunOptions unprivileged();

/// True if the tool runs under a wrapper (TREEPACK_TEST_WRAPPER, such as
/// valgrind), which needs the standard streams and its own allocator.
bool underWrapper();

/// The tool the tests run: the build's own, or TREEPACK_TEST_BIN.
std::string toolPath();

/// Temporary output files (".filedata.c.*") left in `dir`, one name a line.
std::string leftovers(const std::string &dir);

/// False under the sanitizers or a wrapper, whose allocators the allocation
/// fault library cannot make fail.
bool allocatorCanFail();

/// The flags the tests compile their C programs of the serving headers
/// with, run in `dir`: strict C89, and the sanitizers where the compiler has
/// them and the tests are not sanitized themselves (they catch a read past
/// a heap block).
std::vector<std::string> strictCFlags(const std::string &dir);

/// Runs the built tool with `args` in `cwd`.
RunResult runTool(const std::vector<std::string> &args, const std::string &cwd,
                  const RunOptions &options = {});

/// What two runs of the tool on the same tree gave, each in its own new
/// directory ("a" and "b" of the test's directory).
struct PackedTwice {
  RunResult first, second;
  std::string firstImage, secondImage;  ///< the two "filedata.c"
};
/// Runs the tool with `first`, then with `second`, each in a new directory
/// below `dir`.
PackedTwice packTwice(const std::string &dir, const std::vector<std::string> &first,
                      const std::vector<std::string> &second);

/// Runs any command (no shell) in `cwd`, capturing its output.
RunResult runCommand(const std::vector<std::string> &argv, const std::string &cwd,
                     const RunOptions &options = {});
