#include "http/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/ascii.h"

namespace qorva::http {
namespace {

using ascii::endsWithIgnoringCase;
using ascii::equalsIgnoringCase;
using ascii::isAlpha;
using ascii::isDigit;

/// A port number 1..65535 written in decimal digits only.
std::optional<unsigned> parsePort(std::string_view s) noexcept {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535) return std::nullopt;
  return v;
}

/// An IP address in network byte order; IPv4 addresses (and IPv4-mapped
/// IPv6 addresses) are held as IPv4.
struct IPAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  unsigned bits() const noexcept { return v6 ? 128 : 32; }
};

/// Parses a dotted-quad IPv4 or an IPv6 literal (no brackets, no zone).
std::optional<IPAddress> parseIP(std::string_view s) noexcept {
  char buf[64];  // longer than any address literal
  if (s.empty() || s.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  IPAddress ip;
  if (inet_pton(AF_INET, buf, ip.bytes.data()) == 1) return ip;
  if (inet_pton(AF_INET6, buf, ip.bytes.data()) == 1) {
    static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes.data(), mapped, sizeof mapped) == 0) {
      std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
      std::memset(ip.bytes.data() + 4, 0, 12);
      return ip;
    }
    ip.v6 = true;
    return ip;
  }
  return std::nullopt;
}

/// True when the first `prefix` bits of `a` and `b` agree (same family).
bool samePrefix(const IPAddress& a, const IPAddress& b, unsigned prefix) noexcept {
  if (a.v6 != b.v6 || prefix > a.bits()) return false;
  unsigned whole = prefix / 8;
  if (std::memcmp(a.bytes.data(), b.bytes.data(), whole) != 0) return false;
  unsigned rest = prefix % 8;
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

/// A host as the matcher sees it: without brackets and without a trailing dot.
std::string_view bareHost(std::string_view host) noexcept {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host;
}

/// True when `host` is `name` or a subdomain of it (case-insensitive).
bool domainMatches(std::string_view host, std::string_view name) noexcept {
  if (name.empty() || host.size() < name.size()) return false;
  if (host.size() == name.size()) return equalsIgnoringCase(host, name);
  return endsWithIgnoringCase(host, name) && host[host.size() - name.size() - 1] == '.';
}

/// One NO_PROXY entry against a host (already bare) and its port.
bool entryMatches(std::string_view entry, std::string_view host,
                  const std::optional<IPAddress>& hostIP, unsigned port) noexcept {
  if (entry == "*") return true;

  // CIDR range: address "/" prefix length. A range carries no port.
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    if (!hostIP) return false;
    auto net = parseIP(bareHost(entry.substr(0, slash)));
    std::string_view len = entry.substr(slash + 1);
    if (!net || len.empty() || len.size() > 3) return false;
    unsigned prefix = 0;
    for (char c : len) {
      if (!isDigit(c)) return false;
      prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    }
    // An IPv4 range written in IPv4-mapped form ("::ffff:10.0.0.0/104")
    // is held as IPv4, so its prefix loses the 96 bits of the mapping.
    if (!net->v6 && entry.substr(0, slash).find(':') != std::string_view::npos) {
      if (prefix < 96) return false;
      prefix -= 96;
    }
    return prefix <= net->bits() && samePrefix(*net, *hostIP, prefix);
  }

  // Split off an optional ":port": "[v6]:port", "name:port", "v4:port";
  // a bare IPv6 literal has several colons and no port.
  std::string_view name = entry;
  std::optional<unsigned> wantPort;
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return false;
    name = entry.substr(1, close - 1);
    std::string_view after = entry.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      wantPort = parsePort(after.substr(1));
      if (!wantPort) return false;
    }
  } else if (auto colon = entry.find(':'); colon != std::string_view::npos &&
                                           entry.find(':', colon + 1) == std::string_view::npos) {
    name = entry.substr(0, colon);
    wantPort = parsePort(entry.substr(colon + 1));
    if (!wantPort) return false;
  }
  if (wantPort && *wantPort != port) return false;

  if (auto ip = parseIP(name)) {
    return hostIP && ip->v6 == hostIP->v6 && ip->bytes == hostIP->bytes;
  }
  if (hostIP) return false;  // names never match an address literal

  // A name: "example.com", ".example.com" and "*.example.com" all match
  // example.com and its subdomains.
  if (name.starts_with("*.")) {
    name.remove_prefix(2);
  } else if (name.starts_with('.')) {
    name.remove_prefix(1);
  }
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.find_first_of(".:") == 0) return false;
  return domainMatches(host, name);
}

/// A proxy URL taken apart: scheme (lower case), user information, host
/// (IPv6 with brackets) and port.
struct ProxyURL {
  std::string_view scheme, userinfo, host;
  unsigned port = 0;
};

bool isHostNameChar(char c) noexcept {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isUserinfoChar(char c) noexcept {
  // RFC 3986: unreserved, pct-encoded, sub-delims and ":".
  return isAlpha(c) || isDigit(c) || (c != '\0' && std::strchr("-._~%!$&'()*+,;=:", c) != nullptr);
}

/// Takes a proxy URL apart. A value without "scheme://" is read as
/// "http://" + value. Fails on anything a connection could not be made
/// from: an unknown scheme, no host, a bad port, stray bytes.
std::optional<ProxyURL> parseProxyURL(std::string_view value) noexcept {
  ProxyURL u;
  std::string_view rest = value;
  u.scheme = "http";
  if (auto sep = value.find("://"); sep != std::string_view::npos && sep > 0 && isAlpha(value[0])) {
    std::string_view scheme = value.substr(0, sep);
    bool valid = true;
    for (char c : scheme)
      valid = valid && (isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.');
    if (valid) {
      if (equalsIgnoringCase(scheme, "http")) {
        u.scheme = "http";
      } else if (equalsIgnoringCase(scheme, "https")) {
        u.scheme = "https";
      } else if (equalsIgnoringCase(scheme, "socks5") || equalsIgnoringCase(scheme, "socks5h")) {
        u.scheme = "socks5h";  // the proxy resolves host names
      } else {
        return std::nullopt;
      }
      rest = value.substr(sep + 3);
    }
  }

  // The authority ends at the path, query or fragment, which a proxy URL
  // does not use.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    for (char c : u.userinfo) {
      if (!isUserinfoChar(c)) return std::nullopt;
    }
  }

  std::string_view portText;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto ip = parseIP(authority.substr(1, close - 1));
    if (!ip || !ip->v6) return std::nullopt;
    u.host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      hasPort = true;
      portText = after.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      hasPort = true;
      portText = authority.substr(colon + 1);
    }
    for (char c : u.host) {
      if (!isHostNameChar(c)) return std::nullopt;
    }
  }
  if (u.host.empty()) return std::nullopt;

  // Without a port, the scheme's own default; an empty port (RFC 3986
  // allows "host:") means the default too.
  if (hasPort && !portText.empty()) {
    auto port = parsePort(portText);
    if (!port) return std::nullopt;
    u.port = *port;
  } else if (u.scheme == "http") {
    u.port = 80;
  } else if (u.scheme == "https") {
    u.port = 443;
  } else {
    u.port = 1080;
  }
  return u;
}

std::string pickVariable(const EnvLookup& lookup, const char* upper, const char* lowerName) {
  const char* v = lookup(upper);
  if (v != nullptr && *v != '\0') return v;
  v = lookup(lowerName);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

ProxyEnv proxyEnvFrom(const EnvLookup& lookup) {
  ProxyEnv env;
  env.httpProxy = pickVariable(lookup, "HTTP_PROXY", "http_proxy");
  env.httpsProxy = pickVariable(lookup, "HTTPS_PROXY", "https_proxy");
  env.noProxy = pickVariable(lookup, "NO_PROXY", "no_proxy");
  env.cgi = lookup("REQUEST_METHOD") != nullptr;
  return env;
}

ProxyEnv readProxyEnvironment() {
  return proxyEnvFrom([](const char* name) -> const char* { return std::getenv(name); });
}

bool isLoopbackHost(std::string_view host) {
  host = bareHost(host);
  if (equalsIgnoringCase(host, "localhost") || endsWithIgnoringCase(host, ".localhost"))
    return true;
  auto ip = parseIP(host);
  if (!ip) return false;
  if (!ip->v6) return ip->bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> v6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                              0, 0, 0, 0, 0, 0, 0, 1};
  return ip->bytes == v6Loopback;
}

bool noProxyMatches(std::string_view list, std::string_view host, unsigned port) {
  host = bareHost(host);
  if (host.empty()) return false;
  const auto hostIP = parseIP(host);
  while (true) {
    auto comma = list.find(',');
    std::string_view entry = ascii::trimSpace(list.substr(0, comma));
    if (!entry.empty() && entryMatches(entry, host, hostIP, port)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

ProxyRoute routeFor(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                    unsigned port) {
  ProxyRoute route;
  const std::string* value = nullptr;
  if (equalsIgnoringCase(scheme, "http")) {
    value = &env.httpProxy;
  } else if (equalsIgnoringCase(scheme, "https")) {
    value = &env.httpsProxy;
  } else {
    route.kind = ProxyRoute::Kind::Refused;
    return route;
  }
  if (value->empty() || isLoopbackHost(host) || noProxyMatches(env.noProxy, host, port)) {
    return route;  // Direct
  }

  // A proxy value that cannot be read as a proxy URL (bad syntax, an
  // unknown scheme such as ftp:// or socks4://) fails the request: going
  // direct instead would send the request past a proxy the operator set,
  // which may be the only way out of the network, or its only allowed way.
  auto url = parseProxyURL(*value);
  if (!url) {
    route.kind = ProxyRoute::Kind::Refused;
    return route;
  }
  // In a CGI program HTTP_PROXY may come from the client's "Proxy:" request
  // field, so an http request never follows it there.
  if (env.cgi && equalsIgnoringCase(scheme, "http")) {
    route.kind = ProxyRoute::Kind::Refused;
    return route;
  }

  route.kind = ProxyRoute::Kind::Proxy;
  route.proxyURL.reserve(value->size() + 16);
  route.proxyURL.append(url->scheme).append("://");
  if (!url->userinfo.empty()) route.proxyURL.append(url->userinfo).append("@");
  route.proxyURL.append(url->host).append(":").append(std::to_string(url->port));
  return route;
}

}  // namespace qorva::http
