/*
 * Follows the CPU busy percentage from one stat line to the final figure: parsing accepted and
 * refused lines, comparing pairs of samples, then reading a stat file under a directory named by
 * HOST_PROC. Expected counters are written in ticks and divided by 100 before comparison, as
 * parseStatLine does. In the Percent test the sleep callable swaps the stat file between the two
 * readings, so the test need not wait. Two of the last tests use the live system instead.
 */
#include "metrics/cpu/cpu.h"

#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "testing/testing.h"

namespace qorva::cpu {
namespace {

using qorva::testing::ScopedEnv;
using qorva::testing::TempDir;
using namespace std::chrono_literals;
using namespace std::string_view_literals;

// Members follow the order of the kernel's line (user nice system idle), not that of TimesStat, so
// that a row of expected values reads straight against its input.
struct Ticks {
  double user, nice, system, idle, iowait, irq, softirq, steal, guest, guestNice;
};

// Comparing by name catches a counter stored in the wrong member. EXPECT_DOUBLE_EQ allows a few
// units in the last place, and a mismatch does not stop the remaining checks.
void expectTicks(const TimesStat& t, const Ticks& want) {
  EXPECT_DOUBLE_EQ(t.User, want.user / 100);
  EXPECT_DOUBLE_EQ(t.Nice, want.nice / 100);
  EXPECT_DOUBLE_EQ(t.System, want.system / 100);
  EXPECT_DOUBLE_EQ(t.Idle, want.idle / 100);
  EXPECT_DOUBLE_EQ(t.Iowait, want.iowait / 100);
  EXPECT_DOUBLE_EQ(t.Irq, want.irq / 100);
  EXPECT_DOUBLE_EQ(t.Softirq, want.softirq / 100);
  EXPECT_DOUBLE_EQ(t.Steal, want.steal / 100);
  EXPECT_DOUBLE_EQ(t.Guest, want.guest / 100);
  EXPECT_DOUBLE_EQ(t.GuestNice, want.guestNice / 100);
}

TEST(ParseStatLine, Accepted) {
  struct Case {
    const char* name;
    std::string line;
    std::string cpu;
    Ticks want;
  };
  // The name and seven counters are the least that is accepted; counters absent from the line keep
  // their default 0. Parsing stops after eleven fields, so "junk" is never judged. The first
  // 20-digit counter is 2^64 - 1 and fits 64 bits; the second does not, so it goes through
  // parseFloat and rounds to 1e20. "0X1p4" is 1 * 2^4 = 16.
  const Case cases[] = {
      {"kernel line, 11 fields",
       "cpu  10456 0 6620 73961 346 0 179 0 0 0",
       "cpu-total",
       {10456, 0, 6620, 73961, 346, 0, 179, 0, 0, 0}},
      {"8 fields leave steal and guest 0",
       "cpu 1 2 3 4 5 6 7",
       "cpu-total",
       {1, 2, 3, 4, 5, 6, 7, 0, 0, 0}},
      {"9 fields", "cpu 1 2 3 4 5 6 7 8", "cpu-total", {1, 2, 3, 4, 5, 6, 7, 8, 0, 0}},
      {"fields after the eleventh ignored",
       "cpu 1 2 3 4 5 6 7 8 9 10 junk x",
       "cpu-total",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"per-cpu name kept", "cpu0 1 2 3 4 5 6 7", "cpu0", {1, 2, 3, 4, 5, 6, 7, 0, 0, 0}},
      {"only the prefix is tested",
       "cpufoo 1 2 3 4 5 6 7",
       "cpufoo",
       {1, 2, 3, 4, 5, 6, 7, 0, 0, 0}},
      {"tabs, CR and unicode spaces",
       "\tcpu\xC2\xA0"
       "1 2\t3 4 5 6 7\r",
       "cpu-total",
       {1, 2, 3, 4, 5, 6, 7, 0, 0, 0}},
      {"general float syntax",
       "cpu +1 -2 1.5 1e3 0x10 0X1p4 .5",
       "cpu-total",
       {1, -2, 1.5, 1000, 16, 16, 0.5, 0, 0, 0}},
      {"leading zeros", "cpu 007 0 0 0 0 0 0", "cpu-total", {7, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"20 digits, within 64 bits and past them",
       "cpu 18446744073709551615 99999999999999999999 0 0 0 0 0",
       "cpu-total",
       {18446744073709551615.0, 1e20, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"digits ended by a unicode space",
       "cpu 1\xE3\x80\x80"
       "2 3 4 5 6 7\xC2\xA0",
       "cpu-total",
       {1, 2, 3, 4, 5, 6, 7, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<TimesStat> got = parseStatLine(c.line);
    ASSERT_TRUE(got.ok()) << got.failure.message;
    EXPECT_EQ(got.value.CPU, c.cpu);
    expectTicks(got.value, c.want);
  }
}

TEST(ParseStatLine, Rejected) {
  struct Case {
    const char* name;
    std::string line;
    std::string message;  // empty: any number failure
  };
  // The rows pin the order of the checks: field count, then name, then counters from left to
  // right. So "intr 1 2" and "cpu 1 x 3" both fail on the count, and with two bad counters the
  // first is quoted. parseFloat accepts NaN and infinity; parseCounter then turns them into a
  // Range error.
  const Case cases[] = {
      {"empty", "", "stat does not contain cpu info"},
      {"7 fields", "cpu 1 2 3 4 5 6", "stat does not contain cpu info"},
      {"not a cpu line", "intr 1 2 3 4 5 6 7", "not contain cpu"},
      {"too few fields before the name check", "intr 1 2", "stat does not contain cpu info"},
      {"upper case name", "CPU 1 2 3 4 5 6 7", "not contain cpu"},
      {"counter with trailing letter", "cpu 12a 0 0 0 0 0 0", "parsing \"12a\": invalid syntax"},
      {"too few fields, one of them bad", "cpu 1 x 3", "stat does not contain cpu info"},
      {"the first bad counter is named", "cpu 1 x 3 y 5 6 7", "parsing \"x\": invalid syntax"},
      {"bad softirq", "cpu 1 2 3 4 5 6 x", ""},
      {"bad steal discards the rest", "cpu 1 2 3 4 5 6 7 x", ""},
      {"bad guest_nice", "cpu 1 2 3 4 5 6 7 8 9 -", ""},
      {"comma decimal", "cpu 1,5 2 3 4 5 6 7", ""},
      {"NaN counter", "cpu 1 2 3 NaN 5 6 7", "parsing \"NaN\": value out of range"},
      {"infinite counter", "cpu 1 2 3 4 5 6 7 -Infinity", ""},
      {"overflowing counter", "cpu 1e999 2 3 4 5 6 7", ""},
      {"nan steal", "cpu 1 2 3 4 5 6 7 nan", ""},
      {"binary bytes", std::string("cpu \x01\xff\0 2 3 4 5 6 7"sv), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<TimesStat> got = parseStatLine(c.line);
    ASSERT_FALSE(got.ok());
    if (!c.message.empty()) {
      EXPECT_EQ(got.failure.message, c.message);
    }
  }
}

// A counter in the kernel's form (plain digits) is read in the pass that
// finds its field; any other form goes through the general number reader.
// Each value read both ways, ".0" sending it to the second, agrees.
TEST(ParseStatLine, PlainCountersReadAsTheGeneralReaderReadsThem) {
  // 2^53 + 1 lies halfway between two doubles and must round the same way by both routes. The last
  // two values do not fit 64 bits, so even their plain form ends up in the general reader.
  const std::string values[] = {"0",
                                "7",
                                "0000000000000000000000042",
                                "123456789",
                                "9007199254740993",  // 2^53 + 1: rounds
                                "1234567890123456789",
                                "9999999999999999999",
                                "18446744073709551615",
                                "18446744073709551616",
                                "99999999999999999999999"};
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    std::string plain = "cpu", general = "cpu";
    // Ten counters fill every target from User to GuestNice, so the Total comparison below covers
    // those in between.
    for (int i = 0; i < 10; ++i) {
      plain += " " + v;
      general += " " + v + ".0";
    }
    const Result<TimesStat> a = parseStatLine(plain), b = parseStatLine(general);
    ASSERT_FALSE(a.failure) << a.failure.message;
    ASSERT_FALSE(b.failure) << b.failure.message;
    // Exact equality, not EXPECT_DOUBLE_EQ: both routes must produce the very same double.
    EXPECT_EQ(a.value.User, b.value.User);
    EXPECT_EQ(a.value.GuestNice, b.value.GuestNice);
    EXPECT_EQ(a.value.Total(), b.value.Total());
  }
}

TEST(ParseStatLine, HugeLine) {
  std::string line =
      "cpu 1 2 3 4 5 6 7 8 9 10 " + std::string(10 << 20, '8');  // ignored 12th field
  EXPECT_TRUE(parseStatLine(line).ok());
  // Ten million ones far exceed the largest double, about 1.8e308, so the counter reads as
  // infinity and is refused. The message quotes the field, hence the size check below.
  line = "cpu " + std::string(10 << 20, '1') + " 2 3 4 5 6 7";
  const Result<TimesStat> got = parseStatLine(line);  // ten million digits: infinity
  EXPECT_FALSE(got.ok());
  EXPECT_LT(got.failure.message.size(), 200u);
}

TEST(ParseStatLine, RealCapture) {
  const std::string text = qorva::testing::slurp(QORVA_CPU_TESTDATA "/stat");
  // A newline counts as white space when fields are split, so the line is cut here; a short first
  // line could otherwise take fields from the next. Without a newline, find gives npos and substr
  // keeps the whole text.
  const Result<TimesStat> got = parseStatLine(text.substr(0, text.find('\n')));
  ASSERT_TRUE(got.ok()) << got.failure.message;
  EXPECT_EQ(got.value.CPU, "cpu-total");
  EXPECT_DOUBLE_EQ(got.value.User, 104.56);
  EXPECT_DOUBLE_EQ(got.value.Idle, 739.61);
  EXPECT_DOUBLE_EQ(got.value.Softirq, 1.79);
}

TimesStat sample(const std::string& line) {
  Result<TimesStat> t = parseStatLine(line);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and works only in void
  // functions.
  EXPECT_TRUE(t.ok()) << line;
  return t.value;
}

TEST(CalculateBusy, Table) {
  struct Case {
    const char* name;
    std::string first, second;
    double want;
  };
  // In the first row the total goes from 18 to 20 seconds and busy from 6 to 7, so 1 / 2 is 50%.
  // In the second, guest grows by 200 ticks; left in the total it would give 300 / 400, or 75%.
  // Identical samples give 0 and not 100 because calculateBusy tests busy time before the total.
  // In the last row 200 busy ticks over 100 total would be 200%, lowered to 100.
  const Case cases[] = {
      {"half busy", "cpu 400 0 200 1200 0 0 0 0 0 0", "cpu 450 0 250 1300 0 0 0 0 0 0", 50},
      {"guest taken out of the total", "cpu 400 0 200 1200 0 0 0 0 100 0",
       "cpu 450 0 250 1300 0 0 0 0 300 0", 50},
      {"guest nice taken out too", "cpu 400 0 200 1200 0 0 0 0 0 100",
       "cpu 450 0 250 1300 0 0 0 0 0 300", 50},
      {"iowait counts as idle", "cpu 100 0 0 100 100 0 0", "cpu 200 0 0 100 200 0 0", 50},
      {"identical samples", "cpu 400 0 200 1200 0 0 0", "cpu 400 0 200 1200 0 0 0", 0},
      {"busy fell", "cpu 400 0 200 1200 0 0 0", "cpu 300 0 200 1500 0 0 0", 0},
      {"busy grew, total did not", "cpu 100 0 0 1000 0 0 0", "cpu 200 0 0 900 0 0 0", 100},
      {"ratio above 100 lowered", "cpu 100 0 0 1000 0 0 0", "cpu 300 0 0 900 0 0 0", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All counters are multiples of 50 ticks, that is of half a second, which a double holds
    // exactly, so the results can be compared exactly.
    EXPECT_EQ(calculateBusy(sample(c.first), sample(c.second)), c.want);
  }
  // 400 + 200 + 1200 ticks are 18 seconds; taking off 12 idle seconds leaves 6 busy.
  const auto [tot, busy] = getAllBusy(sample("cpu 400 0 200 1200 0 0 0 0 0 0"));
  EXPECT_EQ(tot, 18);
  EXPECT_EQ(busy, 6);
}

TEST(CalculateAllBusy, Lengths) {
  const TimesStat t = sample("cpu 1 2 3 4 5 6 7");
  auto mismatch = calculateAllBusy({t}, {});
  EXPECT_EQ(mismatch.failure.message, "received two CPU counts: 1 != 0");
  EXPECT_TRUE(mismatch.value.empty());
  EXPECT_EQ(calculateAllBusy({}, {t}).failure.message, "received two CPU counts: 0 != 1");
  // Two empty lists have equal lengths, so this succeeds with no values. Percent gives the same
  // result when neither reading yields a sample.
  auto none = calculateAllBusy({}, {});
  EXPECT_TRUE(none.ok());
  EXPECT_TRUE(none.value.empty());
}

TEST(Percent, FromFixtureProcRoot) {
  struct Case {
    const char* name;
    std::optional<std::string> first, second;  // nullopt: no stat file
    std::vector<double> want;
    std::string failure;
    bool statIsDirectory = false;  // a directory stands at "stat" in both samples
  };
  // Times reads just the first line: the "cpu0" line is ignored, and a "cpu" line after "intr"
  // does not help. A reading without a sample is no failure in itself; an error arises when
  // exactly one of the two has a sample.
  const Case cases[] = {
      {"half busy",
       "cpu 400 0 200 1200 0 0 0 0 0 0\ncpu0 1 1 1 1 1 1 1\n",
       "cpu 450 0 250 1300 0 0 0 0 0 0\n",
       {50},
       ""},
      {"no stat file", std::nullopt, std::nullopt, {}, ""},
      {"empty stat files", "", "", {}, ""},
      {"unparsable first lines", "intr 1 2 3 4 5 6 7\ncpu 1 2 3 4 5 6 7\n", "cpu 1 2\n", {}, ""},
      {"file gone in the second sample",
       "cpu 1 2 3 4 5 6 7",
       std::nullopt,
       {},
       "received two CPU counts: 1 != 0"},
      {"file appears in the second sample",
       std::nullopt,
       "cpu 1 2 3 4 5 6 7",
       {},
       "received two CPU counts: 0 != 1"},
      {"directory in place of the file", std::nullopt, std::nullopt, {}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedEnv env("HOST_PROC", dir.path());
    auto place = [&](const std::optional<std::string>& content) {
      // Removing first makes nullopt mean "no file". The result is ignored because there may be
      // nothing to remove.
      std::remove((dir / "stat").c_str());
      if (content) dir.write("stat", *content);
    };
    if (c.statIsDirectory)
      ASSERT_EQ(::mkdir((dir / "stat").c_str(), 0755), 0);
    else
      place(c.first);
    std::chrono::nanoseconds slept{};
    // The callable runs between the two readings, so whatever it places is what the second one
    // sees.
    auto got = Percent(1s, [&](std::chrono::nanoseconds d) {
      slept = d;
      // std::remove also deletes an empty directory, so place must not run when the directory has
      // to stand for both readings.
      if (!c.statIsDirectory) place(c.second);
    });
    // Shows that the callable ran and got the interval unchanged, even in rows where no sample was
    // read.
    EXPECT_EQ(slept, 1s);
    EXPECT_EQ(got.value, c.want);
    EXPECT_EQ(got.failure.message, c.failure);
  }
}

TEST(Times, RealProcStat) {
  ScopedEnv env("HOST_PROC", std::nullopt);
  const std::vector<TimesStat> got = Times();
  // ASSERT, since the lines below index the first element.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].CPU, "cpu-total");
  EXPECT_GT(got[0].Total(), 0);
}

TEST(Times, NonexistentProcRoot) {
  ScopedEnv env("HOST_PROC", "/nonexistent/qorva/proc");
  // A file that cannot be opened gives an empty list, not an error.
  EXPECT_TRUE(Times().empty());
}

TEST(Sleep, WaitsAtLeastTheInterval) {
  // Taken before Sleep reads its own clock, so the measured time cannot be shorter than the wait.
  // There is no upper bound, since the scheduler may wake the thread late.
  const auto start = std::chrono::steady_clock::now();
  Sleep(30ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  Sleep(-1s);  // returns at once
  Sleep(0s);
}

}  // namespace
}  // namespace qorva::cpu
