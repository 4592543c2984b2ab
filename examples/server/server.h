/* What the parts of the example server share: the answer to a request
   (connection.c), the body of an inflated record (body.c), the deadline of
   a request's head (deadline.c) and the log line of each answer. */
#ifndef SERVER_H
#define SERVER_H

#include <microhttpd.h>
#include <sys/stat.h>

#include "treepack.h"

/* A connection's memory in libmicrohttpd: its request's head must fit, so a
   stored name decoded from the target is never longer. */
#define SERVER_CONNECTION_MEMORY 8192

/* ---- connection.c: the access handler and what libmicrohttpd calls around it ---- */

/* libmicrohttpd's access handler; the image comes from image.c. */
enum MHD_Result connectionAnswer(void *cls, struct MHD_Connection *connection, const char *url,
                                 const char *method, const char *version, const char *upload_data,
                                 size_t *upload_data_size, void **request);

/* The URI log callback: looks at the request target as it was sent, before
   libmicrohttpd splits off the query, and marks the request for the access
   handler (the value becomes its `*request`). */
void *connectionTarget(void *cls, const char *uri, struct MHD_Connection *connection);

/* Keeps the path as the client sent it (no escape is decoded). */
size_t connectionKeepEscapes(void *cls, struct MHD_Connection *connection, char *text);

/* libmicrohttpd's own refusals (malformed heads, 414, 431) as log lines. */
void connectionLibraryLog(void *cls, const char *format, va_list arguments);

/* libmicrohttpd's request-completed notifier: the answer's site is let go,
   and the next head's time starts. */
void connectionCompleted(void *cls, struct MHD_Connection *connection, void **request,
                         enum MHD_RequestTerminationCode code);

/* ---- image.c: the site answered from, and its replacement ---- */

/* A site: the arrays compiled in or a partition file, with the answers
   that hold it. */
typedef struct server_site {
  treepack_site site;
  int fd; /* the partition file, read through `source`; -1 for the arrays */
  treepack_source source;
  struct stat file;         /* the partition file it was opened from */
  unsigned long serial;     /* a number of its own, never that of another site */
  unsigned long references; /* under image.c's lock */
} server_site;

/* The site is the arrays compiled in (their index checked). */
int siteStartMemory(const unsigned char *image, size_t size, const unsigned char *index,
                    size_t index_size);

/* The site is the partition file at `path` (kept, and looked at again
   before each answer); 0 with a message on standard error if it does not
   check. */
int siteStartFile(const char *path);

/* The current site, held until siteRelease: a replaced file is read and
   checked first. */
server_site *siteAcquire(void);
void siteRelease(server_site *site);

/* ---- body.c: bodies made as the client reads them ---- */

/* Where a record's bytes come from: `size` bytes at `data`, or, where data
   is NULL, read through `read` from offset 0 to `size` (a site over a
   file). */
typedef struct body_input {
  const unsigned char *data;
  unsigned long size;
  unsigned long at; /* where the bytes lie in the image, for `read` */
  int (*read)(const struct body_input *in, unsigned long offset, void *buffer, size_t length);
  void *context;    /* the site, held by the request until it completes */
  const char *name; /* the record's, for the log */
} body_input;

/* A response of `length` bytes: `in` (a gzip stream of one or more
   members) inflated in the connection's own write buffer as the client
   takes it, with one inflater per connection, made on the first read (so a
   HEAD never inflates) and freed when the response ends. If the stream does
   not decode to exactly `length` bytes, the connection ends before the last
   byte is sent and a line naming the record is logged. NULL when out of
   memory. */
struct MHD_Response *bodyInflated(const body_input *in, unsigned long length);

/* A response of the `in->size` bytes read through `in->read` as the client
   takes them; the connection ends if a read fails. NULL when out of
   memory. */
struct MHD_Response *bodyRead(const body_input *in);

/* ---- cache.c: small inflated bodies kept ---- */

/* A response of `in` inflated (`length` bytes), from the bodies kept or
   inflated now and kept, for a record in memory of a site with the serial
   number `serial` whose body is at most 64 KiB inflated; NULL where it is
   not such a record, or does not inflate to `length` bytes (body.c then
   inflates it as it is read, and says so). */
struct MHD_Response *cacheInflated(const body_input *in, unsigned long serial,
                                   unsigned long length);

/* What makes two 200 answers of a site in memory the same. */
typedef struct response_key {
  unsigned long serial, at; /* the site's serial number and the body's place */
  int inflate;              /* sent inflated */
  const char *type, *cache; /* Content-Type and Cache-Control, as the site gave them */
} response_key;

/* Queues the 200 answer kept for `key`, if there is one: 1 and *queued. */
int cacheQueue(struct MHD_Connection *connection, const response_key *key, enum MHD_Result *queued);

/* Keeps `response` (the caller's reference to it) as the answer for `key`,
   in place of what its slot held. */
void cacheKeep(const response_key *key, struct MHD_Response *response);

/* ---- deadline.c: the time a client has to send its request's head ---- */

/* Starts the thread that ends every connection whose request head is not in
   `seconds` after the connection opened (or after its previous answer); 0 on
   failure. */
int deadlineStart(unsigned int seconds);
void deadlineStop(void);

/* libmicrohttpd's connection notifier: a connection opens or closes. */
void deadlineNotify(void *cls, struct MHD_Connection *connection, void **socket_context,
                    enum MHD_ConnectionNotificationCode code);

/* The connection's request head is in (the access handler's first call). */
void deadlineHeadIn(struct MHD_Connection *connection);

/* libmicrohttpd's request-completed notifier: the next head's time starts. */
void deadlineCompleted(void *cls, struct MHD_Connection *connection, void **request,
                       enum MHD_RequestTerminationCode code);

#endif /* SERVER_H */
