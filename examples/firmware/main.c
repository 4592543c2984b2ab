/* Lists every file of the image carried in flash (its name, its size and an
   FNV-1a checksum of its contents, then the number of files), then answers
   the requests of the host's file "requests.txt" (read through
   semihosting), one a line: a path, the Accept-Encoding and the
   If-None-Match the request carries ("-" for none), separated by tabs.  For
   each it prints the head it would send, as treepack_respond decides it
   (the same function the host's example server answers with), and the
   instructions that took: SysTick runs on the processor clock, and under
   qemu -icount shift=0 it counts 25 per 1,000 instructions. */
#include <stdio.h>
#include <string.h>

#include "treepack.h"

#if defined(FIRMWARE_INDEX)
TREEPACK_DECLARE_INDEX(filedata);
#define IMAGE_INDEX filedata_index
#define IMAGE_INDEX_SIZE filedata_index_size
#else
#define IMAGE_INDEX NULL
#define IMAGE_INDEX_SIZE 0
#endif

/* SysTick's registers. */
#define SYST_CSR (*(volatile unsigned long *)0xE000E010UL)
#define SYST_RVR (*(volatile unsigned long *)0xE000E014UL)
#define SYST_CVR (*(volatile unsigned long *)0xE000E018UL)

static unsigned long fnv1a(const unsigned char *p, unsigned long n) {
  unsigned long h = 2166136261UL;
  while (n-- > 0) h = ((h ^ *p++) * 16777619UL) & 0xffffffffUL;
  return h;
}

/* Starts SysTick counting down from 2^24 - 1 on the processor clock, and
   waits until it has loaded (its value reads 0 until then). */
static void startTicks(void) {
  SYST_RVR = 0xFFFFFFUL;
  SYST_CVR = 0;
  SYST_CSR = 5;
  while (SYST_CVR == 0) {
  }
}

/* What one request costs in instructions, with the index `index` (NULL:
   by scanning the image): finding the record, its tag, and the whole head. */
static void cost(const unsigned char *index, size_t index_size, const char *path,
                 const char *accept_encoding, const char *if_none_match, unsigned long costs[3]) {
  treepack_head head;
  treepack_file file;
  int encoding;
  char tag[TREEPACK_ETAG_SIZE];
  unsigned long t0, t1, t2, t3;
  t0 = SYST_CVR;
  if (!treepack_lookup_indexed(filedata, filedata_size, index, index_size, path,
                               treepack_accepts_gzip(accept_encoding), &file, &encoding)) {
    file.name = "";
    file.data = filedata;
    file.size = 0;
  }
  t1 = SYST_CVR;
  treepack_indexed_etag(index, index_size, &file, tag);
  t2 = SYST_CVR;
  treepack_respond(filedata, filedata_size, index, index_size, path, accept_encoding, if_none_match,
                   &head);
  t3 = SYST_CVR;
  costs[0] = ((t0 - t1) & 0xFFFFFFUL) * 40;
  costs[1] = ((t1 - t2) & 0xFFFFFFUL) * 40;
  costs[2] = ((t2 - t3) & 0xFFFFFFUL) * 40;
}

/* Prints the head of one request and what it cost, with the index and by
   scanning. */
static void answer(const char *path, const char *accept_encoding, const char *if_none_match) {
  treepack_head head;
  unsigned long indexed[3], scanned[3];
  cost(IMAGE_INDEX, IMAGE_INDEX_SIZE, path, accept_encoding, if_none_match, indexed);
  cost(NULL, 0, path, accept_encoding, if_none_match, scanned);
  treepack_respond(filedata, filedata_size, IMAGE_INDEX, IMAGE_INDEX_SIZE, path, accept_encoding,
                   if_none_match, &head);
  printf("request %s\nstatus %d\n", path, head.status);
  if (head.content_type != NULL) printf("Content-Type: %s\n", head.content_type);
  if (head.status != 304) printf("Content-Length: %lu\n", head.content_length);
  if (head.content_encoding != NULL) printf("Content-Encoding: %s\n", head.content_encoding);
  if (head.etag[0] != '\0') printf("ETag: %s\n", head.etag);
  if (head.vary != NULL) printf("Vary: %s\n", head.vary);
  if (head.cache_control != NULL) printf("Cache-Control: %s\n", head.cache_control);
  printf("instructions %lu scan %lu (lookup %lu scan %lu, tag %lu scan %lu)\n", indexed[2],
         scanned[2], indexed[0], scanned[0], indexed[1], scanned[1]);
}

int main(void) {
  treepack_image img;
  treepack_file file;
  unsigned long files = 0;
  int item;
  char line[1024];
  FILE *requests;
  treepack_open(&img, filedata, filedata_size);
  while ((item = treepack_next_file(&img, &file)) == TREEPACK_FILE) {
    printf("%s %lu %08lx\n", file.name, file.size, fnv1a(file.data, file.size));
    ++files;
  }
  printf("files %lu\n", files);
  if (item != TREEPACK_DONE) return 1;
#if defined(FIRMWARE_INDEX)
  if (!treepack_index_check(filedata, filedata_size, IMAGE_INDEX, IMAGE_INDEX_SIZE)) {
    printf("the index does not fit the image\n");
    return 1;
  }
#endif

  requests = fopen("requests.txt", "r");
  if (requests == NULL) return 0;
  startTicks();
  while (fgets(line, sizeof line, requests) != NULL) {
    char *path = strtok(line, "\t\n");
    char *accept_encoding = strtok(NULL, "\t\n");
    char *if_none_match = strtok(NULL, "\t\n");
    if (path == NULL || accept_encoding == NULL || if_none_match == NULL) continue;
    answer(path, strcmp(accept_encoding, "-") == 0 ? NULL : accept_encoding,
           strcmp(if_none_match, "-") == 0 ? NULL : if_none_match);
  }
  fclose(requests);
  return 0;
}
