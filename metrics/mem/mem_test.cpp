/*
 * Feeds literal texts to parseMeminfo and checks both the figures and the failures, then runs
 * VirtualMemory on files under a chosen HOST_PROC directory. The tables reach both ways of reading
 * a value: the single pass for the kernel's form and the general rule that takes over when that
 * pass declines. Further tests compare the two readings with each other, go through the key table
 * name by name, and try a captured file and very large input.
 */
#include "metrics/mem/mem.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>

#include "testing/testing.h"

namespace qorva::mem {
namespace {

using qorva::testing::ScopedEnv;
using qorva::testing::TempDir;

struct Want {
  std::uint64_t total, used;
  double usedPercent;
  // Here cached already includes sreclaimable: lines of 100 kB each for Cached and SReclaimable
  // give 200 KiB and 100 KiB.
  std::uint64_t free, buffers, cached, sreclaimable;
};

// Failures are reported at the lines in this helper, so the caller's SCOPED_TRACE is what tells
// which row they belong to.
void expectStat(const VirtualMemoryStat& got, const Want& want) {
  EXPECT_EQ(got.Total, want.total);
  EXPECT_EQ(got.Used, want.used);
  // An exact comparison works because the tables use ratios that come out whole, such as 50, 75
  // and 100.
  EXPECT_EQ(got.UsedPercent, want.usedPercent);
  EXPECT_EQ(got.Free, want.free);
  EXPECT_EQ(got.Buffers, want.buffers);
  EXPECT_EQ(got.Cached, want.cached);
  EXPECT_EQ(got.Sreclaimable, want.sreclaimable);
}

constexpr std::uint64_t KiB = 1024;

TEST(ParseMeminfo, Figures) {
  struct Case {
    const char* name;
    std::string text;
    Want want;
  };
  // Scaling follows the key and not the text, so MemFree without a unit is still shifted by ten
  // bits. 18014398509481983 kB is 2^54 - 1, which becomes 2^64 - 1024 bytes; two of these wrap to
  // 2^64 - 2048 in Cached, but the 128-bit sum stays above Total and Used is 0. MaxTotal shares
  // its length and first byte with MemTotal, so only the full comparison in findKey rejects it.
  const Case cases[] = {
      {"total in bytes",
       "MemTotal:       16303932 kB\n",
       {16695226368, 16695226368, 100, 0, 0, 0, 0}},
      {"half used",
       "MemTotal: 1000 kB\nMemFree: 250 kB\nBuffers: 50 kB\nCached: 100 kB\nSReclaimable: 100 kB\n",
       {1000 * KiB, 500 * KiB, 50, 250 * KiB, 50 * KiB, 200 * KiB, 100 * KiB}},
      {"empty text", "", {0, 0, 0, 0, 0, 0, 0}},
      {"no MemTotal", "MemFree: 5 kB\n", {0, 0, 0, 5 * KiB, 0, 0, 0}},
      {"free exceeds total",
       "MemTotal: 100 kB\nMemFree: 200 kB\n",
       {100 * KiB, 0, 0, 200 * KiB, 0, 0, 0}},
      {"caches exceed total",
       "MemTotal: 100 kB\nMemFree: 40 kB\nBuffers: 20 kB\nCached: 30 kB\nSReclaimable: 20 kB\n",
       {100 * KiB, 0, 0, 40 * KiB, 20 * KiB, 50 * KiB, 20 * KiB}},
      {"caches equal total",
       "MemTotal: 100 kB\nMemFree: 40 kB\nCached: 60 kB\n",
       {100 * KiB, 0, 0, 40 * KiB, 0, 60 * KiB, 0}},
      {"sums past 2^64 count as exceeding",
       "MemTotal: 100 kB\nCached: 18014398509481983 kB\nSReclaimable: 18014398509481983 kB\n",
       {100 * KiB, 0, 0, 0, 0, 0xFFFFFFFFFFFFF800, 0xFFFFFFFFFFFFFC00}},
      {"kB shift wraps",
       "MemTotal: 18446744073709551615 kB\n",
       {0xFFFFFFFFFFFFFC00, 0xFFFFFFFFFFFFFC00, 100, 0, 0, 0, 0}},
      {"unit removed twice",
       "MemTotal: 200 kB\nCached: 100 kB kB\n",
       {200 * KiB, 100 * KiB, 50, 0, 0, 100 * KiB, 0}},
      {"later value replaces earlier",
       "MemTotal: 1 kB\nMemTotal: 4 kB\nMemFree: 1 kB\n",
       {4 * KiB, 3 * KiB, 75, 1 * KiB, 0, 0, 0}},
      {"hugepage counts without unit",
       "HugePages_Total:       0\nHugePages_Free: 7\nMemTotal: 4 kB\n",
       {4 * KiB, 4 * KiB, 100, 0, 0, 0, 0}},
      {"unknown key ignored, whatever its value",
       "Mlocked: abc kB\nMemTotal: 4 kB\n",
       {4 * KiB, 4 * KiB, 100, 0, 0, 0, 0}},
      {"keys are case-sensitive",
       "memtotal: x\nMEMFREE: y\nMemTotal: 4 kB\n",
       {4 * KiB, 4 * KiB, 100, 0, 0, 0, 0}},
      {"two colons skipped",
       "MemTotal: 4 kB\nMemFree: 1: kB\nDirty::x\n",
       {4 * KiB, 4 * KiB, 100, 0, 0, 0, 0}},
      {"no colon skipped", "MemFree 9 kB\nMemTotal: 4 kB\n", {4 * KiB, 4 * KiB, 100, 0, 0, 0, 0}},
      {"spaces around key, tab and CR around value",
       "  MemTotal \t:\t8 kB\r\nMemFree:2 kB\n",
       {8 * KiB, 6 * KiB, 75, 2 * KiB, 0, 0, 0}},
      {"unicode space trimmed",
       "MemTotal:\xC2\xA0"
       "8 kB\xE3\x80\x80\n",
       {8 * KiB, 8 * KiB, 100, 0, 0, 0, 0}},
      {"last line without newline",
       "MemTotal: 8 kB\nMemFree: 4 kB",
       {8 * KiB, 4 * KiB, 50, 4 * KiB, 0, 0, 0}},
      {"19 digits",
       "MemFree: 9999999999999999999 kB\n",
       {0, 0, 0, 9999999999999999999u << 10, 0, 0, 0}},
      {"20 digits, the largest value",
       "MemFree: 18446744073709551615\n",
       {0, 0, 0, 0xFFFFFFFFFFFFFC00, 0, 0, 0}},
      {"long blank runs",
       "MemTotal:" + std::string(29, ' ') + "8 kB\nMemFree:" + std::string(8, ' ') + "2 kB\n",
       {8 * KiB, 6 * KiB, 75, 2 * KiB, 0, 0, 0}},
      {"a name that hashes like a key is none",
       "MaxTotal: 9 kB\nMemTotal: 4 kB\n",
       {4 * KiB, 4 * KiB, 100, 0, 0, 0, 0}},
      {"names shorter or longer than every key",
       "Mem: x\nHugePages_Totals: x\nMemTotal: 4 kB\n",
       {4 * KiB, 4 * KiB, 100, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<VirtualMemoryStat> got = parseMeminfo(c.text);
    // ASSERT leaves the whole test, so rows after a failing one are not tried.
    ASSERT_TRUE(got.ok()) << got.failure.message;
    expectStat(got.value, c.want);
  }
}

TEST(ParseMeminfo, BadValuesFailTheReading) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // empty: not checked
  };
  // A unit is removed only together with its leading blank: "100kB" keeps its letters, and "5  kB"
  // is left with a stray blank, so both are syntax errors. 2^64 is the first number too large for
  // 64 bits and gives the range error instead. The binary row states its length, 17, because the
  // text holds a zero byte.
  const Case cases[] = {
      {"letters under an unused key", "MemTotal: 8 kB\nDirty: abc kB\n",
       "parsing \"abc kB\": invalid syntax"},
      {"unit without blank", "Cached: 100kB\n", "parsing \"100kB\": invalid syntax"},
      {"empty value", "MemTotal:\n", ""},
      {"unit only", "MemTotal: kB\n", ""},
      {"sign", "MemTotal: +5 kB\n", ""},
      {"negative", "MemFree: -5 kB\n", ""},
      {"second word", "MemTotal: 5 6 kB\n", ""},
      {"other unit", "MemTotal: 5 MB\n", ""},
      {"two blanks before unit", "MemTotal: 5  kB\n", ""},
      {"decimal point", "MemTotal: 5.0 kB\n", ""},
      {"2^64", "HugePages_Total: 18446744073709551616\n",
       "parsing \"18446744073709551616\": value out of range"},
      {"binary", std::string("MemTotal: \x01\xfe\0 kB\n", 17), ""},
      {"shortest key", "Slab: x\n", "parsing \"x\": invalid syntax"},
      {"longest key", "HugePages_Total: x\n", "parsing \"x\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<VirtualMemoryStat> got = parseMeminfo(c.text);
    ASSERT_FALSE(got.ok());
    // The first row reads a good MemTotal before the bad line, yet Total must be 0: parseMeminfo
    // fills result.value only after the last line, so a failure carries no partial figures.
    expectStat(got.value, {0, 0, 0, 0, 0, 0, 0});
    if (!c.message.empty()) {
      EXPECT_EQ(got.failure.message, c.message);
    }
  }
  // Lines after a bad one are not looked at.
  EXPECT_FALSE(parseMeminfo("Dirty: x\nMemTotal: 8 kB\n").ok());
}

// A value in the kernel's form (blanks, digits, " kB") is read in one pass;
// any other form by the general rule. A trailing tab, which the general rule
// trims, sends the same value there: both readings agree, values and
// failures alike.
TEST(ParseMeminfo, KernelFormReadsAsTheGeneralRuleReadsIt) {
  // The row of leading zeros has more than 19 digits but a small value, so it must read as 42 and
  // not as an overflow. The two numbers around 2^64 mark the last one accepted and the first
  // refused.
  const std::string values[] = {"0 kB",
                                "16384 kB",
                                "   1 kB",
                                "7",
                                "0000000000000000000000042 kB",
                                "1234567890123456789 kB",
                                "18014398509481983 kB",
                                "18446744073709551615",
                                "18446744073709551616",
                                "99999999999999999999 kB",
                                "12 kB kB",
                                "1 2 kB",
                                "-1 kB",
                                "kB",
                                ""};
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    const Result<VirtualMemoryStat> a = parseMeminfo("MemTotal:  " + v + "\nMemFree: 1 kB\n");
    const Result<VirtualMemoryStat> b = parseMeminfo("MemTotal:  " + v + "\t\nMemFree: 1 kB\n");
    // When both readings fail, both records are default, so only the messages can show a
    // difference.
    EXPECT_EQ(a.failure.message, b.failure.message);
    EXPECT_EQ(a.value.Total, b.value.Total);
    EXPECT_EQ(a.value.Used, b.value.Used);
  }
}

TEST(ParseMeminfo, EveryKnownKeyIsChecked) {
  // These names repeat kKeys by hand, in another order. A key added to that table goes unchecked
  // here until it is added to this list too.
  const char* const keys[] = {
      "Active",       "Active(anon)",   "Active(file)",   "AnonHugePages",  "Buffers",
      "Cached",       "CommitLimit",    "Committed_AS",   "Dirty",          "HighFree",
      "HighTotal",    "HugePages_Free", "HugePages_Rsvd", "HugePages_Surp", "HugePages_Total",
      "Hugepagesize", "Inactive",       "Inactive(anon)", "Inactive(file)", "LowFree",
      "LowTotal",     "Mapped",         "MemAvailable",   "MemFree",        "MemTotal",
      "PageTables",   "SReclaimable",   "SUnreclaim",     "Shmem",          "Slab",
      "SwapCached",   "SwapFree",       "SwapTotal",      "Unevictable",    "VmallocChunk",
      "VmallocTotal", "VmallocUsed",    "Writeback",      "WritebackTmp",
  };
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    // The value x can fail only under a recognised key, since values of unknown keys are skipped
    // unread. The same name with one letter more must therefore pass, which shows that the match
    // is exact.
    EXPECT_FALSE(parseMeminfo(std::string(key) + ": x\n").ok());
    EXPECT_TRUE(parseMeminfo(std::string(key) + "x: x\n").ok());
  }
}

TEST(ParseMeminfo, RealCapture) {
  const std::string text = qorva::testing::slurp(QORVA_MEM_TESTDATA "/meminfo");
  const Result<VirtualMemoryStat> got = parseMeminfo(text);
  ASSERT_TRUE(got.ok()) << got.failure.message;
  const VirtualMemoryStat& m = got.value;
  EXPECT_GT(m.Total, 0u);
  EXPECT_EQ(m.Total % 1024, 0u);
  // Cached contains Sreclaimable, so the subtraction undoes that before it is added back as its
  // own term. The equation holds only while the parts stay within Total; past that, Used would be
  // forced to 0.
  EXPECT_EQ(m.Cached - m.Sreclaimable + m.Free + m.Buffers + m.Sreclaimable + m.Used, m.Total);
  EXPECT_GT(m.UsedPercent, 0);
  EXPECT_LT(m.UsedPercent, 100);
}

TEST(ParseMeminfo, HugeAndManyLines) {
  // Ten mebibytes of digits do no harm under a key that is not in the table, while the same length
  // under Dirty below must fail. MemFree comes last, so Used is 8 - 2 = 6 KiB only if the parser
  // gets through all the lines between.
  std::string text = "MemTotal: 8 kB\nDirectMap4k: " + std::string(10 << 20, '1') + "\n";
  for (int i = 0; i < 100000; ++i) text += "Foo" + std::to_string(i) + ": 1 kB\n";
  text += "MemFree: 2 kB\n";
  EXPECT_EQ(parseMeminfo(text).value.Used, 6 * KiB);
  EXPECT_FALSE(parseMeminfo("Dirty: " + std::string(10 << 20, '7') + " kB\n").ok());
}

TEST(VirtualMemory, FromProcRoot) {
  struct Case {
    const char* name;
    std::optional<std::string> meminfo;  // nullopt: no file
    bool dir;
    bool ok;
    std::uint64_t total;
  };
  // VirtualMemory does not look at the read failure and parses whatever text it has, so a missing
  // file and a directory both count as empty text and succeed with zeros. Only a bad value makes
  // it fail.
  const Case cases[] = {
      {"file", "MemTotal: 8 kB\nMemFree: 2 kB\n", false, true, 8 * KiB},
      {"missing file is all zero", std::nullopt, false, true, 0},
      {"directory in its place", std::nullopt, true, true, 0},
      {"bad value", "MemTotal: x\n", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.meminfo) dir.write("meminfo", *c.meminfo);
    if (c.dir) ::mkdir((dir / "meminfo").c_str(), 0755);
    ScopedEnv env("HOST_PROC", dir.path() + "/");
    const Result<VirtualMemoryStat> got = VirtualMemory();
    EXPECT_EQ(got.ok(), c.ok);
    EXPECT_EQ(got.value.Total, c.total);
  }
  ScopedEnv none("HOST_PROC", "/nonexistent/qorva");
  EXPECT_TRUE(VirtualMemory().ok());
  ScopedEnv real("HOST_PROC", std::nullopt);
  // A total above zero has to come from the machine's own meminfo, so this step needs a readable
  // one.
  EXPECT_GT(VirtualMemory().value.Total, 0u);
}

}  // namespace
}  // namespace qorva::mem
