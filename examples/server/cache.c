/* Small inflated bodies and whole answers kept. A ".gz" record of at most kLargest bytes
   inflated is inflated once and kept, so a page asked for again and again by
   clients that take no gzip costs a copy, not an inflate. The cache is one
   table of kSlots entries, each a record's whole inflated body keyed by the
   site's serial number and the record's place, replaced when another record
   falls on its slot; at most kSlots * kLargest bytes (8 MiB) in all. A body
   is copied out under the table's lock, so an entry can be replaced at any
   time. Larger bodies, and HEADs, are never inflated here (body.c). And
   the whole 200 answer for a record in memory is made once and queued again
   for the next client that asks for it the same way. */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include "server.h"

enum { kSlots = 128, kLargest = 65536 };

typedef struct entry {
  unsigned long serial, at; /* the site's serial number and the record's place; serial 0: empty */
  unsigned long length;
  unsigned char *bytes;
} entry;

static struct {
  pthread_mutex_t lock;
  entry slots[kSlots];
} cache = {PTHREAD_MUTEX_INITIALIZER, {{0, 0, 0, NULL}}};

/* Inflates the whole of `in` (every member) into `out`; 1 if it made
   exactly `length` bytes. */
static int inflateAll(const body_input *in, unsigned char *out, unsigned long length) {
  z_stream z;
  unsigned char probe;
  int result, whole = 0, probing = 0;
  memset(&z, 0, sizeof z);
  if (in->data == NULL || inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return 0;
  z.next_in = (Bytef *)in->data;
  z.avail_in = (uInt)in->size;
  z.next_out = out;
  z.avail_out = (uInt)length;
  for (;;) {
    result = inflate(&z, Z_NO_FLUSH);
    if (result == Z_STREAM_END && z.avail_in > 0) {
      if (inflateReset(&z) != Z_OK) break; /* the next member */
    } else if (result == Z_STREAM_END) {
      whole = z.avail_out == (probing ? 1u : 0u);
      break;
    } else if (result == Z_OK && z.avail_out == 0 && !probing) {
      probing = 1; /* the length is reached: the stream must end without a byte more */
      z.next_out = &probe;
      z.avail_out = 1;
    } else if (result != Z_OK) {
      break; /* broken, cut short, or a byte past the length */
    }
  }
  inflateEnd(&z);
  return whole;
}

static size_t slotOf(unsigned long serial, unsigned long at) {
  return (size_t)((at * 2654435761UL) ^ (serial * 40503UL)) % kSlots;
}

struct MHD_Response *cacheInflated(const body_input *in, unsigned long serial,
                                   unsigned long length) {
  entry *e = &cache.slots[slotOf(serial, in->at)];
  struct MHD_Response *response = NULL;
  unsigned char *bytes;
  if (length > kLargest || in->data == NULL || serial == 0) return NULL;
  pthread_mutex_lock(&cache.lock);
  if (e->serial == serial && e->at == in->at && e->length == length)
    response = MHD_create_response_from_buffer(length, e->bytes, MHD_RESPMEM_MUST_COPY);
  pthread_mutex_unlock(&cache.lock);
  if (response != NULL) return response;
  bytes = malloc(length ? length : 1);
  if (bytes == NULL || !inflateAll(in, bytes, length)) { /* body.c says what is wrong */
    free(bytes);
    return NULL;
  }
  response = MHD_create_response_from_buffer(length, bytes, MHD_RESPMEM_MUST_COPY);
  pthread_mutex_lock(&cache.lock);
  free(e->bytes);
  e->serial = serial;
  e->at = in->at;
  e->length = length;
  e->bytes = bytes;
  pthread_mutex_unlock(&cache.lock);
  return response;
}

/* Whole 200 answers kept: the response for a record in memory (its head's
   fields and its bytes, or its inflated copy) is the same for every client
   that asks for it the same way, so it is made once and queued again;
   libmicrohttpd counts the connections that hold it. */
typedef struct kept {
  response_key key;
  struct MHD_Response *response; /* NULL: empty */
} kept;

static struct {
  pthread_mutex_t lock;
  kept slots[kSlots];
} answers = {PTHREAD_MUTEX_INITIALIZER, {{{0, 0, 0, NULL, NULL}, NULL}}};

static int sameKey(const response_key *a, const response_key *b) {
  return a->serial == b->serial && a->at == b->at && a->inflate == b->inflate &&
         a->type == b->type && a->cache == b->cache;
}

int cacheQueue(struct MHD_Connection *connection, const response_key *key,
               enum MHD_Result *queued) {
  kept *k = &answers.slots[slotOf(key->serial, key->at * 2 + (unsigned long)key->inflate)];
  int found;
  pthread_mutex_lock(&answers.lock); /* held while queued: it is not destroyed meanwhile */
  found = k->response != NULL && sameKey(&k->key, key);
  if (found) *queued = MHD_queue_response(connection, MHD_HTTP_OK, k->response);
  pthread_mutex_unlock(&answers.lock);
  return found;
}

void cacheKeep(const response_key *key, struct MHD_Response *response) {
  kept *k = &answers.slots[slotOf(key->serial, key->at * 2 + (unsigned long)key->inflate)];
  struct MHD_Response *old;
  pthread_mutex_lock(&answers.lock);
  old = k->response;
  k->key = *key;
  k->response = response;
  pthread_mutex_unlock(&answers.lock);
  if (old != NULL) MHD_destroy_response(old); /* connections that hold it still have it */
}
