// The command line and the run: reads the options, makes sure the root can
// be packed before anything is written, has the walk pack the tree into the
// output and puts the output in place.
#include "run.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "depfile.h"
#include "glob.h"
#include "gzip.h"
#include "index.h"
#include "messages.h"
#include "output.h"
#include "pack.h"
#include "record.h"
#include "walk.h"

namespace {

constexpr char kOutputName[] = "filedata.c";
/// The assembler form's source, and the binary it pulls in (--asm).
constexpr char kAssemblerName[] = "filedata.S";
constexpr char kAssemblerBinaryName[] = "filedata.bin";

/// What the command line asked for beyond the root.
struct Settings {
  WalkOptions walk;  ///< its `seen` is set where the run has somewhere to keep it
  WriterOptions writer;
  std::string depfile;           ///< where to write the dependency file, if anywhere
  std::string binary;            ///< --binary: the partition image to write instead of filedata.c
  bool generation = false;       ///< --generation was given
  uint32_t generationValue = 0;  ///< its value
  bool assembler = false;        ///< --asm: filedata.S and filedata.bin instead of filedata.c
  IndexOptions index;            ///< what the index decides at pack time
  CompressOptions compress;      ///< --gzip's threads and cache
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
  kExclude,
  kHelp,
  kBinary,
  kGeneration,
  kAsm,
  kImmutable,
  kType,
  kFallback,
  kJobs,
  kCache,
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
    {"exclude", required_argument, nullptr, kExclude},
    {"immutable", required_argument, nullptr, kImmutable},
    {"type", required_argument, nullptr, kType},
    {"fallback", required_argument, nullptr, kFallback},
    {"help", no_argument, nullptr, kHelp},
    {"binary", required_argument, nullptr, kBinary},
    {"generation", required_argument, nullptr, kGeneration},
    {"asm", no_argument, nullptr, kAsm},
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

/// Reads a generation, a decimal number from 0 to 4294967295, into `value`.
bool generationNumber(const char *text, uint32_t &value) {
  uint64_t n = 0;
  if (*text == '\0' || std::strlen(text) > 10) return false;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + static_cast<uint64_t>(*p - '0');
  }
  if (n > 0xFFFFFFFFU) return false;
  value = static_cast<uint32_t>(n);
  return true;
}

/// The options that go with --binary or --asm, checked once every option is
/// read; false, with the refusal printed, where they do not go together.
bool formOptions(Settings &settings) {
  const WriterOptions &w = settings.writer;
  if (settings.generation && settings.binary.empty()) {
    reportBadOption("--generation", std::to_string(settings.generationValue).c_str(),
                    "a generation numbers a partition image, written with --binary");
    return false;
  }
  if (!settings.binary.empty()) {
    if (w.strings || w.constant || !w.section.empty() || w.align != 0 || settings.assembler) {
      reportBadOption("--binary", settings.binary.c_str(),
                      "a partition image holds bytes, not source: --strings, --const, --section, "
                      "--align and --asm do not apply to it");
      return false;
    }
    // A partition always carries its index, and is the same on every machine.
    settings.writer.index = true;
    settings.walk.order = Order::Sorted;
  }
  if (settings.assembler && w.strings) {
    reportBadOption("--asm", "with --strings",
                    "the assembler form holds the bytes as they are, in filedata.bin");
    return false;
  }
  return true;
}

/// The absolute path of `name` in the current directory.
std::string absolutePath(const char *name) {
  std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), &free);
  if (!cwd) throw std::bad_alloc();
  std::string path = cwd.get();
  if (path.back() != '/') path += '/';
  return path + name;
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
bool writeDepfile(const std::string &name, const std::string &target,
                  const std::vector<std::string> &seen, Output &deps) {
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
  const std::string text = depfileText(target, seen, unlisted);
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

/// Packs the tree at `root` into "filedata.c" (or the partition image, or
/// the assembler form's pair); returns the exit status.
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

  // The fallback is a file of the tree, or stored only as its ".gz",
  // before anything is written.
  if (!settings.index.fallback.empty()) {
    const auto regular = [](const std::string &file) {
      struct stat st {};
      return stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
    const std::string file = path + settings.index.fallback;
    if (!regular(file) && !regular(file + ".gz")) {
      reportBadOption("--fallback", settings.index.fallback.c_str(),
                      "no file of the tree has that stored name");
      return 1;
    }
  }

  // Every output is opened before anything is written, so that one that
  // cannot be made is refused with nothing changed.
  const std::string name = !settings.binary.empty() ? settings.binary
                           : settings.assembler     ? kAssemblerBinaryName
                                                    : kOutputName;
  const std::string target = settings.assembler ? kAssemblerName : name;
  Output out;
  if (!out.open(name.c_str())) {
    reportCannotCreate(name.c_str(), errno);
    return 1;
  }
  Output text;  // the assembler form's source
  if (settings.assembler && !text.open(kAssemblerName)) {
    reportCannotCreate(kAssemblerName, errno);
    return 1;
  }
  if (settings.assembler) out.leaveOutToo(text);
  std::unique_ptr<Form> form;
  if (settings.assembler)
    form = makeAssemblerForm(text, out, absolutePath(kAssemblerBinaryName),
                             settings.writer.placement());
  else if (!settings.binary.empty())
    form = makePartitionForm(out, settings.generationValue);
  else
    form = makeTextForm(out, settings.writer.strings, settings.writer.placement());
  Writer image(std::move(form), settings.writer.index);
  outfile = &out;
  writer = &image;
  configureIndex(settings.index);
  std::vector<std::string> seen;
  WalkOptions walk = settings.walk;
  if (!settings.depfile.empty()) walk.seen = &seen;
  // The header goes first in any case; writing it before the walk also
  // makes the writer's first call before a deep walk has used up the
  // descriptors (where the sanitizers' checks of a call need one).
  image.headerOnce();
  std::optional<FilesInFlight> inFlight;
  if (walk.gzip) inFlight.emplace(settings.compress);
  searchdir(std::move(listing), path, walk);
  if (inFlight) inFlight->finish();
  writeClosing();
  if (const TagsInFlight::Failure failed = indexFailure(); failed.err != 0) {
    // A file read for its tag beside the walk changed once the walk had
    // read it: the index would not tell the bytes packed.
    writer = nullptr;
    outfile = nullptr;
    reportUnreadable(failed.fullpath.c_str(), failed.err);
    return 1;
  }
  if (const std::string problem = indexProblem(); !problem.empty()) {
    // The outputs' destructors remove what was written.
    writer = nullptr;
    outfile = nullptr;
    reportBadOption(settings.index.fallback.empty() ? "--index" : "--fallback",
                    settings.index.fallback.c_str(), problem.c_str());
    return 1;
  }
  writer = nullptr;
  outfile = nullptr;
  if (const int formError = image.form().error(); formError != 0) {
    reportWriteError(name.c_str(), formError);
    return 1;
  }
  // Both files are replaced or neither: the dependency file is written
  // before either is put in place, and put in place first, so that a failed
  // rename of the image leaves a list that at worst makes the build run again.
  // Another run in the same folder waits from before the first rename to
  // after the second, so the pair left in place is one run's.
  if (!out.close()) {
    reportWriteError(name.c_str(), out.error());
    return 1;
  }
  if (settings.assembler && !text.close()) {
    reportWriteError(kAssemblerName, text.error());
    return 1;
  }
  // The files are replaced together or not at all: the dependency file is
  // written before any is put in place, and put in place first, so that a
  // failed rename of the image leaves a list that at worst makes the build
  // run again.  The assembler form's source goes last, after its binary.
  // Another run in the same folder waits from before the first rename to
  // after the last, so the files left in place are one run's.
  Output deps;
  if (!settings.depfile.empty() && !writeDepfile(settings.depfile, target, seen, deps)) return 1;
  std::optional<InstallLock> lock;
  if (!settings.depfile.empty() || settings.assembler) lock.emplace(name);
  // A signal that comes while they are put in place ends the run after the
  // last: never with some of this run's files in place and some of the last.
  const SignalBlock block;
  if (!settings.depfile.empty()) {
    if (!deps.install()) {
      reportWriteError(settings.depfile.c_str(), deps.error());
      return 1;
    }
  }
  if (!out.install()) {
    reportWriteError(name.c_str(), out.error());
    return 1;
  }
  if (settings.assembler && !text.install()) {
    reportWriteError(kAssemblerName, text.error());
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
      case kImmutable:
        if (const std::string why = globProblem(optarg); !why.empty()) {
          reportBadOption("--immutable", optarg, why.c_str());
          return finishStandardOutput(1);
        }
        settings.index.immutable.emplace_back(optarg);
        break;
      case kType: {
        if (const std::string why = typeProblem(optarg); !why.empty()) {
          reportBadOption("--type", optarg, why.c_str());
          return finishStandardOutput(1);
        }
        addType(settings.index, optarg);
        break;
      }
      case kFallback:
        if (*optarg == '\0') {
          reportBadOption("--fallback", optarg, "a fallback is a stored name, such as /index.html");
          return finishStandardOutput(1);
        }
        settings.index.fallback = optarg;
        break;
      case kExclude:
        if (const std::string why = globProblem(optarg); !why.empty()) {
          reportBadOption("--exclude", optarg, why.c_str());
          return finishStandardOutput(1);
        }
        settings.walk.exclude.emplace_back(optarg);
        break;
      case kBinary:
        if (*optarg == '\0') {
          reportBadOption("--binary", "\"\"", "the partition image needs a file name");
          return finishStandardOutput(1);
        }
        settings.binary = optarg;
        break;
      case kGeneration:
        if (!generationNumber(optarg, settings.generationValue)) {
          reportBadOption("--generation", optarg,
                          "a generation is a decimal number from 0 to 4294967295");
          return finishStandardOutput(1);
        }
        settings.generation = true;
        break;
      case kAsm:
        settings.assembler = true;
        break;
      case kJobs:
        if (!jobCount(optarg, settings.compress.jobs)) {
          reportBadOption("--jobs", optarg,
                          "the number of threads is a whole number from 1 to 1024");
          return finishStandardOutput(1);
        }
        settings.index.tagThreads = 0;  // the compressing threads are all the run starts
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
  if (!formOptions(settings)) return finishStandardOutput(1);
  // What the index decides needs the index.
  if (!settings.writer.index) {
    const char *option = !settings.index.immutable.empty()  ? "--immutable"
                         : !settings.index.types.empty()    ? "--type"
                         : !settings.index.fallback.empty() ? "--fallback"
                                                            : nullptr;
    const std::string value =
        !settings.index.immutable.empty() ? settings.index.immutable[0]
        : !settings.index.types.empty()
            ? settings.index.types[0].first + "=" + settings.index.types[0].second
            : settings.index.fallback;
    if (option != nullptr) {
      reportBadOption(option, value.c_str(),
                      "it is decided at pack time and stored in the index: add --index");
      return finishStandardOutput(1);
    }
  }
  int status;
  try {
    status = pack(root, settings);
  } catch (const std::bad_alloc &) {
    // The output's destructor has removed what was written so far.
    outfile = nullptr;
    writer = nullptr;
    reportOutOfMemory(root.c_str());
    status = 1;
  }
  return finishStandardOutput(status);
}
