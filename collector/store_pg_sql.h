#pragma once
// The PostgreSQL store's SQL text: the schema, the staging table, the one
// statement that stores a batch, the series queries, and the batch in COPY's
// text format.

#include <span>
#include <string>
#include <string_view>

#include "collector/rollup_fold.h"
#include "collector/store.h"

namespace qorva::collector::pg {

/// Serialises schema changes, partition creation and partition drops among
/// every collector writing the database. The key is a fixed number; it only
/// has to be the same in every collector.
inline constexpr const char* kLockSql = "SELECT pg_advisory_xact_lock(491496256097)";

/// The schema of version 1, created in one transaction.
extern const char* const kSchemaV1;

/// Version 1 to 2: the rollups folded in memory.
extern const char* const kSchemaV2;

/// The session's staging table, which one batch passes through.
extern const char* const kStage;
/// The session's staging table for folded buckets.
extern const char* const kRollupStage;

/// The batch in the staging table into the nodes and the raw rows in one
/// statement, and, when not `folding`, into both rollups too; when folding,
/// its rows are (staging row number, node's row ID).
std::string appendSql(bool folding);

/// The buckets in the rollup staging table, each into its tier's table.
std::string bucketsSql();

/// The series of one tier: $1 the node's row ID, $2 from, $3 to, $4 the step;
/// for the rollup tiers $5 and $6 the starts of the buckets at or after from
/// and to; rows of (step index, six averages, six maxima).
const char* seriesSql(Tier tier);

/// Folded buckets as rows of the rollup staging table in COPY's text format.
std::string copyBuckets(std::span<const RollupFold::Write> writes);

/// The batch as rows of the staging table in COPY's text format.
std::string copyRows(std::span<const Received> batch);

/// The bytes of a bytea text output ("\x4e6f6465"); empty for another form.
std::string decodeBytea(std::string_view text);

}  // namespace qorva::collector::pg
