/*
 * Tracks open connections in a list and lets one thread shut down those whose request head or body
 * takes too long. Calls about a request stamp times on the connection under the mutex, and watch()
 * compares them with the limits. A connection must go through opened() before closed(), which
 * erases by the list place stored there.
 */
#include "collector/deadlines.h"

#include <sys/socket.h>

namespace qorva::collector {

// The thread starts last, since watchdog_ is declared after the members that watch() uses.
Deadlines::Deadlines(std::chrono::seconds head, std::chrono::seconds body)
    : head_(head), body_(body), watchdog_([this] { watch(); }) {}

Deadlines::~Deadlines() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  watchdog_.join();
}

void Deadlines::opened(Conn& conn) {
  std::lock_guard lock(mutex_);
  conn.request_start = Clock::now();
  conn.self = conns_.insert(conns_.end(), &conn);
}

void Deadlines::cut(Conn& conn) {
  std::lock_guard lock(mutex_);
  ::shutdown(conn.fd, SHUT_RDWR);
  conn.cut = true;
}

void Deadlines::closed(Conn& conn) {
  std::lock_guard lock(mutex_);
  // By its place, not by a search: a stop closes every connection at once.
  conns_.erase(conn.self);
}

void Deadlines::requestLine(Conn& conn) {
  std::lock_guard lock(mutex_);
  if (conn.request_start == Clock::time_point{}) conn.request_start = Clock::now();
  conn.head_done = {};
}

void Deadlines::headDone(Conn& conn) {
  std::lock_guard lock(mutex_);
  conn.head_done = Clock::now();
}

void Deadlines::requestDone(Conn& conn) {
  std::lock_guard lock(mutex_);
  conn.request_start = {};
  conn.head_done = {};
}

void Deadlines::watch() {
  std::unique_lock lock(mutex_);
  // The wait releases the mutex between scans, so a late connection is cut up to about 250 ms past
  // its limit.
  while (!wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stop_; })) {
    auto now = Clock::now();
    for (Conn* conn : conns_) {
      if (conn->cut || conn->request_start == Clock::time_point{}) continue;
      bool late = conn->head_done == Clock::time_point{} ? now - conn->request_start > head_
                                                         : now - conn->head_done > body_;
      if (late) {
        ::shutdown(conn->fd, SHUT_RDWR);
        conn->cut = true;
      }
    }
  }
}

}  // namespace qorva::collector
