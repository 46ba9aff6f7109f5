// qorva-collector: receives the probes' reports, stores them and answers
// queries about the fleet.

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/file.h"
#include "base/log.h"
#include "collector/auth.h"
#include "collector/caps.h"
#include "collector/clock.h"
#include "collector/confinement.h"
#include "collector/heap_trim.h"
#include "collector/listener.h"
#include "collector/options.h"
#include "collector/page_files.h"
#include "collector/server.h"
#include "collector/stats.h"
#include "collector/writer.h"

namespace {

using namespace qorva::collector;

// How long a stop may take to commit what has been read. The whole stop
// stays within 2 s.
constexpr std::chrono::milliseconds kStopGrace{1500};

// Writer connections to PostgreSQL.
constexpr int kPostgresWriters = 2;

using qorva::writeAll;

void say(std::string_view line) { qorva::logLine("qorva-collector", line); }

int hashPasswordCommand() {
  bool tty = ::isatty(0);
  termios saved{};
  if (tty) {
    (void)writeAll(2, "Password: ");
    tcgetattr(0, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(0, TCSANOW, &quiet);
  }
  std::string password;
  std::getline(std::cin, password);
  if (tty) {
    tcsetattr(0, TCSANOW, &saved);
    (void)writeAll(2, "\n");
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    say("no password given");
    return 2;
  }
  auto hashed = hashPassword(password);
  std::fill(password.begin(), password.end(), '\0');
  if (!hashed.ok()) {
    say(hashed.failure.message);
    return 1;
  }
  (void)writeAll(1, hashed.value + "\n");
  return 0;
}

#if QORVA_TEST_HOOKS
// The test binary's escape attempts, made once confined when
// QORVA_TEST_ESCAPES is "PATH:PORT": write PATH (outside the store's
// directory), run /bin/true, connect to 127.0.0.1:PORT, and the same with
// data in the SYN (TCP fast open). QORVA_TEST_ESCAPE_UDP=PORT adds a
// datagram to 127.0.0.1:PORT, QORVA_TEST_ESCAPE_UNIX=PATH a connect to the
// UNIX socket PATH. One line each on standard error: "escape NAME: refused
// (REASON)" or "escape NAME: allowed".
void tryEscapes(const char* targets) {
  std::string_view s(targets);
  const std::size_t colon = s.rfind(':');
  const std::string path(s.substr(0, colon));
  const int port = colon == std::string_view::npos ? 0 : std::atoi(targets + colon + 1);
  auto report = [](const char* name, int err) {
    say(std::string("escape ") + name + ": " +
        (err == 0 ? "allowed" : "refused (" + std::string(std::strerror(err)) + ")"));
  };
  const auto loopback = [](int p) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(p));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  };
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    report("write", fd >= 0 ? 0 : errno);
    if (fd >= 0) ::close(fd);
  }
  {
    const pid_t pid = ::fork();
    if (pid == 0) {
      char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
      ::execv(argv[0], argv);
      ::_exit(errno == 0 ? 127 : errno);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    report("exec", pid < 0 ? errno : WIFEXITED(status) ? WEXITSTATUS(status) : EINTR);
  }
  {
    qorva::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = loopback(port);
    const int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
    report("connect", rc == 0 ? 0 : errno);
  }
  {
    qorva::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = loopback(port);
    const ssize_t n =
        ::sendto(fd.get(), "x", 1, MSG_FASTOPEN, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    report("fastopen", n >= 0 ? 0 : errno);
  }
  if (const char* udp = std::getenv("QORVA_TEST_ESCAPE_UDP"); udp != nullptr && *udp != '\0') {
    // The flags a resolver passes: the filter must see the type through them.
    qorva::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const sockaddr_in a = loopback(std::atoi(udp));
    const ssize_t n = fd.get() < 0 ? -1
                                   : ::sendto(fd.get(), "x", 1, 0,
                                              reinterpret_cast<const sockaddr*>(&a), sizeof a);
    report("udp", n >= 0 ? 0 : errno);
  }
  if (const char* unix = std::getenv("QORVA_TEST_ESCAPE_UNIX"); unix != nullptr && *unix != '\0') {
    qorva::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, unix, sizeof a.sun_path - 1);
    const int rc =
        fd.get() < 0 ? -1 : ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
    report("unix", rc == 0 ? 0 : errno);
  }
}
#endif

// 131072 as "131,072".
std::string grouped(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string humanBytes(std::uint64_t n) {
  char buf[32];
  if (n >= (1ull << 30)) {
    std::snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(n) / (1ull << 30));
  } else if (n >= (1ull << 20)) {
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(n) / (1ull << 20));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(n) / 1024);
  }
  return buf;
}

// "accepted 1200, rejected 3 (bad_report 2, not_found 1), store 1.2 MiB":
// the figures since the last line.
std::string minuteLine(const Stats& stats, std::uint64_t& last_accepted,
                       std::vector<std::uint64_t>& last_rejected) {
  std::uint64_t accepted = stats.accepted.load();
  std::string reasons;
  std::uint64_t rejected_total = 0;
  for (std::size_t i = 0; i < kRejectNames.size(); ++i) {
    std::uint64_t now = stats.rejected[i].load();
    std::uint64_t delta = now - last_rejected[i];
    last_rejected[i] = now;
    if (delta == 0) continue;
    rejected_total += delta;
    reasons +=
        (reasons.empty() ? "" : ", ") + std::string(kRejectNames[i]) + " " + std::to_string(delta);
  }
  std::string line = "last minute: accepted " + std::to_string(accepted - last_accepted) +
                     ", rejected " + std::to_string(rejected_total);
  if (!reasons.empty()) line += " (" + reasons + ")";
  line += "; store " + humanBytes(stats.store_bytes.load());
  last_accepted = accepted;
  return line;
}

// The account that owns the store's files: a collector started as root
// serves as its account once confined, unless confinement is off.
std::optional<FileOwner> storeOwner() {
  if (::geteuid() != 0 ||
      qorva::confine::modeFrom(std::getenv("QORVA_CONFINE")) == qorva::confine::Mode::Off)
    return std::nullopt;
  qorva::confine::Account account = qorva::confine::accountFor(kServiceAccount);
  return FileOwner{account.uid, account.gid, std::move(account.name)};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto parsed =
      parseOptions(args, [](const char* name) -> const char* { return std::getenv(name); });
  if (!parsed.ok()) {
    say(parsed.failure.message);
    return 2;
  }
  Options& options = parsed.value;
  if (options.help) {
    (void)writeAll(1, usage());
    return 0;
  }
  if (options.hash_password) return hashPasswordCommand();
  if (options.db_password_in_args) say(kDbPasswordWarning);
#if QORVA_TEST_HOOKS
  if (const char* file = std::getenv("QORVA_TEST_CLOCK_FILE"); file != nullptr && *file != '\0') {
    setClockOffsetFile(file);
  }
  // Each read waits on its worker until this file exists.
  if (const char* file = std::getenv("QORVA_TEST_HOLD_READS"); file != nullptr && *file != '\0') {
    options.test_hold_reads = file;
  }
#endif

  std::string host;
  std::uint16_t port = 0;
  splitListen(options.listen, host, port);
  if (!options.auth_file.empty() && options.tls_cert.empty() && !isLoopback(host) &&
      !options.plain_auth_ok) {
    say("refusing --auth-file on " + options.listen +
        " without TLS: passwords would cross the network in the clear (give --tls-cert and "
        "--tls-key, or "
        "--plain-auth-ok behind a TLS-terminating proxy)");
    return 2;
  }
  std::unique_ptr<Auth> auth;
  if (!options.auth_file.empty()) {
    auto loaded = Auth::load(options.auth_file);
    if (!loaded.ok()) {
      say(loaded.failure.message);
      return 2;
    }
    auth = std::move(loaded.value);
  }

  // Signals are taken by sigwait in this thread only: block them before any
  // other thread starts. A closed peer's SIGPIPE is ignored.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Opened before confinement: the store, the listening socket (a port
  // below 1024 needs root), and the auth file above. Then the collector
  // confines itself, becoming its own account when started as root, before
  // any thread starts: Landlock binds the threads started after it only.
  ConfineSettings confined{
      options.db, options.web_root.empty() ? defaultWebRoot() : options.web_root, {}};
#if QORVA_TEST_HOOKS
  if (const char* file = std::getenv("QORVA_TEST_CLOCK_FILE"); file != nullptr && *file != '\0') {
    confined.files.push_back(file);
  }
  if (!options.test_hold_reads.empty()) confined.files.push_back(options.test_hold_reads);
#endif
  confined.postgres = postgresDefaultsFromEnvironment();
  prepareForConfinement(confined);
  // The certificate and key are read now, while the files are reachable: a
  // key only root may read stays out of the confined collector's reach. The
  // key's text is read once, into one buffer, wiped once the server has
  // started; the TLS library keeps the key, parsed, for the server's life,
  // so from here on the process dumps no core and no other process of its
  // account may read its memory.
  if (!options.tls_cert.empty()) {
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Empty when unreadable: the server then reads them itself and says which.
    options.tls_cert_pem = qorva::readFile(options.tls_cert).value;
    qorva::Result<std::string> key = qorva::readPrivateFile(options.tls_key);
    if (!key.ok() && key.failure.errnum == 0) {
      say("refusing --tls-key " + key.failure.message);
      return 2;
    }
    options.tls_key_pem = std::move(key.value);
  }
  // The writer's connections: PostgreSQL's commits wait on its server, so
  // two connections commit batches side by side; SQLite has one writer.
  const bool postgres = !options.db.starts_with("sqlite:");
  const std::optional<FileOwner> owner = storeOwner();
  std::vector<std::unique_ptr<Store>> stores;
  for (int i = 0; i < (postgres ? kPostgresWriters : 1); ++i) {
    auto store = openStore(
        options.db, {.writer = true, .sync_full = options.sync_full, .owner = owner, .slot = i});
    if (!store.ok()) {
      say(store.failure.message);
      return 1;
    }
    stores.push_back(std::move(store.value));
  }
  auto listener = bindListener(options.listen);
  if (!listener.ok()) {
    say(listener.failure.message);
    return 1;
  }
  options.listen_fd = listener.value;
  confined.listeningSocket = listener.value;
  const ConfineVerdict verdict = confineCollector(confined, std::getenv("QORVA_CONFINE"));
  if (!verdict.proceed) {
    (void)writeAll(verdict.toStdout ? 1 : 2, verdict.message);
    return verdict.exitStatus;
  }
#if QORVA_TEST_HOOKS
  if (const char* targets = std::getenv("QORVA_TEST_ESCAPES");
      targets != nullptr && *targets != '\0') {
    tryEscapes(targets);
  }
#endif
  // The node IDs the store holds count against --max-nodes from the start.
  NodeCap nodes(options.max_nodes);
  if (qorva::Failure f = nodes.load(*stores.front())) {
    say(f.message);
    return 1;
  }
  Stats stats;
  Writer writer(std::move(stores), options.retention, stats, &reportStored);
  // While the server starts, memory given back to the allocator is
  // overwritten (chunks past its per-thread caches, 1 KiB and up): the TLS
  // library parses copies of the key's text and frees them unwiped.
  mallopt(M_PERTURB, 0x5a);
  auto server = Server::start(options, std::move(auth), writer, stats, {}, &nodes);
  mallopt(M_PERTURB, 0);
  // The key's one copy: the server's library holds it in its own form now
  // (it parses the text at start and never reads it again).
  OPENSSL_cleanse(options.tls_key_pem.data(), options.tls_key_pem.size());
  options.tls_key_pem.clear();
  if (!server.ok()) {
    say(server.failure.message);
    writer.stop(kStopGrace);
    return 1;
  }
  std::string scheme = options.tls_cert.empty() ? "http" : "https";
  const ConnectionLimit limit = server.value->connectionLimit();
  const std::string limitNote = limit.lowered ? "; at most " + grouped(limit.connections) +
                                                    " connections: the descriptor limit is " +
                                                    grouped(limit.descriptors)
                                              : "";
  std::string shown_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  (void)writeAll(1, "qorva-collector: listening on " + scheme + "://" + shown_host + ":" +
                        std::to_string(server.value->port()) + ", store " + maskUrl(options.db) +
                        ", retention raw " + formatDuration(options.retention.raw.count()) +
                        ", minute " + formatDuration(options.retention.minute.count()) + ", hour " +
                        formatDuration(options.retention.hour.count()) +
                        (options.auth_file.empty() ? "" : ", auth on") + limitNote + "\n");

  // Each second: the heap's free pages go back once many connections have
  // closed; each minute, the minute's figures.
  std::uint64_t last_accepted = 0;
  std::vector<std::uint64_t> last_rejected(kRejectNames.size(), 0);
  HeapTrim trim;
  const timespec second{1, 0};
  auto next_minute = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    int sig = sigtimedwait(&stop_signals, nullptr, &second);
    if (sig == SIGTERM || sig == SIGINT) break;
    const auto now = std::chrono::steady_clock::now();
    trim.tick(stats.connections.load(std::memory_order_relaxed), now);
    if (now >= next_minute) {
      say(minuteLine(stats, last_accepted, last_rejected));
      next_minute += std::chrono::minutes(1);
    }
  }
  // No new connections; the reports already read are committed and
  // answered, for at most the grace, and only then are connections closed.
  server.value->quiesce();
  const std::size_t unstored = writer.stop(kStopGrace);
  if (!writer.stopped()) {
    // The store is still busy: its thread cannot be waited for. Reports
    // already committed stay; SQLite's open rollups are rebuilt at the next
    // start from the raw rows.
    if (unstored == 0) {
      say("stopped; every acknowledged report is stored");
      std::_Exit(0);
    }
    say("stopped; " + std::to_string(unstored) + " reports not stored (read, never acknowledged)");
    std::_Exit(1);
  }
  server.value->stop();
  if (unstored != 0) {
    say("stopped; " + std::to_string(unstored) + " reports not stored (read, never acknowledged)");
    return 1;
  }
  say("stopped; every acknowledged report is stored");
  return 0;
}
