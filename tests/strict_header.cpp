// Uses every function of the reader header, to compile it under strict
// warnings as another program would include it.
#include "treepack.h"

int main() {
  treepack_image img;
  treepack_file file;
  int encoding = 0;
  char tag[TREEPACK_ETAG_SIZE];
  treepack_open(&img, filedata, filedata_size);
  while (treepack_next_file(&img, &file) == TREEPACK_FILE) treepack_etag(&file, tag);
  if (treepack_find(filedata, filedata_size, "/index.html", &file)) return 1;
  if (treepack_lookup(filedata, filedata_size, "/", 1, &file, &encoding)) return 2;
  return treepack_content_type("/app.JS")[0] == 't' ? 0 : 3;
}
