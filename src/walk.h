// The walk: every entry below the root, depth-first, handed to the writer.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fd.h"
#include "glob.h"

/// One entry of a listed directory.
struct Entry {
  std::string name;
  /// Its type as the listing gave it (d_type: DT_REG, DT_DIR, ...), or
  /// DT_UNKNOWN where the file system does not say.  It only chooses the
  /// way the entry is looked at: a regular file or a folder is opened at
  /// once and its status taken from the descriptor; anything else, or one
  /// whose open fails, has its status read by name.
  unsigned char type = DT_UNKNOWN;
};

/// A directory opened for the walk and listed.
struct Listing {
  Fd fd;                       ///< the directory, for the entries' status and open
  struct stat self {};         ///< its own status (of "." through `fd`)
  std::vector<Entry> entries;  ///< its entries but "." and "..", in the order they are walked
};

/// The order in which each directory's entries are walked.
enum class Order {
  Listing,  ///< as the system lists them (differs between file systems)
  Sorted,   ///< in byte order of their names (the same everywhere)
};

/// Opens and lists the root `path` (absolute and canonical); 0, or the
/// errno that says why it cannot be packed.  Nothing is written.
int openRoot(const char *path, Order order, Listing &root);

/// How the walk goes beyond the root.
struct WalkOptions {
  Order order = Order::Listing;
  /// Have the writer compress files, but for those whose names end in ".gz"
  /// or that have a ".gz" sibling (stored as they are, already compressed).
  bool gzip = false;
  /// If set, the full path of every directory listed and of every file
  /// looked at (packed or not) is added to it, for a dependency file.
  std::vector<std::string> *seen = nullptr;
  /// Stored names left out (--exclude): a file that matches one is not
  /// packed, a folder not entered, and neither is added to `seen`; with -v,
  /// each says which glob left it out, and each glob that left out nothing
  /// says so at the end.
  std::vector<Glob> exclude;
};

/// Walks the listed root whose full path is `path`: packs its files, walks
/// into its subdirectories whose names do not begin with a dot, and writes
/// an end pair after each directory.  `path` is the walk's path buffer.
/// Throws std::bad_alloc when memory for the path or a listing runs out.
void searchdir(Listing root, std::string &path, const WalkOptions &options);
