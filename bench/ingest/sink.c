/* The floor of the ingest benchmark: an HTTP server on the same library and
 * settings as the collector that reads each POST /report and answers 204 No
 * Content, storing nothing.  Usage: sink PORT */
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The library calls this several times per request: first with the headers, then for any body
   data, and finally with a size of zero, when the reply is queued. */
static enum MHD_Result answer(void *cls, struct MHD_Connection *c, const char *url,
                              const char *method, const char *version, const char *data,
                              size_t *size, void **state) {
  (void)cls, (void)url, (void)method, (void)version, (void)data;
  static int seen;
  /* The address of a static marks the request as begun, so nothing needs allocating or freeing per
     request. */
  if (*state == NULL) {
    *state = &seen;
    return MHD_YES;
  }
  /* Zeroing the size tells the library that the whole chunk was consumed; the answer must wait for
     the call that brings no data. */
  if (*size != 0) {
    *size = 0;
    return MHD_YES;
  }
  struct MHD_Response *r = MHD_create_response_from_buffer(0, "", MHD_RESPMEM_PERSISTENT);
  enum MHD_Result ok = MHD_queue_response(c, MHD_HTTP_NO_CONTENT, r);
  /* Releases only this function's reference; a queued response keeps its own until it has been
     sent. */
  MHD_destroy_response(r);
  return ok;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: sink PORT\n");
    return 2;
  }
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)atoi(argv[1]));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  unsigned threads = (unsigned)sysconf(_SC_NPROCESSORS_ONLN);
  /* The socket address option decides where the daemon binds, which keeps it on loopback. The
     connection limit covers the whole thread pool, and a connection idle for 90 seconds is closed. */
  struct MHD_Daemon *d = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_TURBO, (uint16_t)atoi(argv[1]),
      NULL, NULL, answer, NULL, MHD_OPTION_SOCK_ADDR, (struct sockaddr *)&addr,
      MHD_OPTION_THREAD_POOL_SIZE, threads, MHD_OPTION_CONNECTION_LIMIT, 20000u,
      MHD_OPTION_CONNECTION_TIMEOUT, 90u, MHD_OPTION_END);
  if (d == NULL) {
    fprintf(stderr, "sink: cannot listen on port %s\n", argv[1]);
    return 1;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, NULL);
  printf("sink listening on 127.0.0.1:%s\n", argv[1]);
  fflush(stdout);
  int sig;
  sigwait(&set, &sig);
  MHD_stop_daemon(d);
  return 0;
}
