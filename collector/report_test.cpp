/*
 * Feeds JSON texts to parseReport and checks either the exact values stored or the start of the
 * failure message, then tests validUtf8 by itself. Most bodies come from body(), which joins a raw
 * node_id value to the other six members, so that a row can spoil one part and keep the rest
 * valid. The message checks also pin down which fault wins: the handler's own text comes before
 * the parser's error, and missing keys are looked for last.
 */
#include "collector/report.h"

#include <gtest/gtest.h>

#include <string>

namespace qorva::collector {
namespace {

// `node_id` is pasted in as raw JSON, so the caller supplies the quotes and escapes and can also
// pass a bare 42 or null. `rest` is a list of members without braces or a leading comma.
std::string body(std::string_view node_id,
                 std::string_view rest = R"("cpu_usage":12.5,"mem_usage":40,"disk_usage":70.25,)"
                                         R"("net_in":1,"net_out":2,"uptime":3)") {
  return "{\"node_id\":" + std::string(node_id) + "," + std::string(rest) + "}";
}

TEST(ParseReport, AcceptsTheProbesRecordWithExactFigures) {
  // Covers both ends of the percentage range, which are inclusive, and the largest 64-bit counter.
  // The net_out figure is 2^53 + 1, which would come back as 9007199254740992 if it passed through
  // a double. The newline at the end is white space, which may follow the object.
  auto r = parseReport(R"({"node_id":"web-01","cpu_usage":0,"mem_usage":100,"disk_usage":99.95,)"
                       R"("net_in":18446744073709551615,"net_out":9007199254740993,"uptime":0})"
                       "\n");
  ASSERT_TRUE(r.ok()) << r.failure.message;
  EXPECT_EQ(r.value.node_id, "web-01");
  EXPECT_EQ(r.value.cpu_usage, 0);
  EXPECT_EQ(r.value.mem_usage, 100);
  EXPECT_EQ(r.value.disk_usage, 99.95);
  EXPECT_EQ(r.value.net_in, 18446744073709551615ull);
  EXPECT_EQ(r.value.net_out, 9007199254740993ull);  // beyond a double's 2^53
  EXPECT_EQ(r.value.uptime, 0u);
}

// Every ID taken here can be asked for again in a series path; each row is
// a JSON string and the ID it stands for.
TEST(ParseReport, NodeIdBounds) {
  struct Case {
    std::string json, id;
  };
  // The first row sits exactly on the 256-byte limit. The escaped rows show that the ID is stored
  // unescaped, and the last four that only an ID that is exactly "." or ".." is refused, not one
  // that merely contains dots.
  const Case cases[] = {
      {"\"" + std::string(256, 'x') + "\"", std::string(256, 'x')},
      {R"("节点-1")", "节点-1"},
      {R"("a\u00e9")", "a\xc3\xa9"},
      {R"("\u0001\t\u007f")", "\x01\t\x7f"},
      {R"("a/b?c#d %25 +")", "a/b?c#d %25 +"},
      {R"("...")", "..."},
      {R"(".a")", ".a"},
      {R"("./")", "./"},
      {R"(" .. ")", " .. "},
  };
  for (const Case& c : cases) {
    auto r = parseReport(body(c.json));
    ASSERT_TRUE(r.ok()) << c.json << " -> " << r.failure.message;
    EXPECT_EQ(r.value.node_id, c.id) << c.json;
  }
}

// Each bad body: the start of the one line the 400 carries.
TEST(ParseReport, RefusesEachFaultWithALineNamingIt) {
  // The six members other than node_id, all valid, so that a row which adds one bad or repeated
  // key has no other fault.
  const std::string ok_rest =
      R"("cpu_usage":1,"mem_usage":1,"disk_usage":1,"net_in":1,"net_out":1,"uptime":1)";
  struct Case {
    std::string body;
    std::string message;
  };
  // Some rows depend on how the parser delivers a value. -9 arrives as an integer and -9.5 as a
  // double, so they take separate paths to the same message. 18446744073709551616 is 2^64, one
  // more than 64 bits hold, so it arrives as a double and gets the "at most" text, while 1e400 is
  // too large even for a double and fails in the parser. The body with a NUL after the object is
  // refused because the check for trailing text runs to the body's own length, not to the first
  // NUL.
  const Case cases[] = {
      {"", "not JSON"},
      {"{", "not JSON"},
      {"nope", "not JSON"},
      {"[1,2]", "not a JSON object"},
      {"42", "not a JSON object"},
      {"-9", "not a JSON object"},
      {"-9.5", "not a JSON object"},
      {"\"text\"", "not a JSON object"},
      {body("\"a\"") + "{}", "not JSON: text after the object"},
      {body("\"a\"") + std::string(1, '\0'), "not JSON: text after the object"},
      {"{" + ok_rest + "}", "missing key \"node_id\""},
      {R"({"node_id":"a","cpu_usage":1,"mem_usage":1,"disk_usage":1,"net_in":1,"net_out":1})",
       "missing key \"uptime\""},
      {body("\"a\"", ok_rest + R"(,"extra":1)"), "unexpected key \"extra\""},
      {body("\"a\"", ok_rest + R"(,"uptime":2)"), "duplicate key \"uptime\""},
      {body("\"a\"", R"("node_id":"b",)" + ok_rest), "duplicate key \"node_id\""},
      {body("\"\""), "node_id must be 1 to 256 bytes"},
      {body("\"" + std::string(257, 'x') + "\""), "node_id must be 1 to 256 bytes"},
      {body("\"\xc3\x28\""), "not JSON"},  // invalid UTF-8 in the JSON text
      {body("\"\\ud800\""), "not JSON"},   // a lone surrogate escape
      // IDs that no series path can name: a path refuses %00, and a client
      // that follows the URL standard (a browser, so the fleet page)
      // resolves a "." or ".." segment, %2E too, before it sends the path.
      {body(R"("nul\u0000id")"), "node_id must not hold a NUL byte"},
      {body(R"("\u0000")"), "node_id must not hold a NUL byte"},
      {body(R"("id\u0000")"), "node_id must not hold a NUL byte"},
      {body(R"(".")"), "node_id must not be \".\" or \"..\""},
      {body(R"("..")"), "node_id must not be \".\" or \"..\""},
      {body(R"("\u002e\u002E")"), "node_id must not be \".\" or \"..\""},
      {body("42"), "node_id must be a string"},
      {body("null"), "node_id must be a string"},
      {body("\"a\"",
            R"("cpu_usage":"1","mem_usage":1,"disk_usage":1,"net_in":1,"net_out":1,"uptime":1)"),
       "cpu_usage must be a number"},
      {body("\"a\"",
            R"("cpu_usage":100.01,"mem_usage":1,"disk_usage":1,"net_in":1,"net_out":1,"uptime":1)"),
       "cpu_usage must be within 0 to 100"},
      {body("\"a\"",
            R"("cpu_usage":1,"mem_usage":-0.5,"disk_usage":1,"net_in":1,"net_out":1,"uptime":1)"),
       "mem_usage must be within 0 to 100"},
      {body("\"a\"",
            R"("cpu_usage":1,"mem_usage":1,"disk_usage":1e400,"net_in":1,"net_out":1,"uptime":1)"),
       "not JSON"},
      {body("\"a\"",
            R"("cpu_usage":1,"mem_usage":1,"disk_usage":[1],"net_in":1,"net_out":1,"uptime":1)"),
       "disk_usage must not be an array"},
      {body("\"a\"",
            R"("cpu_usage":1,"mem_usage":1,"disk_usage":{},"net_in":1,"net_out":1,"uptime":1)"),
       "disk_usage must not be an object"},
      {body("\"a\"",
            R"("cpu_usage":1,"mem_usage":1,"disk_usage":1,"net_in":-1,"net_out":1,"uptime":1)"),
       "net_in must be a non-negative integer"},
      {body("\"a\"",
            R"("cpu_usage":1,"mem_usage":1,"disk_usage":1,"net_in":1.5,"net_out":1,"uptime":1)"),
       "net_in must be an integer"},
      {body(
           "\"a\"",
           R"("cpu_usage":1,"mem_usage":1,"disk_usage":1,"net_in":1,"net_out":18446744073709551616,"uptime":1)"),
       "net_out must be an integer of at most 18446744073709551615"},
      {body("\"a\"",
            R"("cpu_usage":1,"mem_usage":1,"disk_usage":1,"net_in":1,"net_out":1,"uptime":true)"),
       "uptime must be a non-negative integer"},
      {body("\"a\"",
            R"("cpu_usage":NaN,"mem_usage":1,"disk_usage":1,"net_in":1,"net_out":1,"uptime":1)"),
       "not JSON"},
  };
  for (const Case& c : cases) {
    auto r = parseReport(c.body);
    EXPECT_FALSE(r.ok()) << c.body;
    // Only the start is compared, so "not JSON" matches whatever reason RapidJSON adds after it. A
    // message shorter than the expected start still fails, since substr then returns fewer
    // characters.
    EXPECT_EQ(r.failure.message.substr(0, c.message.size()), c.message)
        << c.body << " -> " << r.failure.message;
    // Input echoed into a message must not break it into several lines.
    EXPECT_EQ(r.failure.message.find('\n'), std::string::npos);
  }
}

TEST(ParseReport, AnUnknownKeyIsNamedOnlyAsPrintableText) {
  // The key decodes to 104 bytes: a, a newline, a quote, b and 100 k's. The first 40 are kept,
  // which leaves room for 36 k's; the newline and the quote turn into '?', and "..." marks the
  // cut. The missing keys go unreported because the handler stops at this one.
  auto r = parseReport("{\"a\\n\\\"b" + std::string(100, 'k') + "\":1}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure.message, "unexpected key \"a??b" + std::string(36, 'k') + "...\"");
}

TEST(ValidUtf8, Table) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The bad rows reach different checks. E0 80 AF has a good shape but yields 0x2F, below the
  // 0x800 that three bytes must reach; ED A0 80 yields the surrogate 0xD800, and F4 90 80 80
  // yields 0x110000, past the last code point. C0 and 80 cannot start a character, and the rows C3
  // and F0 9F 98 end one byte early.
  const Case cases[] = {
      {"plain", true},         {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},  {"\xf0\x9f\x98\x80", true},
      {"\xc0\xaf", false},     {"\xe0\x80\xaf", false},
      {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false},
      {"\xc3", false},         {"\x80", false},
      {"\xf0\x9f\x98", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validUtf8(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace qorva::collector
