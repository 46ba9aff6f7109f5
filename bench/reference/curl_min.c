/* The smallest libcurl program that makes the probe's POST: the plain C
 * readings, one easy handle for the whole process, the same header fields.
 * Modes:
 *   keep  reuse the connection (HTTP or HTTPS; HTTP/2 when ALPN picks it)
 *   new   a new connection, and so a new TLS handshake, for every report
 * The trust store is the file SSL_CERT_FILE names (else libcurl's bundle)
 * and the directory SSL_CERT_DIR names, if any. Without a directory libcurl
 * keeps the parsed store cached between handshakes; with one it parses the
 * file again for every new connection. The same trust applies to an HTTPS
 * proxy (libcurl takes it from HTTPS_PROXY). */
#include <curl/curl.h>

#include "fastmeter.h"
#include "readings.h"

static size_t discard(char *data, size_t size, size_t n, void *user) {
  (void)data;
  (void)user;
  return size * n;
}

int main(int argc, char **argv) {
  struct bench_opts o = bench_parse(argc, argv, "keep");
  int fresh = strcmp(o.mode, "new") == 0;
  if (!fresh && strcmp(o.mode, "keep") != 0) bench_usage(argv[0]);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL *h = curl_easy_init();
  struct curl_slist *headers = NULL;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept-Encoding: gzip");
  headers = curl_slist_append(headers, "Accept:");
  if (!h || !headers) return 1;
  curl_easy_setopt(h, CURLOPT_URL, o.url);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "curl-min/1.1");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, fresh ? 1L : 0L);
  const char *ca = getenv("SSL_CERT_FILE");
  const char *dir = getenv("SSL_CERT_DIR");
  if (ca && *ca) curl_easy_setopt(h, CURLOPT_CAINFO, ca);
  if (ca && *ca) curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, ca);
  curl_easy_setopt(h, CURLOPT_CAPATH, dir && *dir ? dir : NULL);
  curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, dir && *dir ? dir : NULL);

  long ok = 0;
  uint64_t prev_rx = 0, prev_tx = 0;
  for (long done = 1; o.cycles == 0 || done <= o.cycles; done++) {
    struct ref_sample s;
    char body[512];
    ref_take(&s, o.interval_ms, &prev_rx, &prev_tx);
    int len = ref_json(body, sizeof body, o.id, &s);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, (long)len);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body);
    if (curl_easy_perform(h) == CURLE_OK) ok++;
    if (o.cycles) fm_after_cycle(&o, done, ok);
    ref_sleep_ms(o.pause_ms);
  }
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  curl_global_cleanup();
  return 0;
}
