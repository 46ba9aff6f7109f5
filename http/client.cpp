#include "http/client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace qorva::http {
namespace {

using Clock = std::chrono::steady_clock;

long seconds(std::chrono::milliseconds ms, long minimum) {
  const long s = static_cast<long>((ms.count() + 999) / 1000);
  return s < minimum ? minimum : s;
}

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

[[gnu::cold]] ExchangeResult failed(std::string error, int requests) {
  ExchangeResult r;
  r.outcome = ExchangeResult::Outcome::Failed;
  r.requests = requests;
  r.error = std::move(error);
  return r;
}

CurlSlist makeList(const std::vector<std::string>& lines) {
  curl_slist* list = nullptr;
  for (const std::string& line : lines) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) {
      curl_slist_free_all(list);
      return nullptr;
    }
    list = grown;
  }
  return CurlSlist(list);
}

// True when the TLS connection of `easy` negotiated HTTP/2 by ALPN.
bool alpnChoseHTTP2(CURL* easy) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) {
    return false;
  }
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(static_cast<SSL*>(info->internals), &proto, &len);
  return len == 2 && std::memcmp(proto, "h2", 2) == 0;
}

// Where an exchange stands between its requests: the URL to ask next (the
// first one, or the last redirect's), the Referer field to send, and whether
// the body goes along.
struct Hop {
  explicit Hop(const TargetURL& first) : target(&first) {}

  const TargetURL* target;
  std::optional<TargetURL> redirected;
  std::optional<std::string> referer;
  bool withBody = true;
};

// Moves `hop` on to the redirect that request `n` was answered with (its
// Location resolved already in `resolved`, when it was), or says why the
// exchange ends there.
std::optional<ExchangeResult> followRedirect(Hop& hop, const ResponseHead& head,
                                             const std::optional<Result<TargetURL>>& resolved,
                                             CURLcode code, int n) {
  if (n >= kMaxRequests) return failed("stopped after 10 redirects", n);
  if (code == CURLE_OPERATION_TIMEDOUT) return failed("redirect body not read in time", n);
  Result<TargetURL> next = resolved ? *resolved : resolveLocation(*hop.target, *head.location);
  if (!next.ok()) return failed("bad redirect: " + next.failure.message, n);
  hop.referer = refererFor(*hop.target, next.value);
  hop.withBody = hop.withBody && redirectKeepsMethod(head.status);
  hop.redirected = std::move(next.value);
  hop.target = &*hop.redirected;
  return std::nullopt;
}

}  // namespace

TrustSettings readTrustEnvironment() {
  return TrustSettings{envOrEmpty("SSL_CERT_FILE"), envOrEmpty("SSL_CERT_DIR")};
}

X509_STORE* TrustStore::get() {
  if (store_) return store_.get();
  X509StorePtr store(X509_STORE_new());
  if (!store) {
    error_ = "out of memory for the trust store";
    return nullptr;
  }
  // The same loading, and the same failures, as libcurl's own.
  if (!caFile_.empty() && X509_STORE_load_file(store.get(), caFile_.c_str()) != 1) {
    error_ = "error setting certificate file: " + caFile_;
    ERR_clear_error();
    return nullptr;
  }
  if (!caDirs_.empty() && X509_STORE_load_path(store.get(), caDirs_.c_str()) != 1) {
    error_ = "error setting certificate path: " + caDirs_;
    ERR_clear_error();
    return nullptr;
  }
  // As libcurl sets them: chains are built from the trusted certificates
  // first, and a trusted intermediate is an anchor of its own.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  error_.clear();
  store_ = std::move(store);
  return store_.get();
}

std::optional<Client> Client::create(const Limits& limits, ProxyEnv proxies, TrustSettings trust) {
  CurlEasy easy(curl_easy_init());
  if (!easy) return std::nullopt;
  if (trust.caFile.empty()) {
    // libcurl's built-in bundle file, the one it would load itself.
    const char* builtIn = nullptr;
    if (curl_easy_getinfo(easy.get(), CURLINFO_CAINFO, &builtIn) == CURLE_OK &&
        builtIn != nullptr) {
      trust.caFile = builtIn;
    }
  }
  Client client(std::move(easy), limits, std::move(proxies), std::move(trust));
  if (!client.configure()) return std::nullopt;
  return client;
}

Client::Client(CurlEasy easy, const Limits& limits, ProxyEnv proxies, TrustSettings trust)
    : easy_(std::move(easy)),
      limits_(limits),
      proxies_(std::move(proxies)),
      trust_(std::make_unique<TrustStore>(std::move(trust.caFile), std::move(trust.caDir))),
      transfer_(std::make_unique<Transfer>()),
      errorBuffer_(std::make_unique<char[]>(CURL_ERROR_SIZE)) {}

Client::~Client() {
  // The handle's cleanup closes its kept connections through onCloseSocket,
  // which each connection took when it opened: transfer_ must still exist.
  easy_.reset();
}

// Settings that hold for every request.
bool Client::configure() {
  CURL* h = easy_.get();
  Transfer* t = transfer_.get();
  // Toward a proxy libcurl would add "Proxy-Connection: Keep-Alive"; an
  // empty entry suppresses it.
  proxyHeaders_ = makeList({"Proxy-Connection:"});
  if (!proxyHeaders_) return false;
  bool ok = true;
  auto set = [&](CURLoption opt, auto value) {
    ok = ok && curl_easy_setopt(h, opt, value) == CURLE_OK;
  };

  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_VERBOSE, 0L);
  set(CURLOPT_ERRORBUFFER, errorBuffer_.get());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  set(CURLOPT_PROXYHEADER, proxyHeaders_.get());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.request.count()));
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, seconds(limits_.keepAliveInterval, 1));
  set(CURLOPT_TCP_KEEPINTVL, seconds(limits_.keepAliveInterval, 1));
  set(CURLOPT_MAXAGE_CONN, seconds(limits_.idleConnection, 1));

  // Certificates: the built-in bundle file unless SSL_CERT_FILE names
  // another, and the directories SSL_CERT_DIR names, if any (none by
  // default). libcurl is given neither: it would re-read a file for every
  // new connection once a directory is set. Each TLS context gets the one
  // store instead (onSSLContext), and libcurl still checks the host name.
  for (CURLoption opt :
       {CURLOPT_CAINFO, CURLOPT_CAPATH, CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH}) {
    set(opt, static_cast<const char*>(nullptr));
  }
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));

  set(CURLOPT_HEADERFUNCTION, &Client::onHeader);
  set(CURLOPT_HEADERDATA, t);
  set(CURLOPT_WRITEFUNCTION, &Client::onBody);
  set(CURLOPT_WRITEDATA, t);
  set(CURLOPT_PREREQFUNCTION, &Client::onPrereq);
  set(CURLOPT_PREREQDATA, t);
  set(CURLOPT_XFERINFOFUNCTION, &Client::onProgress);
  set(CURLOPT_XFERINFODATA, t);
  set(CURLOPT_CLOSESOCKETFUNCTION, &Client::onCloseSocket);
  set(CURLOPT_CLOSESOCKETDATA, t);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_SSL_CTX_FUNCTION, &Client::onSSLContext);
  set(CURLOPT_SSL_CTX_DATA, t);
  return ok;
}

ExchangeResult Client::post(const Request& request) {
  if (!prepared_ || prepared_->url != request.url || prepared_->contentType != request.contentType)
      [[unlikely]] {
    if (std::optional<ExchangeResult> bad = prepare(request)) return std::move(*bad);
  }
  if (prepared_->route.kind == ProxyRoute::Kind::Refused) [[unlikely]] {
    return failed("proxy refused in a CGI environment", 0);
  }
  const CURLcode code = perform(prepared_->target, &request.body, 1);
  const Transfer& t = *transfer_;
  if (!t.headDone) [[unlikely]] {
    return failedTransfer(code, 1);
  }
  if (isRedirect(t.head)) [[unlikely]] {
    return followRedirects(request, code);
  }
  ExchangeResult r;
  r.outcome = ExchangeResult::Outcome::Completed;
  r.status = t.head.status;
  r.requests = 1;
  return r;
}

std::optional<ExchangeResult> Client::prepare(const Request& request) {
  prepared_.reset();
  auto parsed = parseTargetURL(request.url);
  if (!parsed.ok()) return failed("bad server URL: " + parsed.failure.message, 0);
  Prepared p;
  p.url.assign(request.url);
  p.contentType.assign(request.contentType);
  p.target = std::move(parsed.value);
  p.route = routeFor(proxies_, p.target.scheme, p.target.host, p.target.portNumber);
  p.credentials = credentialsFor(p.target, p.target);
  // A refused route sends nothing: post() says so at each exchange.
  if (p.route.kind != ProxyRoute::Kind::Refused &&
      !setRequest(p.target, p.credentials, std::nullopt, p.contentType, p.route)) [[unlikely]] {
    return failed(curl_easy_strerror(CURLE_OUT_OF_MEMORY), 1);
  }
  prepared_ = std::move(p);
  return std::nullopt;
}

ExchangeResult Client::followRedirects(const Request& request, CURLcode code) {
  // The handle is about to hold the redirects' requests.
  const Prepared first = std::move(*prepared_);
  prepared_.reset();
  Hop hop(first.target);
  for (int n = 1;; ++n) {
    {
      const Transfer& t = *transfer_;
      if (std::optional<ExchangeResult> end = followRedirect(hop, t.head, t.next, code, n)) {
        return std::move(*end);
      }
    }
    // A redirect's target gets its own route and credentials.
    const TargetURL& target = *hop.target;
    const ProxyRoute route = routeFor(proxies_, target.scheme, target.host, target.portNumber);
    if (route.kind == ProxyRoute::Kind::Refused) {
      return failed("proxy refused in a CGI environment", n);
    }
    if (!setRequest(target, credentialsFor(target, first.target), hop.referer, request.contentType,
                    route)) {
      return failed(curl_easy_strerror(CURLE_OUT_OF_MEMORY), n + 1);
    }
    code = perform(target, hop.withBody ? &request.body : nullptr, n + 1);
    const Transfer& t = *transfer_;
    if (!t.headDone) return failedTransfer(code, n + 1);
    if (!isRedirect(t.head)) {
      ExchangeResult r;
      r.outcome = ExchangeResult::Outcome::Completed;
      r.status = t.head.status;
      r.requests = n + 1;
      return r;
    }
  }
}

// A request that ended before its answer's head: why, as the error says it.
[[gnu::cold]] ExchangeResult Client::failedTransfer(CURLcode code, int requests) const {
  const Transfer& t = *transfer_;
  if (t.tlsTimedOut) return failed("TLS handshake timed out", requests);
  if (t.resend.refusedThirdSend()) {
    return failed("connection lost again before the answer; not sent a third time", requests);
  }
  std::string error = curl_easy_strerror(code);
  if (t.trustFailed) {
    error += ": " + trust_->error();
  } else if (errorBuffer_[0] != '\0') {
    error += std::string(": ") + errorBuffer_.get();
  }
  return failed(std::move(error), requests);
}

CURLcode Client::perform(const TargetURL& target, const std::string* body, int requestNumber) {
  CURL* h = easy_.get();
  ResendGuard resend = transfer_->resend;
  resend.beginRequest();
  *transfer_ = Transfer{};
  transfer_->resend = resend;
  transfer_->easy = h;
  transfer_->limits = &limits_;
  transfer_->requestNumber = requestNumber;
  transfer_->target = &target;
  transfer_->trust = trust_.get();
  transfer_->userAgent = userAgent_;
  errorBuffer_[0] = '\0';
  if (body != nullptr) [[likely]] {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  CURLcode code = curl_easy_perform(h);
  // The resend that libcurl gave up, made here.
  if (transfer_->resend.sendAgain(code, errorBuffer_.get())) [[unlikely]] {
    errorBuffer_[0] = '\0';
    code = curl_easy_perform(h);
  }
  // The connection left open for the next request.
  ResendGuard& guard = transfer_->resend;
  curl_socket_t kept = CURL_SOCKET_BAD;
  if (guard.watchesKept() && curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &kept) != CURLE_OK) {
    kept = CURL_SOCKET_BAD;
  }
  guard.ended(kept);
  return code;
}

bool Client::setRequest(const TargetURL& target, const std::optional<Credentials>& credentials,
                        const std::optional<std::string>& referer, std::string_view contentType,
                        const ProxyRoute& route) {
  CURL* h = easy_.get();
  headers_ = makeList(requestHeaderLines(target, contentType, credentials, referer));
  userAgent_ = nullptr;
  if (!headers_) return false;
  for (curl_slist* e = headers_.get(); e != nullptr; e = e->next) {
    if (std::string_view(e->data) == kUserAgentField) userAgent_ = e;
  }
  curl_easy_setopt(h, CURLOPT_URL, target.requestURL.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
  const bool viaProxy = route.kind == ProxyRoute::Kind::Proxy;
  curl_easy_setopt(h, CURLOPT_PROXY, viaProxy ? route.proxyURL.c_str() : "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, viaProxy && target.scheme == "https" ? 1L : 0L);
  return true;
}

std::size_t Client::onHeader(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t len = size * n;
  if (t->headDone) return len;  // trailers
  if (!t->reader.feed(std::string_view(data, len))) return len;
  t->headDone = true;
  t->head = t->reader.head();
  t->plan = planBody(t->head);
  if (t->plan != BodyPlan::Close && isRedirect(t->head) && t->requestNumber < kMaxRequests)
      [[unlikely]] {
    resolveRedirect(*t);
  }
  // Over HTTP/2 a short body is dropped as it comes: the stream may have
  // ended already, and ending it early would reset a closed stream. A longer
  // one, still open, is reset when the drain limit is passed.
  if (t->plan == BodyPlan::Close && t->http2) t->plan = BodyPlan::Drain;
  // Returning short ends the transfer; libcurl then closes the HTTP/1.1
  // connection without reading the body.
  return t->plan == BodyPlan::Close ? 0 : len;
}

void Client::resolveRedirect(Transfer& t) {
  // A Location that cannot be followed ends the exchange: no use reading on.
  t.next = resolveLocation(*t.target, *t.head.location);
  if (!t.next->ok()) t.plan = BodyPlan::Close;
}

std::size_t Client::onBody(char*, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t len = size * n;
  if (!t->headDone || t->plan == BodyPlan::Close) return 0;
  if (t->plan == BodyPlan::Drain) {
    t->drained += len;
    if (t->drained > kRedirectDrainLimit) return 0;
  }
  return len;
}

int Client::onPrereq(void* self, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(self);
  // libcurl calls this again only when it sends the request once more on a
  // new connection: the reused one closed before any byte of an answer, or
  // an HTTP/2 server refused the stream unprocessed.
  curl_tlssessioninfo* tls = nullptr;
  const bool plainTCP = curl_easy_getinfo(t->easy, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK &&
                        (tls == nullptr || tls->internals == nullptr);
  if (!t->resend.sending(plainTCP)) return CURL_PREREQFUNC_ABORT;
  t->connectionReady = true;
  // The protocol is known once ALPN is done; the request is built after this
  // call, from the header list, on fresh and reused connections alike.
  // The entry may carry the last request's choice.
  static_assert(kUserAgentField.size() == kUserAgentHTTP2.size());
  t->http2 = alpnChoseHTTP2(t->easy);
  if (t->userAgent != nullptr) {
    const std::string_view field = t->http2 ? kUserAgentHTTP2 : kUserAgentField;
    std::memcpy(t->userAgent->data, field.data(), field.size());
  }
  return CURL_PREREQFUNC_OK;
}

int Client::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(self);
  if (t->tlsStart && !t->connectionReady &&
      Clock::now() - *t->tlsStart >= t->limits->tlsHandshake) {
    t->tlsTimedOut = true;
    return 1;
  }
  return 0;
}

int Client::onCloseSocket(void* self, curl_socket_t fd) {
  static_cast<Transfer*>(self)->resend.closing(fd);
  return ::close(fd);
}

CURLcode Client::onSSLContext(CURL*, void* sslctx, void* self) {
  // Called as each TLS handshake begins (to a TLS proxy, then to the server),
  // with a new context.
  auto* t = static_cast<Transfer*>(self);
  t->tlsStart = Clock::now();
  t->connectionReady = false;  // a resend's new connection has its own handshake
  X509_STORE* store = t->trust->get();
  if (store == nullptr) {
    t->trustFailed = true;
    return CURLE_SSL_CACERT_BADFILE;
  }
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), store);
  return CURLE_OK;
}

}  // namespace qorva::http
