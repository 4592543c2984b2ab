// Every line the tool prints.  All of them go to standard output; the only
// exception is the line that says standard output itself failed.
#include "messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int verbose = 0;

namespace {

/// Where the lines of the walk go while the writer holds them, or null.
std::string *held = nullptr;

/// Prints one line of the walk, or adds it to the held lines.
void say(const std::string &line) {
  if (held != nullptr)
    held->append(line);
  else
    printLines(line);
}

}  // namespace

void holdLines(std::string *into) {
  held = into;
}

void printLines(const std::string &text) {
  // A failed write is seen by finishStandardOutput.
  if (!text.empty()) (void)fwrite(text.data(), 1, text.size(), stdout);
}

void usage() {
  printf("\n    treepack\n\n");
  printf("\t-h            This help.\n");
  printf("\t-v            Verbose mode.\n");
  printf("\t-s <source>   Specify the root source directory.\n");
  printf("\n");
}

void longUsage() {
  usage();
  printf("    Long options:\n\n");
  printf("\t--const       Define the array const, so it stays in read-only memory.\n");
  printf("\t--strings     Write the image as string literals (much faster to compile).\n");
  printf("\t--sorted      Walk each directory in byte order of its names (same on any disk).\n");
  printf("\t--depfile <file>  Write a dependency file naming every directory and file\n");
  printf("\t              of the tree, for Make and Ninja.\n");
  printf("\t--gzip        Store files that shrink by 1/8 or more gzip-compressed, as <name>.gz.\n");
  printf("\t--index       Follow the image with filedata_index, for lookups in constant time.\n");
  printf("\t--section <name>  Put the image and its index in the linker section <name>.\n");
  printf("\t--align <n>   Align the image and its index to <n> bytes (a power of two).\n");
  printf("\t--exclude <glob>  Leave out the files and folders whose stored names match\n");
  printf(
      "\t              (repeatable; * ? within a segment, ** across, a trailing / for folders).\n");
  printf("\t--binary <file>  Write the partition image <file> (head, image, index,\n");
  printf("\t              SHA-256) instead of filedata.c.\n");
  printf("\t--generation <n>  The partition's generation, 0 to 4294967295.\n");
  printf("\t--asm         Write filedata.S and the binary filedata.bin it pulls in\n");
  printf("\t              (fastest to compile) instead of filedata.c.\n");
  printf("\t--immutable <glob>  With --index: serve the records it matches as never changing.\n");
  printf("\t--type <ext>=<type>  With --index: the content type of files ending in .<ext>.\n");
  printf(
      "\t--fallback <name>  With --index: answer page requests that find nothing with <name>.\n");
  printf("\t--jobs <n>    Compress with <n> threads (default: one per core the run may use).\n");
  printf("\t--cache <dir>  Keep each file's compressed form in <dir>, for the next run.\n");
  printf("\t--help        This text.\n");
  printf("\n");
}

void reportCached(const char *storedname, long long size) {
  if (verbose != 0)
    say("Cached " + std::string(storedname) + ", size " + std::to_string(size) + "\n");
}

void reportStored(const char *storedname, size_t size, size_t total) {
  if (verbose != 0)
    say("Stored " + std::string(storedname) + ", size " + std::to_string(size) + " of " +
        std::to_string(total) + "\n");
}

void reportStoredPlain(const char *storedname, const char *why) {
  if (verbose != 0) say("Stored " + std::string(storedname) + " uncompressed: " + why + "\n");
}

void reportFromCache(size_t fromCache, size_t files) {
  if (verbose != 0)
    say("From the cache: " + std::to_string(fromCache) + " of " + std::to_string(files) +
        " files to compress\n");
}

void reportExcluded(const char *storedname, bool folder, const char *glob) {
  if (verbose != 0)
    say("Excluded " + std::string(storedname) + (folder ? "/" : "") + " (by " + glob + ")\n");
}

void reportExcludedNothing(const char *glob) {
  if (verbose != 0) say("Nothing excluded by " + std::string(glob) + "\n");
}

void reportUnreadable(const char *fullpath, int err) {
  say("Error reading " + std::string(fullpath) + " (" + std::to_string(err) + ")\n");
}

void reportBadRoot(const char *root, int err) {
  printf("Cannot open source directory %s: %s\n", root, strerror(err));
}

void reportCannotCreate(const char *name, int err) {
  printf("Cannot create %s: %s\n", name, strerror(err));
}

void reportWriteError(const char *name, int err) {
  printf("Error writing %s: %s\n", name, strerror(err));
}

void reportOutOfMemory(const char *root) {
  printf("Cannot pack %s: %s\n", root, strerror(ENOMEM));
}

void reportBadOption(const char *option, const char *value, const char *why) {
  printf("Cannot use %s %s: %s\n", option, value, why);
}

void reportNoGzip() {
  printf("This treepack was built without libdeflate: --gzip cannot be used\n");
}

int finishStandardOutput(int status) {
  if (fflush(stdout) != 0 || ferror(stdout) != 0) {
    const int err = errno;
    (void)fprintf(stderr, "treepack: cannot write standard output: %s\n", strerror(err));
    return 1;
  }
  return status;
}
