/* A test-only LD_PRELOAD library: malloc of exactly FAULT_MALLOC_SIZE bytes
   fails, or of any size from FAULT_MALLOC_MIN to FAULT_MALLOC_MAX, so an
   allocation failure for one chosen file or buffer is exact.  Not for
   sanitizer builds, whose allocator it would bypass. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>

extern void *__libc_malloc(size_t size);

static size_t setting(const char *name) {
  const char *v = getenv(name);
  return v && *v ? (size_t)strtoull(v, NULL, 10) : (size_t)-1;
}

void *malloc(size_t size) {
  static size_t exact, low, high;
  static int looked = 0;
  if (!looked) {
    exact = setting("FAULT_MALLOC_SIZE");
    low = setting("FAULT_MALLOC_MIN");
    high = setting("FAULT_MALLOC_MAX");
    looked = 1;
  }
  if (size == exact || (size >= low && size <= high)) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(size);
}
