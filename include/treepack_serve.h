/*
 * treepack_serve.h - serving a packed image over HTTP: the record to send for
 * a request path, its content type and its cache tag.
 *
 * Header-only, C89 and C++, no allocation; includes treepack_reader.h.
 *
 *   treepack_file file;
 *   int encoding;
 *   char tag[TREEPACK_ETAG_SIZE];
 *   if (treepack_lookup(filedata, filedata_size, "/index.html", 1, &file, &encoding)) {
 *     treepack_etag(&file, tag);
 *     ... send file.size bytes at file.data, with
 *         Content-Type: treepack_content_type("/index.html"), ETag: tag and,
 *         where encoding is TREEPACK_GZIP, Content-Encoding: gzip ...
 *   }
 *
 * With the index that `treepack --index` writes beside the image, the
 * _indexed functions do the same in constant time, and treepack_respond
 * gives the whole response head for a request: the one place where a
 * server of an image decides what to answer.
 */
#ifndef TREEPACK_SERVE_H
#define TREEPACK_SERVE_H

#include "treepack_http.h"
#include "treepack_index.h"
#include "treepack_scan.h"
#include "treepack_site.h"

/* Fills `head` with the answer to a request for `path` with the headers
   Accept-Encoding `accept_encoding` and If-None-Match `if_none_match` (each
   NULL where the request had none), from the image and its index (NULL and 0
   for an image without one). */
TREEPACK_INTERNAL_API void treepack_respond(const unsigned char *image, size_t size,
                                            const unsigned char *index, size_t index_size,
                                            const char *path, const char *accept_encoding,
                                            const char *if_none_match, treepack_head *head) {
  int gzip = treepack_accepts_gzip(accept_encoding), encoding, found;
  char tag[TREEPACK_ETAG_SIZE];
  treepack_internal_pick pick;
  memset(head, 0, offsetof(treepack_head, fields));
  found = index != TREEPACK_INTERNAL_NULL
              ? treepack_internal_lookup_tagged(image, size, index, index_size, path, gzip,
                                                &head->file, &encoding, tag)
              : treepack_lookup(image, size, path, gzip, &head->file, &encoding);
  if (!found) {
    head->status = 404;
    head->content_type = "text/plain; charset=utf-8";
    head->text = TREEPACK_NOT_FOUND_TEXT;
    head->content_length = sizeof TREEPACK_NOT_FOUND_TEXT - 1;
    return;
  }
  if (index == TREEPACK_INTERNAL_NULL) treepack_etag(&head->file, tag);
  /* The site's decisions, with this call's rules: a gzip record for a
     client that takes no gzip is always inflated (its length 0 where its
     stream is too short to say), the type and cache policy by the path's
     name. */
  treepack_internal_pick_file(image, &head->file, encoding, tag, &pick);
  if (pick.gzip && !gzip) {
    pick.inflate = 1;
    pick.gzip = 0;
    if (pick.inflated == TREEPACK_INDEX_NONE) pick.inflated = 0;
  }
  pick.type = treepack_content_type(path);
  pick.cache = treepack_cache_control(path);
  if (treepack_internal_record_head(head, &pick, image, if_none_match) == 304)
    head->content_type = TREEPACK_INTERNAL_NULL; /* a 304 carries no type here */
}

#endif /* TREEPACK_SERVE_H */
