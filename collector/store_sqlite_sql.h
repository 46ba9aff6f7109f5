#pragma once
// The SQLite store's SQL text: its schema and its rollups.

#include <cstdio>
#include <string>

namespace qorva::collector {

/// The schema, created in one transaction.
inline constexpr const char* kSchema = R"sql(
CREATE TABLE nodes (
  id INTEGER PRIMARY KEY,
  node_id TEXT NOT NULL UNIQUE,
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  address TEXT NOT NULL,
  cpu_usage REAL NOT NULL, mem_usage REAL NOT NULL, disk_usage REAL NOT NULL,
  net_in INTEGER NOT NULL, net_out INTEGER NOT NULL, uptime INTEGER NOT NULL);
CREATE TABLE reports (
  node INTEGER NOT NULL, t INTEGER NOT NULL, seq INTEGER NOT NULL,
  cpu_usage REAL NOT NULL, mem_usage REAL NOT NULL, disk_usage REAL NOT NULL,
  net_in INTEGER NOT NULL, net_out INTEGER NOT NULL, uptime INTEGER NOT NULL,
  PRIMARY KEY (node, t, seq)) WITHOUT ROWID;
CREATE TABLE rollup_minute (
  node INTEGER NOT NULL, t INTEGER NOT NULL, n INTEGER NOT NULL,
  cpu_sum REAL NOT NULL, cpu_max REAL NOT NULL, mem_sum REAL NOT NULL, mem_max REAL NOT NULL,
  disk_sum REAL NOT NULL, disk_max REAL NOT NULL, net_in_sum REAL NOT NULL, net_in_max REAL NOT NULL,
  net_out_sum REAL NOT NULL, net_out_max REAL NOT NULL, uptime_sum REAL NOT NULL, uptime_max REAL NOT NULL,
  PRIMARY KEY (node, t)) WITHOUT ROWID;
CREATE TABLE rollup_hour (
  node INTEGER NOT NULL, t INTEGER NOT NULL, n INTEGER NOT NULL,
  cpu_sum REAL NOT NULL, cpu_max REAL NOT NULL, mem_sum REAL NOT NULL, mem_max REAL NOT NULL,
  disk_sum REAL NOT NULL, disk_max REAL NOT NULL, net_in_sum REAL NOT NULL, net_in_max REAL NOT NULL,
  net_out_sum REAL NOT NULL, net_out_max REAL NOT NULL, uptime_sum REAL NOT NULL, uptime_max REAL NOT NULL,
  PRIMARY KEY (node, t)) WITHOUT ROWID;
CREATE TABLE rollup_watermark (minute INTEGER NOT NULL, hour INTEGER NOT NULL);
INSERT INTO rollup_watermark VALUES (-9223372036854775808, -9223372036854775808);
)sql";

/// Version 1 to 2: raw reports keyed by (node, time, seq); the rows there
/// are the first of their millisecond (seq 0).
inline constexpr const char* kUpgradeTo2 = R"sql(
CREATE TABLE reports_v2 (
  node INTEGER NOT NULL, t INTEGER NOT NULL, seq INTEGER NOT NULL,
  cpu_usage REAL NOT NULL, mem_usage REAL NOT NULL, disk_usage REAL NOT NULL,
  net_in INTEGER NOT NULL, net_out INTEGER NOT NULL, uptime INTEGER NOT NULL,
  PRIMARY KEY (node, t, seq)) WITHOUT ROWID;
INSERT INTO reports_v2 SELECT node, t, 0, cpu_usage, mem_usage, disk_usage, net_in, net_out, uptime
  FROM reports;
DROP TABLE reports;
ALTER TABLE reports_v2 RENAME TO reports;
UPDATE schema_version SET version = 2;
)sql";

/// Version 2 to 3: the rollups' watermarks (each tier's rollups hold every
/// raw row older than it, and none at or after it). A version 2 file's
/// rollups hold every raw row: they start past the latest one, which is no
/// later than its node's last_seen.
inline constexpr const char* kUpgradeTo3 = R"sql(
CREATE TABLE rollup_watermark (minute INTEGER NOT NULL, hour INTEGER NOT NULL);
INSERT INTO rollup_watermark SELECT coalesce(max(last_seen) + 1, -9223372036854775808),
  coalesce(max(last_seen) + 1, -9223372036854775808) FROM nodes;
UPDATE schema_version SET version = 3;
)sql";

/// Reports into a rollup table (%s): add their count and sums to their
/// bucket's, and raise its maxima. ?3 is the count, then each figure's sum
/// and maximum.
inline constexpr const char* kRollupAdd = R"sql(
INSERT INTO %s VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)
ON CONFLICT (node, t) DO UPDATE SET n = n + excluded.n,
  cpu_sum = cpu_sum + excluded.cpu_sum, cpu_max = max(cpu_max, excluded.cpu_max),
  mem_sum = mem_sum + excluded.mem_sum, mem_max = max(mem_max, excluded.mem_max),
  disk_sum = disk_sum + excluded.disk_sum, disk_max = max(disk_max, excluded.disk_max),
  net_in_sum = net_in_sum + excluded.net_in_sum, net_in_max = max(net_in_max, excluded.net_in_max),
  net_out_sum = net_out_sum + excluded.net_out_sum, net_out_max = max(net_out_max, excluded.net_out_max),
  uptime_sum = uptime_sum + excluded.uptime_sum, uptime_max = max(uptime_max, excluded.uptime_max)
)sql";

/// kRollupAdd for `table`.
inline std::string rollupSql(const char* table) {
  char buf[2048];
  std::snprintf(buf, sizeof buf, kRollupAdd, table);
  return buf;
}

}  // namespace qorva::collector
