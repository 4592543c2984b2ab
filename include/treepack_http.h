/*
 * treepack_http.h - the HTTP rules a server of a packed image follows (RFC
 * 9110): the request target, navigations, ranges, content types,
 * Accept-Encoding, If-None-Match, If-Range and Cache-Control.
 *
 * Header-only, C89 and C++, no allocation.  Part of treepack_serve.h.
 *
 * Which form of path each function takes: treepack_target_path takes the
 * request target as the request line has it ("/my%20file.html?v=2") and
 * gives the decoded stored name ("/my file.html"); every other function here
 * that takes a path takes that decoded name, never the raw target.
 */
#ifndef TREEPACK_HTTP_H
#define TREEPACK_HTTP_H

#include "treepack_reader.h"

/* ---- Helpers ---- */

/* True if the character `c` is `lower` in either case. */
TREEPACK_INTERNAL_API int treepack_internal_is(char c, char lower) {
  return c == lower || (lower >= 'a' && lower <= 'z' && c == lower - 'a' + 'A');
}

/* Skips spaces and tabs. */
TREEPACK_INTERNAL_API const char *treepack_internal_skip(const char *p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

/* The value of the hex digit `c` (either case), or -1. */
TREEPACK_INTERNAL_API int treepack_internal_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* True for a control byte: below 0x20, or 0x7f. */
TREEPACK_INTERNAL_API int treepack_internal_control(char c) {
  unsigned char u = TREEPACK_INTERNAL_CAST(unsigned char, c);
  return u < 0x20 || u == 0x7f;
}

/* ---- The request target ---- */

/* Turns the request target `target` (origin-form, as the request line has
   it: "/my%20file.html?v=2#x") into the stored name to look up: the query
   ("?...") and the fragment ("#...") are dropped, and every %XX (hex digits
   in either case) is decoded to its byte, whatever it is, so UTF-8 names
   work ("/caf%C3%A9.html") and a name may hold any byte but "/" and the
   zero byte (a "%0A" is a newline in the name).  The name and its zero byte are written to
   `path`, `size` bytes long, and its length to *length.  Returns 0 on
   success (*why is then NULL).
   On failure returns the status to refuse the request with, sets *why to a
   short reason in words, *length to 0 and `path` (where size > 0) to "":
   - 400 for a target that does not begin with "/" (an absolute-form target,
     "http://host/path", is refused too: this serves origin-form only), a
     control byte anywhere in it (below 0x20, or 0x7f; a raw NUL ends the C
     string, so a caller that holds the target with its length refuses one
     before it calls this), a "%00", a "%" without two hex digits, a "%2F"
     (either case) inside a segment, or a segment that is "." or ".." once
     decoded ("%2E%2E" is ".." and is refused; "a..b.txt" and "..." are
     names, not segments);
   - 414 for a target whose decoded name does not fit `size` bytes with its
     zero byte (only where nothing above refuses it).
   `length` and `why` may be NULL where the caller does not want them. */
TREEPACK_INTERNAL_API int treepack_target_path(const char *target, char *path, size_t size,
                                               size_t *length, const char **why) {
  const char *p = target, *reason = TREEPACK_INTERNAL_NULL;
  size_t n = 0, segment = 0, dots = 0;
  int status = 0;
  if (length != TREEPACK_INTERNAL_NULL) *length = 0;
  if (size > 0) path[0] = '\0';
  if (p == TREEPACK_INTERNAL_NULL || *p != '/') {
    const char *q = p;
    if (q != TREEPACK_INTERNAL_NULL)
      while (*q != '\0' && *q != '/' && *q != ':') ++q;
    reason = q != TREEPACK_INTERNAL_NULL && q[0] == ':' && q[1] == '/' && q[2] == '/'
                 ? "an absolute-form target (scheme://host/path) is not served"
                 : "the target does not begin with \"/\"";
    if (why != TREEPACK_INTERNAL_NULL) *why = reason;
    return 400;
  }
  /* The common case first: the run of bytes that need no attention (no
     '%', '?', '#', control byte or segment that begins with '.') is
     copied as it is; the loop below goes on from the first that does. */
  {
    /* 1 for a byte that never needs attention: digits, letters, UTF-8 and
       the rest from "0" up but "?" and DEL, and "-" and "."; a "." after a
       "/" is never reached here, as the "/" before it stops the run. */
    /* clang-format off */
    static const unsigned char plain[256] = {
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0,
        1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0,
        1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
        1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
        1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
        1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0,
        1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
        1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
        1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
        1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
        1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
        1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
        1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
        1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1
    };
    /* clang-format on */
    const char *q = target;
    size_t run;
    for (;; ++q) {
      unsigned char u = TREEPACK_INTERNAL_CAST(unsigned char, *q);
      if (plain[u]) continue;
      if (u != '/' || q[1] == '.') break;
    }
    run = TREEPACK_INTERNAL_CAST(size_t, q - target);
    if (size > 0) memcpy(path, target, run < size ? run : size - 1);
    n = run;
    p = q;
    /* The segment so far begins with a byte other than '.', so it is never
       "." or "..": one byte of it stands for all. */
    segment = q == target || q[-1] == '/' ? 0 : 1;
  }
  for (;; ++p) {
    char c = *p;
    unsigned char u = TREEPACK_INTERNAL_CAST(unsigned char, c);
    if (u >= 0x30 && c != '?' && u != 0x7f) {
      ++segment; /* the common bytes first: digits, letters, UTF-8 */
    } else if (c == '/') {
      if (segment == dots && (dots == 1 || dots == 2)) {
        reason = "a \".\" or \"..\" segment";
        break;
      }
      segment = dots = 0;
    } else if (c == '\0' || c == '?' || c == '#') {
      break;
    } else if (treepack_internal_control(c)) {
      reason = "a control byte in the target";
      break;
    } else {
      if (c == '%') {
        int hi = treepack_internal_hex(p[1]), lo = hi < 0 ? -1 : treepack_internal_hex(p[2]);
        if (lo < 0) {
          reason = "a \"%\" without two hex digits";
          break;
        }
        c = TREEPACK_INTERNAL_CAST(char, hi * 16 + lo);
        p += 2;
        if (c == '\0') {
          reason = "a %00 in the target";
          break;
        }
        if (c == '/') {
          reason = "a %2F inside a segment";
          break;
        }
      }
      ++segment;
      if (c == '.') ++dots;
    }
    if (n + 1 < size) path[n] = c;
    ++n;
  }
  if (reason == TREEPACK_INTERNAL_NULL && segment == dots && (dots == 1 || dots == 2))
    reason = "a \".\" or \"..\" segment";
  /* The query and the fragment are not decoded, but a control byte in them
     still makes the request line malformed. */
  for (; reason == TREEPACK_INTERNAL_NULL && *p != '\0'; ++p)
    if (treepack_internal_control(*p)) reason = "a control byte in the target";
  if (reason != TREEPACK_INTERNAL_NULL) {
    status = 400;
  } else if (n >= size) {
    status = 414;
    reason = "the decoded path is longer than the buffer for it";
  }
  if (status != 0) {
    if (size > 0) path[0] = '\0';
    if (why != TREEPACK_INTERNAL_NULL) *why = reason;
    return status;
  }
  path[n] = '\0';
  if (length != TREEPACK_INTERNAL_NULL) *length = n;
  if (why != TREEPACK_INTERNAL_NULL) *why = TREEPACK_INTERNAL_NULL;
  return 0;
}

/* True (1) if a request that found nothing for the decoded path `path` is a
   navigation to a page, which a single-page app answers with its fallback
   page: the request carries Sec-Fetch-Mode `sec_fetch_mode` (NULL where it
   has none) equal to "navigate" (case-insensitive, spaces around ignored),
   or, where the header is absent, the last segment of `path` has no "."
   ("/settings/wifi", "/docs/").  0 otherwise: a miss that looks like a file
   ("/assets/gone-1234abcd.js") stays a 404, and a Sec-Fetch-Mode other than
   "navigate" is never a navigation, dot or none.  A NULL path without the
   header is 0. */
TREEPACK_INTERNAL_API int treepack_is_navigation(const char *path, const char *sec_fetch_mode) {
  const char *p;
  int dot = 0;
  if (sec_fetch_mode != TREEPACK_INTERNAL_NULL) {
    static const char navigate[] = "navigate";
    size_t i;
    p = treepack_internal_skip(sec_fetch_mode);
    for (i = 0; navigate[i] != '\0'; ++i)
      if (!treepack_internal_is(p[i], navigate[i])) return 0;
    return *treepack_internal_skip(p + i) == '\0';
  }
  if (path == TREEPACK_INTERNAL_NULL) return 0;
  for (p = path; *p != '\0'; ++p) {
    if (*p == '/') dot = 0;
    if (*p == '.') dot = 1;
  }
  return !dot;
}

/* ---- Ranges (RFC 9110 section 14) ---- */

/* What treepack_range found. */
#define TREEPACK_RANGE_WHOLE 0         /* send the whole representation, 200 */
#define TREEPACK_RANGE_PART 1          /* send one part, 206 */
#define TREEPACK_RANGE_UNSATISFIABLE 2 /* 416, with Content-Range: bytes *\/length */

/* Reads a decimal number at *p into *value, moving *p past it.  Returns 0
   where there is no digit or the number is above 4294967295, the most an
   unsigned long holds on every platform: a 32-bit device and a 64-bit host
   answer a range alike (a record is below 2 GiB). */
TREEPACK_INTERNAL_API int treepack_internal_number(const char **p, unsigned long *value) {
  const char *q = *p;
  unsigned long v = 0;
  if (*q < '0' || *q > '9') return 0;
  for (; *q >= '0' && *q <= '9'; ++q) {
    unsigned long d = TREEPACK_INTERNAL_CAST(unsigned long, *q - '0');
    if (v > (0xffffffffUL - d) / 10) return 0;
    v = v * 10 + d;
  }
  *p = q;
  *value = v;
  return 1;
}

/* What to send for the Range value `range` (NULL where the request has
   none) of a representation of `length` bytes:
   - TREEPACK_RANGE_PART (206): one byte range, its inclusive positions in
     *first and *last: "bytes=a-b" (b clipped to length - 1), "bytes=a-" (to
     the end), "bytes=-n" (the last n bytes, n clipped to length);
   - TREEPACK_RANGE_UNSATISFIABLE (416): a first position at or past the end
     (any "a-" or "a-b" of an empty representation), or "-0";
   - TREEPACK_RANGE_WHOLE (200), where RFC 9110 lets a server ignore the
     field, and on every failure: no field, a unit other than "bytes"
     (case-insensitive), more than one range, or a malformed value (a last
     position before the first, a number above 4294967295 (whatever an
     unsigned long holds, so that every platform answers alike),
     space around "=" or "-", anything but digits); also "-n" (n > 0) of an
     empty representation, which RFC 9110 calls satisfiable though it selects
     no byte: the whole, empty, 200 is that answer.
   Spaces and tabs are taken around the value and around the list's commas,
   empty list elements ("bytes=,0-9,") are skipped.  *first and *last are
   set only for TREEPACK_RANGE_PART. */
TREEPACK_INTERNAL_API int treepack_range(const char *range, unsigned long length,
                                         unsigned long *first, unsigned long *last) {
  static const char unit[] = "bytes";
  const char *p = range;
  unsigned long a = 0, b = 0;
  int count = 0, suffix = 0, open = 0;
  size_t i;
  if (p == TREEPACK_INTERNAL_NULL) return TREEPACK_RANGE_WHOLE;
  p = treepack_internal_skip(p);
  for (i = 0; unit[i] != '\0'; ++i)
    if (!treepack_internal_is(p[i], unit[i])) return TREEPACK_RANGE_WHOLE;
  p += i;
  if (*p++ != '=') return TREEPACK_RANGE_WHOLE;
  for (;;) {
    while (*p == ',') p = treepack_internal_skip(p + 1);
    if (*p == '\0') break;
    if (++count > 1) return TREEPACK_RANGE_WHOLE;
    if (*p == '-') {
      ++p;
      suffix = 1;
      if (!treepack_internal_number(&p, &b)) return TREEPACK_RANGE_WHOLE;
    } else {
      if (!treepack_internal_number(&p, &a) || *p++ != '-') return TREEPACK_RANGE_WHOLE;
      open = *p < '0' || *p > '9';
      if (!open && (!treepack_internal_number(&p, &b) || b < a)) return TREEPACK_RANGE_WHOLE;
    }
    p = treepack_internal_skip(p);
    if (*p != '\0' && *p != ',') return TREEPACK_RANGE_WHOLE;
  }
  if (count == 0) return TREEPACK_RANGE_WHOLE;
  if (suffix) {
    if (b == 0) return TREEPACK_RANGE_UNSATISFIABLE;
    if (length == 0) return TREEPACK_RANGE_WHOLE;
    if (b > length) b = length;
    *first = length - b;
    *last = length - 1;
    return TREEPACK_RANGE_PART;
  }
  if (a >= length) return TREEPACK_RANGE_UNSATISFIABLE;
  *first = a;
  *last = open || b > length - 1 ? length - 1 : b;
  return TREEPACK_RANGE_PART;
}

/* True (1) if a range may be sent for the If-Range value `if_range`, the
   representation's tag being `tag` (with its quotes): where If-Range is
   absent (NULL), or is exactly that strong tag (spaces around ignored).  0
   otherwise, so that the whole 200 is sent: another tag, a weak "W/" tag, an
   HTTP date (a date is never compared: the image's records carry none), or
   a weak `tag`. */
TREEPACK_INTERNAL_API int treepack_if_range_matches(const char *if_range, const char *tag) {
  const char *p;
  size_t n;
  if (if_range == TREEPACK_INTERNAL_NULL) return 1;
  if (tag[0] != '"') return 0;
  p = treepack_internal_skip(if_range);
  for (n = 0; tag[n] != '\0'; ++n)
    if (p[n] != tag[n]) return 0;
  return *treepack_internal_skip(p + n) == '\0';
}

/* ---- Content types ---- */

/* The Content-Type for the file extension `extension` of `length` bytes,
   without its dot ("js", 2), case-insensitive; NULL where the table has
   none (and for a length of 0).  The table is what a web interface ships:
   pages, scripts and styles, data, images, fonts, audio and video,
   documents, archives.  The extension is the stored name's as it is served:
   a ".gz" record that is the compressed form of its name has the type of
   the name without ".gz" ("app.js" of "app.js.gz"); "gz" itself names a
   gzip file sent as such. */
TREEPACK_INTERNAL_API const char *treepack_content_type_of_extension(const char *extension,
                                                                     size_t length) {
  /* Sorted by name, byte by byte, for the binary search below. */
  static const char *const types[][2] = {
      {"aac", "audio/aac"},
      {"apng", "image/apng"},
      {"avif", "image/avif"},
      {"bmp", "image/bmp"},
      {"cjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"eot", "application/vnd.ms-fontobject"},
      {"flac", "audio/flac"},
      {"gif", "image/gif"},
      {"gz", "application/gzip"},
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"ico", "image/x-icon"},
      {"ics", "text/calendar; charset=utf-8"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"js", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"jxl", "image/jxl"},
      {"m4a", "audio/mp4"},
      {"m4v", "video/mp4"},
      {"map", "application/json"},
      {"md", "text/markdown; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},
      {"oga", "audio/ogg"},
      {"ogg", "audio/ogg"},
      {"ogv", "video/ogg"},
      {"opus", "audio/ogg"},
      {"otf", "font/otf"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
      {"vtt", "text/vtt"},
      {"wasm", "application/wasm"},
      {"wav", "audio/wav"},
      {"weba", "audio/webm"},
      {"webm", "video/webm"},
      {"webmanifest", "application/manifest+json"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"xhtml", "application/xhtml+xml"},
      {"xml", "application/xml"},
      {"yaml", "application/yaml"},
      {"yml", "application/yaml"},
      {"zip", "application/zip"},
  };
  /* The extension in lower case, with its zero byte: no name in the table
     is longer than 11 bytes, so a longer one has no type. */
  char key[12];
  size_t low = 0, high = sizeof types / sizeof types[0], i;
  if (extension == TREEPACK_INTERNAL_NULL || length == 0 || length >= sizeof key)
    return TREEPACK_INTERNAL_NULL;
  for (i = 0; i < length; ++i) {
    char c = extension[i];
    if (c == '\0') return TREEPACK_INTERNAL_NULL;
    key[i] = c >= 'A' && c <= 'Z' ? TREEPACK_INTERNAL_CAST(char, c - 'A' + 'a') : c;
  }
  key[length] = '\0';
  while (low < high) {
    size_t mid = low + (high - low) / 2;
    const char *a = key, *b = types[mid][0];
    int order;
    while (*a != '\0' && *a == *b) ++a, ++b;
    order = TREEPACK_INTERNAL_CAST(unsigned char, *a) - TREEPACK_INTERNAL_CAST(unsigned char, *b);
    if (order == 0) return types[mid][1];
    if (order < 0)
      high = mid;
    else
      low = mid + 1;
  }
  return TREEPACK_INTERNAL_NULL;
}

/* The Content-Type of the decoded stored-name path `path` by its extension
   (what follows the last "." of its last segment), by
   treepack_content_type_of_extension; "application/octet-stream" where the
   table has none (no extension, or one it does not know).  A path ending in
   "/" is an index.html. */
TREEPACK_INTERNAL_API const char *treepack_content_type(const char *path) {
  const char *p, *dot = TREEPACK_INTERNAL_NULL, *type;
  for (p = path; *p != '\0'; ++p) {
    if (*p == '/') dot = TREEPACK_INTERNAL_NULL;
    if (*p == '.') dot = p + 1;
  }
  if (p > path && p[-1] == '/') return "text/html; charset=utf-8";
  if (dot == TREEPACK_INTERNAL_NULL) return "application/octet-stream";
  type = treepack_content_type_of_extension(dot, TREEPACK_INTERNAL_CAST(size_t, p - dot));
  return type != TREEPACK_INTERNAL_NULL ? type : "application/octet-stream";
}

/* ---- Accept-Encoding and If-None-Match ---- */

/* The weight of the list element whose parameters begin at `p` (after its
   token): 1 with no "q", 0 for q=0 (0., 0.0, 0.00, 0.000) or a malformed
   one, 1 for any other.  A q-value is "0" with up to three decimals, or "1"
   with up to three zeros ("1.000"); "1.001", "1.5", "2", "0.1234" and an
   empty "q=" are malformed. */
TREEPACK_INTERNAL_API int treepack_internal_weight(const char *p) {
  int nonzero;
  for (;;) {
    p = treepack_internal_skip(p);
    if (*p != ';') return 1;
    p = treepack_internal_skip(p + 1);
    if (treepack_internal_is(*p, 'q') && *treepack_internal_skip(p + 1) == '=') break;
    while (*p != '\0' && *p != ';' && *p != ',') ++p; /* another parameter */
  }
  p = treepack_internal_skip(treepack_internal_skip(p + 1) + 1);
  if (*p != '0' && *p != '1') return 0;
  nonzero = *p == '1';
  ++p;
  if (*p == '.') {
    int digits = 0;
    for (++p; *p >= '0' && *p <= '9' && digits < 3; ++p, ++digits) {
      if (nonzero && *p != '0') return 0; /* above 1 */
      if (*p != '0') nonzero = 1;
    }
  }
  p = treepack_internal_skip(p);
  return (*p == '\0' || *p == ',' || *p == ';') ? nonzero : 0;
}

/* True if a client whose Accept-Encoding is `accept_encoding` (NULL where it
   sent none) takes gzip: a "gzip" (or "x-gzip") element, case-insensitive and
   whole, whose weight is not 0 (a malformed q-value weighs 0); failing that
   a "*" whose weight is not 0.  0 on anything else. */
TREEPACK_INTERNAL_API int treepack_accepts_gzip(const char *accept_encoding) {
  const char *p = accept_encoding;
  int star = -1;
  if (p == TREEPACK_INTERNAL_NULL) return 0;
  /* The common case: a first element "gzip" without parameters. */
  if (p[0] == 'g' && p[1] == 'z' && p[2] == 'i' && p[3] == 'p' && (p[4] == ',' || p[4] == '\0'))
    return 1;
  while (*p != '\0') {
    const char *token, *end;
    size_t n;
    p = treepack_internal_skip(p);
    token = p;
    while (*p != '\0' && *p != ',' && *p != ';' && *p != ' ' && *p != '\t') ++p;
    end = p;
    n = TREEPACK_INTERNAL_CAST(size_t, end - token);
    if ((n == 4 && treepack_internal_is(token[0], 'g') && treepack_internal_is(token[1], 'z') &&
         treepack_internal_is(token[2], 'i') && treepack_internal_is(token[3], 'p')) ||
        (n == 6 && treepack_internal_is(token[0], 'x') && token[1] == '-' &&
         treepack_internal_is(token[2], 'g') && treepack_internal_is(token[3], 'z') &&
         treepack_internal_is(token[4], 'i') && treepack_internal_is(token[5], 'p')))
      return treepack_internal_weight(end);
    if (n == 1 && token[0] == '*') star = treepack_internal_weight(end);
    while (*p != '\0' && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  return star > 0;
}

/* True if the If-None-Match value `if_none_match` (NULL where there was
   none) matches the tag `tag` (with its quotes): "*", or a list of tags of
   which one is the same by the weak comparison (a "W/" before a tag does not
   count), read whole however long.  A malformed field matches nothing, even
   where one of its tags is `tag`: RFC 9110's grammar makes the whole field
   invalid, and an invalid condition must not turn a 200 into a 304.
   Malformed: a tag without its quotes or its closing quote, a byte in a tag
   that a tag cannot hold (a space, a control byte, a quote), anything but
   spaces and a "," after a tag ("\"abc\"x"), a "*" beside tags. */
TREEPACK_INTERNAL_API int treepack_etag_matches(const char *if_none_match, const char *tag) {
  const char *p = if_none_match;
  size_t n;
  int found = 0;
  if (p == TREEPACK_INTERNAL_NULL) return 0;
  n = strlen(tag);
  p = treepack_internal_skip(p);
  if (*p == '*' && *treepack_internal_skip(p + 1) == '\0') return 1;
  for (;;) {
    const char *start;
    while (*p == ',') p = treepack_internal_skip(p + 1);
    if (*p == '\0') break;
    if (p[0] == 'W' && p[1] == '/') p += 2;
    start = p;
    if (*p++ != '"') return 0;
    for (; *p != '"'; ++p) {
      unsigned char c = TREEPACK_INTERNAL_CAST(unsigned char, *p);
      if (c <= 0x20 || c == 0x7f) return 0; /* the end of the value, a space or a control byte */
    }
    ++p;
    if (TREEPACK_INTERNAL_CAST(size_t, p - start) == n && memcmp(start, tag, n) == 0) found = 1;
    p = treepack_internal_skip(p);
    if (*p != '\0' && *p != ',') return 0;
  }
  return found;
}

/* ---- Cache-Control ---- */

/* True if the `n` bytes at `p` are a bundler's content hash: hex digits,
   all letters in one case, at least one digit and at least one letter (a
   date such as 20240101 or a word such as "deadbeef" is not a hash). */
TREEPACK_INTERNAL_API int treepack_internal_is_hash(const char *p, size_t n) {
  size_t i;
  int digit = 0, lower = 0, upper = 0;
  for (i = 0; i < n; ++i) {
    if (p[i] >= '0' && p[i] <= '9')
      digit = 1;
    else if (p[i] >= 'a' && p[i] <= 'f')
      lower = 1;
    else if (p[i] >= 'A' && p[i] <= 'F')
      upper = 1;
    else
      return 0;
  }
  return digit && (lower != upper);
}

/* The Cache-Control for the decoded stored-name path `path`, where the image
   has no index (with the index the decision is made at pack time, and
   `--immutable` declares what no name rule can tell).  A file whose name
   carries a content hash as bundlers write it never changes and is kept for
   a year ("public, max-age=31536000, immutable"):
   - a part of at least 8 hex digits between two dots after a name:
     "main.cd54a69986890c0f0ba4.js" (webpack's "[name].[contenthash].js", 20
     hex digits), "index.c2dc1f85.js" (Parcel), "787.3f2a9c1b.chunk.js";
   - a name of at least 20 hex digits before its extension:
     "151cfcfa1bd74779aadb.png" (webpack's assets, "[hash][ext]").
   The hex must hold a digit and a letter, all in one case.  Every other
   name gets "no-cache" (revalidated with its tag each time), the safe answer
   where a name cannot tell: "[name]-[hash]" (Rollup, Vite, esbuild) uses
   letters that also spell words ("my-component.js", "index-Dviqz-Xs.css"),
   so a false "immutable" would freeze a stale file in every browser for a
   year.  Never fails: any string gets one of the two answers. */
TREEPACK_INTERNAL_API const char *treepack_cache_control(const char *path) {
  static const char immutable[] = "public, max-age=31536000, immutable";
  const char *name = path, *p, *dot = TREEPACK_INTERNAL_NULL;
  for (p = path; *p != '\0'; ++p)
    if (*p == '/') name = p + 1;
  for (p = name; *p != '\0'; ++p) {
    if (*p != '.') continue;
    if (dot == TREEPACK_INTERNAL_NULL) {
      if (p - name >= 20 &&
          treepack_internal_is_hash(name, TREEPACK_INTERNAL_CAST(size_t, p - name)) &&
          strchr(p + 1, '.') == TREEPACK_INTERNAL_NULL)
        return immutable;
    } else if (p - dot - 1 >= 8 &&
               treepack_internal_is_hash(dot + 1, TREEPACK_INTERNAL_CAST(size_t, p - dot - 1))) {
      return immutable;
    }
    if (p == name) return "no-cache"; /* a hidden file's name */
    dot = p;
  }
  return "no-cache";
}

#endif /* TREEPACK_HTTP_H */
