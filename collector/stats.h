#pragma once
// The collector's own figures, for /metrics and the log line.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace qorva::collector {

enum class Reject : int {
  bad_report,
  too_large,
  bad_method,
  not_found,
  unauthorized,
  overloaded,
  unstored,
  limited,
  too_many_nodes,
  bad_request,  // an ambiguous head: 400
  wrong_host,   // a Host not this machine's, on loopback without auth: 403
  bad_type,     // a report not sent as application/json: 415
  busy,         // a read beyond the query workers' bound, or while stopping: 503
  count
};

inline constexpr std::array<const char*, static_cast<std::size_t>(Reject::count)> kRejectNames = {
    "bad_report", "too_large", "bad_method", "not_found",      "unauthorized",
    "overloaded", "unstored",  "limited",    "too_many_nodes", "bad_request",
    "wrong_host", "bad_type",  "busy"};

struct Stats {
  std::atomic<std::uint64_t> accepted{0};
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Reject::count)> rejected{};
  std::atomic<std::uint64_t> store_bytes{0};
  std::atomic<std::uint64_t> store_failures{0};
  std::atomic<std::int64_t> connections{0};
  // Connections closed at once, unanswered: beyond --max-connections, and
  // beyond --max-connections-per-address from their address.
  std::atomic<std::uint64_t> refused_max_connections{0};
  std::atomic<std::uint64_t> refused_per_address{0};
  // The auth gate's: checks that failed, and requests refused without a
  // check for their address's failures.
  std::atomic<std::uint64_t> auth_failures{0};
  std::atomic<std::uint64_t> auth_limited{0};
  // Batch commit latency: a histogram in seconds.
  static constexpr std::array<double, 9> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025,
                                                     0.05,  0.1,    0.25,  1.0};
  std::array<std::atomic<std::uint64_t>, kBuckets.size() + 1> commit_buckets{};
  std::atomic<std::uint64_t> commit_micros{0};

  void reject(Reject why) {
    rejected[static_cast<std::size_t>(why)].fetch_add(1, std::memory_order_relaxed);
  }
  void commitTook(double seconds);

  /// The collector's own metrics in the text exposition format.
  std::string exposition() const;
};

}  // namespace qorva::collector
