/* The five host readings and the JSON body, in plain C: read() on the proc
 * files, statfs on "/", sysinfo. Shared by the reference programs; this is
 * what one cycle costs with no abstraction at all. */
#ifndef QORVA_BENCH_READINGS_H
#define QORVA_BENCH_READINGS_H

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

struct ref_sample {
  double cpu, mem, disk;
  uint64_t rx, tx, uptime;
};

/* Reads up to cap-1 bytes of a file, NUL-terminated; 0 when it cannot be opened. */
static inline size_t ref_read_file(const char *path, char *buf, size_t cap) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  size_t used = 0;
  if (fd < 0) {
    buf[0] = '\0';
    return 0;
  }
  for (;;) {
    ssize_t n = read(fd, buf + used, cap - 1 - used);
    if (n <= 0) break;
    used += (size_t)n;
    if (used == cap - 1) break;
  }
  close(fd);
  buf[used] = '\0';
  return used;
}

/* busy and total jiffies of the first ("cpu") line of /proc/stat */
static inline int ref_cpu_times(uint64_t *busy, uint64_t *total) {
  char buf[512];
  uint64_t v[10] = {0};
  ref_read_file("/proc/stat", buf, sizeof buf);
  char *p = buf;
  if (strncmp(p, "cpu ", 4) != 0) return -1;
  p += 4;
  for (int i = 0; i < 10; i++) {
    char *end;
    v[i] = strtoull(p, &end, 10);
    if (end == p) break;
    p = end;
  }
  /* user nice system idle iowait irq softirq steal guest guest_nice;
   * guest time is already counted in user. */
  uint64_t t = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
  *total = t;
  *busy = t - v[3] - v[4];
  return 0;
}

static inline void ref_sleep_ms(long ms) {
  if (ms <= 0) return;
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

static inline double ref_cpu_percent(long interval_ms) {
  uint64_t b1, t1, b2, t2;
  if (ref_cpu_times(&b1, &t1) != 0) return 0;
  ref_sleep_ms(interval_ms);
  if (ref_cpu_times(&b2, &t2) != 0) return 0;
  if (t2 <= t1) return 0;
  double pct = (double)(b2 - b1) / (double)(t2 - t1) * 100.0;
  return pct < 0 ? 0 : pct > 100 ? 100 : pct;
}

static inline uint64_t ref_meminfo_field(const char *text, const char *key) {
  const char *p = strstr(text, key);
  return p ? strtoull(p + strlen(key), NULL, 10) : 0;
}

static inline double ref_mem_percent(void) {
  char buf[8192];
  ref_read_file("/proc/meminfo", buf, sizeof buf);
  uint64_t total = ref_meminfo_field(buf, "MemTotal:");
  uint64_t avail = ref_meminfo_field(buf, "MemAvailable:");
  if (total == 0) return 0;
  return (double)(total - avail) / (double)total * 100.0;
}

static inline double ref_disk_percent(void) {
  struct statfs st;
  if (statfs("/", &st) != 0) return 0;
  uint64_t used = (uint64_t)(st.f_blocks - st.f_bfree) * (uint64_t)st.f_bsize;
  uint64_t free_ = (uint64_t)st.f_bavail * (uint64_t)st.f_bsize;
  if (used + free_ == 0) return 0;
  return (double)used / (double)(used + free_) * 100.0;
}

/* Sums receive and send bytes of every interface in /proc/net/dev. */
static inline void ref_net_totals(uint64_t *rx, uint64_t *tx) {
  char buf[16384];
  ref_read_file("/proc/net/dev", buf, sizeof buf);
  *rx = *tx = 0;
  char *line = buf;
  for (int n = 0; line && *line; n++) {
    char *next = strchr(line, '\n');
    if (next) *next++ = '\0';
    char *colon = strchr(line, ':');
    if (n >= 2 && colon) {
      char *p = colon + 1;
      uint64_t f[9];
      for (int i = 0; i < 9; i++) f[i] = strtoull(p, &p, 10);
      *rx += f[0];
      *tx += f[8];
    }
    line = next;
  }
}

static inline uint64_t ref_uptime(void) {
  struct sysinfo si;
  return sysinfo(&si) == 0 ? (uint64_t)si.uptime : 0;
}

/* One cycle's readings; prev_rx/prev_tx carry the totals between cycles. */
static inline void ref_take(struct ref_sample *s, long interval_ms, uint64_t *prev_rx,
                            uint64_t *prev_tx) {
  s->cpu = ref_cpu_percent(interval_ms);
  s->mem = ref_mem_percent();
  s->disk = ref_disk_percent();
  uint64_t rx, tx;
  ref_net_totals(&rx, &tx);
  s->uptime = ref_uptime();
  s->rx = *prev_rx ? (rx - *prev_rx) / 5 : 0;
  s->tx = *prev_rx ? (tx - *prev_tx) / 5 : 0;
  *prev_rx = rx;
  *prev_tx = tx;
}

static inline int ref_json(char *buf, size_t cap, const char *node_id, const struct ref_sample *s) {
  return snprintf(buf, cap,
                  "{\"node_id\":\"%s\",\"cpu_usage\":%.17g,\"mem_usage\":%.17g,"
                  "\"disk_usage\":%.17g,\"net_in\":%llu,\"net_out\":%llu,\"uptime\":%llu}",
                  node_id, s->cpu, s->mem, s->disk, (unsigned long long)s->rx,
                  (unsigned long long)s->tx, (unsigned long long)s->uptime);
}

#endif
