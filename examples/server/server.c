/* A small HTTP/1.1 server for a packed web interface: it serves the image
   built with treepack_add_image(... GZIP) on 127.0.0.1:<port>, one request
   per connection.  GET and HEAD; Content-Type, Content-Length, ETag and
   304 Not Modified on If-None-Match; a .gz record is sent as it is with
   Content-Encoding: gzip to a client that accepts it, and inflated for one
   that does not.  Paths with "..", request heads that are too long, requests
   without Host and other methods are refused; a client that stalls or goes
   away mid-request is dropped after a short timeout.
     server <port> */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <errno.h>
#include <libdeflate.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "treepack.h"

#define MAX_HEAD 8192 /* bytes of request line and headers together */
#define MAX_LINE 2048 /* bytes of the request line */

/* Writes all `n` bytes; 0 when the client is gone. */
static int sendAll(int fd, const void *data, size_t n) {
  const char *p = (const char *)data;
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return 0;
    p += w;
    n -= (size_t)w;
  }
  return 1;
}

/* Sends a short plain-text answer with status `code`; returns 0. */
static int sendStatus(int fd, int code, const char *reason) {
  char head[256];
  int n = snprintf(head, sizeof head,
                   "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\n"
                   "Content-Length: %lu\r\nConnection: close\r\n\r\n%s\n",
                   code, reason, (unsigned long)strlen(reason) + 1, reason);
  sendAll(fd, head, (size_t)n);
  return 0;
}

/* The value of header `name` in the request head `head`, copied to `out`
   (at most `size` bytes with its zero byte); 0 if there is none. */
static int header(const char *head, const char *name, char *out, size_t size) {
  const char *line = strstr(head, "\r\n");
  size_t len = strlen(name);
  while (line != NULL && line[2] != '\r' && line[2] != '\0') {
    const char *start = line + 2, *end = strstr(start, "\r\n");
    if (end == NULL) break;
    if ((size_t)(end - start) > len && strncasecmp(start, name, len) == 0 && start[len] == ':') {
      const char *v = start + len + 1;
      size_t n;
      while (*v == ' ' || *v == '\t') ++v;
      n = (size_t)(end - v);
      if (n >= size) n = size - 1;
      memcpy(out, v, n);
      out[n] = '\0';
      return 1;
    }
    line = end;
  }
  return 0;
}

/* True if the Accept-Encoding value names gzip (and not with q=0). */
static int acceptsGzip(const char *value) {
  const char *p = value;
  while ((p = strstr(p, "gzip")) != NULL) {
    const char *q = p + 4;
    while (*q == ' ') ++q;
    if (!(*q == ';' && strstr(q, "q=0") == q + 1 + (q[1] == ' ')) &&
        (p == value || p[-1] == ' ' || p[-1] == ','))
      return 1;
    p += 4;
  }
  return 0;
}

/* Reads the request head (up to the empty line) into `head`; returns its
   length, 0 if the client went away or stalled, -1 if it is too long. */
static long readHead(int fd, char *head, size_t size) {
  size_t got = 0;
  while (got < size - 1) {
    ssize_t r = recv(fd, head + got, size - 1 - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return 0;
    got += (size_t)r;
    head[got] = '\0';
    if (strstr(head, "\r\n\r\n") != NULL) return (long)got;
    if (strstr(head, "\r\n") == NULL && got > MAX_LINE) return -1;
  }
  return -1;
}

/* Answers one request on `fd`; returns 0. */
static int serve(int fd, struct libdeflate_decompressor *inflater) {
  char head[MAX_HEAD], method[16], path[MAX_LINE], version[16], value[512], tag[TREEPACK_ETAG_SIZE];
  char reply[1024];
  long len = readHead(fd, head, sizeof head);
  const char *lineEnd;
  treepack_file file;
  int encoding, gzipOk, n;
  unsigned char *body = NULL;
  unsigned long bodySize = 0;
  if (len == 0) return 0;
  if (len < 0) return sendStatus(fd, 414, "Request head too long");
  lineEnd = strstr(head, "\r\n");
  if (lineEnd == NULL || lineEnd - head >= MAX_LINE)
    return sendStatus(fd, 414, "Request line too long");
  if (sscanf(head, "%15s %2047s %15s", method, path, version) != 3 ||
      strncmp(version, "HTTP/1.", 7) != 0)
    return sendStatus(fd, 400, "Bad request line");
  if (strcmp(version, "HTTP/1.1") == 0 && !header(head, "Host", value, sizeof value))
    return sendStatus(fd, 400, "Missing Host header");
  if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0)
    return sendStatus(fd, 405, "Method not allowed");
  if (strchr(path, '?') != NULL) *strchr(path, '?') = '\0';
  if (path[0] != '/' || strstr(path, "..") != NULL || strchr(path, '%') != NULL)
    return sendStatus(fd, 400, "Path refused");
  gzipOk = header(head, "Accept-Encoding", value, sizeof value) && acceptsGzip(value);
  if (!treepack_lookup(filedata, filedata_size, path, gzipOk, &file, &encoding))
    return sendStatus(fd, 404, "Not found");
  if (encoding == TREEPACK_GZIP && !gzipOk) {
    /* The gzip trailer ends with the inflated size, modulo 2^32. */
    size_t out;
    const unsigned char *t = file.data + file.size - 4;
    bodySize = file.size < 18 ? 0
                              : (unsigned long)t[0] | (unsigned long)t[1] << 8 |
                                    (unsigned long)t[2] << 16 | (unsigned long)t[3] << 24;
    body = malloc(bodySize ? bodySize : 1);
    if (body == NULL || libdeflate_gzip_decompress(inflater, file.data, file.size, body, bodySize,
                                                   &out) != LIBDEFLATE_SUCCESS) {
      free(body);
      return sendStatus(fd, 500, "Cannot inflate");
    }
    /* The tag is of the bytes sent: the inflated file has its own. */
    file.data = body;
    file.size = bodySize;
  }
  treepack_etag(&file, tag);
  if (header(head, "If-None-Match", value, sizeof value) && strstr(value, tag) != NULL) {
    n = snprintf(reply, sizeof reply,
                 "HTTP/1.1 304 Not Modified\r\nETag: %s\r\nConnection: close\r\n\r\n", tag);
    sendAll(fd, reply, (size_t)n);
    free(body);
    return 0;
  }
  n = snprintf(reply, sizeof reply,
               "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %lu\r\n%sETag: %s\r\n"
               "Vary: Accept-Encoding\r\nConnection: close\r\n\r\n",
               treepack_content_type(path), file.size,
               encoding == TREEPACK_GZIP && gzipOk ? "Content-Encoding: gzip\r\n" : "", tag);
  if (sendAll(fd, reply, (size_t)n) && strcmp(method, "GET") == 0)
    sendAll(fd, file.data, file.size);
  free(body);
  return 0;
}

int main(int argc, char **argv) {
  struct sockaddr_in addr;
  struct timeval timeout = {2, 0};
  struct libdeflate_decompressor *inflater = libdeflate_alloc_decompressor();
  int one = 1, listener;
  if (argc != 2 || inflater == NULL) {
    fprintf(stderr, "usage: server <port>\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  listener = socket(AF_INET, SOCK_STREAM, 0);
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)atoi(argv[1]));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (listener < 0 || bind(listener, (struct sockaddr *)&addr, sizeof addr) != 0 ||
      listen(listener, 64) != 0) {
    perror("server");
    return 1;
  }
  printf("listening on 127.0.0.1:%s\n", argv[1]);
  fflush(stdout);
  for (;;) {
    int fd = accept(listener, NULL, NULL);
    if (fd < 0) continue;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    serve(fd, inflater);
    shutdown(fd, SHUT_WR);
    close(fd);
  }
}
