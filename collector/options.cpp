#include "collector/options.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>
#include <optional>

#include "base/url_mask.h"

namespace qorva::collector {
namespace {

bool parseUint(std::string_view text, std::uint64_t& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

Failure setRetention(std::string_view name, std::string_view text,
                     std::chrono::milliseconds& slot) {
  std::int64_t ms = parseDuration(text);
  if (ms <= 0) {
    return Failure{std::string(name) + ": bad duration \"" + std::string(text) +
                   "\" (a number with s, m, h or d, for example 48h)"};
  }
  slot = std::chrono::milliseconds(ms);
  return {};
}

// "raw=48h,minute=35d,hour=400d", each part optional.
Failure setRetentionList(std::string_view text, Retention& retention) {
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    std::size_t eq = part.find('=');
    std::string_view tier = part.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    std::chrono::milliseconds* slot = tier == "raw"      ? &retention.raw
                                      : tier == "minute" ? &retention.minute
                                      : tier == "hour"   ? &retention.hour
                                                         : nullptr;
    if (slot == nullptr || eq == std::string_view::npos) {
      return Failure{"--retention: expected raw=DUR,minute=DUR,hour=DUR, got \"" +
                     std::string(part) + "\""};
    }
    if (Failure f = setRetention("--retention " + std::string(tier), value, *slot)) return f;
  }
  return {};
}

}  // namespace

std::string usage() {
  return "Usage: qorva-collector [options]\n"
         "Receives the probes' reports, stores them and answers queries.\n"
         "\n"
         "  --listen ADDR:PORT      where to listen (default 127.0.0.1:8080)       QORVA_LISTEN\n"
         "  --db URL                sqlite:PATH or postgresql://... (default\n"
         "                          sqlite:qorva-collector.db)                     QORVA_DB\n"
         "  --retention LIST        raw=DUR,minute=DUR,hour=DUR (default\n"
         "                          raw=48h,minute=35d,hour=400d)                  "
         "QORVA_RETENTION\n"
         "  --retention-raw DUR     how long raw reports are kept                  "
         "QORVA_RETENTION_RAW\n"
         "  --retention-minute DUR  how long one-minute rollups are kept           "
         "QORVA_RETENTION_MINUTE\n"
         "  --retention-hour DUR    how long one-hour rollups are kept             "
         "QORVA_RETENTION_HOUR\n"
         "  --auth-file FILE        user:HASH lines; Basic auth on every path      "
         "QORVA_AUTH_FILE\n"
         "  --tls-cert FILE         serve HTTPS with this certificate chain (PEM)  QORVA_TLS_CERT\n"
         "  --tls-key FILE          and this private key (PEM)                     QORVA_TLS_KEY\n"
         "  --plain-auth-ok         allow --auth-file without TLS on a non-loopback\n"
         "                          address (behind a TLS-terminating proxy)       "
         "QORVA_PLAIN_AUTH_OK=1\n"
         "  --max-connections N     connections served at once (default 131072)    "
         "QORVA_MAX_CONNECTIONS\n"
         "  --max-nodes N           distinct node IDs taken (default 1000000); a new\n"
         "                          one beyond gets 429                            "
         "QORVA_MAX_NODES\n"
         "  --max-connections-per-address N\n"
         "                          connections kept from one address (default 0:\n"
         "                          no limit)\n"
         "                          QORVA_MAX_CONNECTIONS_PER_ADDRESS\n"
         "  --sync normal|full      SQLite: a 204's report survives a crash of the\n"
         "                          collector (normal, the default) or also a power\n"
         "                          loss (full)                                    QORVA_SYNC\n"
         "  --web-root DIR          the fleet page's files                         QORVA_WEB_ROOT\n"
         "  --hash-password         read a password on stdin, print its hash for an auth file\n"
         "  -h, --help              this text\n"
         "DUR is a number with s, m, h or d: 90s, 30m, 48h, 35d.\n";
}

std::int64_t parseDuration(std::string_view text) {
  if (text.size() < 2) return -1;
  std::int64_t unit;
  switch (text.back()) {
    case 's': unit = 1000; break;
    case 'm': unit = 60'000; break;
    case 'h': unit = 3'600'000; break;
    case 'd': unit = 86'400'000; break;
    default: return -1;
  }
  std::uint64_t n = 0;
  if (!parseUint(text.substr(0, text.size() - 1), n) || n > 100ull * 365 * 86400) return -1;
  return static_cast<std::int64_t>(n) * unit;
}

std::string formatDuration(std::int64_t ms) {
  if (ms % 86'400'000 == 0) return std::to_string(ms / 86'400'000) + "d";
  if (ms % 3'600'000 == 0) return std::to_string(ms / 3'600'000) + "h";
  if (ms % 60'000 == 0) return std::to_string(ms / 60'000) + "m";
  return std::to_string(ms / 1000) + "s";
}

std::string maskUrl(std::string_view url) {
  return maskPassword(url, {.shownAs = "***", .end = PasswordEnd::firstAt, .queryParameter = true});
}

bool holdsPassword(std::string_view url) {
  return (url.starts_with("postgresql://") || url.starts_with("postgres://")) &&
         maskUrl(url) != url;
}

bool splitListen(std::string_view listen, std::string& host, std::uint16_t& port) {
  std::size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view h = listen.substr(0, colon);
  if (h.front() == '[') {
    if (h.back() != ']' || h.size() < 3) return false;
    h = h.substr(1, h.size() - 2);
  }
  std::uint64_t p = 0;
  if (!parseUint(listen.substr(colon + 1), p) || p > 65535) return false;
  host.assign(h);
  port = static_cast<std::uint16_t>(p);
  return true;
}

bool isLoopback(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

Result<Options> parseOptions(const std::vector<std::string_view>& args,
                             const char* (*getenv_fn)(const char*)) {
  Result<Options> out;
  Options& o = out.value;
  auto env = [&](const char* name) -> std::optional<std::string_view> {
    const char* v = getenv_fn(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string_view(v);
  };
  // Environment first, flags over it.
  struct Text {
    const char* flag;
    const char* env;
    std::string* slot;
  };
  const Text texts[] = {
      {"--listen", "QORVA_LISTEN", &o.listen},
      {"--db", "QORVA_DB", &o.db},
      {"--auth-file", "QORVA_AUTH_FILE", &o.auth_file},
      {"--tls-cert", "QORVA_TLS_CERT", &o.tls_cert},
      {"--tls-key", "QORVA_TLS_KEY", &o.tls_key},
      {"--web-root", "QORVA_WEB_ROOT", &o.web_root},
  };
  struct Dur {
    const char* flag;
    const char* env;
    std::chrono::milliseconds* slot;
  };
  const Dur durs[] = {
      {"--retention-raw", "QORVA_RETENTION_RAW", &o.retention.raw},
      {"--retention-minute", "QORVA_RETENTION_MINUTE", &o.retention.minute},
      {"--retention-hour", "QORVA_RETENTION_HOUR", &o.retention.hour},
  };
  struct Count {
    const char* flag;
    const char* env;
    std::uint32_t* slot;
    std::uint32_t min, max;
  };
  const Count counts[] = {
      {"--max-connections", "QORVA_MAX_CONNECTIONS", &o.max_connections, 1, 1'000'000},
      {"--max-nodes", "QORVA_MAX_NODES", &o.max_nodes, 1, 100'000'000},
      {"--max-connections-per-address", "QORVA_MAX_CONNECTIONS_PER_ADDRESS",
       &o.max_connections_per_address, 0, 1'000'000},
  };
  auto setCount = [](const Count& c, std::string_view v) -> Failure {
    std::uint64_t n = 0;
    if (!parseUint(v, n) || n < c.min || n > c.max) {
      return Failure{std::string(c.flag) + ": expected a number from " + std::to_string(c.min) +
                     " to " + std::to_string(c.max) + ", got \"" + std::string(v) + "\""};
    }
    *c.slot = static_cast<std::uint32_t>(n);
    return {};
  };

  auto setSync = [&](std::string_view v) -> Failure {
    if (v != "normal" && v != "full")
      return Failure{"--sync: expected normal or full, got \"" + std::string(v) + "\""};
    o.sync_full = v == "full";
    return {};
  };

  for (const Text& t : texts) {
    if (auto v = env(t.env)) t.slot->assign(*v);
  }
  if (auto v = env("QORVA_SYNC")) {
    if ((out.failure = setSync(*v))) return out;
  }
  if (auto v = env("QORVA_RETENTION")) {
    if ((out.failure = setRetentionList(*v, o.retention))) return out;
  }
  for (const Dur& d : durs) {
    if (auto v = env(d.env)) {
      if ((out.failure = setRetention(d.env, *v, *d.slot))) return out;
    }
  }
  for (const Count& c : counts) {
    if (auto v = env(c.env)) {
      if ((out.failure = setCount(c, *v))) return out;
    }
  }
  if (auto v = env("QORVA_PLAIN_AUTH_OK"))
    o.plain_auth_ok = *v == "1" || *v == "true" || *v == "yes";

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view value;
    bool has_value = false;
    if (arg.starts_with("--")) {
      if (std::size_t eq = arg.find('='); eq != std::string_view::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        has_value = true;
      }
    }
    auto next = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= args.size()) {
        out.failure.message = std::string(arg) + ": needs a value";
        return false;
      }
      value = args[++i];
      return true;
    };
    if (arg == "-h" || arg == "--help") {
      o.help = true;
      continue;
    }
    if (arg == "--plain-auth-ok") {
      o.plain_auth_ok = true;
      continue;
    }
    if (arg == "--hash-password") {
      o.hash_password = true;
      continue;
    }
    bool known = false;
    for (const Text& t : texts) {
      if (arg == t.flag) {
        if (!next()) return out;
        t.slot->assign(value);
        if (t.slot == &o.db) o.db_password_in_args = holdsPassword(value);
        known = true;
      }
    }
    for (const Dur& d : durs) {
      if (arg == d.flag) {
        if (!next()) return out;
        if ((out.failure = setRetention(d.flag, value, *d.slot))) return out;
        known = true;
      }
    }
    if (arg == "--retention") {
      if (!next()) return out;
      if ((out.failure = setRetentionList(value, o.retention))) return out;
      known = true;
    }
    for (const Count& c : counts) {
      if (arg == c.flag) {
        if (!next()) return out;
        if ((out.failure = setCount(c, value))) return out;
        known = true;
      }
    }
    if (arg == "--sync") {
      if (!next()) return out;
      if ((out.failure = setSync(value))) return out;
      known = true;
    }
    if (!known) {
      out.failure.message =
          "unknown option \"" + std::string(args[i]) + "\" (-h lists the options)";
      return out;
    }
  }
  std::string host;
  std::uint16_t port = 0;
  if (!splitListen(o.listen, host, port)) {
    out.failure.message = "--listen: expected ADDR:PORT, got \"" + o.listen + "\"";
    return out;
  }
  if (o.tls_cert.empty() != o.tls_key.empty()) {
    out.failure.message = "--tls-cert and --tls-key go together";
    return out;
  }
  return out;
}

}  // namespace qorva::collector
