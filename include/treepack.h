/*
 * treepack.h - reads the packed image that treepack writes into filedata.c.
 *
 * Header-only, C89 and C++.  The image is a sequence of items: a record per
 * file (0xFA 0xF3, the stored name and its zero byte, the size as four
 * big-endian bytes, the contents) and an end pair (0x00 0x00) after the items
 * of every directory; the last two bytes of the array are the closing pair.
 *
 * The array's length is needed to stay inside it.  treepack_add_image (the
 * CMake package) compiles the image with its length `filedata_size`, both
 * declared here (other names: TREEPACK_DECLARE_IMAGE below); where
 * "filedata.c" is included into the reading source instead, `sizeof
 * filedata` gives it.
 *
 *   packedimage img;
 *   packedfile file;
 *   openImage(&img, filedata, filedata_size);
 *   while (nextFile(&img, &file) == PACKED_FILE)
 *     printf("%s %lu\n", file.name, file.size);
 *
 * A source that includes "filedata.c" itself defines TREEPACK_OWN_IMAGE
 * first, as its array may be const or not and, in C++, has C++ linkage.
 */
#ifndef TREEPACK_H
#define TREEPACK_H

#include <stddef.h>
#include <string.h>

#if defined(__cplusplus)
#define PACKED_API inline
#elif defined(__GNUC__)
#define PACKED_API static __attribute__((unused))
#else
#define PACKED_API static
#endif

/* Declarations of an image and its length, as treepack_add_image defines
   them: TREEPACK_DECLARE_IMAGE(name); for the default (const) image, and
   TREEPACK_DECLARE_MUTABLE_IMAGE(name); for one made with MUTABLE.  They
   have C linkage also in C++, so C and C++ units share one image. */
#ifdef __cplusplus
#define TREEPACK_EXTERN_C extern "C"
#else
#define TREEPACK_EXTERN_C extern
#endif
#define TREEPACK_DECLARE_IMAGE(name)              \
  TREEPACK_EXTERN_C const unsigned char name[]; \
  TREEPACK_EXTERN_C const unsigned long name##_size
#define TREEPACK_DECLARE_MUTABLE_IMAGE(name) \
  TREEPACK_EXTERN_C unsigned char name[];  \
  TREEPACK_EXTERN_C const unsigned long name##_size

/* The image `filedata` and its length `filedata_size` are declared unless
   TREEPACK_OWN_IMAGE is defined (where "filedata.c" is included into the
   same source); as const, or writable where TREEPACK_MUTABLE_FILEDATA is
   defined (treepack_add_image ... MUTABLE defines it). */
#if !defined(TREEPACK_OWN_IMAGE)
#if defined(TREEPACK_MUTABLE_FILEDATA)
TREEPACK_DECLARE_MUTABLE_IMAGE(filedata);
#else
TREEPACK_DECLARE_IMAGE(filedata);
#endif
#endif

/* What nextItem and nextFile found. */
#define PACKED_DONE 0      /* the closing pair: the image is at its end */
#define PACKED_FILE 1      /* a record: `file` describes it */
#define PACKED_END 2       /* an end pair: a directory's items are over */
#define PACKED_BROKEN (-1) /* the image is malformed; nothing more is read */

/* One packed file, pointing into the image. */
typedef struct packedfile {
  const char *name;          /* stored name, ending at its zero byte */
  const unsigned char *data; /* first byte of the contents */
  unsigned long size;        /* number of bytes of contents */
} packedfile;

/* A position in an image, advanced by nextItem. */
typedef struct packedimage {
  const unsigned char *image; /* first byte of the array */
  size_t size;                /* length of the array in bytes */
  size_t pos;                 /* offset of the next item */
  int state;                  /* PACKED_DONE or PACKED_BROKEN once over */
} packedimage;

/* Starts reading the `size` bytes at `image`. */
PACKED_API void openImage(packedimage *img, const unsigned char *image, size_t size) {
  img->image = image;
  img->size = size;
  img->pos = 0;
  img->state = PACKED_FILE;
}

/* Reads the next item: PACKED_FILE (and fills `file`), PACKED_END,
   PACKED_DONE at the closing pair, or PACKED_BROKEN where the bytes do not
   form an item inside the array.  Once DONE or BROKEN it stays there. */
PACKED_API int nextItem(packedimage *img, packedfile *file) {
  const unsigned char *p;
  const void *nul;
  size_t left, namelen, size;
  if (img->state != PACKED_FILE) return img->state;
  if (img->pos > img->size || img->size - img->pos < 2) return img->state = PACKED_BROKEN;
  p = img->image + img->pos;
  left = img->size - img->pos;
  if (p[0] == 0x00 && p[1] == 0x00) {
    img->pos += 2;
    if (img->pos == img->size) return img->state = PACKED_DONE;
    return PACKED_END;
  }
  if (p[0] != 0xFA || p[1] != 0xF3) return img->state = PACKED_BROKEN;
  nul = memchr(p + 2, 0, left - 2);
  if (nul == NULL) return img->state = PACKED_BROKEN;
  namelen = (size_t)((const unsigned char *)nul - (p + 2));
  if (left - 3 - namelen < 4) return img->state = PACKED_BROKEN;
  size = ((size_t)p[namelen + 3] << 24) | ((size_t)p[namelen + 4] << 16) |
         ((size_t)p[namelen + 5] << 8) | (size_t)p[namelen + 6];
  /* The closing pair always follows, so the contents end 2 bytes early. */
  if (left - 7 - namelen < 2 || size > left - 9 - namelen) return img->state = PACKED_BROKEN;
  file->name = (const char *)(p + 2);
  file->data = p + namelen + 7;
  file->size = (unsigned long)size;
  img->pos += namelen + 7 + size;
  return PACKED_FILE;
}

/* Reads on to the next record, passing over end pairs; returns what
   nextItem returned for it (PACKED_FILE, PACKED_DONE or PACKED_BROKEN). */
PACKED_API int nextFile(packedimage *img, packedfile *file) {
  int item;
  do item = nextItem(img, file);
  while (item == PACKED_END);
  return item;
}

/* Finds the file stored as `name`: 1 with `file` filled, 0 if there is none
   (or the image breaks off before it). */
PACKED_API int findFile(const unsigned char *image, size_t size, const char *name,
                        packedfile *file) {
  packedimage img;
  openImage(&img, image, size);
  while (nextFile(&img, file) == PACKED_FILE)
    if (strcmp(file->name, name) == 0) return 1;
  return 0;
}

#endif /* TREEPACK_H */
