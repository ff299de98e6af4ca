// Every store of the node in one database, as a configuration that gives
// every component the same connection string makes it: each store migrates
// and opens whichever of them came first, on both engines, also in a
// database whose version table was written before it named its stores.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "appservice/storage/storage.h"
#include "federationsender/storage/storage.h"
#include "internal/caching/caching.h"
#include "internal/sqlutil/fixture_test.h"
#include "internal/sqlutil/migrate.h"
#include "keyserver/storage/storage.h"
#include "mediaapi/storage/storage.h"
#include "mscs/msc2836/storage/storage.h"
#include "mscs/msc2946/storage/storage.h"
#include "roomserver/storage/storage.h"
#include "syncapi/storage/storage.h"
#include "tolvane/storage/storage.h"
#include "userapi/storage/accounts/storage.h"
#include "userapi/storage/devices/storage.h"

namespace korvalin {
namespace {

using korvalin::testing::Engine;
using Opened = std::shared_ptr<void>;

const Context kCtx = Context::Background();
constexpr const char* kServerName = "shared.example";

template <class T>
Result<Opened> Keep(Result<T> store) {
  if (!store.ok()) return store.error();
  return Opened(std::move(*store));
}

struct Store {
  std::string name;
  std::function<Result<Opened>(const config::DatabaseOptions&)> open;
};

// The stores in the order the node opens them (the message log with the
// key server, the first component that produces).
std::vector<Store> StartUpOrder() {
  return {
      {"account", [](const auto& o) { return Keep(userapi::accounts::NewDatabase(o, kServerName, 4, 3600000)); }},
      {"tolvane", [](const auto& o) { return Keep(tolvane::storage::NewDatabase(o.ConnectionString.str())); }},
      {"keyserver", [](const auto& o) { return Keep(keyserver::storage::NewDatabase(o)); }},
      {"device", [](const auto& o) { return Keep(userapi::devices::NewDatabase(o, kServerName)); }},
      {"roomserver",
       [](const auto& o) -> Result<Opened> {
         KV_ASSIGN_OR_RETURN(std::shared_ptr<caching::Caches> caches,
                             caching::NewInMemoryLRUCache(false, std::chrono::milliseconds(0)));
         return Keep(roomserver::storage::Open(o, caches));
       }},
      {"appservice", [](const auto& o) { return Keep(appservice::storage::NewDatabase(o)); }},
      {"federationsender", [](const auto& o) { return Keep(federationsender::storage::NewDatabase(o, nullptr)); }},
      {"mediaapi", [](const auto& o) { return Keep(mediaapi::storage::Open(o)); }},
      {"syncapi", [](const auto& o) { return Keep(syncapi::storage::NewSyncServerDatasource(o)); }},
      {"msc2836", [](const auto& o) { return Keep(mscs::msc2836::NewDatabase(o)); }},
      {"msc2946", [](const auto& o) { return Keep(mscs::msc2946::NewDatabase(o)); }},
  };
}

std::vector<Store> Reversed(std::vector<Store> stores) {
  std::reverse(stores.begin(), stores.end());
  return stores;
}

// The migration numbers of the message log's headers and the device
// store's session-ID counter, and the one number both had before.
constexpr int64_t kHeadersVersion = 20270101010000;
constexpr int64_t kSessionCounterVersion = 20270101010100;
constexpr int64_t kSharedOldVersion = 20261231120000;

class SharedDatabaseTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    // A test may start over: each database is a new one.
    dsn_ = korvalin::testing::NewDatabase(GetParam(), dir_, "shared" + std::to_string(++databases_));
    auto db = sqlutil::Open(Options());
    ASSERT_TRUE(db.ok()) << db.error();
    db_ = std::move(*db);
  }
  bool pg() const { return GetParam() == Engine::Postgres; }
  config::DatabaseOptions Options() const { return sqlutil::testing::OptionsFor(dsn_); }

  // Opens every store in order and keeps them all open, as the node does;
  // the first failure fails the test.
  std::vector<Opened> OpenAll(const std::vector<Store>& order) {
    std::vector<Opened> open;
    for (const Store& s : order) {
      auto store = s.open(Options());
      EXPECT_TRUE(store.ok()) << s.name << ": " << store.error();
      if (!store.ok()) break;
      open.push_back(std::move(*store));
    }
    return open;
  }
  void Exec(const std::string& sql) {
    auto r = db_->Exec(kCtx, sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error();
  }
  std::set<std::string> RecordedStores() {
    std::set<std::string> out;
    auto rows = db_->Query(kCtx, std::string("SELECT DISTINCT store FROM ") + sqlutil::kVersionTable);
    EXPECT_TRUE(rows.ok()) << rows.error();
    if (!rows.ok()) return out;
    while (rows->Next()) {
      std::string s;
      EXPECT_FALSE(rows->Scan(s));
      out.insert(s);
    }
    return out;
  }
  int64_t NewSessionID(userapi::devices::Database& devices, const std::string& token) {
    auto d = devices.CreateDevice(kCtx, "alice", std::nullopt, token, std::nullopt, "", "");
    EXPECT_TRUE(d.ok()) << d.error();
    return d.ok() ? d->SessionID : -1;
  }

  // Rewrites the version table as the code before per-store versions left
  // it: no store column, every version once, and one row for the number
  // the headers and the session-ID counter migrations shared. Of those
  // two, only `kept`'s change is left in the schema; the other store saw
  // the shared number recorded and skipped its own.
  void MakeVersionTableOfBefore(const std::string& kept) {
    std::vector<int64_t> versions;
    {
      auto rows = db_->Query(
          kCtx, std::string("SELECT DISTINCT version_id FROM ") + sqlutil::kVersionTable + " ORDER BY version_id");
      ASSERT_TRUE(rows.ok()) << rows.error();
      while (rows->Next()) {
        int64_t v = 0;
        ASSERT_FALSE(rows->Scan(v));
        if (v == kHeadersVersion || v == kSessionCounterVersion) continue;
        versions.push_back(v);
      }
    }
    versions.push_back(kSharedOldVersion);
    Exec(std::string("DROP TABLE ") + sqlutil::kVersionTable);
    Exec(std::string("CREATE TABLE ") + sqlutil::kVersionTable +
         (pg() ? " (id serial NOT NULL, version_id bigint NOT NULL, is_applied boolean NOT NULL,"
                 " tstamp timestamp NULL default now(), PRIMARY KEY(id))"
               : " (id INTEGER PRIMARY KEY AUTOINCREMENT, version_id INTEGER NOT NULL,"
                 " is_applied INTEGER NOT NULL, tstamp TIMESTAMP DEFAULT (datetime('now')))"));
    for (int64_t v : versions) {
      Exec(std::string("INSERT INTO ") + sqlutil::kVersionTable + " (version_id, is_applied) VALUES (" +
           std::to_string(v) + (pg() ? ", true)" : ", 1)"));
    }
    if (kept == "device") Exec("ALTER TABLE tolvane_messages DROP COLUMN message_headers");
    // PostgreSQL's session IDs come from a sequence: the migration has
    // nothing to do there.
    if (kept == "tolvane" && !pg()) Exec("DROP TABLE device_session_id_counter");
  }

  korvalin::testing::TempDir dir_;
  int databases_ = 0;
  std::string dsn_;
  std::unique_ptr<sqlutil::Database> db_;
};

TEST_P(SharedDatabaseTest, EveryStoreOpensInStartUpOrderAndInReverse) {
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "reverse order" : "start-up order");
    if (reverse) ASSERT_NO_FATAL_FAILURE(SetUp());  // a database of its own
    const std::vector<Store> order = reverse ? Reversed(StartUpOrder()) : StartUpOrder();
    ASSERT_EQ(OpenAll(order).size(), order.size());
    // A restart opens them all again over what the first start made.
    ASSERT_EQ(OpenAll(order).size(), order.size());
    EXPECT_EQ(RecordedStores(),
              (std::set<std::string>{"account", "device", "federationsender", "roomserver", "syncapi", "tolvane"}));
    auto devices = userapi::devices::NewDatabase(Options(), kServerName);
    ASSERT_TRUE(devices.ok()) << devices.error();
    int64_t first = NewSessionID(**devices, "token-1");
    EXPECT_GT(NewSessionID(**devices, "token-2"), first);
  }
}

// A database all stores shared before each kept versions of its own: the
// version table gains its store column, nothing a store had applied runs
// again, and whichever of the two migrations that shared a number had
// been skipped runs now, in either order.
TEST_P(SharedDatabaseTest, ADatabaseFromBeforePerStoreVersionsOpens) {
  for (const std::string kept : {"tolvane", "device"}) {
    for (bool reverse : {false, true}) {
      SCOPED_TRACE("kept " + kept + (reverse ? ", reverse order" : ", start-up order"));
      ASSERT_NO_FATAL_FAILURE(SetUp());
      int64_t before = 0;
      {
        ASSERT_EQ(OpenAll(StartUpOrder()).size(), StartUpOrder().size());
        auto devices = userapi::devices::NewDatabase(Options(), kServerName);
        ASSERT_TRUE(devices.ok()) << devices.error();
        before = NewSessionID(**devices, "token-before");
      }
      ASSERT_NO_FATAL_FAILURE(MakeVersionTableOfBefore(kept));

      const std::vector<Store> order = reverse ? Reversed(StartUpOrder()) : StartUpOrder();
      ASSERT_EQ(OpenAll(order).size(), order.size());
      EXPECT_TRUE(db_->Exec(kCtx, "SELECT message_headers FROM tolvane_messages").ok());
      auto devices = userapi::devices::NewDatabase(Options(), kServerName);
      ASSERT_TRUE(devices.ok()) << devices.error();
      EXPECT_GT(NewSessionID(**devices, "token-after"), before);
      // Only the two migrations run: every other version came from the
      // old rows.
      int64_t own = -1;
      ASSERT_FALSE(db_->QueryRow(kCtx, std::string("SELECT COUNT(*) FROM ") + sqlutil::kVersionTable +
                                           " WHERE store <> '' AND version_id <> 0")
                       .Scan(own));
      EXPECT_EQ(own, 2);
      ASSERT_EQ(OpenAll(order).size(), order.size());
    }
  }
}

KV_ENGINE_SUITE(SharedDatabaseTest);

}  // namespace
}  // namespace korvalin
