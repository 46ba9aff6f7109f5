/*
 * Folds reports into per-node minute and hour buckets and decides which of them a transaction
 * writes out. New reports go to a staged set beside the open one; closing buckets turns finished
 * ones from both sets into writes and proposes new watermarks, but removes nothing. The store then
 * takes the writes, and committed() drops what was written and merges the rest, or rolledBack()
 * discards the staged side. The open set therefore still matches the database if the transaction
 * fails.
 */
#include "collector/rollup_fold.h"

#include <algorithm>
#include <limits>
#include <set>

namespace qorva::collector {
namespace {

// As a cut, it lies before the end of any real bucket, so committed() erases nothing unless
// write() ran; as a latest time, it loses to every report.
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();

void addTo(RollupFold::Bucket& b, const RollupFold::Bucket& more) {
  // An empty bucket copies the incoming maximum instead of comparing it with the default 0: a
  // first figure of -3 keeps -3. The count is raised after the loop because each pass tests it.
  for (int i = 0; i < 6; ++i) {
    b.sum[i] = b.n ? b.sum[i] + more.sum[i] : more.sum[i];
    b.max[i] = b.n ? std::max(b.max[i], more.max[i]) : more.max[i];
  }
  b.n += more.n;
}

RollupFold::Bucket one(const RollupFold::Figures& figures) {
  RollupFold::Bucket b;
  b.n = 1;
  for (int i = 0; i < 6; ++i) b.sum[i] = b.max[i] = figures[i];
  return b;
}

}  // namespace

void RollupFold::figuresOf(const Report& p, Figures& out) {
  out[0] = p.cpu_usage;
  out[1] = p.mem_usage;
  out[2] = p.disk_usage;
  out[3] = static_cast<double>(p.net_in);
  out[4] = static_cast<double>(p.net_out);
  out[5] = static_cast<double>(p.uptime);
}

void RollupFold::reset(std::int64_t minute_mark, std::int64_t hour_mark) {
  const std::int64_t marks[2] = {minute_mark, hour_mark};
  for (int i = 0; i < 2; ++i) {
    Tier& tier = tiers_[i];
    tier.open.clear();
    tier.staged.clear();
    tier.written.clear();
    tier.watermark = tier.next_watermark = marks[i];
    tier.cut = kNever;
  }
  writes_.clear();
  latest_ = staged_latest_ = kNever;
}

void RollupFold::load(std::int64_t node, std::int64_t t, const Figures& figures) {
  // The tiers are judged separately: with marks of 120,000 (minute) and 0 (hour), a row at 90,000
  // is folded into the hour only.
  for (Tier& tier : tiers_) {
    if (t >= tier.watermark) addTo(tier.open[floorTo(t, tier.period)][node], one(figures));
  }
  latest_ = staged_latest_ = std::max(latest_, t);
}

void RollupFold::loadBucket(int tier, std::int64_t start, std::int64_t node, const Bucket& bucket) {
  addTo(tiers_[tier].open[start][node], bucket);
  // Its reports lie at or after its start.
  latest_ = staged_latest_ = std::max(latest_, start);
}

void RollupFold::add(std::int64_t node, std::int64_t t, const Figures& figures) {
  for (int i = 0; i < 2; ++i) {
    Tier& tier = tiers_[i];
    const std::int64_t start = floorTo(t, tier.period);
    // The report's time is compared, not its bucket's start, since closeAll(false) can leave the
    // mark inside a bucket: with a mark of 90,001, a report at 95,000 is staged in minute 60,000.
    if (t < tier.watermark) {
      writes_.push_back({i, start, node, one(figures)});
    } else {
      addTo(tier.staged[start][node], one(figures));
    }
  }
  staged_latest_ = std::max(staged_latest_, t);
}

void RollupFold::write(int index, std::int64_t cut, std::size_t& budget) {
  Tier& tier = tiers_[index];
  tier.cut = cut;
  tier.written.clear();
  auto closed = [&](std::int64_t start) { return start + tier.period <= cut; };
  // The closed buckets, in memory and staged alike, slot by slot.
  std::set<std::int64_t> slots;
  for (const Buckets* buckets : {&tier.open, &tier.staged}) {
    for (const auto& [start, nodes] : *buckets) {
      if (!closed(start)) break;
      slots.insert(start);
    }
  }
  for (std::int64_t start : slots) {
    // Merging first gives a node with both open and staged data one write, which costs one unit of
    // the budget.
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
        // With 1,000 writes left and two closed slots of 600 nodes, the first slot and 400 nodes
        // of the second are written, and the mark stops at the second slot's start. The maximum
        // keeps the mark from moving back.
        tier.next_watermark = std::max(tier.watermark, start);
        return;
      }
      writes_.push_back({index, start, node, bucket});
      tier.written.emplace_back(start, node);
      --budget;
    }
  }
  tier.written.clear();
  tier.next_watermark = std::max(tier.watermark, cut);
}

void RollupFold::closeBuckets(std::int64_t latest_ms) {
  // Both tiers share this budget, minutes first, so a busy minute can leave the hour's buckets for
  // a later transaction.
  std::size_t budget = kMaxWrites;
  for (int i = 0; i < 2; ++i) {
    // Every bucket before the latest report's is closed: what it holds is
    // older than the new watermark.
    write(i, floorTo(latest_ms, tiers_[i].period), budget);
  }
}

void RollupFold::closeAll(bool aligned) {
  if (empty()) return;
  for (int i = 0; i < 2; ++i) {
    Tier& tier = tiers_[i];
    std::size_t all = std::numeric_limits<std::size_t>::max();
    write(i, std::numeric_limits<std::int64_t>::max(), all);
    // Replaces the mark write() took from its unlimited cut, which would make every later report
    // count as late. For a latest report at 185,000, the minute mark becomes 180,000 when aligned,
    // else 185,001.
    tier.next_watermark = std::max(
        tier.watermark, aligned ? floorTo(staged_latest_, tier.period) : staged_latest_ + 1);
  }
}

std::vector<RollupFold::Write> RollupFold::takeWrites() {
  std::vector<Write> out;
  out.swap(writes_);
  return out;
}

bool RollupFold::marksMoved() const {
  return tiers_[0].next_watermark != tiers_[0].watermark ||
         tiers_[1].next_watermark != tiers_[1].watermark;
}

// Written buckets must leave both sets before the staged ones are merged, or a later close would
// add them to the rollup twice.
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
  writes_.clear();
  latest_ = staged_latest_;
}

void RollupFold::rolledBack() {
  for (Tier& tier : tiers_) {
    tier.staged.clear();
    tier.written.clear();
    tier.next_watermark = tier.watermark;
    tier.cut = kNever;
  }
  writes_.clear();
  staged_latest_ = latest_;
}

// Late reports waiting in writes_ are not counted here, so closeAll() can return early while
// takeWrites() still has some to hand out.
bool RollupFold::empty() const {
  for (const Tier& tier : tiers_) {
    if (!tier.open.empty() || !tier.staged.empty()) return false;
  }
  return true;
}

}  // namespace qorva::collector
