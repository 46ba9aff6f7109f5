#pragma once
// Proxy selection for the HTTP client.
//
// The proxy variables are read here, not by libcurl: the
// client passes the chosen route to CURLOPT_PROXY (an empty string for a
// direct connection, which also stops libcurl's own environment reading)
// and sets an empty CURLOPT_NOPROXY on every request.
//
// Everything here except readProxyEnvironment() is pure: no system calls,
// no allocation beyond the returned strings, and total over any input.

#include <functional>
#include <string>
#include <string_view>

namespace qorva::http {

/// The proxy variables as read once from the environment.
struct ProxyEnv {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
  bool cgi = false;        // REQUEST_METHOD is set (any value, even empty)
};

/// A variable lookup: returns the value, or nullptr when the variable is unset.
using EnvLookup = std::function<const char*(const char*)>;

/// Reads the proxy variables through `lookup`. For each pair the upper-case
/// variable wins when it is set and not empty; otherwise the lower-case one.
ProxyEnv proxyEnvFrom(const EnvLookup& lookup);

/// proxyEnvFrom(getenv).
ProxyEnv readProxyEnvironment();

/// How one request reaches its server.
struct ProxyRoute {
  enum class Kind {
    Direct,   // connect to the server itself
    Proxy,    // connect through proxyURL
    Refused,  // the request must fail before anything is sent
  } kind = Kind::Direct;
  // Set for Kind::Proxy, ready for CURLOPT_PROXY: always with a scheme
  // ("http://" is added when the value has none), "socks5://" turned into
  // "socks5h://" so that the proxy resolves host names, credentials kept.
  std::string proxyURL;
};

/// Chooses the route for a request to scheme://host:port. `scheme` is
/// "http" or "https" (anything else is Refused); `host` is the URL's host as
/// written, an IPv6 literal with or without brackets.
ProxyRoute routeFor(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                    unsigned port);

/// True when the comma-separated NO_PROXY `list` names `host` (and `port`).
/// Entries: "*" (all), an IP address, a CIDR range (IPv4 or IPv6), a host
/// name that matches itself and its subdomains (a leading "." too), each
/// optionally followed by ":port". Names compare case-insensitively; a
/// trailing dot on the host is ignored. Entries that cannot be read match
/// nothing.
bool noProxyMatches(std::string_view list, std::string_view host, unsigned port);

/// True for "localhost", names under ".localhost", 127.0.0.0/8 and ::1,
/// which are always reached directly.
bool isLoopbackHost(std::string_view host);

}  // namespace qorva::http
