/* An HTTP server for a packed web interface, on GNU libmicrohttpd: it serves
   the image built with treepack_add_image(... GZIP INDEX) on 127.0.0.1.
   This file reads the command line, checks the index once, and runs
   libmicrohttpd's thread pool; connection.c answers each request, body.c
   inflates a ".gz" record as the client reads it, deadline.c ends
   connections whose request head is late, image.c holds the site answered
   from and replaces a partition file's.
     server [--threads <n>] [--image <file>] <port>
       a port is a number from 1 to 65535; n threads, by default one per
       core the process may use; the partition image <file> (treepack
       --binary) served instead of the compiled-in one, and read again
       when it is replaced */
#define _GNU_SOURCE
#include "server.h"

#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

TREEPACK_DECLARE_INDEX(filedata);

enum {
  kConnections = 4096, /* the whole server's, spread over its threads */
  kHeadSeconds = 5,    /* from a connection's start to its request's head */
  kIdleSeconds = 2,    /* libmicrohttpd drops a connection idle this long */
  kSpareDescriptors = 32
};

static const char kUsage[] =
    "usage: server [--threads <n>] [--image <file>] <port>   (a port is a number from 1 to 65535, "
    "n from 1 to 256)\n";

/* A number from `low` to `high` in `text`, or 0. */
static long number(const char *text, long low, long high) {
  char *end = NULL;
  long value = strtol(text, &end, 10);
  return end != text && *end == '\0' && value >= low && value <= high ? value : 0;
}

/* The cores this process may run on. */
static unsigned int cores(void) {
  cpu_set_t set;
  int count = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return count > 0 ? (unsigned int)count : 1;
}

/* As many connections as descriptors allow, up to kConnections: the soft
   limit is raised to the hard one first. */
static unsigned int connectionLimit(void) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur <= kSpareDescriptors + 16) return 16;
  return limit.rlim_cur - kSpareDescriptors < kConnections
             ? (unsigned int)(limit.rlim_cur - kSpareDescriptors)
             : kConnections;
}

int main(int argc, char **argv) {
  const char *image = NULL;
  struct sockaddr_in address;
  struct MHD_Daemon *daemon;
  long port = 0, threads = 0;
  unsigned int connections;
  sigset_t stop;
  int signal_number, i, ok = 1;
  for (i = 1; i < argc && ok; i++) {
    if (strcmp(argv[i], "--threads") == 0 && threads == 0 && i + 1 < argc) {
      threads = number(argv[++i], 1, 256);
      ok = threads != 0;
    } else if (strcmp(argv[i], "--image") == 0 && image == NULL && i + 1 < argc) {
      image = argv[++i];
    } else if (port == 0) {
      port = number(argv[i], 1, 65535);
      ok = port != 0;
    } else {
      ok = 0;
    }
  }
  if (!ok || port == 0) {
    fprintf(stderr, "%s", kUsage);
    return 2;
  }
  if (threads == 0) threads = (long)cores();
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (image != NULL
          ? !siteStartFile(image)
          : !siteStartMemory(filedata, filedata_size, filedata_index, filedata_index_size))
    return 1;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connections = connectionLimit();

  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, NULL);
  if (!deadlineStart(kHeadSeconds)) {
    fprintf(stderr, "server: cannot start a thread\n");
    return 1;
  }
  /* A pool of `threads` polling threads (epoll); a connection idle for
     kIdleSeconds is dropped, one whose head is late is ended (deadline.c),
     heads over the connection's memory are refused (414 for the request
     line, 431 for the fields). No limit per client address: on loopback
     every client has the same one, and the limit would be the server's. */
  daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG, (uint16_t)port, NULL,
      NULL, connectionAnswer, NULL, MHD_OPTION_EXTERNAL_LOGGER, connectionLibraryLog, NULL,
      MHD_OPTION_SOCK_ADDR, (struct sockaddr *)&address, MHD_OPTION_THREAD_POOL_SIZE,
      (unsigned int)threads, MHD_OPTION_CONNECTION_TIMEOUT, (unsigned int)kIdleSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, (size_t)SERVER_CONNECTION_MEMORY,
      MHD_OPTION_CONNECTION_LIMIT, connections, MHD_OPTION_LISTEN_BACKLOG_SIZE, (unsigned int)1024,
      MHD_OPTION_URI_LOG_CALLBACK, connectionTarget, NULL, MHD_OPTION_NOTIFY_CONNECTION,
      deadlineNotify, NULL, MHD_OPTION_NOTIFY_COMPLETED, connectionCompleted, NULL,
      MHD_OPTION_UNESCAPE_CALLBACK, connectionKeepEscapes, NULL, MHD_OPTION_END);
  if (daemon == NULL) {
    fprintf(stderr, "server: cannot listen on 127.0.0.1:%ld\n", port);
    deadlineStop();
    return 1;
  }
  printf("listening on 127.0.0.1:%ld with %ld threads, up to %u connections\n", port, threads,
         connections);
  sigwait(&stop, &signal_number);
  MHD_stop_daemon(daemon);
  deadlineStop();
  return 0;
}
