/*
 * Turns a span's start in milliseconds into the name of its partition and the SQL that creates it,
 * and reads the start back from such a name. Both directions count the day in UTC, so a name
 * doesn't depend on the host's time zone.
 */
#include "collector/store_pg_partitions.h"

#include <time.h>

#include <charconv>
#include <cstdio>

namespace qorva::collector::pg {

std::string partitionName(const TimeTable& table, std::int64_t start_ms) {
  time_t secs = static_cast<time_t>(start_ms / 1000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char day[48];
  std::snprintf(day, sizeof day, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return std::string(table.name) + "_p" + day;
}

std::optional<std::int64_t> partitionStart(const TimeTable& table, std::string_view name) {
  std::string prefix = std::string(table.name) + "_p";
  if (name.size() != prefix.size() + 8 || name.substr(0, prefix.size()) != prefix)
    return std::nullopt;
  std::string_view digits = name.substr(prefix.size());
  int ymd = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ymd);
  // Digits must run to the end: 2026121x stops at the x and is refused, while 20261217 splits into
  // 2026, 12 and 17.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  struct tm tm {};
  tm.tm_year = ymd / 10000 - 1900;
  tm.tm_mon = ymd / 100 % 100 - 1;
  tm.tm_mday = ymd % 100;
  return static_cast<std::int64_t>(timegm(&tm)) * 1000;
}

std::string createPartitionSql(const TimeTable& table, std::int64_t start_ms) {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + partitionName(table, start_ms) +
                    " PARTITION OF " + table.name + " FOR VALUES FROM (" +
                    std::to_string(start_ms) + ") TO (" + std::to_string(start_ms + table.span_ms) +
                    ")";
  // Told apart by address, so a copy of kReports would count as a rollup. Rollup pages keep 30
  // percent free for updated row versions.
  if (&table != &kReports) sql += " WITH (fillfactor = 70)";
  return sql;
}

}  // namespace qorva::collector::pg
