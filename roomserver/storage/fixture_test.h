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
#include "tests/testutil/testutil.h"

namespace korvalin::roomserver::storage::testing {

namespace json = boost::json;
using korvalin::testing::Engine;

inline const Context kCtx = Context::Background();
inline constexpr const char* kVersion = "6";

inline const crypto::Ed25519KeyPair& Key() {
  static const crypto::Ed25519KeyPair k = *crypto::Ed25519FromSeed(std::string(32, '\x05'));
  return k;
}

class StoreTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    dsn_ = korvalin::testing::NewDatabase(GetParam(), dir_);
    ASSERT_FALSE(dsn_.empty());
    Reopen();
  }
  // Opens the store again on the same database, with fresh caches.
  void Reopen() {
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
  shared::Database& d() { return *dynamic_cast<shared::Database*>(db_.get()); }
  sqlutil::Database* sql() { return d().DB.get(); }
  int64_t QueryInt(const std::string& q) {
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
    hollowmere::EventBuilder b;
    b.Sender = sender;
    b.RoomID = roomID;
    b.Type = type;
    b.StateKey = std::move(stateKey);
    b.Redacts = redacts;
    json::array p;
    int64_t depth = 0;
    for (const auto& e : prevs) {
      p.emplace_back(e.EventID());
      depth = std::max(depth, e.Depth());
    }
    b.PrevEvents = p;
    b.AuthEvents = json::array();
    b.Depth = depth + 1;
    EXPECT_FALSE(b.SetContent(content));
    auto ev = b.Build(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000 + ++seq_)),
                      "test", "ed25519:1", Key().private_key, kVersion);
    EXPECT_TRUE(ev.ok()) << ev.error().Message();
    return ev.ok() ? *ev : hollowmere::Event();
  }
  hollowmere::Event Create(const std::string& roomID,
                           json::object content = {{"creator", "@alice:test"}, {"room_version", kVersion}}) {
    return Build(roomID, "m.room.create", "", content, {});
  }
  hollowmere::Event Message(const std::string& roomID, const std::vector<hollowmere::Event>& prevs,
                            const std::string& body = "hi") {
    return Build(roomID, "m.room.message", std::nullopt, json::object{{"body", body}}, prevs);
  }
  hollowmere::Event Member(const std::string& roomID, const std::string& user, const std::string& membership,
                           const std::vector<hollowmere::Event>& prevs) {
    return Build(roomID, "m.room.member", user, json::object{{"membership", membership}}, prevs, "", user);
  }
  StoredEvent Store(const hollowmere::Event& ev, std::optional<api::TransactionID> txn = std::nullopt,
                    bool rejected = false) {
    auto r = db_->StoreEvent(kCtx, ev, txn, {}, rejected);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : StoredEvent{};
  }

  korvalin::testing::TempDir dir_;
  std::string dsn_;
  std::shared_ptr<caching::Caches> caches_;
  std::unique_ptr<Database> db_;
  int seq_ = 0;
};

inline std::string EngineParamName(const ::testing::TestParamInfo<Engine>& i) {
  return korvalin::testing::EngineName(i.param);
}

#define KV_STORE_SUITE(Suite)                                                                        \
  INSTANTIATE_TEST_SUITE_P(BothEngines, Suite, ::testing::ValuesIn(korvalin::testing::AllEngines()), \
                           korvalin::roomserver::storage::testing::EngineParamName)

// The IDs of the auth events the rules need for a new event, taken from
// the state a test has sent so far (keyed by type and state key).
inline std::vector<std::string> AuthEventIDsFor(
    const std::map<std::pair<std::string, std::string>, hollowmere::Event>& state, const std::string& type,
    const std::optional<std::string>& stateKey, const std::string& sender) {
  std::vector<std::string> ids;
  auto add = [&](const std::string& t, const std::string& k) {
    auto it = state.find({t, k});
    if (it != state.end()) ids.push_back(it->second.EventID());
  };
  if (type == "m.room.create") return ids;
  add("m.room.create", "");
  add("m.room.power_levels", "");
  add("m.room.member", sender);
  if (type == "m.room.member" && stateKey) {
    if (*stateKey != sender) add("m.room.member", *stateKey);
    add("m.room.join_rules", "");
  }
  return ids;
}

}  // namespace korvalin::roomserver::storage::testing
