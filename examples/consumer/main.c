/* Lists the files packed into this program and prints the one named on the
   command line. */
#include <stdio.h>
#include <string.h>

#include "treepack.h"

int main(int argc, char **argv) {
  treepack_image img;
  treepack_file file;
  int item;

  treepack_open(&img, filedata, filedata_size);
  while ((item = treepack_next_file(&img, &file)) == TREEPACK_FILE)
    printf("%s %lu\n", file.name, file.size);
  if (item == TREEPACK_BROKEN) {
    fprintf(stderr, "the packed image is broken\n");
    return 1;
  }
  if (argc > 1) {
    if (!treepack_find(filedata, filedata_size, argv[1], &file)) {
      fprintf(stderr, "%s is not packed\n", argv[1]);
      return 1;
    }
    printf("--- %s\n", file.name);
    if (fwrite(file.data, 1, file.size, stdout) != file.size) return 1;
  }
  return 0;
}
