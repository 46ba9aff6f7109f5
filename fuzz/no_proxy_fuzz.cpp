// The NO_PROXY matcher and the route choice. The input, cut at NUL bytes:
// the NO_PROXY list, the host, two port bytes and a flags byte, the
// HTTP_PROXY value, the HTTPS_PROXY value, and a second list.

#include <string>

#include "fuzz_check.h"
#include "http/proxy.h"

using namespace qorva;

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> parts = fuzz::splitAtNul(fuzz::asText(data, size));
  const auto part = [&](std::size_t i, std::string_view fallback) {
    return i < parts.size() ? parts[i] : fallback;
  };
  const std::string_view list = part(0, "");
  const std::string_view host = part(1, "example.test");
  const std::string_view numbers = part(2, "");
  const auto byte = [&](std::size_t i) {
    return i < numbers.size() ? static_cast<unsigned char>(numbers[i]) : 0u;
  };
  const unsigned port = (byte(0) << 8) | byte(1);
  const unsigned flags = byte(2);
  const std::string_view other = part(5, "");

  const bool matches = http::noProxyMatches(list, host, port);
  // "*" names every host; a host that is empty once its brackets and
  // trailing dot are gone names nothing.
  std::string_view bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  if (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
  const bool emptyHost = bare.empty();
  FUZZ_CHECK(http::noProxyMatches("*", host, port) == !emptyHost);
  // The list is a union of its entries.
  const std::string joined = std::string(list) + "," + std::string(other);
  FUZZ_CHECK(http::noProxyMatches(joined, host, port) ==
             (matches || http::noProxyMatches(other, host, port)));
  // Names and address literals compare case-insensitively.
  FUZZ_CHECK(http::noProxyMatches(upper(list), host, port) == matches);
  FUZZ_CHECK(http::noProxyMatches(list, upper(host), port) == matches);

  http::ProxyEnv env;
  env.noProxy = std::string(list);
  env.httpProxy = std::string(part(3, ""));
  env.httpsProxy = std::string(part(4, ""));
  env.cgi = (flags & 1) != 0;
  static constexpr std::string_view kSchemes[] = {"http", "https", "HTTP", "ftp"};
  const std::string_view scheme = kSchemes[(flags >> 1) & 3];
  const http::ProxyRoute route = http::routeFor(env, scheme, host, port);
  using Kind = http::ProxyRoute::Kind;
  if (scheme == "ftp") {
    FUZZ_CHECK(route.kind == Kind::Refused);
    return 0;
  }
  if (matches || http::isLoopbackHost(host)) FUZZ_CHECK(route.kind == Kind::Direct);
  const std::string& proxy = scheme == "https" ? env.httpsProxy : env.httpProxy;
  if (proxy.empty()) FUZZ_CHECK(route.kind == Kind::Direct);
  if (route.kind == Kind::Proxy) {
    const std::string& u = route.proxyURL;
    FUZZ_CHECK(u.rfind("http://", 0) == 0 || u.rfind("https://", 0) == 0 ||
               u.rfind("socks5h://", 0) == 0);
  } else {
    FUZZ_CHECK(route.proxyURL.empty());
  }
  return 0;
}
