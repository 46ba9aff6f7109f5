#include "base/ascii.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace qorva::ascii {
namespace {

TEST(AppendDecimalDigit, StopsAtTheLast64BitValue) {
  struct Case {
    const char* name;
    std::uint64_t value;
    unsigned digit;
    bool ok;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"zero", 0, 0, true, 0},
      {"small", 12, 3, true, 123},
      {"the largest value", 1844674407370955161u, 5, true, UINT64_MAX},
      {"one past it", 1844674407370955161u, 6, false, 1844674407370955161u},
      {"a larger prefix", 1844674407370955162u, 0, false, 1844674407370955162u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t v = c.value;
    EXPECT_EQ(appendDecimalDigit(v, c.digit), c.ok);
    EXPECT_EQ(v, c.want);
  }
}

TEST(Hex, DigitsAndValuesRoundTrip) {
  for (unsigned n = 0; n < 16; ++n) {
    EXPECT_EQ(hexValue(hexDigit(n)), static_cast<int>(n));
    EXPECT_EQ(hexValue(hexDigit(n, true)), static_cast<int>(n));
  }
  EXPECT_EQ(hexDigit(0xA), 'a');
  EXPECT_EQ(hexDigit(0xA, true), 'A');
  for (char c : {'g', 'G', ' ', '/', ':', '@', '`', '\0', '\x80'}) EXPECT_EQ(hexValue(c), -1) << c;
}

TEST(Hex, BytesAndBack) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string bytes;
    std::string lower, upper;
  };
  const Case cases[] = {
      {"none", "", "", ""},
      {"text", "Node", "4e6f6465", "4E6F6465"},
      {"high half first, both ends of a byte", "\x00\x0f\xf0\xff"s, "000ff0ff", "000FF0FF"},
      {"a NUL inside", "a\0b"s, "610062", "610062"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "x:";
    appendHex(out, c.bytes);
    EXPECT_EQ(out, "x:" + c.lower);
    out.clear();
    appendHex(out, c.bytes, true);
    EXPECT_EQ(out, c.upper);
    EXPECT_EQ(decodeHex(c.lower), c.bytes);
    EXPECT_EQ(decodeHex(c.upper), c.bytes);
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string hex;
  appendHex(hex, all);
  EXPECT_EQ(decodeHex(hex), all);
  EXPECT_EQ(decodeHex("4e6F6465"), "Node");  // cases mixed
  for (const char* bad : {"0", "4e6", "zz", "0g", "g0", " 0", "0x00", "4e-6"}) {
    EXPECT_EQ(decodeHex(bad), std::nullopt) << bad;
  }
}

TEST(Case, OnlyASCIILettersFold) {
  EXPECT_EQ(lowered("HeLLo-\xC3\x89"), "hello-\xC3\x89");
  EXPECT_TRUE(equalsIgnoringCase("Example.COM", "example.com"));
  EXPECT_FALSE(equalsIgnoringCase("example.co", "example.com"));
  EXPECT_TRUE(startsWithIgnoringCase("Content-Length: 5", "content-length"));
  EXPECT_TRUE(endsWithIgnoringCase("www.Example.com", ".EXAMPLE.com"));
  EXPECT_FALSE(endsWithIgnoringCase("com", ".com"));
}

TEST(TrimSpace, ASCIIWhiteSpaceOnly) {
  EXPECT_EQ(trimSpace(" \t\n\v\f\rx y\r\n "), "x y");
  EXPECT_EQ(trimSpace("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // U+00A0 is not ASCII space
  EXPECT_EQ(trimSpace("   "), "");
}

}  // namespace
}  // namespace qorva::ascii
