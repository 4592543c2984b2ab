/* The bodies that are not a piece of memory sent as it is: a ".gz" record
   for a client that takes no gzip, inflated as the client reads it, and the
   bytes of a record read from a partition file as the client reads them.
   zlib's streaming inflater writes straight into the connection's write
   buffer, so a connection holds one inflater (its state and 32 KiB window)
   and, for a file, one buffer of input, never a copy of the body, however
   long the body is and however slowly the client reads. Every member of the
   stream is inflated, and the length the head promised is checked as the
   bytes are made: the last byte goes out only once the stream is known to
   end there. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include "server.h"

enum { kInput = 16384 }; /* the input read at a time from a file */

typedef struct body {
  z_stream stream;
  int started;           /* inflateInit2 was called (the state is reused) */
  int fresh;             /* no byte read yet: the input starts again */
  body_input in;         /* where the record's bytes come from */
  unsigned long fed;     /* bytes of the record given to the inflater */
  unsigned long length;  /* what the head promised */
  unsigned long made;    /* bytes given to the connection so far */
  unsigned char *buffer; /* kInput bytes of input read from a file, or NULL */
} body;

/* One finished inflater kept per thread for the next body, so a stream of
   small requests costs no allocation of its state and window. Each of
   libmicrohttpd's threads makes and frees its own connections' responses. */
static _Thread_local body *spare = NULL;

/* Gives the inflater the next input; 0 if it cannot be read. */
static int feed(body *b) {
  z_stream *z = &b->stream;
  unsigned long n = b->in.size - b->fed;
  if (b->in.data != NULL) {
    z->next_in = (Bytef *)b->in.data + b->fed;
  } else {
    if (n > kInput) n = kInput;
    if (b->buffer == NULL && (b->buffer = malloc(kInput)) == NULL) return 0;
    if (!b->in.read(&b->in, b->fed, b->buffer, n)) return 0;
    z->next_in = b->buffer;
  }
  if (n > 0x40000000UL) n = 0x40000000UL; /* avail_in is an unsigned int */
  z->avail_in = (uInt)n;
  b->fed += n;
  return 1;
}

/* Inflates at most `room` bytes into `out`, going on to the next member at
   the end of one; returns the bytes made, or -1 if the stream is broken or
   cannot be read. Sets *end when the last member ended with no input left. */
static long inflateSome(body *b, unsigned char *out, size_t room, int *end) {
  z_stream *z = &b->stream;
  *end = 0;
  z->next_out = out;
  z->avail_out = (uInt)room;
  while (z->avail_out > 0) {
    int result;
    if (z->avail_in == 0 && b->fed < b->in.size && !feed(b)) return -1;
    result = inflate(z, Z_NO_FLUSH);
    if (result == Z_STREAM_END) {
      if (z->avail_in == 0 && b->fed == b->in.size) {
        *end = 1;
        break;
      }
      if (inflateReset(z) != Z_OK) return -1; /* the next member */
    } else if (result == Z_BUF_ERROR && z->avail_in == 0 && b->fed < b->in.size) {
      continue; /* more input to read */
    } else if (result != Z_OK) {
      return -1; /* Z_BUF_ERROR here means the input ended inside a member */
    }
  }
  return (long)(room - z->avail_out);
}

/* After the promised length: true if the stream ends there, with no byte
   more in any member. */
static int endsHere(body *b) {
  unsigned char probe;
  int end = 0;
  return inflateSome(b, &probe, 1, &end) == 0 && end;
}

static ssize_t readInflated(void *cls, uint64_t pos, char *buf, size_t max) {
  body *b = cls;
  unsigned long left = b->length - b->made;
  size_t room = max < left ? max : left;
  long made;
  int end = 0;
  (void)pos;
  if (!b->started) {
    memset(&b->stream, 0, sizeof b->stream);
    if (inflateInit2(&b->stream, 16 + MAX_WBITS) != Z_OK) {
      printf("refused: cannot inflate %s (out of memory)\n", b->in.name);
      return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    b->started = 1;
  }
  if (b->fresh) {
    b->stream.next_in = NULL;
    b->stream.avail_in = 0;
    b->fed = 0;
    b->fresh = 0;
  }
  made = room == 0 ? 0 : inflateSome(b, (unsigned char *)buf, room, &end);
  if (made < 0 || (end && b->made + (unsigned long)made < b->length) ||
      (b->made + (unsigned long)made == b->length && !end && !endsHere(b))) {
    printf("refused: %s does not inflate to the %lu bytes its head promised; connection ended\n",
           b->in.name, b->length);
    return MHD_CONTENT_READER_END_WITH_ERROR;
  }
  b->made += (unsigned long)made;
  return made;
}

/* The record's bytes as they are, read from the file into the connection's
   buffer. */
static ssize_t readPlain(void *cls, uint64_t pos, char *buf, size_t max) {
  body *b = cls;
  unsigned long left = b->in.size - (unsigned long)pos;
  size_t n = max < left ? max : left;
  if (n == 0) return MHD_CONTENT_READER_END_OF_STREAM;
  if (!b->in.read(&b->in, (unsigned long)pos, buf, n)) {
    printf("refused: %s cannot be read; connection ended\n", b->in.name);
    return MHD_CONTENT_READER_END_WITH_ERROR;
  }
  return (ssize_t)n;
}

static void freeBody(void *cls) {
  body *b = cls;
  free(b->buffer);
  b->buffer = NULL;
  if (spare == NULL && b->started && inflateReset(&b->stream) == Z_OK) {
    spare = b;
    return;
  }
  if (b->started) inflateEnd(&b->stream);
  free(b);
}

/* A body for `in`, from the thread's spare one where there is. */
static body *newBody(const body_input *in) {
  body *b = spare;
  if (b != NULL)
    spare = NULL; /* started: its stream is reset */
  else if ((b = calloc(1, sizeof *b)) == NULL)
    return NULL;
  b->in = *in;
  b->made = 0;
  b->fresh = 1;
  return b;
}

struct MHD_Response *bodyInflated(const body_input *in, unsigned long length) {
  struct MHD_Response *response;
  body *b = newBody(in);
  if (b == NULL) return NULL;
  b->length = length;
  response = MHD_create_response_from_callback(length, 32 * 1024, readInflated, b, freeBody);
  if (response == NULL) freeBody(b);
  return response;
}

struct MHD_Response *bodyRead(const body_input *in) {
  struct MHD_Response *response;
  body *b = newBody(in);
  if (b == NULL) return NULL;
  response = MHD_create_response_from_callback(in->size, 32 * 1024, readPlain, b, freeBody);
  if (response == NULL) freeBody(b);
  return response;
}
