/* The site the server answers from, and its replacement while it runs. A
   site is the arrays compiled into the server, or a partition file
   (`server --image <file>`, written by treepack --binary) opened by
   treepack_site_open over a source that reads the file with pread: the
   check at open reads it once, and answers read only what they send. Every
   answer holds a reference to the site it started with, so when the file is
   replaced (the tool replaces it by rename), the next requests get the new
   one while the answers in flight finish from the old one, whose file stays
   open until its last answer. A new file that does not check is refused with
   a log line, once, and the old one is served on. */
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server.h"

/* The site served and the file refused last, written under both locks
   and read under `lock` (or under `reloading`, which every writer holds);
   `reloading` is held by the one thread that opens a new file. */
static struct {
  pthread_mutex_t lock, reloading;
  server_site *current;
  const char *path; /* NULL: the compiled-in arrays, never replaced */
  struct stat refused;
  unsigned long serials; /* the last site's serial number */
} sites = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, NULL, NULL, {0}, 0};

/* The source's read: `length` bytes at `offset` of the file. */
static int readFile(void *context, unsigned long offset, void *buffer, size_t length) {
  const server_site *site = context;
  size_t done = 0;
  while (done < length) {
    ssize_t n = pread(site->fd, (char *)buffer + done, length - done, (off_t)(offset + done));
    if (n <= 0) return 0;
    done += (size_t)n;
  }
  return 1;
}

/* Opens the partition file `fd` (whose status is `st`) as a new site, or
   NULL with the reason in `why`. The site owns the descriptor. */
static server_site *openFile(int fd, const struct stat *st, char *why, size_t size) {
  server_site *site = calloc(1, sizeof *site);
  if (site == NULL) {
    snprintf(why, size, "out of memory");
    close(fd);
    return NULL;
  }
  site->fd = fd;
  site->file = *st;
  site->source.context = site;
  site->source.size = (unsigned long)st->st_size;
  site->source.read = readFile;
  if (!treepack_site_open(&site->site, &site->source, 1)) {
    snprintf(why, size, "%s", treepack_site_error(&site->site));
    close(fd);
    free(site);
    return NULL;
  }
  site->site.inflates = 1; /* body.c inflates a ".gz" record for a client that takes no gzip */
  site->references = 1;    /* the server's own, while it is current */
  site->serial = ++sites.serials;
  return site;
}

static int same(const struct stat *a, const struct stat *b) {
  return a->st_dev == b->st_dev && a->st_ino == b->st_ino && a->st_size == b->st_size &&
         a->st_mtim.tv_sec == b->st_mtim.tv_sec && a->st_mtim.tv_nsec == b->st_mtim.tv_nsec;
}

void siteRelease(server_site *site) {
  int last;
  if (site == NULL) return;
  pthread_mutex_lock(&sites.lock);
  last = --site->references == 0;
  pthread_mutex_unlock(&sites.lock);
  if (last) {
    close(site->fd);
    free(site);
  }
}

/* Opens the file again if it is another than the one served and the one
   refused last. */
static void reload(void) {
  struct stat st;
  server_site *site, *old;
  char why[TREEPACK_SITE_ERROR_SIZE];
  int fd;
  if (pthread_mutex_trylock(&sites.reloading) != 0) return; /* another thread is at it */
  fd = open(sites.path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0 && fstat(fd, &st) == 0 && !same(&st, &sites.current->file) &&
      !same(&st, &sites.refused)) {
    site = openFile(fd, &st, why, sizeof why);
    if (site == NULL) {
      pthread_mutex_lock(&sites.lock);
      sites.refused = st;
      pthread_mutex_unlock(&sites.lock);
      printf("refused: %s: %s; still serving generation %lu\n", sites.path, why,
             sites.current->site.generation);
    } else {
      pthread_mutex_lock(&sites.lock);
      old = sites.current;
      sites.current = site;
      pthread_mutex_unlock(&sites.lock);
      printf("image: %s, generation %lu, replaces generation %lu\n", sites.path,
             site->site.generation, old->site.generation);
      siteRelease(old);
    }
  } else if (fd >= 0) {
    close(fd);
  }
  pthread_mutex_unlock(&sites.reloading);
}

server_site *siteAcquire(void) {
  server_site *site;
  struct stat st;
  if (sites.path != NULL && stat(sites.path, &st) == 0) {
    /* The site served and the file refused are compared under the lock:
       another thread may be replacing them (and letting the old site go). */
    int changed;
    pthread_mutex_lock(&sites.lock);
    changed = !same(&st, &sites.current->file) && !same(&st, &sites.refused);
    pthread_mutex_unlock(&sites.lock);
    if (changed) reload();
  }
  pthread_mutex_lock(&sites.lock);
  site = sites.current;
  site->references++;
  pthread_mutex_unlock(&sites.lock);
  return site;
}

int siteStartMemory(const unsigned char *image, size_t size, const unsigned char *index,
                    size_t index_size) {
  static server_site compiled;
  compiled.fd = -1;
  compiled.references = 1; /* never let go */
  compiled.serial = ++sites.serials;
  treepack_site_open_memory(&compiled.site, image, size, index, index_size);
  compiled.site.inflates = 1;
  if (treepack_site_error(&compiled.site)[0] != '\0')
    fprintf(stderr, "server: %s\n", treepack_site_error(&compiled.site));
  sites.current = &compiled;
  return compiled.site.opened;
}

int siteStartFile(const char *path) {
  struct stat st;
  char why[TREEPACK_SITE_ERROR_SIZE] = "it cannot be opened";
  server_site *site = NULL;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0 && fstat(fd, &st) == 0)
    site = openFile(fd, &st, why, sizeof why);
  else if (fd >= 0)
    close(fd);
  if (site == NULL) {
    fprintf(stderr, "server: %s: %s\n", path, why);
    return 0;
  }
  sites.path = path;
  sites.current = site;
  printf("image: %s, generation %lu\n", path, site->site.generation);
  return 1;
}
