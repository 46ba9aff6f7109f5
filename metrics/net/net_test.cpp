/*
 * Checks the net/dev reader at three levels: parsing text in memory, folding records into one
 * total, and reading files below a proc root. The table tests state their results as Want records
 * and hand them to expectStats, which compares count, order, names and all ten counters. Parser
 * cases build their text from the shared header and counter row. File cases write into a temporary
 * directory and either point HOST_PROC at it or pass the path straight to
 * IOCountersByFileWithContext.
 */
#include "metrics/net/net.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>

#include "metrics/common/proc.h"
#include "testing/testing.h"

namespace qorva::net {
namespace {

using qorva::testing::ScopedEnv;
using qorva::testing::TempDir;
using namespace std::string_view_literals;

// Exactly two lines, because the parser drops the first two lines whatever they hold. A third line
// here would be read as an interface line.
const std::string kHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop "
    "fifo colls carrier compressed\n";

// Each value equals its 1-based column, so a counter taken from the wrong column shows up as a
// wrong number.
const std::string kCounters = "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16";

// Name, BytesRecv, BytesSent, PacketsRecv, PacketsSent, Errin, Errout,
// Dropin, Dropout, Fifoin, Fifoout.
struct Want {
  std::string name;
  // Bytes and packets stand receive first here but sent first in IOCountersStat, so positional
  // initialisers of the two types are not interchangeable.
  std::uint64_t bytesRecv, bytesSent, packetsRecv, packetsSent, errin, errout, dropin, dropout,
      fifoin, fifoout;
};

// Columns 1 to 5 are the receive bytes, packets, errs, drop and fifo, and columns 9 to 13 the same
// for transmit. Columns 6 to 8 and 14 to 16 never reach a record.
const Want kOneToSixteen = {"eth0", 1, 9, 2, 10, 3, 11, 4, 12, 5, 13};

void expectStats(const std::vector<IOCountersStat>& got, const std::vector<Want>& want) {
  // Guards the indexing of `want` below. A failed ASSERT leaves only this helper, so the calling
  // test goes on with its next case.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].Name, want[i].name);
    EXPECT_EQ(got[i].BytesRecv, want[i].bytesRecv);
    EXPECT_EQ(got[i].BytesSent, want[i].bytesSent);
    EXPECT_EQ(got[i].PacketsRecv, want[i].packetsRecv);
    EXPECT_EQ(got[i].PacketsSent, want[i].packetsSent);
    EXPECT_EQ(got[i].Errin, want[i].errin);
    EXPECT_EQ(got[i].Errout, want[i].errout);
    EXPECT_EQ(got[i].Dropin, want[i].dropin);
    EXPECT_EQ(got[i].Dropout, want[i].dropout);
    EXPECT_EQ(got[i].Fifoin, want[i].fifoin);
    EXPECT_EQ(got[i].Fifoout, want[i].fifoout);
  }
}

// For cases where the other eight counters must come out as 0.
Want bytes(std::string name, std::uint64_t recv, std::uint64_t sent) {
  return {std::move(name), recv, sent, 0, 0, 0, 0, 0, 0, 0, 0};
}

TEST(ParseNetDev, InterfaceLines) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Want> want;
  };
  // Thirteen fields are enough because column 13, transmit fifo, is the last one read. In the
  // limits case the ninth field 007 is decimal 7 and lands in BytesSent. In the header case eth9
  // and eth8 are lost although they are well formed, and eth0 is read without a final newline.
  const Case cases[] = {
      {"indented name, sixteen counters", kHeader + "  eth0: " + kCounters + "\n", {kOneToSixteen}},
      {"no space after the colon", kHeader + "eth0:" + kCounters + "\n", {kOneToSixteen}},
      {"split at the last colon",
       kHeader + "eth0:1: " + kCounters + "\n",
       {{"eth0:1", 1, 9, 2, 10, 3, 11, 4, 12, 5, 13}}},
      {"exactly 13 fields", kHeader + "eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13\n", {kOneToSixteen}},
      {"unread fields need not be numbers",
       kHeader + "eth0: 1 2 3 4 5 x -1 0.5 9 10 11 12 13 ? ! y z\n",
       {kOneToSixteen}},
      {"limits and leading zeros",
       kHeader + "e: 18446744073709551615 0 0 0 0 0 0 0 007 0 0 0 0\n",
       {bytes("e", UINT64_MAX, 7)}},
      {"tabs, CR and unicode spaces",
       kHeader + "\teth0\xC2\xA0:\t1 2 3 4 5 6 7 8\xE3\x80\x80"
                 "9 10 11 12 13\r\n",
       {kOneToSixteen}},
      {"headers never parsed",
       "eth9: " + kCounters + "\neth8: " + kCounters + "\neth0: " + kCounters,
       {kOneToSixteen}},
      {"blank, colon-less and nameless lines skipped",
       kHeader + "\n   \nno colon here\n   : " + kCounters + "\n\xC2\xA0: x\neth0: " + kCounters +
           "\n",
       {kOneToSixteen}},
      {"file order and duplicates kept",
       kHeader + "lo: " + kCounters + "\neth0: " + kCounters + "\nlo: " + kCounters + "\n",
       {{"lo", 1, 9, 2, 10, 3, 11, 4, 12, 5, 13},
        kOneToSixteen,
        {"lo", 1, 9, 2, 10, 3, 11, 4, 12, 5, 13}}},
      {"empty text", "", {}},
      {"one line", "eth0: " + kCounters, {}},
      {"headers only", kHeader, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parseNetDev(c.text);
    EXPECT_FALSE(got.failure) << got.failure.message;
    expectStats(got.value, c.want);
  }
}

// A bad line must end the parse with a failure while the records read before it stay in the value.
TEST(ParseNetDev, BadLinesStopTheReading) {
  struct Case {
    const char* name;
    std::string badLine;
    std::string message;  // empty: not checked
  };
  const Case cases[] = {
      {"12 fields", "eth1: 1 2 3 4 5 6 7 8 9 10 11 12",
       "net/dev line 4: 12 fields after the colon, 13 needed"},
      {"nothing after the colon", "eth1:", ""},
      {"sign", "eth1: +1 2 3 4 5 6 7 8 9 10 11 12 13", "parsing \"+1\": invalid syntax"},
      {"minus", "eth1: 1 2 3 4 5 6 7 8 -9 10 11 12 13", ""},
      {"decimal point", "eth1: 1 2.0 3 4 5 6 7 8 9 10 11 12 13", ""},
      {"base prefix", "eth1: 1 2 0x3 4 5 6 7 8 9 10 11 12 13", ""},
      {"digit separator", "eth1: 1 2 3 4_0 5 6 7 8 9 10 11 12 13", ""},
      {"letter in fifo", "eth1: 1 2 3 4 5a 6 7 8 9 10 11 12 13", ""},
      {"letter in transmit fifo", "eth1: 1 2 3 4 5 6 7 8 9 10 11 12 1x", ""},
      {"one above the limit", "eth1: 18446744073709551616 2 3 4 5 6 7 8 9 10 11 12 13",
       "parsing \"18446744073709551616\": value out of range"},
      {"binary bytes", std::string("eth1: 1 \x01\xff\0 3 4 5 6 7 8 9 10 11 12 13"sv), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The valid lo line after the bad one shows that parsing stops there: if the bad line were
    // merely skipped, lo would appear as a second record.
    const std::string text =
        kHeader + "  eth0: " + kCounters + "\n" + c.badLine + "\nlo: " + kCounters + "\n";
    const auto got = parseNetDev(text);
    ASSERT_TRUE(got.failure);
    if (!c.message.empty()) {
      EXPECT_EQ(got.failure.message, c.message);
    }
    expectStats(got.value, {kOneToSixteen});
  }
}

TEST(ParseNetDev, RealCapture) {
  // QORVA_NET_TESTDATA has to be a string literal, since it is joined to "/dev" by literal
  // concatenation.
  const auto got = parseNetDev(qorva::testing::slurp(QORVA_NET_TESTDATA "/dev"));
  ASSERT_FALSE(got.failure) << got.failure.message;
  ASSERT_EQ(got.value.size(), 4u);
  EXPECT_EQ(got.value[0].Name, "lo");
  EXPECT_EQ(got.value[0].BytesRecv, 3267u);
  EXPECT_EQ(got.value[0].PacketsSent, 29u);
  EXPECT_EQ(got.value[3].Name, "eth0");
  EXPECT_EQ(got.value[3].BytesRecv, 32707771u);
  EXPECT_EQ(got.value[3].BytesSent, 137651u);
  const auto all = getIOCountersAll(got.value);
  // The sum over four interfaces equals lo plus eth0, so the two records between them must add no
  // received bytes.
  EXPECT_EQ(all[0].BytesRecv, 3267u + 32707771u);
  EXPECT_EQ(all[0].PacketsRecv, 29u + 1683u);
}

TEST(GetIOCountersAll, Sums) {
  struct Case {
    const char* name;
    std::vector<IOCountersStat> nics;
    Want want;
  };
  // Positional order is that of IOCountersStat: 70, 50 for eth0 means 70 bytes sent and 50
  // received.
  IOCountersStat lo{"lo", 100, 100, 1, 2, 3, 4, 5, 6, 7, 8};
  IOCountersStat eth0{"eth0", 70, 50, 1, 1, 1, 1, 1, 1, 9, 9};
  IOCountersStat max{"a", UINT64_MAX, UINT64_MAX, 0, 0, 0, 0, 0, 0, 0, 0};
  IOCountersStat two{"b", 2, 3, 0, 0, 0, 0, 0, 0, 0, 0};
  // Received bytes of lo and eth0 add to 100 + 50 = 150, sent bytes to 100 + 70 = 170. The wrap
  // case is modulo 2^64: the maximum plus 3 received gives 2, plus 2 sent gives 1. An empty input
  // still yields one "all" record.
  const Case cases[] = {
      {"none", {}, bytes("all", 0, 0)},
      {"fifo never summed", {lo, eth0}, {"all", 150, 170, 3, 2, 4, 5, 6, 7, 0, 0}},
      {"wraps", {max, two}, bytes("all", 2, 1)},
      {"duplicates both count", {eth0, eth0}, {"all", 100, 140, 2, 2, 2, 2, 2, 2, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectStats(getIOCountersAll(c.nics), {c.want});
  }
}

TEST(IOCounters, FromProcRoot) {
  struct Case {
    const char* name;
    std::optional<std::string> dev;  // nullopt: no file
    // Puts a directory where the file belongs; used only in a case with no `dev` text.
    bool dir;
    bool pernic;
    bool fails;
    std::vector<Want> want;
  };
  const std::string two =
      kHeader + "lo: 100 0 0 0 0 0 0 0 100 0 0 0 0\neth0: 50 0 0 0 0 0 0 0 70 0 0 0 0\n";
  // The eth1 line has two fields where 13 are needed, so the reading fails after eth0.
  const std::string bad = kHeader + "  eth0: " + kCounters + "\neth1: 1 x\n";
  // A failure overrides the aggregate request: the bad-line case asks for "all" but gets the eth0
  // record. A missing file is a failure with no records, while a directory behaves like an empty
  // file and gives a zero total.
  const Case cases[] = {
      {"aggregate", two, false, false, false, {bytes("all", 150, 170)}},
      {"per interface", two, false, true, false, {bytes("lo", 100, 100), bytes("eth0", 50, 70)}},
      {"headers only", kHeader, false, false, false, {bytes("all", 0, 0)}},
      {"empty file per interface", "", false, true, false, {}},
      {"bad line keeps the lines before it", bad, false, false, true, {kOneToSixteen}},
      {"missing file", std::nullopt, false, false, true, {}},
      {"directory in its place", std::nullopt, true, false, false, {bytes("all", 0, 0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.dev) dir.write("net/dev", *c.dev);
    if (c.dir) {
      ::mkdir((dir / "net").c_str(), 0755);
      ::mkdir((dir / "net/dev").c_str(), 0755);
    }
    // Declared after the TempDir, so it is destroyed first, before the directory it names.
    ScopedEnv env("HOST_PROC", dir.path());
    const auto got = IOCounters(c.pernic);
    EXPECT_EQ(static_cast<bool>(got.failure), c.fails) << got.failure.message;
    expectStats(got.value, c.want);
  }
}

TEST(IOCounters, NonexistentRootAndRealFile) {
  {
    // The inner block ends this setting before the next ScopedEnv for the same variable is made.
    ScopedEnv env("HOST_PROC", "/nonexistent/qorva");
    const auto got = IOCounters(false);
    EXPECT_TRUE(got.failure);
    EXPECT_TRUE(got.value.empty());
  }
  ScopedEnv env("HOST_PROC", std::nullopt);
  const auto got = IOCounters(false);
  // This half reads the running machine's own counters, so only the record count and the name can
  // be checked, not the numbers.
  ASSERT_FALSE(got.failure) << got.failure.message;
  ASSERT_EQ(got.value.size(), 1u);
  EXPECT_EQ(got.value[0].Name, "all");
}

TEST(IOCounters, ManyInterfacesAndLongLines) {
  TempDir dir;
  std::string text = kHeader;
  // Each line adds 1 byte received and 2 sent, so the totals are the line count and twice the line
  // count.
  for (int i = 0; i < 100000; ++i)
    text += "veth" + std::to_string(i) + ": 1 0 0 0 0 0 0 0 2 0 0 0 0\n";
  const std::string many = dir.write("many", text);
  const auto all = IOCountersByFileWithContext(false, many);
  ASSERT_FALSE(all.failure);
  expectStats(all.value, {bytes("all", 100000, 200000)});

  // Past the reader's cap the file ends as at a read error: the whole lines
  // before it count, without a failure.
  std::string past = text;
  while (past.size() <= common::kMaxProcText) past += text.substr(kHeader.size());
  // Length of the whole lines within the cap: one past the last newline in the first kMaxProcText
  // bytes. A line cut by the cap is left out.
  const std::size_t kept = past.substr(0, common::kMaxProcText).rfind('\n') + 1;
  // Counts newlines in the kept part, less the two of the header, which leaves one per interface.
  const auto nics = static_cast<std::uint64_t>(
      std::count(past.begin(), past.begin() + static_cast<std::ptrdiff_t>(kept), '\n') - 2);
  const auto capped = IOCountersByFileWithContext(false, dir.write("past", past));
  ASSERT_FALSE(capped.failure);
  expectStats(capped.value, {bytes("all", nics, 2 * nics)});

  // Half the cap for the name and a quarter for the digits below keep both lines inside the cap,
  // so the failure comes from the number and not from a cut file.
  const std::string longName = std::string(common::kMaxProcText / 2, 'n');
  const std::string longFile =
      dir.write("long", kHeader + longName + ": 1 0 0 0 0 0 0 0 2 0 0 0 0\n" +
                            "eth0: 1 2 3 4 5 6 7 8 9 10 11 12 " +
                            std::string(common::kMaxProcText / 4, '7') + "\n");
  // The 13th field of eth0 is a run of sevens far beyond 64 bits, so that line fails and only the
  // long-named record remains, its name at full length.
  const auto got = IOCountersByFileWithContext(true, longFile);
  ASSERT_TRUE(got.failure);
  ASSERT_EQ(got.value.size(), 1u);
  EXPECT_EQ(got.value[0].Name.size(), longName.size());
}

}  // namespace
}  // namespace qorva::net
