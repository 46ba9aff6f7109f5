/* Command line and fast-mode meter shared by the benchmark programs (C and
 * C++). Real mode: the normal 1 s CPU interval and 4 s pause, forever, silent.
 * Fast mode (--fast N): both waits zero, N cycles, then one JSON line on
 * stdout with the CPU per cycle over the warm window (cycles warm..N) and the
 * resident memory and open fds at checkpoints across that window. Under
 * callgrind the counts so far are dumped after the warm cycles ("warm-up") and
 * after the last cycle ("steady"), so that the steady part stands alone. */
#ifndef QORVA_BENCH_FASTMETER_H
#define QORVA_BENCH_FASTMETER_H

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#if defined(__has_include)
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define FM_CALLGRIND_DUMP(name) CALLGRIND_DUMP_STATS_AT(name)
#endif
#endif
#ifndef FM_CALLGRIND_DUMP
#define FM_CALLGRIND_DUMP(name) ((void)0)
#endif

#define FM_CHECKPOINTS 6

struct bench_opts {
  const char *url;
  const char *id;
  const char *mode; /* program-specific transport mode */
  long cycles;      /* 0: real mode, forever */
  long warm;
  long interval_ms;
  long pause_ms; /* fast mode: 0 unless --pause gives it */
};

static inline void bench_usage(const char *prog) {
  fprintf(stderr, "usage: %s [--fast CYCLES [--warm N] [--pause MS]] [--mode MODE] URL NODE_ID\n",
          prog);
  exit(2);
}

static inline struct bench_opts bench_parse(int argc, char **argv, const char *default_mode) {
  struct bench_opts o;
  memset(&o, 0, sizeof o);
  o.mode = default_mode;
  o.interval_ms = 1000;
  o.pause_ms = 4000;
  long fast_pause_ms = 0;
  int i = 1;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (i + 1 >= argc) bench_usage(argv[0]);
    if (strcmp(argv[i], "--fast") == 0)
      o.cycles = atol(argv[i + 1]);
    else if (strcmp(argv[i], "--warm") == 0)
      o.warm = atol(argv[i + 1]);
    else if (strcmp(argv[i], "--pause") == 0)
      fast_pause_ms = atol(argv[i + 1]);
    else if (strcmp(argv[i], "--mode") == 0)
      o.mode = argv[i + 1];
    else
      bench_usage(argv[0]);
  }
  if (argc - i != 2) bench_usage(argv[0]);
  o.url = argv[i];
  o.id = argv[i + 1];
  if (o.cycles > 0) {
    o.interval_ms = 0;
    o.pause_ms = fast_pause_ms;
    if (o.warm <= 0 || o.warm >= o.cycles) o.warm = o.cycles / 10;
  }
  return o;
}

static inline uint64_t fm_cpu_ns(void) {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ((uint64_t)ru.ru_utime.tv_sec + (uint64_t)ru.ru_stime.tv_sec) * 1000000000ull +
         ((uint64_t)ru.ru_utime.tv_usec + (uint64_t)ru.ru_stime.tv_usec) * 1000ull;
}

static inline uint64_t fm_wall_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static inline long fm_rss_kb(void) {
  char buf[128];
  long size = 0, resident = 0;
  FILE *f = fopen("/proc/self/statm", "re");
  if (!f) return -1;
  if (fgets(buf, sizeof buf, f) == NULL || sscanf(buf, "%ld %ld", &size, &resident) != 2)
    resident = -1;
  fclose(f);
  return resident < 0 ? -1 : resident * (sysconf(_SC_PAGESIZE) / 1024);
}

static inline long fm_status_kb(const char *key) {
  char line[256];
  long v = -1;
  size_t n = strlen(key);
  FILE *f = fopen("/proc/self/status", "re");
  if (!f) return -1;
  while (fgets(line, sizeof line, f))
    if (strncmp(line, key, n) == 0) {
      v = atol(line + n);
      break;
    }
  fclose(f);
  return v;
}

static inline int fm_fds(void) {
  DIR *d = opendir("/proc/self/fd");
  int n = 0;
  if (!d) return -1;
  while (readdir(d) != NULL) n++;
  closedir(d);
  return n - 3; /* ".", ".." and the directory's own fd */
}

struct fm_meter {
  long cycles, warm, ok;
  int next_cp;
  uint64_t cpu0, wall0;
  long rss[FM_CHECKPOINTS];
  int fds[FM_CHECKPOINTS];
};

static inline void fm_init(struct fm_meter *m, const struct bench_opts *o) {
  memset(m, 0, sizeof *m);
  m->cycles = o->cycles;
  m->warm = o->warm;
}

/* Called after each cycle `done` (1-based) has finished. */
static inline void fm_after_cycle(struct fm_meter *m, long done) {
  if (done < m->warm) return;
  long span = m->cycles - m->warm;
  long target = m->warm + span * m->next_cp / (FM_CHECKPOINTS - 1);
  if (m->next_cp < FM_CHECKPOINTS && done == target) {
    if (m->next_cp == 0) {
      m->cpu0 = fm_cpu_ns();
      m->wall0 = fm_wall_ns();
    }
    if (m->next_cp == FM_CHECKPOINTS - 1) {
      FM_CALLGRIND_DUMP("steady");
      uint64_t cpu = fm_cpu_ns(), wall = fm_wall_ns();
      m->rss[m->next_cp] = fm_rss_kb();
      m->fds[m->next_cp] = fm_fds();
      printf(
          "{\"cycles\":%ld,\"warm\":%ld,\"ok\":%ld,\"cpu_us_per_cycle\":%.3f,"
          "\"wall_us_per_cycle\":%.3f,\"hwm_kb\":%ld,\"rss_kb\":[",
          m->cycles, m->warm, m->ok, (double)(cpu - m->cpu0) / 1000.0 / (double)span,
          (double)(wall - m->wall0) / 1000.0 / (double)span, fm_status_kb("VmHWM:"));
      for (int i = 0; i < FM_CHECKPOINTS; i++) printf(i ? ",%ld" : "%ld", m->rss[i]);
      printf("],\"fds\":[");
      for (int i = 0; i < FM_CHECKPOINTS; i++) printf(i ? ",%d" : "%d", m->fds[i]);
      printf("]}\n");
      fflush(stdout);
    } else {
      m->rss[m->next_cp] = fm_rss_kb();
      m->fds[m->next_cp] = fm_fds();
      if (m->next_cp == 0) FM_CALLGRIND_DUMP("warm-up");
    }
    m->next_cp++;
  }
}

#endif
