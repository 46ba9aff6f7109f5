#pragma once
// The minute and hour rollups folded in memory on a writer's connection, for
// either store. A bucket (one node, one minute or hour) is counted in memory
// while it is open and handed to the store once, as an additive write, in the
// transaction of the first batch whose latest report lies past its end.
//
// Each tier has a watermark that the store keeps with the rollups and writes
// in the same transactions: every raw row that this fold saw and that is
// older than the watermark is in that tier's rollups. A report older than the
// watermark (the wall clock went back) is written to its rollup at once; the
// others are folded. After a crash, the store rebuilds the buckets that were
// in memory from the raw rows at or after the watermark.
//
// The fold does no I/O: the store reads the watermarks and the raw rows into
// it, and writes what takeWrites() hands out.

#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collector/store.h"

namespace qorva::collector {

class RollupFold {
 public:
  /// Closed buckets one transaction writes, at most: when a minute closes,
  /// every node's bucket closes with it, and 100,000 upserts in one commit
  /// would hold every report waiting for it for most of a second.
  static constexpr std::size_t kMaxWrites = 1'000;
  /// The tiers, in this order: minute, hour.
  static constexpr std::int64_t kPeriods[2] = {60'000, 3'600'000};

  /// The six figures of a report (cpu, mem, disk, net in, net out, uptime).
  using Figures = double[6];
  static void figuresOf(const Report& report, Figures& out);

  /// Count, sums and maxima of one bucket's reports.
  struct Bucket {
    std::int64_t n = 0;
    double sum[6] = {};
    double max[6] = {};
  };
  /// A bucket to add to its rollup row: its count and sums added, its
  /// maxima raised.
  struct Write {
    int tier;  // 0: minute, 1: hour
    std::int64_t start;
    std::int64_t node;
    Bucket bucket;
  };

  /// Forgets every bucket and starts from these watermarks.
  void reset(std::int64_t minute_mark, std::int64_t hour_mark);
  /// A committed raw row, read back at start: folded into each tier whose
  /// watermark it is at or after.
  void load(std::int64_t node, std::int64_t t, const Figures& figures);
  /// Reports already summed, read back at start: added to the bucket of
  /// tier `tier` that starts at `start`.
  void loadBucket(int tier, std::int64_t start, std::int64_t node, const Bucket& bucket);

  /// Within a batch's transaction: a report of node `node`, stored in the
  /// raw table: staged in its bucket, or a write when older than its tier's
  /// watermark.
  void add(std::int64_t node, std::int64_t t, const Figures& figures);
  /// Within the same transaction: the buckets that end at or before the
  /// bucket of `latest_ms` (memory and staged alike) become writes, at most
  /// kMaxWrites of them; the watermarks move as far as every bucket before
  /// them is written.
  void closeBuckets(std::int64_t latest_ms);
  /// Within a transaction: every bucket becomes a write, open ones too (a
  /// clean close). With `aligned`, the watermarks stay on the start of the
  /// bucket of the latest report, so that a bucket before them holds no
  /// report at or after them; else they move past the latest report.
  void closeAll(bool aligned);

  /// The writes since the last call, for the store to run in this
  /// transaction.
  std::vector<Write> takeWrites();
  /// The watermarks the transaction writes; marksMoved(): they changed.
  std::int64_t nextWatermark(int tier) const { return tiers_[tier].next_watermark; }
  std::int64_t watermark(int tier) const { return tiers_[tier].watermark; }
  bool marksMoved() const;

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
    std::int64_t watermark = 0;
    std::int64_t next_watermark = 0;
    Buckets open;          // committed in the raw table, not yet in the rollup
    Buckets staged;        // this transaction's
    std::int64_t cut = 0;  // buckets ending at or before it are written
    // The closed buckets this transaction wrote, when it could not write
    // them all (kMaxWrites); empty when it wrote every one up to `cut`.
    std::vector<std::pair<std::int64_t, std::int64_t>> written;  // (start, node)
  };

  // Hands out the buckets that end at or before `cut`, at most `budget` of
  // them (counted down); the watermark moves as far as every bucket before
  // it is written.
  void write(int tier, std::int64_t cut, std::size_t& budget);

  Tier tiers_[2] = {{kPeriods[0], 0, 0, {}, {}, 0, {}}, {kPeriods[1], 0, 0, {}, {}, 0, {}}};
  std::vector<Write> writes_;
  std::int64_t latest_ = 0, staged_latest_ = 0;  // the latest report folded
};

}  // namespace qorva::collector
