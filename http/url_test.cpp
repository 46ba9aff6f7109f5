#include "http/url.h"

#include <gtest/gtest.h>

#include <string>

namespace qorva::http {
namespace {

TEST(ParseTargetURL, AcceptsHTTPAndHTTPSWithTheirParts) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* hostField;
    unsigned port;
    const char* requestURL;
  };
  const Case cases[] = {
      {"http://collector/r", "http", "collector", 80, "http://collector/r"},
      {"https://collector/r", "https", "collector", 443, "https://collector/r"},
      // An explicit default port stays in the Host field.
      {"http://collector:80/r", "http", "collector:80", 80, "http://collector:80/r"},
      {"https://collector:443", "https", "collector:443", 443, "https://collector:443/"},
      {"HTTP://Collector:8080/a?b=c", "http", "Collector:8080", 8080,
       "http://Collector:8080/a?b=c"},
      {"http://[::1]:9000/x", "http", "[::1]:9000", 9000, "http://[::1]:9000/x"},
      // The Host field keeps a numeric IPv4 form as written; libcurl requests
      // the address it names.
      {"http://127.1:8080/r", "http", "127.1:8080", 8080, "http://127.0.0.1:8080/r"},
      // The fragment is not sent.
      {"http://h/p#frag", "http", "h", 80, "http://h/p"},
      // Dot segments are sent as configured.
      {"http://h/a/../b/./c", "http", "h", 80, "http://h/a/../b/./c"},
      // Spaces and bytes above 0x7E in the path or query are percent-encoded.
      {"http://h/a b?c d", "http", "h", 80, "http://h/a%20b?c%20d"},
      {"http://h/\xC3\xA9", "http", "h", 80, "http://h/%C3%A9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto r = parseTargetURL(c.url);
    ASSERT_TRUE(r.ok()) << r.failure.message;
    EXPECT_EQ(r.value.scheme, c.scheme);
    EXPECT_EQ(r.value.hostField(), c.hostField);
    EXPECT_EQ(r.value.portNumber, c.port);
    EXPECT_EQ(r.value.requestURL, c.requestURL);
    EXPECT_FALSE(r.value.hasUserinfo);
  }
}

TEST(ParseTargetURL, RejectsWhatMustNotBeSent) {
  const std::string longHostile = "http://h/" + std::string(100 * 1024, '\x01');
  const std::string cases[] = {
      "",
      "collector:8080/r",  // no scheme: libcurl would guess http
      "collector/r",
      "/r",
      "http:/collector/r",  // libcurl accepts one slash
      "http:collector/r",
      "http:///r",  // no host: libcurl takes "r" as the host
      "http://",
      "http://:8080/r",
      "http://user:pw@/r",
      "ftp://h/r",
      "file:///etc/passwd",
      "dict://h/",
      "gopher://h/",
      "scp://h/x",
      "ws://h/",
      "http://h:99999/",
      "http://h:port/",
      "http://h\x01/",
      "http://h/\r\nX-Injected: 1",
      "http://bad host/",
      "http://b\xC3\xBC"
      "cher.example/",  // a host outside ASCII: libcurl refuses the transfer
      "http://12\xC9\xFF\xD1\xD4.1:8080/report",
      "http://u%zz@h/",                  // bad escape in the user information
      std::string("http://h/r\0x", 12),  // libcurl would read up to the NUL byte only
      std::string("http://h\0.evil/", 15),
      "http://%32/",  // escapes in a host name: libcurl would connect to "2" (0.0.0.2)
      "https://u@[::3%\xB5"
      "8\xB5]/:1e",  // a zone outside ASCII stays raw in the request URL
      "http://h%2e%41/x",
      longHostile,
  };
  for (const std::string& url : cases) {
    SCOPED_TRACE(url.substr(0, 60));
    const auto r = parseTargetURL(url);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.failure.message.empty());
  }
}

TEST(ParseTargetURL, HandlesLongURLs) {
  const std::string path(100 * 1024, 'a');
  const auto r = parseTargetURL("http://h/" + path);
  ASSERT_TRUE(r.ok()) << r.failure.message;
  EXPECT_EQ(r.value.requestURL.size(), std::string("http://h/").size() + path.size());
}

TEST(ParseTargetURL, DecodesUserInformation) {
  struct Case {
    const char* url;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"http://u:p@h/", "u", "p"},
      {"http://user@h/", "user", ""},
      {"http://@h/", "", ""},
      {"http://a%40b:p%3Aq%25@h:81/", "a@b", "p:q%"},
      {"http://u:p:q@h/", "u", "p:q"},
      {"http://u:p@x@h/", "u", "p@x"},  // the last "@" ends the user information
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto r = parseTargetURL(c.url);
    ASSERT_TRUE(r.ok()) << r.failure.message;
    EXPECT_TRUE(r.value.hasUserinfo);
    EXPECT_EQ(r.value.user, c.user);
    EXPECT_EQ(r.value.password, c.password);
    // Never in the requested URL (nor the Referer made from it).
    EXPECT_EQ(r.value.requestURL.find('@'), std::string::npos) << r.value.requestURL;
  }
}

TEST(ResolveLocation, FollowsReferencesAgainstTheFullURL) {
  const TargetURL base = parseTargetURL("http://u:p@h:8080/a/b?q=1").value;
  struct Case {
    const char* location;
    const char* want;  // requestURL of the result
    bool userinfo;
  };
  const Case cases[] = {
      {"/x", "http://h:8080/x", true},
      {"x/y", "http://h:8080/a/x/y", true},
      {"../../../c", "http://h:8080/c", true},
      {"?z", "http://h:8080/a/b?z", true},
      {"#f", "http://h:8080/a/b?q=1", true},
      {"  /padded  ", "http://h:8080/padded", true},
      {"/with space", "http://h:8080/with%20space", true},
      {"//other/p", "http://other/p", false},
      {"https://o/p", "https://o/p", false},
      {"HTTPS://O:443/p", "https://O:443/p", false},
      {"http://v:w@o2/", "http://o2/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    const auto r = resolveLocation(base, c.location);
    ASSERT_TRUE(r.ok()) << r.failure.message;
    EXPECT_EQ(r.value.requestURL, c.want);
    EXPECT_EQ(r.value.hasUserinfo, c.userinfo);
    if (c.userinfo) {
      EXPECT_EQ(r.value.user, c.location[0] == 'h' ? "v" : "u");
    }
  }
}

TEST(ResolveLocation, RejectsOtherSchemesAndBrokenReferences) {
  const std::string cases[] = {
      "",
      "   ",
      "ftp://h/x",
      "file:///etc/passwd",
      "mailto:a@b",
      "javascript:alert(1)",
      "http:/no-authority",
      "http://",
      "//",
      "///x",
      "http://h:70000/",
      "/\x01",
      "//othe\x95\x95:9/p",  // a host outside ASCII
      "//%38:/",             // an escape in the host
      std::string("/x\0y", 4),
      "https://h\xC3\xA9/",
      "http://h/" + std::string(100 * 1024, '\x1f'),
  };
  const TargetURL base = parseTargetURL("http://h/a").value;
  for (const std::string& location : cases) {
    SCOPED_TRACE(location.substr(0, 60));
    EXPECT_FALSE(resolveLocation(base, location).ok());
  }
}

TEST(SameOrigin, ComparesSchemeHostAndPortInEffect) {
  auto url = [](const char* u) { return parseTargetURL(u).value; };
  EXPECT_TRUE(sameOrigin(url("http://H/x"), url("http://h:80/y")));
  EXPECT_TRUE(sameOrigin(url("https://h/"), url("https://h:443/")));
  EXPECT_FALSE(sameOrigin(url("http://h/"), url("https://h/")));
  EXPECT_FALSE(sameOrigin(url("http://h/"), url("http://h:81/")));
  EXPECT_FALSE(sameOrigin(url("http://h/"), url("http://g/")));
}

}  // namespace
}  // namespace qorva::http
