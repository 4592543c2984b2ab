/*
 * treepack_site.h - one object for a server of a packed image: opened over the
 * arrays compiled in, or over partition images (A/B) read through a
 * treepack_source; it answers a request with the whole response head.
 *
 * Header-only, C89 and C++, no allocation.  Part of treepack_serve.h.
 *
 *   treepack_site site;
 *   treepack_request request = {0};
 *   treepack_head head;
 *   int i;
 *   treepack_site_open_memory(&site, filedata, filedata_size, filedata_index,
 *                             filedata_index_size);
 *   request.method = "GET";
 *   request.target = "/index.html?v=2";
 *   treepack_site_respond(&site, &request, &head);
 *   ... status line head.status, then for each i < head.field_count:
 *       head.fields[i].name ": " head.fields[i].value ...
 *   ... and where head.send_body, head.body_length bytes (treepack_site_read,
 *       or head.file.data for a memory site; inflated where head.inflate) ...
 */
#ifndef TREEPACK_SITE_H
#define TREEPACK_SITE_H

#include "treepack_http.h"
#include "treepack_index.h"
#include "treepack_scan.h"
#include "treepack_sha256.h"
#include "treepack_source.h"

/* ---- The API ---- */

/* Room for the words of treepack_site_error. */
#define TREEPACK_SITE_ERROR_SIZE 192
/* The longest request path a head holds, with its zero byte (longer: 414). */
#define TREEPACK_PATH_SIZE 512
/* The most fields a head carries. */
#define TREEPACK_HEAD_FIELDS 12
/* A site in memory whose index has at most this many keys finds a name by
   comparing it with each key (its length first) instead of hashing it. */
#define TREEPACK_SITE_SMALL 16

/* One header field of an answer. */
typedef struct treepack_field {
  const char *name;
  const char *value;
} treepack_field;

/* A request: its method and target, and the values of the header fields
   that matter, each NULL where the request had none. */
typedef struct treepack_request {
  const char *method;          /* "GET", "HEAD", ... */
  const char *target;          /* as on the request line: "/docs?x=1" */
  const char *accept_encoding; /* Accept-Encoding */
  const char *if_none_match;   /* If-None-Match */
  const char *if_range;        /* If-Range */
  const char *range;           /* Range */
  const char *sec_fetch_mode;  /* Sec-Fetch-Mode */
} treepack_request;

/* ---- The partition image (doc/format.md, "The partition image") ---- */
#define TREEPACK_PARTITION_MAGIC "TPPT"
#define TREEPACK_PARTITION_VERSION 1
#define TREEPACK_PARTITION_AT_VERSION 4     /* 2 bytes */
#define TREEPACK_PARTITION_AT_FLAGS 6       /* 2 bytes, 0 */
#define TREEPACK_PARTITION_AT_GENERATION 8  /* 4 bytes */
#define TREEPACK_PARTITION_AT_HEAD_SIZE 12  /* 4 bytes: TREEPACK_PARTITION_HEAD_SIZE */
#define TREEPACK_PARTITION_AT_IMAGE_SIZE 16 /* I */
#define TREEPACK_PARTITION_AT_INDEX_SIZE 20 /* X */
#define TREEPACK_PARTITION_HEAD_SIZE 32
#define TREEPACK_PARTITION_ALIGN 4 /* the image and the index are padded to it */

/* ---- The response head ---- */

/* Length of a tag in a head, with its quotes and zero byte: a record's tag,
   or for a ".gz" record sent inflated the same with "-inflated" before the
   closing quote (another representation, another tag). */
#define TREEPACK_HEAD_ETAG_SIZE 28

/* The body of a 404. */
#define TREEPACK_NOT_FOUND_TEXT "Not found\n"

/* What to answer to a request: the status and the head's fields, and where
   the body lies.  treepack_respond fills the members up to `text`;
   treepack_site_respond fills them all, and lists the fields to send in
   `fields`. */
typedef struct treepack_head {
  int status;                         /* 200, 304, 404; and from a site 206, 301, 400, 405, 406,
                                         414, 416, 500, 503 */
  const char *content_type;           /* 200 and 404 */
  unsigned long content_length;       /* the body's length (after inflating) */
  const char *content_encoding;       /* "gzip", or NULL */
  const char *vary;                   /* "Accept-Encoding" for 200 and 304, else NULL */
  const char *cache_control;          /* 200 and 304 */
  char etag[TREEPACK_HEAD_ETAG_SIZE]; /* 200 and 304; "" otherwise */
  int inflate;        /* 1: the body is the record inflated (a ".gz" record for a client that takes
                         no gzip); content_length is then what it inflates to, which the server must
                         find when it inflates, or close the connection */
  treepack_file file; /* 200: the record whose bytes are the body (a site in memory) */
  const char *text;   /* the body, where it is a text of the head's own (404, 405, 503, ...) */
  /* Filled by treepack_site_respond: */
  treepack_field fields[TREEPACK_HEAD_FIELDS]; /* the fields to send, in order */
  int field_count;
  int send_body;             /* 1 if a body follows the head (not for HEAD, 304, ...) */
  unsigned long body_offset; /* where the body lies in the image (unless `text`) */
  unsigned long body_length; /* and how many of its bytes (before inflating) */
  char length_text[24];
  char range_text[64];
  char path[TREEPACK_PATH_SIZE];
  char location[TREEPACK_PATH_SIZE + 2];
  unsigned char scratch[TREEPACK_PATH_SIZE + 32];
} treepack_head;

/* A site: what a server answers from.  Opened by treepack_site_open_memory
   or treepack_site_open; the public fields below are read, and `inflates`
   and `fallback` set, by the caller.  A site points into itself: open it
   where it stays, and do not copy it. */
typedef struct treepack_site {
  int opened;               /* 1 if it opened; else every answer is 503 with the reason */
  int indexed;              /* 1 if answers come from its checked index; 0: the scan */
  int inflates;             /* 0 after opening; a server that can inflate a ".gz" record
                               for a client that takes no gzip sets it to 1.  Where it is
                               0, such a record goes as gzip to a client that sent no
                               Accept-Encoding, and 406 to one that refuses gzip */
  const char *fallback;     /* a site without an index: the stored name answered
                               to a navigation that finds nothing (NULL: none) */
  int slot;                 /* the slot opened by treepack_site_open; -1 for memory */
  unsigned long generation; /* the opened partition's generation */
  unsigned char digest[TREEPACK_SHA256_SIZE]; /* the opened partition's SHA-256 */
  /* The site's own. */
  treepack_internal_store store;
  treepack_internal_index ix;
  treepack_internal_hit fallback_hit; /* the index's fallback record, read at open */
  treepack_internal_window window;    /* the check's read window at open */
  /* A small index in memory: its keys (small_count of them, 0 where the
     index is larger or read through a source), their lengths, the 4 bytes
     of each that begin small_back bytes before its end (at its start where
     it is shorter; 0 below 4 bytes), and their slots' entries. */
  unsigned long small_count, small_back;
  unsigned long small_length[TREEPACK_SITE_SMALL];
  treepack_internal_u32 small_word[TREEPACK_SITE_SMALL];
  const char *small_name[TREEPACK_SITE_SMALL];
  unsigned long small_entry[TREEPACK_SITE_SMALL];
  treepack_source source;
  unsigned char types[TREEPACK_INDEX_TYPES_LIMIT * TREEPACK_INDEX_TYPE_SIZE];
  char text[TREEPACK_INDEX_TEXT_LIMIT];
  char error[TREEPACK_SITE_ERROR_SIZE];
} treepack_site;

/* Opens a site over the image (`size` bytes) and its index compiled in;
   `index` may be NULL (and `index_size` 0): the image is scanned.  An index
   that fails its whole check is not used (the scan answers) and
   treepack_site_error says why.  1 if the site opened (the image is whole),
   else 0 and every answer is 503. */
TREEPACK_INTERNAL_API int treepack_site_open_memory(treepack_site *site, const unsigned char *image,
                                                    size_t size, const unsigned char *index,
                                                    size_t index_size);

/* Opens a site over the partition images in `slot_count` sources: of those
   that check (magic, version, lengths, SHA-256 digest, the whole index), the
   one of the highest generation (the first of them on a tie).  1 if one
   did, else 0 and every answer is 503; treepack_site_error says why each
   slot passed over was. */
TREEPACK_INTERNAL_API int treepack_site_open(treepack_site *site, const treepack_source *slots,
                                             int slot_count);

/* Why opening failed or which slot or index was passed over and why, in
   words ("slot 1: digest does not match"); "" where nothing was. */
TREEPACK_INTERNAL_API const char *treepack_site_error(const treepack_site *site);

/* Fills `head` with the whole answer to `request`: the status, the fields
   to send in order, and where the body lies. */
TREEPACK_INTERNAL_API void treepack_site_respond(const treepack_site *site,
                                                 const treepack_request *request,
                                                 treepack_head *head);

/* Copies the `length` bytes at `offset` of the body of `head` (counted from
   its first byte in the image, before any inflating) into `buffer`: 1, or 0
   where they lie outside it or the source failed. */
TREEPACK_INTERNAL_API int treepack_site_read(const treepack_site *site, const treepack_head *head,
                                             unsigned long offset, void *buffer,
                                             unsigned long length);

/* ---- The implementation ---- */

TREEPACK_INTERNAL_API const char *treepack_site_error(const treepack_site *site) {
  return site->error;
}

/* Appends `text` (and `n` and `more`, where `n` is not all ones) to the
   site's error, after a "; " where it holds one already. */
TREEPACK_INTERNAL_API void treepack_internal_site_say(treepack_site *site, const char *text,
                                                      unsigned long n, const char *more) {
  char line[TREEPACK_SITE_ERROR_SIZE];
  size_t used = strlen(site->error);
  if (n != TREEPACK_INDEX_NONE)
    treepack_internal_say(line, sizeof line, text, n, more);
  else if (strlen(text) + strlen(more) < sizeof line) {
    strcpy(line, text);
    strcat(line, more);
  } else {
    line[0] = '\0';
  }
  if (used + 2 + strlen(line) >= sizeof site->error) return;
  if (used > 0) strcat(site->error, "; ");
  strcat(site->error, line);
}

TREEPACK_INTERNAL_API void treepack_internal_site_reset(treepack_site *site) {
  site->opened = 0;
  site->indexed = 0;
  site->inflates = 0;
  site->fallback = TREEPACK_INTERNAL_NULL;
  site->slot = -1;
  site->generation = 0;
  site->small_count = 0;
  memset(site->digest, 0, sizeof site->digest);
  site->error[0] = '\0';
}

/* Reads the index's fallback record (its entry and the next one) into the
   site, its name `namelen` bytes long (as the check found it): 1, or 0
   where it cannot be read. */
TREEPACK_INTERNAL_API int treepack_internal_site_fallback(treepack_site *site,
                                                          unsigned long namelen) {
  treepack_internal_hit *hit = &site->fallback_hit;
  const unsigned char *p;
  unsigned long r = site->ix.fallback, more;
  memset(hit, 0, sizeof *hit);
  hit->entry = TREEPACK_INTERNAL_NULL;
  hit->next = TREEPACK_INTERNAL_NULL;
  hit->name = TREEPACK_INTERNAL_NULL;
  if (r == TREEPACK_INDEX_NONE) return 1;
  more = r + 1 < site->ix.count ? 2 : 1;
  p = treepack_internal_fetch(&site->store, 1, site->ix.records_at + TREEPACK_INDEX_RECORD_SIZE * r,
                              more * TREEPACK_INDEX_RECORD_SIZE, hit->entries);
  if (p == TREEPACK_INTERNAL_NULL) return 0;
  if (p != hit->entries) memcpy(hit->entries, p, more * TREEPACK_INDEX_RECORD_SIZE);
  hit->entry = hit->entries;
  if ((p[TREEPACK_INDEX_REC_FLAGS + 1] & TREEPACK_INDEX_GZ_NEXT) != 0 && more == 2)
    hit->next = hit->entries + TREEPACK_INDEX_RECORD_SIZE;
  hit->kind =
      (site->ix.flags & TREEPACK_INDEX_FALLBACK_GZ) != 0 ? TREEPACK_INDEX_GZ : TREEPACK_INDEX_NAME;
  hit->record = r;
  hit->name_length = namelen;
  hit->size = treepack_internal_be32(hit->entries + TREEPACK_INDEX_REC_SIZE);
  hit->data_at = treepack_internal_be32(hit->entries + TREEPACK_INDEX_REC_OFFSET) + 7 + namelen;
  return 1;
}

/* The whole check of the index of `st`: NULL with its head in `ix` and
   the fallback's name length in `*fallback_name`, else why not (in `words`
   of TREEPACK_SITE_ERROR_SIZE bytes, or a text of its own). */
TREEPACK_INTERNAL_API const char *treepack_internal_site_check(const treepack_internal_store *st,
                                                               treepack_internal_index *ix,
                                                               char *words,
                                                               unsigned long *fallback_name) {
  unsigned char head[TREEPACK_INDEX_HEAD_SIZE];
  const unsigned char *p = treepack_internal_fetch(st, 1, 0, TREEPACK_INDEX_HEAD_SIZE, head);
  const char *why = treepack_internal_index_open(p, st->index_size, st->image_size, ix);
  if (why == TREEPACK_INTERNAL_NULL)
    why = treepack_internal_index_verify(st, ix, words, TREEPACK_SITE_ERROR_SIZE, fallback_name);
  return why;
}

/* Keeps what answers need of the checked index of the site's store: its
   type table where it is read through a source, and its fallback record.
   NULL, or why not. */
TREEPACK_INTERNAL_API const char *treepack_internal_site_keep(treepack_site *site,
                                                              unsigned long fallback_name) {
  if (site->store.index == TREEPACK_INTERNAL_NULL &&
      (treepack_internal_fetch(&site->store, 1, site->ix.types_at,
                               site->ix.types * TREEPACK_INDEX_TYPE_SIZE,
                               site->types) == TREEPACK_INTERNAL_NULL ||
       treepack_internal_fetch(
           &site->store, 1, site->ix.text_at, site->ix.text,
           TREEPACK_INTERNAL_CAST(unsigned char *, TREEPACK_INTERNAL_CAST(void *, site->text))) ==
           TREEPACK_INTERNAL_NULL))
    return "the index cannot be read";
  if (!treepack_internal_site_fallback(site, fallback_name)) return "the index cannot be read";
  return TREEPACK_INTERNAL_NULL;
}

/* Says why the index was refused, after `prefix`. */
TREEPACK_INTERNAL_API void treepack_internal_site_refused(treepack_site *site, const char *prefix,
                                                          const char *why) {
  char line[TREEPACK_SITE_ERROR_SIZE];
  const char *more = strncmp(why, "index refused", 13) == 0 ? "" : "index refused: ";
  if (strlen(prefix) + strlen(more) + strlen(why) >= sizeof line) return;
  strcpy(line, prefix);
  strcat(line, more);
  strcat(line, why);
  treepack_internal_site_say(site, line, TREEPACK_INDEX_NONE, "");
}

/* Uses the index of the site's store (in memory) if its head and its whole
   check pass; else says why, and the site scans. */
TREEPACK_INTERNAL_API int treepack_internal_site_index(treepack_site *site) {
  char words[TREEPACK_SITE_ERROR_SIZE];
  unsigned long fallback_name = 0;
  const char *why = treepack_internal_site_check(&site->store, &site->ix, words, &fallback_name);
  if (why == TREEPACK_INTERNAL_NULL) why = treepack_internal_site_keep(site, fallback_name);
  if (why != TREEPACK_INTERNAL_NULL) {
    treepack_internal_site_refused(site, "", why);
    return 0;
  }
  site->indexed = 1;
  return 1;
}

/* True if the image of the site's store is whole (ends at its closing
   pair), walking its item heads. */
TREEPACK_INTERNAL_API int treepack_internal_site_whole(treepack_site *site) {
  unsigned char buffer[TREEPACK_INTERNAL_CHECK_NAME + 8];
  unsigned long at = 0;
  for (;;) {
    const unsigned char *name;
    unsigned long namelen = 0, size = 0;
    int item = treepack_internal_item(&site->store, at, buffer, &name, &namelen, &size);
    if (item == 3) return 1;
    if (item == 2) {
      at += 2;
    } else if (item == 1) {
      at += 7 + namelen + size;
    } else {
      treepack_internal_site_say(
          site, item < 0 ? "the image cannot be read at byte " : "the image is broken at byte ", at,
          "");
      return 0;
    }
  }
}

/* The 4 bytes of a key of `len` bytes at `key` that a small index
   compares first: those that begin `back` bytes before its end, at its
   start where it is shorter; 0 where it is shorter than 4. */
TREEPACK_INTERNAL_API treepack_internal_u32 treepack_internal_small_word(const char *key,
                                                                         size_t len,
                                                                         unsigned long back) {
  const unsigned char *p =
      TREEPACK_INTERNAL_CAST(const unsigned char *, TREEPACK_INTERNAL_CAST(const void *, key));
  if (len < 4) return 0;
  return treepack_internal_le32(len >= back ? p + len - back : p);
}

/* Keeps the keys of a checked index in memory that has at most
   TREEPACK_SITE_SMALL of them (each used slot's: its record's name less its
   kind's suffix), with the word that tells most of them of one length
   apart. */
TREEPACK_INTERNAL_API void treepack_internal_site_small(treepack_site *site) {
  const unsigned char *index = site->store.index;
  unsigned long s, n = 0, back, best = TREEPACK_INDEX_NONE;
  site->small_count = 0;
  for (s = 0; s < site->ix.slot_count; ++s) {
    const unsigned long entry =
        treepack_internal_be32(index + site->ix.slots_at + TREEPACK_INDEX_SLOT_SIZE * s);
    const unsigned char *rec, *name;
    unsigned char buffer[8];
    unsigned long namelen = 0, size = 0;
    size_t suffix;
    if (entry == TREEPACK_INDEX_NONE) continue;
    if (n == TREEPACK_SITE_SMALL) return;
    rec = index + site->ix.records_at +
          TREEPACK_INDEX_RECORD_SIZE * (entry & TREEPACK_INDEX_NUMBER_MASK);
    suffix = treepack_internal_kind_length(
        TREEPACK_INTERNAL_CAST(int, entry >> TREEPACK_INDEX_KIND_SHIFT));
    if (treepack_internal_item(&site->store,
                               treepack_internal_be32(rec + TREEPACK_INDEX_REC_OFFSET), buffer,
                               &name, &namelen, &size) != 1 ||
        namelen < suffix)
      return;
    site->small_length[n] = namelen - suffix;
    site->small_name[n] =
        TREEPACK_INTERNAL_CAST(const char *, TREEPACK_INTERNAL_CAST(const void *, name));
    site->small_entry[n] = entry;
    ++n;
  }
  /* The word: of those beginning 4 to 16 bytes before the end, the one that
     leaves the fewest pairs of keys of one length alike (the nearest on a
     tie). */
  site->small_back = 4;
  for (back = 4; back <= 16; ++back) {
    unsigned long i, j, alike = 0;
    for (i = 0; i < n; ++i)
      for (j = i + 1; j < n; ++j)
        if (site->small_length[i] == site->small_length[j] &&
            treepack_internal_small_word(site->small_name[i], site->small_length[i], back) ==
                treepack_internal_small_word(site->small_name[j], site->small_length[j], back))
          ++alike;
    if (best == TREEPACK_INDEX_NONE || alike < best) {
      best = alike;
      site->small_back = back;
    }
  }
  for (s = 0; s < n; ++s)
    site->small_word[s] =
        treepack_internal_small_word(site->small_name[s], site->small_length[s], site->small_back);
  site->small_count = n;
}

TREEPACK_INTERNAL_API int treepack_site_open_memory(treepack_site *site, const unsigned char *image,
                                                    size_t size, const unsigned char *index,
                                                    size_t index_size) {
  treepack_internal_site_reset(site);
  treepack_internal_memory_store(&site->store, image, size, index, index_size);
  if (image == TREEPACK_INTERNAL_NULL) {
    treepack_internal_site_say(site, "no image", TREEPACK_INDEX_NONE, "");
    return 0;
  }
  if (index != TREEPACK_INTERNAL_NULL) treepack_internal_site_index(site);
  if (!site->indexed && !treepack_internal_site_whole(site)) return 0;
  if (site->indexed) treepack_internal_site_small(site);
  site->opened = 1;
  return 1;
}

/* The digest of a partition, taken from the reads its check makes: every
   read through `through` that reaches the first byte not yet taken gives
   the digest its bytes from there, so that each byte is taken once and in
   the partition's order. */
typedef struct treepack_internal_feed {
  const treepack_source *source; /* the slot's */
  treepack_source through;       /* the slot read through the feed */
  treepack_sha256 sha;
  unsigned long taken, end; /* the digest has the bytes before `taken`, of `end` */
} treepack_internal_feed;

TREEPACK_INTERNAL_API int treepack_internal_feed_read(void *context, unsigned long offset,
                                                      void *buffer, size_t length) {
  treepack_internal_feed *f = TREEPACK_INTERNAL_CAST(treepack_internal_feed *, context);
  unsigned long last = length; /* then where the read ends */
  if (offset > f->taken && offset - f->taken < TREEPACK_PARTITION_ALIGN && offset <= f->end) {
    /* the padding before a part, which no part's window reads */
    unsigned char pad[TREEPACK_PARTITION_ALIGN];
    if (!f->source->read(f->source->context, f->taken, pad, offset - f->taken)) return 0;
    treepack_sha256_add(&f->sha, pad, offset - f->taken);
    f->taken = offset;
  }
  if (!f->source->read(f->source->context, offset, buffer, length)) return 0;
  last += offset;
  if (last > f->end) last = f->end;
  if (offset <= f->taken && f->taken < last) {
    treepack_sha256_add(&f->sha,
                        TREEPACK_INTERNAL_CAST(const unsigned char *, buffer) + (f->taken - offset),
                        last - f->taken);
    f->taken = last;
  }
  return 1;
}

/* Finishes the digest with the bytes the check did not take (from the
   windows where they hold them, else read), and copies the digest stored
   after them into `stored`: 1, or 0 where a read failed. */
TREEPACK_INTERNAL_API int treepack_internal_feed_finish(treepack_internal_feed *f,
                                                        treepack_internal_window *w,
                                                        unsigned char *digest,
                                                        unsigned char *stored) {
  int k;
  while (f->taken < f->end) {
    unsigned long n = 0;
    for (k = 0; k < 2 && n == 0; ++k)
      if (w->length[k] != 0 && f->taken >= w->at[k] && f->taken < w->at[k] + w->length[k]) {
        n = w->at[k] + w->length[k] - f->taken;
        if (n > f->end - f->taken) n = f->end - f->taken;
        treepack_sha256_add(&f->sha, w->bytes[k] + (f->taken - w->at[k]), n);
        f->taken += n;
      }
    if (n == 0) {
      /* read into the image's window, which the check no longer needs */
      n = f->end - f->taken;
      if (n > TREEPACK_INTERNAL_WINDOW) n = TREEPACK_INTERNAL_WINDOW;
      for (k = 0; k < 2; ++k) /* up to the bytes a window holds */
        if (w->length[k] != 0 && w->at[k] > f->taken && w->at[k] - f->taken < n)
          n = w->at[k] - f->taken;
      w->length[0] = 0;
      if (!treepack_internal_feed_read(f, f->taken, w->bytes[0], n)) return 0;
      w->at[0] = f->taken - n;
      w->length[0] = n;
    }
  }
  treepack_sha256_finish(&f->sha, digest);
  for (k = 0; k < 2; ++k)
    if (w->length[k] != 0 && f->end >= w->at[k] &&
        f->end + TREEPACK_SHA256_SIZE <= w->at[k] + w->length[k]) {
      memcpy(stored, w->bytes[k] + (f->end - w->at[k]), TREEPACK_SHA256_SIZE);
      return 1;
    }
  return f->source->read(f->source->context, f->end, stored, TREEPACK_SHA256_SIZE);
}

/* Checks the partition image in `source` as slot `n`, its head read
   (`head`, NULL where it could not be): 1 with the site over it (its
   store, index, generation and digest), else 0 with the reason said.  The
   check and the digest are made from one pass over the slot, in order: the
   image as the check walks it, the index (read whole beforehand where it
   fits a window) and the digest.  Where the digest does not match, that
   is the reason, whatever the check found.  `*spoilt` is set where the
   site's own state was overwritten by a slot that then failed. */
TREEPACK_INTERNAL_API int treepack_internal_partition(treepack_site *site,
                                                      const treepack_source *source, int n,
                                                      const unsigned char *head, int *spoilt) {
  unsigned char digest[TREEPACK_SHA256_SIZE], stored[TREEPACK_SHA256_SIZE];
  unsigned long image_size, index_size, index_at, digest_at, tail, fallback_name = 0;
  treepack_internal_feed feed;
  treepack_internal_store st;
  treepack_internal_index ix;
  treepack_internal_window *w = &site->window;
  char words[TREEPACK_SITE_ERROR_SIZE], line[24];
  const char *why;
  const unsigned long slot = TREEPACK_INTERNAL_CAST(unsigned long, n);
  if (head == TREEPACK_INTERNAL_NULL) {
    treepack_internal_site_say(site, "slot ", slot, ": no partition head can be read");
    return 0;
  }
  if (memcmp(head, TREEPACK_PARTITION_MAGIC, 4) != 0) {
    treepack_internal_site_say(site, "slot ", slot, ": not a partition image");
    return 0;
  }
  if (treepack_internal_be16(head + TREEPACK_PARTITION_AT_VERSION) != TREEPACK_PARTITION_VERSION ||
      treepack_internal_be16(head + TREEPACK_PARTITION_AT_FLAGS) != 0) {
    treepack_internal_site_say(site, "slot ", slot, ": a partition of another version");
    return 0;
  }
  image_size = treepack_internal_be32(head + TREEPACK_PARTITION_AT_IMAGE_SIZE);
  index_size = treepack_internal_be32(head + TREEPACK_PARTITION_AT_INDEX_SIZE);
  index_at = TREEPACK_PARTITION_HEAD_SIZE + image_size;
  index_at +=
      (TREEPACK_PARTITION_ALIGN - index_at % TREEPACK_PARTITION_ALIGN) % TREEPACK_PARTITION_ALIGN;
  digest_at = index_at + index_size;
  digest_at +=
      (TREEPACK_PARTITION_ALIGN - digest_at % TREEPACK_PARTITION_ALIGN) % TREEPACK_PARTITION_ALIGN;
  if (treepack_internal_be32(head + TREEPACK_PARTITION_AT_HEAD_SIZE) !=
          TREEPACK_PARTITION_HEAD_SIZE ||
      image_size > 0x7fffffffUL || index_size > 0x7fffffffUL || index_at < image_size ||
      digest_at < index_at || source->size < TREEPACK_SHA256_SIZE ||
      digest_at > source->size - TREEPACK_SHA256_SIZE) {
    treepack_internal_site_say(site, "slot ", slot, ": lengths do not fit the partition");
    return 0;
  }
  feed.source = source;
  feed.through = *source;
  feed.through.context = &feed;
  feed.through.read = treepack_internal_feed_read;
  feed.end = digest_at;
  feed.taken = TREEPACK_PARTITION_HEAD_SIZE;
  treepack_sha256_start(&feed.sha);
  treepack_sha256_add(&feed.sha, head, TREEPACK_PARTITION_HEAD_SIZE);
  st.image = TREEPACK_INTERNAL_NULL;
  st.index = TREEPACK_INTERNAL_NULL;
  st.source = &feed.through;
  st.image_at = TREEPACK_PARTITION_HEAD_SIZE;
  st.image_size = image_size;
  st.index_at = index_at;
  st.index_size = index_size;
  st.window = w;
  w->length[0] = w->length[1] = 0;
  /* What follows the image (padding, the index, padding, the digest) in
     one read where it fits the index's window. */
  tail = digest_at + TREEPACK_SHA256_SIZE - (TREEPACK_PARTITION_HEAD_SIZE + image_size);
  why = TREEPACK_INTERNAL_NULL;
  if (tail <= TREEPACK_INTERNAL_WINDOW) {
    if (source->read(source->context, TREEPACK_PARTITION_HEAD_SIZE + image_size, w->bytes[1],
                     tail)) {
      w->at[1] = TREEPACK_PARTITION_HEAD_SIZE + image_size;
      w->length[1] = tail;
    } else {
      why = "the index cannot be read";
    }
  }
  if (why == TREEPACK_INTERNAL_NULL)
    why = treepack_internal_site_check(&st, &ix, words, &fallback_name);
  /* The verdict needs the digest too, which says first. */
  if (!treepack_internal_feed_finish(&feed, w, digest, stored)) {
    treepack_internal_site_say(site, "slot ", slot, ": cannot be read");
    return 0;
  }
  if (memcmp(stored, digest, TREEPACK_SHA256_SIZE) != 0) {
    treepack_internal_site_say(site, "slot ", slot, ": digest does not match");
    return 0;
  }
  treepack_internal_say(line, sizeof line, "slot ", slot, ": ");
  if (why != TREEPACK_INTERNAL_NULL) {
    treepack_internal_site_refused(site, line, why);
    return 0;
  }
  /* It checks: the site is over it now, its index's type table and
     fallback kept (from the index's window where it holds them). */
  *spoilt = 1;
  site->source = *source;
  site->store = st;
  site->store.source = &site->source;
  site->ix = ix;
  site->indexed = 0;
  why = treepack_internal_site_keep(site, fallback_name);
  site->store.window = TREEPACK_INTERNAL_NULL;
  if (why != TREEPACK_INTERNAL_NULL) {
    treepack_internal_site_refused(site, line, why);
    return 0;
  }
  site->indexed = 1;
  *spoilt = 0;
  site->generation = treepack_internal_be32(head + TREEPACK_PARTITION_AT_GENERATION);
  memcpy(site->digest, digest, TREEPACK_SHA256_SIZE);
  return 1;
}

/* Reads the head of the partition image in `source` into `head`: 1, or 0
   where it cannot be read. */
TREEPACK_INTERNAL_API int treepack_internal_partition_head(const treepack_source *source,
                                                           unsigned char *head) {
  return source->size >= TREEPACK_PARTITION_HEAD_SIZE &&
         source->read(source->context, 0, head, TREEPACK_PARTITION_HEAD_SIZE);
}

TREEPACK_INTERNAL_API int treepack_site_open(treepack_site *site, const treepack_source *slots,
                                             int slot_count) {
  int n, best = -1, spoilt = 0;
  unsigned long generation = 0;
  treepack_internal_site_reset(site);
  /* Which slot checks with the highest generation.  A slot whose head
     says a generation no higher than the best so far cannot win (the
     first wins a tie) and is not read further; a slot that is checked
     leaves the site as it was unless it checks (then it is the best), so
     the best is not read again, unless a later slot that failed while the
     site was taking it over (a read failing) spoilt it. */
  for (n = 0; n < slot_count; ++n) {
    unsigned char head[TREEPACK_PARTITION_HEAD_SIZE];
    const treepack_source *s = &slots[n];
    const int have = treepack_internal_partition_head(s, head);
    if (best >= 0 && have && memcmp(head, TREEPACK_PARTITION_MAGIC, 4) == 0 &&
        treepack_internal_be16(head + TREEPACK_PARTITION_AT_VERSION) ==
            TREEPACK_PARTITION_VERSION &&
        treepack_internal_be32(head + TREEPACK_PARTITION_AT_GENERATION) <= generation)
      continue;
    if (!treepack_internal_partition(site, s, n, have ? head : TREEPACK_INTERNAL_NULL, &spoilt))
      continue;
    best = n;
    generation = site->generation;
  }
  if (best < 0) {
    if (slot_count <= 0) treepack_internal_site_say(site, "no slot", TREEPACK_INDEX_NONE, "");
    return 0;
  }
  if (spoilt) {
    /* Reopened quietly: its reasons are already said. */
    char kept[TREEPACK_SITE_ERROR_SIZE];
    unsigned char head[TREEPACK_PARTITION_HEAD_SIZE];
    strcpy(kept, site->error);
    spoilt = 0;
    if (!treepack_internal_partition(
            site, &slots[best], best,
            treepack_internal_partition_head(&slots[best], head) ? head : TREEPACK_INTERNAL_NULL,
            &spoilt) ||
        site->generation != generation) {
      treepack_internal_site_reset(site);
      strcpy(site->error, kept);
      treepack_internal_site_say(site, "slot ", TREEPACK_INTERNAL_CAST(unsigned long, best),
                                 ": changed while it was opened");
      return 0;
    }
    strcpy(site->error, kept);
  }
  site->slot = best;
  site->opened = 1;
  return 1;
}

/* ---- Answering ---- */

/* What a request's answer sends: a record's bytes, how, and its fields'
   sources. */
typedef struct treepack_internal_pick {
  unsigned long data_at, size, inflated;
  const char *tag; /* its 16 hex digits */
  const char *type, *cache;
  int gzip;    /* sent with Content-Encoding: gzip */
  int inflate; /* inflated by the server */
} treepack_internal_pick;

/* Adds a field to the head. */
TREEPACK_INTERNAL_API void treepack_internal_field(treepack_head *head, const char *name,
                                                   const char *value) {
  if (value == TREEPACK_INTERNAL_NULL || head->field_count >= TREEPACK_HEAD_FIELDS) return;
  head->fields[head->field_count].name = name;
  head->fields[head->field_count].value = value;
  ++head->field_count;
}

/* Writes `n` in decimal into `text`, with its zero byte: where that byte
   is. */
TREEPACK_INTERNAL_API char *treepack_internal_decimal(unsigned long n, char *text) {
  char digits[24];
  int k = 0;
  do digits[k++] = TREEPACK_INTERNAL_CAST(char, '0' + TREEPACK_INTERNAL_CAST(int, n % 10));
  while ((n /= 10) != 0);
  while (k > 0) *text++ = digits[--k];
  *text = '\0';
  return text;
}

/* An answer with a short text body (`text`, or nothing for NULL). */
TREEPACK_INTERNAL_API void treepack_internal_text_answer(treepack_head *head, int status,
                                                         const char *text, int head_only) {
  head->status = status;
  head->text = text;
  head->content_length = text != TREEPACK_INTERNAL_NULL ? strlen(text) : 0;
  head->body_length = head->content_length;
  head->send_body = !head_only && head->content_length > 0;
  treepack_internal_decimal(head->content_length, head->length_text);
  if (text != TREEPACK_INTERNAL_NULL) {
    head->content_type = "text/plain; charset=utf-8";
    treepack_internal_field(head, "Content-Type", head->content_type);
  }
  treepack_internal_field(head, "Content-Length", head->length_text);
}

/* The content type number `t` of the site's index. */
TREEPACK_INTERNAL_API const char *treepack_internal_site_type(const treepack_site *site,
                                                              unsigned int t) {
  if (site->store.index != TREEPACK_INTERNAL_NULL)
    return TREEPACK_INTERNAL_CAST(
        const char *,
        TREEPACK_INTERNAL_CAST(const void *,
                               site->store.index + site->ix.text_at +
                                   treepack_internal_be16(site->store.index + site->ix.types_at +
                                                          TREEPACK_INDEX_TYPE_SIZE * t)));
  return site->text + treepack_internal_be16(site->types + TREEPACK_INDEX_TYPE_SIZE * t);
}

/* How a record that `pick` sends as gzip goes to a client that takes no
   gzip (`gzip` 0; `any_coding`: it named no coding): inflated where the
   server `inflates` and the length it inflates to is known, else as gzip
   to a client that named no coding; 0 for one that refuses it (406). */
TREEPACK_INTERNAL_API int treepack_internal_pick_coding(treepack_internal_pick *pick, int gzip,
                                                        int any_coding, int inflates) {
  if (!pick->gzip || gzip) return 1;
  if (inflates && pick->inflated != TREEPACK_INDEX_NONE) {
    pick->inflate = 1;
    pick->gzip = 0;
    return 1;
  }
  return any_coding;
}

/* The pick of a record found by name (`file`, of `encoding`, in `image`)
   with its tag `tag` (with its quotes): sent as it is stored; a gzip
   stream's inflated length from its last 4 bytes (none below 18 bytes).
   Its type and cache policy are the caller's. */
TREEPACK_INTERNAL_API void treepack_internal_pick_file(const unsigned char *image,
                                                       const treepack_file *file, int encoding,
                                                       const char *tag,
                                                       treepack_internal_pick *pick) {
  pick->data_at = TREEPACK_INTERNAL_CAST(unsigned long, file->data - image);
  pick->size = file->size;
  pick->gzip = encoding == TREEPACK_GZIP;
  pick->inflate = 0;
  pick->inflated = TREEPACK_INDEX_NONE;
  if (pick->gzip && file->size >= 18) {
    const unsigned char *t = file->data + file->size - 4;
    pick->inflated = TREEPACK_INTERNAL_CAST(unsigned long, t[0]) |
                     TREEPACK_INTERNAL_CAST(unsigned long, t[1]) << 8 |
                     TREEPACK_INTERNAL_CAST(unsigned long, t[2]) << 16 |
                     TREEPACK_INTERNAL_CAST(unsigned long, t[3]) << 24;
  }
  pick->tag = tag + 1;
  pick->type = pick->cache = TREEPACK_INTERNAL_NULL;
}

/* The one place that decides a record's answer from its pick: the tag
   (with "-inflated" for a record sent inflated), the type, the cache
   policy, Vary, the coding, where the body lies (in `image`, unless it is
   NULL) and its length (inflated or not), and the status: 304 where
   `if_none_match` matches the tag, else 200. */
TREEPACK_INTERNAL_API int treepack_internal_record_head(treepack_head *head,
                                                        const treepack_internal_pick *pick,
                                                        const unsigned char *image,
                                                        const char *if_none_match) {
  head->etag[0] = '"';
  memcpy(head->etag + 1, pick->tag, TREEPACK_INDEX_TAG_DIGITS);
  head->etag[17] = '"';
  head->etag[18] = '\0';
  if (pick->inflate) strcpy(head->etag + 17, "-inflated\"");
  head->inflate = pick->inflate;
  head->content_type = pick->type;
  head->cache_control = pick->cache;
  head->vary = "Accept-Encoding";
  head->content_encoding = pick->gzip ? "gzip" : TREEPACK_INTERNAL_NULL;
  head->body_offset = pick->data_at;
  head->body_length = pick->size;
  head->content_length = pick->inflate ? pick->inflated : pick->size;
  if (image != TREEPACK_INTERNAL_NULL) {
    head->file.data = image + pick->data_at;
    head->file.size = pick->size;
  }
  head->status = treepack_etag_matches(if_none_match, head->etag) ? 304 : 200;
  return head->status;
}

/* Chooses from an index hit how to send it: 1, or 0 where the client
   refuses the only coding there is (406). */
TREEPACK_INTERNAL_API int treepack_internal_pick_hit(const treepack_site *site,
                                                     const treepack_internal_hit *hit,
                                                     int gzip_only, int gzip, int any_coding,
                                                     treepack_internal_pick *pick) {
  const unsigned char *e = hit->entry;
  int immutable;
  if (!gzip_only && gzip && hit->next != TREEPACK_INTERNAL_NULL) {
    e = hit->next;
    pick->data_at = treepack_internal_next_data(hit);
    pick->size = treepack_internal_be32(e + TREEPACK_INDEX_REC_SIZE);
    pick->gzip = 1;
  } else {
    pick->data_at = hit->data_at;
    pick->size = hit->size;
    pick->gzip = gzip_only;
  }
  pick->inflate = 0;
  pick->inflated = treepack_internal_be32(e + TREEPACK_INDEX_REC_INFLATED);
  if (!treepack_internal_pick_coding(pick, gzip, any_coding, site->inflates)) return 0;
  /* The type of what the client asked for: a ".gz" record sent as gzip
     has the type of its name without ".gz". */
  pick->type = treepack_internal_site_type(
      site, hit->entry[pick->gzip || pick->inflate
                           ? (gzip_only ? TREEPACK_INDEX_REC_INNER : TREEPACK_INDEX_REC_TYPE)
                           : TREEPACK_INDEX_REC_TYPE]);
  immutable = (hit->entry[TREEPACK_INDEX_REC_FLAGS + 1] & TREEPACK_INDEX_IMMUTABLE) != 0;
  pick->cache = immutable ? "public, max-age=31536000, immutable" : "no-cache";
  pick->tag = TREEPACK_INTERNAL_CAST(
      const char *, TREEPACK_INTERNAL_CAST(const void *, e + TREEPACK_INDEX_REC_TAG));
  return 1;
}

/* The index's fallback record as a hit, kept at open so that answering
   with it reads nothing more: a copy of the site's. */
TREEPACK_INTERNAL_API void treepack_internal_record_hit(const treepack_site *site,
                                                        treepack_internal_hit *hit) {
  *hit = site->fallback_hit;
  hit->entry = hit->entries;
  if (site->fallback_hit.next != TREEPACK_INTERNAL_NULL)
    hit->next = hit->entries + TREEPACK_INDEX_RECORD_SIZE;
}

/* A function kept out of its caller, so that the caller's other paths
   do not pay for its registers. */
#if defined(__GNUC__)
#define TREEPACK_INTERNAL_APART __attribute__((noinline))
#else
#define TREEPACK_INTERNAL_APART
#endif

/* treepack_internal_site_find for a small index in memory: the key
   compared with each of its keys, its length and word first. */
TREEPACK_INTERNAL_API TREEPACK_INTERNAL_APART int treepack_internal_small_find(
    const treepack_site *site, const char *path, size_t len, treepack_internal_hit *hit) {
  const unsigned char *p;
  unsigned long k, entry, namelen;
  const unsigned long n = site->small_count;
  const treepack_internal_u32 word = treepack_internal_small_word(path, len, site->small_back);
  for (k = 0; k < n; ++k)
    if (site->small_length[k] == len && site->small_word[k] == word &&
        memcmp(site->small_name[k], path, len) == 0)
      break;
  if (k == n) return 0;
  entry = site->small_entry[k];
  hit->kind = TREEPACK_INTERNAL_CAST(int, entry >> TREEPACK_INDEX_KIND_SHIFT);
  hit->record = entry & TREEPACK_INDEX_NUMBER_MASK;
  p = site->store.index + site->ix.records_at + TREEPACK_INDEX_RECORD_SIZE * hit->record;
  hit->entry = p;
  hit->next = (p[TREEPACK_INDEX_REC_FLAGS + 1] & TREEPACK_INDEX_GZ_NEXT) != 0
                  ? p + TREEPACK_INDEX_RECORD_SIZE
                  : TREEPACK_INTERNAL_NULL;
  namelen = len + treepack_internal_kind_length(hit->kind);
  hit->size = treepack_internal_be32(p + TREEPACK_INDEX_REC_SIZE);
  hit->name_length = namelen;
  hit->name = site->small_name[k];
  hit->data_at = treepack_internal_be32(p + TREEPACK_INDEX_REC_OFFSET) + 7 + namelen;
  return 1;
}

/* Looks the key of `len` bytes at `path` up in the site's checked index:
   1 with `hit` filled, 0 if no record answers it, -1 where a read failed
   (through `scratch`, of `scratch_size` bytes, for a source).  The same
   answers whichever way: a small index in memory compares the key with
   each of its keys, a larger one, or one through a source, hashes it
   once. */
TREEPACK_INTERNAL_API int treepack_internal_site_find(const treepack_site *site, const char *path,
                                                      size_t len, unsigned char *scratch,
                                                      size_t scratch_size,
                                                      treepack_internal_hit *hit) {
  if (site->small_count != 0) return treepack_internal_small_find(site, path, len, hit);
  if (site->store.index != TREEPACK_INTERNAL_NULL)
    return treepack_internal_find_checked(&site->store, &site->ix, path, len, hit);
  return treepack_internal_find_read(&site->store, &site->ix, path, len, scratch, scratch_size,
                                     hit);
}

/* The 301 from a folder's name to the folder: Location is the target as
   it came, with "/" before its query (the fragment dropped). */
TREEPACK_INTERNAL_API void treepack_internal_redirect(treepack_head *head, const char *target,
                                                      int head_only) {
  const char *query = target;
  size_t n, q = 0;
  while (*query != '\0' && *query != '?' && *query != '#') ++query;
  n = TREEPACK_INTERNAL_CAST(size_t, query - target);
  while (query[q] != '\0' && query[q] != '#') ++q;
  if (n + 1 + q + 1 > sizeof head->location) {
    treepack_internal_text_answer(head, 414, "request target too long", head_only);
    return;
  }
  memcpy(head->location, target, n);
  head->location[n] = '/';
  memcpy(head->location + n + 1, query, q);
  head->location[n + 1 + q] = '\0';
  treepack_internal_field(head, "Location", head->location);
  treepack_internal_text_answer(head, 301, TREEPACK_INTERNAL_NULL, head_only);
}

TREEPACK_INTERNAL_API void treepack_site_respond(const treepack_site *site,
                                                 const treepack_request *request,
                                                 treepack_head *head) {
  const char *target = request->target;
  char tag[TREEPACK_ETAG_SIZE]; /* the scan's */
  treepack_internal_hit hit;    /* the index's: the pick points into it */
  size_t len;
  int head_only, gzip, any_coding, fallback = 0;
  treepack_internal_pick pick;
  head->status = 0;
  head->field_count = 0;
  head->content_type = TREEPACK_INTERNAL_NULL;
  head->content_encoding = TREEPACK_INTERNAL_NULL;
  head->vary = TREEPACK_INTERNAL_NULL;
  head->cache_control = TREEPACK_INTERNAL_NULL;
  head->etag[0] = '\0';
  head->inflate = 0;
  head->text = TREEPACK_INTERNAL_NULL;
  head->send_body = 0;
  head->body_offset = 0;
  head->body_length = 0;
  head->file.name = TREEPACK_INTERNAL_NULL;
  head->file.data = TREEPACK_INTERNAL_NULL;
  head->file.size = 0;
  if (!site->opened) {
    treepack_internal_text_answer(head, 503, site->error, 0);
    return;
  }
  if (request->method == TREEPACK_INTERNAL_NULL ||
      !((request->method[0] == 'G' && request->method[1] == 'E' && request->method[2] == 'T' &&
         request->method[3] == '\0') ||
        (request->method[0] == 'H' && strcmp(request->method, "HEAD") == 0))) {
    treepack_internal_field(head, "Allow", "GET, HEAD");
    treepack_internal_text_answer(head, 405, "Method not allowed\n", 0);
    return;
  }
  head_only = request->method[0] == 'H';
  /* The stored name to look up: the target decoded, without its query. */
  if (target == TREEPACK_INTERNAL_NULL) target = "";
  {
    const char *why = TREEPACK_INTERNAL_NULL;
    int refused = treepack_target_path(target, head->path, TREEPACK_PATH_SIZE - 1, &len, &why);
    if (refused != 0) {
      treepack_internal_text_answer(head, refused, why, head_only);
      return;
    }
  }
  gzip = treepack_accepts_gzip(request->accept_encoding);
  any_coding = request->accept_encoding == TREEPACK_INTERNAL_NULL;
  if (site->indexed) {
    int found = treepack_internal_site_find(site, head->path, len, head->scratch,
                                            sizeof head->scratch, &hit);
    if (found == 1 && hit.kind >= TREEPACK_INDEX_REDIRECT) {
      treepack_internal_redirect(head, target, head_only);
      return;
    }
    if (found == 0 && site->ix.fallback != TREEPACK_INDEX_NONE &&
        treepack_is_navigation(head->path, request->sec_fetch_mode)) {
      treepack_internal_record_hit(site, &hit);
      found = 1;
      fallback = 1;
    }
    if (found < 0) {
      treepack_internal_text_answer(head, 500, "The site cannot be read\n", head_only);
      return;
    }
    if (found == 0) {
      treepack_internal_text_answer(head, 404, TREEPACK_NOT_FOUND_TEXT, head_only);
      return;
    }
    if (!treepack_internal_pick_hit(
            site, &hit, hit.kind == TREEPACK_INDEX_GZ || hit.kind == TREEPACK_INDEX_DIR_GZ, gzip,
            any_coding, &pick)) {
      treepack_internal_text_answer(head, 406, "Not acceptable: this file is stored gzip only\n",
                                    head_only);
      return;
    }
  } else {
    /* The scan: the name rules decide type and cache policy. */
    int encoding;
    treepack_file file;
    const unsigned char *image = site->store.image;
    size_t size = site->store.image_size;
    int found;
    if (image == TREEPACK_INTERNAL_NULL) {
      treepack_internal_text_answer(head, 500, "The site cannot be read\n", head_only);
      return;
    }
    found = treepack_lookup(image, size, head->path, gzip || any_coding, &file, &encoding);
    if (found && encoding == TREEPACK_GZIP && !gzip) {
      /* gzip because the client named no coding: its plain file, where
         there is one, is what it gets */
      treepack_file plain;
      int plain_encoding;
      if (treepack_lookup(image, size, head->path, 0, &plain, &plain_encoding) &&
          plain_encoding == TREEPACK_PLAIN) {
        file = plain;
        encoding = TREEPACK_PLAIN;
      }
    }
    if (!found && len > 0 && head->path[len - 1] != '/') {
      treepack_file dir;
      int dir_encoding;
      head->path[len] = '/';
      head->path[len + 1] = '\0';
      if (treepack_lookup(image, size, head->path, 1, &dir, &dir_encoding)) {
        treepack_internal_redirect(head, target, head_only);
        return;
      }
      head->path[len] = '\0';
    }
    if (!found && site->fallback != TREEPACK_INTERNAL_NULL &&
        treepack_is_navigation(head->path, request->sec_fetch_mode)) {
      found = treepack_lookup(image, size, site->fallback, gzip || any_coding, &file, &encoding);
      fallback = found;
    }
    if (!found) {
      treepack_internal_text_answer(head, 404, TREEPACK_NOT_FOUND_TEXT, head_only);
      return;
    }
    treepack_etag(&file, tag);
    treepack_internal_pick_file(image, &file, encoding, tag, &pick);
    if (!treepack_internal_pick_coding(&pick, gzip, any_coding, site->inflates)) {
      treepack_internal_text_answer(head, 406, "Not acceptable: this file is stored gzip only\n",
                                    head_only);
      return;
    }
    pick.type = treepack_content_type(fallback ? site->fallback : head->path);
    pick.cache = treepack_cache_control(fallback ? site->fallback : head->path);
    head->file = file;
  }
  /* The head of a record's answer. */
  if (fallback) pick.cache = "no-cache";
  if (treepack_internal_record_head(head, &pick, site->store.image, request->if_none_match) ==
      304) {
    treepack_internal_field(head, "ETag", head->etag);
    treepack_internal_field(head, "Cache-Control", head->cache_control);
    treepack_internal_field(head, "Vary", head->vary);
    return;
  }
  if (!pick.inflate) {
    /* A range counts in the bytes sent (a gzip answer's in the encoded
       ones); one that must be inflated is always sent whole. */
    unsigned long first = 0, last = 0;
    int range = request->range != TREEPACK_INTERNAL_NULL &&
                        treepack_if_range_matches(request->if_range, head->etag)
                    ? treepack_range(request->range, pick.size, &first, &last)
                    : TREEPACK_RANGE_WHOLE;
    if (range == TREEPACK_RANGE_UNSATISFIABLE) {
      memcpy(head->range_text, "bytes */", 8);
      treepack_internal_decimal(pick.size, head->range_text + 8);
      treepack_internal_field(head, "Content-Range", head->range_text);
      treepack_internal_field(head, "ETag", head->etag);
      treepack_internal_field(head, "Vary", head->vary);
      treepack_internal_text_answer(head, 416, TREEPACK_INTERNAL_NULL, head_only);
      head->body_offset = 0;
      return;
    }
    if (range == TREEPACK_RANGE_PART) {
      char *t = head->range_text;
      head->status = 206;
      head->body_offset = pick.data_at + first;
      head->body_length = last - first + 1;
      head->content_length = head->body_length;
      if (head->file.data != TREEPACK_INTERNAL_NULL) {
        head->file.data += first;
        head->file.size = head->body_length;
      }
      memcpy(t, "bytes ", 6);
      t = treepack_internal_decimal(first, t + 6);
      *t++ = '-';
      t = treepack_internal_decimal(last, t);
      *t++ = '/';
      treepack_internal_decimal(pick.size, t);
    }
  }
  head->send_body = !head_only;
  treepack_internal_decimal(head->content_length, head->length_text);
  {
    /* The fields of a 200 or 206, set in place (at most 8, none before
       them, no value NULL but the coding's). */
    treepack_field *f = head->fields + head->field_count;
    f->name = "Content-Type";
    (f++)->value = head->content_type;
    f->name = "Content-Length";
    (f++)->value = head->length_text;
    if (head->status == 206) {
      f->name = "Content-Range";
      (f++)->value = head->range_text;
    }
    if (head->content_encoding != TREEPACK_INTERNAL_NULL) {
      f->name = "Content-Encoding";
      (f++)->value = head->content_encoding;
    }
    f->name = "ETag";
    (f++)->value = head->etag;
    f->name = "Cache-Control";
    (f++)->value = head->cache_control;
    f->name = "Vary";
    (f++)->value = head->vary;
    if (!pick.inflate) {
      f->name = "Accept-Ranges";
      (f++)->value = "bytes";
    }
    head->field_count = TREEPACK_INTERNAL_CAST(int, f - head->fields);
  }
}

TREEPACK_INTERNAL_API int treepack_site_read(const treepack_site *site, const treepack_head *head,
                                             unsigned long offset, void *buffer,
                                             unsigned long length) {
  const unsigned char *p;
  if (offset > head->body_length || length > head->body_length - offset) return 0;
  if (head->text != TREEPACK_INTERNAL_NULL) {
    memcpy(buffer, head->text + offset, length);
    return 1;
  }
  p = treepack_internal_fetch(&site->store, 0, head->body_offset + offset, length,
                              TREEPACK_INTERNAL_CAST(unsigned char *, buffer));
  if (p == TREEPACK_INTERNAL_NULL) return 0;
  if (p != buffer) memcpy(buffer, p, length);
  return 1;
}

#endif /* TREEPACK_SITE_H */
