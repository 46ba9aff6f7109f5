#include "collector/store_sqlite_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "collector/db_files.h"
#include "collector/store_sqlite_sql.h"

namespace qorva::collector {
namespace {

constexpr const char* kJournalSuffixes[] = {"", "-wal", "-shm"};

// The database and its -wal and -shm made private (created when missing
// with `create`, the database only); a line for each file changed.
Failure keepFilesPrivate(const std::string& file, const OpenOptions& options, bool create) {
  for (const char* suffix : kJournalSuffixes) {
    Result<std::string> kept = keepPrivate(file + suffix, options.owner, create && *suffix == 0);
    if (!kept.ok()) return kept.failure;
    if (!kept.value.empty()) qorva::logLine("qorva-collector", kept.value);
  }
  return {};
}

// Why the database file at `path` (when it exists) cannot be opened for
// writing by this process, in a few words; nullptr when it can.
const char* unwritable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    ::close(fd);
    return nullptr;
  }
  switch (errno) {
    case ENOENT: return nullptr;  // created, in a directory checked by the open
    case EPERM: return "immutable file";
    case EACCES: return "read-only file (its mode or owner)";
    case EROFS: return "read-only file system";
    default: return std::strerror(errno);
  }
}

}  // namespace

Result<Db> openSqliteDatabase(const std::string& file, OpenOptions options) {
  Result<Db> out;
  if (file.empty()) {
    out.failure.message = "sqlite: no database path";
    return out;
  }
  if (options.writer) {
    // SQLite opens a file it cannot write read-only, without a word.
    if (const char* why = unwritable(file)) {
      out.failure.message = "sqlite: " + file + " cannot be written: " + why;
      return out;
    }
    // Private before SQLite opens it: its -wal and -shm take the database's
    // mode and, when SQLite runs as root, its owner.
    if ((out.failure = keepFilesPrivate(file, options, true))) return out;
  }
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(file.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    out.failure.message =
        "sqlite: " + file + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    return out;
  }
  sqlite3_busy_timeout(db.get(), 10'000);
  sqlite3* h = db.get();
  // WAL: readers never wait for the writer. synchronous=NORMAL: a commit is
  // safe from a crash of this program; a power cut may lose the last ones.
  // FULL: a commit is on the disk.
  if (Failure f = sqliteExec(
          h, options.sync_full ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; BEGIN IMMEDIATE"
                               : "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                                 "BEGIN IMMEDIATE")) {
    out.failure.message = f.message + " (" + file + ")";
    return out;
  }
  std::int64_t has_version = 0;
  if (Failure f = sqliteValue(
          h, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'schema_version'",
          has_version)) {
    sqliteExec(h, "ROLLBACK");
    out.failure = f;
    return out;
  }
  if (has_version) {
    std::int64_t version = 0;
    if (Failure f = sqliteValue(h, "SELECT max(version) FROM schema_version", version)) {
      sqliteExec(h, "ROLLBACK");
      out.failure = f;
      return out;
    }
    if (version > kSqliteSchemaVersion) {
      sqliteExec(h, "ROLLBACK");
      out.failure.message = "sqlite: " + file + " has schema version " + std::to_string(version) +
                            ", newer than this program's " + std::to_string(kSqliteSchemaVersion) +
                            ": it was written by a newer qorva-collector; not opened";
      return out;
    }
    for (auto [from, sql] : {std::pair{2, kUpgradeTo2}, std::pair{3, kUpgradeTo3}}) {
      if (version >= from) continue;
      if (Failure f = sqliteExec(h, sql)) {
        sqliteExec(h, "ROLLBACK");
        out.failure.message = f.message + " (upgrading " + file + ")";
        return out;
      }
    }
  } else {
    std::string sql = std::string("CREATE TABLE schema_version (version INTEGER NOT NULL);") +
                      "INSERT INTO schema_version VALUES (" + std::to_string(kSqliteSchemaVersion) +
                      ");" + kSchema;
    if (Failure f = sqliteExec(h, sql.c_str())) {
      sqliteExec(h, "ROLLBACK");
      out.failure = f;
      return out;
    }
  }
  // The writer's connection commits a write that changes nothing: a full
  // disk is found now, not at the first report.
  if (options.writer) {
    if (Failure f = sqliteExec(h, "UPDATE schema_version SET version = version")) {
      sqliteExec(h, "ROLLBACK");
      out.failure = f;
      return out;
    }
  }
  if (Failure f = sqliteExec(h, "COMMIT")) {
    sqliteExec(h, "ROLLBACK");
    out.failure = f;
    if (options.writer) {
      out.failure.message =
          "sqlite: " + file + " cannot be written: " +
          (sqlite3_errcode(h) == SQLITE_FULL ? "no space left on its file system" : f.message);
    }
    return out;
  }
  // The -wal and -shm exist now; made by root, they are the owner's too.
  if (options.writer && (out.failure = keepFilesPrivate(file, options, false))) return out;
  out.value = std::move(db);
  return out;
}

}  // namespace qorva::collector
