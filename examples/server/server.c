/* An HTTP server for a packed web interface, on GNU libmicrohttpd: it serves
   the image built with treepack_add_image(... GZIP INDEX) on 127.0.0.1.
   libmicrohttpd parses the requests, keeps connections alive, serves many at
   once from its polling thread and drops idle clients; what is particular to
   a packed image is all that is here: treepack_respond decides the status
   and the head (the same function the board in examples/firmware answers
   with), and a ".gz" record is inflated for a client that takes no gzip,
   whole or not at all.  One line per request goes to standard output.
     server <port>            (a number from 1 to 65535) */
#include <libdeflate.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "treepack.h"

TREEPACK_DECLARE_INDEX(filedata);

/* The index, once it was checked against the image at start (else none,
   and the image is scanned). */
static const unsigned char *index_bytes = NULL;
static size_t index_length = 0;

/* Inflates the gzip stream of `file`, all its members, into a new buffer;
   NULL unless it decodes whole to exactly `claimed` bytes. */
static unsigned char *inflateWhole(const treepack_file *file, unsigned long claimed) {
  struct libdeflate_decompressor *inflater = libdeflate_alloc_decompressor();
  unsigned char *out = malloc(claimed ? claimed : 1);
  const unsigned char *in = file->data;
  size_t left = file->size, total = 0;
  int whole = inflater != NULL && out != NULL && left > 0;
  while (whole && left > 0) {
    size_t used = 0, made = 0;
    whole = libdeflate_gzip_decompress_ex(inflater, in, left, out + total, claimed - total, &used,
                                          &made) == LIBDEFLATE_SUCCESS;
    in += used;
    left -= used;
    total += made;
  }
  if (inflater != NULL) libdeflate_free_decompressor(inflater);
  if (!whole || total != claimed) {
    free(out);
    return NULL;
  }
  return out;
}

/* Queues a short plain-text answer with status `status`. */
static enum MHD_Result sendText(struct MHD_Connection *connection, unsigned int status,
                                const char *text) {
  struct MHD_Response *response =
      MHD_create_response_from_buffer(strlen(text), (void *)text, MHD_RESPMEM_PERSISTENT);
  enum MHD_Result queued;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(response, "Allow", "GET, HEAD");
  queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

/* Adds `value` as the header `name` where there is one. */
static void addHeader(struct MHD_Response *response, const char *name, const char *value) {
  if (value != NULL && *value != '\0') MHD_add_response_header(response, name, value);
}

static enum MHD_Result answer(void *cls, struct MHD_Connection *connection, const char *url,
                              const char *method, const char *version, const char *upload_data,
                              size_t *upload_data_size, void **request) {
  static int seen;
  treepack_head head;
  struct MHD_Response *response;
  unsigned char *inflated = NULL;
  enum MHD_Result queued;
  (void)cls;
  (void)version;
  (void)upload_data;
  /* Refusals are queued as soon as the head is in, before any body. */
  if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
    return sendText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Method not allowed\n");
  /* The path as sent (percent escapes are not decoded): ".." and "%" are
     refused, so no request names anything but a stored name. */
  if (url[0] != '/' || strstr(url, "..") != NULL || strchr(url, '%') != NULL)
    return sendText(connection, MHD_HTTP_BAD_REQUEST, "Path refused\n");
  if (*request == NULL) { /* the head is in; the answer comes on the next call */
    *request = &seen;
    return MHD_YES;
  }
  if (*upload_data_size != 0) return MHD_NO; /* a body, which GET and HEAD do not have */

  treepack_respond(filedata, filedata_size, index_bytes, index_length, url,
                   MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                               MHD_HTTP_HEADER_ACCEPT_ENCODING),
                   MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                               MHD_HTTP_HEADER_IF_NONE_MATCH),
                   &head);
  if (head.status == 200 && head.inflate) {
    inflated = inflateWhole(&head.file, head.content_length);
    if (inflated == NULL) {
      printf("%s %s 500\n", method, url);
      return sendText(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "Cannot inflate\n");
    }
    response = MHD_create_response_from_buffer(head.content_length, inflated, MHD_RESPMEM_MUST_FREE);
  } else if (head.status == 200) {
    response = MHD_create_response_from_buffer(head.file.size, (void *)head.file.data,
                                               MHD_RESPMEM_PERSISTENT);
  } else if (head.status == 404) {
    response = MHD_create_response_from_buffer(head.content_length, (void *)head.text,
                                               MHD_RESPMEM_PERSISTENT);
  } else {
    response = MHD_create_response_from_buffer(0, (void *)"", MHD_RESPMEM_PERSISTENT);
  }
  addHeader(response, MHD_HTTP_HEADER_CONTENT_TYPE, head.content_type);
  addHeader(response, MHD_HTTP_HEADER_CONTENT_ENCODING, head.content_encoding);
  addHeader(response, MHD_HTTP_HEADER_ETAG, head.etag);
  addHeader(response, MHD_HTTP_HEADER_VARY, head.vary);
  addHeader(response, MHD_HTTP_HEADER_CACHE_CONTROL, head.cache_control);
  printf("%s %s %d\n", method, url, head.status);
  queued = MHD_queue_response(connection, (unsigned int)head.status, response);
  MHD_destroy_response(response);
  return queued;
}

/* Keeps the path as the client sent it. */
static size_t keepEscapes(void *cls, struct MHD_Connection *connection, char *text) {
  (void)cls;
  (void)connection;
  return strlen(text);
}

int main(int argc, char **argv) {
  struct sockaddr_in address;
  struct MHD_Daemon *daemon;
  char *end = NULL;
  long port = argc == 2 ? strtol(argv[1], &end, 10) : 0;
  sigset_t stop;
  int signal_number;
  if (argc != 2 || end == argv[1] || *end != '\0' || port < 1 || port > 65535) {
    fprintf(stderr, "usage: server <port>   (a port is a number from 1 to 65535)\n");
    return 2;
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (treepack_index_check(filedata, filedata_size, filedata_index, filedata_index_size)) {
    index_bytes = filedata_index;
    index_length = filedata_index_size;
  } else {
    fprintf(stderr, "server: the index does not fit the image; files are looked up by scanning\n");
  }
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  /* Its own polling thread (epoll where there is one) serves every
     connection; one that is idle for 2 s is dropped, heads over 8 KiB are
     refused (414 for the request line, 431 for the fields), and one client
     cannot take more than 64 connections. */
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, NULL);
  daemon = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL_INTERNAL_THREAD |
                                MHD_USE_ERROR_LOG,
                            (uint16_t)port, NULL, NULL, answer, NULL,
                            MHD_OPTION_SOCK_ADDR, (struct sockaddr *)&address,
                            MHD_OPTION_CONNECTION_TIMEOUT, (unsigned int)2,
                            MHD_OPTION_CONNECTION_MEMORY_LIMIT, (size_t)8192,
                            MHD_OPTION_STRICT_FOR_CLIENT, (int)1,
                            MHD_OPTION_CONNECTION_LIMIT, (unsigned int)512,
                            MHD_OPTION_PER_IP_CONNECTION_LIMIT, (unsigned int)64,
                            MHD_OPTION_UNESCAPE_CALLBACK, keepEscapes, NULL, MHD_OPTION_END);
  if (daemon == NULL) {
    fprintf(stderr, "server: cannot listen on 127.0.0.1:%ld\n", port);
    return 1;
  }
  printf("listening on 127.0.0.1:%ld\n", port);
  sigwait(&stop, &signal_number);
  MHD_stop_daemon(daemon);
  return 0;
}
