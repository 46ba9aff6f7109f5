#include "collector/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/fd.h"
#include "collector/api.h"
#include "collector/clock.h"
#include "collector/listener.h"
#include "collector/report.h"

namespace qorva::collector {

namespace {

using SteadyClock = std::chrono::steady_clock;

// One connection, from accept to close. The watchdog reads the request's
// phase and cuts the connection when a deadline passes.
struct Conn {
  int fd = -1;
  std::string address;
  // Guarded by the server's connection mutex:
  SteadyClock::time_point request_start{};  // zero: idle between requests
  SteadyClock::time_point head_done{};      // zero: head not yet complete
  bool cut = false;
};

// One request's state, from its head to its answer.
struct Request {
  std::string body;
  bool answered = false;  // answered before the body was read
};

constexpr const char* kSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'";

std::string readFile(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  std::stringstream text;
  if (ok) text << in.rdbuf();
  return text.str();
}

const char* contentType(std::string_view path) {
  std::size_t dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  struct Type {
    std::string_view ext;
    const char* type;
  };
  static constexpr Type types[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"txt", "text/plain; charset=utf-8"},
      {"webmanifest", "application/manifest+json"},
  };
  for (const Type& t : types) {
    if (t.ext == ext) return t.type;
  }
  return "application/octet-stream";
}

}  // namespace

std::string defaultWebRoot() {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    std::string_view exe(self, static_cast<std::size_t>(n));
    std::string_view build(QORVA_BUILD_WEB_ROOT);
    std::string_view build_dir = build.substr(0, build.rfind('/'));
    if (exe.substr(0, exe.rfind('/')) == build_dir) return std::string(build);
  }
  return QORVA_INSTALLED_WEB_ROOT;
}

struct Server::Impl {
  Options options;
  std::unique_ptr<Auth> auth;
  Writer& writer;
  Stats& stats;
  Limits limits;
  std::string web_root;  // resolved, without a trailing slash; empty if missing
  std::string web_root_given;
  MHD_Daemon* daemon = nullptr;
  std::string tls_cert, tls_key;

  std::mutex conns_mutex;
  std::list<Conn*> conns;
  std::mutex watchdog_mutex;
  std::condition_variable watchdog_wake;
  bool watchdog_stop = false;
  std::thread watchdog;

  Impl(const Options& o, std::unique_ptr<Auth> a, Writer& w, Stats& s, Limits l)
      : options(o), auth(std::move(a)), writer(w), stats(s), limits(l) {}

  // Each serving thread opens its own connection to the store for queries.
  Store* reader() {
    thread_local std::unique_ptr<Store> store;
    thread_local std::string url;
    if (!store || url != options.db) {
      auto opened = openStore(options.db);
      if (!opened.ok()) return nullptr;
      store = std::move(opened.value);
      url = options.db;
    }
    return store.get();
  }

  static MHD_Result send(MHD_Connection* c, unsigned status, std::string_view body,
                         const char* type, bool close = false, bool authenticate = false) {
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (r == nullptr) return MHD_NO;
    if (type != nullptr) MHD_add_response_header(r, "Content-Type", type);
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "Content-Security-Policy", kSecurityPolicy);
    MHD_add_response_header(r, "Cache-Control", "no-store");
    if (authenticate)
      MHD_add_response_header(r, "WWW-Authenticate",
                              "Basic realm=\"qorva-collector\", charset=\"UTF-8\"");
    if (close) MHD_add_response_header(r, "Connection", "close");
    MHD_Result ret = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return ret;
  }

  static MHD_Result text(MHD_Connection* c, unsigned status, std::string line, bool close = false) {
    line += '\n';
    return send(c, status, line, "text/plain; charset=utf-8", close);
  }

  MHD_Result reject(MHD_Connection* c, Reject why, unsigned status, std::string line,
                    bool close = false) {
    stats.reject(why);
    return text(c, status, std::move(line), close);
  }

  bool authorized(MHD_Connection* c) {
    if (!auth) return true;
    const char* value =
        MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    return value != nullptr && auth->check(value);
  }

  MHD_Result handle(MHD_Connection* c, std::string_view url, std::string_view method,
                    const char* upload, std::size_t* upload_size, void** state) {
    bool is_report = url == "/report";
    if (*state == nullptr) {
      // The head is complete: the body's deadline starts now.
      if (auto* conn = static_cast<Conn*>(
              MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT)->socket_context)) {
        std::lock_guard lock(conns_mutex);
        conn->head_done = SteadyClock::now();
      }
      auto* request = new Request;
      *state = request;
      // Answers given before the body is read close the connection; all
      // others wait for the request's end, which keeps it open.
      if (is_report && method == "POST") {
        if (!authorized(c)) {
          request->answered = true;
          stats.reject(Reject::unauthorized);
          return send(c, MHD_HTTP_UNAUTHORIZED, "credentials missing or wrong\n",
                      "text/plain; charset=utf-8", true, true);
        }
        const char* length =
            MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (length != nullptr) {
          char* end = nullptr;
          errno = 0;
          unsigned long long n = std::strtoull(length, &end, 10);
          if (errno != 0 || end == length || *end != '\0' || n > limits.max_body) {
            request->answered = true;
            return reject(c, Reject::too_large, 413,
                          "report over " + std::to_string(limits.max_body / 1024) + " KiB", true);
          }
        }
      }
      return MHD_YES;
    }
    auto* request = static_cast<Request*>(*state);
    if (*upload_size != 0) {
      if (!(is_report && method == "POST")) {
        *upload_size = 0;  // another request's body is not wanted
        return MHD_YES;
      }
      if (request->body.size() + *upload_size > limits.max_body) {
        // A chunked body outgrew the limit: answer and close, unread.
        request->answered = true;
        *upload_size = 0;
        return reject(c, Reject::too_large, 413,
                      "report over " + std::to_string(limits.max_body / 1024) + " KiB", true);
      }
      request->body.append(upload, *upload_size);
      *upload_size = 0;
      return MHD_YES;
    }
    if (request->answered) return MHD_YES;
    // The request is read: its deadlines end here. The answer may take as
    // long as the client takes to read it (a large /metrics, a slow link);
    // the idle timeout still ends a client that stops reading.
    if (auto* conn = static_cast<Conn*>(
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT)->socket_context)) {
      std::lock_guard lock(conns_mutex);
      conn->request_start = {};
      conn->head_done = {};
    }
    if (!authorized(c)) {
      stats.reject(Reject::unauthorized);
      return send(c, MHD_HTTP_UNAUTHORIZED, "credentials missing or wrong\n",
                  "text/plain; charset=utf-8", false, true);
    }
    if (is_report && method == "POST") return ingest(c, *request);
    return route(c, url, method);
  }

  MHD_Result ingest(MHD_Connection* c, const Request& request) {
    Result<Report> parsed = parseReport(request.body);
    if (!parsed.ok())
      return reject(c, Reject::bad_report, MHD_HTTP_BAD_REQUEST, parsed.failure.message);
    Received received;
    received.report = std::move(parsed.value);
    received.received_ms = nowMs();
    if (auto* conn = static_cast<Conn*>(
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT)->socket_context)) {
      received.address = conn->address;
    }
    if (!writer.push(std::move(received))) {
      return reject(c, Reject::overloaded, MHD_HTTP_SERVICE_UNAVAILABLE,
                    "the store is behind; try again later");
    }
    stats.accepted.fetch_add(1, std::memory_order_relaxed);
    return send(c, MHD_HTTP_NO_CONTENT, {}, nullptr);
  }

  MHD_Result route(MHD_Connection* c, std::string_view url, std::string_view method) {
    bool get = method == "GET" || method == "HEAD";
    if (url == "/report")
      return reject(c, Reject::bad_method, MHD_HTTP_METHOD_NOT_ALLOWED, "use POST");
    bool api = url == "/metrics" || url == "/api/nodes" ||
               (url.starts_with("/api/nodes/") && url.ends_with("/series"));
    if (!api && url.starts_with("/api"))
      return reject(c, Reject::not_found, MHD_HTTP_NOT_FOUND, "no such path");
    if (!api && !get) {
      // Another method on the page's files: 405 for a file there, else 404.
      return pageFile(url) ? reject(c, Reject::bad_method, MHD_HTTP_METHOD_NOT_ALLOWED, "use GET")
                           : reject(c, Reject::not_found, MHD_HTTP_NOT_FOUND, "no such path");
    }
    if (!get) return reject(c, Reject::bad_method, MHD_HTTP_METHOD_NOT_ALLOWED, "use GET");
    if (url == "/metrics") return metrics(c);
    if (url == "/api/nodes") return nodes(c);
    if (api) return series(c, url.substr(11));
    return page(c, url);
  }

  MHD_Result storeTrouble(MHD_Connection* c, const Failure& f) {
    return text(c, MHD_HTTP_SERVICE_UNAVAILABLE, "store unavailable: " + f.message);
  }

  MHD_Result nodes(MHD_Connection* c) {
    Store* store = reader();
    if (store == nullptr) return storeTrouble(c, Failure{"cannot open"});
    auto rows = store->nodes();
    if (!rows.ok()) return storeTrouble(c, rows.failure);
    return send(c, MHD_HTTP_OK, nodesJson(rows.value, nowMs()), "application/json");
  }

  MHD_Result metrics(MHD_Connection* c) {
    Store* store = reader();
    if (store == nullptr) return storeTrouble(c, Failure{"cannot open"});
    auto rows = store->nodes();
    if (!rows.ok()) return storeTrouble(c, rows.failure);
    std::string body = nodeMetrics(rows.value, nowMs()) + stats.exposition();
    return send(c, MHD_HTTP_OK, body, "text/plain; version=0.0.4; charset=utf-8");
  }

  MHD_Result series(MHD_Connection* c, std::string_view rest) {
    if (!rest.ends_with("/series"))
      return reject(c, Reject::not_found, MHD_HTTP_NOT_FOUND, "no such path");
    std::optional<std::string> id = percentDecode(rest.substr(0, rest.size() - 7));
    if (!id || id->empty() || id->size() > 256 || !validUtf8(*id)) {
      return text(c, MHD_HTTP_BAD_REQUEST, "bad node ID in the path");
    }
    auto arg = [&](const char* name) -> std::optional<std::string> {
      const char* v = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, name);
      if (v == nullptr) return std::nullopt;
      return percentDecode(v).value_or(std::string("\x01"));
    };
    auto from = arg("from"), to = arg("to"), step = arg("step");
    auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
      if (!s) return std::nullopt;
      return std::string_view(*s);
    };
    Result<SeriesParams> params = seriesParams(view(from), view(to), view(step), nowMs());
    if (!params.ok()) return text(c, MHD_HTTP_BAD_REQUEST, params.failure.message);
    Store* store = reader();
    if (store == nullptr) return storeTrouble(c, Failure{"cannot open"});
    SeriesQuery q{*id, params.value.from_ms, params.value.to_ms, params.value.step_ms,
                  params.value.tier};
    auto result = store->series(q);
    if (!result.ok()) return storeTrouble(c, result.failure);
    if (!result.value) return text(c, MHD_HTTP_NOT_FOUND, "no such node");
    return send(c, MHD_HTTP_OK, seriesJson(*id, params.value, *result.value), "application/json");
  }

  // The file of the page that `url` names, symbolic links resolved, if it
  // lies inside the web root.
  std::optional<std::string> pageFile(std::string_view url) {
    if (web_root.empty()) return std::nullopt;
    std::optional<std::string> path = percentDecode(url);
    if (!path || path->empty() || path->front() != '/') return std::nullopt;
    if (*path == "/") *path = "/index.html";
    // No "." or ".." segment, no back slash, no empty segment.
    for (std::size_t pos = 1; pos <= path->size();) {
      std::size_t end = path->find('/', pos);
      if (end == std::string::npos) end = path->size();
      std::string_view seg = std::string_view(*path).substr(pos, end - pos);
      if (seg.empty() || seg == "." || seg == ".." || seg.find('\\') != std::string_view::npos)
        return std::nullopt;
      pos = end + 1;
    }
    std::string full = web_root + *path;
    char resolved[PATH_MAX];
    struct stat st {};
    if (::realpath(full.c_str(), resolved) == nullptr ||
        std::string_view(resolved).substr(0, web_root.size() + 1) != web_root + "/" ||
        ::stat(resolved, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 32 * 1024 * 1024) {
      return std::nullopt;
    }
    return std::string(resolved);
  }

  MHD_Result page(MHD_Connection* c, std::string_view url) {
    if (web_root.empty()) {
      return reject(c, Reject::not_found, MHD_HTTP_NOT_FOUND,
                    "the fleet page is not installed (no directory " + web_root_given + ")");
    }
    std::optional<std::string> file = pageFile(url);
    bool ok = false;
    std::string body = file ? readFile(*file, ok) : std::string();
    if (!ok) return reject(c, Reject::not_found, MHD_HTTP_NOT_FOUND, "no such file");
    std::string_view name = url == "/" ? std::string_view("index.html") : url;
    return send(c, MHD_HTTP_OK, body, contentType(name));
  }

  void watch() {
    std::unique_lock lock(watchdog_mutex);
    while (!watchdog_wake.wait_for(lock, std::chrono::milliseconds(250),
                                   [this] { return watchdog_stop; })) {
      auto now = SteadyClock::now();
      std::lock_guard conns_lock(conns_mutex);
      for (Conn* conn : conns) {
        if (conn->cut || conn->request_start == SteadyClock::time_point{}) continue;
        bool late = conn->head_done == SteadyClock::time_point{}
                        ? now - conn->request_start > limits.head
                        : now - conn->head_done > limits.body;
        if (late) {
          // MHD sees the connection fail and closes it.
          ::shutdown(conn->fd, SHUT_RDWR);
          conn->cut = true;
        }
      }
    }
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
  if (auto* conn = static_cast<Conn*>(
          MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT)->socket_context)) {
    std::lock_guard lock(impl->conns_mutex);
    conn->request_start = {};
    conn->head_done = {};
  }
}

// The request line has arrived: the head's deadline starts.
void* onUri(void* cls, const char*, MHD_Connection* c) {
  auto* impl = static_cast<Server::Impl*>(cls);
  if (auto* conn = static_cast<Conn*>(
          MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT)->socket_context)) {
    std::lock_guard lock(impl->conns_mutex);
    if (conn->request_start == SteadyClock::time_point{}) conn->request_start = SteadyClock::now();
    conn->head_done = {};
  }
  return nullptr;
}

void onConnection(void* cls, MHD_Connection* c, void** socket_context,
                  MHD_ConnectionNotificationCode code) {
  auto* impl = static_cast<Server::Impl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* conn = new Conn;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    conn->fd = info ? info->connect_fd : -1;
    // A new connection's first request must come as quickly as any other's head.
    conn->request_start = SteadyClock::now();
    if (const MHD_ConnectionInfo* addr =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
      char host[NI_MAXHOST];
      socklen_t len =
          addr->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
      if (getnameinfo(addr->client_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) {
        conn->address = host;
        if (conn->address.starts_with("::ffff:")) conn->address.erase(0, 7);
      }
    }
    {
      std::lock_guard lock(impl->conns_mutex);
      impl->conns.push_back(conn);
    }
    // Beyond the limit a connection is closed at once, unanswered.
    if (impl->stats.connections.fetch_add(1) >=
        static_cast<std::int64_t>(impl->options.max_connections)) {
      std::lock_guard lock(impl->conns_mutex);
      ::shutdown(conn->fd, SHUT_RDWR);
      conn->cut = true;
    }
    *socket_context = conn;
  } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    auto* conn = static_cast<Conn*>(*socket_context);
    if (conn != nullptr) {
      {
        std::lock_guard lock(impl->conns_mutex);
        impl->conns.remove(conn);
      }
      impl->stats.connections.fetch_sub(1);
      delete conn;
      *socket_context = nullptr;
    }
  }
}

// Paths and arguments reach the handler undecoded: a node ID may hold an
// escaped '/', which only the handler can tell from a separator.
std::size_t keepEscapes(void*, MHD_Connection*, char* s) { return std::strlen(s); }

}  // namespace

Server::~Server() { stop(); }

void Server::stop() {
  if (!impl_) return;
  if (impl_->daemon != nullptr) {
    MHD_stop_daemon(impl_->daemon);
    impl_->daemon = nullptr;
  }
  {
    std::lock_guard lock(impl_->watchdog_mutex);
    impl_->watchdog_stop = true;
  }
  impl_->watchdog_wake.notify_all();
  if (impl_->watchdog.joinable()) impl_->watchdog.join();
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

  impl.web_root_given = options.web_root.empty() ? defaultWebRoot() : options.web_root;
  char resolved[PATH_MAX];
  struct stat st {};
  if (::realpath(impl.web_root_given.c_str(), resolved) != nullptr && ::stat(resolved, &st) == 0 &&
      S_ISDIR(st.st_mode)) {
    impl.web_root = resolved;
    if (impl.web_root == "/") impl.web_root.clear();
  }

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

  // Every connection is a descriptor: room for the limit and some spare.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    rlim_t want = options.max_connections + 256;
    if (files.rlim_cur < want) {
      files.rlim_cur =
          files.rlim_max == RLIM_INFINITY || files.rlim_max >= want ? want : files.rlim_max;
      setrlimit(RLIMIT_NOFILE, &files);
    }
  }

  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD;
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
  if (!options.tls_cert.empty()) {
    bool ok_cert = false, ok_key = false;
    if (!options.tls_cert_pem.empty() && !options.tls_key_pem.empty()) {
      impl.tls_cert = options.tls_cert_pem;
      impl.tls_key = options.tls_key_pem;
      ok_cert = ok_key = true;
    } else {
      impl.tls_cert = readFile(options.tls_cert, ok_cert);
      impl.tls_key = readFile(options.tls_key, ok_key);
    }
    if (!ok_cert || !ok_key) {
      out.failure.message = "cannot read " + (ok_cert ? options.tls_key : options.tls_cert);
      return out;
    }
    flags |= MHD_USE_TLS;
    opts.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, impl.tls_cert.data()});
    opts.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, impl.tls_key.data()});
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
  impl.watchdog = std::thread([&impl] { impl.watch(); });
  out.value = std::move(server);
  return out;
}

}  // namespace qorva::collector
