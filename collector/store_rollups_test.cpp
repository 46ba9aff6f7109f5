// The store contract for the rollups folded in the writer's memory, run
// against both back ends: when a bucket is written, what a crash leaves, and
// connections folding the same node side by side.

#include <gtest/gtest.h>

#include "testing/testing.h"
// After testing/testing.h, which it uses.
#include "collector/store_test_fixture.h"

namespace qorva::collector::store_testing {
namespace {

// A rollup bucket is written once, when a batch passes its end: a minute's
// when the next minute's report comes, an hour's when the next hour's does.
// It then holds every report of its node in it: the count, the sum and the
// maximum.
TEST_P(StoreTest, ABucketIsWrittenOnceItsMinuteOrHourCloses) {
  auto store = open();
  ASSERT_TRUE(store);
  const std::int64_t h = kBase + 7 * kHourMs;
  ASSERT_FALSE(store->append(std::vector{at("a", h + 1000, 10), at("a", h + 2000, 30)}));
  ASSERT_FALSE(store->append(std::vector{at("a", h + 3000, 20)}));
  using Row = std::vector<double>;
  EXPECT_EQ(rollup("rollup_minute", "a"), (Row{0, 0, 0, 0})) << "the minute is open";
  // Another node's report in the next minute closes it.
  ASSERT_FALSE(store->append(std::vector{at("z", h + kMinuteMs + 1, 1)}));
  EXPECT_EQ(rollup("rollup_minute", "a"), (Row{1, 3, 60, 30}));
  EXPECT_EQ(rollup("rollup_hour", "a"), (Row{0, 0, 0, 0})) << "the hour is open";
  ASSERT_FALSE(store->append(std::vector{at("a", h + 30 * kMinuteMs, 70)}));
  ASSERT_FALSE(store->append(std::vector{at("z", h + kHourMs, 1)}));
  EXPECT_EQ(rollup("rollup_minute", "a"), (Row{2, 4, 130, 70}));
  EXPECT_EQ(rollup("rollup_hour", "a"), (Row{1, 4, 130, 70}));
}

// A crash loses the buckets in memory; the next start folds them again from
// the raw rows, so that once they close every acknowledged report is in its
// rollups once: none missing, none counted twice (the closed bucket before
// the crash, nor the one written in part before the second crash).
TEST_P(StoreTest, ACrashLosesNoReportFromTheRollups) {
  const std::int64_t h = kBase + 9 * kHourMs;
  auto store = open();
  ASSERT_TRUE(store);
  // Minute 0 closes and is written; minute 1 stays open.
  ASSERT_FALSE(store->append(std::vector{at("a", h + 1000, 10)}));
  ASSERT_FALSE(store->append(std::vector{at("a", h + kMinuteMs + 1, 20)}));
  crash(store);
  store = open();
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->append(std::vector{at("a", h + kMinuteMs + 2, 30)}));
  // Minute 1 closes, minute 2 and the hour stay open.
  ASSERT_FALSE(store->append(std::vector{at("a", h + 2 * kMinuteMs + 1, 40)}));
  crash(store);
  store = open();
  ASSERT_TRUE(store);
  auto minutes = store->series({.node_id = "a",
                                .from_ms = h,
                                .to_ms = h + 3 * kMinuteMs,
                                .step_ms = kMinuteMs,
                                .tier = Tier::minute});
  ASSERT_TRUE(minutes.ok() && minutes.value) << minutes.failure.message;
  EXPECT_EQ(minutes.value->cpu_usage, (std::vector<std::optional<double>>{10.0, 25.0, 40.0}));
  // Another hour closes every bucket.
  ASSERT_FALSE(store->append(std::vector{at("z", h + kHourMs, 1)}));
  using Row = std::vector<double>;
  EXPECT_EQ(rollup("rollup_minute", "a"), (Row{3, 4, 100, 40}));
  EXPECT_EQ(rollup("rollup_hour", "a"), (Row{1, 4, 100, 40}));
  EXPECT_EQ(query("SELECT count(*) FROM reports"), (Row{5}));
}

// A rollup tier counts a report from its commit on, whether the store has
// written its bucket yet or not: the answer (averages and maxima) is the same
// while the bucket is open, once a later batch has closed it, and after the
// store is reopened.
TEST_P(StoreTest, ARollupTierCountsOpenAndClosedBucketsAlike) {
  auto store = open();
  ASSERT_TRUE(store);
  const std::int64_t h = kBase + 5 * kHourMs;
  ASSERT_FALSE(store->append(std::vector{at("a", h + 1000, 10), at("a", h + 2000, 20)}));
  ASSERT_FALSE(store->append(std::vector{at("a", h + kMinuteMs + 1, 60)}));
  using O = std::optional<double>;
  struct Case {
    Tier tier;
    std::int64_t step;
    std::vector<O> cpu, cpu_max;
  };
  const Case cases[] = {
      {Tier::minute, kMinuteMs, {15.0, 60.0, std::nullopt}, {20.0, 60.0, std::nullopt}},
      {Tier::minute, 3 * kMinuteMs, {30.0}, {60.0}},
      {Tier::hour, kHourMs, {30.0}, {60.0}},
      {Tier::raw, kMinuteMs / 2, {15.0, std::nullopt, 60.0}, {20.0, std::nullopt, 60.0}},
  };
  auto check = [&](Store& s, const char* when) {
    SCOPED_TRACE(when);
    for (const Case& c : cases) {
      auto got = s.series({.node_id = "a",
                           .from_ms = h,
                           .to_ms = h + static_cast<std::int64_t>(c.cpu.size()) * c.step,
                           .step_ms = c.step,
                           .tier = c.tier});
      ASSERT_TRUE(got.ok() && got.value) << got.failure.message;
      EXPECT_EQ(got.value->cpu_usage, c.cpu) << "step " << c.step;
      EXPECT_EQ(got.value->max[0], c.cpu_max) << "step " << c.step;
    }
  };
  check(*store, "buckets open");
  // A report of another node two hours on closes both tiers' buckets.
  ASSERT_FALSE(store->append(std::vector{at("z", h + 2 * kHourMs, 1)}));
  check(*store, "buckets closed");
  store.reset();
  store = open();
  ASSERT_TRUE(store);
  check(*store, "reopened");
}

// Two folding connections and one that writes the rollups with each batch,
// all with reports of one node in the same minute: a series counts each
// report once while the buckets are held in part by each and written in
// part, and the rollups hold them all once every connection has written.
TEST_P(PostgresOnlyTest, ConnectionsFoldingOneNodeSideBySideCountEachReportOnce) {
  auto first = open(0), second = open(1), third = open(0);
  ASSERT_TRUE(first && second && third);
  const std::int64_t h = kBase + 11 * kHourMs;
  ASSERT_FALSE(first->append(std::vector{at("a", h + 1000, 10)}));
  ASSERT_FALSE(second->append(std::vector{at("a", h + 2000, 20)}));
  ASSERT_FALSE(third->append(std::vector{at("a", h + 3000, 60)}));
  auto minutes = [&](Store& s, std::vector<std::optional<double>> want, const char* when) {
    SCOPED_TRACE(when);
    auto got = s.series({.node_id = "a",
                         .from_ms = h,
                         .to_ms = h + 2 * kMinuteMs,
                         .step_ms = kMinuteMs,
                         .tier = Tier::minute});
    ASSERT_TRUE(got.ok() && got.value) << got.failure.message;
    EXPECT_EQ(got.value->cpu_usage, want);
  };
  minutes(*third, {30.0, std::nullopt}, "all open");
  // The first closes its part of minute 0; the second still holds its own.
  ASSERT_FALSE(first->append(std::vector{at("a", h + kMinuteMs + 1, 40)}));
  minutes(*third, {30.0, 40.0}, "written in part");
  ASSERT_FALSE(second->append(std::vector{at("a", h + kMinuteMs + 2, 50)}));
  minutes(*third, {30.0, 45.0}, "minute 0 written by all");
  first.reset();
  second.reset();
  third.reset();
  using Row = std::vector<double>;
  EXPECT_EQ(rollup("rollup_minute", "a", h + kMinuteMs), (Row{1, 2, 90, 50}));
  EXPECT_EQ(rollup("rollup_minute", "a"), (Row{2, 5, 180, 60}));
  EXPECT_EQ(rollup("rollup_hour", "a"), (Row{1, 5, 180, 60}));
}

}  // namespace
}  // namespace qorva::collector::store_testing
