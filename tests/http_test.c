/* The HTTP rules of the serving header, by tables of cases: request targets,
   navigations, ranges and If-Range, content types, Accept-Encoding,
   If-None-Match and Cache-Control; and the example of doc/reader.md, a
   target decoded then looked up in an image made by hand. */
#define TREEPACK_OWN_IMAGE
#include "checks.h"
#include "treepack_serve.h"

/* Request targets: the stored name, or the refusal. */
static void targets(void) {
  static const struct {
    const char *target;
    int status;       /* 0, 400 or 414 */
    const char *path; /* on success */
  } cases[] = {
      {"/", 0, "/"},
      {"/index.html", 0, "/index.html"},
      {"/index.html?v=2", 0, "/index.html"},
      {"/my%20file.html?v=2#x", 0, "/my file.html"},
      {"/app.js#top", 0, "/app.js"},
      {"/a#b?c", 0, "/a"},
      {"/caf%C3%A9.html", 0, "/caf\xc3\xa9.html"},
      {"/caf%c3%a9.html", 0, "/caf\xc3\xa9.html"},
      {"/caf\xc3\xa9.html", 0, "/caf\xc3\xa9.html"}, /* raw UTF-8 as it is */
      {"/a..b.txt", 0, "/a..b.txt"},
      {"/...", 0, "/..."},
      {"/.well-known/x", 0, "/.well-known/x"},
      {"/dir/", 0, "/dir/"},
      {"/a%3Fb", 0, "/a?b"},
      {"/a%25b", 0, "/a%b"},
      {"/a%0Ab", 0, "/a\nb"},      /* a decoded control byte is a name's byte */
      {"/q?a=%zz&b=%00", 0, "/q"}, /* the query is not decoded */
      {"/?", 0, "/"},
      {"/a+b", 0, "/a+b"},
      {"", 400, NULL},
      {"index.html", 400, NULL},
      {"*", 400, NULL},
      {"http://host/index.html", 400, NULL}, /* absolute-form is not served */
      {"/a%00b", 400, NULL},
      {"/a\x01", 400, NULL},
      {"/a\x1f", 400, NULL},
      {"/a\x7f", 400, NULL},
      {"/a\tb", 400, NULL},
      {"/a?q=\x01", 400, NULL},
      {"/a#\x7f", 400, NULL},
      {"/.", 400, NULL},
      {"/..", 400, NULL},
      {"/./a", 400, NULL},
      {"/a/../b", 400, NULL},
      {"/a/..", 400, NULL},
      {"/a/.", 400, NULL},
      {"/a/./", 400, NULL},
      {"/%2E%2E/etc/passwd", 400, NULL},
      {"/%2e%2e", 400, NULL},
      {"/.%2E/x", 400, NULL},
      {"/%2E", 400, NULL},
      {"/a/..?x", 400, NULL},
      {"/a%2Fb", 400, NULL},
      {"/a%2fb", 400, NULL},
      {"/..%2F..%2Fetc", 400, NULL},
      {"/a%", 400, NULL},
      {"/a%4", 400, NULL},
      {"/a%g0", 400, NULL},
      {"/a%0g", 400, NULL},
  };
  char path[64], small[8], what[160];
  size_t i, length;
  const char *why;
  int status;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    sprintf(what, "target %.100s", cases[i].target);
    length = 99;
    why = "unset";
    status = treepack_target_path(cases[i].target, path, sizeof path, &length, &why);
    if (cases[i].status == 0)
      expect(status == 0 && why == NULL && strcmp(path, cases[i].path) == 0 &&
                 length == strlen(cases[i].path),
             what);
    else
      expect(status == cases[i].status && why != NULL && why[0] != '\0' && length == 0 &&
                 path[0] == '\0',
             what);
  }
  /* The buffer: a name that fits exactly with its zero byte, one byte more
     is 414, and a 400 anywhere wins over a 414. */
  expect(treepack_target_path("/abcdef", small, sizeof small, &length, &why) == 0 &&
             strcmp(small, "/abcdef") == 0 && length == 7,
         "a name that fills the buffer");
  expect(treepack_target_path("/abcdefg", small, sizeof small, &length, &why) == 414 &&
             small[0] == '\0' && why != NULL,
         "a name one byte too long");
  expect(treepack_target_path("/%61%62%63%64%65%66", small, sizeof small, &length, &why) == 0 &&
             strcmp(small, "/abcdef") == 0,
         "the decoded length is what counts");
  expect(treepack_target_path("/abcdefgh/..", small, sizeof small, &length, &why) == 400,
         "a refusal past the buffer's end");
  expect(treepack_target_path("/abcdefgh?query-not-counted", small, sizeof small, &length, &why) ==
             414,
         "414 with a query");
  expect(treepack_target_path("/abcdef?much-longer-query", small, sizeof small, &length, &why) == 0,
         "the query takes no room");
  expect(treepack_target_path("/", NULL, 0, &length, &why) == 414, "a buffer of no bytes");
  expect(treepack_target_path("/a", path, sizeof path, NULL, NULL) == 0 &&
             treepack_target_path("/..", path, sizeof path, NULL, NULL) == 400,
         "length and why not wanted");
  expect(treepack_target_path(NULL, path, sizeof path, &length, &why) == 400, "no target at all");
}

/* Which misses are navigations. */
static void navigations(void) {
  static const struct {
    const char *path, *mode;
    int navigation;
  } cases[] = {
      {"/settings/wifi", NULL, 1},
      {"/settings/", NULL, 1},
      {"/", NULL, 1},
      {"/v1.2/settings", NULL, 1}, /* a dot in a folder's name only */
      {"/assets/gone-1234abcd.js", NULL, 0},
      {"/favicon.ico", NULL, 0},
      {"/settings/wifi", "navigate", 1},
      {"/settings/wifi", "NaviGate", 1},
      {"/settings/wifi", " navigate ", 1},
      {"/report.pdf", "navigate", 1}, /* the header says so */
      {"/settings/wifi", "cors", 0},  /* present and not "navigate" */
      {"/settings/wifi", "no-cors", 0},
      {"/settings/wifi", "", 0},
      {"/settings/wifi", "navigatex", 0},
      {"/settings/wifi", "navigat", 0},
      {"/assets/gone-1234abcd.js", "same-origin", 0},
      {NULL, NULL, 0},
  };
  char what[160];
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    sprintf(what, "navigation %s (Sec-Fetch-Mode: %s)", cases[i].path ? cases[i].path : "(null)",
            cases[i].mode ? cases[i].mode : "(none)");
    expect(treepack_is_navigation(cases[i].path, cases[i].mode) == cases[i].navigation, what);
  }
}

/* Byte ranges of a representation, and If-Range. */
static void ranges(void) {
  static const struct {
    const char *range;
    unsigned long length;
    int answer;
    unsigned long first, last;
  } cases[] = {
      {NULL, 100, TREEPACK_RANGE_WHOLE, 0, 0},
      {"bytes=0-0", 100, TREEPACK_RANGE_PART, 0, 0},
      {"bytes=0-99", 100, TREEPACK_RANGE_PART, 0, 99},
      {"bytes=0-", 100, TREEPACK_RANGE_PART, 0, 99}, /* what a media element sends first */
      {"bytes=10-19", 100, TREEPACK_RANGE_PART, 10, 19},
      {"bytes=10-1000", 100, TREEPACK_RANGE_PART, 10, 99},
      {"bytes=99-", 100, TREEPACK_RANGE_PART, 99, 99},
      {"bytes=-1", 100, TREEPACK_RANGE_PART, 99, 99},
      {"bytes=-10", 100, TREEPACK_RANGE_PART, 90, 99},
      {"bytes=-100", 100, TREEPACK_RANGE_PART, 0, 99},
      {"bytes=-1000", 100, TREEPACK_RANGE_PART, 0, 99},
      {"BYTES=1-2", 100, TREEPACK_RANGE_PART, 1, 2},
      {"  bytes=1-2  ", 100, TREEPACK_RANGE_PART, 1, 2},
      {"bytes=,1-2", 100, TREEPACK_RANGE_PART, 1, 2},
      {"bytes=1-2 ,", 100, TREEPACK_RANGE_PART, 1, 2},
      {"bytes=1-2, ,", 100, TREEPACK_RANGE_PART, 1, 2},
      {"bytes=0-4294967295", 100, TREEPACK_RANGE_PART, 0, 99},
      {"bytes=100-", 100, TREEPACK_RANGE_UNSATISFIABLE, 0, 0},
      {"bytes=100-200", 100, TREEPACK_RANGE_UNSATISFIABLE, 0, 0},
      {"bytes=4294967295-", 100, TREEPACK_RANGE_UNSATISFIABLE, 0, 0},
      {"bytes=-0", 100, TREEPACK_RANGE_UNSATISFIABLE, 0, 0},
      {"bytes=0-", 0, TREEPACK_RANGE_UNSATISFIABLE, 0, 0},
      {"bytes=0-0", 0, TREEPACK_RANGE_UNSATISFIABLE, 0, 0},
      {"bytes=-0", 0, TREEPACK_RANGE_UNSATISFIABLE, 0, 0},
      {"bytes=-5", 0, TREEPACK_RANGE_WHOLE, 0, 0}, /* satisfiable, but selects no byte */
      {"bytes=0-1,5-6", 100, TREEPACK_RANGE_WHOLE, 0, 0},
      {"bytes=0-1, 200-300", 100, TREEPACK_RANGE_WHOLE, 0, 0},
      {"bytes=5-4", 100, TREEPACK_RANGE_WHOLE, 0, 0},
      {"bytes=", 100, TREEPACK_RANGE_WHOLE, 0, 0},
      {"bytes=,", 100, TREEPACK_RANGE_WHOLE, 0, 0},
      {"bytes", 100, TREEPACK_RANGE_WHOLE, 0, 0},
      {"bytes=-", 100, TREEPACK_RANGE_WHOLE, 0, 0},
      {"bytes=a-b", 100, TREEPACK_RANGE_WHOLE, 0, 0},
      {"bytes=1", 100, TREEPACK_RANGE_WHOLE, 0, 0},
      {"bytes=1-2x", 100, TREEPACK_RANGE_WHOLE, 0, 0},
      {"bytes=1-2 3", 100, TREEPACK_RANGE_WHOLE, 0, 0},
      {"bytes=+1-2", 100, TREEPACK_RANGE_WHOLE, 0, 0},
      {"bytes=--1", 100, TREEPACK_RANGE_WHOLE, 0, 0},
      {"bytes = 1-2", 100, TREEPACK_RANGE_WHOLE, 0, 0},
      {"bytes= 1-2", 100, TREEPACK_RANGE_WHOLE, 0, 0},
      {"bytes=1 -2", 100, TREEPACK_RANGE_WHOLE, 0, 0},
      {"bytes=1- 2", 100, TREEPACK_RANGE_WHOLE, 0, 0},
      {"bytes=99999999999999999999999-", 100, TREEPACK_RANGE_WHOLE, 0, 0}, /* overflows */
      {"bytes=0-99999999999999999999999", 100, TREEPACK_RANGE_WHOLE, 0, 0},
      {"bytes=-99999999999999999999999", 100, TREEPACK_RANGE_WHOLE, 0, 0},
      /* above 32 bits: the same answer where an unsigned long has 64 */
      {"bytes=0-4294967296", 100, TREEPACK_RANGE_WHOLE, 0, 0},
      {"bytes=4294967296-", 100, TREEPACK_RANGE_WHOLE, 0, 0},
      {"bytes=-4294967296", 100, TREEPACK_RANGE_WHOLE, 0, 0},
      {"bytes=0-18446744073709551615", 100, TREEPACK_RANGE_WHOLE, 0, 0},
      {"items=0-1", 100, TREEPACK_RANGE_WHOLE, 0, 0},
      {"bytesx=0-1", 100, TREEPACK_RANGE_WHOLE, 0, 0},
      {"byte=0-1", 100, TREEPACK_RANGE_WHOLE, 0, 0},
      {"", 100, TREEPACK_RANGE_WHOLE, 0, 0},
  };
  static const struct {
    const char *if_range;
    int matches;
  } conditions[] = {
      {NULL, 1},
      {"\"0123456789abcdef\"", 1},
      {" \"0123456789abcdef\" ", 1},
      {"W/\"0123456789abcdef\"", 0},
      {"\"0123456789abcdee\"", 0},
      {"\"0123456789abcdef\"x", 0},
      {"\"0123456789abcdef\", \"other\"", 0},
      {"\"0123456789abcde\"", 0},
      {"Thu, 24 Dec 2026 19:00:00 GMT", 0},
      {"", 0},
  };
  char what[160];
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    unsigned long first = 12345, last = 12345;
    int answer = treepack_range(cases[i].range, cases[i].length, &first, &last);
    sprintf(what, "Range: %s of %lu bytes", cases[i].range ? cases[i].range : "(none)",
            cases[i].length);
    if (cases[i].answer == TREEPACK_RANGE_PART)
      expect(answer == TREEPACK_RANGE_PART && first == cases[i].first && last == cases[i].last,
             what);
    else
      expect(answer == cases[i].answer && first == 12345 && last == 12345, what);
  }
  for (i = 0; i < sizeof conditions / sizeof conditions[0]; ++i) {
    sprintf(what, "If-Range: %s", conditions[i].if_range ? conditions[i].if_range : "(none)");
    expect(treepack_if_range_matches(conditions[i].if_range, "\"0123456789abcdef\"") ==
               conditions[i].matches,
           what);
  }
  expect(!treepack_if_range_matches("W/\"a\"", "W/\"a\""), "a weak tag is never strong");
}

/* Content types, by path and by extension. */
static void types(void) {
  static const struct {
    const char *path, *type;
  } cases[] = {
      {"/a.html", "text/html; charset=utf-8"},
      {"/A.HTML", "text/html; charset=utf-8"},
      {"/a.htm", "text/html; charset=utf-8"},
      {"/", "text/html; charset=utf-8"},
      {"/dir/", "text/html; charset=utf-8"},
      {"/a.xhtml", "application/xhtml+xml"},
      {"/s.css", "text/css; charset=utf-8"},
      {"/m.js", "text/javascript; charset=utf-8"},
      {"/m.mjs", "text/javascript; charset=utf-8"},
      {"/m.cjs", "text/javascript; charset=utf-8"},
      {"/d.json", "application/json"},
      {"/m.js.map", "application/json"},
      {"/d.jsonld", "application/ld+json"},
      {"/app.webmanifest", "application/manifest+json"},
      {"/d.xml", "application/xml"},
      {"/d.yaml", "application/yaml"},
      {"/d.yml", "application/yaml"},
      {"/d.csv", "text/csv; charset=utf-8"},
      {"/README.md", "text/markdown; charset=utf-8"},
      {"/r.txt", "text/plain; charset=utf-8"},
      {"/c.ics", "text/calendar; charset=utf-8"},
      {"/s.vtt", "text/vtt"},
      {"/w.wasm", "application/wasm"},
      {"/i.svg", "image/svg+xml"},
      {"/i.png", "image/png"},
      {"/i.apng", "image/apng"},
      {"/i.JPG", "image/jpeg"},
      {"/i.jpeg", "image/jpeg"},
      {"/i.gif", "image/gif"},
      {"/i.webp", "image/webp"},
      {"/i.avif", "image/avif"},
      {"/i.jxl", "image/jxl"},
      {"/i.bmp", "image/bmp"},
      {"/i.tif", "image/tiff"},
      {"/i.tiff", "image/tiff"},
      {"/favicon.ico", "image/x-icon"},
      {"/f.woff", "font/woff"},
      {"/f.woff2", "font/woff2"},
      {"/f.ttf", "font/ttf"},
      {"/f.otf", "font/otf"},
      {"/f.eot", "application/vnd.ms-fontobject"},
      {"/a.mp3", "audio/mpeg"},
      {"/a.ogg", "audio/ogg"},
      {"/a.oga", "audio/ogg"},
      {"/a.opus", "audio/ogg"},
      {"/a.wav", "audio/wav"},
      {"/a.weba", "audio/webm"},
      {"/a.m4a", "audio/mp4"},
      {"/a.flac", "audio/flac"},
      {"/a.aac", "audio/aac"},
      {"/v.ogv", "video/ogg"},
      {"/v.webm", "video/webm"},
      {"/v.mp4", "video/mp4"},
      {"/v.M4V", "video/mp4"},
      {"/d.pdf", "application/pdf"},
      {"/d.zip", "application/zip"},
      {"/d.tar.gz", "application/gzip"}, /* a gzip file sent as such */
      {"/noext", "application/octet-stream"},
      {"/dir.d/noext", "application/octet-stream"},
      {"/x.htmlx", "application/octet-stream"},
      {"/x.", "application/octet-stream"},
      {"/x.a", "application/octet-stream"},
      {"/x.zzz", "application/octet-stream"},
      {"/x.webmanifestx", "application/octet-stream"},
      {"/x.WEBMANIFEST", "application/manifest+json"},
      {"/x.j", "application/octet-stream"},
      {"/x.h", "application/octet-stream"},
      {"/x.jsx", "application/octet-stream"},
      {"/x.js_", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  char what[160];
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    sprintf(what, "content type of %s", cases[i].path);
    expect(strcmp(treepack_content_type(cases[i].path), cases[i].type) == 0, what);
  }
  expect(strcmp(treepack_content_type_of_extension("js", 2), "text/javascript; charset=utf-8") == 0,
         "extension js");
  expect(strcmp(treepack_content_type_of_extension("jsonld", 4), "application/json") == 0,
         "an extension is its length, not its zero byte");
  expect(strcmp(treepack_content_type_of_extension("Woff2", 5), "font/woff2") == 0,
         "extension Woff2");
  expect(treepack_content_type_of_extension("js", 0) == NULL, "an empty extension");
  expect(treepack_content_type_of_extension("", 0) == NULL, "an empty extension, as a string");
  expect(treepack_content_type_of_extension(NULL, 0) == NULL, "no extension");
  expect(treepack_content_type_of_extension(".js", 3) == NULL, "the dot is not the extension's");
  expect(treepack_content_type_of_extension("js\0x", 4) == NULL, "a zero byte inside");
  expect(treepack_content_type_of_extension("rs", 2) == NULL, "an extension it does not know");
}

/* Accept-Encoding, If-None-Match and the Cache-Control name rule. */
static void rules(void) {
  static const struct {
    const char *value;
    int gzip;
  } encodings[] = {
      {NULL, 0},
      {"", 0},
      {"gzip", 1},
      {"GZIP", 1},
      {"x-gzip", 1},
      {"gzipfoo", 0},
      {"foogzip", 0},
      {"deflate, gzip", 1},
      {"deflate,gzip;q=0.5", 1},
      {"gzip;q=0", 0},
      {"gzip; q=0.000", 0},
      {"gzip;Q=0.001", 1},
      {"gzip;q=0.001", 1},
      {"gzip;q=1.0", 1},
      {"gzip;q=1.000", 1},
      {"gzip;q=1", 1},
      {"gzip;q=1.", 1},
      {"gzip;q=0.", 0},
      {"gzip;q=bad", 0},
      {"gzip;q=1.001", 0}, /* above 1: malformed */
      {"gzip;q=1.5", 0},
      {"gzip;q=2", 0},
      {"gzip;q=0.1234", 0}, /* four decimals */
      {"gzip;q=1.0000", 0},
      {"gzip;q=", 0},
      {"gzip;q=-1", 0},
      {"gzip;q=.5", 0},
      {"*;q=1.001", 0},
      {"br;q=1.0, gzip;q=0.8, *;q=0.1", 1},
      {"*", 1},
      {"*;q=0", 0},
      {"gzip;q=0, *", 0},
      {"*, gzip;q=0", 0},
      {"identity", 0},
      {"  gzip  ", 1},
      {"deflate , gzip ; q=0.3", 1},
      {"br", 0},
  };
  static const struct {
    const char *value;
    int match;
  } matches[] = {
      {NULL, 0},
      {"", 0},
      {"*", 1},
      {" * ", 1},
      {"\"0123456789abcdef\"", 1},
      {"W/\"0123456789abcdef\"", 1},
      {"\"other\", W/\"0123456789abcdef\"", 1},
      {"\"other\" ,\"0123456789abcdef\" ", 1},
      {", ,\"0123456789abcdef\",", 1},
      {"\"0123456789abcdee\"", 0},
      {"0123456789abcdef", 0},
      {"\"0123456789abcdef", 0},
      {"\"0123456789abcdef\"x", 0}, /* a tag followed by garbage */
      {"\"0123456789abcdef\" x", 0},
      {"\"0123456789abcdef\"\"x\"", 0},
      {"\"0123456789abcdef\", x", 0}, /* a malformed field matches nothing */
      {"x, \"0123456789abcdef\"", 0},
      {"\"a b\", \"0123456789abcdef\"", 0}, /* a space inside a tag */
      {"*, \"0123456789abcdef\"", 0},
      {"w/\"0123456789abcdef\"", 0}, /* "W/" is case-sensitive */
      {"\"x\",\"y\",\"z\",\"w\",\"v\",\"u\",\"t\",\"s\",\"r\",\"q\",\"p\",\"o\",\"n\",\"m\",\"l\","
       "\"k\","
       "\"j\",\"i\",\"h\",\"g\",\"f\",\"e\",\"d\",\"c\",\"b\",\"a\",\"0123456789abcdef\"",
       1},
  };
  /* Real names as bundlers write them by default (the bundler named beside
     each), and names that must stay revalidated. */
  static const struct {
    const char *path, *value;
  } caching[] = {
      {"/app.3f2a9c1b.js", "public, max-age=31536000, immutable"},
      {"/main.cd54a69986890c0f0ba4.js", "public, max-age=31536000, immutable"}, /* webpack */
      {"/151cfcfa1bd74779aadb.png", "public, max-age=31536000, immutable"},     /* webpack asset */
      {"/dist/index.c2dc1f85.js", "public, max-age=31536000, immutable"},       /* Parcel */
      {"/dist/logo.4f32dfb3.svg", "public, max-age=31536000, immutable"},       /* Parcel */
      {"/static/js/main.3f2a9c1b.js", "public, max-age=31536000, immutable"}, /* Create React App */
      {"/static/js/787.3f2a9c1b.chunk.js", "public, max-age=31536000, immutable"},
      {"/static/css/main.073c9b0a.css", "public, max-age=31536000, immutable"},
      {"/js/chunk-vendors.5c3a8e1f.js", "public, max-age=31536000, immutable"}, /* Vue CLI */
      {"/static/js/index.8f2b1c3d.js", "public, max-age=31536000, immutable"},  /* Rsbuild */
      {"/assets/index.3F2A9C1B0D.css", "public, max-age=31536000, immutable"},
      {"/assets/index-Dviqz-Xs.css", "no-cache"},   /* Vite: "[name]-[hash]", base64url */
      {"/assets/wifi-BwlEOz2h.js", "no-cache"},     /* Vite */
      {"/assets/index-3F2A9C1B0D.css", "no-cache"}, /* a dash cannot be told from a name's */
      {"/chunk-5WRI5ZAA.js", "no-cache"},           /* esbuild: "[name]-[hash]" */
      {"/framework-2c79e2a64abdb08b.js", "no-cache"},
      {"/my-component.js", "no-cache"},
      {"/chunk-vendors.js", "no-cache"},
      {"/v1.2.3.js", "no-cache"},
      {"/jquery-3.7.1.min.js", "no-cache"},
      {"/deadbeef.txt", "no-cache"},
      {"/app.deadbeef.js", "no-cache"},         /* a word, not a hash */
      {"/report.20240101.pdf", "no-cache"},     /* a date, not a hash */
      {"/app.3F2a9c1b.js", "no-cache"},         /* mixed case */
      {"/3f2a9c1b0d4e5f6a7b8.png", "no-cache"}, /* 19 hex digits alone */
      {"/151cfcfa1bd74779aadb.png.map", "no-cache"},
      {"/app.3f2a9c1.js", "no-cache"},
      {"/app.3f2a9c1g.js", "no-cache"},
      {"/3f2a9c1b.js", "no-cache"},
      {"/.3f2a9c1b.js", "no-cache"},
      {"/app.js.3f2a9c1b", "no-cache"},
      {"/index.html", "no-cache"},
      {"/", "no-cache"},
      {"", "no-cache"},
      {"/v.3f2a9c1b.d/app.js", "no-cache"},
  };
  char what[256];
  size_t i;
  for (i = 0; i < sizeof encodings / sizeof encodings[0]; ++i) {
    sprintf(what, "Accept-Encoding: %s", encodings[i].value ? encodings[i].value : "(none)");
    expect(treepack_accepts_gzip(encodings[i].value) == encodings[i].gzip, what);
  }
  for (i = 0; i < sizeof matches / sizeof matches[0]; ++i) {
    sprintf(what, "If-None-Match: %.200s", matches[i].value ? matches[i].value : "(none)");
    expect(treepack_etag_matches(matches[i].value, "\"0123456789abcdef\"") == matches[i].match,
           what);
  }
  for (i = 0; i < sizeof caching / sizeof caching[0]; ++i) {
    sprintf(what, "Cache-Control of %s", caching[i].path);
    expect(strcmp(treepack_cache_control(caching[i].path), caching[i].value) == 0, what);
  }
}

/* The example of doc/reader.md, "Which path each function takes": the
   request target decoded, then looked up. */
static int answer(const unsigned char *image, size_t size, const char *target) {
  /* doc/reader.md: from here */
  char path[256];
  size_t length;
  const char *why;
  treepack_file file;
  int encoding;
  int status = treepack_target_path(target, path, sizeof path, &length, &why);
  if (status != 0) {
    printf("%d %s\n", status, why); /* 400 or 414, with its reason */
    return status;
  }
  if (!treepack_lookup(image, size, path, 1, &file, &encoding)) return 404;
  printf("200 %s, %s\n", treepack_content_type(path), treepack_cache_control(path));
  /* doc/reader.md: to here */
  return 200;
}

static void example(void) {
  static const char *const names[] = {"/index.html", "/my file.html", "/caf\xc3\xa9.html"};
  size_t len;
  unsigned char *img = image(names, sizeof names / sizeof names[0], &len);
  expect(answer(img, len, "/my%20file.html?v=2") == 200, "the example: an escaped name");
  expect(answer(img, len, "/caf%C3%A9.html") == 200, "the example: a UTF-8 name");
  expect(answer(img, len, "/?v=1") == 200, "the example: the folder's page");
  expect(answer(img, len, "/%2E%2E/x") == 400, "the example: a refusal");
  expect(answer(img, len, "/nothing") == 404, "the example: a miss");
  free(img);
}

int main(void) {
  targets();
  navigations();
  ranges();
  types();
  rules();
  example();
  printf("%d passed, %d failed\n", passes, failures);
  return failures == 0 ? 0 : 1;
}
