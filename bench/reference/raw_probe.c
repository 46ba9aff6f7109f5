#define _GNU_SOURCE
/* The physical floor of one report cycle: the readings with read(), statfs
 * and sysinfo, the JSON with snprintf, and a POST over one kept-alive raw TCP
 * socket (plain HTTP to a numeric IPv4 address only). The answer's head is
 * read; an answer with a body, or a closed connection, means a new
 * connection at the next report. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include "fastmeter.h"
#include "readings.h"

struct target {
  struct sockaddr_in addr;
  char host[128]; /* host[:port] as written in the URL */
  char path[512];
};

static int parse_url(const char *url, struct target *t) {
  memset(t, 0, sizeof *t);
  if (strncmp(url, "http://", 7) != 0) return -1;
  const char *h = url + 7;
  const char *slash = strchr(h, '/');
  size_t hl = slash ? (size_t)(slash - h) : strlen(h);
  if (hl == 0 || hl >= sizeof t->host) return -1;
  memcpy(t->host, h, hl);
  snprintf(t->path, sizeof t->path, "%s", slash ? slash : "/");
  char ip[128];
  snprintf(ip, sizeof ip, "%s", t->host);
  int port = 80;
  char *colon = strchr(ip, ':');
  if (colon) {
    *colon = '\0';
    port = atoi(colon + 1);
  }
  t->addr.sin_family = AF_INET;
  t->addr.sin_port = htons((uint16_t)port);
  return inet_pton(AF_INET, ip, &t->addr.sin_addr) == 1 ? 0 : -1;
}

static int open_conn(const struct target *t) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1, period = 30;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  if (connect(fd, (const struct sockaddr *)&t->addr, sizeof t->addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

static int write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

/* Posts one body; returns 1 when the connection can be kept, 0 when it must
 * be closed, -1 on failure (connection closed too). */
static int post(int fd, const struct target *t, const char *body, int len) {
  char req[2048];
  int n = snprintf(req, sizeof req,
                   "POST %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: raw-probe/1.1\r\n"
                   "Content-Length: %d\r\nContent-Type: application/json\r\n"
                   "Accept-Encoding: gzip\r\n\r\n%s",
                   t->path, t->host, len, body);
  if (n <= 0 || (size_t)n >= sizeof req || write_all(fd, req, (size_t)n) != 0) return -1;
  char resp[4096];
  size_t used = 0;
  char *end = NULL;
  while (!end) {
    if (used == sizeof resp - 1) return -1;
    ssize_t r = recv(fd, resp + used, sizeof resp - 1 - used, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    used += (size_t)r;
    resp[used] = '\0';
    end = strstr(resp, "\r\n\r\n");
  }
  *end = '\0';
  if (strncmp(resp, "HTTP/1.1 204", 12) == 0) return 1;
  const char *cl = strcasestr(resp, "\r\nContent-Length:");
  return (cl && atol(cl + 17) == 0 && !strcasestr(resp, "\r\nConnection: close")) ? 1 : 0;
}

int main(int argc, char **argv) {
  struct bench_opts o = bench_parse(argc, argv, "http");
  struct target t;
  if (parse_url(o.url, &t) != 0) {
    fprintf(stderr, "raw_probe: only http://IPv4[:port]/path URLs\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  long ok = 0;
  uint64_t prev_rx = 0, prev_tx = 0;
  int fd = -1;
  for (long done = 1; o.cycles == 0 || done <= o.cycles; done++) {
    struct ref_sample s;
    char body[512];
    ref_take(&s, o.interval_ms, &prev_rx, &prev_tx);
    int len = ref_json(body, sizeof body, o.id, &s);
    if (fd < 0) fd = open_conn(&t);
    if (fd >= 0) {
      int keep = post(fd, &t, body, len);
      if (keep >= 0) ok++;
      if (keep <= 0) {
        close(fd);
        fd = -1;
      }
    }
    if (o.cycles) fm_after_cycle(&o, done, ok);
    ref_sleep_ms(o.pause_ms);
  }
  return 0;
}
