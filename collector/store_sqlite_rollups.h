#pragma once
// The SQLite store's minute and hour rollups: the buckets are folded in
// memory (RollupFold) on the writer's connection and written by additive
// upserts; the watermarks are the one row of rollup_watermark. A series of a
// rollup tier reads the rollups before the watermark and the raw rows at or
// after it.

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "collector/rollup_fold.h"
#include "collector/sqlite_handles.h"
#include "collector/store.h"

namespace qorva::collector {

/// One step of a series being summed: its reports' count and the sums and
/// maxima of the six figures (cpu, mem, disk, net in, net out, uptime).
struct StepSums {
  double sum[6] = {};
  double max[6] = {};
  std::int64_t n = 0;
  /// Adds `n` reports whose sums and maxima these are.
  void add(std::int64_t reports, const double (&sums)[6], const double (&maxima)[6]) {
    for (int i = 0; i < 6; ++i) {
      sum[i] += sums[i];
      max[i] = n ? std::max(max[i], maxima[i]) : maxima[i];
    }
    n += reports;
  }
};

/// Adds to `steps` (one per step of `q`) what the rollup tier q.tier holds
/// for node `node` in [q.from_ms, q.to_ms), with the raw rows that its
/// watermark says are not in it yet, each under its bucket's start: the
/// buckets still open in the writer's memory count as they will once
/// written. Reads in one transaction of its own.
Failure readRollupTier(sqlite3* db, std::int64_t node, const SeriesQuery& q,
                       std::vector<StepSums>& steps);

class SqliteRollups {
 public:
  explicit SqliteRollups(sqlite3* db) : db_(db) {}

  Failure prepare();
  /// Reads the watermarks and folds the raw rows at or after them, in the
  /// caller's transaction. Until then nothing is folded.
  Failure load();
  bool loaded() const { return loaded_; }

  /// Within a batch's transaction: a report of node `node`, already in the
  /// raw table, to its rollups (RollupFold::add).
  void add(std::int64_t node, const Received& r);
  /// Within the same transaction: writes what add() left to write, the
  /// buckets that end at or before the bucket of `latest_ms`, and the new
  /// watermarks.
  Failure closeBuckets(std::int64_t latest_ms);
  /// Within a transaction: writes every bucket, open ones too (a clean
  /// close); the watermarks move past the latest report folded.
  Failure closeAll();
  /// After the transaction: committed() keeps what it did; rolledBack()
  /// forgets it, as the database did.
  void committed() { fold_.committed(); }
  void rolledBack() { fold_.rolledBack(); }
  /// Whether any bucket waits in memory.
  bool empty() const { return fold_.empty(); }

 private:
  // Runs the fold's writes and, when they moved, its watermarks.
  Failure writeAll();

  sqlite3* db_;
  RollupFold fold_;
  Stmt upsert_[2];
  Stmt set_watermarks_;
  bool loaded_ = false;
};

}  // namespace qorva::collector
