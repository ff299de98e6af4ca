#pragma once
// A whole room server record over a fresh database on one engine, with its
// output topic captured, and rooms driven through its InputRoomEvents.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "hollowmere/event.h"
#include "internal/caching/caching.h"
#include "internal/consumers/capturing_test.h"
#include "roomserver/api/output.h"
#include "roomserver/internal/api.h"
#include "roomserver/storage/fixture_test.h"
#include "tests/testutil/testutil.h"

namespace korvalin::roomserver::internal::testing {

namespace json = boost::json;
using korvalin::testing::Engine;
using storage::testing::kCtx;
using storage::testing::kVersion;

inline constexpr const char* kTopic = "KorvalinOutputRoomEvent";
inline constexpr const char* kRoom = "!room:test";
inline constexpr const char* kAlice = "@alice:test";
inline constexpr const char* kBob = "@bob:test";
inline constexpr const char* kCarol = "@carol:test";

using consumers::testing::CapturingProducer;

inline api::OutputEvent Decode(const CapturingProducer::Message& m) {
  auto out = api::OutputEvent::FromJSON(json::parse(m.value));
  EXPECT_TRUE(out.ok()) << m.value;
  return out.ok() ? *out : api::OutputEvent{};
}

class RoomserverTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    dsn_ = korvalin::testing::NewDatabase(GetParam(), dir_);
    ASSERT_FALSE(dsn_.empty());
    cfg_.Global.ServerName = "test";
    cfg_.Global.KeyID = "ed25519:1";
    cfg_.Global.PrivateKey = storage::testing::Key().private_key;
    cfg_.RoomServer.Database.ConnectionString = config::DataSource(dsn_);
    cfg_.RoomServer.Database.MaxOpenConnections = maxOpenConns_;
    auto caches = caching::NewInMemoryLRUCache(false, std::chrono::milliseconds(0));
    ASSERT_TRUE(caches.ok());
    auto db = storage::Open(cfg_.RoomServer.Database, *caches);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    rs_ = NewRoomserverAPI(cfg_.RoomServer, std::move(db).value(), producer_, kTopic, *caches, nullptr, {});
    // Idle workers end soon after each test.
    rs_->Inputer->Opts.IdlePeriod = std::chrono::milliseconds(50);
  }

  // The auth events the rules need for an event, from the state sent so
  // far.
  std::vector<std::string> AuthFor(const std::string& type, const std::optional<std::string>& stateKey,
                                   const std::string& sender) {
    return storage::testing::AuthEventIDsFor(state_, type, stateKey, sender);
  }

  // The next event of the room on its front, signed by this server's key.
  hollowmere::Event Make(const std::string& type, std::optional<std::string> stateKey, const json::value& content,
                         const std::string& sender, std::optional<std::vector<std::string>> authIDs = std::nullopt) {
    korvalin::testing::EventSpec s{
        .RoomID = roomID_,
        .Type = type,
        .StateKey = stateKey,
        .Content = content,
        .Sender = sender,
        .AuthEvents = korvalin::testing::EventIDsJSON(authIDs ? *authIDs : AuthFor(type, stateKey, sender)),
        .Time = clock_.Next(),
        .Version = kVersion};
    return korvalin::testing::BuildEvent(korvalin::testing::Follow(s, front_));
  }

  static api::InputRoomEvent Input(const hollowmere::Event& ev) {
    api::InputRoomEvent in;
    in.Kind = api::KindNew;
    in.Event = ev.Headered(kVersion);
    in.AuthEventIDs = ev.AuthEventIDs();
    return in;
  }

  // Submits the event through the record; on success it becomes the front
  // and, for a state event, part of the state the test tracks.
  Error Submit(const hollowmere::Event& ev) {
    api::InputRoomEventsRequest req;
    req.InputRoomEvents.push_back(Input(ev));
    api::InputRoomEventsResponse res;
    rs_->InputRoomEvents(kCtx, req, res);
    Error err = res.Err();
    if (!err) Accept(ev);
    return err;
  }
  void Accept(const hollowmere::Event& ev) {
    front_ = {ev};
    if (ev.StateKey()) state_[{ev.Type(), *ev.StateKey()}] = ev;
  }
  hollowmere::Event Send(const std::string& type, std::optional<std::string> stateKey, const json::value& content,
                         const std::string& sender = kAlice) {
    hollowmere::Event ev = Make(type, std::move(stateKey), content, sender);
    Error err = Submit(ev);
    EXPECT_FALSE(err) << type << ": " << err;
    return ev;
  }

  // create, the creator's join, power levels (only the creator may send
  // state) and public join rules.
  void CreateRoom(const std::string& creator = kAlice) {
    Send("m.room.create", "", json::object{{"creator", creator}, {"room_version", kVersion}}, creator);
    Send("m.room.member", creator, json::object{{"membership", "join"}}, creator);
    Send("m.room.power_levels", "",
         json::object{{"users", json::object{{creator, 100}}},
                      {"users_default", 0},
                      {"state_default", 50},
                      {"events_default", 0},
                      {"ban", 50},
                      {"kick", 50},
                      {"redact", 50},
                      {"invite", 0}},
         creator);
    Send("m.room.join_rules", "", json::object{{"join_rule", "public"}}, creator);
  }
  void Join(const std::string& user) { Send("m.room.member", user, json::object{{"membership", "join"}}, user); }

  // The room's current state event of the tuple, through the record.
  std::optional<hollowmere::HeaderedEvent> CurrentState(const std::string& type, const std::string& stateKey) {
    api::QueryCurrentStateRequest req;
    req.RoomID = roomID_;
    req.StateTuples = {{type, stateKey}};
    api::QueryCurrentStateResponse res;
    Error err = rs_->QueryCurrentState(kCtx, req, res);
    EXPECT_FALSE(err) << err;
    auto it = res.StateEvents.find({type, stateKey});
    if (it == res.StateEvents.end()) return std::nullopt;
    return it->second;
  }

  // The "new_room_event" outputs written so far, in order.
  std::vector<hollowmere::Event> NewRoomEvents() {
    std::vector<hollowmere::Event> out;
    for (const auto& m : producer_->Sent()) {
      api::OutputEvent o = Decode(m);
      if (o.Type == api::OutputTypeNewRoomEvent && o.NewRoomEvent) out.push_back(o.NewRoomEvent->Event.Unwrap());
    }
    return out;
  }

  bool pg() const { return GetParam() == Engine::Postgres; }
  storage::Database& DB() { return *rs_->DB; }

  // The store's pool limit (0: the engine's default); set before SetUp.
  int maxOpenConns_ = 0;
  korvalin::testing::TempDir dir_;
  std::string dsn_;
  config::Korvalin cfg_;
  std::shared_ptr<CapturingProducer> producer_ = std::make_shared<CapturingProducer>();
  std::unique_ptr<RoomserverInternalAPI> rs_;
  // The room Make builds events of; set before the first.
  std::string roomID_ = kRoom;
  std::vector<hollowmere::Event> front_;
  korvalin::testing::TestRoomState state_;
  clocks::testing::FakeClock clock_{korvalin::testing::kTestEventFirst};
};

}  // namespace korvalin::roomserver::internal::testing
