#include "collector/server.h"

#include <microhttpd.h>
#include <openssl/crypto.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/fd.h"
#include "base/file.h"
#include "collector/listener.h"
#include "collector/requests.h"

namespace qorva::collector {

struct Server::Impl {
  ConnectionLimit limit;
  Requests requests;
  MHD_Daemon* daemon = nullptr;

  Impl(ConnectionLimit cl, const Options& o, std::unique_ptr<Auth> auth, Writer& w, Stats& s,
       Limits l, NodeCap* n)
      : limit(cl), requests(o, std::move(auth), w, s, l, n) {}
};

namespace {

Requests& requestsOf(void* cls) { return static_cast<Server::Impl*>(cls)->requests; }

MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method,
                     const char* version, const char* upload, std::size_t* upload_size,
                     void** state) {
  return requestsOf(cls).handle(c, url, method, version, upload, upload_size, state);
}

void onCompleted(void* cls, MHD_Connection* c, void** state, MHD_RequestTerminationCode) {
  requestsOf(cls).completed(c, state);
}

void* onUri(void* cls, const char*, MHD_Connection* c) {
  requestsOf(cls).requestLine(c);
  return nullptr;
}

void onConnection(void* cls, MHD_Connection* c, void** socket_context,
                  MHD_ConnectionNotificationCode code) {
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    requestsOf(cls).connectionOpened(c, socket_context);
  } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    requestsOf(cls).connectionClosed(socket_context);
  }
}

// Paths and arguments reach the handler undecoded: a node ID may hold an
// escaped '/', which only the handler can tell from a separator.
std::size_t keepEscapes(void*, MHD_Connection*, char* s) { return std::strlen(s); }

// The threads that serve the connections.
constexpr int kThreads = 2;

// TLS 1.2 and 1.3 only; AEAD ciphers with forward secrecy (ECDHE, elliptic
// groups); the server's order wins. Certificates of RSA or ECDSA keys.
constexpr const char* kTlsPriorities =
    "NONE:+VERS-TLS1.3:+VERS-TLS1.2:+ECDHE-ECDSA:+ECDHE-RSA:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AEAD:+SIGN-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "+COMP-NULL:+CTYPE-X509:%SERVER_PRECEDENCE";

}  // namespace

ConnectionLimit fitConnectionLimit(std::uint32_t wanted) {
  ConnectionLimit out{wanted, 0, false};
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return out;
  const rlim_t want = rlim_t{wanted} + kSpareDescriptors;
  if (files.rlim_cur < want) {
    rlimit raised = files;
    raised.rlim_cur =
        files.rlim_max == RLIM_INFINITY || files.rlim_max >= want ? want : files.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  out.descriptors = files.rlim_cur;
  if (files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= want) return out;
  // Too few descriptors: the connections take what the spare leaves (half
  // of a limit too small for the spare).
  const rlim_t room = files.rlim_cur > 2 * kSpareDescriptors ? files.rlim_cur - kSpareDescriptors
                                                             : files.rlim_cur / 2;
  out.connections = static_cast<std::uint32_t>(room);
  out.lowered = true;
  return out;
}

Server::~Server() { stop(); }

void Server::stop() {
  // Every credentials' check still pending is answered (and its connection
  // resumed) before the connections close.
  if (impl_) impl_->requests.stopChecks();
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

ConnectionLimit Server::connectionLimit() const { return impl_->limit; }

std::uint16_t Server::port() const {
  const MHD_DaemonInfo* info = MHD_get_daemon_info(impl_->daemon, MHD_DAEMON_INFO_BIND_PORT);
  return info ? info->port : 0;
}

Result<std::unique_ptr<Server>> Server::start(const Options& options, std::unique_ptr<Auth> auth,
                                              Writer& writer, Stats& stats, Limits limits,
                                              NodeCap* nodes) {
  Result<std::unique_ptr<Server>> out;
  auto server = std::unique_ptr<Server>(new Server);
  const ConnectionLimit limit = fitConnectionLimit(options.max_connections);
  Options served = options;
  served.max_connections = limit.connections;
  server->impl_ =
      std::make_unique<Impl>(limit, served, std::move(auth), writer, stats, limits, nodes);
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

  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
  if (addr.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  std::vector<MHD_OptionItem> opts = {
      {MHD_OPTION_LISTEN_SOCKET, listen_fd, nullptr},
      {MHD_OPTION_THREAD_POOL_SIZE, kThreads, nullptr},
      // The library shares its own limit among its threads, and closes a
      // connection beyond a thread's share uncounted: each thread's share
      // is the whole of ours, which is the one that refuses (and counts).
      {MHD_OPTION_CONNECTION_LIMIT,
       static_cast<intptr_t>(kThreads) * (static_cast<intptr_t>(limit.connections) + 16), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(limits.idle.count()), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(kConnectionBuffer), nullptr},
      {MHD_OPTION_LISTEN_BACKLOG_SIZE, listenBacklog(), nullptr},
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
      Result<std::string> key_file = readPrivateFile(options.tls_key);
      cert_read = std::move(cert_file.value);
      key_read = std::move(key_file.value);
      if (!cert_file.ok() || !key_file.ok()) {
        out.failure.message =
            cert_file.ok() && key_file.failure.errnum == 0
                ? "--tls-key " + key_file.failure.message
                : "cannot read " + (cert_file.ok() ? options.tls_key : options.tls_cert);
        return out;
      }
      cert = &cert_read;
      key = &key_read;
    }
    flags |= MHD_USE_TLS;
    opts.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(cert->c_str())});
    opts.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(key->c_str())});
    opts.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(kTlsPriorities)});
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
