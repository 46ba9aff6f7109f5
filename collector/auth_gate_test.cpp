/*
 * Tests the gate from outside, through the verdicts it returns, its callbacks and its counters.
 * Most tests use a fixture whose fake verifier can hold checks in progress and whose clock moves
 * only when a test sets it, so limits and queue states are reached without sleeping. Requests are
 * sent either through a helper that waits for the final verdict or directly, with a waiter that
 * records the callback. The last test puts the gate on real password hashes and reads the counters
 * from the exported text.
 */
#include "collector/auth_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "testing/testing.h"

namespace qorva::collector {

// GoogleTest finds this through the namespace of AuthGate, so it stands outside the unnamed one.
// The names follow the order of the enumerators, whose values index them.
void PrintTo(AuthGate::Verdict v, std::ostream* out) {
  constexpr const char* kNames[] = {"allowed", "denied", "limited", "busy", "pending"};
  *out << kNames[static_cast<int>(v)];
}

namespace {

using Verdict = AuthGate::Verdict;
using namespace std::chrono_literals;

// The fake compares these as whole strings and does not decode them.
constexpr std::string_view kGood = "Basic good";
constexpr std::string_view kBad = "Basic bad";

// Credentials whose checks the test can hold: "Basic good" is right and is
// remembered once checked; every check notes its thread.
class FakeVerifier final : public Verifier {
 public:
  bool remembered(std::string_view authorization) override {
    std::lock_guard lock(mutex_);
    return remembered_.contains(authorization);
  }
  bool check(std::string_view authorization) override {
    std::unique_lock lock(mutex_);
    ++checks_;
    threads_.insert(std::this_thread::get_id());
    ++running_;
    // Wakes waitRunning(); the wait below then gives up the mutex, so that a second check can
    // enter while this one is held.
    changed_.notify_all();
    changed_.wait(lock, [this] { return !held_; });
    --running_;
    if (authorization != kGood) return false;
    remembered_.insert(std::string(authorization));
    return true;
  }

  void hold() {
    std::lock_guard lock(mutex_);
    // Has to be set before the requests are made, as a check looks at it only once it has started.
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  /// Waits until `n` checks are held.
  bool waitRunning(int n) {
    std::unique_lock lock(mutex_);
    // The time limit turns a check that never starts into a failed test instead of a hang.
    return changed_.wait_for(lock, 60s, [&] { return running_ == n; });
  }
  int checks() {
    std::lock_guard lock(mutex_);
    return checks_;
  }
  bool ranOn(std::thread::id id) {
    std::lock_guard lock(mutex_);
    return threads_.contains(id);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int running_ = 0;
  int checks_ = 0;
  std::set<std::string, std::less<>> remembered_;
  std::set<std::thread::id> threads_;
};

// One request's end of the callback.
struct Waiter {
  std::mutex mutex;
  std::condition_variable called;
  int calls = 0;
  Verdict verdict = Verdict::pending;
  std::thread::id thread;

  static void done(void* ctx, Verdict v) {
    auto* w = static_cast<Waiter*>(ctx);
    std::lock_guard lock(w->mutex);
    ++w->calls;
    w->verdict = v;
    w->thread = std::this_thread::get_id();
    // Notified with the lock held: a waiter often lives on the stack of the test, and wait()
    // cannot return and let it be destroyed before this call is done.
    w->called.notify_all();
  }
  /// The verdict the callback gave; pending if it never came.
  Verdict wait() {
    std::unique_lock lock(mutex);
    called.wait_for(lock, 60s, [this] { return calls > 0; });
    return verdict;
  }
};

// A gate with the collector's limits on a fake verifier and a clock that the
// test moves.
class AuthGateTest : public ::testing::Test {
 protected:
  AuthGateTest() {
    auto owned = std::make_unique<FakeVerifier>();
    // The gate owns the verifier, so this pointer is good only as long as the gate is.
    verifier = owned.get();
    gate = std::make_unique<AuthGate>(std::move(owned), stats, AuthGateLimits{},
                                      [this] { return now.load(); });
  }

  /// begin(); a pending verdict is waited for.
  Verdict ask(std::string_view authorization, std::string_view address) {
    // The waiter may be local because a pending verdict is waited for before it goes out of scope.
    Waiter w;
    Verdict v = gate->begin(authorization, address, Waiter::done, &w);
    return v == Verdict::pending ? w.wait() : v;
  }

  testing::ScopedEnv no_file{"SSL_CERT_FILE", std::nullopt};
  testing::ScopedEnv no_dir{"SSL_CERT_DIR", std::nullopt};
  Stats stats;
  // Atomic because the workers read the clock too, when they take a job and when they record a
  // failure.
  std::atomic<std::int64_t> now{1'000'000};
  FakeVerifier* verifier = nullptr;
  // Declared last and so destroyed first: its threads are joined while the stats and the clock
  // they use still exist.
  std::unique_ptr<AuthGate> gate;
};

TEST_F(AuthGateTest, OnlyUnknownCredentialsWaitForACheck) {
  // No header: denied at once, no check, no failure.
  Waiter none;
  EXPECT_EQ(gate->begin("", "192.0.2.1", Waiter::done, &none), Verdict::denied);

  Waiter first;
  ASSERT_EQ(gate->begin(kGood, "192.0.2.1", Waiter::done, &first), Verdict::pending);
  EXPECT_EQ(first.wait(), Verdict::allowed);
  // The callback came from a thread of the gate, and the check did not run on the caller's either.
  EXPECT_NE(first.thread, std::this_thread::get_id());
  EXPECT_FALSE(verifier->ranOn(std::this_thread::get_id()));

  // Verified before: allowed at once, from any address, with no check.
  Waiter again;
  EXPECT_EQ(gate->begin(kGood, "192.0.2.2", Waiter::done, &again), Verdict::allowed);
  // Still the one check made for the first request.
  EXPECT_EQ(verifier->checks(), 1);

  EXPECT_EQ(ask(kBad, "192.0.2.1"), Verdict::denied);
  EXPECT_EQ(verifier->checks(), 2);
  // Only the wrong password counts; the request without a header added nothing.
  EXPECT_EQ(stats.auth_failures.load(), 1u);
  EXPECT_EQ(stats.auth_limited.load(), 0u);
  // Verdicts given at once must not be followed by a callback.
  EXPECT_EQ(none.calls + again.calls, 0);
  EXPECT_EQ(first.calls, 1);
}

TEST_F(AuthGateTest, TenFailuresWithinAMinuteLimitTheAddressForAMinute) {
  EXPECT_EQ(gate->retryAfter(), 60s);
  struct Case {
    const char* name;
    std::vector<std::int64_t> failures_ms;  // when each check failed
    std::int64_t then_ms;                   // when the next request comes
    Verdict want;
  };
  // The tenth failure decides. In "ten over 60 s" the one at 0 is exactly 60,000 ms old when the
  // last arrives and is dropped, leaving nine. In the last two cases the tenth comes at 9, so the
  // limit runs until 60,009: a request at 60,008 is refused and one at 60,009 is checked.
  const Case cases[] = {
      {"nine failures", {0, 1, 2, 3, 4, 5, 6, 7, 8}, 9, Verdict::pending},
      {"ten failures", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10, Verdict::limited},
      {"ten within 59.9 s",
       {0, 59'000, 59'100, 59'200, 59'300, 59'400, 59'500, 59'600, 59'700, 59'900},
       59'950,
       Verdict::limited},
      {"ten over 60 s",
       {0, 59'000, 59'100, 59'200, 59'300, 59'400, 59'500, 59'600, 59'700, 60'000},
       60'010,
       Verdict::pending},
      {"limited 59.999 s on", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 9 + 59'999, Verdict::limited},
      {"free 60 s on", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 9 + 60'000, Verdict::pending},
  };
  // Every case counts from this moment, so the clock goes back between cases; separate addresses
  // keep their failures apart.
  const std::int64_t start = now;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case from an address of its own.
    const std::string address = std::string("198.51.100.") + std::to_string(&c - cases);
    for (std::int64_t t : c.failures_ms) {
      now = start + t;
      // The tenth failure is itself still answered `denied`; the limit shows only on the next
      // request.
      ASSERT_EQ(ask(kBad, address), Verdict::denied);
    }
    now = start + c.then_ms;
    const int checks = verifier->checks();
    Waiter w;
    Verdict got = gate->begin(kBad, address, Waiter::done, &w);
    EXPECT_EQ(got, c.want);
    if (got == Verdict::pending) {
      EXPECT_EQ(w.wait(), Verdict::denied);
    }
    // A limited request computes no hash.
    EXPECT_EQ(verifier->checks(), checks + (c.want == Verdict::limited ? 0 : 1));
  }
}

TEST_F(AuthGateTest, ALimitedAddressIsLimitedForEveryoneAndOnlyIt) {
  // Has the good credentials remembered first, so that the refusal further down cannot be put down
  // to a missing check.
  ASSERT_EQ(ask(kGood, "192.0.2.1"), Verdict::allowed);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(ask(kBad, "192.0.2.1"), Verdict::denied);
  EXPECT_EQ(stats.auth_failures.load(), 10u);
  // Right credentials do not get past the limit: else a guess that the
  // cache holds would be answered without a hash, as often as one likes.
  EXPECT_EQ(ask(kGood, "192.0.2.1"), Verdict::limited);
  EXPECT_EQ(ask(kBad, "192.0.2.1"), Verdict::limited);
  EXPECT_EQ(ask("", "192.0.2.1"), Verdict::limited);
  // The request without credentials is counted as limited like the other two.
  EXPECT_EQ(stats.auth_limited.load(), 3u);
  EXPECT_EQ(ask(kGood, "192.0.2.2"), Verdict::allowed);
  EXPECT_EQ(ask(kBad, "192.0.2.2"), Verdict::denied);
  // One check for the first good request, ten for the failures and one for the bad request from
  // the second address; the good one from there was remembered.
  EXPECT_EQ(verifier->checks(), 12);
}

TEST_F(AuthGateTest, ChecksQueuedBeforeTheLimitComputeNoHashAfterIt) {
  verifier->hold();
  // Sized once and never grown: a Waiter holds a mutex and cannot be moved, and the gate keeps
  // pointers to the elements.
  std::vector<Waiter> waiters(15);
  for (std::size_t i = 0; i < waiters.size(); ++i) {
    ASSERT_EQ(gate->begin(kBad, "192.0.2.1", Waiter::done, &waiters[i]), Verdict::pending);
    if (i == 1) {
      // Both workers are now inside a check, so the other 13 requests stay queued and are accepted
      // before a single failure is recorded.
      ASSERT_TRUE(verifier->waitRunning(2));
    }
  }
  verifier->release();
  int denied = 0, limited = 0;
  for (Waiter& w : waiters) {
    Verdict v = w.wait();
    denied += v == Verdict::denied;
    limited += v == Verdict::limited;
  }
  // The tenth failure limits the address; at most the check running beside
  // it on the other thread ends after.
  EXPECT_LE(verifier->checks(), 11);
  // Every check here is of the bad credentials, so checks and denials must agree; the rest were
  // turned away when they left the queue.
  EXPECT_EQ(denied, verifier->checks());
  EXPECT_EQ(denied + limited, 15);
  EXPECT_EQ(stats.auth_limited.load(), static_cast<std::uint64_t>(limited));
}

TEST_F(AuthGateTest, AFullQueueAnswersBusyAndEveryPendingCheckEndsOnce) {
  verifier->hold();
  // Two checks running, 256 waiting: the next is refused.
  std::vector<Waiter> waiters(2 + 256);
  for (std::size_t i = 0; i < waiters.size(); ++i) {
    const std::string address = "203.0.113." + std::to_string(i % 200);
    ASSERT_EQ(gate->begin(kGood, address, Waiter::done, &waiters[i]), Verdict::pending) << i;
    if (i == 1) {
      // Without this wait the first two might still be in the queue, which would then be full
      // before all 258 requests were in.
      ASSERT_TRUE(verifier->waitRunning(2));
    }
  }
  Waiter refused;
  // The good credentials are not remembered yet, as no check has finished, so this request needs a
  // place in the queue.
  EXPECT_EQ(gate->begin(kGood, "203.0.113.250", Waiter::done, &refused), Verdict::busy);
  verifier->release();
  for (Waiter& w : waiters) EXPECT_EQ(w.wait(), Verdict::allowed);
  for (Waiter& w : waiters) EXPECT_EQ(w.calls, 1);
  EXPECT_EQ(refused.calls, 0);
}

TEST_F(AuthGateTest, StopRefusesTheQueuedChecksAndLetsTheRunningOnesEnd) {
  verifier->hold();
  std::vector<Waiter> waiters(7);
  for (std::size_t i = 0; i < waiters.size(); ++i) {
    ASSERT_EQ(gate->begin(i == 0 ? kGood : kBad, "192.0.2." + std::to_string(i), Waiter::done,
                          &waiters[i]),
              Verdict::pending);
    if (i == 1) {
      ASSERT_TRUE(verifier->waitRunning(2));
    }
  }
  // stop() joins the workers, which are held, so it would block this thread before it could
  // release them.
  std::thread stopper([this] { gate->stop(); });
  // The queued ones are refused while the running ones are still held.
  for (std::size_t i = 2; i < waiters.size(); ++i) EXPECT_EQ(waiters[i].wait(), Verdict::busy);
  // The refusals above did not have to wait for the two running checks.
  EXPECT_EQ(waiters[0].calls + waiters[1].calls, 0);
  verifier->release();
  // Once stop() has returned, the callbacks have all been made and the verdicts can be read
  // without waiting.
  stopper.join();
  EXPECT_EQ(waiters[0].verdict, Verdict::allowed);
  EXPECT_EQ(waiters[1].verdict, Verdict::denied);
  for (Waiter& w : waiters) EXPECT_EQ(w.calls, 1);
  // None of the five refused requests reached the verifier.
  EXPECT_EQ(verifier->checks(), 2);

  Waiter late;
  EXPECT_EQ(gate->begin(kBad, "192.0.2.1", Waiter::done, &late), Verdict::busy);
  // A second stop() finds nothing queued and no thread left to join.
  gate->stop();
  EXPECT_EQ(late.calls, 0);
}

TEST_F(AuthGateTest, TheAddressTableIsBoundedAndKeepsTheLatestFailures) {
  auto addressOf = [](int i) { return "2001:db8::" + std::to_string(i); };
  const std::string kept = "192.0.2.1";
  // The clock stands still throughout this test, so failures are lost only when their address is
  // dropped, not by age.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(ask(kBad, kept), Verdict::denied);
  for (int i = 0; i < 4000; ++i) ASSERT_EQ(ask(kBad, addressOf(i)), Verdict::denied);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(ask(kBad, kept), Verdict::denied);
  // More addresses than the table holds: the least recently failed go.
  for (int i = 4000; i < 10'000; ++i) ASSERT_EQ(ask(kBad, addressOf(i)), Verdict::denied);
  EXPECT_EQ(gate->addressesTracked(), 4096u);
  // 6,000 addresses failed since `kept` last did: it went, with its nine.
  EXPECT_EQ(ask(kBad, kept), Verdict::denied);
  // Had the nine survived, the request before this one would have been the tenth failure and this
  // one would be limited. As it is, they are failures one and two.
  EXPECT_EQ(ask(kBad, kept), Verdict::denied);

  // An address that keeps failing stays: nine, 4,095 others, one more.
  for (int i = 0; i < 7; ++i) ASSERT_EQ(ask(kBad, kept), Verdict::denied);
  // With `kept` back at nine, 4,095 others fill the table to exactly 4,096. `kept` is now the next
  // to go but still there, so its tenth failure limits it.
  for (int i = 10'000; i < 14'095; ++i) ASSERT_EQ(ask(kBad, addressOf(i)), Verdict::denied);
  EXPECT_EQ(ask(kBad, kept), Verdict::denied);
  EXPECT_EQ(ask(kBad, kept), Verdict::limited);
}

TEST(AuthGate, OnTheUsersOfAnAuthFile) {
  testing::ScopedEnv no_file("SSL_CERT_FILE", std::nullopt), no_dir("SSL_CERT_DIR", std::nullopt);
  Result<std::string> hash = hashPassword("right");
  ASSERT_TRUE(hash.ok()) << hash.failure.message;
  Result<std::unique_ptr<Auth>> auth = Auth::parse("user:" + hash.value + "\n");
  ASSERT_TRUE(auth.ok()) << auth.failure.message;
  Stats stats;
  // Built after the stats, which it refers to, and so destroyed before them.
  AuthGate gate(std::move(auth.value), stats);
  auto ask = [&](std::string_view authorization) {
    Waiter w;
    Verdict v = gate.begin(authorization, "192.0.2.1", Waiter::done, &w);
    return v == Verdict::pending ? w.wait() : v;
  };
  const std::string right = "Basic dXNlcjpyaWdodA==";  // user:right
  const std::string wrong = "Basic dXNlcjp3cm9uZw==";  // user:wrong
  Waiter w;
  EXPECT_EQ(gate.begin(right, "192.0.2.1", Waiter::done, &w), Verdict::pending);
  EXPECT_EQ(w.wait(), Verdict::allowed);
  // Auth remembers the value before the callback runs, so the repeat is answered without a job.
  EXPECT_EQ(gate.begin(right, "192.0.2.1", Waiter::done, &w), Verdict::allowed);
  EXPECT_EQ(ask(wrong), Verdict::denied);
  // Ten characters are not a multiple of four, so decoding refuses them before a password hash is
  // computed; the gate counts the failure all the same, which makes two.
  EXPECT_EQ(ask("Basic not-base64"), Verdict::denied);
  EXPECT_EQ(stats.auth_failures.load(), 2u);
  const std::string metrics = stats.exposition();
  // The newline in front ties the match to the start of a line, so the name inside a longer line
  // does not count.
  EXPECT_NE(metrics.find("\nqorva_collector_auth_failures_total 2\n"), std::string::npos);
  EXPECT_NE(metrics.find("\nqorva_collector_auth_limited_total 0\n"), std::string::npos);
}

}  // namespace
}  // namespace qorva::collector
