// How many descriptors the process has open, and may have.
#include "fd.h"

#include <dirent.h>
#include <sys/resource.h>

#include <climits>
#include <memory>

namespace {

/// Closes a directory stream.
struct CloseDir {
  void operator()(DIR *dir) const { closedir(dir); }
};

}  // namespace

long openDescriptors() {
  const std::unique_ptr<DIR, CloseDir> dir(opendir("/proc/self/fd"));
  if (!dir) return -1;
  long count = 0;
  while (const dirent *entry = readdir(dir.get()))
    if (entry->d_name[0] != '.') ++count;
  return count - 1;  // the listing's own
}

long descriptorLimit() {
  struct rlimit files {};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return -1;
  return files.rlim_cur == RLIM_INFINITY || files.rlim_cur > LONG_MAX
             ? LONG_MAX
             : static_cast<long>(files.rlim_cur);
}
