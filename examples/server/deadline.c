/* A deadline for each request's head. libmicrohttpd's connection timeout
   counts idle time only, so a client that sends one header line every
   second keeps its connection for ever; enough such clients take every
   connection the server has. Here every connection is on one list from its
   start; a thread looks at the list ten times a second and shuts down the
   socket of a connection whose head is not in within the deadline (counted
   from the connection's start, or from its previous answer on a kept-alive
   connection). libmicrohttpd then sees the socket end and closes the
   connection itself; the list's lock is held from the check to the shutdown,
   and libmicrohttpd tells of a closed connection before it closes the socket,
   so the descriptor shut down is always the connection's own. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>

#include "server.h"

typedef struct watched {
  struct watched *previous, *next;
  int fd;
  int waiting;           /* 1 while the connection's request head is not in */
  int ended;             /* 1 once shut down, so it is logged once */
  struct timespec since; /* when the wait for the head started */
} watched;

/* The one list of the server's connections, shared by every thread of
   libmicrohttpd's pool and the watching thread, under `lock`. */
static struct {
  pthread_mutex_t lock;
  pthread_cond_t wake;
  watched *first;
  unsigned int seconds;
  int stopping;
  pthread_t thread;
} deadline = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, NULL, 0, 0, 0};

static void now(struct timespec *t) {
  clock_gettime(CLOCK_MONOTONIC, t);
}

static void *watch(void *unused) {
  (void)unused;
  pthread_mutex_lock(&deadline.lock);
  while (!deadline.stopping) {
    struct timespec t, until;
    watched *w;
    now(&t);
    for (w = deadline.first; w != NULL; w = w->next) {
      if (!w->waiting || w->ended || t.tv_sec - w->since.tv_sec < (time_t)deadline.seconds ||
          (t.tv_sec - w->since.tv_sec == (time_t)deadline.seconds && t.tv_nsec < w->since.tv_nsec))
        continue;
      w->ended = 1;
      shutdown(w->fd, SHUT_RDWR);
      printf("refused: a request head not in after %u s; connection ended\n", deadline.seconds);
    }
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += 100000000L;
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(&deadline.wake, &deadline.lock, &until);
  }
  pthread_mutex_unlock(&deadline.lock);
  return NULL;
}

int deadlineStart(unsigned int seconds) {
  deadline.seconds = seconds;
  return pthread_create(&deadline.thread, NULL, watch, NULL) == 0;
}

void deadlineStop(void) {
  pthread_mutex_lock(&deadline.lock);
  deadline.stopping = 1;
  pthread_cond_signal(&deadline.wake);
  pthread_mutex_unlock(&deadline.lock);
  pthread_join(deadline.thread, NULL);
}

void deadlineNotify(void *cls, struct MHD_Connection *connection, void **socket_context,
                    enum MHD_ConnectionNotificationCode code) {
  watched *w = *socket_context;
  (void)cls;
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const union MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    w = calloc(1, sizeof *w);
    if (w == NULL || info == NULL) { /* no watch: the idle timeout still holds */
      free(w);
      *socket_context = NULL;
      return;
    }
    w->fd = info->connect_fd;
    w->waiting = 1;
    now(&w->since);
    pthread_mutex_lock(&deadline.lock);
    w->next = deadline.first;
    if (w->next != NULL) w->next->previous = w;
    deadline.first = w;
    pthread_mutex_unlock(&deadline.lock);
    *socket_context = w;
  } else if (w != NULL) {
    pthread_mutex_lock(&deadline.lock);
    if (w->previous != NULL)
      w->previous->next = w->next;
    else
      deadline.first = w->next;
    if (w->next != NULL) w->next->previous = w->previous;
    pthread_mutex_unlock(&deadline.lock);
    free(w);
    *socket_context = NULL;
  }
}

/* The connection's entry on the list, or NULL. */
static watched *entry(struct MHD_Connection *connection) {
  const union MHD_ConnectionInfo *info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info == NULL ? NULL : info->socket_context;
}

void deadlineHeadIn(struct MHD_Connection *connection) {
  watched *w = entry(connection);
  if (w == NULL) return;
  pthread_mutex_lock(&deadline.lock);
  w->waiting = 0;
  pthread_mutex_unlock(&deadline.lock);
}

void deadlineCompleted(void *cls, struct MHD_Connection *connection, void **request,
                       enum MHD_RequestTerminationCode code) {
  watched *w = entry(connection);
  (void)cls;
  (void)request;
  (void)code;
  if (w == NULL) return;
  pthread_mutex_lock(&deadline.lock);
  w->waiting = 1;
  now(&w->since);
  pthread_mutex_unlock(&deadline.lock);
}
