#include "collector/auth.h"

#include <gtest/gtest.h>

#include <string>

namespace qorva::collector {
namespace {

// sha512-crypt of "pw" with salt "saltsalt".
const std::string kOpsHash =
    "$6$saltsalt$pauPrmdmG4BTE9h2HPmywiw152IFch6BJCEsaY6D.PLTfpV8sqvXwWdyfsgVgozkYH9B80bAip/"
    "08R2BPH2xk/";

// probe:"correct horse" (yescrypt), web:"correct horse?>" (yescrypt), ops:"pw".
std::unique_ptr<Auth> fixture() {
  auto probe = hashPassword("correct horse");
  auto web = hashPassword("correct horse?>");
  EXPECT_TRUE(probe.ok() && web.ok());
  EXPECT_TRUE(probe.value.starts_with("$y$"));
  auto auth = Auth::parse("# users\nprobe:" + probe.value + "\nweb:" + web.value +
                          "\nops:" + kOpsHash + "\n");
  EXPECT_TRUE(auth.ok()) << auth.failure.message;
  return std::move(auth.value);
}

TEST(Auth, ChecksBasicCredentialsAgainstCryptHashes) {
  auto auth = fixture();
  ASSERT_TRUE(auth);
  struct Case {
    std::string header;
    bool ok;
  };
  const Case cases[] = {
      {"Basic cHJvYmU6Y29ycmVjdCBob3JzZQ==", true},  // probe:correct horse
      {"Basic cHJvYmU6Y29ycmVjdCBob3JzZQ==", true},  // again, from the cache
      {"basic cHJvYmU6Y29ycmVjdCBob3JzZQ==", true},
      {"Basic d2ViOmNvcnJlY3QgaG9yc2U/Pg==", true},  // web:correct horse?> ("/")
      {"Basic b3BzOnB3", true},                      // ops:pw
      {"Basic cHJvYmU6d3Jvbmc=", false},             // probe:wrong
      {"Basic b3BzOnB4", false},                     // ops:px
      // An unknown user with any user's password: an unknown user is
      // checked against one of their hashes, and fails all the same.
      {"Basic bm9ib2R5OnB3", false},                      // nobody:pw
      {"Basic bm9ib2R5OmNvcnJlY3QgaG9yc2U=", false},      // nobody:correct horse
      {"Basic bm9ib2R5OmNvcnJlY3QgaG9yc2U/Pg==", false},  // nobody:correct horse?>
      {"Basic cHJvYmU=", false},                          // no colon
      {"Bearer cHJvYmU6Y29ycmVjdCBob3JzZQ==", false},
      {"Basic", false},
      {"", false},
      // A NUL: "probe:correct horse\0junk" and "probe\0:correct horse".
      {"Basic cHJvYmU6Y29ycmVjdCBob3JzZQBqdW5r", false},
      {"Basic cHJvYmUAOmNvcnJlY3QgaG9yc2U=", false},
      // Base64 other than the canonical form of the right credentials.
      {"Basic cHJvYmU6Y29ycmVjdCBob3JzZQ", false},        // padding left out
      {"Basic cHJvYmU6Y29ycmVjdCBob3JzZQ=", false},       // half the padding
      {"Basic cHJvYmU6Y29ycmVjdCBob3JzZQ======", false},  // padding over
      {"Basic cHJvYmU6Y29ycmVjdCBob3JzZQ==YQ==", false},  // more after the padding
      {"Basic cHJvYmU6Y29ycmVjdCBob3JzZR==", false},      // trailing bits not zero
      {"Basic d2ViOmNvcnJlY3QgaG9yc2U_Pg==", false},      // URL-safe alphabet
      {"Basic  cHJvYmU6Y29ycmVjdCBob3JzZQ==", false},     // white space
      {"Basic cHJvYmU6Y29ycmVjdCBob3JzZQ== ", false},
      {"Basic cHJvYmU6Y29y\ncmVjdCBob3JzZQ==", false},
      {"Basic cHJvYmU6Y29y cmVjdCBob3JzZQ==", false},
      {"Basic cHJvYmU6Y29ycmVjdCBob3Jz=ZQ=", false},  // '=' inside
  };
  for (const Case& c : cases) EXPECT_EQ(auth->check(c.header), c.ok) << c.header;
}

TEST(Auth, EveryWrongCredentialCostsOneHash) {
  auto auth = fixture();
  ASSERT_TRUE(auth);
  const std::string wrong_password = "Basic cHJvYmU6d3Jvbmc=";  // probe:wrong
  const std::string cases[] = {
      wrong_password,
      "Basic bm9ib2R5OmNvcnJlY3QgaG9yc2U=",      // nobody:correct horse
      "Basic bm9ib2R5OnB3",                      // nobody:pw
      "Basic cHJvYmU=",                          // no colon
      "Basic cHJvYmU6Y29ycmVjdCBob3JzZQBqdW5r",  // a NUL
  };
  for (const std::string& header : cases) {
    const std::uint64_t before = auth->hashCalls();
    EXPECT_FALSE(auth->check(header)) << header;
    EXPECT_EQ(auth->hashCalls() - before, 1u) << header;
  }
  // The right one costs a hash once, then none.
  EXPECT_TRUE(auth->check("Basic b3BzOnB3"));
  const std::uint64_t after = auth->hashCalls();
  EXPECT_TRUE(auth->check("Basic b3BzOnB3"));
  EXPECT_EQ(auth->hashCalls(), after);
}

TEST(Auth, DecodesCanonicalBase64Only) {
  struct Case {
    std::string text;
    bool ok;
    std::string decoded;
  };
  const Case cases[] = {
      {"", true, ""},
      {"YQ==", true, "a"},
      {"YWI=", true, "ab"},
      {"YWJj", true, "abc"},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"YR==", false, ""},
      {"YWJ=", false, ""},
      {"YQ", false, ""},
      {"YQ=", false, ""},
      {"Y===", false, ""},
      {"====", false, ""},
      {"YQ==YQ==", false, ""},
      {"YW\tJj", false, ""},
      {"-_-_", false, ""},
      {std::string("YWJj\0\0\0\0", 8), false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(decodeBase64(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.decoded) << c.text;
    }
  }
}

TEST(Auth, RefusesMalformedFiles) {
  EXPECT_FALSE(Auth::parse("").ok());
  EXPECT_FALSE(Auth::parse("user\n").ok());
  EXPECT_FALSE(Auth::parse("user:plaintext\n").ok());
  EXPECT_FALSE(Auth::parse(":$y$j9T$abc$def\n").ok());
  EXPECT_FALSE(Auth::parse("user:$1$md5$hash\n").ok());
}

}  // namespace
}  // namespace qorva::collector
