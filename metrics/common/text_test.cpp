/*
 * Table-driven checks of the text helpers: splitting on Unicode white space, trimming, byte
 * counting, line iteration, strict integer and general float parsing, and the wording of number
 * failures. Most tests keep their cases in a local array and run a single loop over it, with
 * SCOPED_TRACE naming the case when a check fails. One test changes the process locale and puts
 * the old one back when it leaves.
 */
#include "metrics/common/text.h"

#include <clocale>
#include <cstdlib>
#include <string_view>

#include "testing/testing.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace qorva::common {
namespace {

using namespace std::string_view_literals;

TEST(SplitFields, WhiteSpaceRuns) {
  struct Case {
    const char* name;
    std::string_view input;
    std::vector<std::string_view> want;
  };
  // Multi-byte spaces are spelled as raw UTF-8 bytes. The literals are split before "a" and "b"
  // because a hex escape takes every hex digit that follows: "\x85b" would be one escape, not two
  // characters. An incomplete sequence stays in its field as ordinary bytes, so "\xC2 b" gives two
  // fields, the first being the lone lead byte. The sv suffix keeps the bytes after an embedded
  // NUL.
  const Case cases[] = {
      {"empty", "", {}},
      {"blank", " \t\n\v\f\r ", {}},
      {"ascii runs and ends", "  a b\t\tc \r\n", {"a", "b", "c"}},
      {"NEL U+0085",
       "a\xC2\x85"
       "b",
       {"a", "b"}},
      {"no-break space U+00A0",
       "\xC2\xA0"
       "a\xC2\xA0",
       {"a"}},
      {"ogham U+1680",
       "a\xE1\x9A\x80"
       "b",
       {"a", "b"}},
      {"en quad U+2000",
       "a\xE2\x80\x80"
       "b",
       {"a", "b"}},
      {"hair space U+200A",
       "a\xE2\x80\x8A"
       "b",
       {"a", "b"}},
      {"line separator U+2028",
       "a\xE2\x80\xA8"
       "b",
       {"a", "b"}},
      {"paragraph separator U+2029",
       "a\xE2\x80\xA9"
       "b",
       {"a", "b"}},
      {"narrow no-break U+202F",
       "a\xE2\x80\xAF"
       "b",
       {"a", "b"}},
      {"math space U+205F",
       "a\xE2\x81\x9F"
       "b",
       {"a", "b"}},
      {"ideographic U+3000",
       "a\xE3\x80\x80"
       "b",
       {"a", "b"}},
      {"zero width U+200B is no space",
       "a\xE2\x80\x8B"
       "b",
       {"a\xE2\x80\x8B"
        "b"}},
      {"mongolian vowel sep U+180E is no space",
       "a\xE1\xA0\x8E"
       "b",
       {"a\xE1\xA0\x8E"
        "b"}},
      {"truncated sequence at end", "a\xE2\x80", {"a\xE2\x80"}},
      {"lone lead byte", "\xC2 b", {"\xC2", "b"}},
      {"overlong NEL is no space",
       "a\xC1\x85"
       "b",
       {"a\xC1\x85"
        "b"}},
      {"NUL is no space", "a\0b c"sv, {"a\0b"sv, "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing whole vectors checks the number of fields too, so an extra empty field between two
    // spaces would fail.
    EXPECT_EQ(splitFields(c.input), c.want);
  }
}

TEST(TrimUnicodeSpace, BothEnds) {
  struct Case {
    const char* name;
    std::string_view input;
    std::string_view want;
  };
  // Trimming at the right end must find where a character begins. In "x\x80\xC2\xA0" the last two
  // bytes form U+00A0 and go, while the stray \x80 stays. In "x\xA0" the last byte has no lead
  // byte before it, so it is text.
  const Case cases[] = {
      {"ascii", "  eth0 \t", "eth0"},
      {"unicode both ends",
       "\xE3\x80\x80"
       "eth0\xC2\xA0",
       "eth0"},
      {"inner space kept", " a b ", "a b"},
      {"only space", " \xE2\x80\xA8 ", ""},
      {"continuation bytes before a lead byte", "x\x80\xC2\xA0", "x\x80"},
      {"lone continuation at end", "x\xA0", "x\xA0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimUnicodeSpace(c.input), c.want);
  }
}

// Blank runs are skipped a word at a time: every length around the word
// size, and each kind of byte that can end a run.
TEST(TrimUnicodeSpace, BlankRunsOfEveryLength) {
  // With eight-byte words, 0 to 20 takes in no blanks, less than a word, exactly one and two
  // words, and remainders after each.
  for (std::size_t run = 0; run <= 20; ++run) {
    SCOPED_TRACE(run);
    const std::string blanks(run, ' ');
    // The concatenated string is a temporary that lives until the comparison is done. Storing the
    // returned view for later use would leave it dangling.
    EXPECT_EQ(trimUnicodeSpace(blanks + "eth0" + blanks), "eth0");
    EXPECT_EQ(trimUnicodeSpace(blanks + "\t" + blanks + "x\v"), "x");
    EXPECT_EQ(trimUnicodeSpace(blanks + "\xC2\xA0" + blanks + "x"), "x");
    // A lead byte followed by a blank or by nothing is not a space, so trimming stops at it from
    // both sides and it survives alone.
    EXPECT_EQ(trimUnicodeSpace(blanks + "\xC2" + blanks), "\xC2");
    EXPECT_EQ(trimUnicodeSpace(blanks), "");
    // The blank after "1" keeps the two fields apart even when run is 0.
    const std::string fields = blanks + "1 " + blanks + "\x80\n" + blanks;
    EXPECT_EQ(splitFields(fields), (std::vector<std::string_view>{"1", "\x80"}));
  }
}

TEST(CountByte, Occurrences) {
  EXPECT_EQ(countByte("", '\n'), 0u);
  EXPECT_EQ(countByte("abc", '\n'), 0u);
  EXPECT_EQ(countByte("\n\na\n", '\n'), 3u);
  // One newline after 100 other bytes, then 100 in a row: 1 + 100 = 101. Sparse and packed matches
  // are both counted in an input much longer than a word.
  EXPECT_EQ(countByte(std::string(100, 'x') + "\n" + std::string(100, '\n'), '\n'), 101u);
}

TEST(LineSplitter, LineEnds) {
  struct Case {
    const char* name;
    std::string_view input;
    std::vector<std::string_view> want;
  };
  // A newline ends a line rather than separating two. So "\n" is one empty line, "a\n" is one
  // line, and empty input has none. A carriage return is left for the caller, whose field
  // splitting drops it as white space.
  const Case cases[] = {
      {"empty", "", {}},
      {"last line without newline", "a\nb", {"a", "b"}},
      {"final newline adds nothing", "a\n", {"a"}},
      {"empty middle line", "a\n\nb\n", {"a", "", "b"}},
      {"carriage return stays", "x\r\n", {"x\r"}},
      {"only newline", "\n", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string_view> got;
    LineSplitter lines(c.input);
    std::string_view line;
    while (lines.next(line)) got.push_back(line);
    EXPECT_EQ(got, c.want);
  }
}

TEST(ParseUint64, StrictDecimal) {
  struct Case {
    std::string_view input;
    NumError want;
    std::uint64_t value;
  };
  // Leading zeros do not count towards overflow: the 41-character row still equals 2^64 - 1, while
  // that value plus one is a Range error. Signs, spaces and separators are Syntax errors.
  const Case cases[] = {
      {"0", NumError::None, 0},
      {"007", NumError::None, 7},
      {"18446744073709551615", NumError::None, UINT64_MAX},
      {"00000000000000000000018446744073709551615", NumError::None, UINT64_MAX},
      {"18446744073709551616", NumError::Range, 0},
      {"99999999999999999999999", NumError::Range, 0},
      {"", NumError::Syntax, 0},
      {"+1", NumError::Syntax, 0},
      {"-1", NumError::Syntax, 0},
      {"1_000", NumError::Syntax, 0},
      {"0x10", NumError::Syntax, 0},
      {" 1", NumError::Syntax, 0},
      {"1 ", NumError::Syntax, 0},
      {"1.0", NumError::Syntax, 0},
      {"1e3", NumError::Syntax, 0},
      {"12a", NumError::Syntax, 0},
      {"\xD9\xA1", NumError::Syntax, 0},  // ARABIC-INDIC DIGIT ONE
      {"1\0"sv, NumError::Syntax, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    // No row wants 12345, so a success that leaves the output unwritten shows up. After a failure
    // the output is not compared.
    std::uint64_t got = 12345;
    ASSERT_EQ(parseUint64(c.input, got), c.want);
    if (c.want == NumError::None) {
      EXPECT_EQ(got, c.value);
    }
  }
}

TEST(ParseFloat, GeneralSyntax) {
  const double inf = HUGE_VAL;
  // 301 characters with the value 1: length alone must not cause a failure or an overflow.
  const std::string longZeros = std::string(300, '0') + "1";
  struct Case {
    std::string_view input;
    bool ok;
    double value;  // ignored for NaN
  };
  // Overflow is a success here: 1e400 reads as infinity and 1e-400 as 0. A caller that needs a
  // finite number must test for it, as parseCounter does for the CPU counters.
  const Case cases[] = {
      {"12", true, 12},          {"18446744073709551616", true, 18446744073709551616.0},
      {"-1.5", true, -1.5},      {"+2", true, 2},
      {".5", true, 0.5},         {"5.", true, 5},
      {"1e3", true, 1000},       {"1E-2", true, 0.01},
      {"0x1.8p1", true, 3},      {"0X10", true, 16},
      {"-0x1P-2", true, -0.25},  {"inf", true, inf},
      {"-Infinity", true, -inf}, {"1e400", true, inf},
      {"1e-400", true, 0},       {longZeros, true, 1},
      {"12a", false, 0},         {"", false, 0},
      {"+", false, 0},           {"1e", false, 0},
      {"0x", false, 0},          {"1,5", false, 0},
      {"infinit", false, 0},     {"--1", false, 0},
      {" 1", false, 0},          {"12\0"sv, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input.substr(0, 40)));
    double got = -7;
    // Only success or failure is compared, not which error came back. The start value -7 is wanted
    // by no row.
    ASSERT_EQ(parseFloat(c.input, got) == NumError::None, c.ok);
    if (c.ok) {
      EXPECT_EQ(got, c.value);
    }
  }
  // NaN is unequal to itself, so these words cannot go in the table above, which compares with
  // EXPECT_EQ.
  for (std::string_view word : {"nan", "NaN", "nAN", "-nan"}) {
    SCOPED_TRACE(std::string(word));
    double got = 0;
    ASSERT_EQ(parseFloat(word, got), NumError::None);
    EXPECT_TRUE(std::isnan(got));
  }
}

TEST(ParseFloat, IgnoresProcessLocale) {
  // A process locale whose decimal separator is a comma: plain strtod would
  // read "1,5" there and stop at the "." of "1.5". CI generates de_DE.UTF-8.
  struct RestoreLocale {
    // A copy, because a later setlocale call may overwrite the string that the earlier one
    // returned.
    std::string saved;
    // A destructor restores the locale even when an ASSERT leaves the test early.
    ~RestoreLocale() { std::setlocale(LC_NUMERIC, saved.c_str()); }
  };
  // A null locale name only asks for the current setting. It must be read before the loop below
  // changes it.
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  const RestoreLocale restore{old != nullptr ? old : "C"};
  bool comma = false;
  for (const char* name :
       {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "ru_RU.UTF-8"}) {
    // setlocale returns null for a locale that is not installed and changes nothing. The separator
    // is checked as well, since an accepted name does not by itself prove a decimal comma.
    if (std::setlocale(LC_NUMERIC, name) != nullptr &&
        std::string_view(std::localeconv()->decimal_point) == ",") {
      comma = true;
      break;
    }
  }
  if (!comma)
    QORVA_MISSING_PRECONDITION(
        "no locale with a decimal comma (de_DE.UTF-8: package locales, then locale-gen)");
  ASSERT_EQ(std::strtod("1,5", nullptr), 1.5);  // the locale is really in force
  const struct {
    const char* text;
    NumError err;
    double want;
  } cases[] = {
      {"1.5", NumError::None, 1.5},
      {"-2.25e1", NumError::None, -22.5},
      {"1,5", NumError::Syntax, 0},
      {"1.000,5", NumError::Syntax, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    double got = 0;
    EXPECT_EQ(parseFloat(c.text, got), c.err);
    if (c.err == NumError::None) {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(NumberFailure, QuotesAndCuts) {
  EXPECT_EQ(numberFailure("12a", NumError::Syntax).message, "parsing \"12a\": invalid syntax");
  EXPECT_EQ(numberFailure("18446744073709551616", NumError::Range).message,
            "parsing \"18446744073709551616\": value out of range");
  // 10 << 20 is 10,485,760 bytes, yet the message must stay under 100. parseStatLine hands over
  // whole fields, so the cut has to happen in numberFailure.
  const std::string huge(10 << 20, 'x');
  EXPECT_LT(numberFailure(huge, NumError::Syntax).message.size(), 100u);
}

}  // namespace
}  // namespace qorva::common
