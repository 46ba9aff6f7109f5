#pragma once
// The connections' deadlines. Once a request has begun, its head must be
// complete within one limit and its body within another; a connection that
// misses either is cut by a watchdog thread (shut down, so that the server
// sees it fail and closes it). Between requests, the server's own idle
// timeout applies.

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace qorva::collector {

class Deadlines {
 public:
  using Clock = std::chrono::steady_clock;

  /// One connection, from accept to close.
  struct Conn {
    int fd = -1;
    std::string address;           // the peer's address, without its port
    bool address_counted = false;  // counted in the per-address cap
   private:
    friend class Deadlines;
    // Guarded by the connections' mutex:
    Clock::time_point request_start{};  // zero: idle between requests
    Clock::time_point head_done{};      // zero: head not yet complete
    bool cut = false;
    std::list<Conn*>::iterator self;  // in the watched list: closed in O(1)
  };

  Deadlines(std::chrono::seconds head, std::chrono::seconds body);
  /// Stops the watchdog.
  ~Deadlines();
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;

  /// A connection was accepted: its first request's head is due as any
  /// other's. The caller owns `conn` until closed().
  void opened(Conn& conn);
  /// Cuts a connection at once.
  void cut(Conn& conn);
  void closed(Conn& conn);

  /// The request line arrived: the head's deadline runs.
  void requestLine(Conn& conn);
  /// The head is complete: the body's deadline runs.
  void headDone(Conn& conn);
  /// The request is read (or ended): no deadline until the next one.
  void requestDone(Conn& conn);

 private:
  void watch();

  const std::chrono::seconds head_, body_;
  std::mutex mutex_;
  std::list<Conn*> conns_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread watchdog_;
};

}  // namespace qorva::collector
