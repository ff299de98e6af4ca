/*
 * Gives each parameterised test its own database, opens the store on it and builds version-6 room
 * events to feed it. SetUp makes the database once and keeps its connection string; Reopen then
 * builds caches and a store from that string, so a test can call it again to read what reached the
 * database rather than the caches. The event helpers go through Build, which takes the events to
 * follow, so a test makes a chain by passing the last event to the next call. Store writes an
 * event through the public interface, while the query helpers read the tables directly.
 */
#pragma once
// A fresh room server database on one engine, and events to store in it.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hollowmere/event.h"
#include "internal/crypto.h"
#include "internal/sqlutil/fixture_test.h"
#include "roomserver/storage/shared/shared.h"
#include "roomserver/storage/storage.h"
#include "tests/testutil/events.h"
#include "tests/testutil/testutil.h"

namespace korvalin::roomserver::storage::testing {

namespace json = boost::json;
using korvalin::testing::Engine;

inline const Context kCtx = Context::Background();
inline constexpr const char* kVersion = "6";

inline const crypto::Ed25519KeyPair& Key() { return korvalin::testing::TestEventKey(); }

class StoreTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    dsn_ = korvalin::testing::NewDatabase(GetParam(), dir_);
    ASSERT_FALSE(dsn_.empty());
    Reopen();
  }
  // Opens the store again on the same database, with fresh caches.
  void Reopen() {
    // The old store goes before its successor opens on the same database. If a later step fails,
    // db_ stays null, and the ASSERT returns from this method only, not from the test that called
    // it.
    db_.reset();
    auto c = caching::NewInMemoryLRUCache(false, std::chrono::milliseconds(0));
    ASSERT_TRUE(c.ok());
    caches_ = *c;
    auto d = Open(Options(), caches_);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    db_ = std::move(d).value();
  }
  config::DatabaseOptions Options() const {
    config::DatabaseOptions o;
    o.ConnectionString = config::DataSource(dsn_);
    o.MaxOpenConnections = 10;
    return o;
  }
  bool pg() const { return GetParam() == Engine::Postgres; }
  // Needs an open store whose real type is shared::Database; for another type the cast gives null.
  shared::Database& d() { return *dynamic_cast<shared::Database*>(db_.get()); }
  // Belongs to the open store, so a pointer kept across Reopen dangles.
  sqlutil::Database* sql() { return d().DB.get(); }
  int64_t QueryInt(const std::string& q) {
    // No COUNT(*) gives -1, so a query that leaves n untouched can't pass for zero rows.
    int64_t n = -1;
    Error e = sql()->QueryRow(kCtx, q).Scan(n);
    EXPECT_FALSE(e) << q << ": " << e;
    return n;
  }
  std::string QueryText(const std::string& q) {
    std::string s;
    Error e = sql()->QueryRow(kCtx, q).Scan(s);
    EXPECT_FALSE(e) << q << ": " << e;
    return s;
  }

  // Events of version-6 rooms.
  hollowmere::Event Build(const std::string& roomID, const std::string& type, std::optional<std::string> stateKey,
                          const json::value& content, const std::vector<hollowmere::Event>& prevs,
                          const std::string& redacts = "", const std::string& sender = "@alice:test") {
    korvalin::testing::EventSpec s{.RoomID = roomID,
                                   .Type = type,
                                   .StateKey = std::move(stateKey),
                                   .Content = content,
                                   .Sender = sender,
                                   .Redacts = redacts,
                                   .Time = clock_.Next(),
                                   .Version = kVersion};
    return korvalin::testing::BuildEvent(korvalin::testing::Follow(s, prevs));
  }
  hollowmere::Event Create(const std::string& roomID,
                           json::object content = {{"creator", "@alice:test"}, {"room_version", kVersion}}) {
    return Build(roomID, "m.room.create", "", content, {});
  }
  hollowmere::Event Message(const std::string& roomID, const std::vector<hollowmere::Event>& prevs,
                            const std::string& body = "hi") {
    // No state key at all, unlike the empty one in Create, which makes a state event.
    return Build(roomID, "m.room.message", std::nullopt, json::object{{"body", body}}, prevs);
  }
  hollowmere::Event Member(const std::string& roomID, const std::string& user, const std::string& membership,
                           const std::vector<hollowmere::Event>& prevs) {
    // The user is both state key and sender, so this builds a user's own join or leave, not an
    // invite or ban by another.
    return Build(roomID, "m.room.member", user, json::object{{"membership", membership}}, prevs, "", user);
  }
  StoredEvent Store(const hollowmere::Event& ev, std::optional<api::TransactionID> txn = std::nullopt,
                    bool rejected = false) {
    auto r = db_->StoreEvent(kCtx, ev, txn, {}, rejected);
    // A refused event fails the test but lets it run on with an empty result; tests that expect a
    // refusal call db_->StoreEvent themselves.
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : StoredEvent{};
  }

  // Declared before db_ and so destroyed after it: the store closes before its directory goes.
  korvalin::testing::TempDir dir_;
  std::string dsn_;
  std::shared_ptr<caching::Caches> caches_;
  std::unique_ptr<Database> db_;
  clocks::testing::FakeClock clock_{korvalin::testing::kTestEventFirst};
};

using korvalin::testing::AuthEventIDsFor;

}  // namespace korvalin::roomserver::storage::testing
