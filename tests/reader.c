/* The real client of the tests: compiled with the generated filedata.c, it
   reads the image back through treepack.h and prints every item:
   "F<name>\0<size>\n<contents>" for a record, "E\n" for an end pair, then
   "D\n" at the closing pair or "B\n" (and status 1) if the image is broken. */
#include <stdio.h>
#include <string.h>

#define TREEPACK_OWN_IMAGE /* the array is defined here, const or not */
#include "filedata.c"
#include "treepack.h"

int main(void) {
  treepack_image img;
  treepack_file file;
  int item;
  treepack_open(&img, filedata, sizeof filedata);
  for (;;) {
    item = treepack_next_item(&img, &file);
    if (item == TREEPACK_FILE) {
      /* The serving functions agree with the walk: a request for the name
         finds this very record, and its type and tag can be had. */
      treepack_file found;
      int encoding;
      char tag[TREEPACK_ETAG_SIZE];
      if (!treepack_lookup(filedata, sizeof filedata, file.name, 0, &found, &encoding) ||
          found.data != file.data || encoding != TREEPACK_PLAIN ||
          treepack_content_type(file.name) == NULL)
        return 3;
      treepack_etag(&found, tag);
      if (strlen(tag) != TREEPACK_ETAG_SIZE - 1) return 3;
      printf("F%s", file.name);
      putchar('\0');
      printf("%lu\n", file.size);
      if (file.size > 0 && fwrite(file.data, 1, file.size, stdout) != file.size) return 2;
    } else if (item == TREEPACK_END) {
      printf("E\n");
    } else {
      break;
    }
  }
  printf(item == TREEPACK_DONE ? "D\n" : "B\n");
  if (fflush(stdout) != 0) return 2;
  return item == TREEPACK_DONE ? 0 : 1;
}
