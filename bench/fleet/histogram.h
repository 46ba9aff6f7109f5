/*
 * Values go in through record and come out through percentile; bucket_of and bucket_value are
 * approximate inverses, so their arithmetic must change together.
 */
#pragma once
/* Latency figures for fleet.c: a log-linear histogram of microseconds, exact
 * below 64 us, then 32 buckets per power of two (within 3 %). */
#include <stdint.h>

enum { BUCKETS = 1200 };

struct histogram {
  uint64_t count, max, bucket[BUCKETS];
};

/* Keeps the top six bits: 100 gives e = 1 and bucket 32 + 50 = 82, which bucket_value reads back
   as 101, its midpoint. Oversized values share the last bucket. */
static inline unsigned bucket_of(uint64_t v) {
  if (v < 64) return (unsigned)v;
  unsigned e = 63u - (unsigned)__builtin_clzll(v) - 5u;
  unsigned b = e * 32u + (unsigned)(v >> e);
  return b < BUCKETS ? b : BUCKETS - 1;
}

static inline uint64_t bucket_value(unsigned b) {
  if (b < 64) return b;
  unsigned e = b / 32u - 1u;
  return ((uint64_t)(b - e * 32u) << e) + ((1ull << e) >> 1);
}

static inline void record(struct histogram *h, uint64_t v) {
  h->count++;
  h->bucket[bucket_of(v)]++;
  if (v > h->max) h->max = v;
}

static inline uint64_t percentile(const struct histogram *h, double p) {
  if (h->count == 0) return 0;
  uint64_t rank = (uint64_t)(p / 100.0 * (double)h->count + 0.5), seen = 0;
  if (rank == 0) rank = 1;
  for (unsigned b = 0; b < BUCKETS; b++) {
    seen += h->bucket[b];
    /* A bucket's midpoint can exceed every value recorded, hence the cap at max. */
    if (seen >= rank) return bucket_value(b) < h->max ? bucket_value(b) : h->max;
  }
  return h->max;
}
