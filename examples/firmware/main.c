/* The board's program: it serves a site (treepack_site) from one of three
   places, named by a word of its command line (semihosting):
   - "builtin": the image and index built into the program (in the external
     flash's section .qspi_assets), read in place;
   - "flash" (or nothing): the two slots of the external flash (the linker
     script's SLOT_A and SLOT_B), where partition images are written apart
     from the program, read through a treepack_source that copies from the
     slot's address;
   - "file <a> <b>": two host files as the slots, read through semihosting
     at an offset: a source that is not mapped at all.
   Before it, "inflating" answers as a server that inflates a ".gz" record
   for a client that takes no gzip (the host's server does; the board prints
   the head, not the body).
   With "builtin" it first lists every file of the image (its name, its
   size and an FNV-1a checksum of its contents, then the number of files).
   Then it answers the requests of the host's file "requests.txt", one a
   line: the method, the target and the header fields, separated by tabs.
   For each it prints the head as the host's server sends it, what it read
   of a slot to decide it, the body's length and checksum, and the
   instructions the head took: SysTick runs on the processor clock, and
   under qemu -icount shift=0 it counts 25 per 1,000 instructions. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "treepack.h"

#if defined(FIRMWARE_INDEX)
TREEPACK_DECLARE_INDEX(filedata);
#define IMAGE_INDEX filedata_index
#define IMAGE_INDEX_SIZE filedata_index_size
#else
#define IMAGE_INDEX NULL
#define IMAGE_INDEX_SIZE 0
#endif

/* Where the linker script puts the slots. */
extern const unsigned char slot_a_start[], slot_b_start[], slot_length[];

/* SysTick's registers. */
#define SYST_CSR (*(volatile unsigned long *)0xE000E010UL)
#define SYST_RVR (*(volatile unsigned long *)0xE000E014UL)
#define SYST_CVR (*(volatile unsigned long *)0xE000E018UL)

static unsigned long fnv1a(unsigned long h, const unsigned char *p, unsigned long n) {
  while (n-- > 0) h = ((h ^ *p++) * 16777619UL) & 0xffffffffUL;
  return h;
}
#define FNV_START 2166136261UL

/* Starts SysTick counting down from 2^24 - 1 on the processor clock, and
   waits until it has loaded (its value reads 0 until then). */
static void startTicks(void) {
  SYST_RVR = 0xFFFFFFUL;
  SYST_CVR = 0;
  SYST_CSR = 5;
  while (SYST_CVR == 0) {
  }
}

/* Instructions from the SysTick value `from` to `to` (less than 2^24 / 25). */
static unsigned long instructions(unsigned long from, unsigned long to) {
  return ((from - to) & 0xFFFFFFUL) * 40;
}

/* ---- The slots ---- */

/* What a slot was asked for since the counts were last cleared. */
typedef struct tally {
  unsigned long reads, bytes;
} tally;

/* A slot of the external flash, read by copying from its address. */
typedef struct flash_slot {
  const unsigned char *base;
  tally count;
} flash_slot;

/* A few bytes (a seed, a slot) are copied in place, where memcpy's call
   and its checks of alignment would cost more than the copy. */
static int readFlash(void *context, unsigned long offset, void *buffer, size_t length) {
  flash_slot *slot = (flash_slot *)context;
  const unsigned char *from = slot->base + offset;
  unsigned char *to = (unsigned char *)buffer;
  ++slot->count.reads;
  slot->count.bytes += length;
  if (length == 2) {
    memcpy(to, from, 2);
  } else if (length == 4) {
    memcpy(to, from, 4);
  } else {
    memcpy(to, from, length);
  }
  return 1;
}

/* A slot in a host file, read through semihosting (newlib's open, lseek and
   read are SYS_OPEN, SYS_SEEK and SYS_READ). */
typedef struct file_slot {
  int fd;
  tally count;
} file_slot;

static int readFile(void *context, unsigned long offset, void *buffer, size_t length) {
  file_slot *slot = (file_slot *)context;
  unsigned char *p = (unsigned char *)buffer;
  ++slot->count.reads;
  slot->count.bytes += length;
  if (lseek(slot->fd, (off_t)offset, SEEK_SET) != (off_t)offset) return 0;
  while (length > 0) {
    ssize_t n = read(slot->fd, p, length);
    if (n <= 0) return 0;
    p += n;
    length -= (size_t)n;
  }
  return 1;
}

/* The board's two slots and the counts of what was read of them. */
typedef struct board {
  treepack_source sources[2];
  flash_slot flash[2];
  file_slot files[2];
  tally *counts[2];
} board;

static void openFlash(board *b) {
  int i;
  for (i = 0; i < 2; ++i) {
    b->flash[i].base = i == 0 ? slot_a_start : slot_b_start;
    b->sources[i].context = &b->flash[i];
    b->sources[i].size = (unsigned long)slot_length;
    b->sources[i].read = readFlash;
    b->counts[i] = &b->flash[i].count;
  }
}

/* 0 if a file cannot be opened (it then stands for an empty slot). */
static int openFiles(board *b, char *names[2]) {
  int i;
  for (i = 0; i < 2; ++i) {
    off_t end;
    b->files[i].fd = open(names[i], O_RDONLY);
    end = b->files[i].fd < 0 ? 0 : lseek(b->files[i].fd, 0, SEEK_END);
    if (b->files[i].fd < 0 || end < 0) printf("slot %d: cannot open %s\n", i, names[i]);
    b->sources[i].context = &b->files[i];
    b->sources[i].size = end < 0 ? 0 : (unsigned long)end;
    b->sources[i].read = readFile;
    b->counts[i] = &b->files[i].count;
  }
  return 1;
}

static void clearCounts(board *b) {
  b->counts[0]->reads = b->counts[0]->bytes = 0;
  b->counts[1]->reads = b->counts[1]->bytes = 0;
}

static void readCounts(const board *b, tally *sum) {
  sum->reads = b->counts[0]->reads + b->counts[1]->reads;
  sum->bytes = b->counts[0]->bytes + b->counts[1]->bytes;
}

/* ---- The command line and the requests ---- */

/* Splits the semihosting command line (SYS_GET_CMDLINE) into at most
   `most` words after the program's name; returns how many. */
static int commandLine(char *buffer, int size, char *words[], int most) {
  register int r0 __asm__("r0") = 0x15;
  struct {
    char *buffer;
    int size;
  } block;
  register void *r1 __asm__("r1") = &block;
  int count = 0;
  char *word;
  block.buffer = buffer;
  block.size = size;
  __asm__ volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
  if (r0 != 0) return 0;
  word = strtok(buffer, " ");
  while (count < most && (word = strtok(NULL, " ")) != NULL) words[count++] = word;
  return count;
}

/* Reads one line of the script into `r` (pointing into `line`): 0 at its
   end. */
static int nextRequest(FILE *script, char *line, int size, treepack_request *r) {
  char *field;
  memset(r, 0, sizeof *r);
  while (fgets(line, size, script) != NULL) {
    r->method = strtok(line, "\t\n");
    r->target = strtok(NULL, "\t\n");
    if (r->method == NULL || r->target == NULL) continue;
    while ((field = strtok(NULL, "\t\n")) != NULL) {
      static const char *const names[] = {
          "accept-encoding: ", "if-none-match: ", "if-range: ", "range: ", "sec-fetch-mode: "};
      const char **values[5];
      int i;
      values[0] = &r->accept_encoding;
      values[1] = &r->if_none_match;
      values[2] = &r->if_range;
      values[3] = &r->range;
      values[4] = &r->sec_fetch_mode;
      for (i = 0; i < 5; ++i)
        if (strncasecmp(field, names[i], strlen(names[i])) == 0)
          *values[i] = field + strlen(names[i]);
    }
    return 1;
  }
  return 0;
}

/* ---- Answering ---- */

/* What one request costs in instructions with the index of the image in
   memory: finding the record, and its tag. */
static void lookupCost(const treepack_request *r, unsigned long costs[2]) {
#if defined(FIRMWARE_INDEX)
  treepack_file file;
  int encoding;
  char path[TREEPACK_PATH_SIZE], tag[TREEPACK_ETAG_SIZE];
  unsigned long t0, t1, t2;
  if (treepack_target_path(r->target, path, sizeof path, NULL, NULL) != 0) path[0] = '\0';
  t0 = SYST_CVR;
  if (!treepack_lookup_indexed(filedata, filedata_size, IMAGE_INDEX, IMAGE_INDEX_SIZE, path,
                               treepack_accepts_gzip(r->accept_encoding), &file, &encoding)) {
    file.name = "";
    file.data = filedata;
    file.size = 0;
  }
  t1 = SYST_CVR;
  treepack_indexed_etag(IMAGE_INDEX, IMAGE_INDEX_SIZE, &file, tag);
  t2 = SYST_CVR;
  costs[0] = instructions(t0, t1);
  costs[1] = instructions(t1, t2);
#else
  (void)r;
  costs[0] = costs[1] = 0;
#endif
}

/* How many times a head is answered again to count its instructions: one
   SysTick step is 40 instructions, so 25 heads count one to 1.6. */
#if !defined(HEAD_REPEATS)
#define HEAD_REPEATS 25
#endif

/* The instructions of the whole head of `r` from `site` (treepack_site_respond:
   the target's decoding, lookup, type, cache policy, tag, range), answered
   `repeats` times, each the same (an answer changes nothing of the site):
   their mean, rounded. */
static unsigned long headCost(const treepack_site *site, const treepack_request *r,
                              treepack_head *head, int repeats) {
  unsigned long t0 = SYST_CVR, t1;
  int i;
  for (i = 0; i < repeats; ++i) treepack_site_respond(site, r, head);
  t1 = SYST_CVR;
  return (instructions(t0, t1) + (unsigned long)repeats / 2) / (unsigned long)repeats;
}

/* Prints the answer to `r`: the head the site decides, what was read of a
   slot to decide it, the body's length and checksum, and the instructions
   the head took (from `scan` too, where it is not NULL, and the lookup and
   tag of the image in memory). */
static void respond(const treepack_site *site, const treepack_site *scan, board *b,
                    const treepack_request *r) {
  static treepack_head head, other;
  unsigned long cost, lookup[2];
  tally read = {0, 0};
  int i;
  if (b != NULL) clearCounts(b);
  treepack_site_respond(site, r, &head);
  if (b != NULL) readCounts(b, &read);
  cost = headCost(site, r, &head, HEAD_REPEATS);
  printf("request %s %s\nstatus %d\n", r->method, r->target, head.status);
  for (i = 0; i < head.field_count; ++i)
    printf("%s: %s\n", head.fields[i].name, head.fields[i].value);
  if (head.status == 503) printf("reason: %s\n", head.text);
  if (b != NULL) printf("reads %lu bytes %lu\n", read.reads, read.bytes);
  if (head.send_body && !head.inflate) {
    unsigned char piece[256];
    unsigned long at, h = FNV_START;
    for (at = 0; at < head.body_length; at += sizeof piece) {
      unsigned long n = head.body_length - at < sizeof piece ? head.body_length - at : sizeof piece;
      if (!treepack_site_read(site, &head, at, piece, n)) break;
      h = fnv1a(h, piece, n);
    }
    if (at < head.body_length)
      printf("body cannot be read\n");
    else
      printf("body %lu %08lx\n", head.body_length, h);
  }
  if (scan != NULL) {
    unsigned long scanned = headCost(scan, r, &other, 1);
    lookupCost(r, lookup);
    printf("instructions %lu scan %lu (lookup %lu, tag %lu)\n", cost, scanned, lookup[0],
           lookup[1]);
  } else {
    printf("instructions %lu\n", cost);
  }
}

/* Lists the image's files; 0 if it is broken. */
static int list(const unsigned char *image, size_t size) {
  treepack_image img;
  treepack_file file;
  unsigned long files = 0;
  int item;
  treepack_open(&img, image, size);
  while ((item = treepack_next_file(&img, &file)) == TREEPACK_FILE) {
    printf("%s %lu %08lx\n", file.name, file.size, fnv1a(FNV_START, file.data, file.size));
    ++files;
  }
  printf("files %lu\n", files);
  return item == TREEPACK_DONE;
}

int main(void) {
  static treepack_site site, scan;
  static board b;
  char arguments[256], line[1024];
  char *words[4];
  int count = commandLine(arguments, sizeof arguments, words, 4), first = 0, builtin;
  tally opened;
  FILE *script;
  treepack_request r;
  /* "inflating": answer as a server that inflates a ".gz" record for a
     client that takes no gzip (the board prints such a head, not its
     body), as the host's server does. */
  int inflating = count > 0 && strcmp(words[0], "inflating") == 0;
  if (inflating) first = 1;
  builtin = count > first && strcmp(words[first], "builtin") == 0;
  if (builtin) {
    if (!list(filedata, filedata_size)) return 1;
    treepack_site_open_memory(&site, filedata, filedata_size, IMAGE_INDEX, IMAGE_INDEX_SIZE);
    treepack_site_open_memory(&scan, filedata, filedata_size, NULL, 0);
#if defined(FIRMWARE_INDEX)
    if (!site.indexed) {
      printf("the index does not fit the image: %s\n", treepack_site_error(&site));
      return 1;
    }
#endif
  } else {
    if (count == first + 3 && strcmp(words[first], "file") == 0)
      openFiles(&b, words + first + 1);
    else
      openFlash(&b);
    clearCounts(&b);
    treepack_site_open(&site, b.sources, 2);
    readCounts(&b, &opened);
    if (treepack_site_error(&site)[0] != '\0')
      printf("passed over: %s\n", treepack_site_error(&site));
    if (site.opened)
      printf("serving slot %d, generation %lu\n", site.slot, site.generation);
    else
      printf("no slot holds a partition image that checks\n");
    printf(
        "open: reads %lu bytes %lu (slot 0: %lu reads, %lu bytes; slot 1: %lu reads, %lu "
        "bytes)\n",
        opened.reads, opened.bytes, b.counts[0]->reads, b.counts[0]->bytes, b.counts[1]->reads,
        b.counts[1]->bytes);
  }
  site.inflates = scan.inflates = inflating;

  script = fopen("requests.txt", "r");
  if (script == NULL) return 0;
  startTicks();
  while (nextRequest(script, line, sizeof line, &r))
    respond(&site, builtin ? &scan : NULL, builtin ? NULL : &b, &r);
  fclose(script);
  return 0;
}
