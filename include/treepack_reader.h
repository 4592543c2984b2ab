/*
 * treepack_reader.h - reads the packed image that treepack writes into filedata.c.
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
 *   treepack_image img;
 *   treepack_file file;
 *   treepack_open(&img, filedata, filedata_size);
 *   while (treepack_next_file(&img, &file) == TREEPACK_FILE)
 *     printf("%s %lu\n", file.name, file.size);
 *
 * A source that includes "filedata.c" itself defines TREEPACK_OWN_IMAGE
 * first, as its array may be const or not and, in C++, has C++ linkage.
 *
 * Names that begin with treepack_internal_ or TREEPACK_INTERNAL_ are the
 * headers' own helpers, not part of the interface.
 */
#ifndef TREEPACK_READER_H
#define TREEPACK_READER_H

#include <limits.h>
#include <stddef.h>
#include <string.h>

/* Casts and the null pointer in the way each language wants them, so that the
   header compiles cleanly under strict warnings (-Wold-style-cast,
   -Wzero-as-null-pointer-constant) as well as in C89. */
#if defined(__cplusplus)
#define TREEPACK_INTERNAL_CAST(type, value) static_cast<type>(value)
#if __cplusplus >= 201103L
#define TREEPACK_INTERNAL_NULL nullptr
#else
#define TREEPACK_INTERNAL_NULL NULL
#endif
#else
#define TREEPACK_INTERNAL_CAST(type, value) ((type)(value))
#define TREEPACK_INTERNAL_NULL NULL
#endif

#if defined(__cplusplus)
#define TREEPACK_INTERNAL_API inline
#elif defined(__GNUC__)
#define TREEPACK_INTERNAL_API static __attribute__((unused))
#else
#define TREEPACK_INTERNAL_API static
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
#define TREEPACK_DECLARE_IMAGE(name)            \
  TREEPACK_EXTERN_C const unsigned char name[]; \
  TREEPACK_EXTERN_C const unsigned long name##_size
#define TREEPACK_DECLARE_MUTABLE_IMAGE(name) \
  TREEPACK_EXTERN_C unsigned char name[];    \
  TREEPACK_EXTERN_C const unsigned long name##_size

/* The index of an image, as `treepack --index` defines it beside the image
   (treepack_add_image ... INDEX): TREEPACK_DECLARE_INDEX(name); declares
   name_index and name_index_size (filedata_index for the default image). */
#define TREEPACK_DECLARE_INDEX(name)                    \
  TREEPACK_EXTERN_C const unsigned char name##_index[]; \
  TREEPACK_EXTERN_C const unsigned long name##_index_size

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

/* What treepack_next_item and treepack_next_file found. */
#define TREEPACK_DONE 0      /* the closing pair: the image is at its end */
#define TREEPACK_FILE 1      /* a record: `file` describes it */
#define TREEPACK_END 2       /* an end pair: a directory's items are over */
#define TREEPACK_BROKEN (-1) /* the image is malformed; nothing more is read */

/* One packed file, pointing into the image. */
typedef struct treepack_file {
  const char *name;          /* stored name, ending at its zero byte */
  const unsigned char *data; /* first byte of the contents */
  unsigned long size;        /* number of bytes of contents */
} treepack_file;

/* A position in an image, advanced by treepack_next_item. */
typedef struct treepack_image {
  const unsigned char *image; /* first byte of the array */
  size_t size;                /* length of the array in bytes */
  size_t pos;                 /* offset of the next item */
  int state;                  /* TREEPACK_DONE or TREEPACK_BROKEN once over */
} treepack_image;

/* Starts reading the `size` bytes at `image`. */
TREEPACK_INTERNAL_API void treepack_open(treepack_image *img, const unsigned char *image,
                                         size_t size) {
  img->image = image;
  img->size = size;
  img->pos = 0;
  img->state = TREEPACK_FILE;
}

/* Reads the next item: TREEPACK_FILE (and fills `file`), TREEPACK_END,
   TREEPACK_DONE at the closing pair, or TREEPACK_BROKEN where the bytes do not
   form an item inside the array.  Once DONE or BROKEN it stays there. */
TREEPACK_INTERNAL_API int treepack_next_item(treepack_image *img, treepack_file *file) {
  const unsigned char *p;
  const void *nul;
  size_t left, namelen, size;
  if (img->state != TREEPACK_FILE) return img->state;
  if (img->pos > img->size || img->size - img->pos < 2) return img->state = TREEPACK_BROKEN;
  p = img->image + img->pos;
  left = img->size - img->pos;
  if (p[0] == 0x00 && p[1] == 0x00) {
    img->pos += 2;
    if (img->pos == img->size) return img->state = TREEPACK_DONE;
    return TREEPACK_END;
  }
  if (p[0] != 0xFA || p[1] != 0xF3) return img->state = TREEPACK_BROKEN;
  nul = memchr(p + 2, 0, left - 2);
  if (nul == TREEPACK_INTERNAL_NULL) return img->state = TREEPACK_BROKEN;
  namelen =
      TREEPACK_INTERNAL_CAST(size_t, TREEPACK_INTERNAL_CAST(const unsigned char *, nul) - (p + 2));
  if (left - 3 - namelen < 4) return img->state = TREEPACK_BROKEN;
  size = (TREEPACK_INTERNAL_CAST(size_t, p[namelen + 3]) << 24) |
         (TREEPACK_INTERNAL_CAST(size_t, p[namelen + 4]) << 16) |
         (TREEPACK_INTERNAL_CAST(size_t, p[namelen + 5]) << 8) |
         TREEPACK_INTERNAL_CAST(size_t, p[namelen + 6]);
  /* The closing pair always follows, so the contents end 2 bytes early. */
  if (left - 7 - namelen < 2 || size > left - 9 - namelen) return img->state = TREEPACK_BROKEN;
  file->name = TREEPACK_INTERNAL_CAST(const char *, TREEPACK_INTERNAL_CAST(const void *, p + 2));
  file->data = p + namelen + 7;
  file->size = size; /* at most 32 bits, as the record holds them */
  img->pos += namelen + 7 + size;
  return TREEPACK_FILE;
}

/* Reads on to the next record, passing over end pairs; returns what
   treepack_next_item returned for it (TREEPACK_FILE, TREEPACK_DONE or TREEPACK_BROKEN). */
TREEPACK_INTERNAL_API int treepack_next_file(treepack_image *img, treepack_file *file) {
  int item;
  do item = treepack_next_item(img, file);
  while (item == TREEPACK_END);
  return item;
}

/* Finds the file stored as `name`: 1 with `file` filled, 0 if there is none
   (or the image breaks off before it). */
TREEPACK_INTERNAL_API int treepack_find(const unsigned char *image, size_t size, const char *name,
                                        treepack_file *file) {
  treepack_image img;
  treepack_open(&img, image, size);
  while (treepack_next_file(&img, file) == TREEPACK_FILE)
    if (strcmp(file->name, name) == 0) return 1;
  return 0;
}

#endif /* TREEPACK_READER_H */
