#include "http/rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qorva::http {
namespace {

TargetURL url(const char* u) {
  auto r = parseTargetURL(u);
  EXPECT_TRUE(r.ok()) << u << ": " << r.failure.message;
  return r.value;
}

TEST(RequestHeaderLines, FirstRequestCarriesExactlyTheFixedFields) {
  const TargetURL t = url("http://u:p%40ss@collector:80/r");
  const std::vector<std::string> want = {
      "Host: collector:80",
      "User-Agent: qorva-agent/1.1",
      "Content-Type: application/json",
      "Accept-Encoding: gzip",
      "Authorization: Basic dTpwQHNz",  // base64("u:p@ss"), after percent-decoding
      "Accept:",                        // libcurl's own Accept and Expect suppressed
      "Expect:",
  };
  EXPECT_EQ(requestHeaderLines(t, "application/json", credentialsFor(t, t), std::nullopt), want);
}

TEST(RequestHeaderLines, NoAuthorizationWithoutUserInformation) {
  const TargetURL t = url("https://collector/r");
  const auto lines = requestHeaderLines(t, "application/json", credentialsFor(t, t), std::nullopt);
  EXPECT_EQ(lines.front(), "Host: collector");
  for (const std::string& line : lines)
    EXPECT_EQ(line.rfind("Authorization", 0), std::string::npos);
}

TEST(RequestHeaderLines, RedirectedRequestAddsReferer) {
  const TargetURL t = url("http://h/next");
  const auto lines =
      requestHeaderLines(t, "application/json", std::nullopt, std::string("http://h/first"));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Referer: http://h/first"), lines.end());
}

TEST(BasicAuthorization, FollowsRfc7617) {
  EXPECT_EQ(basicAuthorization({"Aladdin", "open sesame"}), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(basicAuthorization({"", ""}), "Basic Og==");
  EXPECT_EQ(basicAuthorization({"user", ""}), "Basic dXNlcjo=");
}

TEST(CredentialsFor, OnlyTheSameOriginOrOwnUserInformation) {
  const TargetURL first = url("http://u:p@h:8080/r");
  struct Case {
    const char* target;
    std::optional<std::string> user;  // expected credentials' user, or none
  };
  const Case cases[] = {
      {"http://h:8080/other", "u"},       // same scheme, host, port: the original credentials
      {"http://H:8080/other", "u"},       // host names compare case-insensitively
      {"http://h/other", std::nullopt},   // another port
      {"https://h:8080/", std::nullopt},  // another scheme
      {"http://evil:8080/", std::nullopt}, {"http://v:w@evil/", "v"},  // its own user information
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto creds = credentialsFor(url(c.target), first);
    ASSERT_EQ(creds.has_value(), c.user.has_value());
    if (creds) {
      EXPECT_EQ(creds->user, *c.user);
    }
  }
  EXPECT_FALSE(credentialsFor(url("http://h:8080/"), url("http://h:8080/")).has_value());
}

TEST(RefererFor, DropsUserInformationAndHTTPSToHTTP) {
  EXPECT_EQ(refererFor(url("http://u:p@a/x?y#f"), url("http://b/")), "http://a/x?y");
  EXPECT_EQ(refererFor(url("http://a/"), url("https://b/")), "http://a/");
  EXPECT_EQ(refererFor(url("https://a/x"), url("https://b/")), "https://a/x");
  EXPECT_EQ(refererFor(url("https://a/x"), url("http://a/")), std::nullopt);
}

// Feeds a head the way libcurl's header callback passes it; returns the
// head that ended a final block (status 0 when none did).
ResponseHead read(const std::vector<std::string>& lines) {
  ResponseHeadReader reader;
  for (const std::string& line : lines) {
    if (reader.feed(line)) return reader.head();
  }
  return {};
}

TEST(ResponseHeadReader, ReadsTheFinalHead) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    long status;
    std::optional<std::uint64_t> contentLength;
    bool chunked;
    std::optional<std::string> location;
  };
  const Case cases[] = {
      {"plain", {"HTTP/1.1 200 OK\r\n", "Content-Length: 12\r\n", "\r\n"}, 200, 12, false, {}},
      {"http2", {"HTTP/2 204 \r\n", "server: x\r\n", "\r\n"}, 204, {}, false, {}},
      {"interim answers skipped",
       {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 103 Early Hints\r\n", "Link: x\r\n", "\r\n",
        "HTTP/1.1 302 Found\r\n", "location:   /next  \r\n", "\r\n"},
       302,
       {},
       false,
       "/next"},
      {"first Location wins",
       {"HTTP/1.1 301 Moved\r\n", "Location: /a\r\n", "Location: /b\r\n", "\r\n"},
       301,
       {},
       false,
       "/a"},
      {"chunked",
       {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: gzip, Chunked\r\n", "\r\n"},
       200,
       {},
       true,
       {}},
      {"bad length",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 12x\r\n", "\r\n"},
       200,
       {},
       false,
       {}},
      {"negative length",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: -1\r\n", "\r\n"},
       200,
       {},
       false,
       {}},
      {"LF only", {"HTTP/1.0 200 OK\n", "Content-Length: 0\n", "\n"}, 200, 0, false, {}},
      {"field names are not prefixes",
       {"HTTP/1.1 200 OK\r\n", "Content-Length-X: 0\r\n", "Locationx: /a\r\n", "\r\n"},
       200,
       {},
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ResponseHead h = read(c.lines);
    EXPECT_EQ(h.status, c.status);
    EXPECT_EQ(h.contentLength, c.contentLength);
    EXPECT_EQ(h.chunked, c.chunked);
    EXPECT_EQ(h.location, c.location);
  }
}

TEST(ResponseHeadReader, NoFinalHeadWithoutStatusLine) {
  EXPECT_EQ(read({"\r\n", "Content-Length: 0\r\n", "\r\n"}).status, 0);
  EXPECT_EQ(read({"HTTP/1.1 100 Continue\r\n", "\r\n"}).status, 0);
  EXPECT_EQ(read({"HTTP/1.1 abc\r\n", "\r\n"}).status, 0);
}

TEST(PlanBody, KeepsTheConnectionOnlyWhenTheAnswerHasNoBody) {
  struct Case {
    const char* name;
    ResponseHead head;
    BodyPlan want;
  };
  auto head = [](long status, std::optional<std::uint64_t> length, bool chunked = false,
                 std::optional<std::string> location = {}) {
    return ResponseHead{status, length, chunked, std::move(location)};
  };
  const Case cases[] = {
      {"204", head(204, {}), BodyPlan::Finish},
      {"304", head(304, {}), BodyPlan::Finish},
      {"200 length 0", head(200, 0), BodyPlan::Finish},
      {"500 length 0", head(500, 0), BodyPlan::Finish},
      {"200 with body", head(200, 5), BodyPlan::Close},
      {"200 chunked, even if empty", head(200, {}, true), BodyPlan::Close},
      {"200 chunked with length 0", head(200, 0, true), BodyPlan::Close},
      {"200 until close", head(200, {}), BodyPlan::Close},
      {"404 with body", head(404, 9), BodyPlan::Close},
      {"redirect without Location is final", head(302, 10), BodyPlan::Close},
      {"redirect with empty Location is final", head(302, 10, false, ""), BodyPlan::Close},
      {"300 is not followed", head(300, 10, false, "/x"), BodyPlan::Close},
      {"305 is not followed", head(305, 10, false, "/x"), BodyPlan::Close},
      {"redirect, small body drained", head(301, 2048, false, "/x"), BodyPlan::Drain},
      {"redirect, unannounced body drained", head(307, {}, false, "/x"), BodyPlan::Drain},
      {"redirect, chunked body drained", head(308, {}, true, "/x"), BodyPlan::Drain},
      {"redirect, large body closed", head(303, 2049, false, "/x"), BodyPlan::Close},
      {"redirect without body", head(302, 0, false, "/x"), BodyPlan::Finish},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(planBody(c.head), c.want);
  }
}

TEST(RedirectKeepsMethod, OnlyFor307And308) {
  for (long s : {301L, 302L, 303L}) EXPECT_FALSE(redirectKeepsMethod(s)) << s;
  for (long s : {307L, 308L}) EXPECT_TRUE(redirectKeepsMethod(s)) << s;
}

}  // namespace
}  // namespace qorva::http
