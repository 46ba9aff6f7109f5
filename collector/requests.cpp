#include "collector/requests.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <vector>

#include "collector/answer.h"
#include "collector/clock.h"
#include "collector/page_files.h"
#include "collector/report.h"
#include "collector/request_head.h"
#include "collector/routes.h"

namespace qorva::collector {

using Conn = Deadlines::Conn;

// One request's state, from its head to its answer. Its connection may be
// suspended twice: while its credentials are checked on the gate's threads,
// and, for a report, while the writer commits it, or, for a read, while a
// query worker builds its answer. Each time the other thread leaves its
// verdict here and resumes the connection.
struct Request {
  Route route;
  std::string body;
  MHD_Connection* connection = nullptr;
  bool answered = false;      // answered before the body was read
  bool head_passed = false;   // the checks on the head are done
  bool wrong_host = false;    // 403 once read: a Host not this machine's
  bool too_large = false;     // a chunked body passed the limit: 413 at its end
  std::size_t discarded = 0;  // bytes of it read since, and dropped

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
  // The node ID this report added to the node cap: forgotten when the
  // report is not stored.
  std::string added_node;

  // A read: the connection is suspended while a query worker builds the
  // answer, then answered from here. `admitted` once the pool took it: its
  // place in the pool is freed when the request ends.
  enum class Reading : std::uint8_t { no, waiting, ready, refused };
  std::atomic<Reading> reading{Reading::no};
  bool admitted = false;
  Queries* queries = nullptr;
  Read read;
  Reply reply;
};

namespace {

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

// A read's turn on a query worker, or its refusal when the pool stops.
void readOnWorker(void* context, Readers* readers) {
  auto* request = static_cast<Request*>(context);
  MHD_Connection* c = request->connection;
  if (readers != nullptr) request->reply = request->queries->answer(request->read, *readers);
  request->reading.store(readers != nullptr ? Request::Reading::ready : Request::Reading::refused,
                         std::memory_order_release);
  MHD_resume_connection(c);
}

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

bool onLoopback(std::string_view listen) {
  std::string host;
  std::uint16_t port = 0;
  return splitListen(listen, host, port) && isLoopback(host);
}

}  // namespace

Requests::Requests(const Options& o, std::unique_ptr<Auth> auth, Writer& w, Stats& s, Limits l,
                   NodeCap* n)
    : writer_(w),
      stats_(s),
      limits_(l),
      max_connections_(o.max_connections),
      gate_(auth ? std::make_unique<AuthGate>(std::move(auth), s) : nullptr),
      nodes_(n),
      addresses_(o.max_connections_per_address),
      host_guard_(!gate_ && onLoopback(o.listen)),
      queries_(o.web_root.empty() ? defaultWebRoot() : o.web_root, s),
      reads_(o.db, {.hold_until = o.test_hold_reads}),
      deadlines_(l.head, l.body) {}

void Requests::stopChecks() {
  if (gate_) gate_->stop();
  reads_.stop();
}

void Requests::connectionOpened(MHD_Connection* c, void** socket_context) {
  auto* conn = new Conn;
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  conn->fd = info ? info->connect_fd : -1;
  conn->address = peerAddress(c);
  deadlines_.opened(*conn);
  // Beyond either limit a connection is closed at once, unanswered.
  if (stats_.connections.fetch_add(1) >= static_cast<std::int64_t>(max_connections_)) {
    stats_.refused_max_connections.fetch_add(1, std::memory_order_relaxed);
    deadlines_.cut(*conn);
  } else if (!(conn->address_counted = addresses_.opened(conn->address))) {
    stats_.refused_per_address.fetch_add(1, std::memory_order_relaxed);
    deadlines_.cut(*conn);
  }
  *socket_context = conn;
}

void Requests::connectionClosed(void** socket_context) {
  auto* conn = static_cast<Conn*>(*socket_context);
  if (conn == nullptr) return;
  deadlines_.closed(*conn);
  if (conn->address_counted) addresses_.closed(conn->address);
  stats_.connections.fetch_sub(1);
  delete conn;
  *socket_context = nullptr;
}

// The request line has arrived: the head's deadline starts.
void Requests::requestLine(MHD_Connection* c) {
  if (Conn* conn = connOf(c)) deadlines_.requestLine(*conn);
}

void Requests::completed(MHD_Connection* c, void** state) {
  auto* request = static_cast<Request*>(*state);
  if (request != nullptr && request->admitted) reads_.finished();
  delete request;
  *state = nullptr;
  if (Conn* conn = connOf(c)) deadlines_.requestDone(*conn);
}

MHD_Result Requests::reject(MHD_Connection* c, Reject why, unsigned status, std::string line,
                            AnswerOptions options) {
  stats_.reject(why);
  return answerLine(c, status, std::move(line), options);
}

namespace {

// The head's fields in the order they were sent.
MHD_Result collectField(void* cls, MHD_ValueKind, const char* key, std::size_t key_size,
                        const char* value, std::size_t value_size) {
  static_cast<std::vector<HeadField>*>(cls)->push_back(
      {std::string_view(key, key_size), std::string_view(value, value_size)});
  return MHD_YES;
}

}  // namespace

namespace {

// The connection's buffer holds the head (its text, and per field the
// library's entry of about 64 bytes) and then the answer's head, about
// 0.5 KiB with the security headers. A head that leaves less than 1 KiB gets
// 431, with an answer short enough to fit; one that leaves none at all the
// library answers 431 itself.
bool headTooLarge(const std::vector<HeadField>& fields, std::string_view url) {
  std::size_t used = url.size() + 32;
  for (const HeadField& f : fields) used += f.name.size() + f.value.size() + 4 + 64;
  return used > kConnectionBuffer - 1024;
}

}  // namespace

// Before anything acts on the head: a head too large for the buffer gets
// 431 and the connection closes, as does
// answered 400 and its connection closed, as is a request to a Host that is
// not this machine when no credentials guard a loopback collector (a page
// elsewhere, its name rebound to 127.0.0.1, would read the fleet).
std::optional<MHD_Result> Requests::refuseHead(MHD_Connection* c, Request& request,
                                               std::string_view url, std::string_view version) {
  std::vector<HeadField> fields;
  fields.reserve(16);
  MHD_get_connection_values_n(c, MHD_HEADER_KIND, &collectField, &fields);
  if (headTooLarge(fields, url)) {
    request.answered = request.head_passed = true;
    stats_.reject(Reject::bad_request);
    return answerBare(c, 431);
  }
  if (const char* fault = framingFault(fields, version == MHD_HTTP_VERSION_1_1)) {
    request.answered = request.head_passed = true;
    return reject(c, Reject::bad_request, MHD_HTTP_BAD_REQUEST, fault, {.close = true});
  }
  if (!host_guard_) return std::nullopt;
  std::optional<std::string_view> host = hostOf(fields);
  if (!host || loopbackHost(*host)) return std::nullopt;
  // libmicrohttpd closes the connection after an answer queued before the
  // request is read: one without a body is answered at its end instead.
  request.wrong_host = true;
  if (!announcesBody(fields)) return std::nullopt;
  request.answered = request.head_passed = true;
  return wrongHost(c, true);
}

MHD_Result Requests::wrongHost(MHD_Connection* c, bool close) {
  return reject(c, Reject::wrong_host, MHD_HTTP_FORBIDDEN,
                "without --auth-file, a loopback collector answers only requests to "
                "localhost or a loopback address",
                {.close = close});
}

MHD_Result Requests::tooLarge(MHD_Connection* c) {
  return reject(c, Reject::too_large, 413,
                "report over " + std::to_string(limits_.max_body / 1024) + " KiB", {.close = true});
}

// The answer to credentials that did not pass.
MHD_Result Requests::refuse(MHD_Connection* c, AuthGate::Verdict verdict, bool close) {
  switch (verdict) {
    case AuthGate::Verdict::limited:
      return reject(
          c, Reject::limited, 429, "too many failed logins from this address; try again later",
          {.close = close, .retry_after_s = static_cast<int>(gate_->retryAfter().count())});
    case AuthGate::Verdict::busy:
      return reject(c, Reject::overloaded, MHD_HTTP_SERVICE_UNAVAILABLE,
                    "too many logins at once; try again later",
                    {.close = close, .retry_after_s = 1});
    default:
      stats_.reject(Reject::unauthorized);
      return answer(c, MHD_HTTP_UNAUTHORIZED, "credentials missing or wrong\n",
                    "text/plain; charset=utf-8", {.close = close, .authenticate = true});
  }
}

bool Requests::allowed(const Request& request) const {
  return !gate_ || request.verdict.load(std::memory_order_acquire) == AuthGate::Verdict::allowed;
}

// The head is complete: the credentials go to the gate. A verdict it
// cannot give at once comes back on its thread; meanwhile the connection
// is suspended. True when the request goes on now.
bool Requests::checkCredentials(MHD_Connection* c, Request& request) {
  if (!gate_) return true;
  const char* value =
      MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
  Conn* conn = connOf(c);
  request.check.store(Request::checking, std::memory_order_relaxed);
  AuthGate::Verdict verdict =
      gate_->begin(value != nullptr ? value : "",
                   conn != nullptr ? std::string_view(conn->address) : std::string_view(),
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

// After the credentials' verdict: a report refused, not sent as JSON, or
// too large, is answered before its body is read, and its connection closes.
MHD_Result Requests::passHead(MHD_Connection* c, Request& request) {
  request.head_passed = true;
  if (request.route.action != Action::ingest || request.wrong_host) return MHD_YES;
  if (!allowed(request)) {
    request.answered = true;
    return refuse(c, request.verdict.load(std::memory_order_acquire), true);
  }
  // A report is JSON: a page elsewhere cannot post one as a form or as text.
  const char* type = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
  if (type == nullptr || !jsonMediaType(type)) {
    request.answered = true;
    return reject(c, Reject::bad_type, MHD_HTTP_UNSUPPORTED_MEDIA_TYPE,
                  "a report is sent as Content-Type: application/json", {.close = true});
  }
  const char* length =
      MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (length != nullptr) {
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(length, &end, 10);
    if (errno != 0 || end == length || *end != '\0' || n > limits_.max_body) {
      request.answered = true;
      return tooLarge(c);
    }
  }
  return MHD_YES;
}

MHD_Result Requests::handle(MHD_Connection* c, std::string_view url, std::string_view method,
                            std::string_view version, const char* upload, std::size_t* upload_size,
                            void** state) {
  if (*state == nullptr) {
    // The head is complete: the body's deadline starts now.
    if (Conn* conn = connOf(c)) deadlines_.headDone(*conn);
    auto* request = new Request;
    request->route = route(method, url);
    request->connection = c;
    *state = request;
    if (std::optional<MHD_Result> refused = refuseHead(c, *request, url, version)) return *refused;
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
    if (request->too_large || request->body.size() + *upload_size > limits_.max_body) {
      // A chunked body outgrew the limit. libmicrohttpd takes an answer only
      // once the body is read: the rest is read and dropped, up to 16 times
      // the limit; beyond, the connection is cut unanswered.
      request->too_large = true;
      request->body.clear();
      request->discarded += *upload_size;
      *upload_size = 0;
      return request->discarded > 16 * limits_.max_body ? MHD_NO : MHD_YES;
    }
    request->body.append(upload, *upload_size);
    *upload_size = 0;
    return MHD_YES;
  }
  if (request->too_large) {
    request->too_large = false;
    request->answered = true;
    return tooLarge(c);
  }
  if (request->answered) return MHD_YES;
  switch (request->held.load(std::memory_order_acquire)) {
    case Request::Held::no: break;
    case Request::Held::waiting: return MHD_YES;  // not resumed yet
    case Request::Held::stored:
      stats_.accepted.fetch_add(1, std::memory_order_relaxed);
      return answer(c, MHD_HTTP_NO_CONTENT, {}, nullptr);
    case Request::Held::unstored:
      forgetAdded(*request);
      return reject(c, Reject::unstored, MHD_HTTP_SERVICE_UNAVAILABLE,
                    "the report could not be stored; try again later");
    case Request::Held::not_queued:
      return reject(c, Reject::overloaded, MHD_HTTP_SERVICE_UNAVAILABLE,
                    "the store is behind or the collector is stopping; try again later");
  }
  switch (request->reading.load(std::memory_order_acquire)) {
    case Request::Reading::no: break;
    case Request::Reading::waiting: return MHD_YES;  // not resumed yet
    case Request::Reading::ready: return answer(c, std::move(request->reply));
    case Request::Reading::refused: return busy(c);
  }
  // The request is read: its deadlines end here. The answer may take as
  // long as the client takes to read it (a large /metrics, a slow link);
  // the idle timeout still ends a client that stops reading.
  if (Conn* conn = connOf(c)) deadlines_.requestDone(*conn);
  if (request->wrong_host) return wrongHost(c, false);
  if (!allowed(*request)) return refuse(c, request->verdict.load(), false);
  switch (request->route.action) {
    case Action::ingest: return ingest(c, *request);
    case Action::nodes:
    case Action::series:
    case Action::metrics:
    case Action::page: return read(c, *request, url);
    case Action::page_other:
      // Another method on the page's files: 405 for a file there, else 404.
      if (queries_.isPageFile(url))
        return reject(c, Reject::bad_method, MHD_HTTP_METHOD_NOT_ALLOWED, "use GET");
      return reject(c, Reject::not_found, MHD_HTTP_NOT_FOUND, "no such path");
    case Action::not_found: return reject(c, Reject::not_found, MHD_HTTP_NOT_FOUND, "no such path");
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
MHD_Result Requests::ingest(MHD_Connection* c, Request& request) {
  Result<Report> parsed = parseReport(request.body);
  if (!parsed.ok())
    return reject(c, Reject::bad_report, MHD_HTTP_BAD_REQUEST, parsed.failure.message);
  if (nodes_ != nullptr) {
    switch (nodes_->admit(parsed.value.node_id)) {
      case NodeCap::Admit::known: break;
      case NodeCap::Admit::added: request.added_node = parsed.value.node_id; break;
      case NodeCap::Admit::refused:
        return reject(c, Reject::too_many_nodes, 429,
                      "a new node ID beyond this collector's " + std::to_string(nodes_->max()) +
                          " nodes; the known ones are still taken");
    }
  }
  Received received;
  received.report = std::move(parsed.value);
  received.received_ms = nowMs();
  if (Conn* conn = connOf(c)) received.address = conn->address;
  request.held.store(Request::Held::waiting, std::memory_order_relaxed);
  // Suspended before it is queued: the writer may answer at once.
  MHD_suspend_connection(c);
  if (!writer_.push(std::move(received), &request)) {
    request.held.store(Request::Held::not_queued, std::memory_order_release);
    forgetAdded(request);
    MHD_resume_connection(c);
  }
  return MHD_YES;
}

// A read goes to the query workers: the connection is suspended (as a
// report's is) until its answer is built, and readOnWorker() resumes it.
// Beyond the pool's bound it is refused at once.
MHD_Result Requests::read(MHD_Connection* c, Request& request, std::string_view url) {
  request.read = Queries::take(c, request.route, url);
  request.queries = &queries_;
  request.reading.store(Request::Reading::waiting, std::memory_order_relaxed);
  // Suspended before it is queued: a worker may answer at once.
  MHD_suspend_connection(c);
  if (reads_.submit(&readOnWorker, &request)) {
    request.admitted = true;
  } else {
    request.reading.store(Request::Reading::refused, std::memory_order_release);
    MHD_resume_connection(c);
  }
  return MHD_YES;
}

MHD_Result Requests::busy(MHD_Connection* c) {
  return reject(c, Reject::busy, MHD_HTTP_SERVICE_UNAVAILABLE,
                "too many reads at once, or the collector is stopping; try again later",
                {.retry_after_s = 1});
}

void Requests::forgetAdded(Request& request) {
  if (nodes_ != nullptr && !request.added_node.empty()) nodes_->forget(request.added_node);
  request.added_node.clear();
}

}  // namespace qorva::collector
