/*
 * Stores node reports in one SQLite database and answers queries for nodes, time series and size
 * from it. A batch goes through append in a single transaction: each report becomes a raw row and
 * is added to the rollups in memory, each node's row then takes its latest values, and the rollup
 * buckets that the batch has passed are written before the commit. The rollups and the cache of
 * node IDs live in memory beside the database, so each path that commits or rolls back a batch, a
 * flush or a retention step has to tell them. openSqliteStore prepares the statements before it
 * hands the store out.
 */
#include "collector/store_sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

#include "collector/sqlite_handles.h"
#include "collector/store_sqlite_open.h"
#include "collector/store_sqlite_rollups.h"
#include "collector/store_sqlite_sql.h"

namespace qorva::collector {
namespace {

// Unsigned figures are stored as the signed 64-bit integers of the same bits.
std::int64_t toSigned(std::uint64_t v) { return static_cast<std::int64_t>(v); }
// A net_in of 2^64 - 1 is stored as -1 and comes back whole through here. SQL that compares or
// sums the stored column would see the negative number.
std::uint64_t toUnsigned(std::int64_t v) { return static_cast<std::uint64_t>(v); }

// Nodes one retention step walks, at most.
constexpr std::size_t kRetentionNodes = 500;

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(Db db) : db_(std::move(db)), rollups_(db_.get()) {}
  // A clean close writes the buckets still open.
  ~SqliteStore() override { flush(); }

  // Compiles the statements that append, flush and lookup run again and again, so it has to
  // succeed before any of them is called. The ones for listing, series and retention are compiled
  // on each call instead.
  Failure prepare() {
    Failure f;
    begin_ = Stmt(db_.get(), "BEGIN IMMEDIATE", f);
    commit_ = Stmt(db_.get(), "COMMIT", f);
    find_node_ = Stmt(db_.get(), "SELECT id FROM nodes WHERE node_id = ?1", f);
    // The empty address and the zeros last only within the transaction: append calls updateNode
    // for the same node before it commits. first_seen is the time of the node's first report in
    // batch order.
    add_node_ =
        Stmt(db_.get(),
             "INSERT INTO nodes (node_id, first_seen, last_seen, address, cpu_usage, mem_usage,"
             " disk_usage, net_in, net_out, uptime) VALUES (?1, ?2, ?2, '', 0, 0, 0, 0, 0, 0)",
             f);
    update_node_ =
        Stmt(db_.get(),
             "UPDATE nodes SET last_seen = ?2, address = ?3, cpu_usage = ?4, mem_usage = ?5,"
             " disk_usage = ?6, net_in = ?7, net_out = ?8, uptime = ?9"
             " WHERE id = ?1 AND last_seen <= ?2",
             f);
    // A taken (node, t, seq) gives no error but zero changed rows, which appendOne takes as the
    // sign to ask next_seq_ for a free number.
    add_report_ =
        Stmt(db_.get(),
             "INSERT INTO reports (node, t, seq, cpu_usage, mem_usage, disk_usage, net_in,"
             " net_out, uptime) VALUES (?1, ?2, ?9, ?3, ?4, ?5, ?6, ?7, ?8)"
             " ON CONFLICT DO NOTHING",
             f);
    next_seq_ = Stmt(db_.get(),
                     "SELECT coalesce(max(seq), 0) + 1 FROM reports WHERE node = ?1 AND t = ?2", f);
    if (!f) f = rollups_.prepare();
    return f;
  }

  // All or nothing: a failure in any report, node update or bucket write rolls the whole batch
  // back. Once f is set the loops stop, and the later steps are skipped down to the ROLLBACK.
  Failure append(std::span<const Received> batch) override {
    if (Failure f = step(begin_.use())) return f;
    Failure f = rollups_.loaded() ? Failure{} : rollups_.load();
    std::int64_t latest = std::numeric_limits<std::int64_t>::min();
    // Holds pointers into the batch, so they are good for this call only; what the previous batch
    // left must go before the first report is looked at.
    latest_.clear();
    for (const Received& r : batch) {
      if (f) break;
      f = appendOne(r);
      latest = std::max(latest, r.received_ms);
    }
    // Each node's latest values once per batch.
    for (const auto& [id, r] : latest_) {
      if (f) break;
      f = updateNode(id, *r);
    }
    if (!f && !batch.empty()) f = rollups_.closeBuckets(latest);
    if (!f) f = step(commit_.use());
    if (f) {
      exec("ROLLBACK");
      // Nodes added in this batch are gone with the rollback, and their cached IDs would point at
      // no row, or later at another node's. The cache fills again through lookup.
      node_ids_.clear();
      rollups_.rolledBack();
      return f;
    }
    rollups_.committed();
    return {};
  }

  /// Writes the rollup buckets still open in memory, with their watermarks.
  Failure flush() override {
    // Without loaded rollups or open buckets there is nothing to write, so a store that only reads
    // opens no write transaction when it is destroyed.
    if (!rollups_.loaded() || rollups_.empty()) return {};
    Failure f = step(begin_.use());
    if (!f) f = rollups_.closeAll();
    if (!f) f = step(commit_.use());
    if (f) {
      exec("ROLLBACK");
      rollups_.rolledBack();
      return f;
    }
    rollups_.committed();
    return {};
  }

  // The writer's connection folds the rollups from its open on.
  Failure loadRollups() {
    Failure f = step(begin_.use());
    if (!f) f = rollups_.load();
    if (!f) f = step(commit_.use());
    if (f) exec("ROLLBACK");
    return f;
  }

  Result<std::vector<NodeRow>> nodes() override {
    Result<std::vector<NodeRow>> out;
    // Column numbers below follow this list: 0 is node_id and 9 is uptime. A change to one needs
    // the same change in the other.
    Stmt stmt(db_.get(),
              "SELECT node_id, first_seen, last_seen, address, cpu_usage, mem_usage, disk_usage,"
              " net_in, net_out, uptime FROM nodes ORDER BY node_id",
              out.failure);
    if (out.failure) return out;
    sqlite3_stmt* s = stmt.use();
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      NodeRow row;
      row.last.node_id.assign(text(s, 0));
      row.first_seen_ms = sqlite3_column_int64(s, 1);
      row.last_seen_ms = sqlite3_column_int64(s, 2);
      row.address.assign(text(s, 3));
      row.last.cpu_usage = sqlite3_column_double(s, 4);
      row.last.mem_usage = sqlite3_column_double(s, 5);
      row.last.disk_usage = sqlite3_column_double(s, 6);
      row.last.net_in = toUnsigned(sqlite3_column_int64(s, 7));
      row.last.net_out = toUnsigned(sqlite3_column_int64(s, 8));
      row.last.uptime = toUnsigned(sqlite3_column_int64(s, 9));
      out.value.push_back(std::move(row));
    }
    // The rows read before the error stay in out.value, so a caller has to look at the failure
    // first.
    if (rc != SQLITE_DONE) out.failure = error();
    return out;
  }

  // An unknown node gives no failure but an empty optional, while a known node with an empty range
  // or a step of zero or less gives a Series without points. The check also keeps the division
  // below from a zero step.
  Result<std::optional<Series>> series(const SeriesQuery& q) override {
    Result<std::optional<Series>> out;
    Result<std::optional<std::int64_t>> id = lookup(q.node_id);
    if (!id.ok()) {
      out.failure = id.failure;
      return out;
    }
    if (!id.value) return out;
    if (q.step_ms <= 0 || q.to_ms <= q.from_ms) {
      out.value = Series{};
      return out;
    }
    // Rounds up so that a last, shorter step gets its own place: 150000 ms in steps of 60000 is
    // 209999 / 60000 = 3 steps, the third covering only 30000 ms.
    std::size_t steps = static_cast<std::size_t>((q.to_ms - q.from_ms + q.step_ms - 1) / q.step_ms);
    std::vector<StepSums> acc(steps);
    if (q.tier != Tier::raw) {
      out.failure = readRollupTier(db_.get(), *id.value, q, acc);
      if (out.failure) return out;
    } else {
      Stmt stmt(db_.get(),
                "SELECT t, cpu_usage, mem_usage, disk_usage, net_in, net_out, uptime FROM reports"
                " WHERE node = ?1 AND t >= ?2 AND t < ?3",
                out.failure);
      if (out.failure) return out;
      sqlite3_stmt* s = stmt.use();
      sqlite3_bind_int64(s, 1, *id.value);
      sqlite3_bind_int64(s, 2, q.from_ms);
      sqlite3_bind_int64(s, 3, q.to_ms);
      int rc;
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        double figures[6];
        for (int i = 0; i < 6; ++i) {
          // The last three figures are unsigned, so they go through toUnsigned before they become
          // doubles; a counter of 2^63 or more would otherwise count as negative.
          figures[i] = i >= 3 ? static_cast<double>(toUnsigned(sqlite3_column_int64(s, 1 + i)))
                              : sqlite3_column_double(s, 1 + i);
        }
        // The query's bounds keep the index below steps: with from 0, to 150000 and step 60000,
        // the last possible t of 149999 falls in step 2. A single row is its own sum and its own
        // maximum, hence figures twice.
        acc[static_cast<std::size_t>((sqlite3_column_int64(s, 0) - q.from_ms) / q.step_ms)].add(
            1, figures, figures);
      }
      if (rc != SQLITE_DONE) {
        out.failure = error();
        return out;
      }
    }
    Series series;
    // In the order of figures, acc's sums and series.max: cpu, mem, disk, net_in, net_out, uptime.
    std::vector<std::optional<double>>* columns[6] = {&series.cpu_usage,  &series.mem_usage,
                                                      &series.disk_usage, &series.net_in,
                                                      &series.net_out,    &series.uptime};
    for (std::size_t i = 0; i < steps; ++i) {
      series.t.push_back(q.from_ms + static_cast<std::int64_t>(i) * q.step_ms);
      // Every step gets an entry in each column, so index i means the same time everywhere; a step
      // without reports is nullopt, not zero. Reports of 10 and 30 give n = 2 and sum 40, so an
      // average of 20 and a maximum of 30.
      for (int c = 0; c < 6; ++c) {
        columns[c]->push_back(
            acc[i].n ? std::optional<double>(acc[i].sum[c] / static_cast<double>(acc[i].n))
                     : std::nullopt);
        series.max[c].push_back(acc[i].n ? std::optional<double>(acc[i].max[c]) : std::nullopt);
      }
    }
    out.value = std::move(series);
    return out;
  }

  // One step walks at most kRetentionNodes nodes, from where the last one
  // ended: a pass over 100,000 nodes in one statement per node and table
  // takes over a second, which every held report would wait for.
  Result<RetentionStep> applyRetention(std::int64_t now_ms, const Retention& retention,
                                       std::uint64_t max_rows) override {
    Result<RetentionStep> out;
    struct Table {
      const char* sql;
      std::int64_t cutoff;
    };
    // The limit sits in a subquery that picks times, not rows, so reports sharing the last picked
    // millisecond all go together and a step may delete somewhat more than max_rows. A row exactly
    // at its cutoff is kept.
    const Table tables[] = {
        {"DELETE FROM reports WHERE node = ?1 AND t IN"
         " (SELECT t FROM reports WHERE node = ?1 AND t < ?2 LIMIT ?3)",
         now_ms - retention.raw.count()},
        {"DELETE FROM rollup_minute WHERE node = ?1 AND t IN"
         " (SELECT t FROM rollup_minute WHERE node = ?1 AND t < ?2 LIMIT ?3)",
         now_ms - retention.minute.count()},
        {"DELETE FROM rollup_hour WHERE node = ?1 AND t IN"
         " (SELECT t FROM rollup_hour WHERE node = ?1 AND t < ?2 LIMIT ?3)",
         now_ms - retention.hour.count()},
    };
    std::vector<std::int64_t> ids;
    {
      Stmt list(db_.get(), "SELECT id FROM nodes WHERE id > ?1 ORDER BY id LIMIT ?2", out.failure);
      if (out.failure) return out;
      sqlite3_stmt* s = list.use();
      sqlite3_bind_int64(s, 1, retention_cursor_);
      // One more than a step walks: the extra ID only shows that nodes remain after this step, and
      // is dropped again below.
      sqlite3_bind_int64(s, 2, kRetentionNodes + 1);
      while (sqlite3_step(s) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(s, 0));
    }
    const bool more_nodes = ids.size() > kRetentionNodes;
    if (more_nodes) ids.pop_back();
    std::vector<Stmt> deletes;
    // Compiled before the transaction opens, so a failure here has nothing to roll back.
    for (const Table& table : tables) deletes.emplace_back(db_.get(), table.sql, out.failure);
    if (out.failure) return out;
    if (Failure f = exec("BEGIN IMMEDIATE")) {
      out.failure = f;
      return out;
    }
    // The buckets closed by now are written first: the raw rows that they
    // hold may be among those deleted.
    out.failure = rollups_.loaded() ? Failure{} : rollups_.load();
    if (!out.failure) out.failure = rollups_.closeBuckets(now_ms);
    std::uint64_t& rows = out.value.rows;
    std::int64_t done = retention_cursor_;  // the last node left with nothing to delete
    for (std::int64_t id : ids) {
      // Checking rows < max_rows before each delete also keeps the unsigned max_rows - rows from
      // wrapping, since rows can end above the limit.
      for (std::size_t t = 0; t < std::size(tables) && rows < max_rows && !out.failure; ++t) {
        sqlite3_stmt* s = deletes[t].use();
        sqlite3_bind_int64(s, 1, id);
        sqlite3_bind_int64(s, 2, tables[t].cutoff);
        sqlite3_bind_int64(s, 3, static_cast<std::int64_t>(max_rows - rows));
        if (Failure f = step(s)) out.failure = f;
        rows += static_cast<std::uint64_t>(sqlite3_changes(db_.get()));
      }
      // The node is not marked done, so the next step starts with it again. With max_rows 1000,
      // 600 old rows in node 5 and 700 in node 6, this step deletes 600 and 400, stops with done
      // at 5, and node 6's other 300 wait.
      if (out.failure || rows >= max_rows) break;  // this node may hold more
      done = id;
    }
    if (!out.failure) out.failure = exec("COMMIT");
    if (out.failure) {
      exec("ROLLBACK");
      rollups_.rolledBack();
      // The rollback brought the rows back, so none may be reported as deleted. The cursor has not
      // moved, and the next call tries the same nodes.
      out.value = {};
      return out;
    }
    rollups_.committed();
    if (rows >= max_rows) {
      retention_cursor_ = done;
      out.value.more = true;
    } else {
      // Every listed node was finished. The cursor moves to the last of them, or back to 0 at the
      // end of the table, so that the next call begins a new pass.
      retention_cursor_ = more_nodes ? ids.back() : 0;
      out.value.more = more_nodes;
    }
    return out;
  }

  Result<std::uint64_t> sizeBytes() override {
    Result<std::uint64_t> out;
    std::int64_t pages = 0, page_size = 0;
    if (Failure f = pragma("PRAGMA page_count", pages)) {
      out.failure = f;
    } else if (Failure g = pragma("PRAGMA page_size", page_size)) {
      out.failure = g;
    } else {
      // Counts whole pages, free ones included: 1000 pages of 4096 bytes are 4096000. Rows deleted
      // by retention leave free pages behind, so the figure needn't fall after it.
      out.value = static_cast<std::uint64_t>(pages * page_size);
    }
    return out;
  }

  Failure exec(const char* sql) { return sqliteExec(db_.get(), sql); }

  Failure pragma(const char* sql, std::int64_t& value) {
    return sqliteValue(db_.get(), sql, value);
  }

 private:
  // Declared before the statements and the rollups, which use its connection: members are
  // destroyed in reverse order, so it goes last.
  Db db_;
  Stmt begin_, commit_, find_node_, add_node_, update_node_, add_report_, next_seq_;
  SqliteRollups rollups_;
  // Filled by appendOne before the commit, hence cleared when a batch rolls back. Nothing in this
  // class deletes a node, so a committed entry stays right.
  std::unordered_map<std::string, std::int64_t> node_ids_;
  std::unordered_map<std::int64_t, const Received*> latest_;  // the batch's, per node
  std::int64_t retention_cursor_ = 0;                         // the node retention goes on after

  // The view points into SQLite's own memory and ends with the next step or reset of the
  // statement, so callers copy it at once. NULL becomes an empty view. The text is fetched before
  // its length, which then counts the bytes of that form.
  static std::string_view text(sqlite3_stmt* s, int column) {
    const unsigned char* p = sqlite3_column_text(s, column);
    return p ? std::string_view(reinterpret_cast<const char*>(p),
                                static_cast<std::size_t>(sqlite3_column_bytes(s, column)))
             : std::string_view();
  }

  Failure error() const { return sqliteFailure(db_.get()); }

  Failure step(sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    // A row counts as success too, but it is not read here; this is for statements run for their
    // effect.
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return {};
    return error();
  }

  Result<std::optional<std::int64_t>> lookup(const std::string& node_id) {
    Result<std::optional<std::int64_t>> out;
    sqlite3_stmt* s = find_node_.use();
    // SQLITE_STATIC makes no copy, so node_id has to stay alive and unchanged while the statement
    // uses it.
    sqlite3_bind_text(s, 1, node_id.data(), static_cast<int>(node_id.size()), SQLITE_STATIC);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      out.value = sqlite3_column_int64(s, 0);
    } else if (rc != SQLITE_DONE) {
      out.failure = error();
    }
    // Ends the read. A statement left standing on its row would keep a read transaction open when
    // series calls this outside a transaction.
    sqlite3_reset(s);
    return out;
  }

  // A node's row to the values of its latest report, unless it holds a
  // later one.
  Failure updateNode(std::int64_t id, const Received& r) {
    const Report& p = r.report;
    sqlite3_stmt* s = update_node_.use();
    sqlite3_bind_int64(s, 1, id);
    sqlite3_bind_int64(s, 2, r.received_ms);
    sqlite3_bind_text(s, 3, r.address.data(), static_cast<int>(r.address.size()), SQLITE_STATIC);
    sqlite3_bind_double(s, 4, p.cpu_usage);
    sqlite3_bind_double(s, 5, p.mem_usage);
    sqlite3_bind_double(s, 6, p.disk_usage);
    sqlite3_bind_int64(s, 7, toSigned(p.net_in));
    sqlite3_bind_int64(s, 8, toSigned(p.net_out));
    sqlite3_bind_int64(s, 9, toSigned(p.uptime));
    return step(s);
  }

  // Finds or creates the node, notes the report as a candidate for the node's latest values,
  // stores the raw row and then adds it to the rollups. Needs append's transaction around it.
  Failure appendOne(const Received& r) {
    const Report& p = r.report;
    std::int64_t id;
    if (auto it = node_ids_.find(p.node_id); it != node_ids_.end()) {
      id = it->second;
    } else {
      Result<std::optional<std::int64_t>> found = lookup(p.node_id);
      if (!found.ok()) return found.failure;
      if (found.value) {
        id = *found.value;
      } else {
        sqlite3_stmt* s = add_node_.use();
        sqlite3_bind_text(s, 1, p.node_id.data(), static_cast<int>(p.node_id.size()),
                          SQLITE_STATIC);
        sqlite3_bind_int64(s, 2, r.received_ms);
        if (Failure f = step(s)) return f;
        id = sqlite3_last_insert_rowid(db_.get());
      }
      node_ids_.emplace(p.node_id, id);
    }
    // The latest by time; of two in one millisecond, the later in the batch.
    if (auto [it, added] = latest_.try_emplace(id, &r);
        !added && r.received_ms >= it->second->received_ms) {
      it->second = &r;
    }

    // Two reports of one node in the same millisecond are both kept, at
    // their time: the later one with the next sequence number.
    sqlite3_stmt* s;
    std::int64_t seq = 0;
    // The first try takes sequence number 0, which is free unless the node already has a report in
    // that millisecond. For a second report at t = 5000 it changes no row, next_seq_ gives 0 + 1 =
    // 1, and the second try stores it.
    for (int attempt = 0; attempt < 2; ++attempt) {
      s = add_report_.use();
      sqlite3_bind_int64(s, 1, id);
      sqlite3_bind_int64(s, 2, r.received_ms);
      sqlite3_bind_double(s, 3, p.cpu_usage);
      sqlite3_bind_double(s, 4, p.mem_usage);
      sqlite3_bind_double(s, 5, p.disk_usage);
      sqlite3_bind_int64(s, 6, toSigned(p.net_in));
      sqlite3_bind_int64(s, 7, toSigned(p.net_out));
      sqlite3_bind_int64(s, 8, toSigned(p.uptime));
      sqlite3_bind_int64(s, 9, seq);
      if (Failure f = step(s)) return f;
      if (sqlite3_changes(db_.get()) == 1) break;
      // The number was just read inside the same write transaction, so another refusal isn't a
      // duplicate that a retry could solve; the failure takes the whole batch back.
      if (attempt == 1) return Failure{"sqlite: a report's row was refused"};
      sqlite3_stmt* n = next_seq_.use();
      sqlite3_bind_int64(n, 1, id);
      sqlite3_bind_int64(n, 2, r.received_ms);
      if (sqlite3_step(n) != SQLITE_ROW) return error();
      seq = sqlite3_column_int64(n, 0);
    }
    // Only after the raw row is in, so that the rollups count exactly the reports stored.
    rollups_.add(id, r);
    return {};
  }
};

}  // namespace

// On any failure the value stays null and a store already made is destroyed on return. Only a
// writer folds at open; for another store the rollups are loaded by the first append or retention
// step.
Result<std::unique_ptr<Store>> openSqliteStore(std::string_view path, OpenOptions options) {
  Result<std::unique_ptr<Store>> out;
  Result<Db> db = openSqliteDatabase(std::string(path), options);
  if (!db.ok()) {
    out.failure = std::move(db.failure);
    return out;
  }
  auto store = std::make_unique<SqliteStore>(std::move(db.value));
  if (Failure f = store->prepare()) {
    out.failure = f;
    return out;
  }
  // Before anything else, the writer folds the raw rows that its rollups do
  // not hold yet: a crash lost the buckets it had in memory.
  if (options.writer) {
    if (Failure f = store->loadRollups()) {
      out.failure.message = f.message + " (folding the rollups of " + std::string(path) + ")";
      return out;
    }
  }
  out.value = std::move(store);
  return out;
}

}  // namespace qorva::collector
