// Packing one file into one record, or writing an end pair: the writer's
// entry point for the walk.
#pragma once

#include <sys/stat.h>

/// Appends one item to the image.  With a `fullpath`, packs the file `name`
/// in the directory open as `dirfd` as a record under `storedname`; `status`
/// is what the walk found there (of a link's target where there is one), and
/// its size is the record's.  A file that cannot be packed whole gets an
/// "Error reading" line and leaves no trace.  Without a `fullpath`, writes an
/// end pair.  The first call of the run writes the header first.  With
/// `compress` (in a build that canCompress()), a file that shrinks by at
/// least 1/8 is stored gzip-compressed as "<storedname>.gz" instead.
void writeFile(int dirfd, const char *name, const char *fullpath, const char *storedname,
               const struct stat *status, bool compress = false);
