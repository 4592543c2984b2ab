// The command line and the run: reads the options, makes sure the root can
// be packed before anything is written, has the walk pack the tree into the
// output and puts the output in place.
#include "run.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "output.h"
#include "walk.h"
#include "writer.h"

int verbose = 0;

void usage() {
  printf("\n    treepack\n\n");
  printf("\t-h            This help.\n");
  printf("\t-v            Verbose mode.\n");
  printf("\t-s <source>   Specify the root source directory.\n");
  printf("\n");
}

namespace {

constexpr char output_name[] = "filedata.c";

/// What the command line asked for beyond the root.
struct Settings {
  WalkOptions walk;  ///< its `seen` is set where the run has somewhere to keep it
  WriterOptions writer;
  std::string depfile;  ///< where to write the dependency file, if anywhere
};

/// The long options; each has no short form, so its value is above 255.
enum LongOption { kConst = 256, kStrings, kSorted, kDepfile, kGzip, kHelp };

constexpr option long_options[] = {
    {"const", no_argument, nullptr, kConst},
    {"strings", no_argument, nullptr, kStrings},
    {"sorted", no_argument, nullptr, kSorted},
    {"depfile", required_argument, nullptr, kDepfile},
    {"gzip", no_argument, nullptr, kGzip},
    {"help", no_argument, nullptr, kHelp},
    {nullptr, 0, nullptr, 0},
};

/// The usage text and the long options, for --help.
void fullUsage() {
  usage();
  printf("    Long options:\n\n");
  printf("\t--const       Define the array const, so it stays in read-only memory.\n");
  printf("\t--strings     Write the image as string literals (much faster to compile).\n");
  printf("\t--sorted      Walk each directory in byte order of its names (same on any disk).\n");
  printf("\t--depfile <file>  Write a dependency file naming every directory and file\n");
  printf("\t              of the tree, for Make and Ninja.\n");
  printf("\t--gzip        Store files that shrink by 1/8 or more gzip-compressed, as <name>.gz.\n");
  printf("\t--help        This text.\n");
  printf("\n");
}

/// Makes sure descriptors 0, 1 and 2 are open, so that no file the run
/// opens becomes standard output.  A closed one is opened on /dev/null the
/// wrong way round (standard input for writing, the others for reading), so
/// that using it fails and the failure is seen.
bool openStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int opened = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (opened != fd) return false;
  }
  return true;
}

/// Ends the run with `status`, unless standard output could not take every
/// line: then a line that said a file was left out may be lost, so the run
/// fails, and says so where it still can.
int finishStandardOutput(int status) {
  if (fflush(stdout) != 0 || ferror(stdout) != 0) {
    const int err = errno;
    (void)fprintf(stderr, "treepack: cannot write standard output: %s\n", strerror(err));
    return 1;
  }
  return status;
}

/// Writes the dependency file `name` for the paths `seen`, whole or not at
/// all like the image; returns the exit status.
int writeDepfile(const std::string &name, const std::vector<std::string> &seen) {
  std::string absolute = name;
  if (absolute[0] != '/') {
    std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), &free);
    if (cwd) absolute = std::string(cwd.get()) + "/" + name;
  }
  const std::string text = depfileText(output_name, seen, absolute + ".unlisted");
  Output deps;
  if (!deps.open(name.c_str())) {
    printf("Cannot create %s: %s\n", name.c_str(), strerror(errno));
    return 1;
  }
  deps.put(text.data(), text.size());
  if (!deps.finish()) {
    printf("Error writing %s: %s\n", name.c_str(), strerror(deps.error()));
    return 1;
  }
  return 0;
}

/// Packs the tree at `root` into "filedata.c"; returns the exit status.
int pack(const std::string &root, const Settings &settings) {
  // The root is made absolute and canonical, so that the stored names are
  // the paths below it however it was spelled; a trailing "/" is kept.
  // Everything that can go wrong with it does so before the output exists.
  std::unique_ptr<char, decltype(&free)> real(realpath(root.c_str(), nullptr), &free);
  Listing listing;
  const int err = real ? openRoot(real.get(), settings.walk.order, listing) : errno;
  if (err != 0) {
    printf("Cannot open source directory %s: %s\n", root.c_str(), strerror(err));
    return 1;
  }
  std::string path = real.get();
  if (root.back() == '/' && path.back() != '/') path += '/';

  Output out;
  if (!out.open(output_name)) {
    printf("Cannot create %s: %s\n", output_name, strerror(errno));
    return 1;
  }
  outfile = &out;
  configureWriter(settings.writer);
  std::vector<std::string> seen;
  WalkOptions walk = settings.walk;
  if (!settings.depfile.empty()) walk.seen = &seen;
  searchdir(std::move(listing), path, walk);
  writeClosing();
  const bool written = out.finish();
  outfile = nullptr;
  if (!written) {
    printf("Error writing %s: %s\n", output_name, strerror(out.error()));
    return 1;
  }
  return settings.depfile.empty() ? 0 : writeDepfile(settings.depfile, seen);
}

}  // namespace

int run(int argc, char **argv) {
  if (!openStandardStreams()) return 1;
  std::string root;
  Settings settings;
  int opt;
  while ((opt = getopt_long(argc, argv, "hvs:", long_options, nullptr)) != -1) {
    switch (opt) {
      case 'h':
        usage();
        return finishStandardOutput(0);
      case kHelp:
        fullUsage();
        return finishStandardOutput(0);
      case kConst:
        settings.writer.constant = true;
        break;
      case kStrings:
        settings.writer.strings = true;
        break;
      case kSorted:
        settings.walk.order = Order::Sorted;
        break;
      case kDepfile:
        settings.depfile = optarg;
        break;
      case kGzip:
        if (!canCompress()) {
          printf("This treepack was built without libdeflate: --gzip cannot be used\n");
          return finishStandardOutput(1);
        }
        settings.walk.gzip = true;
        break;
      case 's':
        root = optarg;
        break;
      case 'v':
        verbose = 1;
        break;
      default:
        break;  // getopt has said what was wrong
    }
  }
  if (root.empty()) {
    usage();
    return finishStandardOutput(0);
  }
  int status;
  try {
    status = pack(root, settings);
  } catch (const std::bad_alloc &) {
    // The output's destructor has removed what was written so far.
    outfile = nullptr;
    printf("Cannot pack %s: %s\n", root.c_str(), strerror(ENOMEM));
    status = 1;
  }
  return finishStandardOutput(status);
}
