#pragma once
// A fresh database for one benchmark run: a temporary directory of SQLite
// files, or a new PostgreSQL database on the KORVALIN_TEST_POSTGRES server,
// removed again at the end.

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/context.h"
#include "internal/sqlutil/sql.h"

namespace korvalin::bench {

class BenchDatabase {
 public:
  // prefix names the temporary directory or the PostgreSQL database.
  BenchDatabase(bool pg, const std::string& prefix) {
    if (!pg) {
      std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
      dir_ = mkdtemp(tmpl.data());
      return;
    }
    const char* base = getenv("KORVALIN_TEST_POSTGRES");
    if (!base || !*base) {
      error = "KORVALIN_TEST_POSTGRES is not set";
      return;
    }
    pgBase_ = base;
    std::string name = fmt::format("{}_{}", prefix, getpid());
    for (char& c : name) {
      if (c == '-') c = '_';
    }
    auto admin = sqlutil::OpenDriver(sqlutil::Engine::Postgres, pgBase_);
    if (!admin.ok()) {
      error = admin.error().Message();
      return;
    }
    (void)(*admin)->Exec(Context::Background(), "DROP DATABASE IF EXISTS " + name);
    if (auto r = (*admin)->Exec(Context::Background(), "CREATE DATABASE " + name); !r.ok()) {
      error = r.error().Message();
      return;
    }
    pgName_ = name;
    // Same server and options, another database name.
    size_t slash = pgBase_.find('/', pgBase_.find("://") + 3);
    size_t q = pgBase_.find('?', slash);
    pgDSN_ = pgBase_.substr(0, slash + 1) + pgName_ + (q == std::string::npos ? "" : pgBase_.substr(q));
  }
  BenchDatabase(const BenchDatabase&) = delete;
  BenchDatabase& operator=(const BenchDatabase&) = delete;

  // Close every store opened on DSN() first.
  ~BenchDatabase() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    if (!pgName_.empty()) {
      if (auto admin = sqlutil::OpenDriver(sqlutil::Engine::Postgres, pgBase_); admin.ok()) {
        (void)(*admin)->Exec(Context::Background(), "DROP DATABASE IF EXISTS " + pgName_ + " WITH (FORCE)");
      }
    }
  }

  // The connection string of a store: its own file on SQLite, the one
  // database on PostgreSQL.
  std::string DSN(const std::string& store) const {
    return pgName_.empty() ? "file:" + dir_ + "/" + store + ".db" : pgDSN_;
  }

  std::string error;  // set when the database could not be made

 private:
  std::string dir_, pgBase_, pgName_, pgDSN_;
};

}  // namespace korvalin::bench
