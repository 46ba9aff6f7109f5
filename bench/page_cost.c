/* Touches memory after each sleep, for bench/page_cost.py: how much a page
 * first touched after a sleep costs, against a cache line in a page touched
 * already.
 *
 *   bench_page_cost pages|lines COUNT SLEEP_MS [SLEEP_MS]
 *
 * After every wake-up it reads one byte of each of COUNT distinct 4 KiB pages
 * (pages), or of COUNT distinct 64-byte lines packed into as few pages as
 * they fill (lines), then sleeps, taking the sleeps in turn (1000 4000: the
 * probe's 1 s CPU interval and 4 s pause). Runs until killed. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {
  }
}

int main(int argc, char **argv) {
  if (argc < 4 || (strcmp(argv[1], "pages") != 0 && strcmp(argv[1], "lines") != 0)) {
    fprintf(stderr, "usage: %s pages|lines COUNT SLEEP_MS [SLEEP_MS]\n", argv[0]);
    return 2;
  }
  const int pages = strcmp(argv[1], "pages") == 0;
  const long count = atol(argv[2]);
  long sleeps[2] = {atol(argv[3]), atol(argv[argc > 4 ? 4 : 3])};
  /* A page and a line apart, so that the lines touched do not all share one
   * cache set. */
  const size_t step = pages ? 4096 + 64 : 64;
  const size_t size = (size_t)(count + 1) * step + 4096;
  volatile unsigned char *buf =
      mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (buf == MAP_FAILED) return 1;
  memset((void *)buf, 1, size);
  unsigned sum = 0;
  for (int k = 0;; k ^= 1) {
    for (long i = 0; i < count; i++) sum += buf[(size_t)i * step];
    sleep_ms(sleeps[k]);
  }
  return (int)sum;
}
