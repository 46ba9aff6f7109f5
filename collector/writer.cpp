/*
 * Commits queued reports in batches, with one thread per store connection. push() fills a shared
 * queue, next() cuts a batch from it, run() appends that batch to the thread's own store, and
 * answer() reports the outcome through the callback. One mutex guards the queue and the counters
 * that stop() waits on. At a stop, each thread first empties the queue, then counts itself
 * drained, flushes its store and counts itself ended.
 */
#include "collector/writer.h"

#include <vector>

#include "base/log.h"
#include "collector/clock.h"

namespace qorva::collector {
namespace {

void logLine(const std::string& text) { qorva::logLine("qorva-collector", text); }

}  // namespace

Writer::Writer(std::vector<std::unique_ptr<Store>> stores, Retention retention, Stats& stats,
               Done done)
    : stores_(std::move(stores)), retention_(retention), stats_(stats), done_(done) {
  // Read before the threads start, while no other thread of the writer uses the store.
  if (auto size = stores_.front()->sizeBytes(); size.ok()) stats_.store_bytes = size.value;
  for (std::size_t i = 0; i < stores_.size(); ++i) threads_.emplace_back([this, i] { run(i); });
}

namespace {

// A braced initializer list would have to copy its elements, which a unique_ptr forbids, so the
// vector is filled by a move.
std::vector<std::unique_ptr<Store>> one(std::unique_ptr<Store> store) {
  std::vector<std::unique_ptr<Store>> stores;
  stores.push_back(std::move(store));
  return stores;
}

}  // namespace

Writer::Writer(std::unique_ptr<Store> store, Retention retention, Stats& stats, Done done)
    : Writer(one(std::move(store)), retention, stats, done) {}

Writer::~Writer() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so that a thread between testing its wait condition and going to sleep
    // cannot miss the wake-up.
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) {
    // After a stop() that saw every thread end, they are already joined.
    if (t.joinable()) t.join();
  }
}

bool Writer::push(Received report, void* context) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= kQueueLimit || stopping_) return false;
    // Set only when the queue was empty. Reports left behind by a full batch keep the older time,
    // so of 12,000 queued at once, the second 5,000 do not linger anew.
    if (queue_.empty()) first_queued_ = std::chrono::steady_clock::now();
    queue_.push_back({std::move(report), context});
  }
  wake_.notify_one();
  return true;
}

std::size_t Writer::stop(std::chrono::milliseconds grace) {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  const std::size_t all = threads_.size();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  if (!progress_.wait_until(lock, deadline, [&] { return drained_ == all; })) {
    // The store is stuck (a lock held elsewhere, a server that does not
    // answer): what is queued or in the commit stays unstored.
    return queue_.size() + in_commit_;
  }
  // Every report is answered; what the store still writes (its open
  // rollups) may be cut short by the deadline, and is rebuilt at the next
  // start.
  std::size_t unstored = unstored_at_stop_;
  // Joins only once every thread has counted itself ended; otherwise a join could outlast the
  // deadline.
  if (progress_.wait_until(lock, deadline, [&] { return ended_ == all; })) {
    lock.unlock();
    for (std::thread& t : threads_) t.join();
  }
  return unstored;
}

bool Writer::stopped() const {
  std::lock_guard lock(mutex_);
  return ended_ == threads_.size();
}

bool Writer::next(std::vector<Item>& batch) {
  std::unique_lock lock(mutex_);
  // Retention and the size figure run at least once a second when idle.
  wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_ || !queue_.empty(); });
  // Stopping alone does not end the loop: what is still queued goes out in further batches first.
  if (queue_.empty() && stopping_) return false;
  if (!queue_.empty()) {
    wake_.wait_until(lock, first_queued_ + kLinger,
                     [this] { return stopping_ || queue_.size() >= kMaxBatch; });
  }
  // Another thread may have emptied the queue during the linger. Then n is 0, and run() treats the
  // empty batch as an idle pass.
  std::size_t n = std::min(queue_.size(), kMaxBatch);
  batch.assign(std::make_move_iterator(queue_.begin()),
               std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  in_commit_ += n;
  return true;
}

void Writer::answer(std::vector<Item>& batch, bool stored) {
  // Called without the mutex, so a slow callback does not block push(). The batch leaves
  // in_commit_ only afterwards, so a stop() that times out meanwhile still counts it.
  for (Item& item : batch) done_(item.context, stored);
  {
    std::lock_guard lock(mutex_);
    in_commit_ -= batch.size();
  }
  batch.clear();
}

void Writer::run(std::size_t index) {
  using Clock = std::chrono::steady_clock;
  Store& store = *stores_[index];
  const bool keeper = index == 0;  // retention and the size figure
  std::vector<Item> batch;
  std::vector<Received> reports;
  auto next_retention = Clock::now() + std::chrono::seconds(5);
  auto next_size = Clock::now() + std::chrono::seconds(10);
  bool retention_pending = false;
  bool failing = false;
  while (next(batch)) {
    if (!batch.empty()) {
      reports.clear();
      // Only the report is moved out; the item stays in the batch with the context that answer()
      // needs.
      for (Item& item : batch) reports.push_back(std::move(item.report));
      auto start = Clock::now();
      Failure f = store.append(reports);
      if (f) {
        // Nothing of the batch is stored: each report is answered so.
        stats_.store_failures.fetch_add(1);
        // Logged once per run of failures, until a commit succeeds.
        if (!failing) logLine("store: " + f.message + " (reports are refused until it works)");
        failing = true;
        bool stopping;
        {
          std::lock_guard lock(mutex_);
          stopping = stopping_;
          // Added before this thread counts itself drained, so stop() reads the full sum.
          if (stopping) unstored_at_stop_ += batch.size();
        }
        answer(batch, false);
        // A failing store is not tried in a tight loop.
        if (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      if (failing) logLine("store: commits work again");
      failing = false;
      stats_.commitTook(std::chrono::duration<double>(Clock::now() - start).count());
      answer(batch, true);
    }
    if (!keeper) continue;
    auto now = Clock::now();
    if (now >= next_retention) {
      retention_pending = true;
      next_retention = now + std::chrono::minutes(1);
    }
    if (retention_pending) {
      // One small step between batches, so that reports never wait long.
      Result<Store::RetentionStep> step =
          store.applyRetention(nowMs(), retention_, kRetentionBatch);
      if (!step.ok()) logLine("retention: " + step.failure.message);
      // A failed step is not repeated at once; it waits for the next one-minute mark.
      retention_pending = step.ok() && step.value.more;
    }
    if (now >= next_size) {
      if (auto size = store.sizeBytes(); size.ok()) stats_.store_bytes = size.value;
      next_size = now + std::chrono::seconds(10);
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Counted before the flush, so that stop() knows its result even if the flush outlasts the
    // grace.
    ++drained_;
    progress_.notify_all();
  }
  if (Failure f = store.flush()) logLine("store: " + f.message);
  std::lock_guard lock(mutex_);
  ++ended_;
  progress_.notify_all();
}

}  // namespace qorva::collector
