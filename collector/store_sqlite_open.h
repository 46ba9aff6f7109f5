#pragma once
// Opening the SQLite database file: its pragmas, its schema (created, or
// upgraded from an older version), and for the writer's connection a check
// that the file can be written at all.

#include <string>

#include "collector/sqlite_handles.h"
#include "collector/store_sqlite.h"

namespace qorva::collector {

/// Opens (creating when missing) the database at `file`. With
/// `options.writer`, a file that cannot be written is a failure that says
/// why: a read-only or immutable file, or no space left; and the database
/// and its -wal and -shm are made private (keepPrivate(), with
/// `options.owner`), a line on standard error for each file changed.
Result<Db> openSqliteDatabase(const std::string& file, OpenOptions options);

}  // namespace qorva::collector
