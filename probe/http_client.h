#pragma once
// The process's HTTP client: one libcurl easy handle whose idle connections
// serve later reports. It follows redirects itself, one transfer per
// request, and closes every answer unread.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "probe/curl_handles.h"
#include "probe/delivery.h"
#include "probe/http_rules.h"
#include "probe/proxy.h"

namespace qorva::probe {

/// Trust anchors that replace the system store: "SSL_CERT_FILE" and
/// "SSL_CERT_DIR" (colon-separated directories of hashed names), when set
/// and not empty.
struct TrustSettings {
  std::string caFile;
  std::string caDir;
};

/// Reads SSL_CERT_FILE and SSL_CERT_DIR.
TrustSettings readTrustEnvironment();

class HttpClient {
 public:
  /// Fails only when libcurl cannot make a handle.
  static std::optional<HttpClient> create(const DeliveryLimits& limits, ProxyEnv proxies,
                                          TrustSettings trust);

  HttpClient(HttpClient&&) = default;
  HttpClient& operator=(HttpClient&&) = default;

  /// Posts `body` (application/json) to `url`, following redirects, and
  /// returns once the exchange has ended. Nothing is retried.
  DeliveryResult post(std::string_view url, const std::string& body);

 private:
  // State of one transfer, reached from libcurl's callbacks.
  struct Transfer {
    CURL* easy = nullptr;
    const DeliveryLimits* limits = nullptr;
    int requestNumber = 1;
    int prereqCalls = 0;        // a second call is libcurl retrying on a new connection
    bool connectionReady = false;
    std::optional<std::chrono::steady_clock::time_point> tlsStart;
    bool tlsTimedOut = false;
    curl_slist* userAgent = nullptr;  // the header entry patched after ALPN
    const TargetUrl* target = nullptr;  // the URL requested
    ResponseHeadReader reader;
    bool headDone = false;
    ResponseHead head;
    std::optional<Result<TargetUrl>> next;  // a redirect's Location, resolved
    BodyPlan plan = BodyPlan::Close;
    std::size_t drained = 0;
  };

  HttpClient(CurlEasy easy, const DeliveryLimits& limits, ProxyEnv proxies, TrustSettings trust);
  bool configure();
  struct Outcome {
    CURLcode code = CURLE_OK;
    Transfer transfer;
  };
  Outcome perform(const TargetUrl& target, const std::optional<Credentials>& credentials,
                  const std::optional<std::string>& referer, const std::string* body,
                  const ProxyRoute& route, int requestNumber);

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* self);
  static int onPrereq(void* self, char*, char*, int, int);
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static CURLcode onSslContext(CURL*, void* sslctx, void* self);

  CurlEasy easy_;
  std::string firstUrl_;                  // the server URL of the last exchange
  std::optional<TargetUrl> firstTarget_;  // and its parse, reused while it stays the same
  DeliveryLimits limits_;
  ProxyEnv proxies_;
  TrustSettings trust_;
  CurlSlist headers_;       // the current request's fields; libcurl keeps a pointer
  CurlSlist proxyHeaders_;  // fields libcurl must not add toward a proxy
  std::unique_ptr<Transfer> transfer_;  // stable address for the callbacks
  std::unique_ptr<char[]> errorBuffer_;
};

}  // namespace qorva::probe
