/* The image the server answers from, and its replacement while it runs.
   A site is the arrays compiled into the server, or a partition file
   (`server --image <file>`, written by treepack --binary) read whole and
   checked: its head, lengths, digest and index. Every answer holds a
   reference to the site it started with, so when the file is replaced (the
   tool replaces it by rename), the next requests get the new one while the
   answers in flight finish from the old one, which is freed with its last
   reference. A new file that does not check is refused with a log line, once,
   and the old one is served on. */
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server.h"
#include "treepack_sha256.h"

/* The partition's layout (doc/format.md): a head of 32 bytes, the image,
   the index, each padded to 4 bytes, then the SHA-256 of all before it. */
enum { kHead = 32, kVersion = 1 };

/* The file served, the site it gave and the one file refused last, under
   `lock`; `reloading` is held by the one thread that reads a new file. */
static struct {
  pthread_mutex_t lock, reloading;
  server_site *current;
  const char *path; /* NULL: the compiled-in arrays, never replaced */
  struct stat refused;
} sites = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, NULL, NULL, {0}};

static unsigned long be32(const unsigned char *p) {
  return (unsigned long)p[0] << 24 | (unsigned long)p[1] << 16 | (unsigned long)p[2] << 8 | p[3];
}

static size_t up4(size_t n) {
  return (n + 3) & ~(size_t)3;
}

/* Why the `size` bytes at `b` are not a partition image, or NULL; then
   `site` points into them. */
static const char *check(const unsigned char *b, size_t size, server_site *site) {
  unsigned char digest[TREEPACK_SHA256_SIZE];
  treepack_sha256 sha;
  size_t image, index, at_index, at_digest;
  if (size < kHead + TREEPACK_SHA256_SIZE || memcmp(b, "TPPT", 4) != 0)
    return "not a partition image (no TPPT head)";
  if ((b[4] << 8 | b[5]) != kVersion) return "a format version this server does not read";
  if (be32(b + 12) != kHead) return "a head of another length";
  image = be32(b + 16);
  index = be32(b + 20);
  at_index = up4(kHead + image);
  at_digest = up4(at_index + index);
  if (image > size || index > size || at_digest + TREEPACK_SHA256_SIZE != size)
    return "its lengths do not add up to the file's";
  treepack_sha256_start(&sha);
  treepack_sha256_add(&sha, b, at_digest);
  treepack_sha256_finish(&sha, digest);
  if (memcmp(digest, b + at_digest, sizeof digest) != 0) return "the digest does not match";
  if (!treepack_index_check(b + kHead, image, b + at_index, index))
    return "the index does not fit the image";
  site->image.image = b + kHead;
  site->image.size = image;
  site->image.index = b + at_index;
  site->image.index_size = index;
  site->generation = be32(b + 8);
  return NULL;
}

/* Reads and checks the file at sites.path, opened as `fd`; a new site, or
   NULL with the reason in *why. */
static server_site *openFile(int fd, const struct stat *st, const char **why) {
  server_site *site = calloc(1, sizeof *site);
  unsigned char *bytes = st->st_size > 0 ? malloc((size_t)st->st_size) : NULL;
  size_t done = 0;
  *why = "out of memory";
  while (site != NULL && bytes != NULL && done < (size_t)st->st_size) {
    ssize_t n = pread(fd, bytes + done, (size_t)st->st_size - done, (off_t)done);
    if (n <= 0) {
      *why = n == 0 ? "the file ended early" : "it cannot be read";
      break;
    }
    done += (size_t)n;
  }
  if (site != NULL && bytes != NULL && done == (size_t)st->st_size &&
      (*why = check(bytes, done, site)) == NULL) {
    site->bytes = bytes;
    site->file = *st;
    site->references = 1; /* the server's own, while it is current */
    return site;
  }
  if (st->st_size == 0) *why = "the file is empty";
  free(bytes);
  free(site);
  return NULL;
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
    free(site->bytes);
    free(site);
  }
}

/* Opens the file again if it is another than the one served and the one
   refused last. */
static void reload(void) {
  struct stat st;
  server_site *site, *old;
  const char *why;
  int fd;
  if (pthread_mutex_trylock(&sites.reloading) != 0) return; /* another thread is at it */
  fd = open(sites.path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0 && fstat(fd, &st) == 0 && !same(&st, &sites.current->file) &&
      !same(&st, &sites.refused)) {
    site = openFile(fd, &st, &why);
    if (site == NULL) {
      sites.refused = st;
      printf("refused: %s: %s; still serving generation %lu\n", sites.path, why,
             sites.current->generation);
    } else {
      pthread_mutex_lock(&sites.lock);
      old = sites.current;
      sites.current = site;
      pthread_mutex_unlock(&sites.lock);
      printf("image: %s, generation %lu, %lu bytes of image, replaces generation %lu\n", sites.path,
             site->generation, (unsigned long)site->image.size, old->generation);
      siteRelease(old);
    }
  }
  if (fd >= 0) close(fd);
  pthread_mutex_unlock(&sites.reloading);
}

server_site *siteAcquire(void) {
  server_site *site;
  struct stat st;
  if (sites.path != NULL && stat(sites.path, &st) == 0 && !same(&st, &sites.current->file) &&
      !same(&st, &sites.refused))
    reload();
  pthread_mutex_lock(&sites.lock);
  site = sites.current;
  site->references++;
  pthread_mutex_unlock(&sites.lock);
  return site;
}

int siteStartMemory(const server_image *image) {
  static server_site compiled;
  compiled.image = *image;
  compiled.references = 1;
  sites.current = &compiled;
  return 1;
}

int siteStartFile(const char *path) {
  struct stat st;
  const char *why = "it cannot be opened";
  server_site *site = NULL;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0 && fstat(fd, &st) == 0) site = openFile(fd, &st, &why);
  if (fd >= 0) close(fd);
  if (site == NULL) {
    fprintf(stderr, "server: %s: %s\n", path, why);
    return 0;
  }
  sites.path = path;
  sites.current = site;
  printf("image: %s, generation %lu, %lu bytes of image\n", path, site->generation,
         (unsigned long)site->image.size);
  return 1;
}
