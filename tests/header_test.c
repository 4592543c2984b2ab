/* The reader header on images made by hand, each copied into a heap block
   of exactly its length so that the sanitizers and valgrind catch any read
   past the end: well-formed images are read item by item, malformed ones
   stop with TREEPACK_BROKEN and stay there. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TREEPACK_OWN_IMAGE
#include "treepack.h"

static int failures = 0, passes = 0;

/* Reads `len` bytes of `bytes` with treepack_next_item and checks the kinds of the
   items read against `expect` ("F" file, "E" end pair, "D" done, "B" broken). */
static void check(const char *what, const unsigned char *bytes, size_t len, const char *expect) {
  unsigned char *copy = (unsigned char *)malloc(len ? len : 1);
  treepack_image img;
  treepack_file file;
  char got[64];
  size_t n = 0;
  int item;
  memcpy(copy, bytes, len);
  treepack_open(&img, copy, len);
  do {
    item = treepack_next_item(&img, &file);
    got[n++] = item == TREEPACK_FILE   ? 'F'
               : item == TREEPACK_END  ? 'E'
               : item == TREEPACK_DONE ? 'D'
                                       : 'B';
  } while ((item == TREEPACK_FILE || item == TREEPACK_END) && n < sizeof got - 2);
  /* Once over, it stays over. */
  if (treepack_next_item(&img, &file) != item) got[n++] = '!';
  got[n] = '\0';
  if (strcmp(got, expect) != 0) {
    printf("FAIL %s: read %s, expected %s\n", what, got, expect);
    ++failures;
  } else {
    ++passes;
  }
  free(copy);
}

/* Records one check's outcome. */
static void expect(int ok, const char *what) {
  if (ok) {
    ++passes;
  } else {
    printf("FAIL %s\n", what);
    ++failures;
  }
}

/* A hand-made image of the records named in `names` (contents: the name's
   first letter after the last "/", repeated), in a heap block of exactly
   its length; `*len` is set to that length. */
static unsigned char *image(const char *const *names, size_t count, size_t *len) {
  unsigned char *bytes = (unsigned char *)malloc(1024);
  size_t n = 0, i;
  for (i = 0; i < count; ++i) {
    size_t l = strlen(names[i]);
    bytes[n++] = 0xFA;
    bytes[n++] = 0xF3;
    memcpy(bytes + n, names[i], l + 1);
    n += l + 1;
    bytes[n++] = 0;
    bytes[n++] = 0;
    bytes[n++] = 0;
    bytes[n++] = (unsigned char)(i + 1);
    memset(bytes + n, 'a' + (int)i, i + 1);
    n += i + 1;
  }
  memset(bytes + n, 0, 4);
  n += 4;
  *len = n;
  return (unsigned char *)realloc(bytes, n);
}

/* Serving: which record answers a request, its type and its cache tag. */
static void serving(void) {
  static const char *const names[] = {"/index.html",  "/app.js",         "/app.js.gz",
                                      "/only.css.gz", "/dir/index.html", "/dir/index.html.gz"};
  static const struct {
    const char *path;
    int gzip;
    const char *name; /* what is sent, or NULL for nothing */
    int encoding;
  } lookups[] = {
      {"/index.html", 1, "/index.html", TREEPACK_PLAIN},
      {"/", 0, "/index.html", TREEPACK_PLAIN},
      {"/app.js", 1, "/app.js.gz", TREEPACK_GZIP},
      {"/app.js", 0, "/app.js", TREEPACK_PLAIN},
      {"/only.css", 0, "/only.css.gz", TREEPACK_GZIP}, /* to be inflated */
      {"/dir/", 1, "/dir/index.html.gz", TREEPACK_GZIP},
      {"/dir/", 0, "/dir/index.html", TREEPACK_PLAIN},
      {"/dir", 1, NULL, 0},
      {"/missing.html", 1, NULL, 0},
      {"", 1, NULL, 0},
      {"/app.js.gz", 0, "/app.js.gz", TREEPACK_PLAIN},
  };
  static const struct {
    const char *path, *type;
  } types[] = {
      {"/a.html", "text/html; charset=utf-8"},
      {"/A.HTML", "text/html; charset=utf-8"},
      {"/", "text/html; charset=utf-8"},
      {"/s.css", "text/css; charset=utf-8"},
      {"/m.js", "text/javascript; charset=utf-8"},
      {"/m.mjs", "text/javascript; charset=utf-8"},
      {"/d.json", "application/json"},
      {"/i.svg", "image/svg+xml"},
      {"/i.png", "image/png"},
      {"/i.JPG", "image/jpeg"},
      {"/i.gif", "image/gif"},
      {"/i.webp", "image/webp"},
      {"/favicon.ico", "image/x-icon"},
      {"/f.woff", "font/woff"},
      {"/f.woff2", "font/woff2"},
      {"/w.wasm", "application/wasm"},
      {"/r.txt", "text/plain; charset=utf-8"},
      {"/m.js.map", "application/json"},
      {"/noext", "application/octet-stream"},
      {"/dir.d/noext", "application/octet-stream"},
      {"/x.htmlx", "application/octet-stream"},
      {"/x.", "application/octet-stream"},
  };
  size_t len, i, cut;
  unsigned char *img = image(names, sizeof names / sizeof names[0], &len);
  treepack_file file, other;
  int encoding;
  char tag[TREEPACK_ETAG_SIZE], tag2[TREEPACK_ETAG_SIZE];
  char what[128];
  for (i = 0; i < sizeof lookups / sizeof lookups[0]; ++i) {
    int found = treepack_lookup(img, len, lookups[i].path, lookups[i].gzip, &file, &encoding);
    sprintf(what, "lookup %s (gzip %d)", lookups[i].path, lookups[i].gzip);
    if (lookups[i].name == NULL)
      expect(!found, what);
    else
      expect(found && strcmp(file.name, lookups[i].name) == 0 && encoding == lookups[i].encoding,
             what);
  }
  for (i = 0; i < sizeof types / sizeof types[0]; ++i) {
    sprintf(what, "content type of %s", types[i].path);
    expect(strcmp(treepack_content_type(types[i].path), types[i].type) == 0, what);
  }
  /* Tags: 16 hex digits in quotes, the same for the same bytes, different
     for different bytes. */
  treepack_find(img, len, "/app.js", &file);
  treepack_etag(&file, tag);
  expect(strlen(tag) == 18 && tag[0] == '"' && tag[17] == '"', "tag shape");
  other = file;
  treepack_etag(&other, tag2);
  expect(strcmp(tag, tag2) == 0, "tag stable");
  treepack_find(img, len, "/app.js.gz", &other);
  treepack_etag(&other, tag2);
  expect(strcmp(tag, tag2) != 0, "tags differ");
  /* Every cut of the image: lookups never read past its end (the heap
     block is exactly as long as the cut), and find nothing past the cut. */
  for (cut = 0; cut < len; ++cut) {
    unsigned char *part = (unsigned char *)malloc(cut ? cut : 1);
    memcpy(part, img, cut);
    for (i = 0; i < sizeof lookups / sizeof lookups[0]; ++i) {
      if (treepack_lookup(part, cut, lookups[i].path, lookups[i].gzip, &file, &encoding) &&
          (file.data < part || file.data + file.size > part + cut)) {
        sprintf(what, "lookup %s in an image cut at %lu", lookups[i].path, (unsigned long)cut);
        expect(0, what);
      }
    }
    free(part);
  }
  free(img);
}

int main(void) {
  static const unsigned char empty_root[] = {0, 0, 0, 0};
  static const unsigned char closing_only[] = {0, 0};
  static const unsigned char one_file[] = {0xFA, 0xF3, '/', 'a', 0, 0, 0, 0,
                                           3,    'x',  'y', 'z', 0, 0, 0, 0};
  static const unsigned char nested[] = {0xFA, 0xF3, 'b', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  static const unsigned char bad_magic[] = {0xFA, 0xF4, 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0};
  static const unsigned char no_nul[] = {0xFA, 0xF3, 'a', 'b', 'c'};
  static const unsigned char short_size[] = {0xFA, 0xF3, 'a', 0, 0, 0};
  static const unsigned char huge_size[] = {0xFA, 0xF3, 'a', 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 0, 0};
  static const unsigned char size_eats_closing[] = {0xFA, 0xF3, 'a', 0, 0, 0, 0, 4, 1, 2, 3, 0, 0};
  static const unsigned char odd_tail[] = {0, 0, 0};
  treepack_file file;
  treepack_image img;

  check("empty root", empty_root, sizeof empty_root, "ED");
  check("closing pair only", closing_only, sizeof closing_only, "D");
  check("no bytes at all", closing_only, 0, "B");
  check("one file", one_file, sizeof one_file, "FED");
  check("empty file in a subdirectory", nested, sizeof nested, "FEED");
  check("wrong magic", bad_magic, sizeof bad_magic, "B");
  check("name without its zero byte", no_nul, sizeof no_nul, "B");
  check("size cut off", short_size, sizeof short_size, "B");
  check("size beyond the array", huge_size, sizeof huge_size, "B");
  check("contents running into the closing pair", size_eats_closing, sizeof size_eats_closing, "B");
  check("odd byte at the end", odd_tail, sizeof odd_tail, "EB");
  check("image cut inside a record", one_file, 10, "B");

  /* The fields of a record, and finding by name. */
  if (!treepack_find(one_file, sizeof one_file, "/a", &file) || file.size != 3 ||
      memcmp(file.data, "xyz", 3) != 0) {
    printf("FAIL treepack_find /a\n");
    ++failures;
  } else {
    ++passes;
  }
  if (treepack_find(one_file, sizeof one_file, "/b", &file) ||
      treepack_find(bad_magic, sizeof bad_magic, "a", &file)) {
    printf("FAIL treepack_find of a missing name\n");
    ++failures;
  } else {
    ++passes;
  }
  treepack_open(&img, nested, sizeof nested);
  if (treepack_next_file(&img, &file) != TREEPACK_FILE || strcmp(file.name, "b") != 0 ||
      file.size != 0 || treepack_next_file(&img, &file) != TREEPACK_DONE) {
    printf("FAIL treepack_next_file passes over end pairs\n");
    ++failures;
  } else {
    ++passes;
  }
  serving();
  printf("%d passed, %d failed\n", passes, failures);
  return failures == 0 ? 0 : 1;
}
