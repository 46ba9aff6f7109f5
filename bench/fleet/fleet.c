#define _GNU_SOURCE
/* The fleet benchmark's load: CONNECTIONS hosts, each with its own node ID and
 * its own kept-alive connection, each posting a report every PERIOD seconds,
 * their phases spread evenly over the period. A host behaves as the probe
 * does: a kept connection that turns out dead (reset, EOF before the answer,
 * connect refused) is opened again and the report sent once more; when that
 * fails too, the report is lost and the host tries again at its next period.
 * To a loopback server, each host connects from its own loopback address.
 *
 *   fleet-load [-n FIRST] [-p PERIOD_S] [-d SECONDS] [-o COUNTS] [-H] ADDR:PORT CONNECTIONS
 *
 * -n FIRST   the first host's index in the fleet's node IDs (default 0)
 * -o COUNTS  writes "NODE_ID 204s" per host there at the end
 * -H         holds the connections open after the result line, until stdin
 *            closes (for the resident memory at full connection count)
 *
 * Each host first opens its connection and sends one report on it, at most
 * 512 hosts at a time; once all have been answered, it prints "CONNECTED n"
 * (the connections open) and the hosts report at their phases. At the end,
 * one line "FLEET {json}". The latency of a report is from its send to its
 * answer, a resend included, in microseconds: "first" for the first reports,
 * "all" for the run's, and one figure per phase (SIGUSR1 starts a new one). */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "histogram.h"

enum { MAX_PHASES = 8, RBUF = 1024, SBUF = 512, CONNECTING_AT_ONCE = 512 };
enum state { CLOSED, CONNECTING, IDLE, WAITING };
static const uint64_t TIMEOUT_US = 10000000; /* a report unanswered for 10 s is lost */

struct host {
  int fd;
  enum state state;
  int attempt;     /* 1 on the kept connection, 2 on the one opened to resend */
  int pending;     /* a report is out */
  uint64_t sent;   /* its first send */
  int phase;       /* the phase of its first send */
  size_t out, off; /* request bytes and bytes written */
  size_t in;       /* answer bytes read */
  unsigned ok, missed;
  char req[SBUF];
  char rbuf[RBUF];
};

static struct sockaddr_in target;
static char host_header[64];
static struct host *hosts;
static long nhosts, first_node;
static int ep;
static volatile sig_atomic_t phase_signals;
static int phase, phases = 1;
static struct histogram hist[MAX_PHASES], total, first;
static uint64_t statuses[600], first_ok, sent, reconnects, resent, lost, late, timeouts,
    connects_failed;

static uint64_t now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

static const char *node_id(long i, char out[16]) {
  snprintf(out, 16, "Node-%08x", (unsigned)(((uint64_t)i * 2654435761u) % 4294967296u));
  return out;
}

/* The report as the probe sends it, figures at random. */
static void build_request(struct host *h, long i) {
  char id[16], body[320];
  int n = snprintf(body, sizeof body,
                   "{\"node_id\":\"%s\",\"cpu_usage\":%.15g,\"mem_usage\":%.15g,"
                   "\"disk_usage\":%.15g,\"net_in\":%ld,\"net_out\":%ld,\"uptime\":%ld}",
                   node_id(first_node + i, id), drand48() * 100, 20 + drand48() * 60,
                   10 + drand48() * 80, lrand48() % 125000001, lrand48() % 12500001,
                   86400 + lrand48() % 8640001);
  int m = snprintf(h->req, sizeof h->req,
                   "POST /report HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
                   "Content-Length: %d\r\n\r\n%s",
                   host_header, n, body);
  h->out = (size_t)m;
  h->off = 0;
}

static void watch(struct host *h, int op, uint32_t events) {
  struct epoll_event ev = {.events = events, .data.ptr = h};
  epoll_ctl(ep, op, h->fd, &ev);
}

static void drop(struct host *h) {
  if (h->fd >= 0) close(h->fd);
  h->fd = -1;
  h->state = CLOSED;
}

/* A non-blocking connect; 0 when under way, -1 when refused at once. */
static int open_conn(struct host *h) {
  h->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (h->fd < 0) return -1;
  int one = 1;
  setsockopt(h->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if ((ntohl(target.sin_addr.s_addr) >> 24) == 127) {
    /* Each host from its own loopback address, as a fleet's hosts each have
     * theirs: no host shares the ephemeral ports of one address. */
    uint32_t k = (uint32_t)(first_node + (h - hosts));
    struct sockaddr_in from = {.sin_family = AF_INET};
    from.sin_addr.s_addr = htonl(127u << 24 | (1u + (k >> 16) % 254u) << 16 | (k & 0xffffu));
    setsockopt(h->fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (bind(h->fd, (struct sockaddr *)&from, sizeof from) != 0) {
      drop(h);
      return -1;
    }
  }
  if (connect(h->fd, (struct sockaddr *)&target, sizeof target) != 0 && errno != EINPROGRESS) {
    drop(h);
    return -1;
  }
  h->state = CONNECTING;
  h->in = 0;
  watch(h, EPOLL_CTL_ADD, EPOLLOUT | EPOLLIN | EPOLLRDHUP);
  return 0;
}

static void finish(struct host *h, int status) {
  uint64_t took = now_us() - h->sent;
  h->pending = 0;
  if (status < 0) {
    h->missed++;
    return;
  }
  statuses[status < 600 ? status : 599]++;
  if (h->phase < 0) {
    record(&first, took);
    first_ok += status == 204;
  } else {
    record(&hist[h->phase], took);
    record(&total, took);
  }
  if (status == 204)
    h->ok++;
  else
    h->missed++;
}

/* The kept (or new) connection failed its report: once more on a new one. */
static void failed(struct host *h) {
  drop(h);
  if (!h->pending) return; /* closed while idle: the next report reconnects */
  if (h->attempt == 1) {
    h->attempt = 2;
    resent++;
    reconnects++;
    h->off = 0;
    if (open_conn(h) == 0) return;
  }
  lost++;
  finish(h, -1);
}

static void try_write(struct host *h) {
  while (h->off < h->out) {
    ssize_t n = send(h->fd, h->req + h->off, h->out - h->off, MSG_NOSIGNAL);
    if (n < 0 && errno == EAGAIN) {
      watch(h, EPOLL_CTL_MOD, EPOLLOUT | EPOLLIN | EPOLLRDHUP);
      return;
    }
    if (n <= 0) {
      failed(h);
      return;
    }
    h->off += (size_t)n;
  }
  h->state = WAITING;
  watch(h, EPOLL_CTL_MOD, EPOLLIN | EPOLLRDHUP);
}

/* The answer's head, its body skipped; 1 once whole, 0 for more, -1 bad. */
static int parse_answer(struct host *h, int *status, int *closes) {
  h->rbuf[h->in < RBUF ? h->in : RBUF - 1] = '\0';
  char *end = strstr(h->rbuf, "\r\n\r\n");
  if (end == NULL) return h->in >= RBUF - 1 ? -1 : 0;
  if (strncmp(h->rbuf, "HTTP/1.", 7) != 0) return -1;
  *status = atoi(h->rbuf + 9);
  long length = 0;
  *closes = 0;
  for (char *line = strstr(h->rbuf, "\r\n"); line && line < end; line = strstr(line + 2, "\r\n")) {
    if (strncasecmp(line + 2, "content-length:", 15) == 0) length = atol(line + 17);
    if (strncasecmp(line + 2, "connection:", 11) == 0 && strcasestr(line + 13, "close") &&
        strcasestr(line + 13, "close") < strstr(line + 2, "\r\n"))
      *closes = 1;
  }
  size_t need = (size_t)(end + 4 - h->rbuf) + (size_t)length;
  if (need > RBUF - 1) return -1; /* an answer body this benchmark does not expect */
  return h->in >= need ? 1 : 0;
}

static void on_event(struct host *h, uint32_t events) {
  if (h->state == CONNECTING) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(h->fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0 || (events & (EPOLLERR | EPOLLHUP))) {
      if (!h->pending) connects_failed++;
      failed(h);
      return;
    }
    h->state = IDLE;
    if (h->pending)
      try_write(h);
    else
      watch(h, EPOLL_CTL_MOD, EPOLLIN | EPOLLRDHUP);
    return;
  }
  if (h->state == WAITING && h->off < h->out && (events & EPOLLOUT)) try_write(h);
  if (h->fd < 0 || !(events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP))) return;
  if (h->state == IDLE || (h->state == WAITING && !h->pending)) {
    failed(h); /* the server closed an idle connection */
    return;
  }
  ssize_t n = recv(h->fd, h->rbuf + h->in, RBUF - 1 - h->in, 0);
  if (n < 0 && errno == EAGAIN) return;
  if (n <= 0) {
    failed(h);
    return;
  }
  h->in += (size_t)n;
  int status = 0, closes = 0, r = parse_answer(h, &status, &closes);
  if (r == 0) return;
  if (r < 0) {
    finish(h, 599);
    drop(h);
    return;
  }
  finish(h, status);
  h->in = 0;
  h->state = IDLE;
  if (closes) drop(h);
}

static void begin(struct host *h, long i, uint64_t now, int in_phase) {
  build_request(h, i);
  h->pending = 1;
  h->attempt = 1;
  h->sent = now;
  h->phase = in_phase;
  sent++;
}

/* Host i's turn: a report on its kept connection, or on a new one. */
static void fire(long i, uint64_t now) {
  struct host *h = &hosts[i];
  if (h->pending) {
    if (now - h->sent < TIMEOUT_US) {
      late++; /* the last report is still out: this one is skipped */
      h->missed++;
      return;
    }
    timeouts++;
    lost++;
    drop(h);
    finish(h, -1);
  }
  begin(h, i, now, phase);
  if (h->state == CONNECTING) return; /* written once connected */
  if (h->state == IDLE) {
    h->state = WAITING;
    try_write(h);
    return;
  }
  reconnects++;
  if (open_conn(h) != 0) failed(h);
}

static void on_signal(int sig) {
  (void)sig;
  phase_signals++;
}

static void print_hist(const char *name, const struct histogram *h, const char *tail) {
  printf(
      "\"%s\":{\"reports\":%llu,\"p50_us\":%llu,\"p99_us\":%llu,\"p999_us\":%llu,"
      "\"max_us\":%llu}%s",
      name, (unsigned long long)h->count, (unsigned long long)percentile(h, 50),
      (unsigned long long)percentile(h, 99), (unsigned long long)percentile(h, 99.9),
      (unsigned long long)h->max, tail);
}

static void report(double connect_s, double seconds, const char *counts) {
  unsigned long long hosts_missed = 0, max_missed = 0;
  for (long i = 0; i < nhosts; i++) {
    if (hosts[i].missed) hosts_missed++;
    if (hosts[i].missed > max_missed) max_missed = hosts[i].missed;
  }
  printf(
      "FLEET {\"connections\":%ld,\"connect_s\":%.3f,\"seconds\":%.3f,\"sent\":%llu,"
      "\"answers\":{",
      nhosts, connect_s, seconds, (unsigned long long)sent);
  const char *sep = "";
  for (int s = 0; s < 600; s++)
    if (statuses[s]) {
      printf("%s\"%d\":%llu", sep, s, (unsigned long long)statuses[s]);
      sep = ",";
    }
  printf(
      "},\"reconnects\":%llu,\"resent\":%llu,\"lost\":%llu,\"late\":%llu,\"timeouts\":%llu,"
      "\"connects_failed\":%llu,\"hosts_missing_any\":%llu,\"most_missed_by_a_host\":%llu,",
      (unsigned long long)reconnects, (unsigned long long)resent, (unsigned long long)lost,
      (unsigned long long)late, (unsigned long long)timeouts, (unsigned long long)connects_failed,
      hosts_missed, max_missed);
  printf("\"first_204\":%llu,", (unsigned long long)first_ok);
  print_hist("first", &first, ",");
  print_hist("all", &total, ",\"phases\":[");
  for (int p = 0; p < phases; p++) {
    printf("{");
    print_hist("latency", &hist[p], p + 1 < phases ? "}," : "}");
  }
  printf("]}\n");
  fflush(stdout);
  if (counts) {
    FILE *f = fopen(counts, "w");
    if (f == NULL) {
      perror(counts);
      return;
    }
    char id[16];
    for (long i = 0; i < nhosts; i++)
      fprintf(f, "%s %u\n", node_id(first_node + i, id), hosts[i].ok);
    fclose(f);
  }
}

static int usage(void) {
  fprintf(stderr,
          "usage: fleet-load [-n FIRST] [-p PERIOD_S] [-d SECONDS] [-o COUNTS] [-H] "
          "ADDR:PORT CONNECTIONS\n");
  return 2;
}

int main(int argc, char **argv) {
  double period = 5, seconds = 60;
  const char *counts = NULL;
  int hold = 0, opt;
  while ((opt = getopt(argc, argv, "n:p:d:o:H")) != -1) {
    if (opt == 'n')
      first_node = atol(optarg);
    else if (opt == 'p')
      period = atof(optarg);
    else if (opt == 'd')
      seconds = atof(optarg);
    else if (opt == 'o')
      counts = optarg;
    else if (opt == 'H')
      hold = 1;
    else
      return usage();
  }
  if (argc - optind != 2 || period <= 0 || seconds <= 0) return usage();
  char addr[64];
  snprintf(addr, sizeof addr, "%s", argv[optind]);
  snprintf(host_header, sizeof host_header, "%s", argv[optind]);
  nhosts = atol(argv[optind + 1]);
  char *colon = strrchr(addr, ':');
  if (colon == NULL || nhosts <= 0) return usage();
  *colon = '\0';
  target.sin_family = AF_INET;
  target.sin_port = htons((uint16_t)atoi(colon + 1));
  if (inet_pton(AF_INET, addr, &target.sin_addr) != 1) return usage();

  /* One descriptor per host, and a few of our own. */
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if ((rlim_t)nhosts + 16 > rl.rlim_cur) {
    fprintf(stderr, "fleet: %ld connections need more than the %llu descriptors allowed\n", nhosts,
            (unsigned long long)rl.rlim_cur);
    return 1;
  }
  struct sigaction sa = {.sa_handler = on_signal};
  sigaction(SIGUSR1, &sa, NULL);
  srand48(1000 + first_node);
  hosts = calloc((size_t)nhosts, sizeof *hosts);
  ep = epoll_create1(EPOLL_CLOEXEC);
  if (hosts == NULL || ep < 0) return 1;
  struct epoll_event events[1024];

  /* Every host's connection and its first report, a window of them under
   * way at once: a connection counts as open once the server has answered on
   * it, so that the fleet does not pile up in the listen queue. */
  uint64_t start = now_us();
  long next = 0, starting = 0;
  while (next < nhosts || starting > 0) {
    while (starting < CONNECTING_AT_ONCE && next < nhosts) {
      struct host *h = &hosts[next];
      h->fd = -1;
      begin(h, next++, now_us(), -1);
      if (open_conn(h) != 0) failed(h);
      starting += h->pending;
    }
    int n = epoll_wait(ep, events, 1024, 1000);
    for (int k = 0; k < n; k++) {
      struct host *h = events[k].data.ptr;
      int was = h->pending;
      on_event(h, events[k].events);
      starting -= was && !h->pending;
    }
    if (n == 0) /* nothing for a second: give up on the first reports long unanswered */
      for (long i = 0; i < next; i++)
        if (hosts[i].pending && now_us() - hosts[i].sent >= TIMEOUT_US) {
          timeouts++;
          lost++;
          drop(&hosts[i]);
          finish(&hosts[i], -1);
          starting--;
        }
  }
  double connect_s = (double)(now_us() - start) / 1e6;
  long open = 0;
  for (long i = 0; i < nhosts; i++) open += hosts[i].state == IDLE;
  printf("CONNECTED %ld\n", open);
  fflush(stdout);

  /* Host i reports at t0 + (k + i / N) * period. */
  uint64_t t0 = now_us(), period_us = (uint64_t)(period * 1e6),
           end = t0 + (uint64_t)(seconds * 1e6);
  uint64_t seq = 0;
  for (;;) {
    uint64_t now = now_us(), due = t0 + seq * period_us / (uint64_t)nhosts;
    while (due <= now && due < end) {
      fire((long)(seq % (uint64_t)nhosts), now);
      due = t0 + ++seq * period_us / (uint64_t)nhosts;
    }
    if (now >= end) break;
    uint64_t wake = due < end ? due : end;
    int n = epoll_wait(ep, events, 1024, (int)((wake - now + 999) / 1000));
    for (int k = 0; k < n; k++) on_event(events[k].data.ptr, events[k].events);
    if (phase_signals >= phases && phases < MAX_PHASES) phase = phases++;
  }

  /* The answers still out, for at most the timeout. */
  uint64_t drain = now_us() + TIMEOUT_US;
  for (;;) {
    long out = 0;
    for (long i = 0; i < nhosts; i++) out += hosts[i].pending;
    if (out == 0 || now_us() >= drain) {
      for (long i = 0; i < nhosts; i++)
        if (hosts[i].pending) {
          timeouts++;
          lost++;
          finish(&hosts[i], -1);
        }
      break;
    }
    int n = epoll_wait(ep, events, 1024, 100);
    for (int k = 0; k < n; k++) on_event(events[k].data.ptr, events[k].events);
  }
  report(connect_s, (double)(end - t0) / 1e6, counts);
  if (hold) {
    char buf[64];
    while (read(0, buf, sizeof buf) > 0) {
    }
  }
  return 0;
}
