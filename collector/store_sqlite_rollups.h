#pragma once
// The SQLite store's minute and hour rollups, folded in memory on the
// writer's connection. A bucket (one node, one minute or hour) is counted in
// memory while it is open and written once, by an additive upsert, in the
// transaction of the first batch whose latest report lies past its end.
//
// Each tier has a watermark, stored with the rollups and written in the same
// transactions: every raw row older than it is in that tier's rollups, and
// no raw row at or after it is. A report older than the watermark (the wall
// clock went back) is therefore written to the rollup at once; the others are
// folded. After a crash, the buckets that were in memory are rebuilt from the
// raw rows at or after the watermark.

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "collector/sqlite_handles.h"
#include "collector/store.h"

namespace qorva::collector {

/// One step of a series being summed: its reports' count and the sums of
/// the six figures (cpu, mem, disk, net in, net out, uptime).
struct StepSums {
  double sum[6] = {};
  std::int64_t n = 0;
};

/// Adds to `steps` (one per step of `q`) what the rollup tier q.tier holds
/// for node `node` in [q.from_ms, q.to_ms), with the raw rows that its
/// watermark says are not in it yet, each under its bucket's start: the
/// buckets still open in the writer's memory count as they will once
/// written. Reads in one transaction of its own.
Failure readRollupTier(sqlite3* db, std::int64_t node, const SeriesQuery& q,
                       std::vector<StepSums>& steps);

class RollupFold {
 public:
  /// Buckets one transaction writes, at most: when a minute closes, every
  /// node's bucket closes with it, and 100,000 upserts in one commit would
  /// hold every report waiting for it for most of a second.
  static constexpr std::size_t kMaxWrites = 1'000;

  /// Count, sums and maxima of one bucket's reports.
  struct Bucket {
    std::int64_t n = 0;
    double sum[6] = {};
    double max[6] = {};
  };

  explicit RollupFold(sqlite3* db) : db_(db) {}

  Failure prepare();
  /// Reads the watermarks and folds the raw rows at or after them, in the
  /// caller's transaction. Until then nothing is folded.
  Failure load();
  bool loaded() const { return loaded_; }

  /// Within a batch's transaction: a report of node `node`, already in the
  /// raw table, to its rollups: written now when older than the watermark,
  /// else staged in its bucket.
  Failure add(std::int64_t node, const Received& r);
  /// Within the same transaction: writes the buckets that end at or before
  /// the bucket of `latest_ms` (memory and staged alike) and the new
  /// watermarks.
  Failure closeBuckets(std::int64_t latest_ms);
  /// Within a transaction: writes every bucket, open ones too (a clean
  /// close); the watermarks move past the latest report folded.
  Failure closeAll();
  /// After the transaction: committed() keeps what it did; rolledBack()
  /// forgets it, as the database did.
  void committed();
  void rolledBack();
  /// Whether any bucket waits in memory.
  bool empty() const;

 private:
  // (bucket start, node) to the bucket.
  using Buckets = std::map<std::int64_t, std::unordered_map<std::int64_t, Bucket>>;
  struct Tier {
    std::int64_t period;
    Stmt upsert;
    std::int64_t watermark;
    std::int64_t next_watermark;
    Buckets open;      // committed in the raw table, not yet in the rollup
    Buckets staged;    // this transaction's
    std::int64_t cut;  // buckets ending at or before it are written
    // The closed buckets this transaction wrote, when it could not write
    // them all (kMaxWrites); empty when it wrote every one up to `cut`.
    std::vector<std::pair<std::int64_t, std::int64_t>> written;  // (start, node)
  };

  // Writes the buckets that end at or before `cut`, at most `budget` of them
  // (counted down); the watermark moves as far as every bucket before it is
  // written.
  Failure write(Tier& tier, std::int64_t cut, std::size_t& budget);
  Failure writeWatermarks();
  Failure upsert(Tier& tier, std::int64_t node, std::int64_t start, const Bucket& b);

  sqlite3* db_;
  Tier tiers_[2] = {{60'000, {}, 0, 0, {}, {}, 0, {}}, {3'600'000, {}, 0, 0, {}, {}, 0, {}}};
  Stmt set_watermarks_;
  bool loaded_ = false;
  std::int64_t latest_ = 0, staged_latest_ = 0;  // the latest report folded
};

}  // namespace qorva::collector
