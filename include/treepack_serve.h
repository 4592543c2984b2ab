/*
 * treepack_serve.h - serving a packed image over HTTP: the record to send for
 * a request path, its content type and its cache tag.
 *
 * Header-only, C89 and C++, no allocation; includes treepack_reader.h.
 *
 *   treepack_file file;
 *   int encoding;
 *   char tag[TREEPACK_ETAG_SIZE];
 *   if (treepack_lookup(filedata, filedata_size, "/index.html", 1, &file, &encoding)) {
 *     treepack_etag(&file, tag);
 *     ... send file.size bytes at file.data, with
 *         Content-Type: treepack_content_type("/index.html"), ETag: tag and,
 *         where encoding is TREEPACK_GZIP, Content-Encoding: gzip ...
 *   }
 */
#ifndef TREEPACK_SERVE_H
#define TREEPACK_SERVE_H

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
  while (treepack_next_file(&img, &item) == TREEPACK_FILE) {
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

/* The content type of a path by its extension, case-insensitive, for the
   types a web interface uses; "application/octet-stream" otherwise.  A path
   ending in "/" is an index.html. */
TREEPACK_INTERNAL_API const char *treepack_content_type(const char *path) {
  static const char *const types[][2] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain; charset=utf-8"},
  };
  const char *dot = TREEPACK_INTERNAL_NULL;
  const char *p;
  size_t i, j;
  size_t len = strlen(path);
  if (len > 0 && path[len - 1] == '/') return types[0][1];
  for (p = path; *p != '\0'; ++p) {
    if (*p == '/') dot = TREEPACK_INTERNAL_NULL;
    if (*p == '.') dot = p + 1;
  }
  if (dot == TREEPACK_INTERNAL_NULL) return "application/octet-stream";
  for (i = 0; i < sizeof types / sizeof types[0]; ++i) {
    const char *ext = types[i][0];
    for (j = 0; ext[j] != '\0' && dot[j] != '\0'; ++j) {
      char c = dot[j];
      if (c >= 'A' && c <= 'Z') c = TREEPACK_INTERNAL_CAST(char, c - 'A' + 'a');
      if (c != ext[j]) break;
    }
    if (ext[j] == '\0' && dot[j] == '\0') return types[i][1];
  }
  return "application/octet-stream";
}

/* Length of a cache tag with its quotes and the terminating zero byte. */
#define TREEPACK_ETAG_SIZE 19

/* Writes a strong cache tag (an ETag, quotes included) for the contents of
   `file` into `tag`: two 32-bit FNV-1a hashes of the bytes, so the same bytes
   give the same tag in every build, with no allocation. */
TREEPACK_INTERNAL_API void treepack_etag(const treepack_file *file, char tag[TREEPACK_ETAG_SIZE]) {
  static const char digits[] = "0123456789abcdef";
  unsigned long a = 2166136261UL, b = 2166136261UL ^ (file->size & 0xffffffffUL);
  unsigned long i;
  int k;
  for (i = 0; i < file->size; ++i) {
    a = ((a ^ file->data[i]) * 16777619UL) & 0xffffffffUL;
    b = ((b ^ file->data[file->size - 1 - i]) * 16777619UL) & 0xffffffffUL;
  }
  tag[0] = '"';
  for (k = 0; k < 8; ++k) {
    tag[1 + k] = digits[(a >> (28 - 4 * k)) & 15];
    tag[9 + k] = digits[(b >> (28 - 4 * k)) & 15];
  }
  tag[17] = '"';
  tag[18] = '\0';
}

#endif /* TREEPACK_SERVE_H */
