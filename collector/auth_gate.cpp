/*
 * Answers a request's credentials at once where it can and otherwise queues them for worker
 * threads, which run the slow check and report through a callback. One mutex guards the queue, the
 * stop flag and the table of failures by address; checks and callbacks run without it. A failed
 * check is recorded against its address, and enough of them within the window limit that address,
 * which is tested both on arrival and when a job leaves the queue. Stopping empties the queue,
 * answers what was in it and then joins the workers.
 */
#include "collector/auth_gate.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace qorva::collector {
namespace {

// The users of an auth file.
class AuthFile final : public Verifier {
 public:
  explicit AuthFile(std::unique_ptr<Auth> auth) : auth_(std::move(auth)) {}
  bool remembered(std::string_view authorization) override {
    return auth_->remembered(authorization);
  }
  bool check(std::string_view authorization) override { return auth_->check(authorization); }

 private:
  std::unique_ptr<Auth> auth_;
};

std::int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Runs also for the emptied front element that run() pops after moving the job out.
AuthGate::Job::~Job() {
  // A moved-from value may keep its bytes in its own small buffer.
  OPENSSL_cleanse(authorization.data(), authorization.capacity());
}

AuthGate::AuthGate(std::unique_ptr<Auth> auth, Stats& stats)
    : AuthGate(std::make_unique<AuthFile>(std::move(auth)), stats, AuthGateLimits{}) {}

AuthGate::AuthGate(std::unique_ptr<Verifier> verifier, Stats& stats, AuthGateLimits limits,
                   Clock clock)
    : verifier_(std::move(verifier)),
      stats_(stats),
      limits_(limits),
      clock_(clock ? std::move(clock) : Clock(steadyMs)) {
  // The workers start in the body, when the mutex, queue and other members they use are already
  // constructed.
  for (unsigned i = 0; i < limits_.threads; ++i) threads_.emplace_back([this] { run(); });
}

AuthGate::~AuthGate() { stop(); }

AuthGate::Verdict AuthGate::begin(std::string_view authorization, std::string_view address,
                                  Callback done, void* ctx) {
  // Looked up before the lock; used only when the address is not limited.
  const bool known = !authorization.empty() && verifier_->remembered(authorization);
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return Verdict::busy;
    // Tested before the empty and the known case, so a limited address gets the same answer
    // whatever it sends, and each such request is counted.
    if (limitedLocked(address, clock_())) {
      stats_.auth_limited.fetch_add(1, std::memory_order_relaxed);
      return Verdict::limited;
    }
    if (authorization.empty()) return Verdict::denied;
    if (known) return Verdict::allowed;
    // Running checks have left the queue, so the defaults admit 2 running and 256 waiting.
    if (queue_.size() >= limits_.queue) return Verdict::busy;
    Job& job = queue_.emplace_back();
    // The job keeps copies, as the caller's views need not outlive this call; `ctx` must stay
    // valid until the callback.
    job.authorization = authorization;
    job.address = address;
    job.done = done;
    job.ctx = ctx;
  }
  wake_.notify_one();
  return Verdict::pending;
}

void AuthGate::run() {
  for (;;) {
    // Declared inside the loop, so the credentials are wiped after each round, not when the next
    // job arrives.
    Job job;
    bool limited = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // stop() takes the queue: a stopping gate's queue is empty.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      // The address may have been limited while the job waited.
      limited = limitedLocked(job.address, clock_());
    }
    Verdict verdict = Verdict::limited;
    if (limited) {
      stats_.auth_limited.fetch_add(1, std::memory_order_relaxed);
    } else if (verifier_->check(job.authorization)) {
      verdict = Verdict::allowed;
    } else {
      verdict = Verdict::denied;
      stats_.auth_failures.fetch_add(1, std::memory_order_relaxed);
      // Recorded before the callback, so a client that retries on seeing the verdict already meets
      // the new count.
      std::lock_guard lock(mutex_);
      failedLocked(job.address, clock_());
    }
    job.done(job.ctx, verdict);
  }
}

void AuthGate::stop() {
  std::lock_guard stopping(stop_mutex_);
  std::deque<Job> refused;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Taken under the same lock that sets the flag: no job can be added afterwards, and none is
    // both refused here and run by a worker.
    refused.swap(queue_);
  }
  wake_.notify_all();
  // Answered before the joins, so queued requests do not wait for running checks.
  for (Job& job : refused) job.done(job.ctx, Verdict::busy);
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

std::chrono::seconds AuthGate::retryAfter() const {
  // Rounded up, so a lockout of 1500 ms is told as 2 s and not as a time when the limit still
  // holds.
  return std::chrono::ceil<std::chrono::seconds>(limits_.lockout);
}

std::size_t AuthGate::addressesTracked() const {
  std::lock_guard lock(mutex_);
  return addresses_.size();
}

bool AuthGate::limitedLocked(std::string_view address, std::int64_t now) const {
  auto it = addresses_.find(address);
  return it != addresses_.end() && now < it->second.limited_until;
}

void AuthGate::failedLocked(std::string_view address, std::int64_t now) {
  auto it = addresses_.find(address);
  if (it == addresses_.end()) {
    // Full: the address that failed least recently makes room.
    if (addresses_.size() >= limits_.addresses && !order_.empty()) {
      // The list points at the map's own keys, which stay in place when the table grows. The entry
      // is erased while the pointer is still needed to find it, and the pointer is dropped
      // straight after.
      addresses_.erase(addresses_.find(*order_.front()));
      order_.pop_front();
    }
    it = addresses_.emplace(std::string(address), Address{}).first;
    it->second.place = order_.insert(order_.end(), &it->first);
  } else {
    // Moves the node to the back without invalidating `place`.
    order_.splice(order_.end(), order_, it->second.place);
  }
  Address& a = it->second;
  const std::int64_t window = limits_.window.count();
  // A failure exactly one window old is dropped: with 60,000 ms, one at 0 counts at 59,900 but not
  // at 60,000.
  std::erase_if(a.failures, [&](std::int64_t t) { return now - t >= window; });
  a.failures.push_back(now);
  if (a.failures.size() >= limits_.failures) {
    a.limited_until = now + limits_.lockout.count();
    // Once the lockout ends, the address starts again from no failures.
    a.failures.clear();
  }
}

}  // namespace qorva::collector
