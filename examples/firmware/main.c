/* The board's program: it serves a site from one of three places, named by
   the first word of its command line (semihosting):
   - "builtin": the image and index built into the program (in the external
     flash's section .qspi_assets), read in place;
   - "flash" (or nothing): the two slots of the external flash (the linker
     script's SLOT_A and SLOT_B), where partition images are written apart
     from the program, read through a treepack_source that copies from the
     slot's address;
   - "file <a> <b>": two host files as the slots, read through semihosting
     at an offset: a source that is not mapped at all.
   With "builtin" it first lists every file of the image (its name, its
   size and an FNV-1a checksum of its contents, then the number of files).
   Then it answers the requests of the host's file "requests.txt", one a
   line: the method, the target and the header fields, separated by tabs.
   For each it prints the head, what it read of a slot to decide it, the
   body's length and checksum, and the instructions the head took: SysTick
   runs on the processor clock, and under qemu -icount shift=0 it counts 25
   per 1,000 instructions. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "treepack.h"
#include "treepack_sha256.h"
#include "treepack_source.h"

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

/* A partition image's head: its magic, and where its lengths are. */
#define PARTITION_HEAD 32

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

static int readFlash(void *context, unsigned long offset, void *buffer, size_t length) {
  flash_slot *slot = (flash_slot *)context;
  memcpy(buffer, slot->base + offset, length);
  ++slot->count.reads;
  slot->count.bytes += length;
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

/* One request of the script. */
typedef struct request {
  const char *method, *target, *accept_encoding, *if_none_match, *if_range, *range, *sec_fetch_mode;
} request;

/* Reads one line of the script into `r` (pointing into `line`): 0 at its
   end. */
static int nextRequest(FILE *script, char *line, int size, request *r) {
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

/* The bodies of the answers that carry a text. */
static const char kBadRequest[] = "Bad request\n", kTooLong[] = "Target too long\n",
                  kUnsatisfiable[] = "Range not satisfiable\n";

/* The stored name of a request's target, or the status that refuses it. */
static int targetPath(const request *r, char *path, size_t size) {
  const char *why;
  int status = treepack_target_path(r->target, path, size, NULL, &why);
  if (status != 0) printf("refused: %s\n", why);
  return status;
}

/* Prints the head of a request whose stored name is `path`, from an image
   in memory, as the host's server sends it: treepack_respond's head, then
   the request's range (206 or 416) where the answer is a record sent as it
   is; and the body's length and checksum. */
static void printAnswer(const request *r, int refused, const treepack_head *head) {
  int kind = TREEPACK_RANGE_WHOLE, status = refused ? refused : head->status;
  unsigned long first = 0, last = 0;
  const char *text = NULL;
  if (!refused && head->status == 200 && !head->inflate && r->range != NULL &&
      treepack_if_range_matches(r->if_range, head->etag))
    kind = treepack_range(r->range, head->content_length, &first, &last);
  if (refused) text = refused == 414 ? kTooLong : kBadRequest;
  if (kind == TREEPACK_RANGE_UNSATISFIABLE) text = kUnsatisfiable;
  if (kind == TREEPACK_RANGE_PART) status = 206;
  if (kind == TREEPACK_RANGE_UNSATISFIABLE) status = 416;
  printf("status %d\n", status);
  if (text != NULL) {
    printf("Content-Type: text/plain; charset=utf-8\nContent-Length: %lu\n",
           (unsigned long)strlen(text));
    if (kind == TREEPACK_RANGE_UNSATISFIABLE)
      printf("Content-Range: bytes */%lu\n", head->content_length);
  } else {
    if (head->content_type != NULL) printf("Content-Type: %s\n", head->content_type);
    if (kind == TREEPACK_RANGE_PART)
      printf("Content-Length: %lu\nContent-Range: bytes %lu-%lu/%lu\n", last - first + 1, first,
             last, head->content_length);
    else if (head->status != 304)
      printf("Content-Length: %lu\n", head->content_length);
  }
  if (!refused && head->status == 200 && !head->inflate) printf("Accept-Ranges: bytes\n");
  if (!refused && kind != TREEPACK_RANGE_UNSATISFIABLE) {
    if (head->content_encoding != NULL) printf("Content-Encoding: %s\n", head->content_encoding);
  }
  if (!refused) {
    if (head->etag[0] != '\0') printf("ETag: %s\n", head->etag);
    if (head->vary != NULL) printf("Vary: %s\n", head->vary);
    if (head->cache_control != NULL) printf("Cache-Control: %s\n", head->cache_control);
  }
  if (strcmp(r->method, "HEAD") == 0) return;
  if (kind == TREEPACK_RANGE_PART)
    printf("body %lu %08lx\n", last - first + 1,
           fnv1a(FNV_START, head->file.data + first, last - first + 1));
  else if (text == NULL && head->status == 200 && !head->inflate)
    printf("body %lu %08lx\n", head->file.size, fnv1a(FNV_START, head->file.data, head->file.size));
}

/* What one request costs in instructions, with the index `index` (NULL:
   by scanning the image): finding the record, its tag, and the whole head. */
static void cost(const unsigned char *image, size_t size, const unsigned char *index,
                 size_t index_size, const request *r, const char *path, unsigned long costs[3]) {
  treepack_head head;
  treepack_file file;
  int encoding;
  char tag[TREEPACK_ETAG_SIZE];
  unsigned long t0, t1, t2, t3;
  t0 = SYST_CVR;
  if (!treepack_lookup_indexed(image, size, index, index_size, path,
                               treepack_accepts_gzip(r->accept_encoding), &file, &encoding)) {
    file.name = "";
    file.data = image;
    file.size = 0;
  }
  t1 = SYST_CVR;
  treepack_indexed_etag(index, index_size, &file, tag);
  t2 = SYST_CVR;
  treepack_respond(image, size, index, index_size, path, r->accept_encoding, r->if_none_match,
                   &head);
  t3 = SYST_CVR;
  costs[0] = instructions(t0, t1);
  costs[1] = instructions(t1, t2);
  costs[2] = instructions(t2, t3);
}

/* Answers a request from an image in memory: its head, its body's length
   and checksum, and what it cost, with the index and by scanning. */
static void answer(const unsigned char *image, size_t size, const unsigned char *index,
                   size_t index_size, const request *r) {
  treepack_head head;
  unsigned long indexed[3] = {0, 0, 0}, scanned[3] = {0, 0, 0};
  char path[256];
  int refused;
  printf("request %s %s\n", r->method, r->target);
  refused = targetPath(r, path, sizeof path);
  memset(&head, 0, sizeof head);
  if (!refused) {
    cost(image, size, index, index_size, r, path, indexed);
    cost(image, size, NULL, 0, r, path, scanned);
    treepack_respond(image, size, index, index_size, path, r->accept_encoding, r->if_none_match,
                     &head);
  }
  printAnswer(r, refused, &head);
  printf("instructions %lu scan %lu (lookup %lu scan %lu, tag %lu scan %lu)\n", indexed[2],
         scanned[2], indexed[0], scanned[0], indexed[1], scanned[1]);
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

static unsigned long be32(const unsigned char *p) {
  return (unsigned long)p[0] << 24 | (unsigned long)p[1] << 16 | (unsigned long)p[2] << 8 | p[3];
}

/* The slot whose partition checks (its head's magic, version and lengths,
   and its digest, read once through the source) with the highest
   generation, or -1; says why each other slot was passed over. */
static int chooseSlot(const board *b, unsigned long lengths[2][2]) {
  int i, chosen = -1;
  unsigned long best = 0;
  for (i = 0; i < 2; ++i) {
    const treepack_source *s = &b->sources[i];
    unsigned char head[PARTITION_HEAD], piece[256], digest[TREEPACK_SHA256_SIZE],
        stored[TREEPACK_SHA256_SIZE];
    unsigned long image, index, end, at, generation;
    treepack_sha256 sha;
    if (s->size < PARTITION_HEAD + TREEPACK_SHA256_SIZE ||
        !s->read(s->context, 0, head, sizeof head) || memcmp(head, "TPPT", 4) != 0 ||
        head[4] != 0 || head[5] != 1) {
      printf("slot %d: no partition image\n", i);
      continue;
    }
    generation = be32(head + 8);
    image = be32(head + 16);
    index = be32(head + 20);
    end = PARTITION_HEAD + ((image + 3) & ~3UL) + ((index + 3) & ~3UL);
    if (be32(head + 12) != PARTITION_HEAD || end + TREEPACK_SHA256_SIZE > s->size) {
      printf("slot %d: lengths do not fit\n", i);
      continue;
    }
    treepack_sha256_start(&sha);
    treepack_sha256_add(&sha, head, sizeof head);
    for (at = PARTITION_HEAD; at < end; at += sizeof piece) {
      size_t n = end - at < sizeof piece ? (size_t)(end - at) : sizeof piece;
      if (!s->read(s->context, at, piece, n)) break;
      treepack_sha256_add(&sha, piece, n);
    }
    treepack_sha256_finish(&sha, digest);
    if (at < end || !s->read(s->context, end, stored, sizeof stored) ||
        memcmp(digest, stored, sizeof digest) != 0) {
      printf("slot %d: digest does not match\n", i);
      continue;
    }
    printf("slot %d: generation %lu\n", i, generation);
    if (chosen < 0 || generation > best) {
      chosen = i;
      best = generation;
      lengths[i][0] = image;
      lengths[i][1] = index;
    }
  }
  return chosen;
}

int main(void) {
  char arguments[256], line[1024];
  char *words[3];
  int count = commandLine(arguments, sizeof arguments, words, 3), builtin, slot = -1;
  unsigned long lengths[2][2];
  board b;
  tally opened;
  unsigned char *copy = NULL;
  FILE *script;
  request r;
  builtin = count > 0 && strcmp(words[0], "builtin") == 0;
  if (builtin) {
    if (!list(filedata, filedata_size)) return 1;
#if defined(FIRMWARE_INDEX)
    if (!treepack_index_check(filedata, filedata_size, IMAGE_INDEX, IMAGE_INDEX_SIZE)) {
      printf("the index does not fit the image\n");
      return 1;
    }
#endif
  } else {
    if (count == 3 && strcmp(words[0], "file") == 0)
      openFiles(&b, words + 1);
    else
      openFlash(&b);
    clearCounts(&b);
    slot = chooseSlot(&b, lengths);
    readCounts(&b, &opened);
    printf("open: reads %lu bytes %lu\n", opened.reads, opened.bytes);
    if (slot < 0) printf("no slot holds a partition image\n");
  }

  if (slot >= 0 && b.sources[slot].read == readFile) {
    /* Not mapped: its image and index copied into RAM. */
    unsigned long image = lengths[slot][0], at = (image + 3) & ~3UL;
    copy = (unsigned char *)malloc(at + lengths[slot][1]);
    if (copy == NULL ||
        !b.sources[slot].read(b.sources[slot].context, PARTITION_HEAD, copy, at + lengths[slot][1]))
      slot = -1;
  }
  script = fopen("requests.txt", "r");
  if (script == NULL) return 0;
  startTicks();
  while (nextRequest(script, line, sizeof line, &r)) {
    if (builtin) {
      answer(filedata, filedata_size, IMAGE_INDEX, IMAGE_INDEX_SIZE, &r);
    } else if (slot >= 0) {
      const unsigned char *image = copy != NULL ? copy : b.flash[slot].base + PARTITION_HEAD;
      answer(image, lengths[slot][0], image + ((lengths[slot][0] + 3) & ~3UL), lengths[slot][1],
             &r);
    } else {
      printf("request %s %s\nstatus 503\n", r.method, r.target);
    }
  }
  fclose(script);
  return 0;
}
