#pragma once
// The PostgreSQL back end of the store: one libpq connection per Store. Any
// number of collectors may write one database at once; each answers for the
// whole fleet. Raw rows live in daily partitions, minute rollups in weekly and
// hour rollups in 30-day ones; retention drops whole partitions, so a row is
// kept until every row of its partition is past the retention.

#include <memory>
#include <string_view>

#include "base/result.h"
#include "collector/store.h"

namespace qorva::collector {

/// The schema version this program writes and reads.
inline constexpr int kPgSchemaVersion = 2;

/// Opens a connection to the database that `url` names (a libpq URI,
/// "postgresql://..." or "postgres://..."), creates or migrates the schema
/// under an advisory lock, and refuses a newer schema. The failure message
/// never holds the URL (it may carry a password).
Result<std::unique_ptr<Store>> openPgStore(std::string_view url, OpenOptions options = {});

}  // namespace qorva::collector
