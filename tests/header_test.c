/* The reader header on images made by hand, each copied into a heap block
   of exactly its length so that the sanitizers and valgrind catch any read
   past the end: well-formed images are read item by item, malformed ones
   stop with TREEPACK_BROKEN and stay there. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TREEPACK_OWN_IMAGE
#include "checks.h"
#include "treepack_reader.h"

/* Reads `len` bytes of `bytes` with treepack_next_item and checks the kinds of the
   items read against `expect` ("F" file, "E" end pair, "D" done, "B" broken). */
static void check(const char *what, const unsigned char *bytes, size_t len, const char *expect) {
  unsigned char *copy = (unsigned char *)malloc(len ? len : 1);
  treepack_image img;
  treepack_file file;
  char got[64];
  size_t n = 0;
  int item;
  memcpy(copy, bytes, len);
  treepack_open(&img, copy, len);
  do {
    item = treepack_next_item(&img, &file);
    got[n++] = item == TREEPACK_FILE   ? 'F'
               : item == TREEPACK_END  ? 'E'
               : item == TREEPACK_DONE ? 'D'
                                       : 'B';
  } while ((item == TREEPACK_FILE || item == TREEPACK_END) && n < sizeof got - 2);
  /* Once over, it stays over. */
  if (treepack_next_item(&img, &file) != item) got[n++] = '!';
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
  treepack_file file;
  treepack_image img;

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

  /* Records made by hand, one after another. */
  {
    static const char *const names[] = {"/a", "/dir/b", "/dir/c"};
    size_t len;
    unsigned char *three = image(names, 3, &len);
    check("three records", three, len, "FFFED");
    free(three);
  }

  /* The fields of a record, and finding by name. */
  expect(treepack_find(one_file, sizeof one_file, "/a", &file) && file.size == 3 &&
             memcmp(file.data, "xyz", 3) == 0,
         "treepack_find /a");
  expect(!treepack_find(one_file, sizeof one_file, "/b", &file) &&
             !treepack_find(bad_magic, sizeof bad_magic, "a", &file),
         "treepack_find of a missing name");
  treepack_open(&img, nested, sizeof nested);
  expect(treepack_next_file(&img, &file) == TREEPACK_FILE && strcmp(file.name, "b") == 0 &&
             file.size == 0 && treepack_next_file(&img, &file) == TREEPACK_DONE,
         "treepack_next_file passes over end pairs");
  printf("%d passed, %d failed\n", passes, failures);
  return failures == 0 ? 0 : 1;
}
