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
 *
 * With the index that `treepack --index` writes beside the image, the
 * _indexed functions do the same in constant time, and treepack_respond
 * gives the whole response head for a request: the one place where a
 * server of an image decides what to answer.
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

/* Writes the tag of the two hashes `a` and `b`: a quote, 16 hex digits, a
   quote and a zero byte. */
TREEPACK_INTERNAL_API void treepack_internal_write_tag(unsigned long a, unsigned long b,
                                                       char tag[TREEPACK_ETAG_SIZE]) {
  static const char digits[] = "0123456789abcdef";
  int k;
  tag[0] = '"';
  for (k = 0; k < 8; ++k) {
    tag[1 + k] = digits[(a >> (28 - 4 * k)) & 15];
    tag[9 + k] = digits[(b >> (28 - 4 * k)) & 15];
  }
  tag[17] = '"';
  tag[18] = '\0';
}

/* Writes a strong cache tag (an ETag, quotes included) for the contents of
   `file` into `tag`: two 32-bit FNV-1a hashes of the bytes, so the same bytes
   give the same tag in every build, with no allocation. */
TREEPACK_INTERNAL_API void treepack_etag(const treepack_file *file, char tag[TREEPACK_ETAG_SIZE]) {
  unsigned long a = 2166136261UL, b = 2166136261UL ^ (file->size & 0xffffffffUL);
  unsigned long i;
  for (i = 0; i < file->size; ++i) {
    a = ((a ^ file->data[i]) * 16777619UL) & 0xffffffffUL;
    b = ((b ^ file->data[file->size - 1 - i]) * 16777619UL) & 0xffffffffUL;
  }
  treepack_internal_write_tag(a, b, tag);
}

/* ---- The index (treepack --index) ----
   Big-endian throughout: "TPIX", version (2 bytes, 1), 2 bytes 0, the
   hash salt, the image's length, the record count R, the bucket count B and
   the slot count M (4 bytes each); B seeds of 2 bytes; M slots of 4 bytes
   (a record number, the top bit set for "<name>" of a "<name>.gz" record,
   all ones for none); R records of 28 bytes (image offset, size, the two
   hashes of the name, the two hashes of the tag, the record number of the
   ".gz" sibling or all ones). */

#define TREEPACK_INTERNAL_NONE 0xffffffffUL
#define TREEPACK_INTERNAL_M32 0xffffffffUL

/* The big-endian numbers at `p`. */
TREEPACK_INTERNAL_API unsigned long treepack_internal_be32(const unsigned char *p) {
  return (TREEPACK_INTERNAL_CAST(unsigned long, p[0]) << 24) |
         (TREEPACK_INTERNAL_CAST(unsigned long, p[1]) << 16) |
         (TREEPACK_INTERNAL_CAST(unsigned long, p[2]) << 8) |
         TREEPACK_INTERNAL_CAST(unsigned long, p[3]);
}

/* An index's parts, found by treepack_internal_index_open. */
typedef struct treepack_internal_index {
  const unsigned char *seeds, *slots, *records;
  unsigned long salt, image_size, count, buckets, slot_count;
} treepack_internal_index;

/* Reads the head of `index`: 1 if it is an index of this version whose parts
   fill exactly its `index_size` bytes (and, unless `image_size` is 0, that
   was made for an image of that length). */
TREEPACK_INTERNAL_API int treepack_internal_index_open(const unsigned char *index,
                                                       size_t index_size, size_t image_size,
                                                       treepack_internal_index *ix) {
  size_t rest;
  if (index == TREEPACK_INTERNAL_NULL || index_size < 28 || memcmp(index, "TPIX", 4) != 0 ||
      index[4] != 0 || index[5] != 1)
    return 0;
  ix->salt = treepack_internal_be32(index + 8);
  ix->image_size = treepack_internal_be32(index + 12);
  ix->count = treepack_internal_be32(index + 16);
  ix->buckets = treepack_internal_be32(index + 20);
  ix->slot_count = treepack_internal_be32(index + 24);
  if (image_size != 0 && ix->image_size != image_size) return 0;
  if (ix->buckets == 0 || ix->slot_count == 0) return 0;
  rest = index_size - 28;
  if (ix->buckets > rest / 2) return 0;
  rest -= 2 * ix->buckets;
  if (ix->slot_count > rest / 4) return 0;
  rest -= 4 * ix->slot_count;
  if (ix->count > rest / 28 || rest - 28 * ix->count != 0) return 0;
  ix->seeds = index + 28;
  ix->slots = ix->seeds + 2 * ix->buckets;
  ix->records = ix->slots + 4 * ix->slot_count;
  return 1;
}

/* A 32-bit unsigned type, for the index's hashes (masks keep a wider one
   to 32 bits, and cost nothing on this one). */
#if UINT_MAX == 0xffffffffUL
typedef unsigned int treepack_internal_u32;
#else
typedef unsigned long treepack_internal_u32;
#endif

/* The two hashes of a name, taken on piece by piece: FNV-1a picks the
   bucket; the other, of the same shape with another multiplier and
   finished by treepack_internal_key_slot, the slot. */
typedef struct treepack_internal_key {
  treepack_internal_u32 f, j;
} treepack_internal_key;

TREEPACK_INTERNAL_API void treepack_internal_key_start(treepack_internal_key *k,
                                                       unsigned long salt) {
  k->f =
      TREEPACK_INTERNAL_CAST(treepack_internal_u32, (2166136261UL ^ salt) & TREEPACK_INTERNAL_M32);
  k->j =
      TREEPACK_INTERNAL_CAST(treepack_internal_u32, (0x9747b28cUL ^ salt) & TREEPACK_INTERNAL_M32);
}

TREEPACK_INTERNAL_API void treepack_internal_key_add(treepack_internal_key *k, const char *piece) {
  const unsigned char *p =
      TREEPACK_INTERNAL_CAST(const unsigned char *, TREEPACK_INTERNAL_CAST(const void *, piece));
  treepack_internal_u32 f = k->f, j = k->j;
  for (; *p != '\0'; ++p) {
    f = TREEPACK_INTERNAL_CAST(treepack_internal_u32,
                               ((f ^ *p) * 16777619UL) & TREEPACK_INTERNAL_M32);
    j = TREEPACK_INTERNAL_CAST(treepack_internal_u32,
                               ((j ^ *p) * 0x5bd1e995UL) & TREEPACK_INTERNAL_M32);
  }
  k->f = f;
  k->j = j;
}

/* The slot of a key in the index, and its finished second hash. */
TREEPACK_INTERNAL_API unsigned long treepack_internal_key_slot(const treepack_internal_index *ix,
                                                               const treepack_internal_key *k,
                                                               unsigned long *finished) {
  const unsigned char *seed = ix->seeds + 2 * (k->f % ix->buckets);
  unsigned long j = k->j, h;
  j ^= j >> 15;
  *finished = j;
  h = (j + (TREEPACK_INTERNAL_CAST(unsigned long, seed[0]) << 8 | seed[1]) * 0x9E3779B9UL) &
      TREEPACK_INTERNAL_M32;
  h ^= h >> 16;
  h = (h * 0x85EBCA6BUL) & TREEPACK_INTERNAL_M32;
  h ^= h >> 13;
  h = (h * 0xC2B2AE35UL) & TREEPACK_INTERNAL_M32;
  h ^= h >> 16;
  return h % ix->slot_count;
}

/* True if the record number `r` of the index holds the hashes `f` and `j`
   (finished) of a name. */
TREEPACK_INTERNAL_API int treepack_internal_index_hashes(const treepack_internal_index *ix,
                                                         unsigned long r, unsigned long f,
                                                         unsigned long j) {
  const unsigned char *rec = ix->records + 28 * r;
  return treepack_internal_be32(rec + 8) == f && treepack_internal_be32(rec + 12) == j;
}

/* The record number `r` of the index, read from the image: 1 with `file`
   filled where the image holds a whole record there of the size the index
   says. */
TREEPACK_INTERNAL_API int treepack_internal_index_record(const unsigned char *image, size_t size,
                                                         const treepack_internal_index *ix,
                                                         unsigned long r, treepack_file *file) {
  const unsigned char *rec;
  treepack_image img;
  if (r >= ix->count) return 0;
  rec = ix->records + 28 * r;
  treepack_open(&img, image, size);
  img.pos = treepack_internal_be32(rec);
  return treepack_next_item(&img, file) == TREEPACK_FILE &&
         file->size == treepack_internal_be32(rec + 4);
}

/* The record number `r` read from the image for the name `path` followed
   by `suffix`, of hashes `key` (unfinished): 1 with `file` filled if it is
   that name, 0 if it is another (the name is not in the image), -1 if the
   index does not fit the image. */
TREEPACK_INTERNAL_API int treepack_internal_index_name(const unsigned char *image, size_t size,
                                                       const treepack_internal_index *ix,
                                                       unsigned long r, const char *path,
                                                       size_t len, const char *suffix,
                                                       const treepack_internal_key *key,
                                                       treepack_file *file) {
  unsigned long finished;
  int hashes;
  if (!treepack_internal_index_record(image, size, ix, r, file)) return -1;
  (void)treepack_internal_key_slot(ix, key, &finished);
  hashes = treepack_internal_index_hashes(ix, r, key->f, finished);
  if (treepack_internal_name_is(file->name, path, len, suffix)) return hashes ? 1 : -1;
  return hashes ? -1 : 0;
}

/* Finds the record to send for the request path `path` with the index
   `index` of the image: the same contract and the same answer as
   treepack_lookup, with one hash, one probe and one comparison of names
   whatever the number of files.  An index of another version, or one that
   does not fit this image, is not used: the image is scanned instead. */
TREEPACK_INTERNAL_API int treepack_lookup_indexed(const unsigned char *image, size_t size,
                                                  const unsigned char *index, size_t index_size,
                                                  const char *path, int accept_gzip,
                                                  treepack_file *file, int *encoding) {
  treepack_internal_index ix;
  treepack_internal_key key, gzkey;
  unsigned long slot, entry, finished, sibling;
  size_t len = strlen(path);
  const int directory = len > 0 && path[len - 1] == '/';
  const char *suffix = directory ? "index.html" : "";
  const char *gzsuffix = directory ? "index.html.gz" : ".gz";
  int found;
  if (!treepack_internal_index_open(index, index_size, size, &ix))
    return treepack_lookup(image, size, path, accept_gzip, file, encoding);
  treepack_internal_key_start(&key, ix.salt);
  treepack_internal_key_add(&key, path);
  treepack_internal_key_add(&key, suffix);
  gzkey = key;
  treepack_internal_key_add(&gzkey, ".gz");
  slot = treepack_internal_key_slot(&ix, &key, &finished);
  entry = treepack_internal_be32(ix.slots + 4 * slot);
  if (entry == TREEPACK_INTERNAL_NONE) return 0;
  if ((entry & 0x80000000UL) != 0) { /* "<name>" of a "<name>.gz" record alone */
    found = treepack_internal_index_name(image, size, &ix, entry & 0x7fffffffUL, path, len,
                                         gzsuffix, &gzkey, file);
    if (found < 0) return treepack_lookup(image, size, path, accept_gzip, file, encoding);
    *encoding = TREEPACK_GZIP;
    return found;
  }
  sibling = entry < ix.count ? treepack_internal_be32(ix.records + 28 * entry + 24)
                             : TREEPACK_INTERNAL_NONE;
  if (accept_gzip && sibling != TREEPACK_INTERNAL_NONE) {
    found =
        treepack_internal_index_name(image, size, &ix, sibling, path, len, gzsuffix, &gzkey, file);
    *encoding = TREEPACK_GZIP;
  } else {
    found = treepack_internal_index_name(image, size, &ix, entry, path, len, suffix, &key, file);
    *encoding = TREEPACK_PLAIN;
  }
  if (found < 0) return treepack_lookup(image, size, path, accept_gzip, file, encoding);
  return found;
}

/* Writes into `tag` the cache tag that treepack_etag(file, tag) writes, read
   from the index without reading the file's bytes (for a `file` from this
   index's image; any other file is hashed). */
TREEPACK_INTERNAL_API void treepack_indexed_etag(const unsigned char *index, size_t index_size,
                                                 const treepack_file *file,
                                                 char tag[TREEPACK_ETAG_SIZE]) {
  treepack_internal_index ix;
  treepack_internal_key key;
  const unsigned char *rec;
  unsigned long slot, entry, finished, a, b;
  if (!treepack_internal_index_open(index, index_size, 0, &ix)) {
    treepack_etag(file, tag);
    return;
  }
  treepack_internal_key_start(&key, ix.salt);
  treepack_internal_key_add(&key, file->name);
  slot = treepack_internal_key_slot(&ix, &key, &finished);
  entry = treepack_internal_be32(ix.slots + 4 * slot);
  if (entry == TREEPACK_INTERNAL_NONE || (entry & 0x80000000UL) != 0 || entry >= ix.count ||
      !treepack_internal_index_hashes(&ix, entry, key.f, finished)) {
    treepack_etag(file, tag);
    return;
  }
  rec = ix.records + 28 * entry;
  if (treepack_internal_be32(rec + 4) != file->size) {
    treepack_etag(file, tag);
    return;
  }
  a = treepack_internal_be32(rec + 16);
  b = treepack_internal_be32(rec + 20);
  treepack_internal_write_tag(a, b, tag);
}

/* Checks the whole index against the whole image, once (at start): every
   record it names is in the image with its size, name and tag, and every
   slot names a record.  1 if so; reads every byte of the image. */
TREEPACK_INTERNAL_API int treepack_index_check(const unsigned char *image, size_t size,
                                               const unsigned char *index, size_t index_size) {
  treepack_internal_index ix;
  treepack_file file;
  unsigned long r, s, entry;
  char tag[TREEPACK_ETAG_SIZE], stored[TREEPACK_ETAG_SIZE];
  if (!treepack_internal_index_open(index, index_size, size, &ix)) return 0;
  for (r = 0; r < ix.count; ++r) {
    treepack_internal_key key;
    unsigned long finished;
    if (!treepack_internal_index_record(image, size, &ix, r, &file)) return 0;
    treepack_internal_key_start(&key, ix.salt);
    treepack_internal_key_add(&key, file.name);
    (void)treepack_internal_key_slot(&ix, &key, &finished);
    if (!treepack_internal_index_hashes(&ix, r, key.f, finished)) return 0;
    treepack_etag(&file, tag);
    treepack_indexed_etag(index, index_size, &file, stored);
    if (strcmp(tag, stored) != 0) return 0;
  }
  for (s = 0; s < ix.slot_count; ++s) {
    entry = treepack_internal_be32(ix.slots + 4 * s);
    if (entry != TREEPACK_INTERNAL_NONE && (entry & 0x7fffffffUL) >= ix.count) return 0;
  }
  return 1;
}

/* ---- The HTTP rules a server of an image follows (RFC 9110) ---- */

/* True if the character `c` is `lower` in either case. */
TREEPACK_INTERNAL_API int treepack_internal_is(char c, char lower) {
  return c == lower || (lower >= 'a' && lower <= 'z' && c == lower - 'a' + 'A');
}

/* Skips spaces and tabs. */
TREEPACK_INTERNAL_API const char *treepack_internal_skip(const char *p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

/* The weight of the list element whose parameters begin at `p` (after its
   token): 1 with no "q", 0 for q=0 (0.0, 0.00, 0.000) or a malformed one, 1
   for any other. */
TREEPACK_INTERNAL_API int treepack_internal_weight(const char *p) {
  int nonzero = 0, digits = 0;
  for (;;) {
    p = treepack_internal_skip(p);
    if (*p != ';') return 1;
    p = treepack_internal_skip(p + 1);
    if (treepack_internal_is(*p, 'q') && *treepack_internal_skip(p + 1) == '=') break;
    while (*p != '\0' && *p != ';' && *p != ',') ++p; /* another parameter */
  }
  p = treepack_internal_skip(treepack_internal_skip(p + 1) + 1);
  if (*p != '0' && *p != '1') return 0;
  nonzero = *p == '1';
  ++p;
  if (*p == '.') {
    for (++p; *p >= '0' && *p <= '9' && digits < 3; ++p, ++digits)
      if (*p != '0') nonzero = 1;
  }
  p = treepack_internal_skip(p);
  return (*p == '\0' || *p == ',' || *p == ';') ? nonzero : 0;
}

/* True if a client whose Accept-Encoding is `accept_encoding` (NULL where it
   sent none) takes gzip: a "gzip" (or "x-gzip") element, case-insensitive and
   whole, whose weight is not 0; failing that a "*" whose weight is not 0. */
TREEPACK_INTERNAL_API int treepack_accepts_gzip(const char *accept_encoding) {
  const char *p = accept_encoding;
  int star = -1;
  if (p == TREEPACK_INTERNAL_NULL) return 0;
  while (*p != '\0') {
    const char *token, *end;
    size_t n;
    p = treepack_internal_skip(p);
    token = p;
    while (*p != '\0' && *p != ',' && *p != ';' && *p != ' ' && *p != '\t') ++p;
    end = p;
    n = TREEPACK_INTERNAL_CAST(size_t, end - token);
    if ((n == 4 && treepack_internal_is(token[0], 'g') && treepack_internal_is(token[1], 'z') &&
         treepack_internal_is(token[2], 'i') && treepack_internal_is(token[3], 'p')) ||
        (n == 6 && treepack_internal_is(token[0], 'x') && token[1] == '-' &&
         treepack_internal_is(token[2], 'g') && treepack_internal_is(token[3], 'z') &&
         treepack_internal_is(token[4], 'i') && treepack_internal_is(token[5], 'p')))
      return treepack_internal_weight(end);
    if (n == 1 && token[0] == '*') star = treepack_internal_weight(end);
    while (*p != '\0' && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  return star > 0;
}

/* True if the If-None-Match value `if_none_match` (NULL where there was
   none) matches the tag `tag` (with its quotes): "*", or a list of tags of
   which one is the same by the weak comparison (a "W/" before a tag does not
   count). */
TREEPACK_INTERNAL_API int treepack_etag_matches(const char *if_none_match, const char *tag) {
  const char *p = if_none_match;
  size_t n = strlen(tag);
  if (p == TREEPACK_INTERNAL_NULL) return 0;
  p = treepack_internal_skip(p);
  if (*p == '*' && *treepack_internal_skip(p + 1) == '\0') return 1;
  while (*p != '\0') {
    const char *start;
    p = treepack_internal_skip(p);
    if (p[0] == 'W' && p[1] == '/') p += 2;
    start = p;
    if (*p == '"') {
      for (++p; *p != '\0' && *p != '"'; ++p) {
      }
      if (*p == '"') ++p;
    } else {
      while (*p != '\0' && *p != ',' && *p != ' ' && *p != '\t') ++p;
    }
    if (TREEPACK_INTERNAL_CAST(size_t, p - start) == n && memcmp(start, tag, n) == 0) return 1;
    while (*p != '\0' && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  return 0;
}

/* The Cache-Control for the path `path`: names that carry a content hash (a
   segment of at least 8 hex digits between two dots of the file's name, as
   web bundlers name their output: app.3f2a9c1b.js) never change and are
   kept for a year; others are revalidated with their tag every time. */
TREEPACK_INTERNAL_API const char *treepack_cache_control(const char *path) {
  const char *name = path, *p, *dot = TREEPACK_INTERNAL_NULL;
  for (p = path; *p != '\0'; ++p)
    if (*p == '/') name = p + 1;
  for (p = name; *p != '\0'; ++p) {
    if (*p != '.') continue;
    if (dot != TREEPACK_INTERNAL_NULL && p - dot - 1 >= 8) {
      const char *q;
      for (q = dot + 1; q < p && ((*q >= '0' && *q <= '9') || (*q >= 'a' && *q <= 'f') ||
                                  (*q >= 'A' && *q <= 'F'));
           ++q) {
      }
      if (q == p) return "public, max-age=31536000, immutable";
    }
    dot = p;
  }
  return "no-cache";
}

/* ---- The response head ---- */

/* Length of a tag in a head, with its quotes and zero byte: a record's tag,
   or for a ".gz" record sent inflated the same with "-inflated" before the
   closing quote (another representation, another tag). */
#define TREEPACK_HEAD_ETAG_SIZE 28

/* The body of a 404. */
#define TREEPACK_NOT_FOUND_TEXT "Not found\n"

/* What to answer to a GET or HEAD of a path: the status and the head's
   fields, and where the body lies. */
typedef struct treepack_head {
  int status;                         /* 200, 304 or 404 */
  const char *content_type;           /* 200 and 404 */
  unsigned long content_length;       /* 200 and 404: the body's length */
  const char *content_encoding;       /* "gzip", or NULL */
  const char *vary;                   /* "Accept-Encoding" for 200 and 304, else NULL */
  const char *cache_control;          /* 200 and 304 */
  char etag[TREEPACK_HEAD_ETAG_SIZE]; /* 200 and 304; "" for 404 */
  int inflate;        /* 1: the body is `file` inflated (a ".gz" record for a client that takes no
                         gzip); content_length is then the length its stream claims (its last four
                         bytes), which the server must find when it inflates, or answer 500 */
  treepack_file file; /* 200: the record whose bytes are the body */
  const char *text;   /* 404: the body */
} treepack_head;

/* Fills `head` with the answer to a request for `path` with the headers
   Accept-Encoding `accept_encoding` and If-None-Match `if_none_match` (each
   NULL where the request had none), from the image and its index (NULL and 0
   for an image without one). */
TREEPACK_INTERNAL_API void treepack_respond(const unsigned char *image, size_t size,
                                            const unsigned char *index, size_t index_size,
                                            const char *path, const char *accept_encoding,
                                            const char *if_none_match, treepack_head *head) {
  int gzip = treepack_accepts_gzip(accept_encoding), encoding, found;
  memset(head, 0, sizeof *head);
  found = index != TREEPACK_INTERNAL_NULL
              ? treepack_lookup_indexed(image, size, index, index_size, path, gzip, &head->file,
                                        &encoding)
              : treepack_lookup(image, size, path, gzip, &head->file, &encoding);
  if (!found) {
    head->status = 404;
    head->content_type = "text/plain; charset=utf-8";
    head->text = TREEPACK_NOT_FOUND_TEXT;
    head->content_length = sizeof TREEPACK_NOT_FOUND_TEXT - 1;
    return;
  }
  if (index != TREEPACK_INTERNAL_NULL)
    treepack_indexed_etag(index, index_size, &head->file, head->etag);
  else
    treepack_etag(&head->file, head->etag);
  head->inflate = encoding == TREEPACK_GZIP && !gzip;
  if (head->inflate) {
    const unsigned char *t = head->file.data + head->file.size - 4;
    strcpy(head->etag + 17, "-inflated\"");
    head->content_length = head->file.size < 18
                               ? 0
                               : TREEPACK_INTERNAL_CAST(unsigned long, t[0]) |
                                     TREEPACK_INTERNAL_CAST(unsigned long, t[1]) << 8 |
                                     TREEPACK_INTERNAL_CAST(unsigned long, t[2]) << 16 |
                                     TREEPACK_INTERNAL_CAST(unsigned long, t[3]) << 24;
  } else {
    head->content_length = head->file.size;
    if (encoding == TREEPACK_GZIP) head->content_encoding = "gzip";
  }
  head->vary = "Accept-Encoding";
  head->cache_control = treepack_cache_control(path);
  if (treepack_etag_matches(if_none_match, head->etag)) {
    head->status = 304;
    return;
  }
  head->status = 200;
  head->content_type = treepack_content_type(path);
}

#endif /* TREEPACK_SERVE_H */
