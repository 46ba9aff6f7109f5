#include "http/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "testing/testing.h"

namespace qorva::http {
namespace {

using Kind = ProxyRoute::Kind;

ProxyEnv envOf(const std::map<std::string, std::string>& vars) {
  return proxyEnvFrom([&](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  });
}

TEST(ProxyEnvironment, ReadsVariablesUpperCaseFirst) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    ProxyEnv want;
  };
  const Case cases[] = {
      {"nothing set", {}, {"", "", "", false}},
      {"upper case only",
       {{"HTTP_PROXY", "p1:3128"}, {"HTTPS_PROXY", "p2:3128"}, {"NO_PROXY", "a.test"}},
       {"p1:3128", "p2:3128", "a.test", false}},
      {"lower case only",
       {{"http_proxy", "p1"}, {"https_proxy", "p2"}, {"no_proxy", "b.test"}},
       {"p1", "p2", "b.test", false}},
      {"upper case wins over lower case",
       {{"HTTP_PROXY", "up1"},
        {"http_proxy", "lo1"},
        {"HTTPS_PROXY", "up2"},
        {"https_proxy", "lo2"},
        {"NO_PROXY", "up3"},
        {"no_proxy", "lo3"}},
       {"up1", "up2", "up3", false}},
      {"empty upper case falls back to lower case",
       {{"HTTP_PROXY", ""},
        {"http_proxy", "lo1"},
        {"HTTPS_PROXY", ""},
        {"https_proxy", "lo2"},
        {"NO_PROXY", ""},
        {"no_proxy", "lo3"}},
       {"lo1", "lo2", "lo3", false}},
      {"the two schemes are independent",
       {{"HTTP_PROXY", "up1"}, {"https_proxy", "lo2"}},
       {"up1", "lo2", "", false}},
      {"values are kept as written", {{"HTTP_PROXY", " sp ace "}}, {" sp ace ", "", "", false}},
      {"ALL_PROXY is not a proxy variable here",
       {{"ALL_PROXY", "p"}, {"all_proxy", "p"}},
       {"", "", "", false}},
      {"REQUEST_METHOD set", {{"REQUEST_METHOD", "GET"}}, {"", "", "", true}},
      {"REQUEST_METHOD set but empty", {{"REQUEST_METHOD", ""}}, {"", "", "", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyEnv got = envOf(c.vars);
    EXPECT_EQ(got.httpProxy, c.want.httpProxy);
    EXPECT_EQ(got.httpsProxy, c.want.httpsProxy);
    EXPECT_EQ(got.noProxy, c.want.noProxy);
    EXPECT_EQ(got.cgi, c.want.cgi);
  }
}

TEST(ProxyEnvironment, ReadsTheProcessEnvironment) {
  const testing::ScopedEnv vars[] = {
      {"HTTP_PROXY", ""},
      {"http_proxy", "lower.test:8080"},
      {"HTTPS_PROXY", "socks5://upper.test"},
      {"https_proxy", std::nullopt},
      {"NO_PROXY", std::nullopt},
      {"no_proxy", "x.test"},
      {"REQUEST_METHOD", std::nullopt},
  };
  const ProxyEnv env = readProxyEnvironment();
  EXPECT_EQ(env.httpProxy, "lower.test:8080");
  EXPECT_EQ(env.httpsProxy, "socks5://upper.test");
  EXPECT_EQ(env.noProxy, "x.test");
  EXPECT_FALSE(env.cgi);
}

TEST(ProxyRoute, ProxyURLIsMadeReadyForTheClient) {
  struct Case {
    const char* name;
    std::string value;
    Kind kind;
    std::string url;
  };
  const Case cases[] = {
      {"no scheme means http", "proxy.test:3128", Kind::Proxy, "http://proxy.test:3128"},
      {"no scheme and no port", "proxy.test", Kind::Proxy, "http://proxy.test:80"},
      {"http with port", "http://proxy.test:3128", Kind::Proxy, "http://proxy.test:3128"},
      {"http default port", "http://proxy.test", Kind::Proxy, "http://proxy.test:80"},
      {"empty port means default", "http://proxy.test:", Kind::Proxy, "http://proxy.test:80"},
      {"https default port", "https://proxy.test", Kind::Proxy, "https://proxy.test:443"},
      {"socks5 resolves names at the proxy", "socks5://proxy.test:1080", Kind::Proxy,
       "socks5h://proxy.test:1080"},
      {"socks5h kept", "socks5h://proxy.test:9050", Kind::Proxy, "socks5h://proxy.test:9050"},
      {"socks5 default port", "socks5://proxy.test", Kind::Proxy, "socks5h://proxy.test:1080"},
      {"scheme case-insensitive", "HTTP://Proxy.Test:8", Kind::Proxy, "http://Proxy.Test:8"},
      {"path, query and fragment dropped", "http://proxy.test:3128/x?y#z", Kind::Proxy,
       "http://proxy.test:3128"},
      {"trailing slash", "http://proxy.test:3128/", Kind::Proxy, "http://proxy.test:3128"},
      {"credentials kept", "http://user:p%40ss@proxy.test:3128", Kind::Proxy,
       "http://user:p%40ss@proxy.test:3128"},
      {"credentials without scheme", "user:pw@proxy.test:3128", Kind::Proxy,
       "http://user:pw@proxy.test:3128"},
      {"user without password", "socks5://user@proxy.test", Kind::Proxy,
       "socks5h://user@proxy.test:1080"},
      {"raw @ in user information is ambiguous", "http://a@b:c@proxy.test:1", Kind::Refused, ""},
      {"IPv4 proxy", "10.1.2.3:3128", Kind::Proxy, "http://10.1.2.3:3128"},
      {"IPv6 proxy", "http://[2001:db8::1]:3128", Kind::Proxy, "http://[2001:db8::1]:3128"},
      {"IPv6 proxy without scheme", "[2001:db8::1]", Kind::Proxy, "http://[2001:db8::1]:80"},
      // Values that cannot be used fail the request rather than go direct.
      {"unknown scheme", "ftp://proxy.test:21", Kind::Refused, ""},
      {"socks4 is not offered", "socks4://proxy.test", Kind::Refused, ""},
      {"no host", "http://:3128", Kind::Refused, ""},
      {"only a scheme", "http://", Kind::Refused, ""},
      {"only credentials", "http://user:pw@", Kind::Refused, ""},
      {"port not a number", "http://proxy.test:port", Kind::Refused, ""},
      {"port zero", "proxy.test:0", Kind::Refused, ""},
      {"port too large", "proxy.test:65536", Kind::Refused, ""},
      {"port with sign", "proxy.test:+80", Kind::Refused, ""},
      {"space in host", "http://proxy test:3128", Kind::Refused, ""},
      {"leading space", " http://proxy.test", Kind::Refused, ""},
      {"control byte in credentials", std::string("http://u\nx@proxy.test"), Kind::Refused, ""},
      {"NUL in value", std::string("http://proxy.test\0x", 19), Kind::Refused, ""},
      {"unclosed IPv6 bracket", "http://[::1:3128", Kind::Refused, ""},
      {"bracketed non-address", "http://[proxy.test]:3128", Kind::Refused, ""},
      {"bracketed IPv4", "http://[10.0.0.1]:3128", Kind::Refused, ""},
      {"junk after bracket", "http://[::1]x:3128", Kind::Refused, ""},
      {"unbracketed IPv6", "http://2001:db8::1:3128", Kind::Refused, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* scheme : {"http", "https"}) {
      ProxyEnv env;
      (std::string_view(scheme) == "http" ? env.httpProxy : env.httpsProxy) = c.value;
      ProxyRoute r = routeFor(env, scheme, "collector.test", 8080);
      EXPECT_EQ(r.kind, c.kind) << scheme;
      EXPECT_EQ(r.proxyURL, c.url) << scheme;
    }
  }
}

TEST(ProxyRoute, ChoosesBySchemeLoopbackAndCGI) {
  struct Case {
    const char* name;
    ProxyEnv env;
    const char* scheme;
    const char* host;
    unsigned port;
    Kind kind;
    const char* url;
  };
  const ProxyEnv both{"hp.test:1", "hsp.test:2", "", false};
  const ProxyEnv cgiBoth{"hp.test:1", "hsp.test:2", "", true};
  const Case cases[] = {
      {"http uses the http proxy", both, "http", "collector.test", 80, Kind::Proxy,
       "http://hp.test:1"},
      {"https uses the https proxy", both, "https", "collector.test", 443, Kind::Proxy,
       "http://hsp.test:2"},
      {"scheme case-insensitive", both, "HTTPS", "collector.test", 443, Kind::Proxy,
       "http://hsp.test:2"},
      {"http without http proxy is direct",
       {"", "hsp.test:2", "", false},
       "http",
       "collector.test",
       80,
       Kind::Direct,
       ""},
      {"https without https proxy is direct",
       {"hp.test:1", "", "", false},
       "https",
       "collector.test",
       443,
       Kind::Direct,
       ""},
      {"other scheme refused", both, "ftp", "collector.test", 21, Kind::Refused, ""},
      {"empty scheme refused", {}, "", "collector.test", 80, Kind::Refused, ""},
      {"localhost direct", both, "http", "localhost", 80, Kind::Direct, ""},
      {"LOCALHOST direct", both, "https", "LocalHost", 443, Kind::Direct, ""},
      {"localhost with trailing dot", both, "http", "localhost.", 80, Kind::Direct, ""},
      {"name under .localhost", both, "http", "collector.localhost", 80, Kind::Direct, ""},
      {"127.0.0.1 direct", both, "http", "127.0.0.1", 80, Kind::Direct, ""},
      {"127.255.1.2 direct", both, "https", "127.255.1.2", 443, Kind::Direct, ""},
      {"::1 direct", both, "http", "::1", 80, Kind::Direct, ""},
      {"[::1] direct", both, "http", "[::1]", 80, Kind::Direct, ""},
      {"[0:0::1] direct", both, "http", "[0:0:0:0:0:0:0:1]", 80, Kind::Direct, ""},
      {"IPv4-mapped loopback direct", both, "http", "[::ffff:127.0.0.1]", 80, Kind::Direct, ""},
      {"loopback even in CGI", cgiBoth, "http", "127.0.0.1", 80, Kind::Direct, ""},
      {"not loopback: mylocalhost", both, "http", "mylocalhost", 80, Kind::Proxy,
       "http://hp.test:1"},
      {"not loopback: localhost.test", both, "http", "localhost.test", 80, Kind::Proxy,
       "http://hp.test:1"},
      {"not loopback: 128.0.0.1", both, "http", "128.0.0.1", 80, Kind::Proxy, "http://hp.test:1"},
      {"not loopback: ::2", both, "http", "[::2]", 80, Kind::Proxy, "http://hp.test:1"},
      {"not loopback: 0.0.0.0", both, "http", "0.0.0.0", 80, Kind::Proxy, "http://hp.test:1"},
      {"CGI refuses http through a proxy", cgiBoth, "http", "collector.test", 80, Kind::Refused,
       ""},
      {"CGI leaves https through a proxy", cgiBoth, "https", "collector.test", 443, Kind::Proxy,
       "http://hsp.test:2"},
      {"CGI with no http proxy is direct",
       {"", "hsp.test:2", "", true},
       "http",
       "collector.test",
       80,
       Kind::Direct,
       ""},
      {"CGI with NO_PROXY match is direct",
       {"hp.test:1", "", "collector.test", true},
       "http",
       "collector.test",
       80,
       Kind::Direct,
       ""},
      {"NO_PROXY match is direct",
       {"hp.test:1", "hsp.test:2", "collector.test", false},
       "https",
       "collector.test",
       443,
       Kind::Direct,
       ""},
      {"NO_PROXY match skips a broken proxy value",
       {"ftp://x", "", "*", false},
       "http",
       "collector.test",
       80,
       Kind::Direct,
       ""},
      {"loopback skips a broken proxy value",
       {"ftp://x", "", "", false},
       "http",
       "localhost",
       80,
       Kind::Direct,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyRoute r = routeFor(c.env, c.scheme, c.host, c.port);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.proxyURL, c.url);
  }
}

TEST(NoProxy, MatchesNamesAddressesRangesAndPorts) {
  struct Case {
    const char* name;
    std::string list;
    const char* host;
    unsigned port;
    bool want;
  };
  const Case cases[] = {
      {"empty list", "", "example.com", 80, false},
      {"star", "*", "anything.test", 80, true},
      {"star among others", "a.test, * ,b.test", "other.test", 443, true},
      {"star matches addresses", "*", "10.0.0.1", 80, true},
      {"star prefix is not a wildcard list", "*x", "x", 80, false},
      // Names and suffixes.
      {"exact name", "example.com", "example.com", 80, true},
      {"subdomain", "example.com", "a.example.com", 80, true},
      {"deep subdomain", "example.com", "a.b.example.com", 80, true},
      {"not a label suffix", "example.com", "badexample.com", 80, false},
      {"parent not matched", "a.example.com", "example.com", 80, false},
      {"leading dot subdomain", ".example.com", "a.example.com", 80, true},
      {"leading dot itself", ".example.com", "example.com", 80, true},
      {"leading dot not label", ".example.com", "xexample.com", 80, false},
      {"star-dot prefix", "*.example.com", "a.example.com", 80, true},
      {"case-insensitive entry", "EXAMPLE.Com", "a.example.com", 80, true},
      {"case-insensitive host", "example.com", "A.EXAMPLE.COM", 80, true},
      {"trailing dot on host", "example.com", "a.example.com.", 80, true},
      {"trailing dot on entry", "example.com.", "example.com", 80, true},
      {"single label", "intranet", "intranet", 80, true},
      {"single label suffix", "test", "collector.test", 80, true},
      {"lone dot matches nothing", ".", "example.com", 80, false},
      {"double dot matches nothing", "..example.com", "a.example.com", 80, false},
      {"second entry", "a.test,example.com", "example.com", 80, true},
      {"spaces trimmed", "  a.test ,\texample.com\t ", "example.com", 80, true},
      {"empty entries skipped", ",,, ,example.com,,", "example.com", 80, true},
      {"only empty entries", ", ,\t,", "example.com", 80, false},
      {"name does not match inside an entry", "example.com.evil", "example.com", 80, false},
      {"name never matches an address", "0.1", "10.0.0.1", 80, false},
      // Ports.
      {"name with matching port", "example.com:8080", "example.com", 8080, true},
      {"name with other port", "example.com:8080", "example.com", 80, false},
      {"subdomain with port", ".example.com:443", "a.example.com", 443, true},
      {"bad port matches nothing", "example.com:http", "example.com", 80, false},
      {"empty port matches nothing", "example.com:", "example.com", 80, false},
      {"port zero matches nothing", "example.com:0", "example.com", 0, false},
      {"IPv4 with port", "10.0.0.1:80", "10.0.0.1", 80, true},
      {"IPv4 with other port", "10.0.0.1:80", "10.0.0.1", 81, false},
      {"bracketed IPv6 with port", "[2001:db8::1]:443", "[2001:db8::1]", 443, true},
      {"bracketed IPv6 with other port", "[2001:db8::1]:443", "2001:db8::1", 80, false},
      {"bracketed IPv6 without port", "[2001:db8::1]", "2001:db8::1", 80, true},
      {"bracketed IPv6 with junk", "[2001:db8::1]x", "2001:db8::1", 80, false},
      {"unclosed bracket", "[2001:db8::1", "2001:db8::1", 80, false},
      // Addresses.
      {"IPv4 equal", "10.0.0.1", "10.0.0.1", 80, true},
      {"IPv4 different", "10.0.0.1", "10.0.0.2", 80, false},
      {"IPv4 entry is not a suffix", "0.0.1", "10.0.0.1", 80, false},
      {"IPv6 equal in another spelling", "2001:db8::1", "[2001:0db8:0:0:0:0:0:1]", 80, true},
      {"IPv6 different", "2001:db8::1", "2001:db8::2", 80, false},
      {"IPv4-mapped entry equals IPv4 host", "::ffff:10.0.0.1", "10.0.0.1", 80, true},
      {"address entry does not match a name", "10.0.0.1", "ten.test", 80, false},
      // CIDR ranges.
      {"v4 range inside", "10.0.0.0/8", "10.200.3.4", 80, true},
      {"v4 range outside", "10.0.0.0/8", "11.0.0.1", 80, false},
      {"v4 range odd prefix inside", "192.168.0.0/23", "192.168.1.255", 80, true},
      {"v4 range odd prefix outside", "192.168.0.0/23", "192.168.2.0", 80, false},
      {"v4 range with host bits", "10.1.2.3/8", "10.9.9.9", 80, true},
      {"v4 /32", "10.0.0.1/32", "10.0.0.1", 80, true},
      {"v4 /32 other", "10.0.0.1/32", "10.0.0.2", 80, false},
      {"v4 /0 matches every v4", "0.0.0.0/0", "203.0.113.9", 80, true},
      {"v4 /0 does not match v6", "0.0.0.0/0", "2001:db8::1", 80, false},
      {"v6 range inside", "2001:db8::/32", "[2001:db8:ffff::1]", 80, true},
      {"v6 range outside", "2001:db8::/32", "2001:db9::1", 80, false},
      {"v6 range odd prefix", "fd00::/7", "fcff::1", 80, true},
      {"v6 range odd prefix outside", "fd00::/7", "fe00::1", 80, false},
      {"v6 /128", "2001:db8::1/128", "2001:db8::1", 80, true},
      {"bracketed v6 range", "[2001:db8::]/32", "2001:db8::5", 80, true},
      {"v6 range does not match v4", "::/0", "10.0.0.1", 80, false},
      {"v4-mapped range", "::ffff:10.0.0.0/104", "10.1.1.1", 80, true},
      {"v4-mapped range outside", "::ffff:10.0.0.0/104", "11.1.1.1", 80, false},
      {"range does not match a name", "10.0.0.0/8", "ten.test", 80, false},
      {"range ignores the port", "10.0.0.0/8", "10.0.0.1", 12345, true},
      // Invalid ranges match nothing, and spoil nothing after them.
      {"v4 prefix too long", "10.0.0.0/33", "10.0.0.1", 80, false},
      {"v6 prefix too long", "2001:db8::/129", "2001:db8::1", 80, false},
      {"prefix missing", "10.0.0.0/", "10.0.0.1", 80, false},
      {"prefix not a number", "10.0.0.0/x", "10.0.0.1", 80, false},
      {"prefix negative", "10.0.0.0/-1", "10.0.0.1", 80, false},
      {"prefix huge", "10.0.0.0/99999999999999999999", "10.0.0.1", 80, false},
      {"range of a name", "example.com/8", "example.com", 80, false},
      {"short address range", "10.0/8", "10.0.0.1", 80, false},
      {"range with port", "10.0.0.0/8:80", "10.0.0.1", 80, false},
      {"v4-mapped prefix below the mapping", "::ffff:10.0.0.0/64", "10.0.0.1", 80, false},
      {"invalid range then good entry", "10.0.0.0/99,10.0.0.1", "10.0.0.1", 80, true},
      // Odd hosts.
      {"empty host", "*", "", 80, false},
      {"empty brackets host", "example.com", "[]", 80, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(noProxyMatches(c.list, c.host, c.port), c.want);
  }
}

TEST(NoProxy, HugeAndHostileListsAreHandled) {
  std::string list;
  for (int i = 0; i < 100000; ++i) list += "host" + std::to_string(i) + ".test,";
  EXPECT_FALSE(noProxyMatches(list, "collector.test", 80));
  EXPECT_TRUE(noProxyMatches(list + " collector.test ", "collector.test", 80));
  EXPECT_TRUE(noProxyMatches(list, "host99999.test", 80));

  EXPECT_FALSE(noProxyMatches(std::string(1 << 20, ','), "collector.test", 80));
  EXPECT_FALSE(noProxyMatches(std::string(1 << 20, 'a'), "collector.test", 80));
  EXPECT_FALSE(noProxyMatches(std::string(1 << 20, '['), "collector.test", 80));
  EXPECT_FALSE(noProxyMatches(std::string(1 << 20, ':'), "::1", 80));
  EXPECT_FALSE(noProxyMatches(std::string(1 << 20, '/'), "10.0.0.1", 80));
  EXPECT_FALSE(noProxyMatches(std::string("\0\xff\x01,\x80", 5), "collector.test", 80));
  EXPECT_FALSE(noProxyMatches("collector.test", std::string(1 << 20, 'a'), 80));
  EXPECT_TRUE(noProxyMatches("test", std::string(1 << 20, 'a') + ".test", 80));

  ProxyEnv env{std::string(1 << 20, 'p'), "", "", false};
  EXPECT_EQ(routeFor(env, "http", "collector.test", 80).kind, Kind::Proxy);
  env.httpProxy = std::string(1 << 20, '@');
  EXPECT_EQ(routeFor(env, "http", "collector.test", 80).kind, Kind::Refused);
}

}  // namespace
}  // namespace qorva::http
