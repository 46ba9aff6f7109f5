#pragma once
// libpq's handles in RAII types, and the PostgreSQL store's failure text.

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qorva::collector::pg {

struct PgConnClose {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
struct PgResultClear {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using PgConn = std::unique_ptr<PGconn, PgConnClose>;
using PgResult = std::unique_ptr<PGresult, PgResultClear>;

inline bool ok(const PgResult& r, ExecStatusType want) {
  return r && PQresultStatus(r.get()) == want;
}

/// "postgresql: WHAT: " and the result's error, else the connection's.
inline Failure pgFailure(PGconn* conn, std::string_view what, const PgResult& r = nullptr) {
  std::string message = "postgresql: " + std::string(what) + ": ";
  const char* text = r ? PQresultErrorMessage(r.get()) : "";
  if (text == nullptr || *text == '\0') text = PQerrorMessage(conn);
  message += text;
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
    message.pop_back();
  }
  return {message};
}

/// Runs `sql` (one statement or several); a failure unless its last result
/// is a command's or rows.
inline Failure pgExec(PGconn* conn, const std::string& sql, std::string_view what) {
  PgResult r(PQexec(conn, sql.c_str()));
  if (ok(r, PGRES_COMMAND_OK) || ok(r, PGRES_TUPLES_OK)) return {};
  return pgFailure(conn, what, r);
}

}  // namespace qorva::collector::pg
