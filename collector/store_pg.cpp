/*
 * Implements Store over one libpq connection. openPgStore connects and brings the schema up to
 * date and, for a writer, proves that the database takes writes and starts the rollups. append
 * then makes sure of the partitions in a transaction of their own, and in a second one copies the
 * batch to a staging table, stores it from there with a prepared statement and feeds the stored
 * rows to the rollups. The staging tables, the prepared statements and the rollups' lease belong
 * to the session, so append sets them up again after a reconnect.
 */
#include "collector/store_pg.h"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "collector/store_pg_conn.h"
#include "collector/store_pg_fold.h"
#include "collector/store_pg_partitions.h"
#include "collector/store_pg_sql.h"

namespace qorva::collector {
namespace {

using pg::kHour;
using pg::kMinute;
using pg::kReports;
using pg::TimeTable;

using pg::ok;
using pg::PgConn;
using pg::PgResult;

// Text that is empty (what PQgetvalue gives for a NULL), not a number or out of range leaves v at
// 0; no error is reported. Callers for whom NULL differs from 0 must ask PQgetisnull first, as
// series does.
std::int64_t parseInt64(const char* text) {
  std::int64_t v = 0;
  std::from_chars(text, text + std::strlen(text), v);
  return v;
}

// from_chars expects a point as the decimal mark whatever the process's locale, which is how the
// server writes it.
double parseDouble(const char* text) {
  double v = 0;
  std::from_chars(text, text + std::strlen(text), v);
  return v;
}

// Replaces libpq's default, which prints notices to stderr: CREATE TABLE IF NOT EXISTS on an
// existing table raises one at each start.
void ignoreNotice(void*, const char*) {}

// SQLSTATEs after which the same batch is tried again: a deadlock or
// serialisation failure against another collector, and a row with no
// partition (another collector dropped it since this one looked).
bool retryable(std::string_view sqlstate) {
  return sqlstate == "40P01" || sqlstate == "40001" || sqlstate == "23514";
}

class PgStore final : public Store {
 public:
  PgStore(PgConn conn, int slot) : conn_(std::move(conn)), rollups_(slot) {}
  // A clean close writes the buckets still open.
  ~PgStore() override { flush(); }

  // migrate comes first because the write check updates schema_version, which it creates. A reader
  // stops after it and never starts the rollups.
  Failure open(bool writer) {
    PQsetNoticeProcessor(conn_.get(), ignoreNotice, nullptr);
    if (Failure f = migrate()) return f;
    if (!writer) return {};
    // A write that changes nothing, committed: a read-only server or
    // transaction, or a full disk, is found now and not at the first report.
    if (Failure f = execOk("BEGIN", "begin")) return f;
    Failure f = execOk("UPDATE schema_version SET version = version", "write");
    if (!f) f = execOk("COMMIT", "commit");
    if (f) {
      exec("ROLLBACK");
      return {"postgresql: the database cannot be written: " + f.message};
    }
    // Before anything else, a connection that takes its lease folds the
    // raw rows that the rollups do not hold yet.
    if (Failure g = rollups_.start(conn_.get())) return g;
    // Tells append that this session's rollups are running; it starts them itself when this is
    // false.
    started_ = true;
    return {};
  }

  // Makes up to four attempts, each first restoring what the session lacks: the connection, the
  // rollups, the staging tables with the prepared statements. An error on a healthy connection
  // ends the loop unless its SQLSTATE is retryable; a lost connection leads to another attempt,
  // which reconnects. The empty batch must leave here, since the steps below read batch.front().
  Failure append(std::span<const Received> batch) override {
    if (batch.empty()) return {};
    Failure last;
    for (int attempt = 0; attempt < 4; ++attempt) {
      // PQstatus tells what libpq has noticed so far and does not ask the server. A dropped
      // connection therefore shows up as a failed command first, and is reopened here on the next
      // attempt.
      if (PQstatus(conn_.get()) != CONNECTION_OK) {
        PQreset(conn_.get());
        if (PQstatus(conn_.get()) != CONNECTION_OK) return failure("reconnect");
        // Other collectors may have dropped partitions in the meantime, so the names are no longer
        // taken as known.
        partitions_.clear();
        prepared_ = false;
        // The lease went with the session; whoever takes it rebuilds.
        rollups_.lost();
        started_ = false;
      }
      if (!started_) {
        if (Failure f = rollups_.start(conn_.get())) {
          last = f;
          // With the connection intact a new attempt would meet the same error; with it gone, the
          // next one reconnects.
          if (PQstatus(conn_.get()) == CONNECTION_OK) break;
          continue;
        }
        started_ = true;
      }
      // Readers never append: only a writer's session gets the staging table.
      if (!prepared_) {
        if (Failure f = prepareSession()) {
          last = f;
          // A connection that broke since it was last used (a restarted
          // server) is opened again, as for a batch.
          if (PQstatus(conn_.get()) == CONNECTION_OK) break;
          continue;
        }
        prepared_ = true;
      }
      // Fresh for each attempt, so that an earlier attempt's code cannot decide about this one.
      std::string sqlstate;
      last = appendOnce(batch, sqlstate);
      if (!last) {
        rollups_.committed();
        return {};
      }
      // Its result is not looked at: with no transaction open the server merely warns, and on a
      // dead connection it fails and the next attempt reconnects.
      exec("ROLLBACK");
      // The failed attempt may have added rows to the buckets already, and a retry adds them
      // again; the rollups must hear that the first ones were not stored.
      rollups_.rolledBack();
      // A row found no partition although partitions_ listed it. Without the clear,
      // ensurePartitions would skip it again and the retry would fail alike.
      if (sqlstate == "23514") partitions_.clear();
      if (!retryable(sqlstate) && PQstatus(conn_.get()) == CONNECTION_OK) break;
    }
    return last;
  }

  /// Writes the rollup buckets still open in memory, with the watermarks.
  Failure flush() override {
    // Nothing to write, or no way to write it, is not a failure here. The destructor calls this
    // too, for readers as well, whose rollups were never started.
    if (!rollups_.folding() || rollups_.empty() || PQstatus(conn_.get()) != CONNECTION_OK)
      return {};
    Failure f = execOk("BEGIN", "begin");
    if (!f) f = rollups_.begin(conn_.get());
    if (!f) f = rollups_.closeAll(conn_.get());
    if (!f) f = execOk("COMMIT", "commit the buckets");
    // The first failure skips the later steps and leads here, where the rollups are told, as in
    // append, that their buckets were not written.
    if (f) {
      exec("ROLLBACK");
      rollups_.rolledBack();
      return f;
    }
    rollups_.committed();
    return {};
  }

  Result<std::vector<NodeRow>> nodes() override {
    PgResult r = exec(
        "SELECT node_id, first_seen, last_seen, address, cpu_usage, mem_usage, disk_usage, net_in, "
        "net_out, uptime FROM nodes ORDER BY node_id");
    if (!ok(r, PGRES_TUPLES_OK)) return {{}, failure("read the nodes", r)};
    std::vector<NodeRow> rows;
    int n = PQntuples(r.get());
    rows.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      auto col = [&](int c) { return PQgetvalue(r.get(), i, c); };
      NodeRow row;
      // The ID is a bytea and arrives as escaped text. It also means that ORDER BY compares plain
      // bytes, not by a collation.
      row.last.node_id = pg::decodeBytea(col(0));
      row.first_seen_ms = parseInt64(col(1));
      row.last_seen_ms = parseInt64(col(2));
      row.address = col(3);
      row.last.cpu_usage = parseDouble(col(4));
      row.last.mem_usage = parseDouble(col(5));
      row.last.disk_usage = parseDouble(col(6));
      row.last.net_in = static_cast<std::uint64_t>(parseInt64(col(7)));
      row.last.net_out = static_cast<std::uint64_t>(parseInt64(col(8)));
      row.last.uptime = static_cast<std::uint64_t>(parseInt64(col(9)));
      rows.push_back(std::move(row));
    }
    return {std::move(rows), {}};
  }

  // Looks the node up first and only then at the range, so an unknown node gives nullopt even for
  // an empty range, while a known one gives an empty Series.
  Result<std::optional<Series>> series(const SeriesQuery& q) override {
    // The ID goes as binary bytea (type OID 17) with its length, so its bytes need no escaping.
    const char* idParam[] = {q.node_id.data()};
    int idLength[] = {static_cast<int>(q.node_id.size())};
    int binary[] = {1};
    Oid byteaType[] = {17};
    PgResult id(PQexecParams(conn_.get(), "SELECT id FROM nodes WHERE node_id = $1", 1, byteaType,
                             idParam, idLength, binary, 0));
    if (!ok(id, PGRES_TUPLES_OK)) return {{}, failure("find the node", id)};
    if (PQntuples(id.get()) == 0) return {std::nullopt, {}};
    // Also keeps a step of zero from the division below.
    if (q.step_ms <= 0 || q.to_ms <= q.from_ms) return {Series{}, {}};

    const char* sql = pg::seriesSql(q.tier);
    const std::int64_t period = RollupFold::kPeriods[q.tier == Tier::hour ? 1 : 0];
    // raw_from and raw_to are the range's ends rounded up to a whole period: with a period of
    // 60000, 90000 becomes floorTo(149999) = 120000, and 120000 stays as it is.
    std::string from = std::to_string(q.from_ms), to = std::to_string(q.to_ms),
                step = std::to_string(q.step_ms),
                raw_from = std::to_string(floorTo(q.from_ms + period - 1, period)),
                raw_to = std::to_string(floorTo(q.to_ms + period - 1, period));
    const char* params[] = {PQgetvalue(id.get(), 0, 0), from.c_str(),  to.c_str(), step.c_str(),
                            raw_from.c_str(),           raw_to.c_str()};
    // The raw tier's SQL takes the first four parameters; the rollup tiers also take the rounded
    // ends.
    PgResult r(PQexecParams(conn_.get(), sql, q.tier == Tier::raw ? 4 : 6, nullptr, params, nullptr,
                            nullptr, 0));
    if (!ok(r, PGRES_TUPLES_OK)) return {{}, failure("read the series", r)};

    Series s;
    // Rounded up, so a last, shorter step counts: from 0 to 10 in steps of 3 is 12 / 3 = 4 steps,
    // starting at 0, 3, 6 and 9.
    std::int64_t steps = (q.to_ms - q.from_ms + q.step_ms - 1) / q.step_ms;
    std::size_t count = static_cast<std::size_t>(steps);
    s.t.reserve(count);
    for (std::int64_t i = 0; i < steps; ++i) s.t.push_back(q.from_ms + i * q.step_ms);
    std::array<std::vector<std::optional<double>>*, 6> columns{
        &s.cpu_usage, &s.mem_usage, &s.disk_usage, &s.net_in, &s.net_out, &s.uptime};
    // The query's rows fill in the steps that have data; the others stay empty.
    for (auto* c : columns) c->assign(count, std::nullopt);
    for (auto& c : s.max) c.assign(count, std::nullopt);
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      std::int64_t step_index = parseInt64(PQgetvalue(r.get(), i, 0));
      // The index comes from the query's result; one outside the range would write past the
      // columns.
      if (step_index < 0 || step_index >= steps) continue;
      const auto at = static_cast<std::size_t>(step_index);
      for (int c = 0; c < 6; ++c) {
        // Result column 0 is the step, 1 to 6 the averages, 7 to 12 the maxima in the same order.
        // A NULL average leaves both entries empty.
        if (PQgetisnull(r.get(), i, c + 1)) continue;
        (*columns[static_cast<std::size_t>(c)])[at] = parseDouble(PQgetvalue(r.get(), i, c + 1));
        s.max[c][at] = parseDouble(PQgetvalue(r.get(), i, c + 7));
      }
    }
    return {std::move(s), {}};
  }

  // Drops whole partitions, raw rows first, then minutes, then hours, until max_rows is reached.
  // Each drop commits by itself, so after a failure the earlier ones stand, and their count is
  // returned with the failure.
  Result<RetentionStep> applyRetention(std::int64_t now_ms, const Retention& retention,
                                       std::uint64_t max_rows) override {
    std::uint64_t deleted = 0;
    const std::pair<const TimeTable*, std::int64_t> tiers[] = {{&kReports, retention.raw.count()},
                                                               {&kMinute, retention.minute.count()},
                                                               {&kHour, retention.hour.count()}};
    for (const auto& [table, keep_ms] : tiers) {
      PgResult list(PQexecParams(conn_.get(),
                                 "SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = "
                                 "i.inhrelid WHERE i.inhparent = $1::text::regclass ORDER BY 1",
                                 1, nullptr, &table->name, nullptr, nullptr, 0));
      if (!ok(list, PGRES_TUPLES_OK))
        return {{deleted, false}, failure("list the partitions", list)};
      for (int i = 0; i < PQntuples(list.get()) && deleted < max_rows; ++i) {
        std::string name = PQgetvalue(list.get(), i, 0);
        // A partition goes once its end, not its start, is past the retention. With a span of 10,
        // 30 to keep and now at 100, the one starting at 60 ends at 70 and is dropped; the one
        // starting at 70 ends at 80 and stays.
        std::optional<std::int64_t> start = pg::partitionStart(*table, name);
        // Only names this program made reach the SQL text below.
        if (!start || *start + table->span_ms > now_ms - keep_ms) continue;
        // The loop's condition keeps the remaining allowance at 1 or more.
        Result<std::uint64_t> dropped = dropPartition(name, max_rows - deleted);
        if (!dropped.ok()) return {{deleted, false}, dropped.failure};
        deleted += dropped.value;
      }
    }
    // Reaching the limit exactly also says `more`, even if nothing is left; the next call then
    // deletes 0 rows and ends the pass.
    return {{deleted, deleted >= max_rows}, {}};
  }

  Result<std::uint64_t> sizeBytes() override {
    // A partitioned table holds no rows itself, so its whole tree is summed;
    // pg_total_relation_size includes indexes and TOAST data.
    PgResult r = exec(
        "SELECT coalesce(sum(pg_total_relation_size(relid)), 0)::bigint FROM ("
        "SELECT relid FROM pg_partition_tree('reports') UNION ALL "
        "SELECT relid FROM pg_partition_tree('rollup_minute') UNION ALL "
        "SELECT relid FROM pg_partition_tree('rollup_hour') UNION ALL "
        "SELECT 'nodes'::regclass UNION ALL SELECT 'schema_version'::regclass) r");
    if (!ok(r, PGRES_TUPLES_OK)) return {0, failure("measure the store", r)};
    return {static_cast<std::uint64_t>(parseInt64(PQgetvalue(r.get(), 0, 0))), {}};
  }

 private:
  PgResult exec(const char* sql) { return PgResult(PQexec(conn_.get(), sql)); }

  Failure failure(std::string_view what, const PgResult& r = nullptr) {
    return pg::pgFailure(conn_.get(), what, r);
  }

  // Both statuses are success: BEGIN or a CREATE answers without rows, a SELECT with them.
  Failure execOk(const char* sql, std::string_view what) {
    PgResult r = exec(sql);
    if (ok(r, PGRES_COMMAND_OK) || ok(r, PGRES_TUPLES_OK)) return {};
    return failure(what, r);
  }

  // Creates the schema or checks its version, with every collector that
  // starts at the same time waiting on one advisory lock.
  Failure migrate() {
    if (Failure f = execOk("BEGIN", "begin")) return f;
    // Taken before the version is read; otherwise two collectors starting on an empty database
    // could both read 0 and both create the schema.
    Failure f = execOk(pg::kLockSql, "lock the schema");
    if (!f) {
      f = execOk("CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)",
                 "create the version table");
    }
    int version = 0;
    if (!f) {
      // max over an empty table is NULL, hence the coalesce: version 0 means a new database.
      PgResult r = exec("SELECT coalesce(max(version), 0) FROM schema_version");
      if (!ok(r, PGRES_TUPLES_OK)) {
        f = failure("read the schema version", r);
      } else {
        version = static_cast<int>(parseInt64(PQgetvalue(r.get(), 0, 0)));
      }
    }
    if (!f && version > kPgSchemaVersion) {
      f = {"the database was written by a newer qorva-collector (schema version " +
           std::to_string(version) + "; this one knows up to " + std::to_string(kPgSchemaVersion) +
           "): not opened"};
    }
    // `version` keeps the value read, so a new database (0) runs both schema steps, one at version
    // 1 just the second, and a later one neither.
    if (!f && version < 1) {
      f = execOk(pg::kSchemaV1, "create the schema");
      if (!f) f = execOk("INSERT INTO schema_version VALUES (1)", "record the schema version");
    }
    if (!f && version < 2) f = execOk(pg::kSchemaV2, "upgrade the schema to version 2");
    // PostgreSQL's DDL is transactional: the rollback leaves no half-made schema behind.
    if (f) {
      exec("ROLLBACK");
      return f;
    }
    return execOk("COMMIT", "commit the schema");
  }

  // What each session needs: the staging table and the prepared append.
  Failure prepareSession() {
    if (Failure f = execOk(pg::kStage, "create the staging table")) return f;
    if (Failure f = execOk(pg::kRollupStage, "create the buckets' staging table")) return f;
    // Both variants are prepared because folding can change during a session; appendOnce picks one
    // per batch. The staging tables come first, since PREPARE already resolves the tables that a
    // statement names.
    for (bool folding : {false, true}) {
      PgResult r(PQprepare(conn_.get(), folding ? "qorva_append_fold" : "qorva_append",
                           pg::appendSql(folding).c_str(), 0, nullptr));
      if (!ok(r, PGRES_COMMAND_OK)) return failure("prepare the append", r);
    }
    return {};
  }

  // Makes sure a partition holds `t` in `table`; creates it (and, for the
  // newest span seen, the next one ahead of time) under the advisory lock.
  Failure ensurePartitions(std::span<const Received> batch) {
    std::vector<std::pair<const TimeTable*, std::int64_t>> missing;
    std::int64_t newest = batch.front().received_ms;
    for (const Received& r : batch) newest = std::max(newest, r.received_ms);
    for (const TimeTable* table : {&kReports, &kMinute, &kHour}) {
      std::set<std::int64_t> starts;
      for (const Received& r : batch) starts.insert(floorTo(r.received_ms, table->span_ms));
      // With a span of 100 and reports at 250 and 310, the starts are 200, 300 and, ahead of time,
      // 400.
      starts.insert(floorTo(newest, table->span_ms) + table->span_ms);
      for (std::int64_t start : starts) {
        if (!partitions_.contains(pg::partitionName(*table, start)))
          missing.emplace_back(table, start);
      }
    }
    // The usual case: the names are known and no transaction is spent.
    if (missing.empty()) return {};
    if (Failure f = execOk("BEGIN", "begin")) return f;
    Failure f = execOk(pg::kLockSql, "lock the partitions");
    for (const auto& [table, start] : missing) {
      if (f) break;
      f = execOk(pg::createPartitionSql(*table, start).c_str(), "create a partition");
    }
    if (!f) f = execOk("COMMIT", "commit the partitions");
    if (f) {
      exec("ROLLBACK");
      return f;
    }
    // Remembered after the commit alone: a name whose creation was rolled back would be skipped
    // from then on, and its rows would find no partition.
    for (const auto& [table, start] : missing) partitions_.insert(pg::partitionName(*table, start));
    return {};
  }

  // One attempt. On failure it returns with its transaction still open; append rolls it back.
  // Failures that do not pass through `fail` leave sqlstate empty, which is not retryable.
  Failure appendOnce(std::span<const Received> batch, std::string& sqlstate) {
    auto fail = [&](std::string_view what, const PgResult& r) {
      if (r) {
        const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
        if (state != nullptr) sqlstate = state;
      }
      return failure(what, r);
    };
    // Before BEGIN, because it runs a transaction of its own. Its partitions thus remain even if
    // the batch is rolled back.
    if (Failure f = ensurePartitions(batch)) return f;
    if (Failure f = execOk("BEGIN", "begin")) return f;
    if (Failure f = rollups_.begin(conn_.get())) return f;

    PgResult copy = exec("COPY qorva_stage FROM STDIN");
    if (!ok(copy, PGRES_COPY_IN)) return fail("stage the batch", copy);
    std::string text = pg::copyRows(batch);
    bool sent = PQputCopyData(conn_.get(), text.data(), static_cast<int>(text.size())) == 1 &&
                PQputCopyEnd(conn_.get(), nullptr) == 1;
    // The first result is the COPY's outcome. libpq counts the command as finished when
    // PQgetResult returns null, so the loop reads on until then.
    PgResult copied(PQgetResult(conn_.get()));
    while (PgResult more{PQgetResult(conn_.get())}) {
    }
    if (!sent || !ok(copied, PGRES_COMMAND_OK)) return fail("stage the batch", copied);

    const bool folding = rollups_.folding();
    PgResult stored(PQexecPrepared(conn_.get(), folding ? "qorva_append_fold" : "qorva_append", 0,
                                   nullptr, nullptr, nullptr, 0));
    // The folding variant returns a row per stored report (its staging row number and its node's
    // id); the other returns a bare status.
    if (!ok(stored, folding ? PGRES_TUPLES_OK : PGRES_COMMAND_OK)) {
      return fail("store the batch", stored);
    }
    if (folding) {
      // Each stored row to its node's buckets; its staging row number is
      // its place in the batch.
      std::int64_t latest = batch.front().received_ms;
      for (int i = 0; i < PQntuples(stored.get()); ++i) {
        const auto seq = static_cast<std::size_t>(parseInt64(PQgetvalue(stored.get(), i, 0)));
        // Guards batch[seq]. A negative number is caught as well, since the cast to size_t makes
        // it huge.
        if (seq >= batch.size()) return {"postgresql: the batch came back out of order"};
        const Received& r = batch[seq];
        rollups_.add(parseInt64(PQgetvalue(stored.get(), i, 1)), r.received_ms, r.report);
        latest = std::max(latest, r.received_ms);
      }
      // Before COMMIT, so that the buckets it writes stand or fall with the raw rows.
      if (Failure f = rollups_.close(conn_.get(), latest)) return f;
    }
    // PostgreSQL answers the COMMIT of an aborted transaction with a successful ROLLBACK, so a
    // failed step must have returned before this point.
    PgResult commit = exec("COMMIT");
    if (!ok(commit, PGRES_COMMAND_OK)) return fail("commit the batch", commit);
    return {};
  }

  // Drops one partition past its retention; value: its rows, counted
  // exactly up to `cap` and estimated beyond.
  Result<std::uint64_t> dropPartition(const std::string& name, std::uint64_t cap) {
    // Reads at most cap + 1 rows, so a huge partition is not scanned. With a cap of 1000 and five
    // million rows the count is 1001, and the planner's estimate, if higher, replaces it. The name
    // goes into the SQL as it is: callers must pass one that partitionStart has accepted.
    std::string count = "SELECT count(*), (SELECT reltuples::bigint FROM pg_class WHERE oid = '" +
                        name + "'::regclass) FROM (SELECT 1 FROM " + name + " LIMIT " +
                        std::to_string(cap + 1) + ") x";
    PgResult r = exec(count.c_str());
    if (!ok(r, PGRES_TUPLES_OK)) return {0, failure("count a partition", r)};
    auto rows = static_cast<std::uint64_t>(parseInt64(PQgetvalue(r.get(), 0, 0)));
    if (rows > cap) {
      rows = std::max(rows, static_cast<std::uint64_t>(
                                std::max<std::int64_t>(0, parseInt64(PQgetvalue(r.get(), 0, 1)))));
    }
    if (Failure f = execOk("BEGIN", "begin")) return {0, f};
    // IF EXISTS, because another collector may drop it between the count and the lock.
    std::string drop = "DROP TABLE IF EXISTS " + name;
    Failure f = execOk(pg::kLockSql, "lock the partitions");
    if (!f) f = execOk(drop.c_str(), "drop a partition");
    if (!f) f = execOk("COMMIT", "commit the drop");
    if (f) {
      exec("ROLLBACK");
      return {0, f};
    }
    // A late report for this span then has its partition created anew.
    partitions_.erase(name);
    return {rows, {}};
  }

  PgConn conn_;
  std::set<std::string> partitions_;  // partitions known to exist
  bool prepared_ = false;             // the session's staging table and append
  bool started_ = false;              // the writer's rollups started on this session
  pg::PgRollups rollups_;
};

}  // namespace

Result<std::unique_ptr<Store>> openPgStore(std::string_view url, OpenOptions options) {
  std::string dbname(url);
  // With the last argument 1, libpq expands a URL given as dbname into its parts. application_name
  // stands after it and so overrides one in the URL.
  const char* keys[] = {"dbname", "application_name", nullptr};
  const char* values[] = {dbname.c_str(), "qorva-collector", nullptr};
  PgConn conn(PQconnectdbParams(keys, values, 1));
  if (!conn) return {nullptr, {"postgresql: out of memory"}};
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    // Copied into a string, since libpq's text goes when conn is closed on return.
    std::string message = std::string("postgresql: connect: ") + PQerrorMessage(conn.get());
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return {nullptr, {message}};
  }
  auto store = std::make_unique<PgStore>(std::move(conn), options.slot);
  // On failure the store is destroyed here, which closes the connection.
  if (Failure f = store->open(options.writer)) return {nullptr, f};
  return {std::move(store), {}};
}

}  // namespace qorva::collector
