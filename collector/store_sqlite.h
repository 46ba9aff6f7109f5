#pragma once
// The embedded store: one SQLite database file in WAL mode.

#include <memory>
#include <string_view>

#include "collector/store.h"

namespace qorva::collector {

/// The schema version this program writes. Version 1 keyed raw reports by
/// (node, time); version 2 adds a sequence, so that two reports of one node
/// in one millisecond are both kept; version 3 adds the rollups' watermarks
/// (the rollups are folded in the writer's memory until their bucket
/// closes). Opening an older file upgrades it.
inline constexpr int kSqliteSchemaVersion = 3;

/// Opens (creating when missing) the SQLite database at `path`.
Result<std::unique_ptr<Store>> openSqliteStore(std::string_view path, OpenOptions options = {});

}  // namespace qorva::collector
