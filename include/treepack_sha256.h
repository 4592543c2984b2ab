/*
 * treepack_sha256.h - SHA-256 (FIPS 180-4), for the digest that ends a
 * partition image: the tool writes it and a device checks it with the same
 * code.
 *
 * Header-only, C89 and C++, no allocation.
 *
 *   treepack_sha256 s;
 *   unsigned char digest[TREEPACK_SHA256_SIZE];
 *   treepack_sha256_start(&s);
 *   treepack_sha256_add(&s, bytes, length);   (as many times as needed)
 *   treepack_sha256_finish(&s, digest);
 */
#ifndef TREEPACK_SHA256_H
#define TREEPACK_SHA256_H

#include "treepack_reader.h"

/* Bytes of a digest. */
#define TREEPACK_SHA256_SIZE 32

/* A 32-bit unsigned type (masks keep a wider one to 32 bits, and cost
   nothing on this one). */
#if UINT_MAX == 0xffffffffUL
typedef unsigned int treepack_internal_w32;
#else
typedef unsigned long treepack_internal_w32;
#endif

/* A digest being computed. */
typedef struct treepack_sha256 {
  treepack_internal_w32 state[8];
  unsigned long low, high; /* bytes taken so far, as two 32-bit halves */
  unsigned char block[64];
  size_t fill; /* bytes in `block` */
} treepack_sha256;

#define TREEPACK_INTERNAL_ROTR(x, n)      \
  ((((x) >> (n)) | ((x) << (32 - (n)))) & \
   TREEPACK_INTERNAL_CAST(treepack_internal_w32, 0xffffffffUL))

/* Takes in one 64-byte block. */
TREEPACK_INTERNAL_API void treepack_internal_sha256_block(treepack_sha256 *s,
                                                          const unsigned char *p) {
  static const unsigned long k[64] = {
      0x428a2f98UL, 0x71374491UL, 0xb5c0fbcfUL, 0xe9b5dba5UL, 0x3956c25bUL, 0x59f111f1UL,
      0x923f82a4UL, 0xab1c5ed5UL, 0xd807aa98UL, 0x12835b01UL, 0x243185beUL, 0x550c7dc3UL,
      0x72be5d74UL, 0x80deb1feUL, 0x9bdc06a7UL, 0xc19bf174UL, 0xe49b69c1UL, 0xefbe4786UL,
      0x0fc19dc6UL, 0x240ca1ccUL, 0x2de92c6fUL, 0x4a7484aaUL, 0x5cb0a9dcUL, 0x76f988daUL,
      0x983e5152UL, 0xa831c66dUL, 0xb00327c8UL, 0xbf597fc7UL, 0xc6e00bf3UL, 0xd5a79147UL,
      0x06ca6351UL, 0x14292967UL, 0x27b70a85UL, 0x2e1b2138UL, 0x4d2c6dfcUL, 0x53380d13UL,
      0x650a7354UL, 0x766a0abbUL, 0x81c2c92eUL, 0x92722c85UL, 0xa2bfe8a1UL, 0xa81a664bUL,
      0xc24b8b70UL, 0xc76c51a3UL, 0xd192e819UL, 0xd6990624UL, 0xf40e3585UL, 0x106aa070UL,
      0x19a4c116UL, 0x1e376c08UL, 0x2748774cUL, 0x34b0bcb5UL, 0x391c0cb3UL, 0x4ed8aa4aUL,
      0x5b9cca4fUL, 0x682e6ff3UL, 0x748f82eeUL, 0x78a5636fUL, 0x84c87814UL, 0x8cc70208UL,
      0x90befffaUL, 0xa4506cebUL, 0xbef9a3f7UL, 0xc67178f2UL};
  treepack_internal_w32 w[64], a, b, c, d, e, f, g, h;
  size_t i;
  for (i = 0; i < 16; ++i)
    w[i] = TREEPACK_INTERNAL_CAST(treepack_internal_w32,
                                  (TREEPACK_INTERNAL_CAST(unsigned long, p[4 * i]) << 24) |
                                      (TREEPACK_INTERNAL_CAST(unsigned long, p[4 * i + 1]) << 16) |
                                      (TREEPACK_INTERNAL_CAST(unsigned long, p[4 * i + 2]) << 8) |
                                      TREEPACK_INTERNAL_CAST(unsigned long, p[4 * i + 3]));
  for (i = 16; i < 64; ++i) {
    treepack_internal_w32 s0 = TREEPACK_INTERNAL_ROTR(w[i - 15], 7) ^
                               TREEPACK_INTERNAL_ROTR(w[i - 15], 18) ^ (w[i - 15] >> 3);
    treepack_internal_w32 s1 = TREEPACK_INTERNAL_ROTR(w[i - 2], 17) ^
                               TREEPACK_INTERNAL_ROTR(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = TREEPACK_INTERNAL_CAST(treepack_internal_w32,
                                  (w[i - 16] + s0 + w[i - 7] + s1) & 0xffffffffUL);
  }
  a = s->state[0];
  b = s->state[1];
  c = s->state[2];
  d = s->state[3];
  e = s->state[4];
  f = s->state[5];
  g = s->state[6];
  h = s->state[7];
  for (i = 0; i < 64; ++i) {
    treepack_internal_w32 t1, t2;
    t1 = TREEPACK_INTERNAL_CAST(treepack_internal_w32,
                                (h +
                                 (TREEPACK_INTERNAL_ROTR(e, 6) ^ TREEPACK_INTERNAL_ROTR(e, 11) ^
                                  TREEPACK_INTERNAL_ROTR(e, 25)) +
                                 ((e & f) ^ (~e & g)) + k[i] + w[i]) &
                                    0xffffffffUL);
    t2 = TREEPACK_INTERNAL_CAST(treepack_internal_w32,
                                ((TREEPACK_INTERNAL_ROTR(a, 2) ^ TREEPACK_INTERNAL_ROTR(a, 13) ^
                                  TREEPACK_INTERNAL_ROTR(a, 22)) +
                                 ((a & b) ^ (a & c) ^ (b & c))) &
                                    0xffffffffUL);
    h = g;
    g = f;
    f = e;
    e = TREEPACK_INTERNAL_CAST(treepack_internal_w32, (d + t1) & 0xffffffffUL);
    d = c;
    c = b;
    b = a;
    a = TREEPACK_INTERNAL_CAST(treepack_internal_w32, (t1 + t2) & 0xffffffffUL);
  }
  s->state[0] = TREEPACK_INTERNAL_CAST(treepack_internal_w32, (s->state[0] + a) & 0xffffffffUL);
  s->state[1] = TREEPACK_INTERNAL_CAST(treepack_internal_w32, (s->state[1] + b) & 0xffffffffUL);
  s->state[2] = TREEPACK_INTERNAL_CAST(treepack_internal_w32, (s->state[2] + c) & 0xffffffffUL);
  s->state[3] = TREEPACK_INTERNAL_CAST(treepack_internal_w32, (s->state[3] + d) & 0xffffffffUL);
  s->state[4] = TREEPACK_INTERNAL_CAST(treepack_internal_w32, (s->state[4] + e) & 0xffffffffUL);
  s->state[5] = TREEPACK_INTERNAL_CAST(treepack_internal_w32, (s->state[5] + f) & 0xffffffffUL);
  s->state[6] = TREEPACK_INTERNAL_CAST(treepack_internal_w32, (s->state[6] + g) & 0xffffffffUL);
  s->state[7] = TREEPACK_INTERNAL_CAST(treepack_internal_w32, (s->state[7] + h) & 0xffffffffUL);
}

/* Starts a digest. */
TREEPACK_INTERNAL_API void treepack_sha256_start(treepack_sha256 *s) {
  static const unsigned long initial[8] = {0x6a09e667UL, 0xbb67ae85UL, 0x3c6ef372UL, 0xa54ff53aUL,
                                           0x510e527fUL, 0x9b05688cUL, 0x1f83d9abUL, 0x5be0cd19UL};
  int i;
  for (i = 0; i < 8; ++i) s->state[i] = TREEPACK_INTERNAL_CAST(treepack_internal_w32, initial[i]);
  s->low = 0;
  s->high = 0;
  s->fill = 0;
}

/* Takes in the `n` bytes at `data`. */
TREEPACK_INTERNAL_API void treepack_sha256_add(treepack_sha256 *s, const void *data, size_t n) {
  const unsigned char *p = TREEPACK_INTERNAL_CAST(const unsigned char *, data);
  while (n > 0) {
    size_t take = 64 - s->fill;
    if (take > n) take = n;
    if (s->fill == 0 && n >= 64) {
      treepack_internal_sha256_block(s, p);
      take = 64;
    } else {
      memcpy(s->block + s->fill, p, take);
      s->fill += take;
      if (s->fill == 64) {
        treepack_internal_sha256_block(s, s->block);
        s->fill = 0;
      }
    }
    s->low = (s->low + take) & 0xffffffffUL;
    if (s->low < take) s->high = (s->high + 1) & 0xffffffffUL;
    p += take;
    n -= take;
  }
}

/* Ends the digest and writes its 32 bytes at `digest`. */
TREEPACK_INTERNAL_API void treepack_sha256_finish(treepack_sha256 *s,
                                                  unsigned char digest[TREEPACK_SHA256_SIZE]) {
  unsigned long bitsLow = (s->low << 3) & 0xffffffffUL;
  unsigned long bitsHigh = ((s->high << 3) | (s->low >> 29)) & 0xffffffffUL;
  unsigned char tail[8];
  static const unsigned char pad = 0x80, zero = 0;
  int i;
  for (i = 0; i < 4; ++i) {
    tail[i] = TREEPACK_INTERNAL_CAST(unsigned char, (bitsHigh >> (24 - 8 * i)) & 0xff);
    tail[4 + i] = TREEPACK_INTERNAL_CAST(unsigned char, (bitsLow >> (24 - 8 * i)) & 0xff);
  }
  treepack_sha256_add(s, &pad, 1);
  while (s->fill != 56) treepack_sha256_add(s, &zero, 1);
  treepack_sha256_add(s, tail, 8);
  for (i = 0; i < 32; ++i)
    digest[i] =
        TREEPACK_INTERNAL_CAST(unsigned char, (s->state[i / 4] >> (24 - 8 * (i % 4))) & 0xff);
}

#endif /* TREEPACK_SHA256_H */
