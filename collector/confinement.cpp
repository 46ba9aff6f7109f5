#include "collector/confinement.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/percent.h"

namespace qorva::collector {

namespace {

constexpr std::uint16_t kPostgresPort = 5432;

// A port number of 1 to 65535, or 0 when `s` is not one.
std::uint16_t parsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return 0;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v >= 1 && v <= 65535 ? static_cast<std::uint16_t>(v) : 0;
}

// The percent-decoded host or port of the URL (host=%2Fvar%2Frun%2Fpostgresql).
// libpq refuses a URL with a bad escape before confinement; here one stays
// as written.
std::string decode(std::string_view s) {
  return *percentDecode(s, {.nulAllowed = true, .badEscapesKept = true});
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    parts.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// The directory that holds the database file, absolute.
std::string databaseDirectory(std::string_view path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return {};
  p = p.lexically_normal().parent_path();
  const std::filesystem::path real = std::filesystem::canonical(p, ec);
  return (ec ? p : real).string();
}

// Landlock rules take directories that exist; anything else would void the
// whole ruleset.
void addDirectory(std::vector<std::string>& list, const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  for (const std::string& p : list) {
    if (p == path) return;
  }
  list.push_back(path);
}

}  // namespace

std::vector<std::string> systemReadOnlyPaths() {
  return {"/etc", "/usr", "/lib", "/lib64", "/proc/self", "/run/systemd/resolve", "/run/nscd"};
}

PostgresDefaults postgresDefaultsFromEnvironment() {
  const auto get = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  return {get("PGHOST"), get("PGHOSTADDR"), get("PGPORT")};
}

PostgresEndpoints postgresEndpoints(std::string_view url, const PostgresDefaults& defaults) {
  std::string_view rest;
  if (url.starts_with("postgresql://")) {
    rest = url.substr(13);
  } else if (url.starts_with("postgres://")) {
    rest = url.substr(11);
  } else {
    return {};
  }
  const std::size_t q = rest.find('?');
  const std::string_view query = q == std::string_view::npos ? "" : rest.substr(q + 1);
  std::string_view authority = rest.substr(0, std::min(rest.find('/'), q));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }

  // Hosts and ports in the authority; host= and port= in the query win;
  // the environment's fill in what neither gives.
  std::vector<std::string> hosts;
  std::vector<std::uint16_t> ports;
  bool portsGiven = false;
  for (std::string_view h : split(authority, ',')) {
    std::string_view name = h;
    std::string_view port;
    if (h.starts_with('[')) {
      const std::size_t close = h.find(']');
      name = h.substr(1, close == std::string_view::npos ? h.size() : close - 1);
      if (close != std::string_view::npos && close + 1 < h.size() && h[close + 1] == ':') {
        port = h.substr(close + 2);
        portsGiven = true;
      }
    } else if (const std::size_t colon = h.find(':'); colon != std::string_view::npos) {
      name = h.substr(0, colon);
      port = h.substr(colon + 1);
      portsGiven = true;
    }
    hosts.push_back(decode(name));
    ports.push_back(port.empty() ? kPostgresPort : parsePort(port));
  }
  std::string_view hostAddr = defaults.hostaddr;
  std::string_view portValue;
  std::string hostValue = defaults.host;
  for (std::string_view kv : split(query, '&')) {
    const std::size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = kv.substr(0, eq);
    const std::string_view value = kv.substr(eq + 1);
    if (key == "host") {
      hosts.clear();
      for (std::string_view v : split(value, ',')) hosts.push_back(decode(v));
    } else if (key == "hostaddr") {
      hostAddr = value;
    } else if (key == "port") {
      portValue = value;
      portsGiven = true;
    }
  }
  if (!portsGiven && !defaults.port.empty()) portValue = defaults.port;
  if (!portValue.empty()) {
    ports.clear();
    for (std::string_view v : split(portValue, ',')) ports.push_back(parsePort(decode(v)));
  }
  // No host anywhere in the URL: the environment's, else libpq's default
  // socket directory.
  if (hosts.size() <= 1 && (hosts.empty() || hosts[0].empty())) {
    hosts.clear();
    for (std::string_view v : split(hostValue, ',')) hosts.emplace_back(v);
  }

  // An empty or absolute host is a Unix socket directory, "@name" an
  // abstract one; hostaddr= always means TCP to an address.
  PostgresEndpoints out;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const std::string& host = hosts[i];
    const bool tcp = !hostAddr.empty() || (!host.empty() && host[0] != '/' && host[0] != '@');
    if (!tcp) {
      if (!host.empty() && host[0] == '@') {
        out.abstractSocket = true;
      } else {
        out.socketDirs.push_back(host);
      }
      continue;
    }
    in6_addr addr{};
    const bool numeric = !hostAddr.empty() || inet_pton(AF_INET, host.c_str(), &addr) == 1 ||
                         inet_pton(AF_INET6, host.c_str(), &addr) == 1;
    out.resolvesNames = out.resolvesNames || !numeric;
    // One port for all hosts, or one per host.
    std::uint16_t port = kPostgresPort;
    if (ports.size() == 1) {
      port = ports[0];
    } else if (i < ports.size()) {
      port = ports[i];
    }
    if (port == 0) port = kPostgresPort;  // libpq refuses the URL itself
    if (std::find(out.tcpPorts.begin(), out.tcpPorts.end(), port) == out.tcpPorts.end()) {
      out.tcpPorts.push_back(port);
    }
  }
  return out;
}

void prepareForConfinement(const ConfineSettings& settings) {
  if (!settings.db.starts_with("sqlite:")) return;
  const std::string dir = databaseDirectory(std::string_view(settings.db).substr(7));
  if (!dir.empty()) ::setenv("SQLITE_TMPDIR", dir.c_str(), 1);
}

confine::Policy collectorPolicy(const ConfineSettings& settings) {
  confine::Policy policy;
  policy.account = kServiceAccount;
  policy.listeningSocket = settings.listeningSocket;
  policy.readOnly.clear();
  // No TCP, UDP or UNIX socket beyond what the store needs.
  policy.connectsOut = false;
  policy.datagrams = false;
  policy.localSockets = false;
  policy.abstractSockets = false;
  if (settings.db.starts_with("sqlite:")) {
    const std::string dir = databaseDirectory(std::string_view(settings.db).substr(7));
    if (!dir.empty()) policy.readWrite.push_back(dir);
  } else {
    const PostgresEndpoints pg = postgresEndpoints(settings.db, settings.postgres);
    policy.connectPorts = pg.tcpPorts;
    policy.connectsOut = !pg.tcpPorts.empty();
    policy.datagrams = pg.resolvesNames;
    policy.localSockets = !pg.socketDirs.empty() || pg.abstractSocket;
    policy.abstractSockets = pg.abstractSocket;
  }
  for (const std::string& p : systemReadOnlyPaths()) addDirectory(policy.readOnly, p);
  addDirectory(policy.readOnly, settings.webRoot);
  for (const std::string& f : settings.files) {
    if (f.empty()) continue;
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(f, ec);
    if (!ec) addDirectory(policy.readOnly, abs.lexically_normal().parent_path().string());
  }
  return policy;
}

namespace {

// The network rules in words, with the store's reasons for what it keeps.
std::vector<confine::Layer> networkRules(const ConfineSettings& settings,
                                         const confine::Policy& policy,
                                         const confine::ConfineOutcome& outcome) {
  std::vector<confine::Layer> rules = confine::networkRules(policy, outcome);
  const PostgresEndpoints pg = postgresEndpoints(settings.db, settings.postgres);
  for (confine::Layer& rule : rules) {
    if (!rule.state.starts_with("OPEN")) continue;
    const std::string_view name = rule.name;
    if (name == "udp" && policy.datagrams) {
      rule.state += " (the PostgreSQL host is a name to resolve)";
    } else if (name == "unix" && policy.localSockets) {
      std::string dirs;
      for (const std::string& d : pg.socketDirs) {
        dirs += (dirs.empty() ? "" : ", ") + (d.empty() ? std::string("libpq's default") : d);
      }
      if (pg.abstractSocket) dirs += std::string(dirs.empty() ? "" : ", ") + "an abstract one";
      rule.state += " (PostgreSQL's socket: " + dirs + ")";
    }
  }
  return rules;
}

}  // namespace

ConfineVerdict verdictFor(confine::Mode mode, const confine::ConfineOutcome& outcome,
                          const std::vector<confine::Layer>& network) {
  ConfineVerdict verdict;
  if (mode == confine::Mode::Off || mode == confine::Mode::BestEffort) return verdict;
  bool all = true;
  std::string lines;
  for (const confine::Layer& layer : confine::layers(outcome)) {
    all = all && layer.inForce;
    if (mode == confine::Mode::Check || !layer.inForce) {
      lines += std::string(layer.name) + ": " + layer.state + "\n";
    }
  }
  if (mode == confine::Mode::Check) {
    for (const confine::Layer& rule : network) {
      lines += std::string(rule.name) + ": " + rule.state + "\n";
    }
    verdict.proceed = false;
    verdict.exitStatus = all ? 0 : 1;
    verdict.message = lines;
    verdict.toStdout = true;
  } else if (!all) {
    verdict.proceed = false;
    verdict.exitStatus = 2;
    verdict.message = "qorva-collector: confinement required, not in force: " + lines;
  }
  return verdict;
}

ConfineVerdict confineCollector(const ConfineSettings& settings, const char* env) {
  const confine::Mode mode = confine::modeFrom(env);
  if (mode == confine::Mode::Off) return {};
  const confine::Policy policy = collectorPolicy(settings);
  const confine::ConfineOutcome outcome = confine::confineProcess(policy);
  ConfineVerdict verdict = verdictFor(mode, outcome, networkRules(settings, policy, outcome));
  // Started as root with the database in a directory only root may write:
  // every later connection and journal file would fail. Say so now.
  if (verdict.proceed && outcome.switchedAccount) {
    for (const std::string& dir : policy.readWrite) {
      if (::access(dir.c_str(), R_OK | W_OK | X_OK) != 0) {
        verdict.proceed = false;
        verdict.exitStatus = 1;
        verdict.message = "qorva-collector: started as root, it serves as " + outcome.accountName +
                          ", which cannot write " + dir +
                          "; give the database's directory to that account\n";
      }
    }
  }
  return verdict;
}

}  // namespace qorva::collector
