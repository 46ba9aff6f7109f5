// The store's contract, run against both back ends: an SQLite file in a
// temporary directory and a real PostgreSQL 15 server that the suite starts
// itself (testing/pgserver.py) and stops at the end.

#include "collector/store.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "collector/store_pg.h"
#include "testing/testing.h"

namespace qorva::collector {
namespace {

using std::chrono::hours;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// 2026-12-17T00:00:00Z: every test's times are near it, none near now.
constexpr std::int64_t kBase = 1'797'465'600'000;
constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kDayMs = 24 * kHourMs;

Received at(std::string node, std::int64_t ms, double cpu, std::uint64_t net_in = 0,
            std::string address = "127.0.0.1") {
  Received r;
  r.report.node_id = std::move(node);
  r.report.cpu_usage = cpu;
  r.report.mem_usage = cpu / 2;
  r.report.disk_usage = 100 - cpu;
  r.report.net_in = net_in;
  r.report.net_out = net_in / 2;
  r.report.uptime = static_cast<std::uint64_t>(ms / 1000);
  r.received_ms = ms;
  r.address = std::move(address);
  return r;
}

// One PostgreSQL server for the whole suite, a new database for each test.
class PostgresServer {
 public:
  static PostgresServer& get() {
    static PostgresServer server;
    return server;
  }
  const std::string& missing() const { return missing_; }

  /// The URL of a new, empty database.
  std::string freshDatabase() {
    std::string name = "t" + std::to_string(++databases_);
    PGconn* c = PQconnectdb(url_.c_str());
    std::string sql = "CREATE DATABASE " + name;
    PGresult* r = PQexec(c, sql.c_str());
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    std::string error = PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
    if (!ok) ADD_FAILURE() << "CREATE DATABASE: " << error;
    return "postgresql:///" + name + url_.substr(url_.find('?'));
  }

  ~PostgresServer() {
    if (dir_.empty()) return;
    std::string cmd = "python3 " QORVA_SOURCE_DIR "/testing/pgserver.py stop " + dir_;
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "pgserver.py stop failed\n");
  }

 private:
  PostgresServer() {
    FILE* out = ::popen("python3 " QORVA_SOURCE_DIR "/testing/pgserver.py start", "r");
    char line[512];
    std::vector<std::string> lines;
    while (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) {
      std::string s(line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      lines.push_back(s);
    }
    int status = out != nullptr ? ::pclose(out) : -1;
    if (status != 0 || lines.size() != 2) {
      missing_ = WIFEXITED(status) && WEXITSTATUS(status) == 77
                     ? "PostgreSQL 15 is not installed"
                     : "testing/pgserver.py start failed";
      return;
    }
    dir_ = lines[0];
    url_ = lines[1];
  }

  std::string dir_, url_, missing_;
  int databases_ = 0;
};

enum class Backend { sqlite, postgresql };

class StoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::postgresql) {
      auto& server = PostgresServer::get();
      if (!server.missing().empty()) {
        QORVA_MISSING_PRECONDITION(server.missing());
      }
      url_ = server.freshDatabase();
    } else {
      url_ = "sqlite:" + dir_ / "store.db";
    }
  }

  std::unique_ptr<Store> open() {
    Result<std::unique_ptr<Store>> s = openStore(url_);
    EXPECT_TRUE(s.ok()) << s.failure.message;
    return std::move(s.value);
  }

  // Sets the stored schema version, as a newer program would have left it.
  void setSchemaVersion(int version) {
    std::string sql = "UPDATE schema_version SET version = " + std::to_string(version);
    if (GetParam() == Backend::postgresql) {
      PGconn* c = PQconnectdb(url_.c_str());
      PGresult* r = PQexec(c, sql.c_str());
      EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
      PQclear(r);
      PQfinish(c);
    } else {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open((dir_ / "store.db").c_str(), &db), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
          << sqlite3_errmsg(db);
      sqlite3_close(db);
    }
  }

  testing::TempDir dir_;
  std::string url_;
};

std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::sqlite ? "sqlite" : "postgresql";
}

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

// A rollup tier counts a report from its commit on, whether the store has
// written its bucket yet or not: the answer is the same while the bucket is
// open, once a later batch has closed it, and after the store is reopened.
TEST_P(StoreTest, ARollupTierCountsOpenAndClosedBucketsAlike) {
  auto store = open();
  ASSERT_TRUE(store);
  const std::int64_t h = kBase + 5 * kHourMs;
  ASSERT_FALSE(store->append(std::vector{at("a", h + 1000, 10), at("a", h + 2000, 20)}));
  ASSERT_FALSE(store->append(std::vector{at("a", h + kMinuteMs + 1, 60)}));
  using O = std::optional<double>;
  struct Case {
    Tier tier;
    std::int64_t step;
    std::vector<O> cpu;
  };
  const Case cases[] = {
      {Tier::minute, kMinuteMs, {15.0, 60.0, std::nullopt}},
      {Tier::minute, 3 * kMinuteMs, {30.0}},
      {Tier::hour, kHourMs, {30.0}},
  };
  auto check = [&](Store& s, const char* when) {
    SCOPED_TRACE(when);
    for (const Case& c : cases) {
      auto got = s.series({.node_id = "a",
                           .from_ms = h,
                           .to_ms = h + static_cast<std::int64_t>(c.cpu.size()) * c.step,
                           .step_ms = c.step,
                           .tier = c.tier});
      ASSERT_TRUE(got.ok() && got.value) << got.failure.message;
      EXPECT_EQ(got.value->cpu_usage, c.cpu) << "step " << c.step;
    }
  };
  check(*store, "buckets open");
  // A report of another node two hours on closes both tiers' buckets.
  ASSERT_FALSE(store->append(std::vector{at("z", h + 2 * kHourMs, 1)}));
  check(*store, "buckets closed");
  store.reset();
  store = open();
  ASSERT_TRUE(store);
  check(*store, "reopened");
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
class PostgresOnlyTest : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(Backends, PostgresOnlyTest, ::testing::Values(Backend::postgresql),
                         backendName);

TEST_P(PostgresOnlyTest, ConcurrentWritersLoseNothing) {
  constexpr int kWriters = 4, kBatches = 20, kPerBatch = 200, kNodes = 300;
  std::vector<std::unique_ptr<Store>> stores;
  // Every writer opens at once: schema creation waits on one lock.
  std::vector<std::thread> openers;
  std::vector<Result<std::unique_ptr<Store>>> opened(kWriters);
  for (int w = 0; w < kWriters; ++w) openers.emplace_back([&, w] { opened[w] = openStore(url_); });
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
  PGconn* c = PQconnectdb(url_.c_str());
  PGresult* r = PQexec(c, "SELECT count(*), (SELECT sum(n) FROM rollup_minute) FROM reports");
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(c);
  EXPECT_EQ(std::stol(PQgetvalue(r, 0, 0)), kWriters * kBatches * kPerBatch);
  EXPECT_EQ(std::stol(PQgetvalue(r, 0, 1)), kWriters * kBatches * kPerBatch);
  PQclear(r);
  PQfinish(c);
}

TEST_P(PostgresOnlyTest, AnUnreachableServerIsAFailureWithoutThePassword) {
  Result<std::unique_ptr<Store>> s =
      openStore("postgresql://qorva:s3cret@/nowhere?host=" + dir_.path() + "&connect_timeout=2");
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.value, nullptr);
  EXPECT_EQ(s.failure.message.find("s3cret"), std::string::npos) << s.failure.message;
}

}  // namespace
}  // namespace qorva::collector
