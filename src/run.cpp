// The command line and the run: reads the options, makes sure the root can
// be packed before anything is written, has the walk pack the tree into the
// output and puts the output in place.
#include "run.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "depfile.h"
#include "gzip.h"
#include "messages.h"
#include "output.h"
#include "pack.h"
#include "record.h"
#include "walk.h"

namespace {

constexpr char kOutputName[] = "filedata.c";

/// What the command line asked for beyond the root.
struct Settings {
  WalkOptions walk;  ///< its `seen` is set where the run has somewhere to keep it
  WriterOptions writer;
  std::string depfile;  ///< where to write the dependency file, if anywhere
  CompressOptions compress;
};

/// The long options; each has no short form, so its value is above 255.
enum LongOption {
  kConst = 256,
  kStrings,
  kSorted,
  kDepfile,
  kGzip,
  kIndex,
  kSection,
  kAlign,
  kHelp,
  kJobs,
  kCache
};

constexpr option kLongOptions[] = {
    {"const", no_argument, nullptr, kConst},
    {"strings", no_argument, nullptr, kStrings},
    {"sorted", no_argument, nullptr, kSorted},
    {"depfile", required_argument, nullptr, kDepfile},
    {"gzip", no_argument, nullptr, kGzip},
    {"index", no_argument, nullptr, kIndex},
    {"section", required_argument, nullptr, kSection},
    {"align", required_argument, nullptr, kAlign},
    {"help", no_argument, nullptr, kHelp},
    {"jobs", required_argument, nullptr, kJobs},
    {"cache", required_argument, nullptr, kCache},
    {nullptr, 0, nullptr, 0},
};

/// True if `name` can name a linker section in the generated attribute.
bool sectionName(const char *name) {
  if (*name == '\0' || std::strlen(name) > 200) return false;
  for (const char *p = name; *p != '\0'; ++p) {
    const char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '.' || c == '$'))
      return false;
  }
  return true;
}

/// Reads an alignment, a power of two from 1 to 65536, into `align`.
bool alignment(const char *text, unsigned long &align) {
  char *end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value == 0 || value > 65536 ||
      (value & (value - 1)) != 0)
    return false;
  align = value;
  return true;
}

/// Reads a number of threads, from 1 to 1024, into `jobs`.
bool jobCount(const char *text, unsigned &jobs) {
  char *end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || text[0] == '+' || value == 0 ||
      value > 1024)
    return false;
  jobs = static_cast<unsigned>(value);
  return true;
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

/// Writes the dependency file `name` for the paths `seen` into `deps`, up
/// to its close; false, with the message printed, if that failed.
bool writeDepfile(const std::string &name, const std::vector<std::string> &seen, Output &deps) {
  // The entry that is never made, where a path cannot be listed: beside the
  // dependency file, or where that path cannot be listed either, in a folder
  // that never exists.
  std::vector<std::string> unlisted;
  if (name[0] != '/') {
    std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), &free);
    if (cwd) unlisted.push_back(std::string(cwd.get()) + "/" + name + ".unlisted");
  }
  unlisted.push_back(name + ".unlisted");
  unlisted.emplace_back("/nonexistent/treepack.unlisted");
  const std::string text = depfileText(kOutputName, seen, unlisted);
  if (!deps.open(name.c_str())) {
    reportCannotCreate(name.c_str(), errno);
    return false;
  }
  deps.put(text.data(), text.size());
  if (!deps.close()) {
    reportWriteError(name.c_str(), deps.error());
    return false;
  }
  return true;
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
    reportBadRoot(root.c_str(), err);
    return 1;
  }
  std::string path = real.get();
  if (root.back() == '/' && path.back() != '/') path += '/';

  Output out;
  if (!out.open(kOutputName)) {
    reportCannotCreate(kOutputName, errno);
    return 1;
  }
  outfile = &out;
  configureWriter(settings.writer);
  std::vector<std::string> seen;
  WalkOptions walk = settings.walk;
  if (!settings.depfile.empty()) walk.seen = &seen;
  std::optional<FilesInFlight> inFlight;
  if (walk.gzip) inFlight.emplace(settings.compress);
  searchdir(std::move(listing), path, walk);
  if (inFlight) inFlight->finish();
  writeClosing();
  const bool closed = out.close();
  outfile = nullptr;
  if (!closed) {
    reportWriteError(kOutputName, out.error());
    return 1;
  }
  // Both files are replaced or neither: the dependency file is written
  // before either is put in place, and put in place first, so that a failed
  // rename of the image leaves a list that at worst makes the build run again.
  Output deps;
  if (!settings.depfile.empty()) {
    if (!writeDepfile(settings.depfile, seen, deps)) return 1;
    if (!deps.install()) {
      reportWriteError(settings.depfile.c_str(), deps.error());
      return 1;
    }
  }
  if (!out.install()) {
    reportWriteError(kOutputName, out.error());
    return 1;
  }
  return 0;
}

}  // namespace

int run(int argc, char **argv) {
  if (!openStandardStreams()) return 1;
  std::string root;
  Settings settings;
  int opt;
  while ((opt = getopt_long(argc, argv, "hvs:", kLongOptions, nullptr)) != -1) {
    switch (opt) {
      case 'h':
        usage();
        return finishStandardOutput(0);
      case kHelp:
        longUsage();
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
          reportNoGzip();
          return finishStandardOutput(1);
        }
        settings.walk.gzip = true;
        break;
      case kIndex:
        settings.writer.index = true;
        break;
      case kSection:
        if (!sectionName(optarg)) {
          reportBadOption("--section", optarg,
                          "a section is named with letters, digits, '_', '.' and '$'");
          return finishStandardOutput(1);
        }
        settings.writer.section = optarg;
        break;
      case kAlign:
        if (!alignment(optarg, settings.writer.align)) {
          reportBadOption("--align", optarg, "an alignment is a power of two from 1 to 65536");
          return finishStandardOutput(1);
        }
        break;
      case kJobs:
        if (!jobCount(optarg, settings.compress.jobs)) {
          reportBadOption("--jobs", optarg,
                          "the number of threads is a whole number from 1 to 1024");
          return finishStandardOutput(1);
        }
        break;
      case kCache:
        if (*optarg == '\0') {
          reportBadOption("--cache", "\"\"", "the cache is a folder's name");
          return finishStandardOutput(1);
        }
        settings.compress.cache = optarg;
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
  if (settings.writer.index && !settings.writer.section.empty() && !settings.writer.constant) {
    reportBadOption("--section", settings.writer.section.c_str(),
                    "with --index it needs --const, as a writable image and its read-only index "
                    "cannot share a section");
    return finishStandardOutput(1);
  }
  int status;
  try {
    status = pack(root, settings);
  } catch (const std::bad_alloc &) {
    // The output's destructor has removed what was written so far.
    outfile = nullptr;
    reportOutOfMemory(root.c_str());
    status = 1;
  }
  return finishStandardOutput(status);
}
