#pragma once
// The threads that answer reads: the query API, /metrics and the page's
// files are built here, never on the threads that take reports. Each worker
// reads through its own connection to the store (Readers keeps one per
// thread, and replaces a broken one).
//
// The pool is bounded by the reads in flight: from submit() until the
// caller's finished(), which the server calls once the answer has been sent
// (or its connection closed). A read beyond the bound is refused at once,
// so a flood of reads costs the ingest threads nothing but the refusals,
// and the answers held at once are at most `reads`. The workers run at a
// lower priority than the rest of the process: a large answer takes the
// CPU that the reports leave.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collector/readers.h"

namespace qorva::collector {

/// The pool's bounds; the defaults are the collector's.
struct QueryPoolLimits {
  unsigned threads = 2;    // reads built at once
  std::size_t reads = 16;  // reads in flight (queued, built or being sent), at most
  int nice = 10;           // added to the workers' niceness: on a busy machine, reports go first
  std::string hold_until;  // tests only: each read waits until this file exists
};

class QueryPool {
 public:
  /// A read: `run(ctx, &readers)` on a worker, or `run(ctx, nullptr)` on
  /// stop()'s thread when the pool stopped before a worker took it.
  using Run = void (*)(void* ctx, Readers* readers);

  QueryPool(std::string db_url, QueryPoolLimits limits = {});
  QueryPool(const QueryPool&) = delete;
  QueryPool& operator=(const QueryPool&) = delete;
  /// Stops the pool (see stop()).
  ~QueryPool();

  /// Queues a read. False, and `run` is never called, when `reads` are in
  /// flight or the pool has stopped. `run` may be called before submit()
  /// returns.
  bool submit(Run run, void* ctx);

  /// A read that submit() took is over: its place is free.
  void finished();

  /// Reads submitted and not yet finished.
  std::size_t inFlight() const;

  /// Hands the reads still queued back (run with null readers), lets the
  /// running ones finish and ends the threads. When it returns, every read
  /// taken has been run, and submit() refuses. Safe to call more than once.
  void stop();

 private:
  struct Job {
    Run run = nullptr;
    void* ctx = nullptr;
  };

  void work();
  void hold() const;

  Readers readers_;
  const QueryPoolLimits limits_;
  mutable std::mutex mutex_;  // guards queue_, in_flight_, stopping_
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::size_t in_flight_ = 0;
  bool stopping_ = false;
  std::mutex stop_mutex_;  // one stop() at a time
  std::vector<std::thread> threads_;
};

}  // namespace qorva::collector
