#include "collector/server.h"

#include <microhttpd.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"
#include "base/file.h"
#include "collector/answer.h"
#include "collector/auth_gate.h"
#include "collector/clock.h"
#include "collector/deadlines.h"
#include "collector/listener.h"
#include "collector/page_files.h"
#include "collector/queries.h"
#include "collector/report.h"
#include "collector/routes.h"

namespace qorva::collector {

namespace {

using Conn = Deadlines::Conn;

// One request's state, from its head to its answer. Its connection may be
// suspended twice: while its credentials are checked on the gate's threads,
// and, for a report, while the writer commits it. Each time the other thread
// leaves its verdict here and resumes the connection.
struct Request {
  Route route;
  std::string body;
  MHD_Connection* connection = nullptr;
  bool answered = false;     // answered before the body was read
  bool head_passed = false;  // the checks on the head are done

  // The credentials' check: `checking` until the gate's verdict is in. The
  // handler suspends the connection and then marks it `suspended`, unless
  // the verdict came first; the gate's callback resumes only a suspended
  // connection.
  enum Check : std::uint8_t { unchecked, checking, suspended, checked };
  std::atomic<std::uint8_t> check{unchecked};
  std::atomic<AuthGate::Verdict> verdict{AuthGate::Verdict::allowed};

  // A report handed to the writer: the connection is suspended until the
  // writer says whether its batch is committed, then answered from here.
  enum class Held : std::uint8_t { no, waiting, stored, unstored, not_queued };
  std::atomic<Held> held{Held::no};
};

// The gate's verdict on a request's credentials (on one of its threads).
void credentialsChecked(void* context, AuthGate::Verdict verdict) {
  auto* request = static_cast<Request*>(context);
  request->verdict.store(verdict, std::memory_order_release);
  if (request->check.exchange(Request::checked, std::memory_order_acq_rel) == Request::suspended)
    MHD_resume_connection(request->connection);
}

}  // namespace

void reportStored(void* context, bool stored) {
  auto* request = static_cast<Request*>(context);
  request->held.store(stored ? Request::Held::stored : Request::Held::unstored,
                      std::memory_order_release);
  MHD_resume_connection(request->connection);
}

namespace {

Conn* connOf(MHD_Connection* c) {
  return static_cast<Conn*>(
      MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT)->socket_context);
}

// The peer's numeric address, an IPv4-mapped IPv6 address as IPv4.
std::string peerAddress(MHD_Connection* c) {
  const MHD_ConnectionInfo* addr = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (addr == nullptr) return {};
  char host[NI_MAXHOST];
  socklen_t len =
      addr->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (getnameinfo(addr->client_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    return {};
  std::string out = host;
  if (out.starts_with("::ffff:")) out.erase(0, 7);
  return out;
}

}  // namespace

struct Server::Impl {
  Writer& writer;
  Stats& stats;
  const Limits limits;
  const std::uint32_t max_connections;
  std::unique_ptr<AuthGate> gate;  // null: no auth file
  Queries queries;
  Deadlines deadlines;
  MHD_Daemon* daemon = nullptr;

  Impl(const Options& o, std::unique_ptr<Auth> auth, Writer& w, Stats& s, Limits l)
      : writer(w),
        stats(s),
        limits(l),
        max_connections(o.max_connections),
        gate(auth ? std::make_unique<AuthGate>(std::move(auth), s) : nullptr),
        queries(o.db, o.web_root.empty() ? defaultWebRoot() : o.web_root, s),
        deadlines(l.head, l.body) {}

  MHD_Result reject(MHD_Connection* c, Reject why, unsigned status, std::string line,
                    AnswerOptions options = {}) {
    stats.reject(why);
    return answerLine(c, status, std::move(line), options);
  }

  MHD_Result tooLarge(MHD_Connection* c) {
    return reject(c, Reject::too_large, 413,
                  "report over " + std::to_string(limits.max_body / 1024) + " KiB",
                  {.close = true});
  }

  // The answer to credentials that did not pass.
  MHD_Result refuse(MHD_Connection* c, AuthGate::Verdict verdict, bool close) {
    switch (verdict) {
      case AuthGate::Verdict::limited:
        return reject(
            c, Reject::limited, 429, "too many failed logins from this address; try again later",
            {.close = close, .retry_after_s = static_cast<int>(gate->retryAfter().count())});
      case AuthGate::Verdict::busy:
        return reject(c, Reject::overloaded, MHD_HTTP_SERVICE_UNAVAILABLE,
                      "too many logins at once; try again later",
                      {.close = close, .retry_after_s = 1});
      default:
        stats.reject(Reject::unauthorized);
        return answer(c, MHD_HTTP_UNAUTHORIZED, "credentials missing or wrong\n",
                      "text/plain; charset=utf-8", {.close = close, .authenticate = true});
    }
  }

  bool allowed(const Request& request) const {
    return !gate || request.verdict.load(std::memory_order_acquire) == AuthGate::Verdict::allowed;
  }

  // The head is complete: the credentials go to the gate. A verdict it
  // cannot give at once comes back on its thread; meanwhile the connection
  // is suspended. True when the request goes on now.
  bool checkCredentials(MHD_Connection* c, Request& request) {
    if (!gate) return true;
    const char* value =
        MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    Conn* conn = connOf(c);
    request.check.store(Request::checking, std::memory_order_relaxed);
    AuthGate::Verdict verdict =
        gate->begin(value != nullptr ? value : "", conn != nullptr ? conn->address : std::string(),
                    &credentialsChecked, &request);
    if (verdict != AuthGate::Verdict::pending) {
      request.verdict.store(verdict, std::memory_order_relaxed);
      request.check.store(Request::checked, std::memory_order_relaxed);
      return true;
    }
    MHD_suspend_connection(c);
    std::uint8_t expected = Request::checking;
    if (!request.check.compare_exchange_strong(expected, Request::suspended,
                                               std::memory_order_acq_rel)) {
      MHD_resume_connection(c);  // the verdict came before the suspension
    }
    return false;
  }

  // After the credentials' verdict: a report refused, or too large, is
  // answered before its body is read, and its connection closes.
  MHD_Result passHead(MHD_Connection* c, Request& request) {
    request.head_passed = true;
    if (request.route.action != Action::ingest) return MHD_YES;
    if (!allowed(request)) {
      request.answered = true;
      return refuse(c, request.verdict.load(std::memory_order_acquire), true);
    }
    const char* length =
        MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (length != nullptr) {
      char* end = nullptr;
      errno = 0;
      unsigned long long n = std::strtoull(length, &end, 10);
      if (errno != 0 || end == length || *end != '\0' || n > limits.max_body) {
        request.answered = true;
        return tooLarge(c);
      }
    }
    return MHD_YES;
  }

  MHD_Result handle(MHD_Connection* c, std::string_view url, std::string_view method,
                    const char* upload, std::size_t* upload_size, void** state) {
    if (*state == nullptr) {
      // The head is complete: the body's deadline starts now.
      if (Conn* conn = connOf(c)) deadlines.headDone(*conn);
      auto* request = new Request;
      request->route = route(method, url);
      request->connection = c;
      *state = request;
      if (!checkCredentials(c, *request)) return MHD_YES;  // resumed with the verdict
    }
    auto* request = static_cast<Request*>(*state);
    // The call that follows the head (again after a resumption from the
    // credentials' check): the body, if any, comes in the calls after it.
    if (!request->head_passed) return passHead(c, *request);
    if (*upload_size != 0) {
      if (request->answered || request->route.action != Action::ingest) {
        *upload_size = 0;  // another request's body is not wanted
        return MHD_YES;
      }
      if (request->body.size() + *upload_size > limits.max_body) {
        // A chunked body outgrew the limit: answer and close, unread.
        request->answered = true;
        *upload_size = 0;
        return tooLarge(c);
      }
      request->body.append(upload, *upload_size);
      *upload_size = 0;
      return MHD_YES;
    }
    if (request->answered) return MHD_YES;
    switch (request->held.load(std::memory_order_acquire)) {
      case Request::Held::no: break;
      case Request::Held::waiting: return MHD_YES;  // not resumed yet
      case Request::Held::stored:
        stats.accepted.fetch_add(1, std::memory_order_relaxed);
        return answer(c, MHD_HTTP_NO_CONTENT, {}, nullptr);
      case Request::Held::unstored:
        return reject(c, Reject::unstored, MHD_HTTP_SERVICE_UNAVAILABLE,
                      "the report could not be stored; try again later");
      case Request::Held::not_queued:
        return reject(c, Reject::overloaded, MHD_HTTP_SERVICE_UNAVAILABLE,
                      "the store is behind or the collector is stopping; try again later");
    }
    // The request is read: its deadlines end here. The answer may take as
    // long as the client takes to read it (a large /metrics, a slow link);
    // the idle timeout still ends a client that stops reading.
    if (Conn* conn = connOf(c)) deadlines.requestDone(*conn);
    if (!allowed(*request)) return refuse(c, request->verdict.load(), false);
    switch (request->route.action) {
      case Action::ingest: return ingest(c, *request);
      case Action::nodes: return queries.nodes(c);
      case Action::series: return queries.series(c, request->route.node_id);
      case Action::metrics: return queries.metrics(c);
      case Action::page: return queries.page(c, url);
      case Action::page_other:
        // Another method on the page's files: 405 for a file there, else 404.
        if (queries.isPageFile(url))
          return reject(c, Reject::bad_method, MHD_HTTP_METHOD_NOT_ALLOWED, "use GET");
        return reject(c, Reject::not_found, MHD_HTTP_NOT_FOUND, "no such path");
      case Action::not_found:
        return reject(c, Reject::not_found, MHD_HTTP_NOT_FOUND, "no such path");
      case Action::post_only:
        return reject(c, Reject::bad_method, MHD_HTTP_METHOD_NOT_ALLOWED, "use POST");
      case Action::get_only:
        return reject(c, Reject::bad_method, MHD_HTTP_METHOD_NOT_ALLOWED, "use GET");
    }
    return MHD_NO;
  }

  // A valid report goes to the writer, and its answer waits for the commit:
  // the connection is suspended (no thread waits, and the connection sends
  // no other request meanwhile) until reportStored() resumes it.
  MHD_Result ingest(MHD_Connection* c, Request& request) {
    Result<Report> parsed = parseReport(request.body);
    if (!parsed.ok())
      return reject(c, Reject::bad_report, MHD_HTTP_BAD_REQUEST, parsed.failure.message);
    Received received;
    received.report = std::move(parsed.value);
    received.received_ms = nowMs();
    if (Conn* conn = connOf(c)) received.address = conn->address;
    request.held.store(Request::Held::waiting, std::memory_order_relaxed);
    // Suspended before it is queued: the writer may answer at once.
    MHD_suspend_connection(c);
    if (!writer.push(std::move(received), &request)) {
      request.held.store(Request::Held::not_queued, std::memory_order_release);
      MHD_resume_connection(c);
    }
    return MHD_YES;
  }
};

namespace {

MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                     const char* upload, std::size_t* upload_size, void** state) {
  return static_cast<Server::Impl*>(cls)->handle(c, url, method, upload, upload_size, state);
}

void onCompleted(void* cls, MHD_Connection* c, void** state, MHD_RequestTerminationCode) {
  auto* impl = static_cast<Server::Impl*>(cls);
  delete static_cast<Request*>(*state);
  *state = nullptr;
  if (Conn* conn = connOf(c)) impl->deadlines.requestDone(*conn);
}

// The request line has arrived: the head's deadline starts.
void* onUri(void* cls, const char*, MHD_Connection* c) {
  auto* impl = static_cast<Server::Impl*>(cls);
  if (Conn* conn = connOf(c)) impl->deadlines.requestLine(*conn);
  return nullptr;
}

void onConnection(void* cls, MHD_Connection* c, void** socket_context,
                  MHD_ConnectionNotificationCode code) {
  auto* impl = static_cast<Server::Impl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* conn = new Conn;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    conn->fd = info ? info->connect_fd : -1;
    conn->address = peerAddress(c);
    impl->deadlines.opened(*conn);
    // Beyond the limit a connection is closed at once, unanswered.
    if (impl->stats.connections.fetch_add(1) >= static_cast<std::int64_t>(impl->max_connections))
      impl->deadlines.cut(*conn);
    *socket_context = conn;
  } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    auto* conn = static_cast<Conn*>(*socket_context);
    if (conn != nullptr) {
      impl->deadlines.closed(*conn);
      impl->stats.connections.fetch_sub(1);
      delete conn;
      *socket_context = nullptr;
    }
  }
}

// Paths and arguments reach the handler undecoded: a node ID may hold an
// escaped '/', which only the handler can tell from a separator.
std::size_t keepEscapes(void*, MHD_Connection*, char* s) { return std::strlen(s); }

// Room for the connection limit and some spare: every connection is a
// descriptor.
void raiseFileLimit(std::uint32_t max_connections) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return;
  rlim_t want = max_connections + 256;
  if (files.rlim_cur >= want) return;
  files.rlim_cur =
      files.rlim_max == RLIM_INFINITY || files.rlim_max >= want ? want : files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace

Server::~Server() { stop(); }

void Server::stop() {
  // Every credentials' check still pending is answered (and its connection
  // resumed) before the connections close.
  if (impl_ && impl_->gate) impl_->gate->stop();
  if (impl_ && impl_->daemon != nullptr) {
    MHD_stop_daemon(impl_->daemon);
    impl_->daemon = nullptr;
  }
}

void Server::quiesce() {
  if (!impl_ || impl_->daemon == nullptr) return;
  MHD_socket listening = MHD_quiesce_daemon(impl_->daemon);
  if (listening != MHD_INVALID_SOCKET) ::close(listening);
}

std::uint16_t Server::port() const {
  const MHD_DaemonInfo* info = MHD_get_daemon_info(impl_->daemon, MHD_DAEMON_INFO_BIND_PORT);
  return info ? info->port : 0;
}

Result<std::unique_ptr<Server>> Server::start(const Options& options, std::unique_ptr<Auth> auth,
                                              Writer& writer, Stats& stats, Limits limits) {
  Result<std::unique_ptr<Server>> out;
  auto server = std::unique_ptr<Server>(new Server);
  server->impl_ = std::make_unique<Impl>(options, std::move(auth), writer, stats, limits);
  Impl& impl = *server->impl_;

  // main() binds the socket before it confines the process; a server made
  // without one (the tests) binds its own.
  int listen_fd = options.listen_fd;
  Fd own_socket;  // the one bound here, closed unless the server starts
  if (listen_fd < 0) {
    Result<int> bound = bindListener(options.listen);
    if (!bound.ok()) {
      out.failure = std::move(bound.failure);
      return out;
    }
    own_socket.reset(bound.value);
    listen_fd = bound.value;
  }
  sockaddr_storage addr{};
  socklen_t addr_len = sizeof addr;
  getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &addr_len);
  raiseFileLimit(options.max_connections);

  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
  if (addr.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  std::vector<MHD_OptionItem> opts = {
      {MHD_OPTION_LISTEN_SOCKET, listen_fd, nullptr},
      {MHD_OPTION_THREAD_POOL_SIZE, 2, nullptr},
      // MHD's own limit, shared among the threads, stays above ours.
      {MHD_OPTION_CONNECTION_LIMIT, options.max_connections + 16, nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(limits.idle.count()), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, 32 * 1024, nullptr},
      {MHD_OPTION_LISTEN_BACKLOG_SIZE, 4096, nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&onCompleted), &impl},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&onConnection), &impl},
      {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&onUri), &impl},
      {MHD_OPTION_UNESCAPE_CALLBACK, reinterpret_cast<intptr_t>(&keepEscapes), nullptr},
  };
  // The certificate and key: main() read them before confinement; a server
  // started without them (the tests) reads the files. The key's text is kept
  // in one place only, its owner's, which wipes it once the server runs: the
  // library parses it at start and never reads it again.
  std::string cert_read, key_read;
  struct Wipe {
    std::string& text;
    ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
  } wipe{key_read};
  if (!options.tls_cert.empty()) {
    const std::string* cert = &options.tls_cert_pem;
    const std::string* key = &options.tls_key_pem;
    if (cert->empty() || key->empty()) {
      Result<std::string> cert_file = readFile(options.tls_cert);
      Result<std::string> key_file = readFile(options.tls_key);
      cert_read = std::move(cert_file.value);
      key_read = std::move(key_file.value);
      if (!cert_file.ok() || !key_file.ok()) {
        out.failure.message =
            "cannot read " + (cert_file.ok() ? options.tls_key : options.tls_cert);
        return out;
      }
      cert = &cert_read;
      key = &key_read;
    }
    flags |= MHD_USE_TLS;
    opts.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(cert->c_str())});
    opts.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(key->c_str())});
  }
  opts.push_back({MHD_OPTION_END, 0, nullptr});

  impl.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &onRequest, &impl, MHD_OPTION_ARRAY,
                                 opts.data(), MHD_OPTION_END);
  if (impl.daemon == nullptr) {
    out.failure.message =
        "cannot listen on " + options.listen +
        (options.tls_cert.empty() ? std::string(" (address in use?)")
                                  : std::string(" (address in use, or a bad certificate or key?)"));
    return out;
  }
  own_socket.release();  // the server's now: it closes it when it stops
  out.value = std::move(server);
  return out;
}

}  // namespace qorva::collector
