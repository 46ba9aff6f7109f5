#pragma once
// The one writer: reports are queued as they are acknowledged and committed
// in batches (group commit) at least every 100 ms; old rows are deleted in
// small batches between them.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "collector/stats.h"
#include "collector/store.h"

namespace qorva::collector {

class Writer {
 public:
  /// Reports queued and not yet committed, at most: beyond, push() refuses
  /// (the server answers 503) instead of growing without bound.
  static constexpr std::size_t kQueueLimit = 200'000;
  /// The longest wait between a report's queueing and its batch's commit.
  static constexpr std::chrono::milliseconds kCommitInterval{100};
  /// Rows deleted per retention step.
  static constexpr std::uint64_t kRetentionBatch = 2'000;

  Writer(std::unique_ptr<Store> store, Retention retention, Stats& stats);
  ~Writer();

  /// Queues a report; false when the queue is full.
  bool push(Received report);

  /// Commits everything queued, then stops the thread. Returns false if a
  /// batch could not be committed.
  bool stop();

 private:
  void run();

  std::unique_ptr<Store> store_;
  Retention retention_;
  Stats& stats_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Received> queue_;
  bool stopping_ = false;
  bool failed_ = false;
  std::thread thread_;
};

}  // namespace qorva::collector
