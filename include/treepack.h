/*
 * treepack.h - reads the packed image that treepack writes into filedata.c.
 *
 * Header-only, C89 and C++.  The image is a sequence of items: a record per
 * file (0xFA 0xF3, the stored name and its zero byte, the size as four
 * big-endian bytes, the contents) and an end pair (0x00 0x00) after the items
 * of every directory; the last two bytes of the array are the closing pair.
 *
 * The array's length is needed to stay inside it.  treepack_add_image (the
 * CMake package) compiles the image with its length `filedata_size`, both
 * declared here (other names: TREEPACK_DECLARE_IMAGE below); where
 * "filedata.c" is included into the reading source instead, `sizeof
 * filedata` gives it.
 *
 *   treepack_image img;
 *   treepack_file file;
 *   treepack_open(&img, filedata, filedata_size);
 *   while (treepack_next_file(&img, &file) == TREEPACK_FILE)
 *     printf("%s %lu\n", file.name, file.size);
 *
 * A source that includes "filedata.c" itself defines TREEPACK_OWN_IMAGE
 * first, as its array may be const or not and, in C++, has C++ linkage.
 */
#ifndef TREEPACK_H
#define TREEPACK_H

#include <stddef.h>
#include <string.h>

/* Casts and the null pointer in the way each language wants them, so that the
   header compiles cleanly under strict warnings (-Wold-style-cast,
   -Wzero-as-null-pointer-constant) as well as in C89. */
#if defined(__cplusplus)
#define TREEPACK_CAST(type, value) static_cast<type>(value)
#if __cplusplus >= 201103L
#define TREEPACK_NULL nullptr
#else
#define TREEPACK_NULL NULL
#endif
#else
#define TREEPACK_CAST(type, value) ((type)(value))
#define TREEPACK_NULL NULL
#endif

#if defined(__cplusplus)
#define TREEPACK_API inline
#elif defined(__GNUC__)
#define TREEPACK_API static __attribute__((unused))
#else
#define TREEPACK_API static
#endif

/* Declarations of an image and its length, as treepack_add_image defines
   them: TREEPACK_DECLARE_IMAGE(name); for the default (const) image, and
   TREEPACK_DECLARE_MUTABLE_IMAGE(name); for one made with MUTABLE.  They
   have C linkage also in C++, so C and C++ units share one image. */
#ifdef __cplusplus
#define TREEPACK_EXTERN_C extern "C"
#else
#define TREEPACK_EXTERN_C extern
#endif
#define TREEPACK_DECLARE_IMAGE(name)            \
  TREEPACK_EXTERN_C const unsigned char name[]; \
  TREEPACK_EXTERN_C const unsigned long name##_size
#define TREEPACK_DECLARE_MUTABLE_IMAGE(name) \
  TREEPACK_EXTERN_C unsigned char name[];    \
  TREEPACK_EXTERN_C const unsigned long name##_size

/* The image `filedata` and its length `filedata_size` are declared unless
   TREEPACK_OWN_IMAGE is defined (where "filedata.c" is included into the
   same source); as const, or writable where TREEPACK_MUTABLE_FILEDATA is
   defined (treepack_add_image ... MUTABLE defines it). */
#if !defined(TREEPACK_OWN_IMAGE)
#if defined(TREEPACK_MUTABLE_FILEDATA)
TREEPACK_DECLARE_MUTABLE_IMAGE(filedata);
#else
TREEPACK_DECLARE_IMAGE(filedata);
#endif
#endif

/* What treepack_next_item and treepack_next_file found. */
#define TREEPACK_DONE 0      /* the closing pair: the image is at its end */
#define TREEPACK_FILE 1      /* a record: `file` describes it */
#define TREEPACK_END 2       /* an end pair: a directory's items are over */
#define TREEPACK_BROKEN (-1) /* the image is malformed; nothing more is read */

/* One packed file, pointing into the image. */
typedef struct treepack_file {
  const char *name;          /* stored name, ending at its zero byte */
  const unsigned char *data; /* first byte of the contents */
  unsigned long size;        /* number of bytes of contents */
} treepack_file;

/* A position in an image, advanced by treepack_next_item. */
typedef struct treepack_image {
  const unsigned char *image; /* first byte of the array */
  size_t size;                /* length of the array in bytes */
  size_t pos;                 /* offset of the next item */
  int state;                  /* TREEPACK_DONE or TREEPACK_BROKEN once over */
} treepack_image;

/* Starts reading the `size` bytes at `image`. */
TREEPACK_API void treepack_open(treepack_image *img, const unsigned char *image, size_t size) {
  img->image = image;
  img->size = size;
  img->pos = 0;
  img->state = TREEPACK_FILE;
}

/* Reads the next item: TREEPACK_FILE (and fills `file`), TREEPACK_END,
   TREEPACK_DONE at the closing pair, or TREEPACK_BROKEN where the bytes do not
   form an item inside the array.  Once DONE or BROKEN it stays there. */
TREEPACK_API int treepack_next_item(treepack_image *img, treepack_file *file) {
  const unsigned char *p;
  const void *nul;
  size_t left, namelen, size;
  if (img->state != TREEPACK_FILE) return img->state;
  if (img->pos > img->size || img->size - img->pos < 2) return img->state = TREEPACK_BROKEN;
  p = img->image + img->pos;
  left = img->size - img->pos;
  if (p[0] == 0x00 && p[1] == 0x00) {
    img->pos += 2;
    if (img->pos == img->size) return img->state = TREEPACK_DONE;
    return TREEPACK_END;
  }
  if (p[0] != 0xFA || p[1] != 0xF3) return img->state = TREEPACK_BROKEN;
  nul = memchr(p + 2, 0, left - 2);
  if (nul == TREEPACK_NULL) return img->state = TREEPACK_BROKEN;
  namelen = TREEPACK_CAST(size_t, TREEPACK_CAST(const unsigned char *, nul) - (p + 2));
  if (left - 3 - namelen < 4) return img->state = TREEPACK_BROKEN;
  size = (TREEPACK_CAST(size_t, p[namelen + 3]) << 24) |
         (TREEPACK_CAST(size_t, p[namelen + 4]) << 16) |
         (TREEPACK_CAST(size_t, p[namelen + 5]) << 8) | TREEPACK_CAST(size_t, p[namelen + 6]);
  /* The closing pair always follows, so the contents end 2 bytes early. */
  if (left - 7 - namelen < 2 || size > left - 9 - namelen) return img->state = TREEPACK_BROKEN;
  file->name = TREEPACK_CAST(const char *, TREEPACK_CAST(const void *, p + 2));
  file->data = p + namelen + 7;
  file->size = size; /* at most 32 bits, as the record holds them */
  img->pos += namelen + 7 + size;
  return TREEPACK_FILE;
}

/* Reads on to the next record, passing over end pairs; returns what
   treepack_next_item returned for it (TREEPACK_FILE, TREEPACK_DONE or TREEPACK_BROKEN). */
TREEPACK_API int treepack_next_file(treepack_image *img, treepack_file *file) {
  int item;
  do item = treepack_next_item(img, file);
  while (item == TREEPACK_END);
  return item;
}

/* Finds the file stored as `name`: 1 with `file` filled, 0 if there is none
   (or the image breaks off before it). */
TREEPACK_API int treepack_find(const unsigned char *image, size_t size, const char *name,
                               treepack_file *file) {
  treepack_image img;
  treepack_open(&img, image, size);
  while (treepack_next_file(&img, file) == TREEPACK_FILE)
    if (strcmp(file->name, name) == 0) return 1;
  return 0;
}

/* Serving the image: what to send for a request path, its content type and
   its cache tag. */

/* How a record found by treepack_lookup is encoded. */
#define TREEPACK_PLAIN 0 /* the file as it is */
#define TREEPACK_GZIP 1  /* the file's ".gz" record: send Content-Encoding: gzip */

/* True if `name` is the `len` bytes at `path` followed by `suffix`. */
TREEPACK_API int treepack_name_is(const char *name, const char *path, size_t len,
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
TREEPACK_API int treepack_lookup(const unsigned char *image, size_t size, const char *path,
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
    if (!havePlain && treepack_name_is(item.name, path, len, index)) {
      plain = item;
      havePlain = 1;
    } else if (!haveGz && treepack_name_is(item.name, path, len, gzSuffix)) {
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
TREEPACK_API const char *treepack_content_type(const char *path) {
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
  const char *dot = TREEPACK_NULL;
  const char *p;
  size_t i, j;
  size_t len = strlen(path);
  if (len > 0 && path[len - 1] == '/') return types[0][1];
  for (p = path; *p != '\0'; ++p) {
    if (*p == '/') dot = TREEPACK_NULL;
    if (*p == '.') dot = p + 1;
  }
  if (dot == TREEPACK_NULL) return "application/octet-stream";
  for (i = 0; i < sizeof types / sizeof types[0]; ++i) {
    const char *ext = types[i][0];
    for (j = 0; ext[j] != '\0' && dot[j] != '\0'; ++j) {
      char c = dot[j];
      if (c >= 'A' && c <= 'Z') c = TREEPACK_CAST(char, c - 'A' + 'a');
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
TREEPACK_API void treepack_etag(const treepack_file *file, char tag[TREEPACK_ETAG_SIZE]) {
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

#endif /* TREEPACK_H */
