#pragma once
// The PostgreSQL store's partitions: the tables that hold rows by time are
// split into partitions of one span each, named after their span's first UTC
// day. Retention drops whole partitions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "collector/store.h"

namespace qorva::collector::pg {

inline constexpr std::int64_t kDayMs = 86'400'000;

// A table that holds rows by time, split into partitions of one span.
struct TimeTable {
  const char* name;
  const char* key;  // the partition key column
  std::int64_t span_ms;
};
inline constexpr TimeTable kReports{"reports", "t", kDayMs};
inline constexpr TimeTable kMinute{"rollup_minute", "bucket", 7 * kDayMs};
inline constexpr TimeTable kHour{"rollup_hour", "bucket", 30 * kDayMs};

/// "reports_p20261217": the table's name and its span's first UTC day.
std::string partitionName(const TimeTable& table, std::int64_t start_ms);

/// The span start of a partition name made by partitionName; nullopt for any
/// other name.
std::optional<std::int64_t> partitionStart(const TimeTable& table, std::string_view name);

/// The statement that creates the partition of `table` that starts at
/// `start_ms`. Its names and bounds are numbers worked out here, never input.
std::string createPartitionSql(const TimeTable& table, std::int64_t start_ms);

}  // namespace qorva::collector::pg
