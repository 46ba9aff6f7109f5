/*
 * Sorts batch commit times into a fixed histogram and renders the collector's figures as
 * Prometheus text. The two methods share nothing but the atomics in Stats and take no lock, so a
 * text built during updates may show one figure without a related one: a commit's bucket, say, but
 * not yet its time. commitTook counts a commit in one bucket alone; exposition adds the buckets up
 * to the cumulative counts that the format asks for.
 */
#include "collector/stats.h"

#include <charconv>

namespace qorva::collector {

void Stats::commitTook(double seconds) {
  // Slot i takes times above bound i-1 and up to bound i inclusive, as `le` means. 0.003 passes
  // 0.001 and 0.0025 and stops at 0.005, so i = 2; 2.0 passes all nine bounds and lands in slot 9,
  // the extra one.
  std::size_t i = 0;
  while (i < kBuckets.size() && seconds > kBuckets[i]) ++i;
  commit_buckets[i].fetch_add(1, std::memory_order_relaxed);
  // Kept as whole microseconds, the fraction dropped: 0.25 s adds 250000.
  commit_micros.fetch_add(static_cast<std::uint64_t>(seconds * 1e6), std::memory_order_relaxed);
}

std::string Stats::exposition() const {
  std::string out;
  auto line = [&](const std::string& text) {
    out += text;
    out += '\n';
  };
  auto n = [](std::uint64_t v) { return std::to_string(v); };
  line("# HELP qorva_collector_reports_accepted_total Reports acknowledged with 204.");
  line("# TYPE qorva_collector_reports_accepted_total counter");
  line("qorva_collector_reports_accepted_total " + n(accepted.load()));
  line(
      "# HELP qorva_collector_requests_rejected_total Requests refused, by reason (unstored: a "
      "report read but not stored, its batch refused by the store or the collector stopping; "
      "too_many_nodes: a report from a new node ID beyond --max-nodes; busy: a read beyond "
      "the reads the query workers take at once).");
  line("# TYPE qorva_collector_requests_rejected_total counter");
  // i is the numeric value of a Reject, so kRejectNames must keep the enum's order. A reason
  // without rejections still gets its line, at 0.
  for (std::size_t i = 0; i < kRejectNames.size(); ++i) {
    line(std::string("qorva_collector_requests_rejected_total{reason=\"") + kRejectNames[i] +
         "\"} " + n(rejected[i].load()));
  }
  line(
      "# HELP qorva_collector_batch_commit_seconds Time to commit one batch of reports to the "
      "store.");
  line("# TYPE qorva_collector_batch_commit_seconds histogram");
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    // Slots holding 1, 2 and 0 print as 1, 3 and 3.
    cumulative += commit_buckets[i].load();
    // to_chars ignores the locale and writes no terminator; the last byte is kept free for one.
    char le[32];
    *std::to_chars(le, le + sizeof le - 1, kBuckets[i]).ptr = 0;
    line(std::string("qorva_collector_batch_commit_seconds_bucket{le=\"") + le + "\"} " +
         n(cumulative));
  }
  cumulative += commit_buckets[kBuckets.size()].load();
  line("qorva_collector_batch_commit_seconds_bucket{le=\"+Inf\"} " + n(cumulative));
  char sum[32];
  *std::to_chars(sum, sum + sizeof sum - 1, static_cast<double>(commit_micros.load()) / 1e6).ptr =
      0;
  line(std::string("qorva_collector_batch_commit_seconds_sum ") + sum);
  // The +Inf total again, not a second read, so the two agree even while commits go on.
  line("qorva_collector_batch_commit_seconds_count " + n(cumulative));
  line("# HELP qorva_collector_store_failures_total Batches the store refused.");
  line("# TYPE qorva_collector_store_failures_total counter");
  line("qorva_collector_store_failures_total " + n(store_failures.load()));
  line("# HELP qorva_collector_store_size_bytes The store's size on disk.");
  line("# TYPE qorva_collector_store_size_bytes gauge");
  line("qorva_collector_store_size_bytes " + n(store_bytes.load()));
  line(
      "# HELP qorva_collector_auth_failures_total Password checks that failed: an unknown user, "
      "a wrong password or a malformed header.");
  line("# TYPE qorva_collector_auth_failures_total counter");
  line("qorva_collector_auth_failures_total " + n(auth_failures.load()));
  line(
      "# HELP qorva_collector_auth_limited_total Requests answered 429 without a password check: "
      "their address failed 10 checks within 60 s and waits 60 s.");
  line("# TYPE qorva_collector_auth_limited_total counter");
  line("qorva_collector_auth_limited_total " + n(auth_limited.load()));
  line(
      "# HELP qorva_collector_connections_refused_total Connections closed at once, unanswered, "
      "by reason (max_connections: the collector's limit; per_address: the limit for one client "
      "address).");
  line("# TYPE qorva_collector_connections_refused_total counter");
  line("qorva_collector_connections_refused_total{reason=\"max_connections\"} " +
       n(refused_max_connections.load()));
  line("qorva_collector_connections_refused_total{reason=\"per_address\"} " +
       n(refused_per_address.load()));
  line("# HELP qorva_collector_connections Connections open now.");
  line("# TYPE qorva_collector_connections gauge");
  // Signed, so it does not go through n, whose unsigned parameter would turn a negative into a
  // huge number.
  line("qorva_collector_connections " + std::to_string(connections.load()));
  return out;
}

}  // namespace qorva::collector
