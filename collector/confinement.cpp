#include "collector/confinement.h"

#include <climits>
#include <cstdlib>
#include <filesystem>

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

std::vector<std::uint16_t> postgresTcpPorts(std::string_view url) {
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

  // Hosts and ports in the authority; host= and port= in the query win.
  std::vector<std::string> hosts;
  std::vector<std::uint16_t> ports;
  for (std::string_view h : split(authority, ',')) {
    std::string_view name = h;
    std::string_view port;
    if (h.starts_with('[')) {
      const std::size_t close = h.find(']');
      name = h.substr(0, close == std::string_view::npos ? h.size() : close + 1);
      if (close != std::string_view::npos && close + 1 < h.size() && h[close + 1] == ':') {
        port = h.substr(close + 2);
      }
    } else if (const std::size_t colon = h.find(':'); colon != std::string_view::npos) {
      name = h.substr(0, colon);
      port = h.substr(colon + 1);
    }
    hosts.push_back(decode(name));
    ports.push_back(port.empty() ? kPostgresPort : parsePort(port));
  }
  bool hostAddr = false;
  for (std::string_view kv : split(query, '&')) {
    const std::size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = kv.substr(0, eq);
    const std::string_view value = kv.substr(eq + 1);
    if (key == "host") {
      hosts.clear();
      for (std::string_view v : split(value, ',')) hosts.push_back(decode(v));
    } else if (key == "hostaddr") {
      hostAddr = !value.empty();
    } else if (key == "port") {
      ports.clear();
      for (std::string_view v : split(value, ',')) ports.push_back(parsePort(decode(v)));
    }
  }

  // An empty or absolute host is a Unix socket directory; libpq's default
  // for no host at all is one too. hostaddr= always means TCP.
  std::vector<std::uint16_t> out;
  const std::size_t n = std::max(hosts.size(), std::size_t{1});
  for (std::size_t i = 0; i < n; ++i) {
    const std::string host = i < hosts.size() ? hosts[i] : "";
    const bool tcp = hostAddr || (!host.empty() && host[0] != '/' && host[0] != '@');
    if (!tcp) continue;
    // One port for all hosts, or one per host.
    std::uint16_t port = kPostgresPort;
    if (ports.size() == 1) {
      port = ports[0];
    } else if (i < ports.size()) {
      port = ports[i];
    }
    if (port == 0) port = kPostgresPort;  // libpq refuses the URL itself
    bool seen = false;
    for (std::uint16_t p : out) seen = seen || p == port;
    if (!seen) out.push_back(port);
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
  if (settings.db.starts_with("sqlite:")) {
    const std::string dir = databaseDirectory(std::string_view(settings.db).substr(7));
    if (!dir.empty()) policy.readWrite.push_back(dir);
    policy.connectsOut = false;
  } else {
    policy.connectsOut = !postgresTcpPorts(settings.db).empty();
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

ConfineVerdict verdictFor(confine::Mode mode, const confine::ConfineOutcome& outcome) {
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
  ConfineVerdict verdict = verdictFor(mode, outcome);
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
