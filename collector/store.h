#pragma once
// The collector's store behind one narrow interface: an embedded SQLite
// database or a PostgreSQL server answer the same few calls. One Store object
// is one connection, used by one thread at a time: the writer thread owns one
// and appends batches; each reader (the query API, /metrics) opens its own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "collector/db_files.h"

namespace qorva::collector {

/// One report as the probe sends it, validated.
struct Report {
  std::string node_id;        // 1 to 256 bytes of valid UTF-8, no NUL, not "." or ".."
  double cpu_usage = 0;       // 0..100
  double mem_usage = 0;       // 0..100
  double disk_usage = 0;      // 0..100
  std::uint64_t net_in = 0;   // bytes per second
  std::uint64_t net_out = 0;  // bytes per second
  std::uint64_t uptime = 0;   // seconds
};

/// A report with what the collector knows of its arrival.
struct Received {
  Report report;
  std::int64_t received_ms = 0;  // Unix time in milliseconds, UTC
  std::string address;           // the peer's address, without its port
};

/// One node: when it was first and last heard from, from where, and its
/// last report's figures.
struct NodeRow {
  std::int64_t first_seen_ms = 0;
  std::int64_t last_seen_ms = 0;
  std::string address;
  Report last;  // last.node_id is the node's ID
};

/// `t` rounded down to a multiple of `span`, negative times included: the
/// start of the bucket or partition that holds it.
constexpr std::int64_t floorTo(std::int64_t t, std::int64_t span) {
  std::int64_t q = t / span;
  if (t % span != 0 && t < 0) --q;
  return q * span;
}

/// Which table a series is read from. Raw rows are kept shortest, hourly
/// rollups longest.
enum class Tier { raw, minute, hour };

/// A series request: [from_ms, to_ms) in steps of step_ms (at most 10,000
/// steps; the caller checks). An empty or reversed range, or a step of zero or
/// less, has an empty series.
struct SeriesQuery {
  std::string node_id;
  std::int64_t from_ms = 0;
  std::int64_t to_ms = 0;
  std::int64_t step_ms = 0;
  Tier tier = Tier::raw;
};

/// Columnar: t holds each step's start (Unix milliseconds); every other
/// column has one entry per step, empty (nullopt) where the step holds no
/// data. A value is the average of the step's reports, each weighing alike in
/// every tier: a rollup bucket counts as its reports (their sum over their
/// count, never the bucket's average as one value), so the same reports give
/// the same value at any step. max[i] is the highest of figure i (in the
/// order of the averages) among the step's reports, which an average over
/// an hour hides.
struct Series {
  std::vector<std::int64_t> t;
  std::vector<std::optional<double>> cpu_usage, mem_usage, disk_usage, net_in, net_out, uptime;
  std::vector<std::optional<double>> max[6];
};

/// How long each tier is kept.
struct Retention {
  std::chrono::milliseconds raw = std::chrono::hours(48);
  std::chrono::milliseconds minute = std::chrono::hours(24 * 35);
  std::chrono::milliseconds hour = std::chrono::hours(24 * 400);
};

class Store {
 public:
  virtual ~Store() = default;

  /// Stores a batch in one transaction: the raw rows, the nodes' last
  /// values and the minute and hour rollups (count, sum and maximum of each
  /// figure). On failure nothing of the batch is stored. A store may hold a
  /// rollup bucket in memory until it closes (SQLite); its series answer
  /// counts such buckets already.
  virtual Failure append(std::span<const Received> batch) = 0;

  /// Writes what the store holds in memory (rollup buckets still open), as
  /// a clean close does; called when the writer stops.
  virtual Failure flush() { return {}; }

  /// Every node, in node ID order.
  virtual Result<std::vector<NodeRow>> nodes() = 0;

  /// The series of one node; value nullopt when the node is unknown.
  virtual Result<std::optional<Series>> series(const SeriesQuery& query) = 0;

  /// One step of retention: deletes rows older than the retention allows, as
  /// of `now_ms`: at most `max_rows` (PostgreSQL drops whole partitions, and
  /// stops after the one that reaches it), in a few milliseconds, so that
  /// reports waiting for the next commit never wait long. Repeated while
  /// `more` is set, the steps make one pass over the store.
  struct RetentionStep {
    std::uint64_t rows = 0;  // rows deleted
    bool more = false;       // the pass is not complete
  };
  virtual Result<RetentionStep> applyRetention(std::int64_t now_ms, const Retention& retention,
                                               std::uint64_t max_rows) = 0;

  /// The store's size on disk in bytes.
  virtual Result<std::uint64_t> sizeBytes() = 0;
};

/// How a connection to the store is opened.
struct OpenOptions {
  /// The writer's connection: a store that cannot take a write (a read-only
  /// or immutable file, no space left, a read-only database server) is a
  /// failure that says which.
  bool writer = false;
  /// SQLite: a commit survives a power loss (synchronous=FULL), not only a
  /// crash of the collector. PostgreSQL's commit is its server's.
  bool sync_full = false;
  /// SQLite, the writer's connection: the account that owns the database
  /// and its -wal and -shm files (a collector started as root, which will
  /// serve as it). Unset: whoever creates them. Either way they are 0600.
  std::optional<FileOwner> owner{};
  /// PostgreSQL, a writer's connection: its number among the collector's
  /// writer connections (0, 1, ...). A connection folds the rollups in
  /// memory while no other connection with its number does.
  int slot = 0;
};

/// Opens one connection to the store that `url` names: "sqlite:PATH" or
/// "postgresql://..." (also "postgres://"). Creates or upgrades the schema
/// and refuses a store whose schema version is newer than this program's.
Result<std::unique_ptr<Store>> openStore(std::string_view url, OpenOptions options = {});

}  // namespace qorva::collector
