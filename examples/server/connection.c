/* The answer to one request. libmicrohttpd parses the request; what is
   checked here is what it lets through and a server of files must refuse
   (RFC 9112: two Host fields, two Content-Length fields, Content-Length
   beside Transfer-Encoding, a NUL or a control byte in the target, an
   HTTP/1.1 request without Host), each with 400, a closed connection and a
   log line. A request that passes gets the whole head treepack_site_respond
   decides (the target decoded, fallback, redirects, ranges, tags, cache
   policy and types as the image was packed), the same function the board in
   examples/firmware answers with, and its body: the record's bytes where
   they lie in memory, read from the partition file, or a ".gz" record
   inflated as it is read (body.c; small ones inflated once and kept,
   cache.c). One line per request goes to standard output. */
#include <stdio.h>
#include <string.h>

#include "server.h"

/* What the URI log callback found in the target, as the access handler's
   first `*request`; after the first call `*request` is the site the answer
   holds (image.c). */
static char target_clean, target_nul, target_control;
#define MARK(m) ((void *)(size_t) & (m))

/* True for the access handler's first call on a request. */
static int firstCall(void *request) {
  return request == NULL || request == MARK(target_clean) || request == MARK(target_nul) ||
         request == MARK(target_control);
}

void connectionCompleted(void *cls, struct MHD_Connection *connection, void **request,
                         enum MHD_RequestTerminationCode code) {
  if (!firstCall(*request)) siteRelease(*request);
  *request = NULL;
  deadlineCompleted(cls, connection, request, code);
}

void *connectionTarget(void *cls, const char *uri, struct MHD_Connection *connection) {
  const unsigned char *p;
  (void)cls;
  (void)connection;
  for (p = (const unsigned char *)uri; *p != '\0'; p++)
    if (*p < 0x20 || *p == 0x7f) return MARK(target_control);
  /* libmicrohttpd ends the target where the space before the version was,
     so a target with a NUL of its own goes on after the first zero byte
     (the line itself ends with one, so this reads inside it). */
  if (strncmp((const char *)p + 1, "HTTP/", 5) != 0) return MARK(target_nul);
  return MARK(target_clean);
}

void connectionLibraryLog(void *cls, const char *format, va_list arguments) {
  char line[512];
  size_t length;
  (void)cls;
  vsnprintf(line, sizeof line, format, arguments);
  length = strcspn(line, "\r\n");
  printf("libmicrohttpd: %.*s\n", (int)length, line);
}

/* The log line of an answer: method, path (bytes below 0x20 and 0x7f
   written as \xHH), status and, for a refusal, why. */
static void logAnswer(const char *method, const char *url, int status, const char *why) {
  char path[256];
  size_t n = 0;
  const unsigned char *p;
  for (p = (const unsigned char *)url; *p != '\0' && n + 5 < sizeof path; p++)
    n += (size_t)(*p < 0x20 || *p == 0x7f ? snprintf(path + n, 5, "\\x%02x", *p)
                                          : snprintf(path + n, 2, "%c", *p));
  if (why != NULL)
    printf("%s %s %d (%s)\n", method, path, status, why);
  else
    printf("%s %s %d\n", method, path, status);
}

/* What the header fields tell about the request. */
typedef struct fields {
  unsigned int hosts, lengths, codings;
  const char *length; /* the first Content-Length */
  int lengths_differ;
} fields;

static enum MHD_Result countField(void *cls, enum MHD_ValueKind kind, const char *key,
                                  const char *value) {
  fields *f = cls;
  (void)kind;
  if (strcasecmp(key, MHD_HTTP_HEADER_HOST) == 0) f->hosts++;
  if (strcasecmp(key, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0) f->codings++;
  if (strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) {
    if (f->lengths++ == 0)
      f->length = value;
    else if (strcmp(f->length, value) != 0)
      f->lengths_differ = 1;
    if (strchr(value, ',') != NULL) f->lengths++; /* "3, 3": a doubled length in one field */
  }
  return MHD_YES;
}

/* Why the request is refused with 400, or NULL. */
static const char *refusal(struct MHD_Connection *connection, const char *version,
                           const void *target) {
  fields f;
  memset(&f, 0, sizeof f);
  if (target == MARK(target_nul)) return "a NUL in the target";
  if (target == MARK(target_control)) return "a control byte in the target";
  MHD_get_connection_values(connection, MHD_HEADER_KIND, countField, &f);
  if (f.hosts > 1) return "more than one Host";
  if (f.hosts == 0 && strcmp(version, MHD_HTTP_VERSION_1_1) == 0) return "no Host";
  if (f.lengths > 1)
    return f.lengths_differ ? "conflicting Content-Length" : "doubled Content-Length";
  if (f.lengths > 0 && f.codings > 0) return "Content-Length with Transfer-Encoding";
  return NULL;
}

/* Queues a short plain-text answer; `close` ends the connection after it. */
static enum MHD_Result sendText(struct MHD_Connection *connection, unsigned int status,
                                const char *text, int close) {
  struct MHD_Response *response =
      MHD_create_response_from_buffer(strlen(text), (void *)text, MHD_RESPMEM_PERSISTENT);
  enum MHD_Result queued;
  if (response == NULL) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
    MHD_add_response_header(response, "Allow", "GET, HEAD");
  if (close) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

static ssize_t noBody(void *cls, uint64_t pos, char *buf, size_t max) {
  (void)cls;
  (void)pos;
  (void)buf;
  (void)max;
  return MHD_CONTENT_READER_END_OF_STREAM;
}

/* Reads the body's bytes through the site (a partition file). */
static int readSite(const body_input *in, unsigned long offset, void *buffer, size_t length) {
  const server_site *site = in->context;
  treepack_head part; /* what treepack_site_read looks at: where the body lies */
  memset(&part, 0, sizeof part);
  part.body_offset = in->at;
  part.body_length = in->size;
  return treepack_site_read(&site->site, &part, offset, buffer, length);
}

/* The response for `head` from `site`: a record's bytes where they lie in
   memory, read from the file as the client takes them, or inflated; a text
   of the head's own; or none. Its size is the head's Content-Length also
   for a HEAD (libmicrohttpd sends no body there). *shared is 1 for a
   response that other connections can be given as it is. */
static struct MHD_Response *responseFor(const server_site *site, const treepack_head *head,
                                        int *shared) {
  struct MHD_Response *response;
  body_input in;
  *shared = 0;
  if (head->status == 200 || head->status == 206) {
    memset(&in, 0, sizeof in);
    in.data = head->file.data;
    in.size = head->body_length;
    in.at = head->body_offset;
    in.read = readSite;
    in.context = (void *)site;
    in.name = head->path;
    if (head->inflate && head->send_body &&
        (response = cacheInflated(&in, site->serial, head->content_length)) != NULL) {
      *shared = 1; /* it holds its own copy of the bytes */
      return response;
    }
    if (head->inflate) return bodyInflated(&in, head->content_length);
    if (in.data != NULL) {
      *shared = 1; /* the bytes lie in the arrays, for good */
      return MHD_create_response_from_buffer(head->content_length, (void *)in.data,
                                             MHD_RESPMEM_PERSISTENT);
    }
    return bodyRead(&in);
  }
  if (head->status != 304)
    return MHD_create_response_from_buffer(head->content_length,
                                           (void *)(head->text != NULL ? head->text : ""),
                                           MHD_RESPMEM_PERSISTENT);
  /* 304: no body and no Content-Length (RFC 9110 §8.6). libmicrohttpd
     0.9.75 writes "Content-Length: 0" for an empty response of known size
     and a chunked empty body for one of unknown size; only a response of
     unknown size that ends by closing the connection has neither. So a 304
     costs the client a new connection. */
  response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 1, noBody, NULL, NULL);
  if (response != NULL)
    MHD_set_response_options(response, MHD_RF_HTTP_VERSION_1_0_ONLY, MHD_RO_END);
  return response;
}

/* The value of the request's header field `name`, or NULL. */
static const char *field(struct MHD_Connection *connection, const char *name) {
  return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

/* Puts the query libmicrohttpd split off back after the path, for a
   redirect that keeps it. */
typedef struct query {
  char *text;
  size_t length, size;
} query;

static enum MHD_Result addArgument(void *cls, enum MHD_ValueKind kind, const char *key,
                                   const char *value) {
  query *q = cls;
  int n = snprintf(q->text + q->length, q->size - q->length, "%c%s%s%s", q->length ? '&' : '?', key,
                   value != NULL ? "=" : "", value != NULL ? value : "");
  (void)kind;
  if (n < 0 || (size_t)n >= q->size - q->length) return MHD_NO;
  q->length += (size_t)n;
  return MHD_YES;
}

enum MHD_Result connectionAnswer(void *cls, struct MHD_Connection *connection, const char *url,
                                 const char *method, const char *version, const char *upload_data,
                                 size_t *upload_data_size, void **request) {
  const server_site *site;
  char target[SERVER_CONNECTION_MEMORY]; /* no longer than the request line */
  const char *why;
  treepack_request asked;
  treepack_head head;
  response_key key;
  int shared;
  struct MHD_Response *response;
  enum MHD_Result queued;
  int i;
  (void)cls;
  (void)upload_data;
  if (firstCall(*request)) { /* the head is in: refusals go before any body */
    why = refusal(connection, version, *request);
    deadlineHeadIn(connection);
    if (why != NULL) {
      logAnswer(method, url, 400, why);
      return sendText(connection, MHD_HTTP_BAD_REQUEST, "Bad request\n", 1);
    }
    if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
      logAnswer(method, url, 405, NULL);
      return sendText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Method not allowed\n", 1);
    }
    *request = siteAcquire(); /* the answer comes on the next call, from this site */
    return MHD_YES;
  }
  if (*upload_data_size != 0) return MHD_NO; /* a body, which GET and HEAD do not have */
  site = *request;

  /* The target as the request line had it: libmicrohttpd split off the
     query and decoded nothing. */
  {
    query q;
    size_t n = strlen(url);
    q.text = target + n;
    q.length = 0;
    q.size = sizeof target - n;
    if (n >= sizeof target) return MHD_NO;
    memcpy(target, url, n + 1);
    if (MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, NULL, NULL) > 0)
      MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, addArgument, &q);
  }
  memset(&asked, 0, sizeof asked);
  asked.method = method;
  asked.target = target;
  asked.accept_encoding = field(connection, MHD_HTTP_HEADER_ACCEPT_ENCODING);
  asked.if_none_match = field(connection, MHD_HTTP_HEADER_IF_NONE_MATCH);
  asked.if_range = field(connection, MHD_HTTP_HEADER_IF_RANGE);
  asked.range = field(connection, MHD_HTTP_HEADER_RANGE);
  asked.sec_fetch_mode = field(connection, "Sec-Fetch-Mode");
  treepack_site_respond(&site->site, &asked, &head);
  /* A whole 200 of a site in memory is the same answer for everyone who
     asks for it the same way: made once, then queued again (cache.c). */
  memset(&key, 0, sizeof key);
  if (head.status == 200 && site->fd < 0) {
    key.serial = site->serial;
    key.at = head.body_offset;
    key.inflate = head.inflate;
    key.type = head.content_type;
    key.cache = head.cache_control;
    if (cacheQueue(connection, &key, &queued)) {
      logAnswer(method, head.path, head.status, NULL);
      return queued;
    }
  }
  response = responseFor(site, &head, &shared);
  if (response == NULL) {
    logAnswer(method, url, 500, "out of memory");
    return sendText(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "Out of memory\n", 1);
  }
  /* The head's fields in one loop; libmicrohttpd writes Content-Length from
     the response's size, which is the head's. */
  for (i = 0; i < head.field_count; i++)
    if (strcasecmp(head.fields[i].name, MHD_HTTP_HEADER_CONTENT_LENGTH) != 0)
      MHD_add_response_header(response, head.fields[i].name, head.fields[i].value);
  logAnswer(method, head.path[0] != '\0' ? head.path : url, head.status,
            head.status == 400 || head.status == 414 ? head.text : NULL);
  queued = MHD_queue_response(connection, (unsigned int)head.status, response);
  if (key.serial != 0 && shared)
    cacheKeep(&key, response);
  else
    MHD_destroy_response(response);
  return queued;
}

size_t connectionKeepEscapes(void *cls, struct MHD_Connection *connection, char *text) {
  (void)cls;
  (void)connection;
  return strlen(text);
}
