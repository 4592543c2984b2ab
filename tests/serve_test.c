/* The serving header on images made by hand, each in a heap block of
   exactly its length: which record answers a request, its content type and
   its cache tag; lookups never read past the image, however it is cut. */
#define TREEPACK_OWN_IMAGE
#include "checks.h"
#include "treepack_serve.h"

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

/* The response head of every kind of request. */
static void heads(void) {
  static const char *const names[] = {"/index.html", "/app.3f2a9c1b.js", "/app.3f2a9c1b.js.gz",
                                      "/only.css.gz"};
  size_t len;
  unsigned char *img = image(names, sizeof names / sizeof names[0], &len);
  treepack_head head;
  char tag[TREEPACK_HEAD_ETAG_SIZE];
  treepack_respond(img, len, NULL, 0, "/index.html", "gzip", NULL, &head);
  expect(head.status == 200 && head.content_length == 1 && head.content_encoding == NULL &&
             strcmp(head.content_type, "text/html; charset=utf-8") == 0 &&
             strcmp(head.cache_control, "no-cache") == 0 && head.etag[0] == '"' && !head.inflate,
         "head of a plain file");
  strcpy(tag, head.etag);
  treepack_respond(img, len, NULL, 0, "/index.html", NULL, tag, &head);
  expect(head.status == 304 && strcmp(head.etag, tag) == 0 && head.vary != NULL, "304 on its tag");
  treepack_respond(img, len, NULL, 0, "/app.3f2a9c1b.js", "gzip", NULL, &head);
  expect(head.status == 200 && head.content_encoding != NULL && head.content_length == 3 &&
             strcmp(head.cache_control, "public, max-age=31536000, immutable") == 0,
         "head of a .gz sibling");
  /* The .gz record alone, for a client without gzip: inflated, with the
     size its stream claims (here the record's last four bytes) and its own tag. */
  treepack_respond(img, len, NULL, 0, "/only.css", "br", NULL, &head);
  expect(head.status == 200 && head.inflate && head.content_encoding == NULL &&
             strstr(head.etag, "-inflated\"") != NULL,
         "head of a .gz record to be inflated");
  treepack_respond(img, len, NULL, 0, "/missing", "gzip", "*", &head);
  expect(head.status == 404 && head.content_length == strlen(head.text) && head.etag[0] == '\0',
         "head of a missing file");
  free(img);
}

int main(void) {
  serving();
  heads();
  printf("%d passed, %d failed\n", passes, failures);
  return failures == 0 ? 0 : 1;
}
