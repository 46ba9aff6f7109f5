#pragma once
// The writer: the server queues each report it has read and holds its
// answer; a writer thread commits what is queued as one batch (group commit) and
// then tells the server, report by report, whether it is stored. A batch
// closes kLinger after its first report, when it is full (kMaxBatch), or,
// when a commit was in progress, as that commit ends; so a report waits for
// at most the linger or the commit in progress, and its own commit. Between
// batches, old rows are deleted in small steps.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "collector/stats.h"
#include "collector/store.h"

namespace qorva::collector {

class Writer {
 public:
  /// Reports queued and not yet committed, at most: beyond, push() refuses
  /// (the server answers 503) instead of growing without bound.
  static constexpr std::size_t kQueueLimit = 200'000;
  /// Reports in one transaction, at most.
  static constexpr std::size_t kMaxBatch = 5'000;
  /// How long a batch stays open for more reports after its first, unless it
  /// is full: fewer, larger commits cost the store less per report.
  static constexpr std::chrono::milliseconds kLinger{5};
  /// Rows deleted per retention step.
  static constexpr std::uint64_t kRetentionBatch = 2'000;

  /// Called once for each pushed report, on the writer's thread, when its
  /// batch has been committed (stored) or has failed or been given up.
  using Done = void (*)(void* context, bool stored);

  /// One thread for each store connection (SQLite: one; PostgreSQL takes
  /// more, since a commit there waits on its server and its disk, and
  /// batches on two connections overlap). Retention and the size figure run
  /// on the first.
  Writer(std::vector<std::unique_ptr<Store>> stores, Retention retention, Stats& stats, Done done);
  Writer(std::unique_ptr<Store> store, Retention retention, Stats& stats, Done done);
  /// Stops as stop() does, without a time limit.
  ~Writer();

  /// Queues a report; `context` goes to done(). False (and no done()) when
  /// the queue is full or the writer stops.
  bool push(Received report, void* context);

  /// Takes no more reports, commits those queued and then writes what the
  /// store holds in memory, all within `grace`. Value: the reports not
  /// stored (done() was called for each with false, or, when the store is
  /// still busy with reports at `grace`, not yet called). When the writer's
  /// thread has not ended by then (stopped() is false), the caller must end
  /// the process without waiting for it.
  std::size_t stop(std::chrono::milliseconds grace);
  /// Whether the writer's threads have ended (after stop()).
  bool stopped() const;

 private:
  struct Item {
    Received report;
    void* context;
  };
  void run(std::size_t index);
  // Takes the next batch; false when stopping with nothing queued.
  bool next(std::vector<Item>& batch);
  void answer(std::vector<Item>& batch, bool stored);

  std::vector<std::unique_ptr<Store>> stores_;
  Retention retention_;
  Stats& stats_;
  const Done done_;
  mutable std::mutex mutex_;
  std::condition_variable wake_, progress_;
  std::deque<Item> queue_;
  std::chrono::steady_clock::time_point first_queued_{};  // of the queue's oldest report
  bool stopping_ = false;
  std::size_t drained_ = 0;           // threads stopping with every report answered
  std::size_t ended_ = 0;             // threads ended
  std::size_t in_commit_ = 0;         // reports in the batches being committed
  std::size_t unstored_at_stop_ = 0;  // reports whose batch failed once stopping
  std::vector<std::thread> threads_;
};

}  // namespace qorva::collector
