#include "collector/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

namespace qorva::collector {
namespace {

using namespace std::chrono_literals;

// A store whose appends succeed, fail or hang as the test says.
class FakeStore final : public Store {
 public:
  std::atomic<bool> fail{false};
  std::atomic<bool> hang{false};
  std::atomic<int> rows{0};
  std::atomic<int> inside{0};  // appends in progress

  Failure append(std::span<const Received> batch) override {
    ++inside;
    while (hang) std::this_thread::sleep_for(1ms);
    --inside;
    if (fail) return Failure{"disk full"};
    rows += static_cast<int>(batch.size());
    return {};
  }
  Result<std::vector<NodeRow>> nodes() override { return {}; }
  Result<std::optional<Series>> series(const SeriesQuery&) override { return {}; }
  Result<RetentionStep> applyRetention(std::int64_t, const Retention&, std::uint64_t) override {
    return {};
  }
  Result<std::uint64_t> sizeBytes() override { return {}; }
};

// What the writer said of each report, by the context it was pushed with.
struct Verdicts {
  std::mutex mutex;
  std::vector<int> stored, unstored;
  static void done(void* context, bool ok) {
    auto* slot = static_cast<std::pair<Verdicts*, int>*>(context);
    std::lock_guard lock(slot->first->mutex);
    (ok ? slot->first->stored : slot->first->unstored).push_back(slot->second);
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return stored.size() + unstored.size();
  }
  void waitFor(std::size_t n) {
    for (int i = 0; i < 5000 && count() < n; ++i) std::this_thread::sleep_for(1ms);
  }
};

Received report(int i) {
  Received r;
  r.report.node_id = "n" + std::to_string(i);
  r.received_ms = 1'000 + i;
  return r;
}

struct WriterTest : ::testing::Test {
  Verdicts verdicts;
  std::vector<std::pair<Verdicts*, int>> slots = std::vector<std::pair<Verdicts*, int>>(100);
  Stats stats;
  FakeStore* store = nullptr;
  std::unique_ptr<Writer> writer;

  void SetUp() override {
    auto owned = std::make_unique<FakeStore>();
    store = owned.get();
    writer = std::make_unique<Writer>(std::move(owned), Retention{}, stats, &Verdicts::done);
    for (int i = 0; i < 100; ++i) slots[static_cast<std::size_t>(i)] = {&verdicts, i};
  }
  bool push(int i) { return writer->push(report(i), &slots[static_cast<std::size_t>(i)]); }
};

// Each report gets one verdict: stored once its batch is committed, not
// stored when the store refuses the batch; the store is tried again for the
// next batch and heals.
TEST_F(WriterTest, EachReportIsAnsweredOnceByItsBatchsCommit) {
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(push(i));
  verdicts.waitFor(10);
  store->fail = true;
  for (int i = 10; i < 20; ++i) ASSERT_TRUE(push(i));
  verdicts.waitFor(20);
  store->fail = false;
  for (int i = 20; i < 30; ++i) ASSERT_TRUE(push(i));
  verdicts.waitFor(30);
  EXPECT_EQ(writer->stop(1500ms), 0u);
  std::vector<int> stored, unstored;
  for (int i = 0; i < 10; ++i) stored.push_back(i);
  for (int i = 10; i < 20; ++i) unstored.push_back(i);
  for (int i = 20; i < 30; ++i) stored.push_back(i);
  std::sort(verdicts.stored.begin(), verdicts.stored.end());
  std::sort(verdicts.unstored.begin(), verdicts.unstored.end());
  EXPECT_EQ(verdicts.stored, stored);
  EXPECT_EQ(verdicts.unstored, unstored);
  EXPECT_EQ(store->rows, 20);
  EXPECT_GE(stats.store_failures.load(), 1u);
  EXPECT_FALSE(push(99)) << "a stopped writer takes no report";
}

// A store that does not answer holds the stop for the grace only, and the
// reports it holds are counted as not stored.
TEST_F(WriterTest, AStuckStoreHoldsTheStopForTheGraceOnly) {
  store->hang = true;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(push(i));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(writer->stop(200ms), 5u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_FALSE(writer->stopped());
  EXPECT_EQ(verdicts.count(), 0u);
  store->hang = false;  // lets the thread end, so that the test can
  writer.reset();
  EXPECT_EQ(verdicts.count(), 5u);
}

// Reports still queued at a stop are committed and answered before it ends.
TEST_F(WriterTest, AStopCommitsWhatIsQueued) {
  store->hang = true;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(push(i));
  store->hang = false;
  EXPECT_EQ(writer->stop(1500ms), 0u);
  EXPECT_TRUE(writer->stopped());
  EXPECT_EQ(verdicts.stored.size(), 50u);
  EXPECT_EQ(store->rows, 50);
}

// With two store connections, two batches are committed at once, one on
// each, and each report is still answered once.
TEST(Writer, TwoConnectionsCommitSideBySide) {
  Verdicts verdicts;
  std::vector<std::pair<Verdicts*, int>> slots(2'000);
  Stats stats;
  std::vector<std::unique_ptr<Store>> stores;
  FakeStore* a = new FakeStore;
  FakeStore* b = new FakeStore;
  stores.emplace_back(a);
  stores.emplace_back(b);
  a->hang = b->hang = true;
  Writer writer(std::move(stores), Retention{}, stats, &Verdicts::done);
  auto waitInside = [&](int n) {
    for (int i = 0; i < 5000 && a->inside + b->inside < n; ++i) std::this_thread::sleep_for(1ms);
    return a->inside + b->inside;
  };
  auto push = [&](int i) {
    slots[static_cast<std::size_t>(i)] = {&verdicts, i};
    return writer.push(report(i), &slots[static_cast<std::size_t>(i)]);
  };
  ASSERT_TRUE(push(0));
  ASSERT_EQ(waitInside(1), 1);  // the first batch holds one connection...
  for (int i = 1; i < 2'000; ++i) ASSERT_TRUE(push(i));
  EXPECT_EQ(waitInside(2), 2);  // ...and the next one is committed on the other
  EXPECT_EQ(verdicts.count(), 0u);
  a->hang = b->hang = false;
  EXPECT_EQ(writer.stop(1500ms), 0u);
  EXPECT_TRUE(writer.stopped());
  EXPECT_EQ(verdicts.stored.size(), 2'000u);
  EXPECT_GT(a->rows, 0);
  EXPECT_GT(b->rows, 0);
  EXPECT_EQ(a->rows + b->rows, 2'000);
}

}  // namespace
}  // namespace qorva::collector
