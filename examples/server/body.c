/* The body of a ".gz" record for a client that takes no gzip, inflated as
   the client reads it: zlib's streaming inflater writes straight into the
   connection's write buffer, so a connection holds one inflater (its state
   and 32 KiB window) and no copy of the body, however long the body is and
   however slowly the client reads. Every member of the stream is inflated,
   and the length the head promised is checked as the bytes are made: the
   last byte goes out only once the stream is known to end there. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include "server.h"

typedef struct inflated_body {
  z_stream stream;
  int started;             /* inflateInit2 was called (the state is reused) */
  int fresh;               /* no byte read yet: the input is to be set */
  const unsigned char *in; /* the record's bytes */
  size_t in_size;
  unsigned long length; /* what the head promised */
  unsigned long made;   /* bytes given to the connection so far */
  const char *path;     /* for the log line (a name in the image) */
} inflated_body;

/* Inflates at most `room` bytes into `out`, going on to the next member at
   the end of one; returns the bytes made, or -1 if the stream is broken.
   Sets *end when the last member ended with no input left. */
static long inflateSome(inflated_body *body, unsigned char *out, size_t room, int *end) {
  z_stream *z = &body->stream;
  *end = 0;
  z->next_out = out;
  z->avail_out = (uInt)room;
  while (z->avail_out > 0) {
    int result = inflate(z, Z_NO_FLUSH);
    if (result == Z_STREAM_END) {
      if (z->avail_in == 0) {
        *end = 1;
        break;
      }
      if (inflateReset(z) != Z_OK) return -1; /* the next member */
    } else if (result != Z_OK) {
      return -1; /* Z_BUF_ERROR here means the input ended inside a member */
    }
  }
  return (long)(room - z->avail_out);
}

/* After the promised length: true if the stream ends there, with no byte
   more in any member. */
static int endsHere(inflated_body *body) {
  unsigned char probe;
  int end = 0;
  return inflateSome(body, &probe, 1, &end) == 0 && end;
}

/* One finished inflater kept per thread for the next body, so a stream of
   small requests costs no allocation of its state and window. Each of
   libmicrohttpd's threads makes and frees its own connections' responses. */
static _Thread_local inflated_body *spare = NULL;

static ssize_t readBody(void *cls, uint64_t pos, char *buf, size_t max) {
  inflated_body *body = cls;
  unsigned long left = body->length - body->made;
  size_t room = max < left ? max : left;
  long made;
  int end = 0;
  (void)pos;
  if (!body->started) {
    memset(&body->stream, 0, sizeof body->stream);
    if (inflateInit2(&body->stream, 16 + MAX_WBITS) != Z_OK) {
      printf("refused: cannot inflate %s (out of memory)\n", body->path);
      return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    body->started = 1;
  }
  if (body->fresh) {
    body->stream.next_in = (Bytef *)body->in;
    body->stream.avail_in = (uInt)body->in_size;
    body->fresh = 0;
  }
  made = room == 0 ? 0 : inflateSome(body, (unsigned char *)buf, room, &end);
  if (made < 0 || (end && body->made + (unsigned long)made < body->length) ||
      (body->made + (unsigned long)made == body->length && !end && !endsHere(body))) {
    printf("refused: %s does not inflate to the %lu bytes its head promised; connection ended\n",
           body->path, body->length);
    return MHD_CONTENT_READER_END_WITH_ERROR;
  }
  body->made += (unsigned long)made;
  return made;
}

static void freeBody(void *cls) {
  inflated_body *body = cls;
  if (spare == NULL && body->started && inflateReset(&body->stream) == Z_OK) {
    spare = body;
    return;
  }
  if (body->started) inflateEnd(&body->stream);
  free(body);
}

struct MHD_Response *bodyInflated(const treepack_file *file, unsigned long length) {
  struct MHD_Response *response;
  inflated_body *body = spare;
  if (body != NULL)
    spare = NULL; /* started: its stream is reset */
  else if ((body = calloc(1, sizeof *body)) == NULL)
    return NULL;
  body->in = file->data;
  body->in_size = file->size;
  body->length = length;
  body->made = 0;
  body->fresh = 1;
  body->path = file->name;
  response = MHD_create_response_from_callback(length, 32 * 1024, readBody, body, freeBody);
  if (response == NULL) free(body);
  return response;
}
