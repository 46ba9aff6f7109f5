// The store's contract, run against both back ends: an SQLite file in a
// temporary directory and a real PostgreSQL 15 server that the suite starts
// itself (testing/pgserver.py) and stops at the end.

#include "collector/store.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "collector/store_pg.h"
#include "testing/testing.h"
// After testing/testing.h, which it uses.
#include "collector/store_test_fixture.h"

namespace qorva::collector::store_testing {
namespace {

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest,
                         ::testing::Values(Backend::sqlite, Backend::postgresql), backendName);

TEST_P(StoreTest, NodesHoldTheLatestReportInByteOrder) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->append({}));
  // Byte order: upper case before lower case, multi-byte UTF-8 after ASCII.
  std::vector<Received> batch = {
      at("web-2", kBase + 1000, 10, 5, "192.0.2.1"),
      at("节点-1", kBase + 1500, 30),
      at("Web-1", kBase + 1200, 20),
      at("web-2", kBase + 2000, 12.5, kU64Max, "2001:db8::1"),
      at("quote\"back\\slash\ttab,{}", kBase + 1700, 1),
  };
  ASSERT_FALSE(store->append(batch));
  // A late-arriving older report (another collector's batch, committed
  // later) changes none of the last values.
  ASSERT_FALSE(store->append(std::vector{at("web-2", kBase + 500, 99, 1, "198.51.100.7")}));

  Result<std::vector<NodeRow>> nodes = store->nodes();
  ASSERT_TRUE(nodes.ok()) << nodes.failure.message;
  std::vector<std::string> ids;
  for (const NodeRow& n : nodes.value) ids.push_back(n.last.node_id);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"Web-1", "quote\"back\\slash\ttab,{}", "web-2", "节点-1"}));

  const NodeRow& web2 = nodes.value[2];
  EXPECT_LE(web2.first_seen_ms, kBase + 1000);
  EXPECT_EQ(web2.last_seen_ms, kBase + 2000);
  EXPECT_EQ(web2.address, "2001:db8::1");
  EXPECT_EQ(web2.last.cpu_usage, 12.5);
  EXPECT_EQ(web2.last.mem_usage, 6.25);
  EXPECT_EQ(web2.last.disk_usage, 87.5);
  EXPECT_EQ(web2.last.net_in, kU64Max);
  EXPECT_EQ(web2.last.net_out, kU64Max / 2);
  EXPECT_EQ(web2.last.uptime, static_cast<std::uint64_t>((kBase + 2000) / 1000));
  EXPECT_EQ(nodes.value[0].first_seen_ms, kBase + 1200);
  EXPECT_EQ(nodes.value[0].last_seen_ms, kBase + 1200);

  // Several reports of one node in one batch, not in time order: the latest
  // by time wins, and of two in its millisecond the later in the batch.
  ASSERT_FALSE(store->append(std::vector{at("web-3", kBase + 3000, 1), at("web-3", kBase + 5000, 2),
                                         at("web-3", kBase + 4000, 3), at("web-3", kBase + 5000, 4),
                                         at("web-3", kBase + 3500, 5)}));
  nodes = store->nodes();
  ASSERT_TRUE(nodes.ok()) << nodes.failure.message;
  ASSERT_EQ(nodes.value.size(), 5u);
  const NodeRow& web3 = nodes.value[3];
  EXPECT_EQ(web3.last.node_id, "web-3");
  EXPECT_EQ(web3.first_seen_ms, kBase + 3000);
  EXPECT_EQ(web3.last_seen_ms, kBase + 5000);
  EXPECT_EQ(web3.last.cpu_usage, 4);
}

TEST_P(StoreTest, RawSeriesAveragesEachStepAndLeavesEmptyStepsNull) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_FALSE(
      store->append(std::vector{at("a", kBase + 1000, 10, 100), at("a", kBase + 2000, 20, 300),
                                at("a", kBase + 25'000, 40, kU64Max), at("b", kBase + 3000, 90),
                                // Outside [from, to): neither counts.
                                at("a", kBase - 1, 77), at("a", kBase + 30'000, 77)}));

  Result<std::optional<Series>> got =
      store->series({.node_id = "a", .from_ms = kBase, .to_ms = kBase + 30'000, .step_ms = 10'000});
  ASSERT_TRUE(got.ok()) << got.failure.message;
  ASSERT_TRUE(got.value.has_value());
  const Series& s = *got.value;
  EXPECT_EQ(s.t, (std::vector<std::int64_t>{kBase, kBase + 10'000, kBase + 20'000}));
  using O = std::optional<double>;
  EXPECT_EQ(s.cpu_usage, (std::vector<O>{15.0, std::nullopt, 40.0}));
  EXPECT_EQ(s.mem_usage, (std::vector<O>{7.5, std::nullopt, 20.0}));
  EXPECT_EQ(s.disk_usage, (std::vector<O>{85.0, std::nullopt, 60.0}));
  EXPECT_EQ(s.net_in, (std::vector<O>{200.0, std::nullopt, 18446744073709551615.0}));
  EXPECT_EQ(s.net_out, (std::vector<O>{100.0, std::nullopt, 9223372036854775807.0}));
  ASSERT_EQ(s.uptime.size(), 3u);
  EXPECT_DOUBLE_EQ(*s.uptime[0], (kBase + 1000) / 1000 + 0.5);

  // A range that is not a whole number of steps ends with a short step.
  got =
      store->series({.node_id = "b", .from_ms = kBase, .to_ms = kBase + 25'000, .step_ms = 10'000});
  ASSERT_TRUE(got.ok() && got.value) << got.failure.message;
  EXPECT_EQ(got.value->t.size(), 3u);
  EXPECT_EQ(got.value->cpu_usage, (std::vector<O>{90.0, std::nullopt, std::nullopt}));

  got = store->series({.node_id = "nobody", .from_ms = kBase, .to_ms = kBase + 1, .step_ms = 1});
  ASSERT_TRUE(got.ok()) << got.failure.message;
  EXPECT_FALSE(got.value.has_value());
}

// Reports of one node in one millisecond (cloned hosts share a node ID) are
// all kept, at their time, in one batch and across batches.
TEST_P(StoreTest, ReportsInTheSameMillisecondAreAllKept) {
  auto store = open();
  ASSERT_TRUE(store);
  const std::int64_t t = kBase + 5'000;
  ASSERT_FALSE(store->append(std::vector{at("a", t, 10), at("a", t, 20), at("a", t, 30)}));
  ASSERT_FALSE(store->append(std::vector{at("a", t, 40)}));
  ASSERT_FALSE(store->append(std::vector{at("a", t, 50), at("a", t + 1, 60)}));
  // One step of 1 ms at t holds the five reports, none moved to t + 1.
  Result<std::optional<Series>> got =
      store->series({.node_id = "a", .from_ms = t, .to_ms = t + 2, .step_ms = 1});
  ASSERT_TRUE(got.ok() && got.value) << got.failure.message;
  using O = std::optional<double>;
  EXPECT_EQ(got.value->cpu_usage, (std::vector<O>{30.0, 60.0}));
  // The rollups count all six.
  got = store->series({.node_id = "a",
                       .from_ms = kBase,
                       .to_ms = kBase + kMinuteMs,
                       .step_ms = kMinuteMs,
                       .tier = Tier::minute});
  ASSERT_TRUE(got.ok() && got.value) << got.failure.message;
  EXPECT_EQ(got.value->cpu_usage, (std::vector<O>{35.0}));
}

// A known node over an empty or reversed range, or with no step, has an
// empty series in every tier: no steps, and no failure.
TEST_P(StoreTest, AnEmptyRangeIsAnEmptySeries) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->append(std::vector{at("a", kBase + 1000, 10)}));
  struct Case {
    std::int64_t from, to, step;
  };
  const Case cases[] = {
      {kBase, kBase, 1000},           // to = from
      {kBase + 60'000, kBase, 1000},  // to < from
      {kBase, kBase + 60'000, 0},     // no step
  };
  for (Tier tier : {Tier::raw, Tier::minute, Tier::hour}) {
    for (const Case& c : cases) {
      Result<std::optional<Series>> got = store->series(
          {.node_id = "a", .from_ms = c.from, .to_ms = c.to, .step_ms = c.step, .tier = tier});
      ASSERT_TRUE(got.ok()) << got.failure.message;
      ASSERT_TRUE(got.value.has_value());
      EXPECT_TRUE(got.value->t.empty() && got.value->cpu_usage.empty() && got.value->uptime.empty())
          << c.from << ".." << c.to << " step " << c.step;
    }
  }
}

// Every tier weighs each report alike: a step's value is the sum of its
// reports over their count, whichever buckets hold them, so the same
// reports give the same answer at any step.
TEST_P(StoreTest, EveryTierWeighsEachReportAlike) {
  auto store = open();
  ASSERT_TRUE(store);
  // Minute one holds 10 and 20, minute two 40: (10 + 20 + 40) / 3, never the
  // mean of the minutes' means (27.5).
  ASSERT_FALSE(store->append(std::vector{at("a", kBase + 5000, 10), at("a", kBase + 50'000, 20),
                                         at("a", kBase + kMinuteMs + 1, 40)}));
  // Another batch adds to the same minute's rollup.
  ASSERT_FALSE(store->append(std::vector{at("a", kBase + 2 * kHourMs + 10, 50)}));
  ASSERT_FALSE(store->append(std::vector{at("a", kBase + 2 * kHourMs + 20, 70)}));
  // One report in one minute, two in the next: 40 at every step that holds
  // all three, not (10 + 55) / 2 = 32.5. The hours from kBase + 59 h are
  // whole multiples of 59 minutes too, so that a 59-minute step and an
  // hour's step both start there.
  const std::int64_t h59 = kBase + 59 * kHourMs - kBase % (59 * kHourMs);
  ASSERT_FALSE(store->append(std::vector{at("b", h59 + 10'000, 10)}));
  ASSERT_FALSE(
      store->append(std::vector{at("b", h59 + 70'000, 40), at("b", h59 + 80'000, 70, 1u << 20)}));

  struct Case {
    const char* name;
    const char* node;
    Tier tier;
    std::int64_t from, to, step;
    std::vector<std::optional<double>> cpu;
  };
  constexpr std::int64_t m = kMinuteMs, h = kHourMs;
  const std::optional<double> none;
  const Case cases[] = {
      {"minute, one-minute steps", "a", Tier::minute, kBase, kBase + 3 * m, m, {15.0, 40.0, none}},
      {"minute, two-minute step", "a", Tier::minute, kBase, kBase + 2 * m, 2 * m, {70.0 / 3}},
      {"minute, batches merged", "a", Tier::minute, kBase + 2 * h, kBase + 2 * h + m, m, {60.0}},
      {"hour, hourly steps", "a", Tier::hour, kBase, kBase + 3 * h, h, {70.0 / 3, none, 60.0}},
      {"hour, a three-hour step", "a", Tier::hour, kBase, kBase + 3 * h, 3 * h, {38.0}},
      {"raw, two minutes", "a", Tier::raw, kBase, kBase + 2 * m, 2 * m, {70.0 / 3}},
      {"raw, 59 minutes", "b", Tier::raw, h59, h59 + 59 * m, 59 * m, {40.0}},
      {"minute, 59 minutes", "b", Tier::minute, h59, h59 + 59 * m, 59 * m, {40.0}},
      {"hour, 60 minutes", "b", Tier::hour, h59, h59 + h, h, {40.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store->series(
        {.node_id = c.node, .from_ms = c.from, .to_ms = c.to, .step_ms = c.step, .tier = c.tier});
    ASSERT_TRUE(got.ok() && got.value) << got.failure.message;
    ASSERT_EQ(got.value->cpu_usage.size(), c.cpu.size());
    for (std::size_t i = 0; i < c.cpu.size(); ++i) {
      ASSERT_EQ(got.value->cpu_usage[i].has_value(), c.cpu[i].has_value()) << "step " << i;
      if (c.cpu[i]) {
        EXPECT_NEAR(*got.value->cpu_usage[i], *c.cpu[i], 1e-9) << "step " << i;
      }
    }
  }
  // Every figure follows the same rule: the unsigned ones from the rollup
  // sums as well as the percentages.
  for (Tier tier : {Tier::minute, Tier::hour}) {
    auto got = store->series(
        {.node_id = "b", .from_ms = h59, .to_ms = h59 + kHourMs, .step_ms = kHourMs, .tier = tier});
    ASSERT_TRUE(got.ok() && got.value) << got.failure.message;
    EXPECT_EQ(got.value->mem_usage, (std::vector<std::optional<double>>{20.0}));
    EXPECT_EQ(got.value->disk_usage, (std::vector<std::optional<double>>{60.0}));
    EXPECT_EQ(got.value->net_in, (std::vector<std::optional<double>>{(1u << 20) / 3.0}));
  }
}

// Rows well past each tier's retention go; rows inside it stay, in every
// tier. (PostgreSQL drops whole partitions, so a row just past the
// retention may stay up to one partition longer: no row sits in that band.)
TEST_P(StoreTest, RetentionDeletesOnlyWhatIsPastEachTier) {
  auto store = open();
  ASSERT_TRUE(store);
  const std::int64_t now = kBase + 500 * kDayMs;
  const Retention defaults;  // the release defaults: 48 h, 35 days, 400 days
  const std::int64_t ages[] = {500 * kDayMs, 60 * kDayMs, 10 * kDayMs, kHourMs};
  std::vector<Received> batch;
  for (std::int64_t age : ages) {
    for (int i = 0; i < 3; ++i) batch.push_back(at("a", now - age + i * 1000, 50));
  }
  batch.push_back(at("b", now - 500 * kDayMs, 50));
  ASSERT_FALSE(store->append(batch));

  std::uint64_t deleted = 0;
  for (int round = 0; round < 100; ++round) {
    Result<Store::RetentionStep> r = store->applyRetention(now, defaults, 2);
    ASSERT_TRUE(r.ok()) << r.failure.message;
    deleted += r.value.rows;
    if (!r.value.more) break;
  }
  EXPECT_GE(deleted, 3u * 3 + 1);  // at least the raw rows of the three old ages

  auto present = [&](Tier tier, std::int64_t age) {
    std::int64_t from = now - age;
    auto got = store->series({.node_id = "a",
                              .from_ms = from,
                              .to_ms = from + kHourMs,
                              .step_ms = kHourMs,
                              .tier = tier});
    EXPECT_TRUE(got.ok() && got.value) << got.failure.message;
    return got.value && got.value->cpu_usage.at(0).has_value();
  };
  struct Case {
    std::int64_t age;
    bool raw, minute, hour;
  };
  const Case cases[] = {{500 * kDayMs, false, false, false},
                        {60 * kDayMs, false, false, true},
                        {10 * kDayMs, false, true, true},
                        {kHourMs, true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("age in hours: " + std::to_string(c.age / kHourMs));
    EXPECT_EQ(present(Tier::raw, c.age), c.raw);
    EXPECT_EQ(present(Tier::minute, c.age), c.minute);
    EXPECT_EQ(present(Tier::hour, c.age), c.hour);
  }
  // Nodes outlive their rows.
  auto nodes = store->nodes();
  ASSERT_TRUE(nodes.ok());
  EXPECT_EQ(nodes.value.size(), 2u);
}

TEST_P(StoreTest, ReopenKeepsTheRowsAndANewerSchemaIsRefused) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_FALSE(store->append(std::vector{at("a", kBase, 1)}));
  }
  {
    auto again = open();
    ASSERT_TRUE(again);
    auto nodes = again->nodes();
    ASSERT_TRUE(nodes.ok());
    ASSERT_EQ(nodes.value.size(), 1u);
  }
  setSchemaVersion(1000);
  Result<std::unique_ptr<Store>> refused = openStore(url_);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.value, nullptr);
  EXPECT_NE(refused.failure.message.find("newer"), std::string::npos) << refused.failure.message;
}

TEST_P(StoreTest, SizeGrowsWithTheRows) {
  auto store = open();
  ASSERT_TRUE(store);
  Result<std::uint64_t> empty = store->sizeBytes();
  ASSERT_TRUE(empty.ok()) << empty.failure.message;
  EXPECT_GT(empty.value, 0u);
  std::vector<Received> batch;
  for (int i = 0; i < 5000; ++i)
    batch.push_back(at("node-" + std::to_string(i % 500), kBase + i, 1));
  ASSERT_FALSE(store->append(batch));
  Result<std::uint64_t> full = store->sizeBytes();
  ASSERT_TRUE(full.ok()) << full.failure.message;
  // 5,000 raw rows of at least 40 bytes each, whatever the back end's overhead.
  EXPECT_GE(full.value, empty.value + 5000 * 40);
}

// What PostgreSQL alone promises: any number of collectors write one
// database at once, over the same nodes, and lose nothing.
INSTANTIATE_TEST_SUITE_P(Backends, PostgresOnlyTest, ::testing::Values(Backend::postgresql),
                         backendName);

TEST_P(PostgresOnlyTest, ConcurrentWritersLoseNothing) {
  constexpr int kWriters = 4, kBatches = 20, kPerBatch = 200, kNodes = 300;
  std::vector<std::unique_ptr<Store>> stores;
  // Every writer opens at once: schema creation waits on one lock.
  std::vector<std::thread> openers;
  std::vector<Result<std::unique_ptr<Store>>> opened(kWriters);
  // Two fold in memory (slots 0 and 1); the other two find their slot's
  // lease taken and write the rollups with each batch.
  for (int w = 0; w < kWriters; ++w) {
    openers.emplace_back([&, w] { opened[w] = openStore(url_, {.writer = true, .slot = w % 2}); });
  }
  for (auto& t : openers) t.join();
  for (auto& o : opened) {
    ASSERT_TRUE(o.ok()) << o.failure.message;
    stores.push_back(std::move(o.value));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int b = 0; b < kBatches; ++b) {
        std::vector<Received> batch;
        for (int i = 0; i < kPerBatch; ++i) {
          // Writers walk the nodes in opposite orders.
          int n = (w % 2 == 0 ? i : kPerBatch - 1 - i) * 7 % kNodes;
          batch.push_back(at("n" + std::to_string(n), kBase + b * 1000 + w, 10 + w));
        }
        if (Failure f = stores[w]->append(batch)) {
          ADD_FAILURE() << f.message;
          ++failures;
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  ASSERT_EQ(failures.load(), 0);

  auto nodes = stores[0]->nodes();
  ASSERT_TRUE(nodes.ok());
  EXPECT_EQ(nodes.value.size(), static_cast<std::size_t>(kPerBatch));
  // Closed, the folding ones write what they hold.
  stores.clear();
  const double all = kWriters * kBatches * kPerBatch;
  EXPECT_EQ(query("SELECT count(*), (SELECT sum(n) FROM rollup_minute),"
                  " (SELECT sum(n) FROM rollup_hour) FROM reports"),
            (std::vector<double>{all, all, all}));
}

TEST_P(PostgresOnlyTest, AnUnreachableServerIsAFailureWithoutThePassword) {
  Result<std::unique_ptr<Store>> s =
      openStore("postgresql://qorva:s3cret@/nowhere?host=" + dir_.path() + "&connect_timeout=2");
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.value, nullptr);
  EXPECT_EQ(s.failure.message.find("s3cret"), std::string::npos) << s.failure.message;
}

}  // namespace
}  // namespace qorva::collector::store_testing
