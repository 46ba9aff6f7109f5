#pragma once
// The HTTP(S) server: POST /report, the query API, /metrics and the fleet
// page, on libmicrohttpd (epoll, a pool of threads).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "collector/auth.h"
#include "collector/caps.h"
#include "collector/options.h"
#include "collector/stats.h"
#include "collector/writer.h"

namespace qorva::collector {

/// Limits of one connection.
struct Limits {
  /// An idle kept-alive connection is closed after this long.
  std::chrono::seconds idle{120};
  /// Once a request has begun, its head must be complete within this...
  std::chrono::seconds head{10};
  /// ...and its body (and the answer) within this.
  std::chrono::seconds body{10};
  /// A report's body, at most.
  std::size_t max_body = 64 * 1024;
};

/// Each connection's buffer for its request's head and its answer's head
/// (libmicrohttpd's pool, written in full by every request, so resident
/// while the connection is open). A head beyond it gets 431; a body is read
/// through it in pieces. A browser's request with its usual headers and an
/// Authorization is about 1 KiB, the answer's head about 0.5 KiB.
inline constexpr std::size_t kConnectionBuffer = 4 * 1024;

/// Descriptors kept aside from the connections: the store's, the page's
/// files, the server's own.
inline constexpr std::uint64_t kSpareDescriptors = 256;

/// The connections the server takes at once, and the descriptor limit
/// (RLIMIT_NOFILE) that bounds them.
struct ConnectionLimit {
  std::uint32_t connections = 0;
  std::uint64_t descriptors = 0;
  /// Fewer connections than asked for: the descriptors do not allow more.
  bool lowered = false;
};

/// Raises RLIMIT_NOFILE's soft limit toward `wanted` connections and the
/// spare, as far as the hard limit allows; where it stops short, the
/// connections are those the descriptors hold, so that accept never fails
/// for want of one.
ConnectionLimit fitConnectionLimit(std::uint32_t wanted);

class Server {
 public:
  ~Server();

  /// Starts listening and serving. `auth` may be null (no auth file);
  /// `nodes` too (no cap on node IDs).
  static Result<std::unique_ptr<Server>> start(const Options& options, std::unique_ptr<Auth> auth,
                                               Writer& writer, Stats& stats, Limits limits = {},
                                               NodeCap* nodes = nullptr);

  /// Stops accepting new connections; those open are still served.
  void quiesce();

  /// Stops accepting and closes every connection. Every report handed to
  /// the writer must have been answered by then (Writer::stop).
  void stop();

  /// The port actually bound (useful with port 0).
  std::uint16_t port() const;

  /// The connection limit in force.
  ConnectionLimit connectionLimit() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/// The writer's verdict on a report the server queued (a Writer::Done): its
/// held answer goes out, 204 when stored, else 503. On the writer's thread.
void reportStored(void* context, bool stored);

}  // namespace qorva::collector
