/* The index read from heap blocks of exactly its length, so that the
   sanitizers catch any read past it: cut at every length, every byte
   corrupted, and beside an image it was not made for.  A cut index is
   refused and the image scanned (the same answers as without it); a
   corrupted one never reads outside either array and never hands out a
   record of another name; an image of the same shape with other contents
   keeps the right records and fails the whole check.  Compiled by the tests
   with a filedata.c made with --index; exits 1 on the first fault. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TREEPACK_OWN_IMAGE
#include "filedata.c"
#include "treepack.h"

static char requests[64][512];
static size_t count = 0;

static void request(const char *path) {
  if (count < sizeof requests / sizeof requests[0] && strlen(path) < sizeof requests[0])
    strcpy(requests[count++], path);
}

/* True if `file` is a record inside the image whose name is what `path`
   asks for, or that with ".gz". */
static int fits(const unsigned char *image, size_t size, const char *path,
                const treepack_file *file) {
  char key[600];
  size_t len = strlen(path);
  const unsigned char *name = (const unsigned char *)file->name;
  strcpy(key, path);
  if (len > 0 && path[len - 1] == '/') strcat(key, "index.html");
  if (name < image || name >= image + size || file->data < image ||
      file->data + file->size > image + size)
    return 0;
  if (strcmp(file->name, key) == 0) return 1;
  strcat(key, ".gz");
  return strcmp(file->name, key) == 0;
}

/* The index `index` of `index_size` bytes beside the image: 0 where it
   answers otherwise than the scan (`exact`) or hands out what it must not. */
static int agrees(const unsigned char *image, size_t size, const unsigned char *index,
                  size_t index_size, int exact) {
  size_t i;
  int gzip;
  for (i = 0; i < count; ++i) {
    for (gzip = 0; gzip <= 1; ++gzip) {
      treepack_file a, b;
      int ea = -1, eb = -1;
      char ta[TREEPACK_ETAG_SIZE], tb[TREEPACK_ETAG_SIZE];
      int fa = treepack_lookup(image, size, requests[i], gzip, &a, &ea);
      int fb = treepack_lookup_indexed(image, size, index, index_size, requests[i], gzip, &b, &eb);
      if (fb && !fits(image, size, requests[i], &b)) return 0;
      if (exact && (fa != fb || (fa && (a.data != b.data || ea != eb)))) return 0;
      if (exact && fa) {
        treepack_etag(&a, ta);
        treepack_indexed_etag(index, index_size, &b, tb);
        if (strcmp(ta, tb) != 0) return 0;
      }
    }
  }
  return 1;
}

/* The value of field `name` in `head`, or "". */
static const char *field(const treepack_head *head, const char *name) {
  int i;
  for (i = 0; i < head->field_count; ++i)
    if (strcmp(head->fields[i].name, name) == 0) return head->fields[i].value;
  return "";
}

/* A site over the index `index`: refused (it scans) or answering every
   request head for head as the scan does. */
static int site_agrees(const unsigned char *image, size_t size, const unsigned char *index,
                       size_t index_size) {
  static treepack_site indexed, scanned;
  static treepack_head a, b;
  size_t i;
  int gzip;
  if (!treepack_site_open_memory(&scanned, image, size, NULL, 0)) return 0;
  if (!treepack_site_open_memory(&indexed, image, size, index, index_size)) return 0;
  if (!indexed.indexed) return treepack_site_error(&indexed)[0] != '\0';
  for (i = 0; i < count; ++i) {
    for (gzip = 0; gzip <= 2; ++gzip) {
      treepack_request request;
      memset(&request, 0, sizeof request);
      request.method = "GET";
      request.target = requests[i];
      request.accept_encoding = gzip == 0 ? NULL : gzip == 1 ? "gzip" : "identity";
      treepack_site_respond(&indexed, &request, &a);
      treepack_site_respond(&scanned, &request, &b);
      if (a.status != b.status || a.body_offset != b.body_offset ||
          a.body_length != b.body_length || strcmp(a.etag, b.etag) != 0 ||
          strcmp(field(&a, "Content-Encoding"), field(&b, "Content-Encoding")) != 0 ||
          strcmp(field(&a, "Location"), field(&b, "Location")) != 0 ||
          strcmp(field(&a, "Content-Type"), field(&b, "Content-Type")) != 0 ||
          strcmp(field(&a, "Cache-Control"), field(&b, "Cache-Control")) != 0) {
        printf("site answers %s (%d) with %d, the scan with %d\n", requests[i], gzip, a.status,
               b.status);
        return 0;
      }
    }
  }
  return 1;
}

int main(void) {
  const size_t size = sizeof filedata, index_size = filedata_index_size;
  unsigned char *image = (unsigned char *)malloc(size);
  unsigned char *index = (unsigned char *)malloc(index_size);
  treepack_image img;
  treepack_file file;
  size_t cut, at;
  int x;
  static const unsigned char flips[] = {0x01, 0x80, 0xff};
  memcpy(image, filedata, size);
  memcpy(index, filedata_index, index_size);

  request("/");
  request("");
  request("/no/such/file");
  request("/docs");
  request("/docs?q=1");
  request("/docs/");
  treepack_open(&img, image, size);
  while (treepack_next_file(&img, &file) == TREEPACK_FILE) {
    size_t len = strlen(file.name);
    const char *slash = strrchr(file.name, '/');
    request(file.name);
    if (slash != NULL && (size_t)(slash - file.name) < 500) {
      char dir[512];
      memcpy(dir, file.name, (size_t)(slash - file.name) + 1);
      dir[slash - file.name + 1] = '\0';
      request(dir);
      dir[slash - file.name] = '\0';
      request(dir);
    }
    if (len > 3 && strcmp(file.name + len - 3, ".gz") == 0 && len < 500) {
      char plain[512];
      memcpy(plain, file.name, len - 3);
      plain[len - 3] = '\0';
      request(plain);
    }
  }
  {
    static treepack_site site;
    if (!treepack_site_open_memory(&site, image, size, index, index_size) || !site.indexed) {
      printf("FAIL the whole index is refused: %s\n", treepack_site_error(&site));
      return 1;
    }
  }
  if (!agrees(image, size, index, index_size, 1) || !site_agrees(image, size, index, index_size) ||
      !treepack_index_check(image, size, index, index_size)) {
    printf("FAIL the whole index\n");
    return 1;
  }
  if (count < 4) {
    printf("FAIL too few requests\n");
    return 1;
  }
  for (cut = 0; cut < index_size; ++cut) {
    unsigned char *part = (unsigned char *)malloc(cut ? cut : 1);
    memcpy(part, index, cut);
    if (!agrees(image, size, part, cut, 1) || !site_agrees(image, size, part, cut)) {
      printf("FAIL the index cut at %lu\n", (unsigned long)cut);
      return 1;
    }
    free(part);
  }
  for (at = 0; at < index_size; ++at) {
    for (x = 0; x < 3; ++x) {
      index[at] ^= flips[x];
      if (!agrees(image, size, index, index_size, 0) ||
          !site_agrees(image, size, index, index_size)) {
        printf("FAIL byte %lu of the index flipped by %d\n", (unsigned long)at, flips[x]);
        return 1;
      }
      index[at] ^= flips[x];
    }
  }
  /* Another image: shorter (refused: the scan answers), and of the same
     shape with other contents (the records stay right; the check fails). */
  if (!agrees(image, size - 2, index, index_size, 1)) {
    printf("FAIL an image of another length\n");
    return 1;
  }
  treepack_open(&img, image, size);
  while (treepack_next_file(&img, &file) == TREEPACK_FILE && file.size == 0) {
  }
  image[file.data - image] ^= 0x5a; /* a byte of the first file that has one */
  if (!agrees(image, size, index, index_size, 0) ||
      treepack_index_check(image, size, index, index_size)) {
    printf("FAIL an image of the same shape with other contents\n");
    return 1;
  }
  free(image);
  free(index);
  printf("%lu requests, %lu cuts, %lu flips: no fault\n", (unsigned long)count,
         (unsigned long)index_size, (unsigned long)index_size * 3);
  return 0;
}
