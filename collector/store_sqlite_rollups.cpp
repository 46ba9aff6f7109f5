#include "collector/store_sqlite_rollups.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "collector/store_sqlite_sql.h"

namespace qorva::collector {
namespace {

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 3'600'000;

// The six figures of a raw row, from column `first` on (unsigned figures
// are stored as the signed integers of the same bits).
void rawFigures(sqlite3_stmt* s, int first, double (&out)[6]) {
  for (int i = 0; i < 3; ++i) out[i] = sqlite3_column_double(s, first + i);
  for (int i = 3; i < 6; ++i) {
    out[i] = static_cast<double>(static_cast<std::uint64_t>(sqlite3_column_int64(s, first + i)));
  }
}

}  // namespace

Failure readRollupTier(sqlite3* db, std::int64_t node, const SeriesQuery& q,
                       std::vector<StepSums>& steps) {
  const bool hour = q.tier == Tier::hour;
  const std::int64_t period = hour ? kHour : kMinute;
  Failure f;
  Stmt watermark(
      db, hour ? "SELECT hour FROM rollup_watermark" : "SELECT minute FROM rollup_watermark", f);
  Stmt rollups(db,
               hour
                   ? "SELECT t, n, cpu_sum, mem_sum, disk_sum, net_in_sum, net_out_sum, uptime_sum,"
                     " cpu_max, mem_max, disk_max, net_in_max, net_out_max, uptime_max"
                     " FROM rollup_hour WHERE node = ?1 AND t >= ?2 AND t < ?3 AND t < ?4"
                   : "SELECT t, n, cpu_sum, mem_sum, disk_sum, net_in_sum, net_out_sum, uptime_sum,"
                     " cpu_max, mem_max, disk_max, net_in_max, net_out_max, uptime_max"
                     " FROM rollup_minute WHERE node = ?1 AND t >= ?2 AND t < ?3 AND t < ?4",
               f);
  Stmt raw(db,
           "SELECT t, cpu_usage, mem_usage, disk_usage, net_in, net_out, uptime FROM reports"
           " WHERE node = ?1 AND t >= ?2 AND t < ?3",
           f);
  if (f) return f;
  auto stepOf = [&](std::int64_t t) -> StepSums& {
    return steps[static_cast<std::size_t>((t - q.from_ms) / q.step_ms)];
  };
  // One snapshot: the watermark and the rows on both sides of it.
  if (Failure b = sqliteExec(db, "BEGIN")) return b;
  sqlite3_stmt* s = watermark.use();
  if (sqlite3_step(s) != SQLITE_ROW) f = sqliteFailure(db);
  const std::int64_t mark = f ? 0 : sqlite3_column_int64(s, 0);
  int rc = SQLITE_DONE;
  if (!f) {
    // The buckets that start before the watermark: one that starts at or
    // after it (written while its slot was being written) is read from the
    // raw rows below.
    s = rollups.use();
    sqlite3_bind_int64(s, 1, node);
    sqlite3_bind_int64(s, 2, q.from_ms);
    sqlite3_bind_int64(s, 3, q.to_ms);
    sqlite3_bind_int64(s, 4, mark);
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      double sums[6], maxima[6];
      for (int i = 0; i < 6; ++i) {
        sums[i] = sqlite3_column_double(s, 2 + i);
        maxima[i] = sqlite3_column_double(s, 8 + i);
      }
      stepOf(sqlite3_column_int64(s, 0)).add(sqlite3_column_int64(s, 1), sums, maxima);
    }
    if (rc != SQLITE_DONE) f = sqliteFailure(db);
  }
  if (!f) {
    // The raw rows whose bucket starts in [from, to) and that the rollup
    // does not hold yet, each counted under its bucket's start.
    s = raw.use();
    sqlite3_bind_int64(s, 1, node);
    sqlite3_bind_int64(s, 2, std::max(mark, floorTo(q.from_ms + period - 1, period)));
    sqlite3_bind_int64(s, 3, floorTo(q.to_ms + period - 1, period));
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      double figures[6];
      rawFigures(s, 1, figures);
      stepOf(floorTo(sqlite3_column_int64(s, 0), period)).add(1, figures, figures);
    }
    if (rc != SQLITE_DONE) f = sqliteFailure(db);
  }
  if (!f) f = sqliteExec(db, "COMMIT");
  if (f) sqliteExec(db, "ROLLBACK");
  return f;
}

Failure SqliteRollups::prepare() {
  Failure f;
  upsert_[0] = Stmt(db_, rollupSql("rollup_minute").c_str(), f);
  upsert_[1] = Stmt(db_, rollupSql("rollup_hour").c_str(), f);
  set_watermarks_ = Stmt(db_, "UPDATE rollup_watermark SET minute = ?1, hour = ?2", f);
  return f;
}

Failure SqliteRollups::load() {
  loaded_ = false;
  Failure f;
  std::int64_t marks[2];
  {
    Stmt read(db_, "SELECT minute, hour FROM rollup_watermark", f);
    if (f) return f;
    sqlite3_stmt* s = read.use();
    if (sqlite3_step(s) != SQLITE_ROW) return sqliteFailure(db_);
    for (int i = 0; i < 2; ++i) marks[i] = sqlite3_column_int64(s, i);
  }
  fold_.reset(marks[0], marks[1]);
  // Buckets written at or after the watermark are a slot's first part,
  // written before a crash: they are folded again from the raw rows.
  for (int i = 0; i < 2; ++i) {
    Stmt drop(db_,
              i == 1 ? "DELETE FROM rollup_hour WHERE t >= ?1"
                     : "DELETE FROM rollup_minute WHERE t >= ?1",
              f);
    if (f) return f;
    sqlite3_stmt* d = drop.use();
    sqlite3_bind_int64(d, 1, marks[i]);
    if (sqlite3_step(d) != SQLITE_DONE) return sqliteFailure(db_);
  }
  // Node by node along the raw table's key, from the older watermark on.
  Stmt rows(db_,
            "SELECT r.node, r.t, r.cpu_usage, r.mem_usage, r.disk_usage, r.net_in, r.net_out,"
            " r.uptime FROM nodes n CROSS JOIN reports r ON r.node = n.id AND r.t >= ?1",
            f);
  if (f) return f;
  sqlite3_stmt* s = rows.use();
  sqlite3_bind_int64(s, 1, std::min(marks[0], marks[1]));
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    double figures[6];
    rawFigures(s, 2, figures);
    fold_.load(sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1), figures);
  }
  if (rc != SQLITE_DONE) {
    fold_.reset(marks[0], marks[1]);
    return sqliteFailure(db_);
  }
  loaded_ = true;
  return {};
}

void SqliteRollups::add(std::int64_t node, const Received& r) {
  RollupFold::Figures figures;
  RollupFold::figuresOf(r.report, figures);
  fold_.add(node, r.received_ms, figures);
}

Failure SqliteRollups::writeAll() {
  for (const RollupFold::Write& w : fold_.takeWrites()) {
    sqlite3_stmt* s = upsert_[w.tier].use();
    sqlite3_bind_int64(s, 1, w.node);
    sqlite3_bind_int64(s, 2, w.start);
    sqlite3_bind_int64(s, 3, w.bucket.n);
    for (int i = 0; i < 6; ++i) {
      sqlite3_bind_double(s, 4 + 2 * i, w.bucket.sum[i]);
      sqlite3_bind_double(s, 5 + 2 * i, w.bucket.max[i]);
    }
    if (sqlite3_step(s) != SQLITE_DONE) return sqliteFailure(db_);
  }
  if (!fold_.marksMoved()) return {};
  sqlite3_stmt* s = set_watermarks_.use();
  sqlite3_bind_int64(s, 1, fold_.nextWatermark(0));
  sqlite3_bind_int64(s, 2, fold_.nextWatermark(1));
  return sqlite3_step(s) == SQLITE_DONE ? Failure{} : sqliteFailure(db_);
}

Failure SqliteRollups::closeBuckets(std::int64_t latest_ms) {
  fold_.closeBuckets(latest_ms);
  return writeAll();
}

Failure SqliteRollups::closeAll() {
  fold_.closeAll(false);
  return writeAll();
}

}  // namespace qorva::collector
