/*
 * Checks that partition names and span starts convert into each other, that the creating SQL has
 * the right bounds, and that partitionStart refuses names of any other form.
 */
#include "collector/store_pg_partitions.h"

#include <gtest/gtest.h>

namespace qorva::collector::pg {
namespace {

constexpr std::int64_t kDec17 = 1'797'465'600'000;  // 2026-12-17T00:00:00Z

TEST(Partitions, NamesAndStartsRoundTrip) {
  EXPECT_EQ(partitionName(kReports, kDec17), "reports_p20261217");
  EXPECT_EQ(partitionStart(kReports, "reports_p20261217"), kDec17);
  EXPECT_EQ(partitionName(kHour, 0), "rollup_hour_p19700101");
  EXPECT_EQ(partitionStart(kHour, "rollup_hour_p19700101"), 0);
  EXPECT_EQ(floorTo(kDec17 + 5, kDayMs), kDec17);
  // Rounds down, not towards zero: one millisecond before 1970 belongs to the day that starts at
  // -86400000.
  EXPECT_EQ(floorTo(-1, kDayMs), -kDayMs);
  EXPECT_EQ(createPartitionSql(kMinute, kDec17),
            "CREATE TABLE IF NOT EXISTS rollup_minute_p20261217 PARTITION OF rollup_minute FOR "
            "VALUES FROM (1797465600000) TO (1798070400000) WITH (fillfactor = 70)");
}

// Retention builds DROP statements from listed names: only the names this
// program makes are taken.
TEST(Partitions, OtherNamesAreNotPartitions) {
  // Wrong lengths, a stray letter, another table's prefix and trailing SQL. The plus sign has the
  // right length but from_chars takes none.
  for (const char* name :
       {"reports_p2026121", "reports_p202612170", "reports_p2026121x", "reports_p+2026121",
        "rollup_minute_p20261217", "reports_20261217", "reports_p20261217; DROP TABLE nodes", ""}) {
    EXPECT_EQ(partitionStart(kReports, name), std::nullopt) << name;
  }
}

}  // namespace
}  // namespace qorva::collector::pg
