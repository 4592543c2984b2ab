/* Lists every file of the image carried in flash: its name, its size and
   an FNV-1a checksum of its contents, then the number of files. */
#include <stdio.h>

#include "treepack.h"

static unsigned long fnv1a(const unsigned char *p, unsigned long n) {
  unsigned long h = 2166136261UL;
  while (n-- > 0) h = ((h ^ *p++) * 16777619UL) & 0xffffffffUL;
  return h;
}

int main(void) {
  treepack_image img;
  treepack_file file;
  unsigned long files = 0;
  int item;
  treepack_open(&img, filedata, filedata_size);
  while ((item = treepack_next_file(&img, &file)) == TREEPACK_FILE) {
    printf("%s %lu %08lx\n", file.name, file.size, fnv1a(file.data, file.size));
    ++files;
  }
  printf("files %lu\n", files);
  return item == TREEPACK_DONE ? 0 : 1;
}
