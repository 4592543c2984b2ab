/* What the HTTP rules cost, for the instruction counts of bench/http_rules.py: it
   does `count` times one rule on `arg`, so that the count of a run with 0
   subtracted from one with N, divided by N, is the cost of one call.
     http_cost type|type-before|target|range|cache|navigation <arg> <count>
   "type-before" is the content-type lookup as it was before the table
   grew (18 types, compared one after another), kept here as the
   comparator. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TREEPACK_OWN_IMAGE
#include "treepack_http.h"

/* The lookup before the table grew, as the header had it. */
static const char *type_before(const char *path) {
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
  const char *dot = NULL;
  const char *p;
  size_t i, j;
  size_t len = strlen(path);
  if (len > 0 && path[len - 1] == '/') return types[0][1];
  for (p = path; *p != '\0'; ++p) {
    if (*p == '/') dot = NULL;
    if (*p == '.') dot = p + 1;
  }
  if (dot == NULL) return "application/octet-stream";
  for (i = 0; i < sizeof types / sizeof types[0]; ++i) {
    const char *ext = types[i][0];
    for (j = 0; ext[j] != '\0' && dot[j] != '\0'; ++j) {
      char c = dot[j];
      if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
      if (c != ext[j]) break;
    }
    if (ext[j] == '\0' && dot[j] == '\0') return types[i][1];
  }
  return "application/octet-stream";
}

int main(int argc, char **argv) {
  /* Read through a volatile pointer at each call, so that no call is
     hoisted out of the loop. */
  const char *volatile arg;
  const char *mode;
  long n, count;
  unsigned long sum = 0, first = 0, last = 0;
  char path[4096];
  size_t length;
  const char *why;
  if (argc != 4) return 2;
  mode = argv[1];
  arg = argv[2];
  count = atol(argv[3]);
  if (strcmp(mode, "type") == 0)
    for (n = 0; n < count; ++n) sum += (unsigned long)treepack_content_type(arg)[0];
  else if (strcmp(mode, "type-before") == 0)
    for (n = 0; n < count; ++n) sum += (unsigned long)type_before(arg)[0];
  else if (strcmp(mode, "target") == 0)
    for (n = 0; n < count; ++n)
      sum += (unsigned long)treepack_target_path(arg, path, sizeof path, &length, &why) + length;
  else if (strcmp(mode, "range") == 0)
    for (n = 0; n < count; ++n)
      sum += (unsigned long)treepack_range(arg, 1000000, &first, &last) + first;
  else if (strcmp(mode, "cache") == 0)
    for (n = 0; n < count; ++n) sum += (unsigned long)treepack_cache_control(arg)[0];
  else if (strcmp(mode, "navigation") == 0)
    for (n = 0; n < count; ++n) sum += (unsigned long)treepack_is_navigation(arg, NULL);
  else
    return 2;
  return sum == 12345 ? 3 : 0;
}
