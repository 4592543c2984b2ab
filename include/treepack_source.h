/*
 * treepack_source.h - a partition image read in pieces, from flash that is
 * not memory-mapped (or a file, or memory), through the caller's function.
 *
 * Header-only, C89 and C++.
 */
#ifndef TREEPACK_SOURCE_H
#define TREEPACK_SOURCE_H

#include <stddef.h>

/* Bytes read through a function of the caller's: `read` copies the `length`
   bytes at `offset` of the source into `buffer` and returns 1, or returns 0
   if it cannot (nothing past `size` is ever asked for). */
typedef struct treepack_source {
  void *context;
  unsigned long size;
  int (*read)(void *context, unsigned long offset, void *buffer, size_t length);
} treepack_source;

#endif /* TREEPACK_SOURCE_H */
