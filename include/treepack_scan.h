/*
 * treepack_scan.h - finding a record of a packed image by scanning it, and its
 * cache tag.
 *
 * Header-only, C89 and C++, no allocation.  Part of treepack_serve.h.
 */
#ifndef TREEPACK_SCAN_H
#define TREEPACK_SCAN_H

#include "treepack_reader.h"

/* How a record found by treepack_lookup is encoded. */
#define TREEPACK_PLAIN 0 /* the file as it is */
#define TREEPACK_GZIP 1  /* the file's ".gz" record: send Content-Encoding: gzip */

/* True if `name` is the `len` bytes at `path` followed by `suffix`. */
TREEPACK_INTERNAL_API int treepack_internal_name_is(const char *name, const char *path, size_t len,
                                                    const char *suffix) {
  size_t n = strlen(name);
  size_t more = strlen(suffix);
  return n == len + more && memcmp(name, path, len) == 0 && memcmp(name + len, suffix, more) == 0;
}

/* Finds the record to send for the request path `path` (a path ending in
   "/" asks for its index.html): the file itself, or its ".gz" record where
   the image holds one (packed with --gzip) and the client accepts gzip
   (`accept_gzip` nonzero), or where the plain file is not in the image at
   all (a client that does not accept gzip must then be sent it inflated).
   Returns 1 with `file` and `*encoding` (TREEPACK_PLAIN or TREEPACK_GZIP)
   filled, 0 if neither is packed.  Reads only inside the `size` bytes. */
TREEPACK_INTERNAL_API int treepack_lookup(const unsigned char *image, size_t size, const char *path,
                                          int accept_gzip, treepack_file *file, int *encoding) {
  treepack_image img;
  treepack_file item, plain, gz;
  int havePlain = 0, haveGz = 0;
  size_t len = strlen(path);
  const char *index = len > 0 && path[len - 1] == '/' ? "index.html" : "";
  char gzSuffix[16];
  strcpy(gzSuffix, index);
  strcat(gzSuffix, ".gz");
  treepack_open(&img, image, size);
  /* The scan ends as soon as the answer is settled: the ".gz" record for a
     client that takes gzip, the plain file for one that does not, or both. */
  while (!(haveGz && (accept_gzip || havePlain)) && !(havePlain && !accept_gzip) &&
         treepack_next_file(&img, &item) == TREEPACK_FILE) {
    if (!havePlain && treepack_internal_name_is(item.name, path, len, index)) {
      plain = item;
      havePlain = 1;
    } else if (!haveGz && treepack_internal_name_is(item.name, path, len, gzSuffix)) {
      gz = item;
      haveGz = 1;
    }
  }
  if (haveGz && (accept_gzip || !havePlain)) {
    *file = gz;
    *encoding = TREEPACK_GZIP;
    return 1;
  }
  if (havePlain) {
    *file = plain;
    *encoding = TREEPACK_PLAIN;
    return 1;
  }
  return 0;
}

/* Length of a cache tag with its quotes and the terminating zero byte. */
#define TREEPACK_ETAG_SIZE 19

/* Writes the tag of the two hashes `a` and `b`: a quote, 16 hex digits, a
   quote and a zero byte (two digits a byte, from two tables). */
TREEPACK_INTERNAL_API void treepack_internal_write_tag(unsigned long a, unsigned long b,
                                                       char tag[TREEPACK_ETAG_SIZE]) {
  static const char high[] =
      "00000000000000001111111111111111222222222222222233333333333333334444444444444444555555555555"
      "555566666666666666667777777777777777"
      "88888888888888889999999999999999aaaaaaaaaaaaaaaabbbbbbbbbbbbbbbbccccccccccccccccdddddddddddd"
      "ddddeeeeeeeeeeeeeeeeffffffffffffffff";
  static const char low[] =
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab"
      "cdef0123456789abcdef0123456789abcdef"
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab"
      "cdef0123456789abcdef0123456789abcdef";
  int k;
  tag[0] = '"';
  for (k = 0; k < 4; ++k) {
    const unsigned int x = TREEPACK_INTERNAL_CAST(unsigned int, (a >> (24 - 8 * k)) & 0xff);
    const unsigned int y = TREEPACK_INTERNAL_CAST(unsigned int, (b >> (24 - 8 * k)) & 0xff);
    tag[1 + 2 * k] = high[x];
    tag[2 + 2 * k] = low[x];
    tag[9 + 2 * k] = high[y];
    tag[10 + 2 * k] = low[y];
  }
  tag[17] = '"';
  tag[18] = '\0';
}

/* The start of a tag's forward hash, and of its backward one for `size`
   bytes; one byte `c` taken into either (FNV-1a).  The tool's tag code uses
   these too. */
#define TREEPACK_INTERNAL_TAG_START 2166136261UL
#define TREEPACK_INTERNAL_TAG_PRIME 16777619UL
TREEPACK_INTERNAL_API unsigned long treepack_internal_tag_back_start(unsigned long size) {
  return (TREEPACK_INTERNAL_TAG_START ^ size) & 0xffffffffUL;
}
TREEPACK_INTERNAL_API unsigned long treepack_internal_tag_mix(unsigned long h, unsigned char c) {
  return ((h ^ c) * TREEPACK_INTERNAL_TAG_PRIME) & 0xffffffffUL;
}

/* Writes a strong cache tag (an ETag, quotes included) for the contents of
   `file` into `tag`: two 32-bit FNV-1a hashes of the bytes, so the same bytes
   give the same tag in every build, with no allocation. */
TREEPACK_INTERNAL_API void treepack_etag(const treepack_file *file, char tag[TREEPACK_ETAG_SIZE]) {
  unsigned long a = TREEPACK_INTERNAL_TAG_START, b = treepack_internal_tag_back_start(file->size);
  unsigned long i;
  for (i = 0; i < file->size; ++i) {
    a = treepack_internal_tag_mix(a, file->data[i]);
    b = treepack_internal_tag_mix(b, file->data[file->size - 1 - i]);
  }
  treepack_internal_write_tag(a, b, tag);
}

#endif /* TREEPACK_SCAN_H */
