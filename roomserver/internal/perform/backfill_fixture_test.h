#pragma once
// Rooms stored as the input pipeline leaves them, a scripted federation
// sender, and a room's history as other servers hold it: signed by their
// own keys, which a key ring knows.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hollowmere/keyring.h"
#include "hollowmere/testing/federation.h"
#include "roomserver/internal/fakefederation_test.h"
#include "roomserver/internal/helpers/roomfixture_test.h"
#include "roomserver/state/state.h"

namespace korvalin::roomserver::perform::testing {

namespace json = boost::json;
using helpers::testing::kCtx;
using helpers::testing::kVersion;
using helpers::testing::MakeEvent;
using hollowmere::testing::TestServerKey;
using internal::testing::FakeFederationSender;

class BackfillFixture : public helpers::testing::RoomTest {
 protected:
  void SetUp() override {
    RoomTest::SetUp();
    for (const TestServerKey* k : {&remote_, &other_}) keys_->Add(*k);
    keyRing_->Parallelism = 1;
  }

  // The user's join, made on its own server: that server is its origin.
  hollowmere::Event JoinFrom(Room& r, const std::string& user, const std::string& origin) {
    std::vector<std::string> auth;
    for (const Tuple& t : {Tuple{"m.room.create", ""}, Tuple{"m.room.power_levels", ""}, Tuple{"m.room.join_rules", ""},
                           Tuple{"m.room.member", user}}) {
      if (auto it = r.stateEvents.find(t); it != r.stateEvents.end()) auth.push_back(it->second.EventID());
    }
    hollowmere::Event ev =
        MakeEvent(r.id, "m.room.member", user, json::object{{"membership", "join"}}, user, r.latest, auth, origin);
    Put(r, ev);
    return ev;
  }

  // The IDs of the events, in order.
  static std::vector<std::string> IDs(const std::vector<hollowmere::Event>& events) {
    std::vector<std::string> out;
    for (const auto& ev : events) out.push_back(ev.EventID());
    return out;
  }
  static std::vector<std::string> IDs(const std::vector<hollowmere::HeaderedEvent>& events) {
    std::vector<std::string> out;
    for (const auto& ev : events) out.push_back(ev.Unwrap().EventID());
    return out;
  }

  // Whether the event is stored at all.
  bool Stored(const std::string& eventID) {
    auto nids = db_->EventNIDs(kCtx, {eventID});
    EXPECT_TRUE(nids.ok());
    return nids.ok() && nids->contains(eventID);
  }

  // The IDs of the state before the event as stored; absent when the event
  // has no state snapshot.
  std::optional<std::set<std::string>> StateBefore(const types::RoomInfo& info, const std::string& eventID) {
    auto snapshot = db_->SnapshotNIDFromEventID(kCtx, eventID);
    if (!snapshot.ok() || *snapshot == types::StateSnapshotNID{0}) return std::nullopt;
    auto entries = state::NewStateResolution(*db_, info).LoadStateAtSnapshot(kCtx, *snapshot);
    EXPECT_TRUE(entries.ok()) << entries.error();
    if (!entries.ok()) return std::nullopt;
    std::vector<types::EventNID> nids;
    for (const auto& e : *entries) nids.push_back(e.EventNID);
    auto ids = db_->EventIDs(kCtx, nids);
    EXPECT_TRUE(ids.ok());
    std::set<std::string> out;
    if (ids.ok()) {
      for (const auto& [nid, id] : *ids) out.insert(id);
    }
    return out;
  }

  TestServerKey remote_{"remote"};
  TestServerKey other_{"other"};
  std::shared_ptr<hollowmere::testing::StaticKeyDatabase> keys_ =
      std::make_shared<hollowmere::testing::StaticKeyDatabase>();
  std::shared_ptr<hollowmere::KeyRing> keyRing_ = hollowmere::testing::NewTestKeyRing(keys_);
  FakeFederationSender fs_;
};

}  // namespace korvalin::roomserver::perform::testing
