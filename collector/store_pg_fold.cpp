#include "collector/store_pg_fold.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "collector/store_pg_conn.h"
#include "collector/store_pg_sql.h"

namespace qorva::collector::pg {
namespace {

// The fold lock: exclusive for a rebuild, shared by every batch. A
// connection's lease: its number added to kLeaseBase. Like kLockSql's key,
// fixed numbers that every collector shares.
constexpr const char* kFoldLockShared = "SELECT pg_advisory_xact_lock_shared(491496256098)";
constexpr const char* kFoldLock = "SELECT pg_advisory_xact_lock(491496256098)";
constexpr std::int64_t kLeaseBase = 491496256100;

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();

std::int64_t toInt64(const char* text) {
  std::int64_t v = 0;
  std::from_chars(text, text + std::strlen(text), v);
  return v;
}

double toDouble(const char* text) {
  double v = 0;
  std::from_chars(text, text + std::strlen(text), v);
  return v;
}

std::string lease(int slot) { return std::to_string(kLeaseBase + slot); }

// Runs `sql` and hands each row to `row`, one at a time: a rebuild may read
// millions of them.
template <class Row>
Failure forEachRow(PGconn* conn, const std::string& sql, std::string_view what, Row row) {
  if (PQsendQuery(conn, sql.c_str()) != 1) return pgFailure(conn, what);
  PQsetSingleRowMode(conn);
  Failure f;
  while (PgResult r{PQgetResult(conn)}) {
    if (ok(r, PGRES_SINGLE_TUPLE)) {
      if (!f) row(r.get());
    } else if (!ok(r, PGRES_TUPLES_OK) && !f) {
      f = pgFailure(conn, what, r);
    }
  }
  return f;
}

}  // namespace

Failure PgRollups::start(PGconn* conn) {
  folding_ = false;
  fold_.reset(kNever, kNever);
  PgResult r(PQexec(conn, ("SELECT pg_try_advisory_lock(" + lease(slot_) + ")").c_str()));
  if (!ok(r, PGRES_TUPLES_OK)) return pgFailure(conn, "take the fold lease", r);
  if (std::strcmp(PQgetvalue(r.get(), 0, 0), "t") != 0) return {};
  Failure f = pgExec(conn, "BEGIN", "begin");
  if (!f) f = rebuild(conn);
  if (!f) f = pgExec(conn, "COMMIT", "commit the rollups' rebuild");
  if (f) {
    pgExec(conn, "ROLLBACK", "roll back");
    pgExec(conn, "SELECT pg_advisory_unlock(" + lease(slot_) + ")", "give the lease back");
    fold_.reset(kNever, kNever);
    return f;
  }
  fold_.committed();
  folding_ = true;
  return {};
}

Failure PgRollups::rebuild(PGconn* conn) {
  if (Failure f = pgExec(conn, kFoldLock, "lock the rollups")) return f;
  PgResult marks(PQexec(conn,
                        "SELECT count(*), min(minute), min(hour),"
                        " (SELECT max(last_seen) FROM nodes) FROM rollup_marks"));
  if (!ok(marks, PGRES_TUPLES_OK)) return pgFailure(conn, "read the watermarks", marks);
  std::int64_t mark[2];
  if (toInt64(PQgetvalue(marks.get(), 0, 0)) == 0) {
    // No connection folded yet: the rollups hold every raw row, each of
    // which is no later than its node's last_seen.
    const bool none = PQgetisnull(marks.get(), 0, 3);
    const std::int64_t last = none ? 0 : toInt64(PQgetvalue(marks.get(), 0, 3));
    for (int i = 0; i < 2; ++i) {
      const std::int64_t p = RollupFold::kPeriods[i];
      mark[i] = none ? kNever : floorTo(last + p, p);
    }
    fold_.reset(mark[0], mark[1]);
  } else {
    for (int i = 0; i < 2; ++i) mark[i] = toInt64(PQgetvalue(marks.get(), 0, 1 + i));
    fold_.reset(mark[0], mark[1]);
    // What was written from the lowest watermarks on is folded again from
    // the raw rows, with what a crash took out of memory.
    std::string sql = "DELETE FROM rollup_minute WHERE bucket >= " + std::to_string(mark[0]) +
                      "; DELETE FROM rollup_hour WHERE bucket >= " + std::to_string(mark[1]);
    if (Failure f = pgExec(conn, sql, "delete the open buckets")) return f;
    // The open hours up to the minutes' watermark from the minute rollups,
    // which hold every report there: an hour's raw rows are 60 times as
    // many.
    std::int64_t raw_from = std::min(mark[0], mark[1]);
    if (mark[1] < mark[0]) {
      sql =
          "SELECT node, bucket - ((bucket % 3600000) + 3600000) % 3600000 AS h, sum(n),"
          " sum(cpu_sum), sum(mem_sum), sum(disk_sum), sum(net_in_sum), sum(net_out_sum),"
          " sum(uptime_sum), max(cpu_max), max(mem_max), max(disk_max), max(net_in_max),"
          " max(net_out_max), max(uptime_max) FROM rollup_minute WHERE bucket >= " +
          std::to_string(mark[1]) + " AND bucket < " + std::to_string(mark[0]) +
          " GROUP BY node, h";
      Failure f = forEachRow(conn, sql, "read the open hours' minutes", [&](PGresult* r) {
        RollupFold::Bucket b;
        b.n = toInt64(PQgetvalue(r, 0, 2));
        for (int c = 0; c < 6; ++c) {
          b.sum[c] = toDouble(PQgetvalue(r, 0, 3 + c));
          b.max[c] = toDouble(PQgetvalue(r, 0, 9 + c));
        }
        fold_.loadBucket(1, toInt64(PQgetvalue(r, 0, 1)), toInt64(PQgetvalue(r, 0, 0)), b);
      });
      if (f) return f;
      raw_from = mark[0];
    }
    sql =
        "SELECT node, t, cpu_usage, mem_usage, disk_usage, qorva_u64(net_in),"
        " qorva_u64(net_out), qorva_u64(uptime) FROM reports WHERE t >= " +
        std::to_string(raw_from);
    Failure f = forEachRow(conn, sql, "read the open buckets' rows", [&](PGresult* r) {
      RollupFold::Figures figures;
      for (int c = 0; c < 6; ++c) figures[c] = toDouble(PQgetvalue(r, 0, 2 + c));
      fold_.load(toInt64(PQgetvalue(r, 0, 0)), toInt64(PQgetvalue(r, 0, 1)), figures);
    });
    if (f) return f;
  }
  // The rows of connections that hold no lease any more go; every row
  // starts from the watermarks the rebuild folded from.
  const std::string m = std::to_string(mark[0]), h = std::to_string(mark[1]),
                    me = std::to_string(slot_);
  std::string sql = "DELETE FROM rollup_marks WHERE slot <> " + me +
                    " AND pg_try_advisory_xact_lock(" + std::to_string(kLeaseBase) +
                    " + slot); UPDATE rollup_marks SET minute = " + m + ", hour = " + h +
                    "; INSERT INTO rollup_marks VALUES (" + me + ", " + m + ", " + h +
                    ") ON CONFLICT (slot) DO NOTHING";
  if (Failure f = pgExec(conn, sql, "write the watermarks")) return f;
  PgResult epoch(PQexec(conn, "UPDATE rollup_fold SET epoch = epoch + 1 RETURNING epoch"));
  if (!ok(epoch, PGRES_TUPLES_OK) || PQntuples(epoch.get()) != 1) {
    return pgFailure(conn, "count the fold epoch", epoch);
  }
  epoch_ = toInt64(PQgetvalue(epoch.get(), 0, 0));
  return {};
}

Failure PgRollups::begin(PGconn* conn) {
  if (!folding_) return pgExec(conn, kFoldLockShared, "lock the rollups");
  // Two statements, each with its own snapshot: the second sees a rebuild
  // that the first waited for.
  std::string sql = std::string(kFoldLockShared) +
                    "; SELECT f.epoch, m.minute, m.hour FROM rollup_fold f"
                    " LEFT JOIN rollup_marks m ON m.slot = " +
                    std::to_string(slot_);
  PgResult r(PQexec(conn, sql.c_str()));
  if (!ok(r, PGRES_TUPLES_OK) || PQntuples(r.get()) != 1) {
    return pgFailure(conn, "read the fold epoch", r);
  }
  const std::int64_t epoch = toInt64(PQgetvalue(r.get(), 0, 0));
  if (epoch == epoch_) return {};
  // Another connection rebuilt the rollups, this one's buckets with them.
  if (PQgetisnull(r.get(), 0, 1)) {
    folding_ = false;
    fold_.reset(kNever, kNever);
    return pgExec(conn, "SELECT pg_advisory_unlock(" + lease(slot_) + ")", "give the lease back");
  }
  fold_.reset(toInt64(PQgetvalue(r.get(), 0, 1)), toInt64(PQgetvalue(r.get(), 0, 2)));
  epoch_ = epoch;
  return {};
}

void PgRollups::add(std::int64_t node, std::int64_t t, const Report& report) {
  RollupFold::Figures figures;
  RollupFold::figuresOf(report, figures);
  fold_.add(node, t, figures);
}

Failure PgRollups::write(PGconn* conn) {
  std::vector<RollupFold::Write> writes = fold_.takeWrites();
  std::string sql;
  if (!writes.empty()) {
    PgResult copy(PQexec(conn, "COPY qorva_rollup_stage FROM STDIN"));
    if (!ok(copy, PGRES_COPY_IN)) return pgFailure(conn, "stage the buckets", copy);
    std::string text = copyBuckets(writes);
    bool sent = PQputCopyData(conn, text.data(), static_cast<int>(text.size())) == 1 &&
                PQputCopyEnd(conn, nullptr) == 1;
    PgResult copied(PQgetResult(conn));
    while (PgResult more{PQgetResult(conn)}) {
    }
    if (!sent || !ok(copied, PGRES_COMMAND_OK)) return pgFailure(conn, "stage the buckets", copied);
    sql = bucketsSql();
  }
  if (fold_.marksMoved()) {
    if (!sql.empty()) sql += "; ";
    sql += "UPDATE rollup_marks SET minute = " + std::to_string(fold_.nextWatermark(0)) +
           ", hour = " + std::to_string(fold_.nextWatermark(1)) +
           " WHERE slot = " + std::to_string(slot_);
  }
  return sql.empty() ? Failure{} : pgExec(conn, sql, "write the buckets");
}

Failure PgRollups::close(PGconn* conn, std::int64_t latest_ms) {
  fold_.closeBuckets(latest_ms);
  return write(conn);
}

Failure PgRollups::closeAll(PGconn* conn) {
  fold_.closeAll(true);
  return write(conn);
}

}  // namespace qorva::collector::pg
