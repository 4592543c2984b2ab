/* A test-only LD_PRELOAD library: malloc of exactly FAULT_MALLOC_SIZE bytes
   fails from the FAULT_MALLOC_FROM-th such call on (1: all of them), so an
   allocation failure that comes only once a run is under way is exact.  Not
   for sanitizer builds, whose allocator it would bypass. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>

extern void *__libc_malloc(size_t size);

static size_t setting(const char *name, size_t otherwise) {
  const char *v = getenv(name);
  return v && *v ? (size_t)strtoull(v, NULL, 10) : otherwise;
}

void *malloc(size_t size) {
  static size_t exact, from, calls;
  static int looked = 0;
  if (!looked) {
    exact = setting("FAULT_MALLOC_SIZE", (size_t)-1);
    from = setting("FAULT_MALLOC_FROM", 1);
    looked = 1;
  }
  if (size == exact && __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST) >= from) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(size);
}
