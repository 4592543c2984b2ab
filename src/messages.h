// Every line the tool prints, spelled once, and the -v setting that decides
// which of them are printed.
#pragma once

#include <cstddef>
#include <string>

/// 1 after -v: the walk prints a "Cached" line for every file.
extern int verbose;

/// Prints the usage text (-h, or a run without a root).
void usage();
/// Prints the usage text and the long options (--help).
void longUsage();

/// With -v: the "Cached" line of a file about to be packed.
void reportCached(const char *storedname, long long size);
/// With -v: a file stored gzip-compressed, `size` of its `total` bytes.
void reportStored(const char *storedname, size_t size, size_t total);
/// With -v: a file stored as it is although --gzip was given, and why.
void reportStoredPlain(const char *storedname, const char *why);
/// With -v: the entry `storedname` (a folder where `folder` is set, with
/// all it holds) left out by the --exclude glob `glob`.
void reportExcluded(const char *storedname, bool folder, const char *glob);
/// With -v: the --exclude glob `glob` left nothing out.
void reportExcludedNothing(const char *glob);
/// With -v and --cache, after the walk: of the `files` to compress, how
/// many were found compressed in the cache.
void reportFromCache(size_t fromCache, size_t files);
/// The "Error reading" line of an entry (its full path) that could not be
/// packed, with the system error number that says why.
void reportUnreadable(const char *fullpath, int err);

/// Where the lines of the walk ("Cached", "Stored", "Error reading") go:
/// with `into`, to its end, held while files before them are still in
/// flight, so that they are printed in the walk's order; with null, to
/// standard output.  A new line of the walk is printed through the same way.
void holdLines(std::string *into);
/// Prints lines held earlier.
void printLines(const std::string &text);

/// The root given with -s cannot be packed.
void reportBadRoot(const char *root, int err);
/// The output file `name` (the image or the dependency file) cannot be created.
void reportCannotCreate(const char *name, int err);
/// Writing the output file `name` failed; nothing broken was left.
void reportWriteError(const char *name, int err);
/// Memory ran out while packing `root`.
void reportOutOfMemory(const char *root);
/// The value `value` of the option `option` cannot be used, and `why`.
void reportBadOption(const char *option, const char *value, const char *why);
/// --gzip was asked of a build without libdeflate.
void reportNoGzip();

/// Ends the run with `status`, unless standard output could not take every
/// line: then a line that said a file was left out may be lost, so the run
/// fails, and says so on standard error, the only place left.
int finishStandardOutput(int status);
