/*
 * treepack_http.h - the HTTP rules a server of a packed image follows (RFC
 * 9110): content types, Accept-Encoding, If-None-Match, Cache-Control.
 *
 * Header-only, C89 and C++, no allocation.  Part of treepack_serve.h.
 */
#ifndef TREEPACK_HTTP_H
#define TREEPACK_HTTP_H

#include "treepack_reader.h"

/* The content type of a path by its extension, case-insensitive, for the
   types a web interface uses; "application/octet-stream" otherwise.  A path
   ending in "/" is an index.html. */
TREEPACK_INTERNAL_API const char *treepack_content_type(const char *path) {
  static const char *const types[][2] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain; charset=utf-8"},
  };
  const char *dot = TREEPACK_INTERNAL_NULL;
  const char *p;
  size_t i, j;
  size_t len = strlen(path);
  if (len > 0 && path[len - 1] == '/') return types[0][1];
  for (p = path; *p != '\0'; ++p) {
    if (*p == '/') dot = TREEPACK_INTERNAL_NULL;
    if (*p == '.') dot = p + 1;
  }
  if (dot == TREEPACK_INTERNAL_NULL) return "application/octet-stream";
  for (i = 0; i < sizeof types / sizeof types[0]; ++i) {
    const char *ext = types[i][0];
    for (j = 0; ext[j] != '\0' && dot[j] != '\0'; ++j) {
      char c = dot[j];
      if (c >= 'A' && c <= 'Z') c = TREEPACK_INTERNAL_CAST(char, c - 'A' + 'a');
      if (c != ext[j]) break;
    }
    if (ext[j] == '\0' && dot[j] == '\0') return types[i][1];
  }
  return "application/octet-stream";
}

/* ---- The HTTP rules a server of an image follows (RFC 9110) ---- */

/* True if the character `c` is `lower` in either case. */
TREEPACK_INTERNAL_API int treepack_internal_is(char c, char lower) {
  return c == lower || (lower >= 'a' && lower <= 'z' && c == lower - 'a' + 'A');
}

/* Skips spaces and tabs. */
TREEPACK_INTERNAL_API const char *treepack_internal_skip(const char *p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

/* The weight of the list element whose parameters begin at `p` (after its
   token): 1 with no "q", 0 for q=0 (0.0, 0.00, 0.000) or a malformed one, 1
   for any other. */
TREEPACK_INTERNAL_API int treepack_internal_weight(const char *p) {
  int nonzero = 0, digits = 0;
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
    for (++p; *p >= '0' && *p <= '9' && digits < 3; ++p, ++digits)
      if (*p != '0') nonzero = 1;
  }
  p = treepack_internal_skip(p);
  return (*p == '\0' || *p == ',' || *p == ';') ? nonzero : 0;
}

/* True if a client whose Accept-Encoding is `accept_encoding` (NULL where it
   sent none) takes gzip: a "gzip" (or "x-gzip") element, case-insensitive and
   whole, whose weight is not 0; failing that a "*" whose weight is not 0. */
TREEPACK_INTERNAL_API int treepack_accepts_gzip(const char *accept_encoding) {
  const char *p = accept_encoding;
  int star = -1;
  if (p == TREEPACK_INTERNAL_NULL) return 0;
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
   count). */
TREEPACK_INTERNAL_API int treepack_etag_matches(const char *if_none_match, const char *tag) {
  const char *p = if_none_match;
  size_t n = strlen(tag);
  if (p == TREEPACK_INTERNAL_NULL) return 0;
  p = treepack_internal_skip(p);
  if (*p == '*' && *treepack_internal_skip(p + 1) == '\0') return 1;
  while (*p != '\0') {
    const char *start;
    p = treepack_internal_skip(p);
    if (p[0] == 'W' && p[1] == '/') p += 2;
    start = p;
    if (*p == '"') {
      for (++p; *p != '\0' && *p != '"'; ++p) {
      }
      if (*p == '"') ++p;
    } else {
      while (*p != '\0' && *p != ',' && *p != ' ' && *p != '\t') ++p;
    }
    if (TREEPACK_INTERNAL_CAST(size_t, p - start) == n && memcmp(start, tag, n) == 0) return 1;
    while (*p != '\0' && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  return 0;
}

/* The Cache-Control for the path `path`: names that carry a content hash (a
   segment of at least 8 hex digits between two dots of the file's name, as
   web bundlers name their output: app.3f2a9c1b.js) never change and are
   kept for a year; others are revalidated with their tag every time. */
TREEPACK_INTERNAL_API const char *treepack_cache_control(const char *path) {
  const char *name = path, *p, *dot = TREEPACK_INTERNAL_NULL;
  for (p = path; *p != '\0'; ++p)
    if (*p == '/') name = p + 1;
  for (p = name; *p != '\0'; ++p) {
    if (*p != '.') continue;
    if (dot != TREEPACK_INTERNAL_NULL && p - dot - 1 >= 8) {
      const char *q;
      for (q = dot + 1; q < p && ((*q >= '0' && *q <= '9') || (*q >= 'a' && *q <= 'f') ||
                                  (*q >= 'A' && *q <= 'F'));
           ++q) {
      }
      if (q == p) return "public, max-age=31536000, immutable";
    }
    dot = p;
  }
  return "no-cache";
}

#endif /* TREEPACK_HTTP_H */
