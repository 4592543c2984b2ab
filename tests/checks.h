/* What the header tests share: counting checks, and images made by hand in
   heap blocks of exactly their length.  Included once, after the header
   under test. */
#ifndef TREEPACK_TEST_CHECKS_H
#define TREEPACK_TEST_CHECKS_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0, passes = 0;

/* Records one check's outcome. */
static void expect(int ok, const char *what) {
  if (ok) {
    ++passes;
  } else {
    printf("FAIL %s\n", what);
    ++failures;
  }
}

/* A hand-made image of the records named in `names` (contents: the name's
   first letter after the last "/", repeated), in a heap block of exactly
   its length; `*len` is set to that length. */
static unsigned char *image(const char *const *names, size_t count, size_t *len) {
  unsigned char *bytes = (unsigned char *)malloc(1024);
  size_t n = 0, i;
  for (i = 0; i < count; ++i) {
    size_t l = strlen(names[i]);
    bytes[n++] = 0xFA;
    bytes[n++] = 0xF3;
    memcpy(bytes + n, names[i], l + 1);
    n += l + 1;
    bytes[n++] = 0;
    bytes[n++] = 0;
    bytes[n++] = 0;
    bytes[n++] = (unsigned char)(i + 1);
    memset(bytes + n, 'a' + (int)i, i + 1);
    n += i + 1;
  }
  memset(bytes + n, 0, 4);
  n += 4;
  *len = n;
  return (unsigned char *)realloc(bytes, n);
}

#endif
