/* Command line and fast mode shared by the benchmark programs (C and C++).
 * Real mode: the normal 1 s CPU interval and 4 s pause, forever, silent.
 * Fast mode (--fast N): both waits zero, N cycles, then one JSON line on
 * stdout with the cycles and how many reports were delivered. Under callgrind
 * the counts so far are dumped after the warm cycles ("warm-up") and after
 * the last cycle ("steady"), so that the steady part stands alone. */
#ifndef QORVA_BENCH_FASTMETER_H
#define QORVA_BENCH_FASTMETER_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(__has_include)
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define FM_CALLGRIND_DUMP(name) CALLGRIND_DUMP_STATS_AT(name)
#endif
#endif
#ifndef FM_CALLGRIND_DUMP
#define FM_CALLGRIND_DUMP(name) ((void)0)
#endif

struct bench_opts {
  const char *url;
  const char *id;
  const char *mode; /* program-specific transport mode */
  long cycles;      /* 0: real mode, forever */
  long warm;
  long interval_ms;
  long pause_ms;
};

static inline void bench_usage(const char *prog) {
  fprintf(stderr, "usage: %s [--fast CYCLES [--warm N]] [--mode MODE] URL NODE_ID\n", prog);
  exit(2);
}

static inline struct bench_opts bench_parse(int argc, char **argv, const char *default_mode) {
  struct bench_opts o;
  memset(&o, 0, sizeof o);
  o.mode = default_mode;
  o.interval_ms = 1000;
  o.pause_ms = 4000;
  int i = 1;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (i + 1 >= argc) bench_usage(argv[0]);
    if (strcmp(argv[i], "--fast") == 0)
      o.cycles = atol(argv[i + 1]);
    else if (strcmp(argv[i], "--warm") == 0)
      o.warm = atol(argv[i + 1]);
    else if (strcmp(argv[i], "--mode") == 0)
      o.mode = argv[i + 1];
    else
      bench_usage(argv[0]);
  }
  if (argc - i != 2) bench_usage(argv[0]);
  o.url = argv[i];
  o.id = argv[i + 1];
  if (o.cycles > 0) {
    o.interval_ms = o.pause_ms = 0;
    if (o.warm <= 0 || o.warm >= o.cycles) o.warm = o.cycles / 10;
  }
  return o;
}

/* Called after cycle `done` (1-based) has finished; `ok` reports delivered so far. */
static inline void fm_after_cycle(const struct bench_opts *o, long done, long ok) {
  if (done == o->warm) FM_CALLGRIND_DUMP("warm-up");
  if (done != o->cycles) return;
  FM_CALLGRIND_DUMP("steady");
  printf("{\"cycles\":%ld,\"warm\":%ld,\"ok\":%ld}\n", o->cycles, o->warm, ok);
  fflush(stdout);
}

#endif
