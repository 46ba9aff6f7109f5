#pragma once
// An HTTP client: one libcurl easy handle whose idle connections serve later
// requests. It follows redirects itself, one transfer per request, and
// closes every answer unread.

#include <openssl/x509.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/curl_handles.h"
#include "http/exchange.h"
#include "http/proxy.h"
#include "http/resend_guard.h"
#include "http/rules.h"

namespace qorva::http {

/// Trust anchors that replace the system store: "SSL_CERT_FILE" and
/// "SSL_CERT_DIR" (colon-separated directories of hashed names), when set
/// and not empty.
struct TrustSettings {
  std::string caFile;
  std::string caDir;
};

/// Reads SSL_CERT_FILE and SSL_CERT_DIR.
TrustSettings readTrustEnvironment();

struct X509StoreFree {
  void operator()(X509_STORE* s) const noexcept { X509_STORE_free(s); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

/// The trust anchors that every TLS handshake of the client verifies
/// against, toward servers and proxies alike: the certificates of one CA
/// file, loaded once, and hashed directories, looked up per certificate and
/// remembered in the store. Built at the first handshake and shared by
/// reference with each new TLS context, so a new connection costs no
/// re-reading.
class TrustStore {
 public:
  /// `caFile` may be empty (no file); `caDirs` is a colon-separated list,
  /// possibly empty.
  TrustStore(std::string caFile, std::string caDirs)
      : caFile_(std::move(caFile)), caDirs_(std::move(caDirs)) {}

  /// The store, built on the first call. Null when the CA file cannot be
  /// loaded (error() says so); the next call tries again.
  X509_STORE* get();
  const std::string& error() const { return error_; }

 private:
  std::string caFile_;
  std::string caDirs_;
  X509StorePtr store_;
  std::string error_;
};

class Client {
 public:
  /// Fails only when libcurl cannot make a handle.
  static std::optional<Client> create(const Limits& limits, ProxyEnv proxies, TrustSettings trust);

  Client(Client&&) = default;
  Client& operator=(Client&&) = default;
  ~Client();

  /// Posts `request.body` to `request.url`, following redirects, and
  /// returns once the exchange has ended. A request whose reused connection
  /// closed before any byte of an answer is sent once more on a new
  /// connection (libcurl's own rule; ResendGuard); nothing else is retried.
  ExchangeResult post(const Request& request);

 private:
  // State of one transfer, reached from libcurl's callbacks.
  struct Transfer {
    CURL* easy = nullptr;
    const Limits* limits = nullptr;
    int requestNumber = 1;
    bool http2 = false;  // on an HTTP/2 connection
    ResendGuard resend;  // its watch on the kept connection outlives the transfer
    bool connectionReady = false;
    std::optional<std::chrono::steady_clock::time_point> tlsStart;
    bool tlsTimedOut = false;
    TrustStore* trust = nullptr;
    bool trustFailed = false;           // the trust store could not be built
    curl_slist* userAgent = nullptr;    // the header entry patched after ALPN
    const TargetURL* target = nullptr;  // the URL requested
    ResponseHeadReader reader;
    bool headDone = false;
    ResponseHead head;
    std::optional<Result<TargetURL>> next;  // a redirect's Location, resolved
    BodyPlan plan = BodyPlan::Close;
    std::size_t drained = 0;
  };

  // The first request of an exchange, prepared: its URL's parse, proxy route
  // and credentials, and (unless the route is refused) its URL, header
  // fields and proxy set on the handle. A caller posts to the same URL again
  // and again: the next exchange with the same URL and content type sets
  // only its body. Dropped (prepared_.reset()) as soon as the handle holds
  // another request, a redirect's.
  struct Prepared {
    std::string url;
    std::string contentType;
    TargetURL target;
    ProxyRoute route;
    std::optional<Credentials> credentials;
  };

  Client(CurlEasy easy, const Limits& limits, ProxyEnv proxies, TrustSettings trust);
  bool configure();
  /// Prepares the first request of an exchange; the failure when the URL is
  /// bad or the handle cannot take the request.
  std::optional<ExchangeResult> prepare(const Request& request);
  /// The requests after the first one's redirect answer (its transfer's code).
  ExchangeResult followRedirects(const Request& request, CURLcode code);
  /// One request whose URL, fields and proxy the handle holds; what came
  /// back is in *transfer_ until the next one.
  CURLcode perform(const TargetURL& target, const std::string* body, int requestNumber);
  /// Sets the URL, header fields and proxy of a request; false when out of memory.
  bool setRequest(const TargetURL& target, const std::optional<Credentials>& credentials,
                  const std::optional<std::string>& referer, std::string_view contentType,
                  const ProxyRoute& route);
  ExchangeResult failedTransfer(CURLcode code, int requests) const;

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self);
  static void resolveRedirect(Transfer& t);
  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* self);
  static int onPrereq(void* self, char*, char*, int, int);
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static int onCloseSocket(void* self, curl_socket_t fd);
  static CURLcode onSSLContext(CURL*, void* sslctx, void* self);

  CurlEasy easy_;
  std::optional<Prepared> prepared_;
  Limits limits_;
  ProxyEnv proxies_;
  std::unique_ptr<TrustStore> trust_;   // stable address for the callbacks
  CurlSlist headers_;                   // the current request's fields; libcurl keeps a pointer
  curl_slist* userAgent_ = nullptr;     // its User-Agent entry
  CurlSlist proxyHeaders_;              // fields libcurl must not add toward a proxy
  std::unique_ptr<Transfer> transfer_;  // stable address for the callbacks
  std::unique_ptr<char[]> errorBuffer_;
};

}  // namespace qorva::http
