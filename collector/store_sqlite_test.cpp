#include "collector/store_sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <tuple>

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

// The rollup tables as rows of text: node ID, bucket start, count, then each
// figure's sum and maximum.
std::vector<std::string> rollupRows(const std::string& path, const char* table) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* s = nullptr;
  std::string sql = std::string("SELECT n.node_id, r.* FROM ") + table +
                    " r JOIN nodes n ON n.id = r.node ORDER BY n.node_id, r.t";
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::vector<std::string> rows;
  while (sqlite3_step(s) == SQLITE_ROW) {
    std::string row = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    for (int c = 2; c < sqlite3_column_count(s); ++c) {
      row += " " + std::to_string(sqlite3_column_double(s, c));
    }
    rows.push_back(row);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return rows;
}

// What one upsert per report gives: each bucket's count, sums and maxima.
std::vector<std::string> expectedRollup(const std::vector<Received>& reports, std::int64_t period) {
  struct Bucket {
    std::int64_t n = 0;
    double sum[6] = {}, max[6] = {};
  };
  std::map<std::pair<std::string, std::int64_t>, Bucket> buckets;
  for (const Received& r : reports) {
    const Report& p = r.report;
    const double v[6] = {p.cpu_usage,
                         p.mem_usage,
                         p.disk_usage,
                         static_cast<double>(p.net_in),
                         static_cast<double>(p.net_out),
                         static_cast<double>(p.uptime)};
    Bucket& b = buckets[{p.node_id, r.received_ms - r.received_ms % period}];
    for (int i = 0; i < 6; ++i) {
      b.sum[i] += v[i];
      b.max[i] = b.n ? std::max(b.max[i], v[i]) : v[i];
    }
    ++b.n;
  }
  std::vector<std::string> rows;
  for (const auto& [key, b] : buckets) {
    std::string row = key.first + " " + std::to_string(static_cast<double>(key.second)) + " " +
                      std::to_string(static_cast<double>(b.n));
    for (int i = 0; i < 6; ++i) {
      row += " " + std::to_string(b.sum[i]) + " " + std::to_string(b.max[i]);
    }
    rows.push_back(row);
  }
  return rows;
}

// The database as a crash of the collector leaves it: its file and its
// write-ahead log as they are, the buckets in memory lost.
void crashImage(const std::string& path, const std::string& image) {
  namespace fs = std::filesystem;
  fs::copy_file(path, image, fs::copy_options::overwrite_existing);
  if (fs::exists(path + "-wal")) {
    fs::copy_file(path + "-wal", image + "-wal", fs::copy_options::overwrite_existing);
  }
}

std::unique_ptr<Store> openWriter(const std::string& path) {
  auto store = openSqliteStore(path, OpenOptions{.writer = true});
  EXPECT_TRUE(store.ok()) << store.failure.message;
  return std::move(store.value);
}

std::int64_t schemaVersion(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT version FROM schema_version", -1, &s, nullptr);
  std::int64_t v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
  sqlite3_finalize(s);
  sqlite3_close(db);
  return v;
}

// The writer folds the rollups in memory and writes a bucket once it has
// closed. Whatever happens to the process in between (a crash, a clean
// close and a restart, a clock that goes back, a file of version 2), the
// rollups end up as one upsert per report made them: nothing missing,
// nothing counted twice.
TEST(SqliteStore, FoldedRollupsEndAsOneUpsertPerReportMadeThem) {
  constexpr std::int64_t kMinute = 60'000;
  enum Kind { append, crash, restart, asVersion2 };
  struct Step {
    Kind kind;
    std::vector<Received> batch = {};
  };
  auto r = [](std::int64_t t, double cpu, const char* node = "n") {
    return received(node, t, cpu, static_cast<std::uint64_t>(cpu) * 1000);
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"open buckets lost in a crash are rebuilt from the raw rows",
       {{append, {r(kNow + 1000, 10), r(kNow + 2000, 20, "m")}},
        {append, {r(kNow + 3000, 30), r(kNow + kMinute + 5, 40)}},
        {crash}}},
      {"closed buckets are written once, open ones rebuilt",
       {{append, {r(kNow + 1000, 10), r(kNow + kMinute, 20, "m")}},
        {append, {r(kNow + 2 * kMinute + 1, 30)}},
        {append, {r(kNow + kHour + 7, 50), r(kNow + kHour + 8, 60)}},
        {crash}}},
      {"a report older than the watermark is written at once",
       {{append, {r(kNow + 1000, 10)}},
        {append, {r(kNow + 2 * kHour, 20)}},
        {append, {r(kNow + 2000, 30)}},
        {crash}}},
      {"a restart after a clean close goes on in the same minute",
       {{append, {r(kNow + 10'000, 10)}}, {restart}, {append, {r(kNow + 20'000, 20)}}, {crash}}},
      {"the clock back below a clean close's watermark, in the same minute",
       {{append, {r(kNow + 30'000, 10)}}, {restart}, {append, {r(kNow + 20'000, 20)}}, {crash}}},
      {"two crashes in a row",
       {{append, {r(kNow + 1000, 10)}},
        {crash},
        {append, {r(kNow + 2000, 20)}},
        {crash},
        {append, {r(kNow + kMinute, 30)}}}},
      {"a version 2 file holds every raw row in its rollups",
       {{append, {r(kNow + 1000, 10), r(kNow + 2000, 20, "m")}},
        {asVersion2},
        {append, {r(kNow + 3000, 30)}},
        {crash}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string path = dir / "c.db";
    auto store = openWriter(path);
    std::vector<Received> all;
    int images = 0;
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case append:
          ASSERT_FALSE(store->append(step.batch));
          all.insert(all.end(), step.batch.begin(), step.batch.end());
          break;
        case crash: {
          std::string image = dir / ("crash" + std::to_string(++images) + ".db");
          crashImage(path, image);
          store.reset();  // its clean close writes to the old file only
          path = image;
          store = openWriter(path);
          break;
        }
        case restart:
          store.reset();
          store = openWriter(path);
          break;
        case asVersion2: {
          store.reset();
          sqlite3* db = nullptr;
          sqlite3_open(path.c_str(), &db);
          ASSERT_EQ(sqlite3_exec(db,
                                 "DROP TABLE rollup_watermark;"
                                 " UPDATE schema_version SET version = 2",
                                 nullptr, nullptr, nullptr),
                    SQLITE_OK);
          sqlite3_close(db);
          store = openWriter(path);
          EXPECT_EQ(schemaVersion(path), kSqliteSchemaVersion);
          break;
        }
      }
      ASSERT_TRUE(store);
    }
    // The series of each tier counts every report, written or still open.
    auto series = store->series(SeriesQuery{"n", kNow, kNow + 3 * kHour, 3 * kHour, Tier::hour});
    ASSERT_TRUE(series.ok() && series.value) << series.failure.message;
    double n = 0, sum = 0;
    for (const Received& x : all) {
      if (x.report.node_id == "n") sum += x.report.cpu_usage, ++n;
    }
    EXPECT_EQ(series.value->cpu_usage, (std::vector<std::optional<double>>{sum / n}));
    store.reset();  // a clean close writes the open buckets
    EXPECT_EQ(rollupRows(path, "rollup_minute"), expectedRollup(all, kMinute));
    EXPECT_EQ(rollupRows(path, "rollup_hour"), expectedRollup(all, kHour));
  }
}

// A bucket is written once, when a later batch has passed its end: until
// then the table holds nothing of it, and the series counts it from the raw
// rows.
TEST(SqliteStore, ABucketIsWrittenWhenABatchPassesItsEnd) {
  testing::TempDir dir;
  std::string path = dir / "c.db";
  auto store = openWriter(path);
  ASSERT_FALSE(store->append(std::vector{received("n", kNow + 1000, 10)}));
  ASSERT_FALSE(store->append(std::vector{received("n", kNow + 2000, 30)}));
  EXPECT_EQ(count(path, "rollup_minute"), 0);
  EXPECT_EQ(count(path, "rollup_hour"), 0);
  for (Tier tier : {Tier::minute, Tier::hour}) {
    auto series = store->series(SeriesQuery{"n", kNow, kNow + kHour, kHour, tier});
    ASSERT_TRUE(series.ok() && series.value) << series.failure.message;
    EXPECT_EQ(series.value->cpu_usage, (std::vector<std::optional<double>>{20.0}));
  }
  // The next minute closes the first; the hour stays open.
  ASSERT_FALSE(store->append(std::vector{received("n", kNow + 60'000, 50)}));
  EXPECT_EQ(
      rollupRows(path, "rollup_minute"),
      expectedRollup({received("n", kNow + 1000, 10), received("n", kNow + 2000, 30)}, 60'000));
  EXPECT_EQ(count(path, "rollup_hour"), 0);
  // A reader's connection sees the same, and folds nothing itself.
  auto reader = open(path);
  auto series = reader->series(SeriesQuery{"n", kNow, kNow + kHour, 60'000, Tier::minute});
  ASSERT_TRUE(series.ok() && series.value) << series.failure.message;
  EXPECT_EQ(series.value->cpu_usage[0], 20.0);
  EXPECT_EQ(series.value->cpu_usage[1], 50.0);
  // Retention's step writes what its time has closed, with no batch.
  ASSERT_TRUE(store->applyRetention(kNow + kHour, Retention{}, 100).ok());
  EXPECT_EQ(count(path, "rollup_minute"), 2);
  EXPECT_EQ(count(path, "rollup_hour"), 1);
}

// When a minute closes, every node's bucket closes with it: one commit
// writes at most 1,000 of them, the next ones the rest. Meanwhile, and after
// a crash between the two, nothing is counted twice or left out.
TEST(SqliteStore, ClosedBucketsAreWrittenAThousandAtATime) {
  testing::TempDir dir;
  std::string path = dir / "c.db";
  auto store = openWriter(path);
  std::vector<Received> minute0;
  for (int n = 0; n < 1'500; ++n) {
    char id[16];
    std::snprintf(id, sizeof id, "n%04d", n);
    minute0.push_back(received(id, kNow + 1000 + n, n % 100));
  }
  ASSERT_FALSE(store->append(minute0));
  std::vector<Received> next = {received("n0000", kNow + 60'000, 7)};
  ASSERT_FALSE(store->append(next));
  EXPECT_EQ(count(path, "rollup_minute"), 1'000);
  // A crash now: the first thousand are in the table, past the watermark.
  std::string image = dir / "crash.db";
  crashImage(path, image);
  // Every node's minute reads its one report, written or not.
  for (const char* id : {"n0000", "n0999", "n1000", "n1499"}) {
    auto series = store->series(SeriesQuery{id, kNow, kNow + 60'000, 60'000, Tier::minute});
    ASSERT_TRUE(series.ok() && series.value) << series.failure.message;
    const int n = std::atoi(id + 1);
    EXPECT_EQ(series.value->cpu_usage, (std::vector<std::optional<double>>{n % 100})) << id;
  }
  // Over both minutes, n0000's written bucket weighs one report, not two.
  auto both = store->series(SeriesQuery{"n0000", kNow, kNow + 120'000, 120'000, Tier::minute});
  ASSERT_TRUE(both.ok() && both.value) << both.failure.message;
  EXPECT_EQ(both.value->cpu_usage, (std::vector<std::optional<double>>{3.5}));
  ASSERT_FALSE(store->append(std::vector{received("n0001", kNow + 61'000, 8)}));
  EXPECT_EQ(count(path, "rollup_minute"), 1'500);
  std::vector<Received> all = minute0;
  all.insert(all.end(), next.begin(), next.end());
  all.push_back(received("n0001", kNow + 61'000, 8));
  store.reset();
  EXPECT_EQ(rollupRows(path, "rollup_minute"), expectedRollup(all, 60'000));
  // The crashed image, opened again, ends the same as the reports it holds.
  auto again = openWriter(image);
  ASSERT_TRUE(again);
  again.reset();
  all.pop_back();
  EXPECT_EQ(rollupRows(image, "rollup_minute"), expectedRollup(all, 60'000));
  EXPECT_EQ(rollupRows(image, "rollup_hour"), expectedRollup(all, kHour));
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
