#pragma once
// The embedded store: one SQLite database file in WAL mode.

#include <memory>
#include <string_view>

#include "collector/store.h"

namespace qorva::collector {

/// The schema version this program writes.
inline constexpr int kSqliteSchemaVersion = 1;

/// Opens (creating when missing) the SQLite database at `path`.
Result<std::unique_ptr<Store>> openSqliteStore(std::string_view path);

}  // namespace qorva::collector
