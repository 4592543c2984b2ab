/* What a request costs, for the instruction counts of bench/index.py:
   compiled with a filedata.c made with --index, it does `count` times one
   of the reader's operations on `path`, so that the count of a run with 0
   subtracted from one with N, divided by N, is the cost of one.
     lookup_cost scan|indexed|etag|indexed-etag|both|both-scan <path> <count>
     lookup_cost size       prints the image's and the index's length and
                            the number of records */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TREEPACK_OWN_IMAGE
#include "filedata.c"
#include "treepack.h"

int main(int argc, char **argv) {
  treepack_file file;
  treepack_image img;
  int encoding;
  long n, count;
  char tag[TREEPACK_ETAG_SIZE];
  unsigned long sum = 0, records = 0;
  const char *mode = argc > 1 ? argv[1] : "";
  if (strcmp(mode, "size") == 0) {
    treepack_open(&img, filedata, sizeof filedata);
    while (treepack_next_file(&img, &file) == TREEPACK_FILE) ++records;
    printf("%lu %lu %lu\n", (unsigned long)sizeof filedata, filedata_index_size, records);
    return 0;
  }
  if (argc != 4) return 2;
  count = atol(argv[3]);
  if (!treepack_lookup(filedata, sizeof filedata, argv[2], 1, &file, &encoding)) return 1;
  for (n = 0; n < count; ++n) {
    if (strcmp(mode, "scan") == 0) {
      sum +=
          (unsigned long)treepack_lookup(filedata, sizeof filedata, argv[2], 1, &file, &encoding);
    } else if (strcmp(mode, "indexed") == 0) {
      sum +=
          (unsigned long)treepack_lookup_indexed(filedata, sizeof filedata, filedata_index,
                                                 filedata_index_size, argv[2], 1, &file, &encoding);
    } else if (strcmp(mode, "etag") == 0) {
      treepack_etag(&file, tag);
      sum += (unsigned long)tag[1];
    } else if (strcmp(mode, "indexed-etag") == 0) {
      treepack_indexed_etag(filedata_index, filedata_index_size, &file, tag);
      sum += (unsigned long)tag[1];
    } else if (strcmp(mode, "both") == 0) {
      treepack_lookup_indexed(filedata, sizeof filedata, filedata_index, filedata_index_size,
                              argv[2], 1, &file, &encoding);
      treepack_indexed_etag(filedata_index, filedata_index_size, &file, tag);
      sum += (unsigned long)tag[1];
    } else if (strcmp(mode, "both-scan") == 0) {
      treepack_lookup(filedata, sizeof filedata, argv[2], 1, &file, &encoding);
      treepack_etag(&file, tag);
      sum += (unsigned long)tag[1];
    } else {
      return 2;
    }
  }
  return sum == 12345 ? 3 : 0;
}
