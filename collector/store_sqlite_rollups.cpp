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
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();

// The six figures of a raw row, from column `first` on (unsigned figures
// are stored as the signed integers of the same bits).
void rawFigures(sqlite3_stmt* s, int first, double (&out)[6]) {
  for (int i = 0; i < 3; ++i) out[i] = sqlite3_column_double(s, first + i);
  for (int i = 3; i < 6; ++i) {
    out[i] = static_cast<double>(static_cast<std::uint64_t>(sqlite3_column_int64(s, first + i)));
  }
}

void addTo(RollupFold::Bucket& b, const RollupFold::Bucket& more) {
  for (int i = 0; i < 6; ++i) {
    b.sum[i] = b.n ? b.sum[i] + more.sum[i] : more.sum[i];
    b.max[i] = b.n ? std::max(b.max[i], more.max[i]) : more.max[i];
  }
  b.n += more.n;
}

RollupFold::Bucket one(const double (&figures)[6]) {
  RollupFold::Bucket b;
  b.n = 1;
  for (int i = 0; i < 6; ++i) b.sum[i] = b.max[i] = figures[i];
  return b;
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
               hour ? "SELECT t, n, cpu_sum, mem_sum, disk_sum, net_in_sum, net_out_sum, uptime_sum"
                      " FROM rollup_hour WHERE node = ?1 AND t >= ?2 AND t < ?3 AND t < ?4"
                    : "SELECT t, n, cpu_sum, mem_sum, disk_sum, net_in_sum, net_out_sum, uptime_sum"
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
      StepSums& a = stepOf(sqlite3_column_int64(s, 0));
      a.n += sqlite3_column_int64(s, 1);
      for (int i = 0; i < 6; ++i) a.sum[i] += sqlite3_column_double(s, 2 + i);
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
      StepSums& a = stepOf(floorTo(sqlite3_column_int64(s, 0), period));
      double figures[6];
      rawFigures(s, 1, figures);
      a.n += 1;
      for (int i = 0; i < 6; ++i) a.sum[i] += figures[i];
    }
    if (rc != SQLITE_DONE) f = sqliteFailure(db);
  }
  if (!f) f = sqliteExec(db, "COMMIT");
  if (f) sqliteExec(db, "ROLLBACK");
  return f;
}

Failure RollupFold::prepare() {
  Failure f;
  tiers_[0].upsert = Stmt(db_, rollupSql("rollup_minute").c_str(), f);
  tiers_[1].upsert = Stmt(db_, rollupSql("rollup_hour").c_str(), f);
  set_watermarks_ = Stmt(db_, "UPDATE rollup_watermark SET minute = ?1, hour = ?2", f);
  for (Tier& tier : tiers_) tier.cut = kNever;
  return f;
}

Failure RollupFold::load() {
  for (Tier& tier : tiers_) tier.open.clear();
  loaded_ = false;
  latest_ = kNever;
  Failure f;
  {
    Stmt marks(db_, "SELECT minute, hour FROM rollup_watermark", f);
    if (f) return f;
    sqlite3_stmt* s = marks.use();
    if (sqlite3_step(s) != SQLITE_ROW) return sqliteFailure(db_);
    for (int i = 0; i < 2; ++i) {
      tiers_[i].watermark = tiers_[i].next_watermark = sqlite3_column_int64(s, i);
    }
  }
  // Buckets written at or after the watermark are a slot's first part,
  // written before a crash: they are folded again from the raw rows.
  for (Tier& tier : tiers_) {
    Stmt drop(db_,
              tier.period == kHour ? "DELETE FROM rollup_hour WHERE t >= ?1"
                                   : "DELETE FROM rollup_minute WHERE t >= ?1",
              f);
    if (f) return f;
    sqlite3_stmt* d = drop.use();
    sqlite3_bind_int64(d, 1, tier.watermark);
    if (sqlite3_step(d) != SQLITE_DONE) return sqliteFailure(db_);
  }
  // Node by node along the raw table's key, from the older watermark on.
  Stmt rows(db_,
            "SELECT r.node, r.t, r.cpu_usage, r.mem_usage, r.disk_usage, r.net_in, r.net_out,"
            " r.uptime FROM nodes n CROSS JOIN reports r ON r.node = n.id AND r.t >= ?1",
            f);
  if (f) return f;
  sqlite3_stmt* s = rows.use();
  sqlite3_bind_int64(s, 1, std::min(tiers_[0].watermark, tiers_[1].watermark));
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    const std::int64_t node = sqlite3_column_int64(s, 0);
    const std::int64_t t = sqlite3_column_int64(s, 1);
    double figures[6];
    rawFigures(s, 2, figures);
    for (Tier& tier : tiers_) {
      if (t >= tier.watermark) addTo(tier.open[floorTo(t, tier.period)][node], one(figures));
    }
    latest_ = std::max(latest_, t);
  }
  if (rc != SQLITE_DONE) {
    for (Tier& tier : tiers_) tier.open.clear();
    return sqliteFailure(db_);
  }
  staged_latest_ = latest_;
  loaded_ = true;
  return {};
}

Failure RollupFold::add(std::int64_t node, const Received& r) {
  const Report& p = r.report;
  const double figures[6] = {p.cpu_usage,
                             p.mem_usage,
                             p.disk_usage,
                             static_cast<double>(p.net_in),
                             static_cast<double>(p.net_out),
                             static_cast<double>(p.uptime)};
  for (Tier& tier : tiers_) {
    const std::int64_t start = floorTo(r.received_ms, tier.period);
    if (r.received_ms < tier.watermark) {
      if (Failure f = upsert(tier, node, start, one(figures))) return f;
    } else {
      addTo(tier.staged[start][node], one(figures));
    }
  }
  staged_latest_ = std::max(staged_latest_, r.received_ms);
  return {};
}

Failure RollupFold::upsert(Tier& tier, std::int64_t node, std::int64_t start, const Bucket& b) {
  sqlite3_stmt* s = tier.upsert.use();
  sqlite3_bind_int64(s, 1, node);
  sqlite3_bind_int64(s, 2, start);
  sqlite3_bind_int64(s, 3, b.n);
  for (int i = 0; i < 6; ++i) {
    sqlite3_bind_double(s, 4 + 2 * i, b.sum[i]);
    sqlite3_bind_double(s, 5 + 2 * i, b.max[i]);
  }
  int rc = sqlite3_step(s);
  return rc == SQLITE_DONE ? Failure{} : sqliteFailure(db_);
}

Failure RollupFold::write(Tier& tier, std::int64_t cut, std::size_t& budget) {
  tier.cut = cut;
  tier.written.clear();
  auto closed = [&](std::int64_t start) { return start + tier.period <= cut; };
  // The closed buckets, in memory and staged alike, slot by slot.
  std::set<std::int64_t> slots;
  for (const Buckets* buckets : {&tier.open, &tier.staged}) {
    for (const auto& [start, nodes] : *buckets) {
      if (closed(start)) slots.insert(start);
    }
  }
  for (std::int64_t start : slots) {
    std::map<std::int64_t, Bucket> slot;  // node to the bucket, both sources added
    if (auto open = tier.open.find(start); open != tier.open.end()) {
      for (const auto& [node, bucket] : open->second) addTo(slot[node], bucket);
    }
    if (auto staged = tier.staged.find(start); staged != tier.staged.end()) {
      for (const auto& [node, bucket] : staged->second) addTo(slot[node], bucket);
    }
    for (const auto& [node, bucket] : slot) {
      if (budget == 0) {
        // The rest waits for the next transaction. Every raw row before this
        // slot is in the rollups; rows of this slot already written lie at
        // or after the watermark, where a series and a restart read the raw
        // rows instead.
        tier.cut = start;
        tier.next_watermark = std::max(tier.watermark, start);
        return {};
      }
      if (Failure f = upsert(tier, node, start, bucket)) return f;
      tier.written.emplace_back(start, node);
      --budget;
    }
  }
  tier.written.clear();
  tier.next_watermark = std::max(tier.watermark, cut);
  return {};
}

Failure RollupFold::writeWatermarks() {
  if (tiers_[0].next_watermark == tiers_[0].watermark &&
      tiers_[1].next_watermark == tiers_[1].watermark) {
    return {};
  }
  sqlite3_stmt* s = set_watermarks_.use();
  sqlite3_bind_int64(s, 1, tiers_[0].next_watermark);
  sqlite3_bind_int64(s, 2, tiers_[1].next_watermark);
  return sqlite3_step(s) == SQLITE_DONE ? Failure{} : sqliteFailure(db_);
}

Failure RollupFold::closeBuckets(std::int64_t latest_ms) {
  std::size_t budget = kMaxWrites;
  for (Tier& tier : tiers_) {
    // Every bucket before the latest report's is closed: what it holds is
    // older than the new watermark.
    if (Failure f = write(tier, floorTo(latest_ms, tier.period), budget)) return f;
  }
  return writeWatermarks();
}

Failure RollupFold::closeAll() {
  if (empty()) return {};
  for (Tier& tier : tiers_) {
    std::size_t all = std::numeric_limits<std::size_t>::max();
    if (Failure f = write(tier, std::numeric_limits<std::int64_t>::max(), all)) return f;
    tier.next_watermark = std::max(tier.watermark, staged_latest_ + 1);
  }
  return writeWatermarks();
}

void RollupFold::committed() {
  for (Tier& tier : tiers_) {
    for (Buckets* buckets : {&tier.open, &tier.staged}) {
      while (!buckets->empty() && buckets->begin()->first + tier.period <= tier.cut) {
        buckets->erase(buckets->begin());
      }
      // Of the slot where the writing stopped, the buckets it wrote.
      for (const auto& [start, node] : tier.written) {
        if (auto slot = buckets->find(start); slot != buckets->end()) {
          slot->second.erase(node);
          if (slot->second.empty()) buckets->erase(slot);
        }
      }
    }
    tier.written.clear();
    for (auto& [start, nodes] : tier.staged) {
      auto& open = tier.open[start];
      for (const auto& [node, bucket] : nodes) addTo(open[node], bucket);
    }
    tier.staged.clear();
    tier.watermark = tier.next_watermark;
    tier.cut = kNever;
  }
  latest_ = staged_latest_;
}

void RollupFold::rolledBack() {
  for (Tier& tier : tiers_) {
    tier.staged.clear();
    tier.written.clear();
    tier.next_watermark = tier.watermark;
    tier.cut = kNever;
  }
  staged_latest_ = latest_;
}

bool RollupFold::empty() const {
  for (const Tier& tier : tiers_) {
    if (!tier.open.empty() || !tier.staged.empty()) return false;
  }
  return true;
}

}  // namespace qorva::collector
