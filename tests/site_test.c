/* The site (treepack_site.h) over the tree of tests/index_test.cpp's
   SiteAnswersEveryRequest, packed with --index --fallback /index.html
   --immutable 'assets/<all>' --type gif=image/x-test: a table of requests and
   the heads they get, over the arrays in memory (indexed and scanned) and
   over partition images read through a source that counts its reads; slots
   A and B with one spoilt; a source that fails midway.  Compiled by that
   test with the filedata.c it made; exits 1 on the first failed check. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TREEPACK_OWN_IMAGE
#include "filedata.c"
#include "treepack.h"

static int failures = 0;

static void expect(int ok, const char *what, const char *detail) {
  if (!ok) {
    printf("FAIL %s %s\n", what, detail != NULL ? detail : "");
    ++failures;
  }
}

/* The value of field `name` in `head`, or NULL. */
static const char *field(const treepack_head *head, const char *name) {
  int i;
  for (i = 0; i < head->field_count; ++i)
    if (strcmp(head->fields[i].name, name) == 0) return head->fields[i].value;
  return NULL;
}

/* A source over bytes in memory that counts its reads and can fail. */
typedef struct counted {
  const unsigned char *bytes;
  unsigned long size; /* of `bytes` */
  unsigned long reads, bytes_read;
  long fail_after; /* the read that fails, or -1 */
} counted;

static unsigned long reads_outside = 0; /* reads beyond a source's bytes, refused */

static int counted_read(void *context, unsigned long offset, void *buffer, size_t length) {
  counted *c = (counted *)context;
  if (offset > c->size || length > c->size - offset) {
    ++reads_outside;
    return 0;
  }
  if (c->fail_after >= 0 && (long)c->reads >= c->fail_after) return 0;
  ++c->reads;
  c->bytes_read += (unsigned long)length;
  memcpy(buffer, c->bytes + offset, length);
  return 1;
}

static void put32(unsigned char *p, unsigned long v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}

/* A partition image of the arrays, of generation `generation`, as the
   layout in doc/format.md says; `*size` is set to its length. */
static unsigned char *partition(unsigned long generation, size_t *size) {
  size_t image = sizeof filedata, index = filedata_index_size;
  size_t at = TREEPACK_PARTITION_HEAD_SIZE + image, digest;
  unsigned char *p;
  treepack_sha256 sha;
  at += (4 - at % 4) % 4;
  digest = at + index;
  digest += (4 - digest % 4) % 4;
  *size = digest + TREEPACK_SHA256_SIZE;
  p = (unsigned char *)calloc(1, *size);
  memcpy(p, TREEPACK_PARTITION_MAGIC, 4);
  p[5] = TREEPACK_PARTITION_VERSION;
  put32(p + TREEPACK_PARTITION_AT_GENERATION, generation);
  put32(p + TREEPACK_PARTITION_AT_HEAD_SIZE, TREEPACK_PARTITION_HEAD_SIZE);
  put32(p + TREEPACK_PARTITION_AT_IMAGE_SIZE, (unsigned long)image);
  put32(p + TREEPACK_PARTITION_AT_INDEX_SIZE, (unsigned long)index);
  memcpy(p + TREEPACK_PARTITION_HEAD_SIZE, filedata, image);
  memcpy(p + at, filedata_index, index);
  treepack_sha256_start(&sha);
  treepack_sha256_add(&sha, p, digest);
  treepack_sha256_finish(&sha, p + digest);
  return p;
}

/* Writes the digest of the partition `p` of `size` bytes again. */
static void reseal(unsigned char *p, size_t size) {
  treepack_sha256 sha;
  treepack_sha256_start(&sha);
  treepack_sha256_add(&sha, p, size - TREEPACK_SHA256_SIZE);
  treepack_sha256_finish(&sha, p + size - TREEPACK_SHA256_SIZE);
}

/* What a request must get.  `where`: 1 the indexed sites only (types and
   cache policy decided at pack time), 2 the scan only, 0 both. */
static const struct {
  const char *method, *target, *accept_encoding, *if_none_match, *sec_fetch_mode;
  int inflates, where;
  int status;
  const char *type, *encoding, *cache, *location;
  int length; /* Content-Length, or -1 for none, -2 for any */
} cases[] = {
    {"GET", "/", "gzip", NULL, NULL, 0, 0, 200, "text/html; charset=utf-8", NULL, "no-cache", NULL,
     11},
    {"GET", "/index.html?v=2", NULL, NULL, NULL, 0, 0, 200, "text/html; charset=utf-8", NULL,
     "no-cache", NULL, 11},
    {"HEAD", "/index.html", NULL, NULL, NULL, 0, 0, 200, "text/html; charset=utf-8", NULL,
     "no-cache", NULL, 11},
    {"GET", "/docs", NULL, NULL, NULL, 0, 0, 301, NULL, NULL, NULL, "/docs/", 0},
    {"GET", "/docs?x=1", NULL, NULL, NULL, 0, 0, 301, NULL, NULL, NULL, "/docs/?x=1", 0},
    {"GET", "/docs/", NULL, NULL, NULL, 0, 0, 200, "text/html; charset=utf-8", NULL, "no-cache",
     NULL, 11},
    {"GET", "/settings/wifi", NULL, NULL, NULL, 0, 0, 200, "text/html; charset=utf-8", NULL,
     "no-cache", NULL, 11},
    {"GET", "/gone.js", NULL, NULL, "navigate", 0, 0, 200, "text/html; charset=utf-8", NULL,
     "no-cache", NULL, 11},
    {"GET", "/assets/gone-1234abcd.js", NULL, NULL, NULL, 0, 0, 404, "text/plain; charset=utf-8",
     NULL, NULL, NULL, 10},
    {"GET", "/app.js", "gzip", NULL, NULL, 0, 0, 200, "text/javascript; charset=utf-8", "gzip",
     "no-cache", NULL, 35},
    {"GET", "/app.js", NULL, NULL, NULL, 0, 0, 200, "text/javascript; charset=utf-8", NULL,
     "no-cache", NULL, 3000},
    {"GET", "/only.css", "gzip, br", NULL, NULL, 0, 0, 200, "text/css; charset=utf-8", "gzip",
     "no-cache", NULL, 31},
    {"GET", "/only.css", NULL, NULL, NULL, 0, 0, 200, "text/css; charset=utf-8", "gzip", "no-cache",
     NULL, 31},
    {"GET", "/only.css", "identity", NULL, NULL, 0, 0, 406, "text/plain; charset=utf-8", NULL, NULL,
     NULL, -2},
    {"GET", "/only.css", "identity", NULL, NULL, 1, 1, 406, "text/plain; charset=utf-8", NULL, NULL,
     NULL, -2},
    {"GET", "/real.txt", "identity", NULL, NULL, 1, 1, 200, "text/plain; charset=utf-8", NULL,
     "no-cache", NULL, 5000},
    {"HEAD", "/real.txt", NULL, NULL, NULL, 1, 1, 200, "text/plain; charset=utf-8", NULL,
     "no-cache", NULL, 5000},
    {"GET", "/real.txt", "identity", NULL, NULL, 0, 0, 406, "text/plain; charset=utf-8", NULL, NULL,
     NULL, -2},
    {"GET", "/img/a.gif", NULL, NULL, NULL, 0, 1, 200, "image/x-test", NULL, "no-cache", NULL, 3},
    {"GET", "/img/a.gif", NULL, NULL, NULL, 0, 2, 200, "image/gif", NULL, "no-cache", NULL, 3},
    {"GET", "/assets/x-Dviqz-Xs.js", NULL, NULL, NULL, 0, 1, 200, "text/javascript; charset=utf-8",
     NULL, "public, max-age=31536000, immutable", NULL, 2},
    {"GET", "/assets/x-Dviqz-Xs.js", NULL, NULL, NULL, 0, 2, 200, "text/javascript; charset=utf-8",
     NULL, "no-cache", NULL, 2},
    {"GET", "/app.3f2a9c1b.js", NULL, NULL, NULL, 0, 0, 200, "text/javascript; charset=utf-8", NULL,
     "public, max-age=31536000, immutable", NULL, 1},
    {"GET", "/app.js", NULL, "*", NULL, 0, 0, 304, NULL, NULL, "no-cache", NULL, -1},
    {"POST", "/app.js", NULL, NULL, NULL, 0, 0, 405, "text/plain; charset=utf-8", NULL, NULL, NULL,
     -2},
};

/* Ranges, target decoding and refusals: status, Content-Range, length. */
static const struct {
  const char *method, *target, *accept_encoding, *range, *if_range;
  int status;
  const char *content_range;
  int length;
} more[] = {
    {"GET", "/app.js", NULL, "bytes=0-9", NULL, 206, "bytes 0-9/3000", 10},
    {"GET", "/app.js", NULL, "bytes=2990-", NULL, 206, "bytes 2990-2999/3000", 10},
    {"GET", "/app.js", NULL, "bytes=-5", NULL, 206, "bytes 2995-2999/3000", 5},
    {"HEAD", "/app.js", NULL, "bytes=0-0", NULL, 206, "bytes 0-0/3000", 1},
    {"GET", "/app.js", NULL, "bytes=3000-", NULL, 416, "bytes */3000", 0},
    {"GET", "/app.js", NULL, "bytes=0-1,5-6", NULL, 200, NULL, 3000},
    {"GET", "/app.js", NULL, "bytes=0-9", "\"0000000000000000\"", 200, NULL, 3000},
    {"GET", "/app.js", "gzip", "bytes=0-4", NULL, 206, "bytes 0-4/35", 5},
    {"GET", "/%61pp.js", NULL, NULL, NULL, 200, NULL, 3000},
    {"GET", "/docs/../app.js", NULL, NULL, NULL, 400, NULL, -2},
    {"GET", "/app%2Fjs", NULL, NULL, NULL, 400, NULL, -2},
    {"GET", "/app.js%", NULL, NULL, NULL, 400, NULL, -2},
    {"GET", "app.js", NULL, NULL, NULL, 400, NULL, -2},
};

/* Asks every case of `more` of `site`. */
static void more_table(treepack_site *site, const char *what) {
  size_t i;
  char detail[256];
  static treepack_head head;
  for (i = 0; i < sizeof more / sizeof more[0]; ++i) {
    treepack_request request;
    const char *range, *length;
    memset(&request, 0, sizeof request);
    request.method = more[i].method;
    request.target = more[i].target;
    request.accept_encoding = more[i].accept_encoding;
    request.range = more[i].range;
    request.if_range = more[i].if_range;
    site->inflates = 0;
    treepack_site_respond(site, &request, &head);
    range = field(&head, "Content-Range");
    length = field(&head, "Content-Length");
    sprintf(detail, "%s %s %s range %s: status %d range %s length %s", what, more[i].method,
            more[i].target, more[i].range ? more[i].range : "-", head.status, range ? range : "-",
            length ? length : "-");
    expect(head.status == more[i].status, "status", detail);
    expect((range == NULL) == (more[i].content_range == NULL) &&
               (range == NULL || strcmp(range, more[i].content_range) == 0),
           "range", detail);
    if (more[i].length >= 0)
      expect(length != NULL && atol(length) == more[i].length, "length", detail);
    if (head.status == 206 || head.status == 304)
      expect(field(&head, "Vary") != NULL, "vary", detail);
    if (head.status == 200 || head.status == 206)
      expect(field(&head, "Accept-Ranges") != NULL, "accept-ranges", detail);
    if (head.status == 206 && head.send_body) {
      unsigned char part[64];
      treepack_file file;
      int encoding;
      expect(treepack_site_read(site, &head, 0, part, head.body_length) &&
                 treepack_lookup(filedata, sizeof filedata, "/app.js",
                                 more[i].accept_encoding != NULL, &file, &encoding) &&
                 memcmp(part, file.data + atol(range + 6), head.body_length) == 0,
             "the part's bytes", detail);
    }
  }
}

/* Asks every case of the table of `site` (`indexed`: which rows apply) and
   checks its head; with `source`, also its reads before the body. */
static void table(treepack_site *site, int indexed, counted *source, const char *what) {
  size_t i;
  char detail[256];
  static treepack_head head;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    treepack_request request;
    const char *length, *type, *encoding, *cache, *location;
    if (cases[i].where == (indexed ? 2 : 1)) continue;
    memset(&request, 0, sizeof request);
    request.method = cases[i].method;
    request.target = cases[i].target;
    request.accept_encoding = cases[i].accept_encoding;
    request.if_none_match = cases[i].if_none_match;
    request.sec_fetch_mode = cases[i].sec_fetch_mode;
    site->inflates = cases[i].inflates;
    if (source != NULL) source->reads = source->bytes_read = 0;
    treepack_site_respond(site, &request, &head);
    length = field(&head, "Content-Length");
    type = field(&head, "Content-Type");
    encoding = field(&head, "Content-Encoding");
    cache = field(&head, "Cache-Control");
    location = field(&head, "Location");
    sprintf(detail, "%s %s %s (%s): status %d type %s encoding %s cache %s length %s", what,
            cases[i].method, cases[i].target,
            cases[i].accept_encoding ? cases[i].accept_encoding : "-", head.status,
            type ? type : "-", encoding ? encoding : "-", cache ? cache : "-",
            length ? length : "-");
    expect(head.status == cases[i].status, "status", detail);
    expect((type == NULL) == (cases[i].type == NULL) &&
               (type == NULL || strcmp(type, cases[i].type) == 0),
           "type", detail);
    expect((encoding == NULL) == (cases[i].encoding == NULL), "encoding", detail);
    if (head.status != 304)
      expect((cache == NULL) == (cases[i].cache == NULL) &&
                 (cache == NULL || strcmp(cache, cases[i].cache) == 0),
             "cache", detail);
    expect((location == NULL) == (cases[i].location == NULL) &&
               (location == NULL || strcmp(location, cases[i].location) == 0),
           "location", detail);
    if (cases[i].length == -1)
      expect(length == NULL, "no length", detail);
    else if (cases[i].length >= 0)
      expect(length != NULL && atol(length) == cases[i].length, "length", detail);
    expect(head.send_body ==
               (head.status != 304 && strcmp(cases[i].method, "HEAD") != 0 && head.status != 301),
           "body sent", detail);
    if (head.status == 200 || head.status == 304) {
      expect(field(&head, "ETag") != NULL && field(&head, "Vary") != NULL, "tag and vary", detail);
      expect(head.inflate == (cases[i].length == 5000), "inflate", detail);
    }
    if (source != NULL) {
      /* Every answer, the fallback's and the redirect's included. */
      sprintf(detail + strlen(detail), ": %lu reads, %lu bytes", source->reads, source->bytes_read);
      expect(source->reads <= 4 && source->bytes_read <= 256, "reads before the body", detail);
    }
    if (head.status == 200 && head.send_body && !head.inflate) {
      /* The body's bytes, read through the site, are the record's. */
      unsigned char *body = (unsigned char *)malloc(head.body_length + 1);
      treepack_file file;
      int encoding_found;
      expect(treepack_site_read(site, &head, 0, body, head.body_length), "read", detail);
      if (head.body_length > 0)
        expect(treepack_lookup(filedata, sizeof filedata,
                               strcmp(cases[i].target, "/settings/wifi") == 0 ? "/index.html"
                               : strcmp(cases[i].target, "/gone.js") == 0     ? "/index.html"
                                                                              : head.path,
                               encoding != NULL, &file, &encoding_found) &&
                   memcmp(body, file.data, head.body_length) == 0,
               "body", detail);
      expect(!treepack_site_read(site, &head, 1, body, head.body_length), "read past", detail);
      free(body);
    }
  }
}

/* The partition image the tool wrote (treepack --binary), in memory. */
static unsigned char *read_whole(const char *name, size_t *size) {
  FILE *f = fopen(name, "rb");
  unsigned char *bytes;
  long n;
  if (f == NULL || fseek(f, 0, SEEK_END) != 0 || (n = ftell(f)) < 0 || fseek(f, 0, SEEK_SET) != 0)
    return NULL;
  bytes = (unsigned char *)malloc((size_t)n + 1);
  if (fread(bytes, 1, (size_t)n, f) != (size_t)n) return NULL;
  fclose(f);
  *size = (size_t)n;
  return bytes;
}

int main(int argc, char **argv) {
  treepack_site site;
  treepack_source slots[2];
  counted a, b;
  size_t size_a, size_b, at;
  unsigned char *part_a = partition(1, &size_a), *part_b = partition(2, &size_b);
  static treepack_head head;
  treepack_request request;
  char detail[256];

  /* In memory: indexed, then scanned. */
  expect(treepack_site_open_memory(&site, filedata, sizeof filedata, filedata_index,
                                   filedata_index_size) &&
             site.indexed,
         "memory site opens indexed", treepack_site_error(&site));
  table(&site, 1, NULL, "memory");
  more_table(&site, "memory");
  /* The same index hashed: its keys, which a small index in memory
     compares one by one, left aside; every answer the same. */
  expect(site.small_count > 0, "a small index in memory keeps its keys", NULL);
  site.small_count = 0;
  table(&site, 1, NULL, "memory, hashed");
  more_table(&site, "memory, hashed");
  expect(treepack_site_open_memory(&site, filedata, sizeof filedata, NULL, 0) && !site.indexed,
         "memory site opens scanned", treepack_site_error(&site));
  site.fallback = "/index.html";
  table(&site, 0, NULL, "scan");
  more_table(&site, "scan");

  /* Through sources: A (generation 1) and B (2): B is served. */
  a.bytes = part_a;
  a.size = (unsigned long)size_a;
  a.fail_after = -1;
  a.reads = a.bytes_read = 0;
  b = a;
  b.bytes = part_b;
  b.size = (unsigned long)size_b;
  slots[0].context = &a;
  slots[0].size = (unsigned long)size_a;
  slots[0].read = counted_read;
  slots[1] = slots[0];
  slots[1].context = &b;
  slots[1].size = (unsigned long)size_b;
  expect(treepack_site_open(&site, slots, 2) && site.slot == 1 && site.generation == 2 &&
             site.indexed && treepack_site_error(&site)[0] == '\0',
         "the newer slot is opened", treepack_site_error(&site));
  expect(memcmp(site.digest, part_b + size_b - 32, 32) == 0, "its digest", NULL);
  /* What the check at open read of each slot (a figure, not a limit). */
  printf(
      "site: open read slot A (%lu bytes) in %lu reads, %lu bytes; slot B (%lu bytes) in %lu "
      "reads, %lu bytes\n",
      (unsigned long)size_a, a.reads, a.bytes_read, (unsigned long)size_b, b.reads, b.bytes_read);
  /* Each slot read about once: its bytes, and at most its head again. */
  sprintf(detail, "A: %lu bytes of %lu, B: %lu of %lu", a.bytes_read, (unsigned long)size_a,
          b.bytes_read, (unsigned long)size_b);
  expect(a.bytes_read <= size_a + 2 * TREEPACK_PARTITION_HEAD_SIZE &&
             b.bytes_read <= size_b + 2 * TREEPACK_PARTITION_HEAD_SIZE,
         "the check at open reads each slot once", detail);
  table(&site, 1, &b, "source");
  more_table(&site, "source");

  /* B spoilt: A is served, and the reason given. */
  part_b[TREEPACK_PARTITION_HEAD_SIZE + 5] ^= 1;
  a.reads = a.bytes_read = b.reads = b.bytes_read = 0;
  expect(treepack_site_open(&site, slots, 2) && site.slot == 0 && site.generation == 1,
         "the older slot is opened", treepack_site_error(&site));
  /* The older slot is not read again after the newer one failed. */
  sprintf(detail, "A: %lu bytes of %lu, B: %lu of %lu", a.bytes_read, (unsigned long)size_a,
          b.bytes_read, (unsigned long)size_b);
  expect(a.bytes_read <= size_a + 2 * TREEPACK_PARTITION_HEAD_SIZE &&
             b.bytes_read <= size_b + 2 * TREEPACK_PARTITION_HEAD_SIZE,
         "the older slot is read once", detail);
  table(&site, 1, &a, "older source");
  expect(strcmp(treepack_site_error(&site), "slot 1: digest does not match") == 0,
         "why slot 1 was passed over", treepack_site_error(&site));
  /* Both spoilt: every answer 503, with the reasons. */
  part_a[size_a - 1] ^= 0x80;
  expect(!treepack_site_open(&site, slots, 2), "no slot opens", NULL);
  memset(&request, 0, sizeof request);
  request.method = "GET";
  request.target = "/";
  treepack_site_respond(&site, &request, &head);
  sprintf(detail, "%d %s", head.status, head.text ? head.text : "-");
  expect(head.status == 503 && head.text != NULL &&
             strcmp(head.text, "slot 0: digest does not match; slot 1: digest does not match") == 0,
         "503 with the reasons", detail);
  part_a[size_a - 1] ^= 0x80;
  part_b[TREEPACK_PARTITION_HEAD_SIZE + 5] ^= 1;

  /* Every byte of a slot flipped, every cut: it never opens. */
  for (at = 0; at < size_a; ++at) {
    part_a[at] ^= 0x10;
    if (treepack_site_open(&site, slots, 1)) {
      sprintf(detail, "byte %lu", (unsigned long)at);
      expect(0, "a flipped partition is refused", detail);
    }
    part_a[at] ^= 0x10;
  }
  for (at = 0; at < size_a; at += 7) {
    slots[0].size = (unsigned long)at;
    if (treepack_site_open(&site, slots, 1)) {
      sprintf(detail, "cut at %lu", (unsigned long)at);
      expect(0, "a cut partition is refused", detail);
    }
  }
  slots[0].size = (unsigned long)size_a;
  /* Every byte of the index flipped under a digest that matches: the check
     at open refuses it (the digest taken from its reads matches). */
  for (at = size_a - TREEPACK_SHA256_SIZE - (4 - filedata_index_size % 4) % 4 - filedata_index_size;
       at < size_a - TREEPACK_SHA256_SIZE - (4 - filedata_index_size % 4) % 4; ++at) {
    part_a[at] ^= 0x10;
    reseal(part_a, size_a);
    if (treepack_site_open(&site, slots, 1) ||
        strncmp(treepack_site_error(&site), "slot 0: index refused: ", 23) != 0) {
      sprintf(detail, "byte %lu: %s", (unsigned long)at, treepack_site_error(&site));
      expect(0, "a flipped index under a matching digest is refused", detail);
    }
    part_a[at] ^= 0x10;
  }
  reseal(part_a, size_a);
  expect(treepack_site_open(&site, slots, 1), "slot A opens again", treepack_site_error(&site));

  /* Every byte of the open slot written over while it is served (a source
     is read again at each request): each answer is what the bytes now
     say, or 500, and no read goes outside the slot, nor past what a head
     gives (under the sanitizers, nor outside the site's own buffers). */
  reads_outside = 0;
  for (at = 0; at < size_a; ++at) {
    size_t k;
    part_a[at] ^= 0x10;
    for (k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
      unsigned char body[64];
      memset(&request, 0, sizeof request);
      request.method = cases[k].method;
      request.target = cases[k].target;
      request.accept_encoding = cases[k].accept_encoding;
      treepack_site_respond(&site, &request, &head);
      if (head.status < 200 || head.status > 599) {
        sprintf(detail, "byte %lu, %s: %d", (unsigned long)at, cases[k].target, head.status);
        expect(0, "a slot written over gives an HTTP status", detail);
      }
      if (head.send_body && head.text == NULL && head.body_length > 0)
        (void)treepack_site_read(&site, &head, 0, body,
                                 head.body_length < sizeof body ? head.body_length : sizeof body);
    }
    part_a[at] ^= 0x10;
  }
  sprintf(detail, "%lu reads", reads_outside);
  expect(reads_outside == 0, "a slot written over is never read outside its bytes", detail);
  memset(&request, 0, sizeof request);
  request.method = "GET";

  /* A source that fails at its n-th read: opening fails with a reason, or
     answers are right or 500. */
  for (a.fail_after = 0;; ++a.fail_after) {
    int opened;
    a.reads = 0;
    opened = treepack_site_open(&site, slots, 1);
    if (!opened) {
      expect(treepack_site_error(&site)[0] != '\0', "a failed open says why", NULL);
      continue;
    }
    for (at = 0; at < 6; ++at) {
      a.reads = 0;
      a.fail_after = (long)at;
      request.target = at % 2 ? "/docs/" : "/app.js";
      request.accept_encoding = "gzip";
      treepack_site_respond(&site, &request, &head);
      sprintf(detail, "failing at read %lu: %d", (unsigned long)at, head.status);
      expect(head.status == (at < 4 ? 500 : 200), "a source failing midway answers 500", detail);
    }
    a.fail_after = -1;
    break;
  }
  /* The tool's own partition image (argv[1], generation 7), of the same
     tree: served through a source as the hand-made one. */
  if (argc > 1) {
    size_t size_t_part = 0;
    counted c;
    treepack_source source;
    unsigned char *tool = read_whole(argv[1], &size_t_part);
    expect(tool != NULL, "the tool's partition can be read", argv[1]);
    if (tool != NULL) {
      c.bytes = tool;
      c.size = (unsigned long)size_t_part;
      c.fail_after = -1;
      c.reads = c.bytes_read = 0;
      source.context = &c;
      source.size = (unsigned long)size_t_part;
      source.read = counted_read;
      expect(treepack_site_open(&site, &source, 1) && site.generation == 7 && site.indexed,
             "the tool's partition opens", treepack_site_error(&site));
      table(&site, 1, &c, "tool partition");
      more_table(&site, "tool partition");
      free(tool);
    }
  }
  if (failures == 0) printf("site: no fault\n");
  free(part_a);
  free(part_b);
  return failures == 0 ? 0 : 1;
}
