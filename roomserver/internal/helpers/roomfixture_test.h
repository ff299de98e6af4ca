#pragma once
// Rooms built in a real room server database, as the input pipeline would
// leave them: each event stored with the state before it, memberships
// moved, and on Commit the current state and forward extremities set.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hollowmere/event.h"
#include "hollowmere/identifiers.h"
#include "roomserver/storage/fixture_test.h"

namespace korvalin::roomserver::helpers::testing {

namespace json = boost::json;
using storage::testing::kCtx;
using storage::testing::kVersion;

// A signed version-6 event; prevs and auth events by ID. The origin names
// the server that made it (the key is always this server's).
inline hollowmere::Event MakeEvent(const std::string& roomID, const std::string& type,
                                   std::optional<std::string> stateKey, const json::value& content,
                                   const std::string& sender, const std::vector<hollowmere::Event>& prevs = {},
                                   const std::vector<std::string>& auth = {}, const std::string& origin = "test") {
  static clocks::testing::FakeClock clock{korvalin::testing::kTestEventFirst};
  korvalin::testing::EventSpec s{.RoomID = roomID,
                                 .Type = type,
                                 .StateKey = std::move(stateKey),
                                 .Content = content,
                                 .Sender = sender,
                                 .AuthEvents = korvalin::testing::EventIDsJSON(auth),
                                 .Time = clock.Next(),
                                 .Origin = origin,
                                 .Version = kVersion};
  return korvalin::testing::BuildEvent(korvalin::testing::Follow(s, prevs));
}

inline hollowmere::Event MemberEvent(const std::string& roomID, const std::string& sender, const std::string& target,
                                     const std::string& membership) {
  return MakeEvent(roomID, "m.room.member", target, json::object{{"membership", membership}}, sender);
}

inline hollowmere::Event VisibilityEvent(const std::string& roomID, const json::value& visibility) {
  return MakeEvent(roomID, "m.room.history_visibility", "", json::object{{"history_visibility", visibility}},
                   "@alice:test");
}

class RoomTest : public storage::testing::StoreTest {
 protected:
  using Tuple = std::pair<std::string, std::string>;
  struct Room {
    std::string id;
    types::RoomNID nid{0};
    // The state after the last event added, and its events by tuple.
    std::map<Tuple, types::StateEntry> state;
    std::map<Tuple, hollowmere::Event> stateEvents;
    std::vector<hollowmere::Event> latest;
    std::map<std::string, types::StateAtEvent> stored;  // by event ID
  };

  // A room with its create event and the creator joined.
  Room NewRoom(const std::string& id, const std::string& creator = "@alice:test") {
    Room r;
    r.id = id;
    Add(r, "m.room.create", "", json::object{{"creator", creator}, {"room_version", kVersion}}, creator);
    Add(r, "m.room.member", creator, json::object{{"membership", "join"}}, creator);
    return r;
  }

  // Builds the next event of the room (after its latest events, with the
  // create event, power levels and the sender's membership as auth events)
  // and adds it.
  hollowmere::Event Add(Room& r, const std::string& type, std::optional<std::string> stateKey,
                        const json::value& content, const std::string& sender, bool rejected = false) {
    std::vector<std::string> auth;
    for (const Tuple& t :
         {Tuple{"m.room.create", ""}, Tuple{"m.room.power_levels", ""}, Tuple{"m.room.member", sender}}) {
      if (auto it = r.stateEvents.find(t); it != r.stateEvents.end()) auth.push_back(it->second.EventID());
    }
    hollowmere::Event ev = MakeEvent(r.id, type, std::move(stateKey), content, sender, r.latest, auth);
    Put(r, ev, rejected);
    return ev;
  }
  hollowmere::Event Message(Room& r, const std::string& sender = "@alice:test") {
    return Add(r, "m.room.message", std::nullopt, json::object{{"body", "hi"}}, sender);
  }
  hollowmere::Event Membership(Room& r, const std::string& sender, const std::string& target,
                               const std::string& membership) {
    return Add(r, "m.room.member", target, json::object{{"membership", membership}}, sender);
  }

  // Stores the event with the room's state as the state before it, then
  // applies it to the room.
  types::StateAtEvent Put(Room& r, const hollowmere::Event& ev, bool rejected = false) {
    storage::StoredEvent s = Store(ev, std::nullopt, rejected);
    if (r.nid == types::RoomNID{0}) r.nid = s.RoomNID;
    std::vector<types::StateEntry> before;
    for (const auto& [t, e] : r.state) before.push_back(e);
    types::StateSnapshotNID snap = Snapshot(r, before);
    EXPECT_FALSE(db_->SetState(kCtx, s.StateAtEvent.EventNID, snap));
    types::StateAtEvent at = s.StateAtEvent;
    at.BeforeStateSnapshotNID = snap;
    at.IsRejected = rejected;
    r.stored[ev.EventID()] = at;
    if (ev.StateKey() && !rejected) {
      r.state[{ev.Type(), *ev.StateKey()}] = at.Entry();
      r.stateEvents[{ev.Type(), *ev.StateKey()}] = ev;
    }
    if (ev.Type() == "m.room.member" && ev.StateKey() && !rejected) MoveMembership(r, ev);
    r.latest = {ev};
    return at;
  }

  types::StateSnapshotNID Snapshot(Room& r, const std::vector<types::StateEntry>& entries) {
    auto snap = db_->AddState(kCtx, r.nid, {}, entries);
    EXPECT_TRUE(snap.ok()) << snap.error().Message();
    return snap.ok() ? *snap : types::StateSnapshotNID{0};
  }

  void MoveMembership(Room& r, const hollowmere::Event& ev) {
    const std::string& target = *ev.StateKey();
    auto split = hollowmere::SplitID('@', target);
    bool local = split.ok() && split->server == "test";
    auto u = db_->MembershipUpdater(kCtx, r.id, target, local, kVersion);
    ASSERT_TRUE(u.ok()) << u.error().Message();
    std::string membership = *ev.Membership();
    if (membership == "join") {
      bool update = (*u)->IsJoin();
      ASSERT_TRUE((*u)->SetToJoin(ev.Sender(), ev.EventID(), update).ok());
    } else if (membership == "invite") {
      ASSERT_TRUE((*u)->SetToInvite(ev).ok());
    } else {
      ASSERT_TRUE((*u)->SetToLeave(ev.Sender(), ev.EventID()).ok());
    }
    ASSERT_FALSE((*u)->Commit());
  }

  // Makes the room's state and latest events current.
  void Commit(Room& r) {
    std::vector<types::StateEntry> entries;
    for (const auto& [t, e] : r.state) entries.push_back(e);
    types::StateSnapshotNID snap = Snapshot(r, entries);
    auto info = db_->RoomInfo(kCtx, r.id);
    ASSERT_TRUE(info.ok());
    auto updater = db_->GetLatestEventsForUpdate(kCtx, *info);
    ASSERT_TRUE(updater.ok()) << updater.error().Message();
    std::vector<types::EventNID> nids;
    for (const auto& ev : r.latest) nids.push_back(r.stored.at(ev.EventID()).EventNID);
    auto latest = d().EventsTable->BulkSelectStateAtEventAndReference(kCtx, nullptr, nids);
    ASSERT_TRUE(latest.ok()) << latest.error().Message();
    ASSERT_FALSE((*updater)->SetLatestEvents(r.nid, *latest, nids.back(), snap));
    ASSERT_FALSE((*updater)->Commit());
  }

  types::RoomInfo Info(const Room& r) {
    auto info = db_->RoomInfo(kCtx, r.id);
    EXPECT_TRUE(info.ok());
    return info.ok() ? *info : types::RoomInfo{};
  }
  types::EventNID NID(const Room& r, const hollowmere::Event& ev) { return r.stored.at(ev.EventID()).EventNID; }
};

}  // namespace korvalin::roomserver::helpers::testing
