/*
 * Gives storage tests a database of their own and short helpers for writing events and running raw
 * SQL. SetUp creates the database for the engine under test and opens it through Reopen. Write and
 * NewRoom then go through the storage interface, while QueryInt and MustExec use the SQL handle
 * beneath it, so a test can check or alter rows directly.
 */
#pragma once
// A fresh sync database on one engine, with events to store in it. Suites
// run on both engines through KV_ENGINE_SUITE.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/sqlutil/fixture_test.h"
#include "syncapi/storage/shared/database.h"
#include "syncapi/storage/storage.h"
#include "syncapi/testing/events.h"
#include "tests/testutil/testutil.h"

namespace korvalin::syncapi::storage::testing {

namespace bj = boost::json;
using korvalin::testing::Engine;
using syncapi::testing::EventFactory;

inline const Context kCtx = Context::Background();

class SyncStoreTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    dsn_ = korvalin::testing::NewDatabase(GetParam(), dir_);
    ASSERT_FALSE(dsn_.empty());
    Reopen();
  }
  // Drops the old handle before opening a new one on the same dsn_, so a test can check what
  // persists across a restart.
  void Reopen() {
    db_.reset();
    auto d = NewSyncServerDatasource(Options());
    ASSERT_TRUE(d.ok()) << d.error().Message();
    db_ = std::move(d).value();
  }
  config::DatabaseOptions Options() const { return sqlutil::testing::OptionsFor(dsn_); }
  bool pg() const { return GetParam() == Engine::Postgres; }
  shared::Database& d() { return *dynamic_cast<shared::Database*>(db_.get()); }
  sqlutil::Database* sql() { return d().DB.get(); }
  // Gives -1 both when the query fails, which also fails the test, and when the value is NULL,
  // which does not.
  int64_t QueryInt(const std::string& q) {
    std::optional<int64_t> n;
    Error e = sql()->QueryRow(kCtx, q).Scan(n);
    EXPECT_FALSE(e) << q << ": " << e;
    return n.value_or(-1);
  }
  void MustExec(const std::string& q) {
    auto r = sql()->Exec(kCtx, q);
    ASSERT_TRUE(r.ok()) << q << ": " << r.error();
  }

  // Writes a room event; a state event also enters the current state.
  StreamPosition Write(const hollowmere::HeaderedEvent& ev, bool exclude = false,
                       std::optional<roomserver::api::TransactionID> txn = std::nullopt,
                       std::vector<std::string> removes = {}) {
    std::vector<hollowmere::HeaderedEvent> adds;
    std::vector<std::string> addIDs;
    // The check is for the presence of a state key, so an empty one still counts as state. Other
    // events leave both lists empty.
    if (ev->StateKey()) {
      adds.push_back(ev);
      addIDs.push_back(ev->EventID());
    }
    auto pos = db_->WriteEvent(kCtx, ev, adds, addIDs, removes, txn, exclude);
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void; a
    // failed write yields -1.
    EXPECT_TRUE(pos.ok()) << pos.error();
    return pos.ok() ? *pos : -1;
  }

  // A room with its create event and the creator's join, written.
  std::vector<hollowmere::HeaderedEvent> NewRoom(const std::string& room, const std::string& creator) {
    auto create = f_.Create(room, creator);
    auto join = f_.Member(room, creator, "join", {create});
    Write(create);
    Write(join);
    return {create, join};
  }

  // Members are destroyed in reverse order, so db_ goes before dir_; keep dir_ declared first.
  korvalin::testing::TempDir dir_;
  std::string dsn_;
  std::unique_ptr<Database> db_;
  EventFactory f_;
};

inline std::vector<std::string> IDs(const std::vector<hollowmere::HeaderedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e->EventID());
  return out;
}
inline std::vector<std::string> IDs(const std::vector<types::StreamEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Event->EventID());
  return out;
}

}  // namespace korvalin::syncapi::storage::testing
