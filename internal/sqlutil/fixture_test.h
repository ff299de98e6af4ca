#pragma once
// A fresh pool on one engine, for the SQL layer's own tests.

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "internal/sqlutil/driver.h"
#include "internal/sqlutil/sql.h"
#include "tests/testutil/testutil.h"

namespace korvalin {
// Lets tests stream an Error into assertion messages.
inline std::ostream& operator<<(std::ostream& o, const Error& e) { return o << (e ? e.Message() : "<nil>"); }
}  // namespace korvalin

namespace korvalin::sqlutil::testing {

using korvalin::testing::Engine;

inline sqlutil::DatabaseOptions OptionsFor(const std::string& dsn) {
  sqlutil::DatabaseOptions o;
  o.ConnectionString = sqlutil::DataSource(dsn);
  o.MaxOpenConnections = 10;
  return o;
}

// Holds the pool's idle checkpoints on their task, with their connection
// open, just before they checkpoint, until Let (or this goes); Hold holds
// the next ones again. Made before the pool's first checkpoint starts.
class HeldCheckpoint {
 public:
  explicit HeldCheckpoint(Database& db) : pool_(db.impl()), state_(std::make_shared<State>()) {
    pool_->before_checkpoint = [s = state_] {
      std::unique_lock<std::mutex> lock(s->mu);
      s->running = true;
      s->cv.notify_all();
      s->cv.wait(lock, [&] { return s->let; });
    };
  }
  ~HeldCheckpoint() { Let(); }
  HeldCheckpoint(const HeldCheckpoint&) = delete;
  HeldCheckpoint& operator=(const HeldCheckpoint&) = delete;
  void UntilRunning() {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->running; });
  }
  void Let() {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->let = true;
    state_->cv.notify_all();
  }
  void Hold() {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->running = false;
    state_->let = false;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool running = false;
    bool let = false;
  };
  std::shared_ptr<detail::PoolImpl> pool_;
  std::shared_ptr<State> state_;
};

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
