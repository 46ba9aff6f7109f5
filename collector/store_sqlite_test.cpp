#include "collector/store_sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "testing/testing.h"

namespace qorva::collector {
namespace {

constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 24 * kHour;
// A fixed "now", on a whole hour.
constexpr std::int64_t kNow = 1'800'000'000'000 - 1'800'000'000'000 % kHour;

Received received(std::string id, std::int64_t t, double cpu, std::uint64_t net_in = 0) {
  Received r;
  r.report.node_id = std::move(id);
  r.report.cpu_usage = cpu;
  r.report.mem_usage = 50;
  r.report.disk_usage = 25;
  r.report.net_in = net_in;
  r.report.net_out = 7;
  r.report.uptime = 1000;
  r.received_ms = t;
  r.address = "192.0.2.1";
  return r;
}

std::unique_ptr<Store> open(const std::string& path) {
  auto store = openSqliteStore(path);
  EXPECT_TRUE(store.ok()) << store.failure.message;
  return std::move(store.value);
}

std::int64_t count(const std::string& path, const char* table) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* s = nullptr;
  std::string sql = std::string("SELECT count(*) FROM ") + table;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
  sqlite3_step(s);
  std::int64_t n = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return n;
}

TEST(SqliteStore, NodesKeepTheirLastReportAndPersist) {
  testing::TempDir dir;
  std::string path = dir / "c.db";
  {
    auto store = open(path);
    std::vector<Received> batch = {received("b", kNow - 1000, 10, 18446744073709551615ull),
                                   received("a", kNow, 20), received("b", kNow, 30, 5)};
    ASSERT_FALSE(store->append(batch));
    // A late batch with an older report leaves the last values alone.
    std::vector<Received> old = {received("b", kNow - 5000, 99)};
    ASSERT_FALSE(store->append(old));
  }
  auto store = open(path);
  auto nodes = store->nodes();
  ASSERT_TRUE(nodes.ok());
  ASSERT_EQ(nodes.value.size(), 2u);
  EXPECT_EQ(nodes.value[0].last.node_id, "a");
  const NodeRow& b = nodes.value[1];
  EXPECT_EQ(b.last.node_id, "b");
  EXPECT_EQ(b.first_seen_ms, kNow - 1000);
  EXPECT_EQ(b.last_seen_ms, kNow);
  EXPECT_EQ(b.last.cpu_usage, 30);
  EXPECT_EQ(b.last.net_in, 5u);
  EXPECT_EQ(b.address, "192.0.2.1");
  EXPECT_EQ(count(path, "reports"), 4);
}

TEST(SqliteStore, UnsignedFiguresRoundTripExactly) {
  testing::TempDir dir;
  auto store = open(dir / "c.db");
  std::vector<Received> batch = {received("n", kNow, 1, 18446744073709551615ull)};
  ASSERT_FALSE(store->append(batch));
  auto nodes = store->nodes();
  ASSERT_EQ(nodes.value.size(), 1u);
  EXPECT_EQ(nodes.value[0].last.net_in, 18446744073709551615ull);
}

TEST(SqliteStore, TwoReportsInOneMillisecondAreBothKept) {
  testing::TempDir dir;
  std::string path = dir / "c.db";
  auto store = open(path);
  std::vector<Received> batch = {received("n", kNow, 1), received("n", kNow, 2),
                                 received("n", kNow, 3)};
  ASSERT_FALSE(store->append(batch));
  EXPECT_EQ(count(path, "reports"), 3);
}

TEST(SqliteStore, SeriesAveragesPerStepFromEachTier) {
  testing::TempDir dir;
  auto store = open(dir / "c.db");
  // Two hours of reports, one every 30 s: cpu 10 in the first hour's first
  // half, 30 in its second half, 50 in the second hour.
  std::vector<Received> batch;
  for (std::int64_t t = kNow - 2 * kHour; t < kNow; t += 30'000) {
    double cpu = t < kNow - kHour - kHour / 2 ? 10 : t < kNow - kHour ? 30 : 50;
    batch.push_back(received("n", t, cpu));
  }
  ASSERT_FALSE(store->append(batch));

  struct Case {
    Tier tier;
    std::int64_t step;
    std::vector<std::optional<double>> cpu;
  };
  const Case cases[] = {
      {Tier::raw, kHour, {20, 50, std::nullopt}},
      {Tier::minute, kHour, {20, 50, std::nullopt}},
      {Tier::hour, kHour, {20, 50, std::nullopt}},
      {Tier::minute, kHour / 2, {10, 30, 50, 50, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SeriesQuery q{"n", kNow - 2 * kHour, kNow + kHour, c.step, c.tier};
    auto series = store->series(q);
    ASSERT_TRUE(series.ok()) << series.failure.message;
    ASSERT_TRUE(series.value.has_value());
    EXPECT_EQ(series.value->cpu_usage, c.cpu) << static_cast<int>(c.tier) << " step " << c.step;
    ASSERT_EQ(series.value->t.size(), c.cpu.size());
    EXPECT_EQ(series.value->t.front(), kNow - 2 * kHour);
    EXPECT_EQ(series.value->mem_usage[0], 50);
  }
  auto unknown = store->series(SeriesQuery{"nobody", kNow - kHour, kNow, 60'000, Tier::raw});
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(unknown.value.has_value());
}

TEST(SqliteStore, RetentionDeletesEachTierPastItsAgeInBatches) {
  testing::TempDir dir;
  std::string path = dir / "c.db";
  auto store = open(path);
  // One report an hour for 40 days.
  std::vector<Received> batch;
  for (std::int64_t t = kNow - 40 * kDay; t < kNow; t += kHour)
    batch.push_back(received("n", t, 1));
  ASSERT_FALSE(store->append(batch));
  ASSERT_EQ(count(path, "reports"), 960);
  Retention retention;  // the release defaults: raw 48 h, minute 35 d, hour 400 d
  std::uint64_t total = 0;
  for (int i = 0; i < 100; ++i) {
    auto deleted = store->applyRetention(kNow, retention, 100);
    ASSERT_TRUE(deleted.ok()) << deleted.failure.message;
    EXPECT_LE(deleted.value.rows, 100u);
    total += deleted.value.rows;
    if (!deleted.value.more) break;
  }
  EXPECT_EQ(count(path, "reports"), 48);             // the last 48 hours
  EXPECT_EQ(count(path, "rollup_minute"), 35 * 24);  // the last 35 days
  EXPECT_EQ(count(path, "rollup_hour"), 960);        // all, within 400 days
  EXPECT_EQ(total, (960u - 48u) + (960u - 35u * 24u));
}

// A step walks at most 500 nodes, so that no step holds the reports waiting
// for the next commit long; the steps together make the whole pass.
TEST(SqliteStore, RetentionWalksTheNodesInBoundedSteps) {
  testing::TempDir dir;
  std::string path = dir / "c.db";
  auto store = open(path);
  std::vector<Received> batch;
  for (int n = 0; n < 1'200; ++n) {
    batch.push_back(received("n" + std::to_string(n), kNow - 3 * kDay, 1));
    batch.push_back(received("n" + std::to_string(n), kNow, 1));
  }
  ASSERT_FALSE(store->append(batch));
  Retention retention;
  std::vector<std::uint64_t> steps;
  for (int i = 0; i < 10; ++i) {
    auto step = store->applyRetention(kNow, retention, 1'000'000);
    ASSERT_TRUE(step.ok()) << step.failure.message;
    steps.push_back(step.value.rows);
    if (!step.value.more) break;
  }
  EXPECT_EQ(steps, (std::vector<std::uint64_t>{500, 500, 200}));
  EXPECT_EQ(count(path, "reports"), 1'200);
  // The next pass starts over and finds nothing.
  auto again = store->applyRetention(kNow, retention, 1'000'000);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value.rows, 0u);
}

// A file of schema version 1 (raw reports keyed by node and millisecond) is
// upgraded when opened: its rows stay, and a second report in one of their
// milliseconds is kept beside it.
TEST(SqliteStore, AVersionOneFileIsUpgraded) {
  testing::TempDir dir;
  std::string path = dir / "c.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const char* v1 = R"sql(
      CREATE TABLE schema_version (version INTEGER NOT NULL); INSERT INTO schema_version VALUES (1);
      CREATE TABLE nodes (id INTEGER PRIMARY KEY, node_id TEXT NOT NULL UNIQUE,
        first_seen INTEGER NOT NULL, last_seen INTEGER NOT NULL, address TEXT NOT NULL,
        cpu_usage REAL NOT NULL, mem_usage REAL NOT NULL, disk_usage REAL NOT NULL,
        net_in INTEGER NOT NULL, net_out INTEGER NOT NULL, uptime INTEGER NOT NULL);
      CREATE TABLE reports (node INTEGER NOT NULL, t INTEGER NOT NULL,
        cpu_usage REAL NOT NULL, mem_usage REAL NOT NULL, disk_usage REAL NOT NULL,
        net_in INTEGER NOT NULL, net_out INTEGER NOT NULL, uptime INTEGER NOT NULL,
        PRIMARY KEY (node, t)) WITHOUT ROWID;
      CREATE TABLE rollup_minute (node INTEGER NOT NULL, t INTEGER NOT NULL, n INTEGER NOT NULL,
        cpu_sum REAL NOT NULL, cpu_max REAL NOT NULL, mem_sum REAL NOT NULL, mem_max REAL NOT NULL,
        disk_sum REAL NOT NULL, disk_max REAL NOT NULL, net_in_sum REAL NOT NULL,
        net_in_max REAL NOT NULL, net_out_sum REAL NOT NULL, net_out_max REAL NOT NULL,
        uptime_sum REAL NOT NULL, uptime_max REAL NOT NULL, PRIMARY KEY (node, t)) WITHOUT ROWID;
      CREATE TABLE rollup_hour (node INTEGER NOT NULL, t INTEGER NOT NULL, n INTEGER NOT NULL,
        cpu_sum REAL NOT NULL, cpu_max REAL NOT NULL, mem_sum REAL NOT NULL, mem_max REAL NOT NULL,
        disk_sum REAL NOT NULL, disk_max REAL NOT NULL, net_in_sum REAL NOT NULL,
        net_in_max REAL NOT NULL, net_out_sum REAL NOT NULL, net_out_max REAL NOT NULL,
        uptime_sum REAL NOT NULL, uptime_max REAL NOT NULL, PRIMARY KEY (node, t)) WITHOUT ROWID;
      INSERT INTO nodes VALUES (1, 'n', 0, 0, '', 0, 0, 0, 0, 0, 0);
      INSERT INTO reports VALUES (1, 1000, 10, 0, 0, 0, 0, 0), (1, 2000, 20, 0, 0, 0, 0, 0);
    )sql";
    ASSERT_EQ(sqlite3_exec(db, v1, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  auto store = open(path);
  ASSERT_TRUE(store);
  std::vector<Received> same = {received("n", 2000, 40)};
  ASSERT_FALSE(store->append(same));
  EXPECT_EQ(count(path, "reports"), 3);
  auto series = store->series(SeriesQuery{"n", 0, 3000, 1000, Tier::raw});
  ASSERT_TRUE(series.ok() && series.value) << series.failure.message;
  using O = std::optional<double>;
  EXPECT_EQ(series.value->cpu_usage, (std::vector<O>{std::nullopt, 10.0, 30.0}));
}

TEST(SqliteStore, ANewerSchemaIsRefusedNotOpened) {
  testing::TempDir dir;
  std::string path = dir / "c.db";
  open(path);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "UPDATE schema_version SET version = 99", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  auto again = openSqliteStore(path);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.failure.message.find("schema version 99, newer than this program's " +
                                      std::to_string(kSqliteSchemaVersion)),
            std::string::npos)
      << again.failure.message;
}

TEST(OpenStore, DispatchesOnTheScheme) {
  testing::TempDir dir;
  EXPECT_TRUE(openStore("sqlite:" + (dir / "x.db")).ok());
  auto bad = openStore("mysql://x");
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(openStore("sqlite:").ok());
}

}  // namespace
}  // namespace qorva::collector
