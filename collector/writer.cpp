#include "collector/writer.h"

#include <vector>

#include "base/log.h"
#include "collector/clock.h"

namespace qorva::collector {
Writer::Writer(std::unique_ptr<Store> store, Retention retention, Stats& stats)
    : store_(std::move(store)), retention_(retention), stats_(stats) {
  if (auto size = store_->sizeBytes(); size.ok()) stats_.store_bytes = size.value;
  thread_ = std::thread([this] { run(); });
}

Writer::~Writer() { stop(); }

bool Writer::push(Received report) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= kQueueLimit || stopping_) return false;
    queue_.push_back(std::move(report));
  }
  return true;
}

bool Writer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  return !failed_;
}

void Writer::run() {
  using Clock = std::chrono::steady_clock;
  std::vector<Received> batch;
  auto next_retention = Clock::now() + std::chrono::seconds(5);
  auto next_size = Clock::now() + std::chrono::seconds(10);
  bool retention_pending = false;
  int failures_in_a_row = 0;
  for (;;) {
    bool stopping;
    {
      std::unique_lock lock(mutex_);
      // A fixed beat: a report waits at most one interval for its commit.
      wake_.wait_for(lock, kCommitInterval, [this] { return stopping_; });
      stopping = stopping_;
      batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_.clear();
    }
    if (!batch.empty()) {
      auto start = Clock::now();
      Failure f = store_->append(batch);
      if (f) {
        stats_.store_failures.fetch_add(1);
        if (failures_in_a_row++ == 0)
          logLine("qorva-collector", "store: " + f.message + " (retrying)");
        if (stopping && failures_in_a_row > 5) {
          logLine("qorva-collector",
                  "store: " + std::to_string(batch.size()) + " reports not stored: " + f.message);
          failed_ = true;
          return;
        }
        // Back to the front of the queue, in order, and try again.
        std::lock_guard lock(mutex_);
        queue_.insert(queue_.begin(), std::make_move_iterator(batch.begin()),
                      std::make_move_iterator(batch.end()));
        batch.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(stopping ? 100 : 1000));
        continue;
      }
      failures_in_a_row = 0;
      stats_.commitTook(std::chrono::duration<double>(Clock::now() - start).count());
      batch.clear();
    }
    if (stopping) {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      continue;
    }
    auto now = Clock::now();
    if (now >= next_retention) {
      retention_pending = true;
      next_retention = now + std::chrono::minutes(1);
    }
    if (retention_pending) {
      // One small batch per beat, so that ingest never waits long.
      Result<std::uint64_t> deleted = store_->applyRetention(nowMs(), retention_, kRetentionBatch);
      if (!deleted.ok()) logLine("qorva-collector", "retention: " + deleted.failure.message);
      retention_pending = deleted.ok() && deleted.value >= kRetentionBatch;
    }
    if (now >= next_size) {
      if (auto size = store_->sizeBytes(); size.ok()) stats_.store_bytes = size.value;
      next_size = now + std::chrono::seconds(10);
    }
  }
}

}  // namespace qorva::collector
