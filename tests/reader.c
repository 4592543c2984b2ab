/* The real client of the tests: compiled with the generated filedata.c, it
   reads the image back through treepack.h and prints every item:
   "F<name>\0<size>\n<contents>" for a record, "E\n" for an end pair, then
   "D\n" at the closing pair or "B\n" (and status 1) if the image is broken.
   Compiled with -DTREEPACK_TEST_INDEX, for a file made with --index, it also
   asks the index everything it asks the scan and exits 4 where the answers
   differ. */
#include <stdio.h>
#include <string.h>

#define TREEPACK_OWN_IMAGE /* the array is defined here, const or not */
#include "filedata.c"
#include "treepack.h"

#if defined(TREEPACK_TEST_INDEX)
/* True if the scan and the index give the same answer, head and tag for
   `path`, with and without gzip. */
static int sameAnswer(const char *path) {
  int gzip;
  for (gzip = 0; gzip <= 1; ++gzip) {
    treepack_file a, b;
    int ea = -1, eb = -1, fa, fb;
    char ta[TREEPACK_ETAG_SIZE], tb[TREEPACK_ETAG_SIZE];
    treepack_head ha, hb;
    fa = treepack_lookup(filedata, sizeof filedata, path, gzip, &a, &ea);
    fb = treepack_lookup_indexed(filedata, sizeof filedata, filedata_index, filedata_index_size,
                                 path, gzip, &b, &eb);
    if (fa != fb || (fa && (a.data != b.data || a.size != b.size || ea != eb))) return 0;
    if (fa) {
      treepack_etag(&a, ta);
      treepack_indexed_etag(filedata_index, filedata_index_size, &b, tb);
      if (strcmp(ta, tb) != 0) return 0;
    }
    treepack_respond(filedata, sizeof filedata, NULL, 0, path, gzip ? "gzip" : NULL, NULL, &ha);
    treepack_respond(filedata, sizeof filedata, filedata_index, filedata_index_size, path,
                     gzip ? "gzip" : NULL, NULL, &hb);
    if (ha.status != hb.status || ha.content_length != hb.content_length ||
        strcmp(ha.etag, hb.etag) != 0 || ha.inflate != hb.inflate ||
        (ha.content_encoding == NULL) != (hb.content_encoding == NULL))
      return 0;
  }
  return 1;
}

/* The requests a record's name stands for: itself, a name that is not
   packed, the name less ".gz", and its directory with a "/" at the end. */
static int indexAgrees(const char *name) {
  char path[4096];
  size_t len = strlen(name);
  const char *slash = strrchr(name, '/');
  if (len + 2 > sizeof path) return 1;
  if (!sameAnswer(name)) return 0;
  strcpy(path, name);
  strcat(path, "~");
  if (!sameAnswer(path)) return 0;
  if (len > 3 && strcmp(name + len - 3, ".gz") == 0) {
    strcpy(path, name);
    path[len - 3] = '\0';
    if (!sameAnswer(path)) return 0;
  }
  if (slash != NULL) {
    memcpy(path, name, (size_t)(slash - name) + 1);
    path[slash - name + 1] = '\0';
    if (!sameAnswer(path)) return 0;
  }
  return 1;
}
#endif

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
#if defined(TREEPACK_TEST_INDEX)
      if (!indexAgrees(file.name)) return 4;
#endif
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
#if defined(TREEPACK_TEST_INDEX)
  if (!treepack_index_check(filedata, sizeof filedata, filedata_index, filedata_index_size) ||
      !sameAnswer("/") || !sameAnswer("") || !sameAnswer("/no/such/file"))
    return 4;
#endif
  printf(item == TREEPACK_DONE ? "D\n" : "B\n");
  if (fflush(stdout) != 0) return 2;
  return item == TREEPACK_DONE ? 0 : 1;
}
