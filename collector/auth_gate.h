#pragma once
// Password checks kept off the threads that take reports. A request's
// credentials are answered at once when they were verified before or when
// their address failed too often of late; any others are checked on a small
// pool of the gate's own threads, and the verdict comes back through a
// callback.
//
// The server suspends the request's connection on `pending` and resumes it
// from the callback. The callback may come before the connection is
// suspended, so the two meet under a lock of the request's own: the handler
// suspends only if no verdict has come, and the callback resumes only a
// connection that was suspended. The gate stops before the server does, so
// that every suspended connection is resumed.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "collector/auth.h"
#include "collector/stats.h"

namespace qorva::collector {

/// What the gate asks of the credentials. Both calls may come from any
/// thread at once.
class Verifier {
 public:
  virtual ~Verifier() = default;
  /// True when `authorization` (an Authorization header's value) was
  /// verified before; computes no password hash.
  virtual bool remembered(std::string_view authorization) = 0;
  /// True when `authorization` names a known user with the right password.
  /// Slow: computes a password hash unless the value was verified before.
  virtual bool check(std::string_view authorization) = 0;
};

/// The gate's bounds; the defaults are the collector's.
struct AuthGateLimits {
  unsigned threads = 2;     // checks run at once
  std::size_t queue = 256;  // checks waiting, at most: beyond, `busy`
  unsigned failures = 10;   // failed checks from one address within `window`...
  std::chrono::milliseconds window{60'000};
  std::chrono::milliseconds lockout{60'000};  // ...make it `limited` this long
  std::size_t addresses = 4096;               // addresses whose failures are kept, at most
};

class AuthGate {
 public:
  enum class Verdict {
    allowed,  // right credentials
    denied,   // wrong or no credentials: 401
    limited,  // the address failed too often: 429, Retry-After: retryAfter()
    busy,     // the queue is full or the gate has stopped: 503
    pending,  // being checked: the callback gives the verdict
  };
  /// Called exactly once for each `pending` verdict, with allowed, denied,
  /// limited or busy, from one of the gate's threads or from stop(). It may
  /// run before begin() has returned; it must not call stop().
  using Callback = void (*)(void* ctx, Verdict verdict);
  /// Monotonic milliseconds.
  using Clock = std::function<std::int64_t()>;

  /// A gate on the users of an auth file, with the collector's limits.
  AuthGate(std::unique_ptr<Auth> auth, Stats& stats);
  /// A gate on any verifier; `clock` defaults to the steady clock.
  AuthGate(std::unique_ptr<Verifier> verifier, Stats& stats, AuthGateLimits limits,
           Clock clock = {});
  AuthGate(const AuthGate&) = delete;
  AuthGate& operator=(const AuthGate&) = delete;
  /// Stops the gate (see stop()).
  ~AuthGate();

  /// The verdict on a request's Authorization value (empty when the header
  /// is missing) from the peer's `address`, at once when it can be given
  /// without a password hash; otherwise `pending`, and `done(ctx, verdict)`
  /// follows. A limited address is answered `limited` even for credentials
  /// verified before: else a guess that matched them would be answered
  /// without a hash, as often as one likes. Counts failed checks and limited
  /// requests in the stats.
  Verdict begin(std::string_view authorization, std::string_view address, Callback done, void* ctx);

  /// Refuses the checks still queued (their callbacks get `busy`), lets the
  /// running ones finish (theirs get their verdict) and ends the threads.
  /// When it returns, every `pending` verdict has had its callback, and
  /// begin() answers `busy`. Safe to call more than once.
  void stop();

  /// How long a limited address stays limited, for the Retry-After header.
  std::chrono::seconds retryAfter() const;

  /// Addresses whose failures are kept now.
  std::size_t addressesTracked() const;

 private:
  using Order = std::list<const std::string*>;  // addresses, least recently failed first
  // A check waiting for a thread.
  struct Job {
    std::string authorization;  // wiped when the job ends
    std::string address;
    Callback done = nullptr;
    void* ctx = nullptr;

    Job() = default;
    Job(Job&&) = default;
    Job& operator=(Job&&) = default;
    ~Job();
  };
  // One address's recent failures.
  struct Address {
    std::vector<std::int64_t> failures;  // within the window, oldest first
    std::int64_t limited_until = 0;
    Order::iterator place;  // in order_
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  void run();
  bool limitedLocked(std::string_view address, std::int64_t now) const;
  void failedLocked(std::string_view address, std::int64_t now);

  const std::unique_ptr<Verifier> verifier_;
  Stats& stats_;
  const AuthGateLimits limits_;
  const Clock clock_;
  mutable std::mutex mutex_;  // guards queue_, addresses_, order_, stopping_
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::unordered_map<std::string, Address, Hash, std::equal_to<>> addresses_;
  Order order_;
  bool stopping_ = false;
  std::mutex stop_mutex_;  // one stop() at a time
  std::vector<std::thread> threads_;
};

}  // namespace qorva::collector
