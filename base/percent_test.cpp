#include "base/percent.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qorva {
namespace {

using namespace std::string_literals;

TEST(PercentDecode, ByRule) {
  const PercentRules strict{};
  const PercentRules withNul{.nulAllowed = true};
  const PercentRules asWritten{.nulAllowed = true, .badEscapesKept = true};
  struct Case {
    const char* name;
    std::string in;
    PercentRules rules;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"plain text", "plain", strict, "plain"},
      {"empty", "", strict, ""},
      {"escapes", "a%2Fb%20c", strict, "a/b c"},
      {"either case", "%2f%2F%c3%A9", strict, "//\xc3\xa9"},
      {"bytes above 0x7F", "%e8%8a%82", strict, "\xe8\x8a\x82"},
      {"an escaped percent is not decoded twice", "%2541", strict, "%41"},
      {"a plus is no space", "a+b%2B", strict, "a+b+"},
      {"at the very end", "a%41", strict, "aA"},
      {"one digit short", "bad%2", strict, std::nullopt},
      {"no digit", "bad%", strict, std::nullopt},
      {"not hex", "bad%zz", strict, std::nullopt},
      {"half hex", "%4g", strict, std::nullopt},
      {"a sign is no digit", "%+5", strict, std::nullopt},
      {"NUL refused", "nul%00", strict, std::nullopt},
      {"NUL allowed", "a%00b", withNul, "a\0b"s},
      {"NUL allowed, still no bad escape", "a%0", withNul, std::nullopt},
      {"bad escapes kept", "%zz%4%", asWritten, "%zz%4%"},
      {"a kept percent before a good escape", "%%41", asWritten, "%A"},
      {"a space or sign after the percent stays", "% 5%-1%+f", asWritten, "% 5%-1%+f"},
      {"good escapes among kept ones", "%2Fvar%2Frun%2", asWritten, "/var/run%2"},
      {"NUL kept as a byte", "%00", asWritten, "\0"s},
      {"NUL refused beside kept escapes", "%zz%00", {.badEscapesKept = true}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(percentDecode(c.in, c.rules), c.want);
  }
}

}  // namespace
}  // namespace qorva
