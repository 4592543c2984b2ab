/* A site over a partition file read through a source, its slot written
   over while it is served: every record's type number (and the type of a
   ".gz" record sent as gzip) set to one past the index's type table.  The
   site is opened in memory that holds other bytes before (a site on the
   stack, or from malloc).  Every answer must be a status with no field
   that points outside the site's own type text.  Prints "no fault" or
   each fault, one a line; exits 1 on a fault. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "treepack.h"
#include "treepack_site.h"

static unsigned char *bytes;
static unsigned long length;

static int readBytes(void *context, unsigned long offset, void *buffer, size_t n) {
  (void)context;
  if (offset > length || n > length - offset) return 0;
  memcpy(buffer, bytes + offset, n);
  return 1;
}

int main(int argc, char **argv) {
  static const char *const targets[] = {"/index.html", "/a.css", "/docs/", "/nothing-here"};
  treepack_source source;
  treepack_site *site;
  treepack_request request;
  treepack_head head;
  unsigned long r, t;
  int faults = 0;
  long n;
  FILE *f = argc > 1 ? fopen(argv[1], "rb") : NULL;
  if (f == NULL || fseek(f, 0, SEEK_END) != 0 || (n = ftell(f)) <= 0) return 2;
  rewind(f);
  bytes = (unsigned char *)malloc((size_t)n);
  length = (unsigned long)fread(bytes, 1, (size_t)n, f);
  fclose(f);
  source.context = NULL;
  source.size = length;
  source.read = readBytes;
  site = (treepack_site *)malloc(sizeof *site);
  if (bytes == NULL || site == NULL) return 2;
  memset(site, 0xA5, sizeof *site);
  if (!treepack_site_open(site, &source, 1)) {
    printf("the partition does not open: %s\n", treepack_site_error(site));
    return 2;
  }
  for (r = 0; r < site->ix.count; ++r) {
    unsigned char *record =
        bytes + site->store.index_at + site->ix.records_at + TREEPACK_INDEX_RECORD_SIZE * r;
    record[TREEPACK_INDEX_REC_TYPE] = (unsigned char)site->ix.types;
    record[TREEPACK_INDEX_REC_INNER] = (unsigned char)site->ix.types;
  }
  for (t = 0; t < sizeof targets / sizeof targets[0]; ++t) {
    const char *type;
    memset(&request, 0, sizeof request);
    request.method = "GET";
    request.target = targets[t];
    treepack_site_respond(site, &request, &head);
    type = head.content_type;
    if (type != NULL && head.status != 404 && head.text == NULL &&
        (type < site->text || type >= site->text + site->ix.text)) {
      printf("FAIL %s: %d, its Content-Type lies %ld bytes from the site's type text\n", targets[t],
             head.status, (long)(type - site->text));
      ++faults;
    }
  }
  if (faults == 0) printf("no fault\n");
  free(site);
  free(bytes);
  return faults == 0 ? 0 : 1;
}
