/*
 * Runs ReportCycle against a scripted host, so no test reads the machine, uses the network or
 * waits. A test queues readings in a FakeHost, runs one or more cycles, then checks the returned
 * or sent records and the log of calls. Since byte totals carry over from one cycle to the next,
 * the order of the queued network readings decides the expected rates. The tests cover call order,
 * failed readings, rate arithmetic and timing.
 */
#include "probe/cycle.h"

#include <gtest/gtest.h>

#include <deque>

namespace qorva::probe {
namespace {

// Scripted readings: each call takes the next value of its queue (or a
// default when the queue is empty) and records what the cycle did.
class FakeHost final : public CycleHost {
 public:
  // One queue per kind of reading, consumed from the front, one entry per cycle.
  std::deque<Result<std::vector<double>>> cpu;
  std::deque<Result<mem::VirtualMemoryStat>> mem;
  std::deque<Result<disk::UsageStat>> disk;
  std::deque<Result<std::vector<net::IOCountersStat>>> net;
  std::deque<Result<std::uint64_t>> uptime;

  // All calls in one list, arguments included, so the order between different methods can be
  // checked.
  std::vector<std::string> calls;
  std::vector<ReportData> sent;
  std::vector<std::chrono::nanoseconds> sleeps;

  template <class T>
  static T next(std::deque<T>& q) {
    // Lets a test fill only the queues it cares about; the rate tests, for example, script nothing
    // but `net`.
    if (q.empty()) return T{};
    // Moved out first, because pop_front destroys the element.
    T v = std::move(q.front());
    q.pop_front();
    return v;
  }

  Result<std::vector<double>> Percent(std::chrono::nanoseconds interval) override {
    calls.push_back("Percent " + std::to_string(interval.count()));
    return next(cpu);
  }
  Result<mem::VirtualMemoryStat> VirtualMemory() override {
    calls.push_back("VirtualMemory");
    return next(mem);
  }
  Result<disk::UsageStat> Usage(const std::string& path) override {
    calls.push_back("Usage " + path);
    return next(disk);
  }
  Result<std::vector<net::IOCountersStat>> IOCounters(bool pernic) override {
    calls.push_back(pernic ? "IOCounters true" : "IOCounters false");
    return next(net);
  }
  Result<std::uint64_t> Uptime() override {
    calls.push_back("Uptime");
    return next(uptime);
  }
  void sendReport(const std::string& url, const ReportData& report) override {
    calls.push_back("sendReport " + url);
    sent.push_back(report);
  }
  // Only records the duration and returns at once, so cycles with the default four-second pause
  // take no time.
  void Sleep(std::chrono::nanoseconds d) override {
    calls.push_back("Sleep " + std::to_string(d.count()));
    sleeps.push_back(d);
  }
};

// A successful aggregate reading: one "all" record and an empty Failure. Note the order, received
// before sent.
Result<std::vector<net::IOCountersStat>> totals(std::uint64_t recv, std::uint64_t sent) {
  net::IOCountersStat all;
  all.Name = "all";
  all.BytesRecv = recv;
  all.BytesSent = sent;
  return {{all}, {}};
}

// A failed reading that may still carry records, as the real reader does when it stops at a bad
// line.
Result<std::vector<net::IOCountersStat>> netFailure(std::vector<net::IOCountersStat> partial = {}) {
  return {std::move(partial), Failure{"net/dev line 3: field 0: not an unsigned decimal number"}};
}

TEST(ReportCycle, OneCycleCallsInOrderAndFillsEveryField) {
  FakeHost h;
  h.cpu.push_back({{12.5}, {}});
  mem::VirtualMemoryStat m;
  m.UsedPercent = 50;
  h.mem.push_back({m, {}});
  disk::UsageStat d;
  d.UsedPercent = 77.77777777777779;
  h.disk.push_back({d, {}});
  h.net.push_back(totals(1000, 500));
  h.uptime.push_back({3600, {}});

  ReportCycle cycle(h, "Node-1a2b3c4d", "http://collector:8080/r");
  const ReportData r = cycle.runOnce();

  // The default timing of 1 s and 4 s appears in nanoseconds. The report goes out before the
  // pause, so a reading is not held back by it.
  const std::vector<std::string> want = {
      "Percent 1000000000", "VirtualMemory", "Usage /",
      "IOCounters false",   "Uptime",        "sendReport http://collector:8080/r",
      "Sleep 4000000000"};
  EXPECT_EQ(h.calls, want);
  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_EQ(r.NodeID, "Node-1a2b3c4d");
  EXPECT_EQ(r.CPUUsage, 12.5);
  EXPECT_EQ(r.MemUsage, 50);
  EXPECT_EQ(r.DiskUsage, 77.77777777777779);
  EXPECT_EQ(r.NetIn, 0u);  // first cycle: no previous totals
  EXPECT_EQ(r.NetOut, 0u);
  EXPECT_EQ(r.Uptime, 3600u);
  // Compares the encoded forms, which shows that the returned record and the one handed to the
  // host agree.
  EXPECT_EQ(encodeReport(h.sent[0]), encodeReport(r));
}

TEST(ReportCycle, FailedReadingsCostOnlyTheirOwnField) {
  // Each failing reading comes with a distinct non-zero value that the cycle
  // must not use; the other readings succeed with values of their own.
  enum Failing { kCpu, kMem, kDisk, kNet, kUptime };
  const struct {
    const char* name;
    Failing failing;
  } cases[] = {{"cpu", kCpu}, {"mem", kMem}, {"disk", kDisk}, {"net", kNet}, {"uptime", kUptime}};
  // Every case starts with a fresh host and cycle, so no totals leak from one case into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    mem::VirtualMemoryStat m;
    disk::UsageStat d;
    // Cycle 1 gives the previous totals (1000, 500) for the rates of cycle 2.
    h.cpu.push_back({{1}, {}});
    h.mem.push_back({m, {}});
    h.disk.push_back({d, {}});
    h.net.push_back(totals(1000, 500));
    h.uptime.push_back({1, {}});

    const Failure failure{"failed"};
    // An empty Failure marks success, so just the chosen reading fails while its value stays in
    // place.
    h.cpu.push_back({{12.5}, c.failing == kCpu ? failure : Failure{}});
    // Changed only now: push_back copied the zero value for cycle 1 already.
    m.UsedPercent = 25.5;
    h.mem.push_back({m, c.failing == kMem ? failure : Failure{}});
    d.UsedPercent = 37.5;
    h.disk.push_back({d, c.failing == kDisk ? failure : Failure{}});
    // A network reading that fails part-way keeps the records read so far.
    if (c.failing == kNet)
      h.net.push_back(netFailure(totals(6000, 3000).value));
    else
      h.net.push_back(totals(6000, 3000));
    h.uptime.push_back({3600, c.failing == kUptime ? failure : Failure{}});

    ReportCycle cycle(h, "n", "u");
    cycle.runOnce();
    cycle.runOnce();
    ASSERT_EQ(h.sent.size(), 2u);
    // The second cycle's record, the first one that can have non-zero rates.
    const ReportData& r = h.sent[1];
    EXPECT_EQ(r.NodeID, "n");
    EXPECT_EQ(r.CPUUsage, c.failing == kCpu ? 0 : 12.5);
    EXPECT_EQ(r.MemUsage, c.failing == kMem ? 0 : 25.5);
    EXPECT_EQ(r.DiskUsage, c.failing == kDisk ? 0 : 37.5);
    // (6000 - 1000) / 5 = 1000 received and (3000 - 500) / 5 = 500 sent. When the network reading
    // fails, the current totals count as 0, which is below the previous ones, so both rates are 0.
    EXPECT_EQ(r.NetIn, c.failing == kNet ? 0u : 1000u);
    EXPECT_EQ(r.NetOut, c.failing == kNet ? 0u : 500u);
    EXPECT_EQ(r.Uptime, c.failing == kUptime ? 0u : 3600u);
  }
}

struct RateCase {
  const char* name;
  // One entry per cycle, matched by index with `want`.
  std::vector<Result<std::vector<net::IOCountersStat>>> readings;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> want;  // (NetIn, NetOut) per cycle
};

// Follows the carried totals through several cycles. The first pair is 0, 0 in each case, because
// a previous received total of 0 means there is nothing to compare with.
TEST(ReportCycle, Rates) {
  net::IOCountersStat eth0;
  eth0.Name = "eth0";
  eth0.BytesRecv = 6000;
  eth0.BytesSent = 3014;
  // Sent growth of 3014 - 500 = 2514 over 5 gives 502. A previous received total of 0 silences
  // both directions, even with 8500 more bytes sent. A failed reading stores zeros, so the cycle
  // after it is 0 as well, and rates return one cycle later: (7000 - 6000) / 5 = 200. Near the
  // limit, (2^64 - 1 - 5) / 5 = 3689348814741910322.
  const RateCase cases[] = {
      {"growth divided by 5, remainder dropped",
       {totals(1000, 500), totals(6000, 3014)},
       {{0, 0}, {1000, 502}}},
      {"previous received 0: both rates 0 however much was sent",
       {totals(0, 500), totals(1000, 9000), totals(2000, 9500)},
       {{0, 0}, {0, 0}, {200, 100}}},
      {"previous sent 0: whole sent total over 5",
       {totals(1000, 0), totals(1000, 100)},
       {{0, 0}, {0, 20}}},
      {"received total went down: that direction is 0",
       {totals(1000, 500), totals(400, 1000)},
       {{0, 0}, {0, 100}}},
      {"sent total went down: that direction is 0",
       {totals(1000, 500), totals(1500, 100)},
       {{0, 0}, {100, 0}}},
      {"failed reading: 0 now and in the next cycle",
       {totals(1000, 500), netFailure(), totals(6000, 3000), totals(7000, 3500)},
       {{0, 0}, {0, 0}, {0, 0}, {200, 100}}},
      {"failure part-way: the partial record is not a total",
       {totals(1000, 500), netFailure({eth0}), totals(6000, 3000)},
       {{0, 0}, {0, 0}, {0, 0}}},
      {"empty list without failure counts as zero totals",
       {totals(1000, 500), {{}, {}}, totals(6000, 3000)},
       {{0, 0}, {0, 0}, {0, 0}}},
      {"near 2^64 without wrap",
       {totals(5, 5), totals(18446744073709551615u, 18446744073709551615u)},
       {{0, 0}, {3689348814741910322u, 3689348814741910322u}}},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    for (const auto& n : c.readings) h.net.push_back(n);
    // One cycle object serves all readings of a case, since it holds the previous totals.
    ReportCycle cycle(h, "n", "u");
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      SCOPED_TRACE(i);
      const ReportData r = cycle.runOnce();
      EXPECT_EQ(r.NetIn, c.want[i].first);
      EXPECT_EQ(r.NetOut, c.want[i].second);
    }
  }
}

// Both durations are injected as 0, and each must reach its own call: the interval goes to
// Percent, the pause to Sleep.
TEST(ReportCycle, InjectedTimingReachesReadingsAndPause) {
  FakeHost h;
  ReportCycle cycle(h, "n", "u",
                    CycleTiming{std::chrono::nanoseconds(0), std::chrono::nanoseconds(0)});
  for (int i = 0; i < 1000; ++i) cycle.runOnce();
  EXPECT_EQ(h.sent.size(), 1000u);
  // Checks every recorded pause, not just the first, so a cycle that fell back to the default
  // would show.
  for (const auto& s : h.sleeps) EXPECT_EQ(s.count(), 0);
  EXPECT_EQ(h.calls[0], "Percent 0");
}

}  // namespace
}  // namespace qorva::probe
