/* The reader header on images made by hand, each copied into a heap block
   of exactly its length so that the sanitizers and valgrind catch any read
   past the end: well-formed images are read item by item, malformed ones
   stop with PACKED_BROKEN and stay there. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TREEPACK_OWN_IMAGE
#include "treepack.h"

static int failures = 0, passes = 0;

/* Reads `len` bytes of `bytes` with nextItem and checks the kinds of the
   items read against `expect` ("F" file, "E" end pair, "D" done, "B" broken). */
static void check(const char *what, const unsigned char *bytes, size_t len, const char *expect) {
  unsigned char *copy = (unsigned char *)malloc(len ? len : 1);
  packedimage img;
  packedfile file;
  char got[64];
  size_t n = 0;
  int item;
  memcpy(copy, bytes, len);
  openImage(&img, copy, len);
  do {
    item = nextItem(&img, &file);
    got[n++] = item == PACKED_FILE   ? 'F'
               : item == PACKED_END  ? 'E'
               : item == PACKED_DONE ? 'D'
                                     : 'B';
  } while ((item == PACKED_FILE || item == PACKED_END) && n < sizeof got - 2);
  /* Once over, it stays over. */
  if (nextItem(&img, &file) != item) got[n++] = '!';
  got[n] = '\0';
  if (strcmp(got, expect) != 0) {
    printf("FAIL %s: read %s, expected %s\n", what, got, expect);
    ++failures;
  } else {
    ++passes;
  }
  free(copy);
}

int main(void) {
  static const unsigned char empty_root[] = {0, 0, 0, 0};
  static const unsigned char closing_only[] = {0, 0};
  static const unsigned char one_file[] = {0xFA, 0xF3, '/', 'a', 0, 0, 0, 0,
                                           3,    'x',  'y', 'z', 0, 0, 0, 0};
  static const unsigned char nested[] = {0xFA, 0xF3, 'b', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  static const unsigned char bad_magic[] = {0xFA, 0xF4, 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0};
  static const unsigned char no_nul[] = {0xFA, 0xF3, 'a', 'b', 'c'};
  static const unsigned char short_size[] = {0xFA, 0xF3, 'a', 0, 0, 0};
  static const unsigned char huge_size[] = {0xFA, 0xF3, 'a', 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 0, 0};
  static const unsigned char size_eats_closing[] = {0xFA, 0xF3, 'a', 0, 0, 0, 0, 4, 1, 2, 3, 0, 0};
  static const unsigned char odd_tail[] = {0, 0, 0};
  packedfile file;
  packedimage img;

  check("empty root", empty_root, sizeof empty_root, "ED");
  check("closing pair only", closing_only, sizeof closing_only, "D");
  check("no bytes at all", closing_only, 0, "B");
  check("one file", one_file, sizeof one_file, "FED");
  check("empty file in a subdirectory", nested, sizeof nested, "FEED");
  check("wrong magic", bad_magic, sizeof bad_magic, "B");
  check("name without its zero byte", no_nul, sizeof no_nul, "B");
  check("size cut off", short_size, sizeof short_size, "B");
  check("size beyond the array", huge_size, sizeof huge_size, "B");
  check("contents running into the closing pair", size_eats_closing, sizeof size_eats_closing, "B");
  check("odd byte at the end", odd_tail, sizeof odd_tail, "EB");
  check("image cut inside a record", one_file, 10, "B");

  /* The fields of a record, and finding by name. */
  if (!findFile(one_file, sizeof one_file, "/a", &file) || file.size != 3 ||
      memcmp(file.data, "xyz", 3) != 0) {
    printf("FAIL findFile /a\n");
    ++failures;
  } else {
    ++passes;
  }
  if (findFile(one_file, sizeof one_file, "/b", &file) ||
      findFile(bad_magic, sizeof bad_magic, "a", &file)) {
    printf("FAIL findFile of a missing name\n");
    ++failures;
  } else {
    ++passes;
  }
  openImage(&img, nested, sizeof nested);
  if (nextFile(&img, &file) != PACKED_FILE || strcmp(file.name, "b") != 0 || file.size != 0 ||
      nextFile(&img, &file) != PACKED_DONE) {
    printf("FAIL nextFile passes over end pairs\n");
    ++failures;
  } else {
    ++passes;
  }
  printf("%d passed, %d failed\n", passes, failures);
  return failures == 0 ? 0 : 1;
}
