/* A libFuzzer harness for the HTTP rules of the serving header: every rule
   on arbitrary input under ASan and UBSan, treepack_target_path compared
   with a plain model of what its comment promises, treepack_range's part
   checked against the length.  The input's first byte picks the rule, the
   second is the path buffer's size (and picks the other arguments), the
   rest is the text.  Not built by CMake; how to run it: CONTRIBUTING.md. */
#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include "treepack_serve.h"

/* What treepack_target_path's comment says, written the long way. */
static int model_target(const char *t, char *out, size_t size) {
  size_t i, n = 0, start = 0;
  if (t[0] != '/') return 400;
  for (i = 0; t[i] != '\0'; ++i) {
    unsigned char u = (unsigned char)t[i];
    if (u < 0x20 || u == 0x7f) return 400;
  }
  for (i = 0; t[i] != '\0' && t[i] != '?' && t[i] != '#'; ++i) {
    char c = t[i];
    if (c == '%') {
      int hi = treepack_internal_hex(t[i + 1]), lo = hi < 0 ? -1 : treepack_internal_hex(t[i + 2]);
      if (lo < 0) return 400;
      c = (char)(hi * 16 + lo);
      i += 2;
      if (c == '\0' || c == '/') return 400;
    } else if (c == '/') {
      if ((n - start == 1 && out[start] == '.') ||
          (n - start == 2 && out[start] == '.' && out[start + 1] == '.'))
        return 400;
      start = n + 1;
    }
    out[n++] = c;
  }
  if ((n - start == 1 && out[start] == '.') ||
      (n - start == 2 && out[start] == '.' && out[start + 1] == '.'))
    return 400;
  out[n] = '\0';
  if (n + 1 > size) return 414;
  return 0;
}

int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
  char *text, *path, *model;
  size_t room, length = 99;
  const char *why = NULL;
  int status, expected;
  unsigned long first = 0, last = 0, whole;
  if (size < 2) return 0;
  text = (char *)malloc(size - 1);
  memcpy(text, data + 2, size - 2);
  text[size - 2] = '\0';
  room = data[1];
  path = (char *)malloc(room + 1);
  model = (char *)malloc(size + 1);
  switch (data[0] % 8) {
    case 0:
      status = treepack_target_path(text, path, room, &length, &why);
      expected = model_target(text, model, room);
      if (status != expected) abort();
      if (status == 0 && (strcmp(path, model) != 0 || length != strlen(model) || why != NULL))
        abort();
      if (status != 0 && (length != 0 || why == NULL || (room > 0 && path[0] != '\0'))) abort();
      break;
    case 1:
      (void)treepack_is_navigation(text, data[1] & 1 ? text : NULL);
      break;
    case 2:
      whole = data[1] & 1 ? data[1] : ULONG_MAX - data[1];
      status = treepack_range(text, whole, &first, &last);
      if (status == TREEPACK_RANGE_PART && !(first <= last && last < whole)) abort();
      break;
    case 3:
      (void)treepack_if_range_matches(text, data[1] & 1 ? "\"abc\"" : "W/\"abc\"");
      break;
    case 4:
      (void)treepack_content_type(text);
      (void)treepack_content_type_of_extension(text, strlen(text));
      break;
    case 5:
      (void)treepack_accepts_gzip(text);
      break;
    case 6:
      (void)treepack_etag_matches(text, "\"abc\"");
      break;
    default:
      (void)treepack_cache_control(text);
      break;
  }
  free(model);
  free(path);
  free(text);
  return 0;
}
