/*
 * treepack_index.h - the build-time index that `treepack --index` writes beside
 * the image: lookups and tags in constant time, and its whole check.
 *
 * Header-only, C89 and C++, no allocation.  Part of treepack_serve.h.  The
 * tool's index writer includes this header and uses its layout constants and
 * its hash functions, so that the writer and the reader cannot drift.
 */
#ifndef TREEPACK_INDEX_H
#define TREEPACK_INDEX_H

#include "treepack_scan.h"
#include "treepack_source.h"

/* ---- The layout (doc/format.md, "The index") ----
   Big-endian throughout.  A head of TREEPACK_INDEX_HEAD_SIZE bytes, then M
   slots, R records, B seeds, T type offsets and the type text. */
#define TREEPACK_INDEX_MAGIC "TPIX"
#define TREEPACK_INDEX_VERSION 2
#define TREEPACK_INDEX_AT_VERSION 4     /* 2 bytes */
#define TREEPACK_INDEX_AT_FLAGS 6       /* 2 bytes */
#define TREEPACK_INDEX_FALLBACK_GZ 1    /* the fallback is a ".gz" record alone */
#define TREEPACK_INDEX_AT_SALT 8        /* the name hash's salt */
#define TREEPACK_INDEX_AT_IMAGE_SIZE 12 /* the image's length */
#define TREEPACK_INDEX_AT_RECORDS 16    /* R */
#define TREEPACK_INDEX_AT_BUCKETS 20    /* B */
#define TREEPACK_INDEX_AT_SLOTS 24      /* M */
#define TREEPACK_INDEX_AT_TYPES 28      /* T, the number of content types */
#define TREEPACK_INDEX_AT_TEXT 32       /* X, the bytes of their text */
#define TREEPACK_INDEX_AT_FALLBACK 36   /* the fallback's record number, or none */
#define TREEPACK_INDEX_AT_SUM 40        /* FNV-1a of every other byte of the index */
#define TREEPACK_INDEX_HEAD_SIZE 44

#define TREEPACK_INDEX_SLOT_SIZE 4
#define TREEPACK_INDEX_SEED_SIZE 2
#define TREEPACK_INDEX_TYPE_SIZE 2 /* a type's offset in the text */

/* A record, in the order of the walk except that a record's ".gz" sibling
   follows it. */
#define TREEPACK_INDEX_RECORD_SIZE 40
#define TREEPACK_INDEX_REC_OFFSET 0 /* the offset of its magic in the image */
#define TREEPACK_INDEX_REC_SIZE 4   /* its size */
#define TREEPACK_INDEX_REC_CHECK 8  /* the two lanes of its name's hash */
#define TREEPACK_INDEX_REC_TAG 16   /* its tag's 16 hex digits, as sent */
#define TREEPACK_INDEX_TAG_DIGITS 16
#define TREEPACK_INDEX_REC_INFLATED 32 /* ".gz": what it inflates to, or none */
#define TREEPACK_INDEX_REC_TYPE 36     /* 1 byte: its content type's number */
#define TREEPACK_INDEX_REC_INNER 37    /* 1 byte: a ".gz" record's type sent as gzip */
#define TREEPACK_INDEX_REC_FLAGS 38    /* 2 bytes */
#define TREEPACK_INDEX_IMMUTABLE 1     /* served as never changing */
#define TREEPACK_INDEX_GZ_NEXT 2       /* the next record is "<name>.gz" */
#define TREEPACK_INDEX_FLAGS_KNOWN 3

/* A slot: all ones for none, else the key's kind in its top 3 bits and a
   record number below: the key is the record's name less the kind's
   suffix (treepack_internal_kind_suffix). */
#define TREEPACK_INDEX_NONE 0xffffffffUL
#define TREEPACK_INDEX_KIND_SHIFT 29
#define TREEPACK_INDEX_NUMBER_MASK 0x1fffffffUL
#define TREEPACK_INDEX_NAME 0        /* the name itself */
#define TREEPACK_INDEX_GZ 1          /* "<key>.gz", with no record "<key>" */
#define TREEPACK_INDEX_DIR 2         /* "<key>index.html", the key ending in "/" */
#define TREEPACK_INDEX_DIR_GZ 3      /* "<key>index.html.gz" alone */
#define TREEPACK_INDEX_REDIRECT 4    /* "<key>/index.html": answered 301 */
#define TREEPACK_INDEX_REDIRECT_GZ 5 /* "<key>/index.html.gz" alone: 301 */
#define TREEPACK_INDEX_KINDS 6

/* Seeds are below this; the writer never needs more. */
#define TREEPACK_INDEX_SEED_LIMIT 0x8000UL
/* The type text is at most this long (a site through a source keeps it). */
#define TREEPACK_INDEX_TEXT_LIMIT 2048
/* And there are at most this many types. */
#define TREEPACK_INDEX_TYPES_LIMIT 256
/* The most a ".gz" record can inflate to per byte (deflate's limit). */
#define TREEPACK_INDEX_INFLATE_RATIO 1032UL

#define TREEPACK_INTERNAL_M32 0xffffffffUL

/* The big-endian numbers at `p`. */
TREEPACK_INTERNAL_API unsigned long treepack_internal_be32(const unsigned char *p) {
  return (TREEPACK_INTERNAL_CAST(unsigned long, p[0]) << 24) |
         (TREEPACK_INTERNAL_CAST(unsigned long, p[1]) << 16) |
         (TREEPACK_INTERNAL_CAST(unsigned long, p[2]) << 8) |
         TREEPACK_INTERNAL_CAST(unsigned long, p[3]);
}

TREEPACK_INTERNAL_API unsigned long treepack_internal_be16(const unsigned char *p) {
  return (TREEPACK_INTERNAL_CAST(unsigned long, p[0]) << 8) |
         TREEPACK_INTERNAL_CAST(unsigned long, p[1]);
}

/* ---- The name hash ----
   Two 32-bit lanes over the key's bytes, 8 at a time (the first 4, read
   little-endian, into lane a, the next 4 into lane b), the tail zero-padded
   (up to 4 bytes into a, the rest into b), then crossed: a finished by
   MurmurHash3's finaliser with the length, b taking a on: lane a picks the bucket, lane b
   with the bucket's seed the slot, and both are the record's check values.
   One pass over the request path gives all three. */
/* A 32-bit unsigned type for the lanes, and arithmetic kept to 32 bits on
   it (free where it is 32 bits wide, as then the compiler sees rotations). */
#if UINT_MAX == 0xffffffffUL
typedef unsigned int treepack_internal_u32;
#define TREEPACK_INTERNAL_U32(x) (x)
#else
typedef unsigned long treepack_internal_u32;
#define TREEPACK_INTERNAL_U32(x) ((x)&0xffffffffUL)
#endif

/* The 4 bytes at `p`, little-endian. */
TREEPACK_INTERNAL_API treepack_internal_u32 treepack_internal_le32(const unsigned char *p) {
  return TREEPACK_INTERNAL_CAST(treepack_internal_u32, p[0]) |
         TREEPACK_INTERNAL_CAST(treepack_internal_u32, p[1]) << 8 |
         TREEPACK_INTERNAL_CAST(treepack_internal_u32, p[2]) << 16 |
         TREEPACK_INTERNAL_CAST(treepack_internal_u32, p[3]) << 24;
}

/* The up to 3 bytes at `p`, little-endian. */
TREEPACK_INTERNAL_API treepack_internal_u32 treepack_internal_tail(const unsigned char *p,
                                                                   size_t n) {
  treepack_internal_u32 w = 0;
  if (n > 2) w |= TREEPACK_INTERNAL_CAST(treepack_internal_u32, p[2]) << 16;
  if (n > 1) w |= TREEPACK_INTERNAL_CAST(treepack_internal_u32, p[1]) << 8;
  if (n > 0) w |= p[0];
  return w;
}

#define TREEPACK_INTERNAL_LANE_A(a, w)                    \
  (a) = TREEPACK_INTERNAL_U32(((a) ^ (w)) * 0x9e3779b1U), \
  (a) = TREEPACK_INTERNAL_U32(((a) << 13) | ((a) >> 19))
#define TREEPACK_INTERNAL_LANE_B(b, w)                    \
  (b) = TREEPACK_INTERNAL_U32(((b) ^ (w)) * 0x85ebca77U), \
  (b) = TREEPACK_INTERNAL_U32(((b) << 17) | ((b) >> 15))

TREEPACK_INTERNAL_API treepack_internal_u32 treepack_internal_fmix32(treepack_internal_u32 h) {
  h ^= h >> 16;
  h = TREEPACK_INTERNAL_U32(h * 0x85ebca6bU);
  h ^= h >> 13;
  h = TREEPACK_INTERNAL_U32(h * 0xc2b2ae35U);
  return h ^ (h >> 16);
}

typedef struct treepack_internal_hash {
  treepack_internal_u32 a, b;
} treepack_internal_hash;

TREEPACK_INTERNAL_API void treepack_internal_name_hash(const char *name, size_t n,
                                                       unsigned long salt,
                                                       treepack_internal_hash *h) {
  const unsigned char *p =
      TREEPACK_INTERNAL_CAST(const unsigned char *, TREEPACK_INTERNAL_CAST(const void *, name));
  const treepack_internal_u32 len = TREEPACK_INTERNAL_CAST(treepack_internal_u32, n & 0xffffffffUL);
  const treepack_internal_u32 s =
      TREEPACK_INTERNAL_CAST(treepack_internal_u32, salt & 0xffffffffUL);
  treepack_internal_u32 a = s ^ 0x811c9dc5U, b = s ^ 0x9747b28cU;
  for (; n >= 8; n -= 8, p += 8) {
    TREEPACK_INTERNAL_LANE_A(a, treepack_internal_le32(p));
    TREEPACK_INTERNAL_LANE_B(b, treepack_internal_le32(p + 4));
  }
  /* The last 0-7 bytes; where the key has 4 bytes before them, the 1-3 at
     its end are read as one word and shifted down (the same value). */
  if (n >= 4) {
    TREEPACK_INTERNAL_LANE_A(a, treepack_internal_le32(p));
    TREEPACK_INTERNAL_LANE_B(b, n == 4 ? 0 : treepack_internal_le32(p + n - 4) >> (8 * (8 - n)));
  } else if (n > 0 && len >= 4) {
    TREEPACK_INTERNAL_LANE_A(a, treepack_internal_le32(p + n - 4) >> (8 * (4 - n)));
  } else {
    TREEPACK_INTERNAL_LANE_A(a, treepack_internal_tail(p, n));
  }
  a = treepack_internal_fmix32(a ^ len ^ TREEPACK_INTERNAL_U32((b << 16) | (b >> 16)));
  h->a = a;
  /* b stays one to one with the pair (the slot's function mixes it with
     the seed): b + a * 0x27d4eb2f. */
  h->b = TREEPACK_INTERNAL_U32((b ^ len) + a * 0x27d4eb2fU);
}

/* The slot of a key of lane `b` under the bucket's `seed`, of `m` slots. */
TREEPACK_INTERNAL_API unsigned long treepack_internal_slot_of(treepack_internal_u32 b,
                                                              unsigned long seed, unsigned long m) {
  return treepack_internal_fmix32(TREEPACK_INTERNAL_U32(
             b + TREEPACK_INTERNAL_CAST(treepack_internal_u32, seed) * 0x9e3779b9U)) %
         m;
}

/* The suffix the record's name has beyond a key of kind `kind`. */
TREEPACK_INTERNAL_API const char *treepack_internal_kind_suffix(int kind) {
  static const char *const suffixes[TREEPACK_INDEX_KINDS] = {
      "", ".gz", "index.html", "index.html.gz", "/index.html", "/index.html.gz"};
  return suffixes[kind];
}

/* ---- Reading an image and its index, in memory or through a source ---- */

/* Where the bytes are: arrays in memory, or parts of a source. */
/* The bytes of a source kept while a site's check at open walks it: one
   window for each part (the image, the index).  The image's moves forward
   only, as the check walks the image in order: what it still holds is kept
   and only the bytes after it are read (those before the bytes asked for
   too), so that each byte of the image is read into it once; a read of
   bytes before it (another record's name) reads just those bytes and
   leaves it where it is.  The index's is filled at
   the bytes asked for (an index of up to TREEPACK_INTERNAL_WINDOW bytes is
   read once, or the site fills it whole beforehand), except for a seed, a
   slot or a record's check values, read alone, so that the records, read
   in about their order as the walk comes to them, stay in it. */
#define TREEPACK_INTERNAL_WINDOW 1024
typedef struct treepack_internal_window {
  unsigned long at[2], length[2]; /* in the source; length 0: empty */
  unsigned char bytes[2][TREEPACK_INTERNAL_WINDOW];
} treepack_internal_window;

typedef struct treepack_internal_store {
  const unsigned char *image, *index; /* NULL: through `source` */
  const treepack_source *source;
  unsigned long image_at, index_at; /* the parts' offsets in the source */
  unsigned long image_size, index_size;
  treepack_internal_window *window; /* while a check reads the source; else NULL */
} treepack_internal_store;

/* The `length` bytes at `at` of the index (`in_index`) or the image: a
   pointer into memory, or `buffer` filled through the source; NULL where
   they lie outside the part or the read failed. */
TREEPACK_INTERNAL_API const unsigned char *treepack_internal_fetch(
    const treepack_internal_store *st, int in_index, unsigned long at, unsigned long length,
    unsigned char *buffer) {
  const unsigned long size = in_index ? st->index_size : st->image_size;
  const unsigned char *base = in_index ? st->index : st->image;
  if (at > size || length > size - at) return TREEPACK_INTERNAL_NULL;
  if (base != TREEPACK_INTERNAL_NULL) return base + at;
  if (length == 0) return buffer;
  at += in_index ? st->index_at : st->image_at;
  if (st->window != TREEPACK_INTERNAL_NULL && length <= TREEPACK_INTERNAL_WINDOW &&
      at <= st->source->size && length <= st->source->size - at) {
    treepack_internal_window *w = st->window;
    const int k = in_index ? 1 : 0;
    if (w->length[k] == 0 || at < w->at[k] || at + length > w->at[k] + w->length[k]) {
      /* up to the part's end: no byte of the other part or the digest */
      unsigned long n = (in_index ? st->index_at : st->image_at) + size - at, kept = 0;
      if (n > TREEPACK_INTERNAL_WINDOW) n = TREEPACK_INTERNAL_WINDOW;
      if ((k == 0 && w->length[0] != 0 && at < w->at[0]) ||
          (k == 1 && w->length[1] != 0 && length <= 8)) {
        /* behind the image's window, or a seed, a slot or a record's check
           values outside the index's: these bytes alone */
        if (!st->source->read(st->source->context, at, buffer, length))
          return TREEPACK_INTERNAL_NULL;
        return buffer;
      }
      while (k == 0 && w->length[0] != 0 && at > w->at[0] + w->length[0]) {
        /* ahead of it: the bytes between are read on the way (the site's
           digest takes them as they pass), so that none is read twice */
        unsigned long from = w->at[0] + w->length[0], piece = at - from;
        if (piece > TREEPACK_INTERNAL_WINDOW) piece = TREEPACK_INTERNAL_WINDOW;
        w->length[0] = 0;
        if (!st->source->read(st->source->context, from, w->bytes[0], piece))
          return TREEPACK_INTERNAL_NULL;
        w->at[0] = from;
        w->length[0] = piece;
      }
      if (k == 0 && w->length[0] != 0 && at < w->at[0] + w->length[0]) {
        kept = w->at[0] + w->length[0] - at;
        memmove(w->bytes[0], w->bytes[0] + (at - w->at[0]), kept);
      }
      w->length[k] = 0;
      if (!st->source->read(st->source->context, at + kept, w->bytes[k] + kept, n - kept))
        return TREEPACK_INTERNAL_NULL;
      w->at[k] = at;
      w->length[k] = n;
    }
    memcpy(buffer, w->bytes[k] + (at - w->at[k]), length);
    return buffer;
  }
  if (!st->source->read(st->source->context, at, buffer, length)) return TREEPACK_INTERNAL_NULL;
  return buffer;
}

/* An index's head, read by treepack_internal_index_open. */
typedef struct treepack_internal_index {
  unsigned long salt, image_size, count, buckets, slot_count, types, text, fallback, flags;
  unsigned long slots_at, records_at, seeds_at, types_at, text_at;
} treepack_internal_index;

/* Reads the index's head `head` (TREEPACK_INDEX_HEAD_SIZE bytes) of an index
   of `index_size` bytes beside an image of `image_size`: NULL if its parts
   fill the index exactly, else why it is refused. */
TREEPACK_INTERNAL_API const char *treepack_internal_index_open(const unsigned char *head,
                                                               unsigned long index_size,
                                                               unsigned long image_size,
                                                               treepack_internal_index *ix) {
  unsigned long rest;
  if (head == TREEPACK_INTERNAL_NULL || index_size < TREEPACK_INDEX_HEAD_SIZE ||
      memcmp(head, TREEPACK_INDEX_MAGIC, 4) != 0)
    return "not an index";
  if (treepack_internal_be16(head + TREEPACK_INDEX_AT_VERSION) == 0)
    return "the image is too large for an index";
  if (treepack_internal_be16(head + TREEPACK_INDEX_AT_VERSION) == 1)
    return "an index of version 1 (an older treepack): not read";
  if (treepack_internal_be16(head + TREEPACK_INDEX_AT_VERSION) != TREEPACK_INDEX_VERSION ||
      (treepack_internal_be16(head + TREEPACK_INDEX_AT_FLAGS) & ~1UL) != 0)
    return "an index of another version";
  ix->salt = treepack_internal_be32(head + TREEPACK_INDEX_AT_SALT);
  ix->image_size = treepack_internal_be32(head + TREEPACK_INDEX_AT_IMAGE_SIZE);
  ix->count = treepack_internal_be32(head + TREEPACK_INDEX_AT_RECORDS);
  ix->buckets = treepack_internal_be32(head + TREEPACK_INDEX_AT_BUCKETS);
  ix->slot_count = treepack_internal_be32(head + TREEPACK_INDEX_AT_SLOTS);
  ix->types = treepack_internal_be32(head + TREEPACK_INDEX_AT_TYPES);
  ix->text = treepack_internal_be32(head + TREEPACK_INDEX_AT_TEXT);
  ix->fallback = treepack_internal_be32(head + TREEPACK_INDEX_AT_FALLBACK);
  ix->flags = treepack_internal_be16(head + TREEPACK_INDEX_AT_FLAGS);
  if (image_size != 0 && ix->image_size != image_size)
    return "the index was made for an image of another length";
  if (ix->buckets == 0 || ix->slot_count == 0 || ix->count > TREEPACK_INDEX_NUMBER_MASK)
    return "the index's head is malformed";
  if (ix->text > TREEPACK_INDEX_TEXT_LIMIT || ix->types > TREEPACK_INDEX_TYPES_LIMIT)
    return "the index's type table is too large";
  if (ix->fallback != TREEPACK_INDEX_NONE && ix->fallback >= ix->count)
    return "the index's fallback is not a record";
  rest = index_size - TREEPACK_INDEX_HEAD_SIZE;
  if (ix->slot_count > rest / TREEPACK_INDEX_SLOT_SIZE) return "the index is cut short";
  rest -= ix->slot_count * TREEPACK_INDEX_SLOT_SIZE;
  if (ix->count > rest / TREEPACK_INDEX_RECORD_SIZE) return "the index is cut short";
  rest -= ix->count * TREEPACK_INDEX_RECORD_SIZE;
  if (ix->buckets > rest / TREEPACK_INDEX_SEED_SIZE) return "the index is cut short";
  rest -= ix->buckets * TREEPACK_INDEX_SEED_SIZE;
  if (ix->types > rest / TREEPACK_INDEX_TYPE_SIZE) return "the index is cut short";
  rest -= ix->types * TREEPACK_INDEX_TYPE_SIZE;
  if (rest != ix->text) return "the index's parts do not fill its length";
  ix->slots_at = TREEPACK_INDEX_HEAD_SIZE;
  ix->records_at = ix->slots_at + ix->slot_count * TREEPACK_INDEX_SLOT_SIZE;
  ix->seeds_at = ix->records_at + ix->count * TREEPACK_INDEX_RECORD_SIZE;
  ix->types_at = ix->seeds_at + ix->buckets * TREEPACK_INDEX_SEED_SIZE;
  ix->text_at = ix->types_at + ix->types * TREEPACK_INDEX_TYPE_SIZE;
  return TREEPACK_INTERNAL_NULL;
}

/* What a lookup in the index found. */
typedef struct treepack_internal_hit {
  int kind;                    /* TREEPACK_INDEX_NAME ... */
  unsigned long record;        /* its number in the index */
  const unsigned char *entry;  /* its TREEPACK_INDEX_RECORD_SIZE bytes */
  const unsigned char *next;   /* its ".gz" sibling's, or NULL */
  unsigned long name_length;   /* of its stored name */
  unsigned long data_at, size; /* its contents in the image */
  const char *name;            /* its name, for an image in memory; else NULL */
  unsigned char entries[2 * TREEPACK_INDEX_RECORD_SIZE];
} treepack_internal_hit;

/* The length of treepack_internal_kind_suffix(kind). */
TREEPACK_INTERNAL_API size_t treepack_internal_kind_length(int kind) {
  static const unsigned char lengths[TREEPACK_INDEX_KINDS] = {0, 3, 10, 13, 11, 14};
  return lengths[kind];
}

/* treepack_internal_find for an index in memory that passed its whole
   check (a site's): the same answers, with no range checks but the one the
   name's comparison needs. */
TREEPACK_INTERNAL_API int treepack_internal_find_checked(const treepack_internal_store *st,
                                                         const treepack_internal_index *ix,
                                                         const char *path, size_t len,
                                                         treepack_internal_hit *hit) {
  treepack_internal_hash h;
  const unsigned char *index = st->index, *p;
  unsigned long entry, offset, namelen;
  size_t suffixlen;
  treepack_internal_name_hash(path, len, ix->salt, &h);
  p = index + ix->seeds_at + TREEPACK_INDEX_SEED_SIZE * (h.a % ix->buckets);
  entry = treepack_internal_be32(
      index + ix->slots_at +
      TREEPACK_INDEX_SLOT_SIZE *
          treepack_internal_slot_of(h.b, treepack_internal_be16(p), ix->slot_count));
  if (entry == TREEPACK_INDEX_NONE) return 0;
  hit->kind = TREEPACK_INTERNAL_CAST(int, entry >> TREEPACK_INDEX_KIND_SHIFT);
  hit->record = entry & TREEPACK_INDEX_NUMBER_MASK;
  p = index + ix->records_at + TREEPACK_INDEX_RECORD_SIZE * hit->record;
  if (hit->kind == TREEPACK_INDEX_NAME &&
      (treepack_internal_be32(p + TREEPACK_INDEX_REC_CHECK) != h.a ||
       treepack_internal_be32(p + TREEPACK_INDEX_REC_CHECK + 4) != h.b))
    return 0;
  hit->entry = p;
  hit->next = (p[TREEPACK_INDEX_REC_FLAGS + 1] & TREEPACK_INDEX_GZ_NEXT) != 0
                  ? p + TREEPACK_INDEX_RECORD_SIZE
                  : TREEPACK_INTERNAL_NULL;
  suffixlen = hit->kind == TREEPACK_INDEX_NAME ? 0 : treepack_internal_kind_length(hit->kind);
  namelen = len + suffixlen;
  offset = treepack_internal_be32(p + TREEPACK_INDEX_REC_OFFSET);
  hit->size = treepack_internal_be32(p + TREEPACK_INDEX_REC_SIZE);
  if (namelen + 7 > st->image_size - offset) return 0;
  p = st->image + offset + 2;
  if (p[namelen] != 0 || memcmp(p, path, len) != 0 ||
      (suffixlen > 0 && memcmp(p + len, treepack_internal_kind_suffix(hit->kind), suffixlen) != 0))
    return 0;
  hit->name_length = namelen;
  hit->name = TREEPACK_INTERNAL_CAST(const char *, TREEPACK_INTERNAL_CAST(const void *, p));
  hit->data_at = offset + 7 + namelen;
  return 1;
}

/* Looks the key of `len` bytes at `path` up in the index: 1 with `hit`
   filled, 0 if no record answers it, -1 if the index does not fit the
   image (or a read failed).  Compares the name, through `scratch` (of
   `scratch_size` bytes) for a source.  `trusted`: the index passed its whole
   check, so a ".gz" sibling's name is not read again. */
TREEPACK_INTERNAL_API int treepack_internal_find(const treepack_internal_store *st,
                                                 const treepack_internal_index *ix,
                                                 const char *path, size_t len, int trusted,
                                                 unsigned char *scratch, size_t scratch_size,
                                                 treepack_internal_hit *hit) {
  treepack_internal_hash h;
  const unsigned char *p;
  unsigned long entry, offset, more, namelen;
  size_t suffixlen;
  unsigned char small[TREEPACK_INDEX_SLOT_SIZE];
  treepack_internal_name_hash(path, len, ix->salt, &h);
  p = treepack_internal_fetch(st, 1, ix->seeds_at + TREEPACK_INDEX_SEED_SIZE * (h.a % ix->buckets),
                              TREEPACK_INDEX_SEED_SIZE, small);
  if (p == TREEPACK_INTERNAL_NULL) return -1;
  p = treepack_internal_fetch(
      st, 1,
      ix->slots_at + TREEPACK_INDEX_SLOT_SIZE *
                         treepack_internal_slot_of(h.b, treepack_internal_be16(p), ix->slot_count),
      TREEPACK_INDEX_SLOT_SIZE, small);
  if (p == TREEPACK_INTERNAL_NULL) return -1;
  entry = treepack_internal_be32(p);
  if (entry == TREEPACK_INDEX_NONE) return 0;
  hit->kind = TREEPACK_INTERNAL_CAST(int, entry >> TREEPACK_INDEX_KIND_SHIFT);
  hit->record = entry & TREEPACK_INDEX_NUMBER_MASK;
  if (hit->kind >= TREEPACK_INDEX_KINDS || hit->record >= ix->count) return -1;
  /* The record's entry, with the next one in the same read. */
  more = hit->record + 1 < ix->count ? 2 : 1;
  p = treepack_internal_fetch(st, 1, ix->records_at + TREEPACK_INDEX_RECORD_SIZE * hit->record,
                              more * TREEPACK_INDEX_RECORD_SIZE, hit->entries);
  if (p == TREEPACK_INTERNAL_NULL) return -1;
  hit->entry = p;
  hit->next = (p[TREEPACK_INDEX_REC_FLAGS + 1] & TREEPACK_INDEX_GZ_NEXT) != 0 && more == 2
                  ? p + TREEPACK_INDEX_RECORD_SIZE
                  : TREEPACK_INTERNAL_NULL;
  if (hit->kind == TREEPACK_INDEX_NAME &&
      (treepack_internal_be32(p + TREEPACK_INDEX_REC_CHECK) != h.a ||
       treepack_internal_be32(p + TREEPACK_INDEX_REC_CHECK + 4) != h.b))
    return 0;
  /* The name in the image: magic, key, suffix, zero byte, size. */
  suffixlen = treepack_internal_kind_length(hit->kind);
  namelen = len + suffixlen;
  offset = treepack_internal_be32(p + TREEPACK_INDEX_REC_OFFSET);
  hit->size = treepack_internal_be32(p + TREEPACK_INDEX_REC_SIZE);
  if (st->image == TREEPACK_INTERNAL_NULL && namelen + 7 > scratch_size) return -1;
  p = treepack_internal_fetch(st, 0, offset, namelen + 7, scratch);
  if (p == TREEPACK_INTERNAL_NULL) return -1;
  if (p[0] != 0xFA || p[1] != 0xF3 || p[2 + namelen] != 0 || memcmp(p + 2, path, len) != 0 ||
      (suffixlen > 0 &&
       memcmp(p + 2 + len, treepack_internal_kind_suffix(hit->kind), suffixlen) != 0))
    return hit->kind == TREEPACK_INDEX_NAME ? -1 : 0;
  if (treepack_internal_be32(p + 3 + namelen) != hit->size) return -1;
  hit->name_length = namelen;
  hit->name =
      st->image != TREEPACK_INTERNAL_NULL
          ? TREEPACK_INTERNAL_CAST(const char *, TREEPACK_INTERNAL_CAST(const void *, p + 2))
          : TREEPACK_INTERNAL_NULL;
  hit->data_at = offset + 7 + namelen;
  if (hit->data_at > st->image_size || hit->size > st->image_size - hit->data_at) return -1;
  if (hit->next != TREEPACK_INTERNAL_NULL && !trusted) {
    /* The sibling is "<name>.gz" of its size, inside the image. */
    unsigned long at = treepack_internal_be32(hit->next + TREEPACK_INDEX_REC_OFFSET);
    unsigned long gzsize = treepack_internal_be32(hit->next + TREEPACK_INDEX_REC_SIZE);
    const unsigned char *q;
    if (st->image == TREEPACK_INTERNAL_NULL && namelen + 10 > scratch_size) return -1;
    q = treepack_internal_fetch(st, 0, at, namelen + 10, scratch);
    if (q == TREEPACK_INTERNAL_NULL || q[0] != 0xFA || q[1] != 0xF3 ||
        memcmp(q + 2, path, len) != 0 ||
        memcmp(q + 2 + len, treepack_internal_kind_suffix(hit->kind), suffixlen) != 0 ||
        memcmp(q + 2 + namelen, ".gz", 4) != 0 ||
        treepack_internal_be32(q + 6 + namelen) != gzsize || at + 10 + namelen > st->image_size ||
        gzsize > st->image_size - (at + 10 + namelen))
      return -1;
  }
  return 1;
}

/* True if the `n` bytes at `a` and at `b` are the same: 4 at a time, which
   a compiler makes one load each where the processor reads words at any
   address. */
TREEPACK_INTERNAL_API int treepack_internal_same(const unsigned char *a, const char *b, size_t n) {
  const unsigned char *q =
      TREEPACK_INTERNAL_CAST(const unsigned char *, TREEPACK_INTERNAL_CAST(const void *, b));
  for (; n >= 4; n -= 4, a += 4, q += 4)
    if (treepack_internal_le32(a) != treepack_internal_le32(q)) return 0;
  for (; n > 0; --n)
    if (*a++ != *q++) return 0;
  return 1;
}

/* treepack_internal_find for an index read through a source that passed
   its whole check (a site's): the same answers in the same four reads (the
   bucket's seed, the slot, the record with the next one, the stored name),
   each straight from the source, with only the range checks that the
   request's name needs. */
TREEPACK_INTERNAL_API int treepack_internal_find_read(const treepack_internal_store *st,
                                                      const treepack_internal_index *ix,
                                                      const char *path, size_t len,
                                                      unsigned char *scratch, size_t scratch_size,
                                                      treepack_internal_hit *hit) {
  const treepack_source *source = st->source;
  treepack_internal_hash h;
  const unsigned char *p;
  unsigned long entry, offset, more, namelen;
  size_t suffixlen;
  unsigned char small[TREEPACK_INDEX_SLOT_SIZE];
  treepack_internal_name_hash(path, len, ix->salt, &h);
  if (!source->read(source->context,
                    st->index_at + ix->seeds_at + TREEPACK_INDEX_SEED_SIZE * (h.a % ix->buckets),
                    small, TREEPACK_INDEX_SEED_SIZE) ||
      !source->read(
          source->context,
          st->index_at + ix->slots_at +
              TREEPACK_INDEX_SLOT_SIZE *
                  treepack_internal_slot_of(h.b, treepack_internal_be16(small), ix->slot_count),
          small, TREEPACK_INDEX_SLOT_SIZE))
    return -1;
  entry = treepack_internal_be32(small);
  if (entry == TREEPACK_INDEX_NONE) return 0;
  hit->kind = TREEPACK_INTERNAL_CAST(int, entry >> TREEPACK_INDEX_KIND_SHIFT);
  hit->record = entry & TREEPACK_INDEX_NUMBER_MASK;
  /* A source is read again at each request: what it gives now may not be
     what was checked (a slot written over while it is served). */
  if (hit->kind >= TREEPACK_INDEX_KINDS || hit->record >= ix->count) return -1;
  /* The record's entry, with the next one in the same read. */
  more = hit->record + 1 < ix->count ? 2 : 1;
  if (!source->read(source->context,
                    st->index_at + ix->records_at + TREEPACK_INDEX_RECORD_SIZE * hit->record,
                    hit->entries, more * TREEPACK_INDEX_RECORD_SIZE))
    return -1;
  p = hit->entries;
  if (p[TREEPACK_INDEX_REC_TYPE] >= ix->types || p[TREEPACK_INDEX_REC_INNER] >= ix->types)
    return -1; /* its type numbers index the table kept at open */
  hit->entry = p;
  hit->next = (p[TREEPACK_INDEX_REC_FLAGS + 1] & TREEPACK_INDEX_GZ_NEXT) != 0 && more == 2
                  ? p + TREEPACK_INDEX_RECORD_SIZE
                  : TREEPACK_INTERNAL_NULL;
  if (hit->kind == TREEPACK_INDEX_NAME &&
      (treepack_internal_be32(p + TREEPACK_INDEX_REC_CHECK) != h.a ||
       treepack_internal_be32(p + TREEPACK_INDEX_REC_CHECK + 4) != h.b))
    return 0;
  /* The name in the image: magic, key, suffix, zero byte, size. */
  suffixlen = treepack_internal_kind_length(hit->kind);
  namelen = len + suffixlen;
  offset = treepack_internal_be32(p + TREEPACK_INDEX_REC_OFFSET);
  hit->size = treepack_internal_be32(p + TREEPACK_INDEX_REC_SIZE);
  if (namelen + 7 > scratch_size || offset > st->image_size ||
      namelen + 7 > st->image_size - offset ||
      !source->read(source->context, st->image_at + offset, scratch, namelen + 7))
    return -1;
  p = scratch;
  if (p[0] != 0xFA || p[1] != 0xF3 || p[2 + namelen] != 0 ||
      !treepack_internal_same(p + 2, path, len) ||
      (suffixlen > 0 &&
       !treepack_internal_same(p + 2 + len, treepack_internal_kind_suffix(hit->kind), suffixlen)))
    return hit->kind == TREEPACK_INDEX_NAME ? -1 : 0;
  if (treepack_internal_be32(p + 3 + namelen) != hit->size) return -1;
  hit->name_length = namelen;
  hit->name = TREEPACK_INTERNAL_NULL;
  hit->data_at = offset + 7 + namelen;
  if (hit->data_at > st->image_size || hit->size > st->image_size - hit->data_at) return -1;
  return 1;
}

/* Where the ".gz" sibling of a hit lies: its contents' offset. */
TREEPACK_INTERNAL_API unsigned long treepack_internal_next_data(const treepack_internal_hit *hit) {
  return treepack_internal_be32(hit->next + TREEPACK_INDEX_REC_OFFSET) + 10 + hit->name_length;
}

/* A store over two arrays in memory. */
TREEPACK_INTERNAL_API void treepack_internal_memory_store(treepack_internal_store *st,
                                                          const unsigned char *image, size_t size,
                                                          const unsigned char *index,
                                                          size_t index_size) {
  st->image = image;
  st->index = index;
  st->source = TREEPACK_INTERNAL_NULL;
  st->window = TREEPACK_INTERNAL_NULL;
  st->image_at = 0;
  st->index_at = 0;
  st->image_size = size;
  st->index_size = index_size;
}

/* (Defined below.) */
TREEPACK_INTERNAL_API void treepack_indexed_etag(const unsigned char *index, size_t index_size,
                                                 const treepack_file *file,
                                                 char tag[TREEPACK_ETAG_SIZE]);

/* treepack_lookup_indexed, and where `tag` is not NULL the tag that
   treepack_indexed_etag gives what it finds: read from the record the
   lookup found (the name hashed once), or, where the image was scanned,
   by treepack_indexed_etag. */
TREEPACK_INTERNAL_API int treepack_internal_lookup_tagged(const unsigned char *image, size_t size,
                                                          const unsigned char *index,
                                                          size_t index_size, const char *path,
                                                          int accept_gzip, treepack_file *file,
                                                          int *encoding, char *tag) {
  treepack_internal_store st;
  treepack_internal_index ix;
  treepack_internal_hit hit;
  const unsigned char *rec;
  int found;
  treepack_internal_memory_store(&st, image, size, index, index_size);
  if (treepack_internal_index_open(index, st.index_size, st.image_size, &ix) !=
          TREEPACK_INTERNAL_NULL ||
      (found = treepack_internal_find(&st, &ix, path, strlen(path), 0, TREEPACK_INTERNAL_NULL, 0,
                                      &hit)) < 0) {
    found = treepack_lookup(image, size, path, accept_gzip, file, encoding);
    if (found && tag != TREEPACK_INTERNAL_NULL) treepack_indexed_etag(index, index_size, file, tag);
    return found;
  }
  if (found == 0 || hit.kind >= TREEPACK_INDEX_REDIRECT) return 0;
  if (accept_gzip && hit.next != TREEPACK_INTERNAL_NULL) {
    rec = hit.next;
    file->data = image + treepack_internal_next_data(&hit);
    file->name = TREEPACK_INTERNAL_CAST(
        const char *, TREEPACK_INTERNAL_CAST(const void *, file->data - 4 - 4 - hit.name_length));
    file->size = treepack_internal_be32(hit.next + TREEPACK_INDEX_REC_SIZE);
    *encoding = TREEPACK_GZIP;
  } else {
    rec = hit.entry;
    file->name = hit.name;
    file->data = image + hit.data_at;
    file->size = hit.size;
    *encoding = hit.kind == TREEPACK_INDEX_GZ || hit.kind == TREEPACK_INDEX_DIR_GZ ? TREEPACK_GZIP
                                                                                   : TREEPACK_PLAIN;
  }
  if (tag != TREEPACK_INTERNAL_NULL) {
    tag[0] = '"';
    memcpy(tag + 1, rec + TREEPACK_INDEX_REC_TAG, TREEPACK_INDEX_TAG_DIGITS);
    tag[17] = '"';
    tag[18] = '\0';
  }
  return 1;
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
  return treepack_internal_lookup_tagged(image, size, index, index_size, path, accept_gzip, file,
                                         encoding, TREEPACK_INTERNAL_NULL);
}

/* Writes into `tag` the cache tag that treepack_etag(file, tag) writes, read
   from the index without reading the file's bytes (for a `file` from this
   index's image; any other file is hashed). */
TREEPACK_INTERNAL_API void treepack_indexed_etag(const unsigned char *index, size_t index_size,
                                                 const treepack_file *file,
                                                 char tag[TREEPACK_ETAG_SIZE]) {
  treepack_internal_index ix;
  treepack_internal_hash h;
  const unsigned char *rec;
  unsigned long entry, slot;
  if (treepack_internal_index_open(index, index_size, 0, &ix) != TREEPACK_INTERNAL_NULL) {
    treepack_etag(file, tag);
    return;
  }
  treepack_internal_name_hash(file->name, strlen(file->name), ix.salt, &h);
  slot = treepack_internal_slot_of(
      h.b,
      treepack_internal_be16(index + ix.seeds_at + TREEPACK_INDEX_SEED_SIZE * (h.a % ix.buckets)),
      ix.slot_count);
  entry = treepack_internal_be32(index + ix.slots_at + TREEPACK_INDEX_SLOT_SIZE * slot);
  if (entry == TREEPACK_INDEX_NONE || (entry >> TREEPACK_INDEX_KIND_SHIFT) != TREEPACK_INDEX_NAME ||
      entry >= ix.count) {
    treepack_etag(file, tag);
    return;
  }
  rec = index + ix.records_at + TREEPACK_INDEX_RECORD_SIZE * entry;
  if (treepack_internal_be32(rec + TREEPACK_INDEX_REC_CHECK) != h.a ||
      treepack_internal_be32(rec + TREEPACK_INDEX_REC_CHECK + 4) != h.b ||
      treepack_internal_be32(rec + TREEPACK_INDEX_REC_SIZE) != file->size) {
    treepack_etag(file, tag);
    return;
  }
  tag[0] = '"';
  memcpy(tag + 1, rec + TREEPACK_INDEX_REC_TAG, TREEPACK_INDEX_TAG_DIGITS);
  tag[17] = '"';
  tag[18] = '\0';
}

/* ---- The whole check ---- */

/* Writes `text`, the number `n` and `more` into `why` (of `size` bytes). */
TREEPACK_INTERNAL_API void treepack_internal_say(char *why, size_t size, const char *text,
                                                 unsigned long n, const char *more) {
  char digits[12];
  int k = 0;
  size_t used;
  why[0] = '\0';
  if (strlen(text) >= size) return;
  strcpy(why, text);
  do digits[k++] = TREEPACK_INTERNAL_CAST(char, '0' + TREEPACK_INTERNAL_CAST(int, n % 10));
  while ((n /= 10) != 0);
  used = strlen(why);
  while (k > 0 && used + 1 < size) why[used++] = digits[--k];
  why[used] = '\0';
  if (used + strlen(more) < size) strcat(why, more);
}

/* The largest name the check reads through a source. */
#define TREEPACK_INTERNAL_CHECK_NAME 512

/* The record at `at` of the image: 1 with its name (`name`, `*namelen`,
   through `buffer` of TREEPACK_INTERNAL_CHECK_NAME + 8 bytes for a source)
   and size, 2 for an end pair, 3 for the closing pair, 0 where the bytes
   are no item, -1 where a read failed. */
TREEPACK_INTERNAL_API int treepack_internal_item(const treepack_internal_store *st,
                                                 unsigned long at, unsigned char *buffer,
                                                 const unsigned char **name, unsigned long *namelen,
                                                 unsigned long *size) {
  unsigned long left = at <= st->image_size ? st->image_size - at : 0, want;
  const unsigned char *p, *nul;
  if (left < 2) return 0;
  want = st->image != TREEPACK_INTERNAL_NULL || left < TREEPACK_INTERNAL_CHECK_NAME + 8
             ? left
             : TREEPACK_INTERNAL_CHECK_NAME + 8;
  p = treepack_internal_fetch(st, 0, at, want, buffer);
  if (p == TREEPACK_INTERNAL_NULL) return -1;
  if (p[0] == 0 && p[1] == 0) return left == 2 ? 3 : 2;
  if (p[0] != 0xFA || p[1] != 0xF3) return 0;
  nul = TREEPACK_INTERNAL_CAST(const unsigned char *, memchr(p + 2, 0, want - 2));
  if (nul == TREEPACK_INTERNAL_NULL) return 0;
  *namelen = TREEPACK_INTERNAL_CAST(unsigned long, nul - (p + 2));
  if (left - 3 - *namelen < 4) return 0;
  if (want - 3 - *namelen < 4) return 0;
  *size = treepack_internal_be32(nul + 1);
  if (left - 7 - *namelen < 2 || *size > left - 9 - *namelen) return 0;
  *name = p + 2;
  return 1;
}

/* True if the index names a record called `n` bytes at `key` + `extra`. */
TREEPACK_INTERNAL_API int treepack_internal_has(const treepack_internal_store *st,
                                                const treepack_internal_index *ix, const char *key,
                                                size_t n, const char *extra, unsigned char *scratch,
                                                size_t scratch_size, int *failed) {
  treepack_internal_hit hit;
  treepack_internal_hash h;
  char joined[TREEPACK_INTERNAL_CHECK_NAME + 16];
  unsigned char small[TREEPACK_INDEX_SLOT_SIZE], check[8];
  const unsigned char *p;
  unsigned long entry;
  size_t more = strlen(extra);
  int found;
  if (n + more >= sizeof joined) {
    *failed = 1;
    return 0;
  }
  memcpy(joined, key, n);
  memcpy(joined + n, extra, more);
  /* Only a record of that name counts: a slot of another kind (a key
     besides a name), or none, says no without a read of the image. */
  treepack_internal_name_hash(joined, n + more, ix->salt, &h);
  p = treepack_internal_fetch(st, 1, ix->seeds_at + TREEPACK_INDEX_SEED_SIZE * (h.a % ix->buckets),
                              TREEPACK_INDEX_SEED_SIZE, small);
  if (p != TREEPACK_INTERNAL_NULL)
    p = treepack_internal_fetch(
        st, 1,
        ix->slots_at +
            TREEPACK_INDEX_SLOT_SIZE *
                treepack_internal_slot_of(h.b, treepack_internal_be16(p), ix->slot_count),
        TREEPACK_INDEX_SLOT_SIZE, small);
  if (p == TREEPACK_INTERNAL_NULL) {
    *failed = 1;
    return 0;
  }
  entry = treepack_internal_be32(p);
  if (entry == TREEPACK_INDEX_NONE || (entry >> TREEPACK_INDEX_KIND_SHIFT) != TREEPACK_INDEX_NAME)
    return 0;
  /* and so does a record of another name's hash (its check values read
     alone: a record of another name, most often) */
  p = treepack_internal_fetch(
      st, 1,
      ix->records_at + TREEPACK_INDEX_RECORD_SIZE * (entry & TREEPACK_INDEX_NUMBER_MASK) +
          TREEPACK_INDEX_REC_CHECK,
      sizeof check, check);
  if (p == TREEPACK_INTERNAL_NULL) {
    *failed = 1;
    return 0;
  }
  if (treepack_internal_be32(p) != h.a || treepack_internal_be32(p + 4) != h.b) return 0;
  found = treepack_internal_find(st, ix, joined, n + more, 1, scratch, scratch_size, &hit);
  if (found < 0) *failed = 1;
  return found == 1 && hit.kind == TREEPACK_INDEX_NAME;
}

/* 1 if the slot of the key (`n` bytes at `key`) holds `entry`. */
TREEPACK_INTERNAL_API int treepack_internal_slot_holds(const treepack_internal_store *st,
                                                       const treepack_internal_index *ix,
                                                       const char *key, size_t n,
                                                       unsigned long entry) {
  treepack_internal_hash h;
  unsigned char small[TREEPACK_INDEX_SLOT_SIZE];
  const unsigned char *p;
  treepack_internal_name_hash(key, n, ix->salt, &h);
  p = treepack_internal_fetch(st, 1, ix->seeds_at + TREEPACK_INDEX_SEED_SIZE * (h.a % ix->buckets),
                              TREEPACK_INDEX_SEED_SIZE, small);
  if (p == TREEPACK_INTERNAL_NULL) return 0;
  p = treepack_internal_fetch(
      st, 1,
      ix->slots_at + TREEPACK_INDEX_SLOT_SIZE *
                         treepack_internal_slot_of(h.b, treepack_internal_be16(p), ix->slot_count),
      TREEPACK_INDEX_SLOT_SIZE, small);
  return p != TREEPACK_INTERNAL_NULL && treepack_internal_be32(p) == entry;
}

/* True if the `n` bytes at `name` end with `suffix`. */
TREEPACK_INTERNAL_API int treepack_internal_ends(const char *name, unsigned long n,
                                                 const char *suffix) {
  size_t k = strlen(suffix);
  return n >= k && memcmp(name + n - k, suffix, k) == 0;
}

/* True if the index names a record called "<name>" (the `plain` bytes at
   `key`) of the ".gz" record `r` at byte `at` of the image: known without
   reading where record r - 1 lies before it and links it as its ".gz"
   sibling (a link the check made when the walk passed it: r - 1 is called
   so); else looked up (treepack_internal_has).  Kept in `*known` (-1: not
   yet). */
TREEPACK_INTERNAL_API int treepack_internal_plain_named(const treepack_internal_store *st,
                                                        const treepack_internal_index *ix,
                                                        const char *key, size_t plain,
                                                        unsigned long r, unsigned long at,
                                                        unsigned char *scratch, size_t scratch_size,
                                                        int *known, int *failed) {
  const unsigned char *e;
  if (*known >= 0) return *known;
  e = r > 0 ? treepack_internal_fetch(st, 1, ix->records_at + TREEPACK_INDEX_RECORD_SIZE * (r - 1),
                                      TREEPACK_INDEX_RECORD_SIZE, scratch)
            : TREEPACK_INTERNAL_NULL;
  if (e != TREEPACK_INTERNAL_NULL &&
      (e[TREEPACK_INDEX_REC_FLAGS + 1] & TREEPACK_INDEX_GZ_NEXT) != 0 &&
      treepack_internal_be32(e + TREEPACK_INDEX_REC_OFFSET) < at)
    *known = 1;
  else
    *known = treepack_internal_has(st, ix, key, plain, "", scratch, scratch_size, failed);
  return *known;
}

/* The inverse of one step of the tag's hash: FNV-1a's prime times this is
   1 in 32 bits, so the backward hash can be undone in the bytes' order. */
#define TREEPACK_INTERNAL_TAG_UNPRIME 0x359c449bUL

/* The index read once, in order: its sum, and every seed in range and
   every slot used naming a record (counted in `*used`).  NULL, or why not
   (in `why`, of `why_size` bytes). */
TREEPACK_INTERNAL_API const char *treepack_internal_index_pass(const treepack_internal_store *st,
                                                               const treepack_internal_index *ix,
                                                               char *why, size_t why_size,
                                                               unsigned long *used) {
  {
    /* The sum: a byte changed anywhere changes it (each step of FNV-1a is
       one to one); and in the same pass, in order, every seed in range and
       every slot used naming a record (a piece starts at a multiple of 4:
       no slot or seed lies across two). */
    unsigned long sum = TREEPACK_INTERNAL_TAG_START, done = 0, k, stored = 0;
    unsigned long bad_seed = TREEPACK_INDEX_NONE, bad_slot = TREEPACK_INDEX_NONE;
    while (done < st->index_size) {
      unsigned char other[TREEPACK_INTERNAL_CHECK_NAME];
      unsigned long piece = st->index_size - done;
      const unsigned char *p;
      if (piece > TREEPACK_INTERNAL_CHECK_NAME) piece = TREEPACK_INTERNAL_CHECK_NAME;
      p = treepack_internal_fetch(st, 1, done, piece, other);
      if (p == TREEPACK_INTERNAL_NULL) return "the index cannot be read";
      for (k = 0; k < piece; ++k) {
        const unsigned long at_k = done + k;
        if (at_k >= TREEPACK_INDEX_AT_SUM && at_k < TREEPACK_INDEX_AT_SUM + 4)
          stored = (stored << 8) | p[k];
        else
          sum = treepack_internal_tag_mix(sum, p[k]);
        if (at_k >= ix->slots_at && at_k < ix->records_at &&
            (at_k - ix->slots_at) % TREEPACK_INDEX_SLOT_SIZE == 0 &&
            k + TREEPACK_INDEX_SLOT_SIZE <= piece) {
          unsigned long entry = treepack_internal_be32(p + k);
          if (entry != TREEPACK_INDEX_NONE) {
            ++*used;
            if (bad_slot == TREEPACK_INDEX_NONE &&
                ((entry >> TREEPACK_INDEX_KIND_SHIFT) >= TREEPACK_INDEX_KINDS ||
                 (entry & TREEPACK_INDEX_NUMBER_MASK) >= ix->count))
              bad_slot = (at_k - ix->slots_at) / TREEPACK_INDEX_SLOT_SIZE;
          }
        }
        if (at_k >= ix->seeds_at && at_k < ix->types_at &&
            (at_k - ix->seeds_at) % TREEPACK_INDEX_SEED_SIZE == 0 &&
            k + TREEPACK_INDEX_SEED_SIZE <= piece && bad_seed == TREEPACK_INDEX_NONE &&
            treepack_internal_be16(p + k) >= TREEPACK_INDEX_SEED_LIMIT)
          bad_seed = (at_k - ix->seeds_at) / TREEPACK_INDEX_SEED_SIZE;
      }
      done += piece;
    }
    if (sum != stored) return "index refused: its sum does not match its bytes";
    if (bad_seed != TREEPACK_INDEX_NONE) {
      treepack_internal_say(why, why_size, "index refused: the seed of bucket ", bad_seed,
                            " is out of range");
      return why;
    }
    if (bad_slot != TREEPACK_INDEX_NONE) {
      treepack_internal_say(why, why_size, "index refused: slot ", bad_slot, " names no record");
      return why;
    }
  }
  return TREEPACK_INTERNAL_NULL;
}

/* The image walked once, in order: every item is in the index, and the
   record at each item checked there (its size, types, flags, inflated
   length, tag, ".gz" link and the keys besides its name, counted in
   `*expected`; the records come to in `*visited`).  NULL, or why not. */
TREEPACK_INTERNAL_API const char *treepack_internal_index_walk(const treepack_internal_store *st,
                                                               const treepack_internal_index *ix,
                                                               char *why, size_t why_size,
                                                               unsigned long *fallback_name,
                                                               unsigned long *expected,
                                                               unsigned long *visited) {
  unsigned char buffer[TREEPACK_INTERNAL_CHECK_NAME + 8], other[TREEPACK_INTERNAL_CHECK_NAME + 16];
  unsigned char scratch[TREEPACK_INTERNAL_CHECK_NAME + 32], rec[TREEPACK_INDEX_RECORD_SIZE];
  char key[TREEPACK_INTERNAL_CHECK_NAME + 1 + TREEPACK_ETAG_SIZE];
  unsigned long r, at;
  int failed = 0, plain_named;
  const unsigned char *p;
  /* The image in order: every item is in the index (the first of a name:
     its name's slot names a record of that name at or before it), and the
     record at each item is checked there. */
  for (at = 0;;) {
    const unsigned char *name;
    unsigned long namelen = 0, size = 0, flags, inflated, b, k;
    treepack_internal_hit hit;
    int item = treepack_internal_item(st, at, buffer, &name, &namelen, &size);
    if (item < 0) return "the image cannot be read";
    if (item == 3) break;
    if (item == 2) {
      at += 2;
      continue;
    }
    if (item == 0) {
      treepack_internal_say(why, why_size, "index refused: the image is broken at byte ", at, "");
      return why;
    }
    if (namelen > TREEPACK_INTERNAL_CHECK_NAME) return "index refused: a name is too long to check";
    memcpy(key, name, namelen);
    key[namelen] = '\0';
    if (treepack_internal_find(st, ix, key, namelen, 1, scratch, sizeof scratch, &hit) != 1 ||
        hit.kind != TREEPACK_INDEX_NAME ||
        treepack_internal_be32(hit.entry + TREEPACK_INDEX_REC_OFFSET) > at) {
      treepack_internal_say(why, why_size, "index refused: the record at byte ", at,
                            " of the image is not in it");
      return why;
    }
    if (treepack_internal_be32(hit.entry + TREEPACK_INDEX_REC_OFFSET) < at) {
      /* a later record of a name already served: not the index's */
      at += 7 + namelen + size;
      continue;
    }
    /* Record r is here: its name's hash is its check values and its
       name's slot names it (the lookup found it so). */
    r = hit.record;
    memcpy(rec, hit.entry, TREEPACK_INDEX_RECORD_SIZE);
    ++*visited;
    ++*expected;
    if (r == ix->fallback && fallback_name != TREEPACK_INTERNAL_NULL) *fallback_name = namelen;
    if (size != treepack_internal_be32(rec + TREEPACK_INDEX_REC_SIZE)) {
      treepack_internal_say(why, why_size, "index refused: record ", r,
                            " is not where the index says");
      return why;
    }
    if (rec[TREEPACK_INDEX_REC_TYPE] >= ix->types || rec[TREEPACK_INDEX_REC_INNER] >= ix->types) {
      treepack_internal_say(why, why_size, "index refused: record ", r,
                            " has a type number out of range");
      return why;
    }
    flags = treepack_internal_be16(rec + TREEPACK_INDEX_REC_FLAGS);
    inflated = treepack_internal_be32(rec + TREEPACK_INDEX_REC_INFLATED);
    if ((flags & ~TREEPACK_INTERNAL_CAST(unsigned long, TREEPACK_INDEX_FLAGS_KNOWN)) != 0 ||
        (treepack_internal_ends(key, namelen, ".gz")
             ? inflated != TREEPACK_INDEX_NONE &&
                   (size < 18 || inflated / TREEPACK_INDEX_INFLATE_RATIO > size)
             : inflated != 0)) {
      treepack_internal_say(why, why_size, "index refused: record ", r,
                            " has flags or an inflated length that cannot be");
      return why;
    }
    /* The tag, from the contents read once: the forward hash as it is
       made, and the backward one undone from the tag's second half, which
       must come back to its start. */
    for (b = 0, k = 0; k < 8; ++k) {
      const unsigned char c = rec[TREEPACK_INDEX_REC_TAG + 8 + k];
      b = b << 4 | (c >= 'a' ? TREEPACK_INTERNAL_CAST(unsigned long, c - 'a' + 10) & 15
                             : TREEPACK_INTERNAL_CAST(unsigned long, c - '0') & 15);
    }
    {
      unsigned long data = at + 7 + namelen, done = 0, back = b, a = TREEPACK_INTERNAL_TAG_START;
      while (done < size) {
        unsigned long piece = size - done;
        if (piece > TREEPACK_INTERNAL_CHECK_NAME) piece = TREEPACK_INTERNAL_CHECK_NAME;
        p = treepack_internal_fetch(st, 0, data + done, piece, other);
        if (p == TREEPACK_INTERNAL_NULL) return "the image cannot be read";
        for (k = 0; k < piece; ++k) {
          a = treepack_internal_tag_mix(a, p[k]);
          back = ((back * TREEPACK_INTERNAL_TAG_UNPRIME) & TREEPACK_INTERNAL_M32) ^ p[k];
        }
        done += piece;
      }
      treepack_internal_write_tag(a, b, key + namelen + 1);
      if (back != treepack_internal_tag_back_start(size) ||
          memcmp(rec + TREEPACK_INDEX_REC_TAG, key + namelen + 2, TREEPACK_INDEX_TAG_DIGITS) != 0) {
        treepack_internal_say(why, why_size, "index refused: the tag of record ", r,
                              " does not match its contents");
        return why;
      }
    }
    /* The ".gz" link: the next record exactly where "<name>.gz" is one
       (the next record's own item is checked where the walk comes to it). */
    if ((flags & TREEPACK_INDEX_GZ_NEXT) != 0) {
      const unsigned char *oe, *o;
      unsigned long oat;
      if (r + 1 >= ix->count) return "index refused: the last record links a .gz sibling";
      oe = treepack_internal_fetch(st, 1, ix->records_at + TREEPACK_INDEX_RECORD_SIZE * (r + 1),
                                   TREEPACK_INDEX_RECORD_SIZE, scratch);
      if (oe == TREEPACK_INTERNAL_NULL) return "the index cannot be read";
      oat = treepack_internal_be32(oe + TREEPACK_INDEX_REC_OFFSET);
      o = oat <= st->image_size && namelen + 10 <= st->image_size - oat
              ? treepack_internal_fetch(st, 0, oat, namelen + 10, other)
              : TREEPACK_INTERNAL_NULL;
      if (o == TREEPACK_INTERNAL_NULL && oat <= st->image_size &&
          namelen + 10 <= st->image_size - oat)
        return "the image cannot be read";
      if (o == TREEPACK_INTERNAL_NULL || o[0] != 0xFA || o[1] != 0xF3 ||
          memcmp(o + 2, key, namelen) != 0 || memcmp(o + 2 + namelen, ".gz", 4) != 0) {
        treepack_internal_say(why, why_size, "index refused: the .gz link of record ", r,
                              " names another record");
        return why;
      }
    } else if (treepack_internal_has(st, ix, key, namelen, ".gz", scratch, sizeof scratch,
                                     &failed)) {
      treepack_internal_say(why, why_size, "index refused: record ", r,
                            " lacks the link to its .gz sibling");
      return why;
    }
    /* The keys besides the name: "<name>" of a ".gz" record alone, and a
       folder's "<dir>/" and "<dir>" for its index.html. */
    plain_named = -1;
    if (treepack_internal_ends(key, namelen, ".gz")) {
      unsigned long plain = namelen - 3;
      if ((plain == 0 || key[plain - 1] != '/') &&
          !treepack_internal_plain_named(st, ix, key, plain, r, at, scratch, sizeof scratch,
                                         &plain_named, &failed)) {
        ++*expected;
        if (!treepack_internal_slot_holds(st, ix, key, plain,
                                          TREEPACK_INTERNAL_CAST(unsigned long, TREEPACK_INDEX_GZ)
                                                  << TREEPACK_INDEX_KIND_SHIFT |
                                              r)) {
          treepack_internal_say(why, why_size, "index refused: record ", r,
                                " lacks its key without .gz");
          return why;
        }
      }
    }
    {
      int gz = treepack_internal_ends(key, namelen, "/index.html.gz");
      if (gz || treepack_internal_ends(key, namelen, "/index.html")) {
        unsigned long dir = namelen - (gz ? 13 : 10);
        int kind = -1;
        if (!gz || !treepack_internal_plain_named(st, ix, key, namelen - 3, r, at, scratch,
                                                  sizeof scratch, &plain_named, &failed)) {
          ++*expected;
          if (!treepack_internal_slot_holds(
                  st, ix, key, dir,
                  TREEPACK_INTERNAL_CAST(unsigned long,
                                         gz ? TREEPACK_INDEX_DIR_GZ : TREEPACK_INDEX_DIR)
                          << TREEPACK_INDEX_KIND_SHIFT |
                      r)) {
            treepack_internal_say(why, why_size, "index refused: record ", r,
                                  " lacks its folder's key");
            return why;
          }
          kind = gz ? TREEPACK_INDEX_REDIRECT_GZ : TREEPACK_INDEX_REDIRECT;
        }
        if (kind >= 0 && dir > 1 &&
            !treepack_internal_has(st, ix, key, dir - 1, "", scratch, sizeof scratch, &failed) &&
            !treepack_internal_has(st, ix, key, dir - 1, ".gz", scratch, sizeof scratch, &failed)) {
          ++*expected;
          if (!treepack_internal_slot_holds(
                  st, ix, key, dir - 1,
                  TREEPACK_INTERNAL_CAST(unsigned long, kind) << TREEPACK_INDEX_KIND_SHIFT | r)) {
            treepack_internal_say(why, why_size, "index refused: record ", r,
                                  " lacks its folder's redirect");
            return why;
          }
        }
      }
    }
    if (failed) return "the index cannot be read";
    at += 7 + namelen + size;
  }
  return TREEPACK_INTERNAL_NULL;
}

/* Checks the whole index against the whole image: NULL if every record
   lies in the image with its size and tag, its name hashes to a slot that
   names it, every key a request can ask for ("<name>" of a ".gz" record
   alone, a folder's "<dir>/" and "<dir>") is in its slot, no other slot is
   used, every ".gz" link names "<name>.gz", every seed and type number is
   in range, the fallback is a record and every inflated length plausible;
   else why not, in `why` (of `why_size` bytes).  The image is walked once,
   in order, each record checked as the walk comes to it (its contents read
   once, for both halves of its tag).  `fallback_name`, where not NULL, is
   set to the length of the fallback record's name. */
TREEPACK_INTERNAL_API const char *treepack_internal_index_verify(const treepack_internal_store *st,
                                                                 const treepack_internal_index *ix,
                                                                 char *why, size_t why_size,
                                                                 unsigned long *fallback_name) {
  char walked[128];
  unsigned long expected = 0, used = 0, visited = 0;
  /* The image first, then the index (each read once, in the partition's
     order); the index's own faults are said first. */
  const char *walk_why = treepack_internal_index_walk(st, ix, walked, sizeof walked, fallback_name,
                                                      &expected, &visited);
  const char *pass_why = treepack_internal_index_pass(st, ix, why, why_size, &used);
  if (pass_why != TREEPACK_INTERNAL_NULL) return pass_why;
  if (walk_why == walked) {
    if (strlen(walked) >= why_size) return "index refused";
    strcpy(why, walked);
    return why;
  }
  if (walk_why != TREEPACK_INTERNAL_NULL) return walk_why;
  /* Every record was where the walk came to it (two records at one item
     would be two of one name, which one slot cannot name). */
  if (visited != ix->count) {
    treepack_internal_say(why, why_size, "index refused: ", ix->count - visited,
                          " records are not where the index says");
    return why;
  }
  if (used != expected) {
    treepack_internal_say(why, why_size, "index refused: ", used - expected,
                          " slots name a record for no key");
    return why;
  }
  /* The type table: every offset inside the text, every type ended. */
  {
    unsigned long t;
    unsigned char rec[TREEPACK_INDEX_TYPE_SIZE];
    if (ix->text > 0) {
      unsigned char last[1];
      const unsigned char *p = treepack_internal_fetch(st, 1, ix->text_at + ix->text - 1, 1, last);
      if (p == TREEPACK_INTERNAL_NULL) return "the index cannot be read";
      if (p[0] != 0) return "index refused: its type text is not ended";
    }
    if (ix->types > 0 && ix->text == 0) return "index refused: its type text is not ended";
    for (t = 0; t < ix->types; ++t) {
      const unsigned char *o = treepack_internal_fetch(
          st, 1, ix->types_at + TREEPACK_INDEX_TYPE_SIZE * t, TREEPACK_INDEX_TYPE_SIZE, rec);
      if (o == TREEPACK_INTERNAL_NULL) return "the index cannot be read";
      if (treepack_internal_be16(o) >= ix->text) {
        treepack_internal_say(why, why_size, "index refused: type ", t, " lies outside the text");
        return why;
      }
    }
  }
  return TREEPACK_INTERNAL_NULL;
}

/* Checks the whole index against the whole image, once (at start): every
   record it names is in the image with its size, name and tag, every key a
   request can ask for is in its slot and no other slot is used, every seed,
   link, type number and the fallback in range.  1 if so; reads every byte
   of the image. */
TREEPACK_INTERNAL_API int treepack_index_check(const unsigned char *image, size_t size,
                                               const unsigned char *index, size_t index_size) {
  treepack_internal_store st;
  treepack_internal_index ix;
  char why[128];
  if (image == TREEPACK_INTERNAL_NULL) return 0;
  treepack_internal_memory_store(&st, image, size, index, index_size);
  if (treepack_internal_index_open(index, st.index_size, st.image_size, &ix) !=
      TREEPACK_INTERNAL_NULL)
    return 0;
  return treepack_internal_index_verify(&st, &ix, why, sizeof why, TREEPACK_INTERNAL_NULL) ==
         TREEPACK_INTERNAL_NULL;
}

#endif /* TREEPACK_INDEX_H */
