#include "collector/query_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "testing/testing.h"

namespace qorva::collector {
namespace {

// Reads that block until released, and what became of them.
struct Board {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int started = 0;  // run on a worker
  int refused = 0;  // run without readers: the pool stopped first

  static void run(void* ctx, Readers* readers) {
    auto* b = static_cast<Board*>(ctx);
    std::unique_lock lock(b->mutex);
    ++(readers != nullptr ? b->started : b->refused);
    b->changed.notify_all();
    if (readers != nullptr) b->changed.wait(lock, [b] { return b->released; });
  }
  void waitFor(int Board::*count, int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return this->*count >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

struct NoCerts {
  testing::ScopedEnv file{"SSL_CERT_FILE", std::nullopt}, dir{"SSL_CERT_DIR", std::nullopt};
};

// The collector's bound: 16 reads in flight, queued or built or being sent;
// the 17th is refused until one of them is over.
TEST(QueryPool, RefusesReadsBeyondItsBoundUntilOneFinishes) {
  NoCerts no_certs;
  testing::TempDir dir;
  Board board;
  QueryPool pool("sqlite:" + dir / "c.db");
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(pool.submit(&Board::run, &board)) << i;
  EXPECT_FALSE(pool.submit(&Board::run, &board));
  EXPECT_EQ(pool.inFlight(), 16u);

  // A read built but not yet sent still holds its place.
  board.release();
  board.waitFor(&Board::started, 16);
  EXPECT_FALSE(pool.submit(&Board::run, &board));
  pool.finished();
  EXPECT_TRUE(pool.submit(&Board::run, &board));
  EXPECT_FALSE(pool.submit(&Board::run, &board));
}

// The workers yield the CPU to the threads that take reports: their
// niceness is 10 above the process's (at most 19).
TEST(QueryPool, WorkersRunBelowTheProcesssPriority) {
  NoCerts no_certs;
  testing::TempDir dir;
  struct Seen {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<int> nice;
    static void run(void* ctx, Readers*) {
      auto* s = static_cast<Seen*>(ctx);
      errno = 0;
      const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
      std::lock_guard lock(s->mutex);
      s->nice = errno == 0 ? nice : -100;
      s->done.notify_all();
    }
  } seen;
  errno = 0;
  const int ours = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  ASSERT_EQ(errno, 0);
  QueryPool pool("sqlite:" + dir / "c.db");
  ASSERT_TRUE(pool.submit(&Seen::run, &seen));
  std::unique_lock lock(seen.mutex);
  seen.done.wait(lock, [&] { return seen.nice.has_value(); });
  EXPECT_EQ(*seen.nice, std::min(19, ours + 10));
}

// Stopping hands back every read still queued, lets those on a worker
// finish, and refuses new ones: no read is left without its answer.
TEST(QueryPool, StopAnswersTheQueuedAndFinishesTheRunning) {
  NoCerts no_certs;
  testing::TempDir dir;
  Board board;
  QueryPool pool("sqlite:" + dir / "c.db", {.threads = 2, .reads = 8, .hold_until = {}});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.submit(&Board::run, &board));
  board.waitFor(&Board::started, 2);

  std::thread stopping([&] { pool.stop(); });
  board.waitFor(&Board::refused, 3);  // before the running ones end
  board.release();
  stopping.join();
  EXPECT_EQ(board.started, 2);
  EXPECT_EQ(board.refused, 3);
  EXPECT_FALSE(pool.submit(&Board::run, &board));
  pool.stop();  // again: nothing left to do
}

// A read that fails on a worker's connection is tried once more on a new
// one; a worker whose new connection fails too answers that read with the
// failure and reads again on its next one.
TEST(QueryPool, AWorkerWhoseConnectionBrokeReadsAgain) {
  NoCerts no_certs;
  testing::TempDir dir;
  struct Probe {
    std::mutex mutex;
    std::condition_variable done;
    int failures = 0;            // calls left to fail
    int calls = 0;               // calls of the read, over all reads
    std::vector<bool> answered;  // each read's outcome
    static void run(void* ctx, Readers* readers) {
      auto* p = static_cast<Probe*>(ctx);
      Result<int> got = readers->query([p](Store&) {
        Result<int> out;
        std::lock_guard lock(p->mutex);
        ++p->calls;
        if (p->failures > 0) {
          --p->failures;
          out.failure.message = "connection lost";
        }
        return out;
      });
      std::lock_guard lock(p->mutex);
      p->answered.push_back(got.ok());
      p->done.notify_all();
    }
  } probe;
  QueryPool pool("sqlite:" + dir / "c.db", {.threads = 1, .reads = 16, .hold_until = {}});
  struct Case {
    const char* name;
    int failures;
    int want_calls;
    bool want_ok;
  };
  const Case cases[] = {
      {"a working connection: one call", 0, 1, true},
      {"the connection broke: answered on a new one", 1, 2, true},
      {"the new one failed too: the read fails", 2, 2, false},
      {"the next read works again", 0, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls_before = 0;
    std::size_t answers_before = 0;
    {
      std::lock_guard lock(probe.mutex);
      probe.failures = c.failures;
      calls_before = probe.calls;
      answers_before = probe.answered.size();
    }
    ASSERT_TRUE(pool.submit(&Probe::run, &probe));
    std::unique_lock lock(probe.mutex);
    probe.done.wait(lock, [&] { return probe.answered.size() > answers_before; });
    EXPECT_EQ(probe.calls - calls_before, c.want_calls);
    EXPECT_EQ(probe.answered.back(), c.want_ok);
    lock.unlock();
    pool.finished();
  }
}

}  // namespace
}  // namespace qorva::collector
