/* A test-only LD_PRELOAD library: malloc of exactly FAULT_MALLOC_SIZE bytes
   fails, so an allocation failure for one chosen file is exact.  Not for
   sanitizer builds, whose allocator it would bypass. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>

extern void *__libc_malloc(size_t size);

void *malloc(size_t size) {
  static size_t fail = (size_t)-1;
  static int looked = 0;
  if (!looked) {
    const char *v = getenv("FAULT_MALLOC_SIZE");
    looked = 1;
    if (v && *v) fail = (size_t)strtoull(v, NULL, 10);
  }
  if (size == fail) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(size);
}
