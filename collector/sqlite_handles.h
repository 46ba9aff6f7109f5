#pragma once
// SQLite's handles as RAII types: a connection and a prepared statement.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

namespace qorva::collector {

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;

// A prepared statement, reset and cleared of its bindings whenever it is
// used again.
class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, const char* sql, Failure& failure) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
      if (!failure) failure.message = std::string("sqlite: ") + sqlite3_errmsg(db);
    }
    stmt_.reset(raw);
  }
  sqlite3_stmt* use() {
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
    return stmt_.get();
  }

 private:
  std::unique_ptr<sqlite3_stmt, StmtFinalize> stmt_;
};

/// The connection's last error as a failure.
inline Failure sqliteFailure(sqlite3* db) {
  return Failure{std::string("sqlite: ") + sqlite3_errmsg(db)};
}

/// Runs `sql` (statements separated by ";") to its end.
inline Failure sqliteExec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    Failure f{std::string("sqlite: ") + (message ? message : sqlite3_errmsg(db))};
    sqlite3_free(message);
    return f;
  }
  return {};
}

/// The integer in the first column of the first row of `sql`.
inline Failure sqliteValue(sqlite3* db, const char* sql, std::int64_t& value) {
  Failure f;
  Stmt stmt(db, sql, f);
  if (f) return f;
  sqlite3_stmt* s = stmt.use();
  if (sqlite3_step(s) != SQLITE_ROW) return sqliteFailure(db);
  value = sqlite3_column_int64(s, 0);
  return {};
}

}  // namespace qorva::collector
