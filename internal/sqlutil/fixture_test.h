#pragma once
// A fresh pool on one engine, for the SQL layer's own tests.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "internal/sqlutil/sql.h"
#include "tests/testutil/testutil.h"

namespace korvalin {
// Lets tests stream an Error into assertion messages.
inline std::ostream& operator<<(std::ostream& o, const Error& e) { return o << (e ? e.Message() : "<nil>"); }
}  // namespace korvalin

namespace korvalin::sqlutil::testing {

using korvalin::testing::Engine;

inline config::DatabaseOptions OptionsFor(const std::string& dsn) {
  config::DatabaseOptions o;
  o.ConnectionString = config::DataSource(dsn);
  o.MaxOpenConnections = 10;
  return o;
}

class EngineTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    dsn_ = korvalin::testing::NewDatabase(GetParam(), dir_);
    ASSERT_FALSE(dsn_.empty());
    auto db = Open(OptionsFor(dsn_));
    ASSERT_TRUE(db.ok()) << db.error();
    db_ = std::move(db).value();
  }
  bool pg() const { return GetParam() == Engine::Postgres; }
  // Executes sql on the pool; fails the test on error.
  void MustExec(const std::string& sql) {
    auto r = db_->Exec(Context::Background(), sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error();
  }
  int64_t Count(const std::string& table) {
    int64_t n = -1;
    Error e = db_->QueryRow(Context::Background(), "SELECT COUNT(*) FROM " + table).Scan(n);
    EXPECT_FALSE(e) << e;
    return n;
  }

  korvalin::testing::TempDir dir_;
  std::string dsn_;
  std::unique_ptr<Database> db_;
};

}  // namespace korvalin::sqlutil::testing
