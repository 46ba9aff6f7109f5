/*
 * Table-driven checks of loopbackHost and jsonMediaType, which take plain strings and so need no
 * running server or connection. Each row pairs an input with the expected answer, and one loop per
 * table runs them all.
 */
#include "collector/request_head.h"

#include <gtest/gtest.h>

namespace qorva::collector {
namespace {

TEST(RequestHead, LoopbackHosts) {
  struct Case {
    const char* host;
    bool loopback;
  };
  // The near misses each meet a different check: ".localhost" has no label before the suffix,
  // "localhost:" ends in a colon, "localhost:123456" has a six-digit port where five is the limit,
  // and "[localhost]" has no colon inside its brackets.
  const Case cases[] = {
      {"localhost", true},
      {"LOCALHOST:8080", true},
      {" localhost ", true},
      {"app.localhost:80", true},
      {"127.0.0.1", true},
      {"127.255.0.9:65535", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"[0:0:0:0:0:0:0:1]:1", true},
      {"", false},
      {"localhost:", false},
      {"localhost:80:80", false},
      {"localhost:8o", false},
      {"localhost:123456", false},
      {".localhost", false},
      {"localhost.evil.example", false},
      {"evillocalhost", false},
      {"127.0.0.1.evil.example", false},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"127.1", false},  // a name to a resolver, not an address
      {"::1", false},    // an IPv6 Host is bracketed
      {"[::1", false},
      {"[::1]x", false},
      {"[::]", false},
      {"[localhost]", false},
      {"[::ffff:127.0.0.1]", false},
  };
  // EXPECT_EQ lets the later rows run after a mismatch, and the streamed host tells which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(loopbackHost(c.host), c.loopback) << c.host;
}

TEST(RequestHead, JsonMediaType) {
  struct Case {
    const char* type;
    bool json;
  };
  // The text before the first semicolon is trimmed and compared whole, so "application/jsonx"
  // fails on length although it starts with the right type.
  const Case cases[] = {
      {"application/json", true},
      {"Application/JSON", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=UTF-8", true},
      {" application/json ", true},
      {"application/jsonx", false},
      {"application/json-seq", false},
      {"text/plain", false},
      {"application/x-www-form-urlencoded", false},
      {"multipart/form-data; boundary=x", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(jsonMediaType(c.type), c.json) << c.type;
}

}  // namespace
}  // namespace qorva::collector
