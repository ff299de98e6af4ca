#pragma once
// A store's database settings, as the configuration gives them.

#include <chrono>
#include <string>
#include <utility>

namespace korvalin::sqlutil {

// A connection string: "file:" selects SQLite, anything else PostgreSQL.
// IsSQLite is the one place that tells the engine from it.
class DataSource {
 public:
  DataSource() = default;
  DataSource(std::string s) : s_(std::move(s)) {}  // NOLINT: implicit like a string
  DataSource(const char* s) : s_(s) {}             // NOLINT: implicit like a string
  bool IsSQLite() const { return s_.rfind("file:", 0) == 0; }
  bool IsPostgres() const { return !IsSQLite(); }
  const std::string& str() const { return s_; }
  bool empty() const { return s_.empty(); }
  bool operator==(const DataSource&) const = default;

 private:
  std::string s_;
};

// One component's database settings.
struct DatabaseOptions {
  DatabaseOptions() = default;
  explicit DatabaseOptions(DataSource connectionString) : ConnectionString(std::move(connectionString)) {}

  DataSource ConnectionString;  // "connection_string"
  // "max_open_conns": > 0 the limit; 0 the engine's default (SQLite: twice
  // the cores, PostgreSQL: 10); < 0 no limit.
  int MaxOpenConnections = 0;
  // "max_idle_conns": > 0 kept open between uses (at most the open limit);
  // 0 every one on SQLite, two on PostgreSQL; < 0 none.
  int MaxIdleConnections = 0;
  int ConnMaxLifetimeSeconds = -1;  // "conn_max_lifetime"; -1: no age limit
  // "sqlite_synchronous": "normal" (a commit reaches the disk at the next
  // checkpoint) or "full" (every commit is synced); empty: the environment's
  // KORVALIN_SQLITE_SYNCHRONOUS, else normal. SQLite only.
  std::string SQLiteSynchronous;
  // The page size, in bytes, of a SQLite file this opens new: a power of
  // two from 512 to 65536; 0: kDefaultSQLitePageSize. A file that exists
  // keeps the size it has. SQLite only.
  int SQLitePageSize = 0;

  int MaxOpenConns() const { return MaxOpenConnections; }
  int MaxIdleConns() const { return MaxIdleConnections; }
  // Negative: connections never age out.
  std::chrono::seconds ConnMaxLifetime() const { return std::chrono::seconds(ConnMaxLifetimeSeconds); }
};

}  // namespace korvalin::sqlutil
