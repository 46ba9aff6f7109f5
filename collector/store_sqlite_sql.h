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

/// A report into a rollup table (%s): its bucket's count, sums and maxima.
inline constexpr const char* kRollupUpsert = R"sql(
INSERT INTO %s VALUES (?1, ?2, 1, ?3, ?3, ?4, ?4, ?5, ?5, ?6, ?6, ?7, ?7, ?8, ?8)
ON CONFLICT (node, t) DO UPDATE SET n = n + 1,
  cpu_sum = cpu_sum + excluded.cpu_sum, cpu_max = max(cpu_max, excluded.cpu_max),
  mem_sum = mem_sum + excluded.mem_sum, mem_max = max(mem_max, excluded.mem_max),
  disk_sum = disk_sum + excluded.disk_sum, disk_max = max(disk_max, excluded.disk_max),
  net_in_sum = net_in_sum + excluded.net_in_sum, net_in_max = max(net_in_max, excluded.net_in_max),
  net_out_sum = net_out_sum + excluded.net_out_sum, net_out_max = max(net_out_max, excluded.net_out_max),
  uptime_sum = uptime_sum + excluded.uptime_sum, uptime_max = max(uptime_max, excluded.uptime_max)
)sql";

/// kRollupUpsert for `table`.
inline std::string rollupSql(const char* table) {
  char buf[2048];
  std::snprintf(buf, sizeof buf, kRollupUpsert, table);
  return buf;
}

}  // namespace qorva::collector
