#pragma once
// The store contract tests' fixture: each test runs against an SQLite file in
// a temporary directory and against a real PostgreSQL 15 server that the
// suite starts itself (testing/pgserver.py) once and stops at the end. Its
// includer includes testing/testing.h first (only unit tests may).

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "collector/store.h"

namespace qorva::collector::store_testing {

using std::chrono::hours;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// 2026-12-17T00:00:00Z: every test's times are near it, none near now.
constexpr std::int64_t kBase = 1'797'465'600'000;
constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kDayMs = 24 * kHourMs;

inline Received at(std::string node, std::int64_t ms, double cpu, std::uint64_t net_in = 0,
                   std::string address = "127.0.0.1") {
  Received r;
  r.report.node_id = std::move(node);
  r.report.cpu_usage = cpu;
  r.report.mem_usage = cpu / 2;
  r.report.disk_usage = 100 - cpu;
  r.report.net_in = net_in;
  r.report.net_out = net_in / 2;
  r.report.uptime = static_cast<std::uint64_t>(ms / 1000);
  r.received_ms = ms;
  r.address = std::move(address);
  return r;
}

// One PostgreSQL server for the whole suite, a new database for each test.
class PostgresServer {
 public:
  static PostgresServer& get() {
    static PostgresServer server;
    return server;
  }
  const std::string& missing() const { return missing_; }

  /// The URL of a new, empty database.
  std::string freshDatabase() {
    std::string name = "t" + std::to_string(++databases_);
    PGconn* c = PQconnectdb(url_.c_str());
    std::string sql = "CREATE DATABASE " + name;
    PGresult* r = PQexec(c, sql.c_str());
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    std::string error = PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
    if (!ok) ADD_FAILURE() << "CREATE DATABASE: " << error;
    return "postgresql:///" + name + url_.substr(url_.find('?'));
  }

  ~PostgresServer() {
    if (dir_.empty()) return;
    std::string cmd = "python3 " QORVA_SOURCE_DIR "/testing/pgserver.py stop " + dir_;
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "pgserver.py stop failed\n");
  }

 private:
  PostgresServer() {
    FILE* out = ::popen("python3 " QORVA_SOURCE_DIR "/testing/pgserver.py start", "r");
    char line[512];
    std::vector<std::string> lines;
    while (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) {
      std::string s(line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      lines.push_back(s);
    }
    int status = out != nullptr ? ::pclose(out) : -1;
    if (status != 0 || lines.size() != 2) {
      missing_ = WIFEXITED(status) && WEXITSTATUS(status) == 77
                     ? "PostgreSQL 15 is not installed"
                     : "testing/pgserver.py start failed";
      return;
    }
    dir_ = lines[0];
    url_ = lines[1];
  }

  std::string dir_, url_, missing_;
  int databases_ = 0;
};

enum class Backend { sqlite, postgresql };

class StoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::postgresql) {
      auto& server = PostgresServer::get();
      if (!server.missing().empty()) {
        QORVA_MISSING_PRECONDITION(server.missing());
      }
      url_ = server.freshDatabase();
    } else {
      sqlite_path_ = dir_ / "store.db";
      url_ = "sqlite:" + sqlite_path_;
    }
  }

  // The writer's connection, which folds the rollups.
  std::unique_ptr<Store> open(int slot = 0) {
    Result<std::unique_ptr<Store>> s = openStore(url_, {.writer = true, .slot = slot});
    EXPECT_TRUE(s.ok()) << s.failure.message;
    return std::move(s.value);
  }

  // The store as a crash of the collector leaves it: the rows committed,
  // the buckets in memory lost. PostgreSQL: its sessions end; SQLite: the
  // file and its write-ahead log are copied as they are, and the copy is the
  // store from now on.
  void crash(std::unique_ptr<Store>& store) {
    if (GetParam() == Backend::postgresql) {
      query(
          "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
          " WHERE datname = current_database() AND pid <> pg_backend_pid()");
    } else {
      namespace fs = std::filesystem;
      std::string image = dir_ / ("crash" + std::to_string(++crashes_) + ".db");
      fs::copy_file(sqlite_path_, image, fs::copy_options::overwrite_existing);
      if (fs::exists(sqlite_path_ + "-wal")) {
        fs::copy_file(sqlite_path_ + "-wal", image + "-wal", fs::copy_options::overwrite_existing);
      }
      sqlite_path_ = image;
      url_ = "sqlite:" + image;
    }
    store.reset();
  }

  // The first row of `sql`, each column as a number (NULL as 0), on a
  // connection of its own.
  std::vector<double> query(const std::string& sql) {
    std::vector<double> row;
    if (GetParam() == Backend::postgresql) {
      PGconn* c = PQconnectdb(url_.c_str());
      PGresult* r = PQexec(c, sql.c_str());
      EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(c);
      if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) {
        for (int i = 0; i < PQnfields(r); ++i) row.push_back(std::atof(PQgetvalue(r, 0, i)));
      }
      PQclear(r);
      PQfinish(c);
    } else {
      sqlite3* db = nullptr;
      EXPECT_EQ(sqlite3_open(sqlite_path_.c_str(), &db), SQLITE_OK);
      sqlite3_stmt* s = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK)
          << sqlite3_errmsg(db);
      if (sqlite3_step(s) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(s); ++i) {
          row.push_back(sqlite3_column_double(s, i));
        }
      }
      sqlite3_finalize(s);
      sqlite3_close(db);
    }
    return row;
  }

  // A node's rows of a rollup table from `from_ms` on: their count, and the
  // sums of their n, cpu_sum and cpu_max.
  std::vector<double> rollup(const char* table, const char* node, std::int64_t from_ms = 0) {
    const char* key = GetParam() == Backend::postgresql ? "bucket" : "t";
    return query(std::string("SELECT count(*), coalesce(sum(r.n), 0), coalesce(sum(r.cpu_sum), 0),"
                             " coalesce(max(r.cpu_max), 0) FROM ") +
                 table + " r JOIN nodes n ON n.id = r.node WHERE n.node_id = '" + node +
                 "' AND r." + key + " >= " + std::to_string(from_ms));
  }

  // Sets the stored schema version, as a newer program would have left it.
  void setSchemaVersion(int version) {
    std::string sql = "UPDATE schema_version SET version = " + std::to_string(version);
    if (GetParam() == Backend::postgresql) {
      PGconn* c = PQconnectdb(url_.c_str());
      PGresult* r = PQexec(c, sql.c_str());
      EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
      PQclear(r);
      PQfinish(c);
    } else {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open((dir_ / "store.db").c_str(), &db), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
          << sqlite3_errmsg(db);
      sqlite3_close(db);
    }
  }

  testing::TempDir dir_;
  std::string url_, sqlite_path_;
  int crashes_ = 0;
};

inline std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::sqlite ? "sqlite" : "postgresql";
}

class PostgresOnlyTest : public StoreTest {};

}  // namespace qorva::collector::store_testing
