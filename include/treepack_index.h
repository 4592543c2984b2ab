/*
 * treepack_index.h - the build-time index that `treepack --index` writes beside
 * the image: lookups and tags in constant time, and its whole check.
 *
 * Header-only, C89 and C++, no allocation.  Part of treepack_serve.h.
 */
#ifndef TREEPACK_INDEX_H
#define TREEPACK_INDEX_H

#include "treepack_scan.h"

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

#endif /* TREEPACK_INDEX_H */
