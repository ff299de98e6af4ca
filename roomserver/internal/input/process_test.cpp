#include "roomserver/internal/input/process.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hollowmere/auth.h"
#include "internal/consumers/capturing_test.h"
#include "internal/log.h"
#include "roomserver/internal/input/input.h"
#include "roomserver/internal/input/membership.h"
#include "roomserver/state/state.h"
#include "roomserver/storage/fixture_test.h"

namespace korvalin::roomserver::input {
namespace {

using consumers::testing::CapturingProducer;

namespace json = boost::json;
using storage::testing::kCtx;
using storage::testing::kVersion;

inline constexpr const char* kRoom = "!p:test";
inline constexpr const char* kAlice = "@alice:test";
inline constexpr const char* kBob = "@bob:test";
inline constexpr const char* kCarol = "@carol:test";

// A room driven through the processor on a real store; the outputs are
// captured in the order they were written.
class ProcessingTest : public storage::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    proc_.DB = db_.get();
    proc_.ServerName = "test";
    proc_.WriteOutputEvents = [this](const std::string& roomID, const std::vector<api::OutputEvent>& updates) {
      if (writeErr_) return writeErr_;
      for (const auto& u : updates) {
        outputs_.push_back(u);
        keys_.push_back(roomID);
      }
      return Error();
    };
  }

  // The auth events the rules need for an event, from the state the test
  // has sent so far.
  std::vector<std::string> AuthFor(const std::string& type, const std::optional<std::string>& stateKey,
                                   const std::string& sender) {
    return storage::testing::AuthEventIDsFor(state_, type, stateKey, sender);
  }

  hollowmere::Event Make(const std::string& type, std::optional<std::string> stateKey, const json::value& content,
                         const std::string& sender, const std::vector<hollowmere::Event>& prevs,
                         std::optional<std::vector<std::string>> authIDs = std::nullopt,
                         const std::string& redacts = "", const std::string& roomID = kRoom) {
    korvalin::testing::EventSpec s{
        .RoomID = roomID,
        .Type = type,
        .StateKey = stateKey,
        .Content = content,
        .Sender = sender,
        .AuthEvents = korvalin::testing::EventIDsJSON(authIDs ? *authIDs : AuthFor(type, stateKey, sender)),
        .Redacts = redacts,
        .Time = clock_.Next(),
        .Version = kVersion};
    return korvalin::testing::BuildEvent(korvalin::testing::Follow(s, prevs));
  }

  // A room of its own that Alice created and joined: both events processed,
  // their outputs taken.
  struct OwnRoom {
    std::string id;
    hollowmere::Event create, join;
    // Alice's event of type on her join, its body n.
    hollowmere::Event Message(ProcessingTest& t, const std::string& type, int n) const {
      return t.Make(type, std::nullopt, json::object{{"body", std::to_string(n)}}, kAlice, {join},
                    std::vector<std::string>{create.EventID(), join.EventID()}, "", id);
    }
  };
  OwnRoom StartOwnRoom(const std::string& room) {
    hollowmere::Event create = Make("m.room.create", "", json::object{{"creator", kAlice}, {"room_version", kVersion}},
                                    kAlice, {}, std::vector<std::string>{}, "", room);
    hollowmere::Event join = Make("m.room.member", kAlice, json::object{{"membership", "join"}}, kAlice, {create},
                                  std::vector<std::string>{create.EventID()}, "", room);
    EXPECT_FALSE(Process(Input(create)).second);
    EXPECT_FALSE(Process(Input(join)).second);
    Take();
    return {room, create, join};
  }

  // The outputs taken are the new events want, in that order, and they are
  // the room's latest events.
  void ExpectSentAndLatest(const std::string& room, std::vector<std::string> want) {
    std::vector<std::string> sent;
    for (const auto& o : Take()) {
      ASSERT_EQ(o.Type, api::OutputTypeNewRoomEvent);
      sent.push_back(o.NewRoomEvent->Event->EventID());
    }
    EXPECT_EQ(sent, want);
    std::sort(want.begin(), want.end());
    auto l = db_->LatestEventIDs(kCtx, Info(room).RoomNID);
    ASSERT_TRUE(l.ok());
    std::vector<std::string> front;
    for (const auto& ref : l->References) front.push_back(ref.EventID);
    std::sort(front.begin(), front.end());
    EXPECT_EQ(front, want);
  }

  api::InputRoomEvent Input(const hollowmere::Event& ev, api::Kind kind = api::KindNew) {
    api::InputRoomEvent in;
    in.Kind = kind;
    in.Event = ev.Headered(kVersion);
    in.AuthEventIDs = ev.AuthEventIDs();
    return in;
  }
  std::pair<std::string, Error> Process(const api::InputRoomEvent& in) { return proc_.processRoomEvent(kCtx, in); }

  // Builds the event on the room's front, processes it as new and expects
  // success; it becomes the front and, for state events, the test's state.
  hollowmere::Event Send(const std::string& type, std::optional<std::string> stateKey, const json::value& content,
                         const std::string& sender = kAlice) {
    hollowmere::Event ev = Make(type, stateKey, content, sender, front_);
    auto [id, err] = Process(Input(ev));
    EXPECT_FALSE(err) << type << ": " << err;
    EXPECT_EQ(id, ev.EventID());
    front_ = {ev};
    if (stateKey) state_[{type, *stateKey}] = ev;
    return ev;
  }
  hollowmere::Event SendMember(const std::string& sender, const std::string& target, const std::string& membership,
                               json::object extra = {}) {
    extra["membership"] = membership;
    return Send("m.room.member", target, extra, sender);
  }
  hollowmere::Event SendMessage(const std::string& body, const std::string& sender = kAlice) {
    return Send("m.room.message", std::nullopt, json::object{{"msgtype", "m.text"}, {"body", body}}, sender);
  }

  // create, creator join, power levels, join rules.
  void CreateRoom() {
    Send("m.room.create", "", json::object{{"creator", kAlice}, {"room_version", kVersion}});
    SendMember(kAlice, kAlice, "join");
    Send("m.room.power_levels", "", json::object{{"users", json::object{{kAlice, 100}}}});
    Send("m.room.join_rules", "", json::object{{"join_rule", "public"}});
  }

  types::RoomInfo Info(const std::string& roomID = kRoom) {
    auto info = db_->RoomInfo(kCtx, roomID);
    EXPECT_TRUE(info.ok());
    return info.ok() ? *info : types::RoomInfo{};
  }
  std::vector<std::string> LatestIDs() {
    auto l = db_->LatestEventIDs(kCtx, Info().RoomNID);
    EXPECT_TRUE(l.ok()) << l.error().Message();
    std::vector<std::string> ids;
    if (l.ok()) {
      for (const auto& r : l->References) ids.push_back(r.EventID);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  bool Stored(const std::string& eventID) {
    auto nids = db_->EventNIDs(kCtx, {eventID});
    return nids.ok() && nids->contains(eventID);
  }
  types::StateSnapshotNID SnapshotOf(const std::string& eventID) {
    auto s = db_->SnapshotNIDFromEventID(kCtx, eventID);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? *s : types::StateSnapshotNID{0};
  }
  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const auto& o : outputs_) out.push_back(o.Type);
    return out;
  }
  std::vector<api::OutputEvent> Take() { return std::exchange(outputs_, {}); }

  // Every event ID of the test's state.
  std::vector<std::string> StateIDs() {
    std::vector<std::string> ids;
    for (const auto& [tuple, ev] : state_) ids.push_back(ev.EventID());
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // A message that comes with the full state before it.
  void SendWithFullState(const std::string& wantSendAs) {
    hollowmere::Event msg = Make("m.room.message", std::nullopt, json::object{{"body", "x"}}, kAlice, front_);
    api::InputRoomEvent in = Input(msg);
    in.HasState = true;
    in.StateEventIDs = StateIDs();
    in.SendAsServer = "test";
    auto [id, err] = Process(in);
    ASSERT_FALSE(err) << err;
    ASSERT_EQ(Types(), std::vector<std::string>{api::OutputTypeNewRoomEvent});
    const auto& nre = *outputs_[0].NewRoomEvent;
    EXPECT_TRUE(nre.RewritesState);
    EXPECT_EQ(nre.SendAsServer, wantSendAs);
    // Taken from the empty state, everything is added.
    std::vector<std::string> adds = nre.AddsStateEventIDs;
    std::sort(adds.begin(), adds.end());
    EXPECT_EQ(adds, StateIDs());
    EXPECT_TRUE(nre.RemovesStateEventIDs.empty());
    EXPECT_EQ(nre.LatestEventIDs, std::vector<std::string>{msg.EventID()});
    EXPECT_EQ(LatestIDs(), std::vector<std::string>{msg.EventID()});
  }

  // The store refuses `when` ("INSERT", "UPDATE OF state_snapshot_nid") on
  // eventID's row of roomserver_events, as a failing write would.
  void FailEventsRow(const std::string& when, const std::string& eventID) {
    if (pg()) {
      ASSERT_FALSE(sql()
                       ->Exec(kCtx,
                              "CREATE OR REPLACE FUNCTION korvalin_test_fail() RETURNS trigger AS $$ BEGIN RAISE "
                              "EXCEPTION 'injected'; END $$ LANGUAGE plpgsql")
                       .error());
      ASSERT_FALSE(sql()
                       ->Exec(kCtx, "CREATE TRIGGER korvalin_test_fail BEFORE " + when +
                                        " ON roomserver_events FOR EACH ROW WHEN (NEW.event_id = '" + eventID +
                                        "') EXECUTE FUNCTION korvalin_test_fail()")
                       .error());
    } else {
      ASSERT_FALSE(sql()
                       ->Exec(kCtx, "CREATE TRIGGER korvalin_test_fail BEFORE " + when +
                                        " ON roomserver_events WHEN NEW.event_id = '" + eventID +
                                        "' BEGIN SELECT RAISE(ABORT, 'injected'); END")
                       .error());
    }
  }

  // PostgreSQL fails `when` on eventID's row of roomserver_events with
  // SQLSTATE code its first `times` times. Tries() counts the times it was
  // asked, which no rollback takes back.
  void FailEventsRowWith(const std::string& code, int times, const std::string& when, const std::string& eventID) {
    ASSERT_TRUE(pg());
    for (const std::string& q : {
             std::string("DROP TRIGGER IF EXISTS korvalin_test_fail ON roomserver_events"),
             std::string("DROP SEQUENCE IF EXISTS korvalin_test_tries"),
             std::string("CREATE SEQUENCE korvalin_test_tries"),
             fmt::format("CREATE OR REPLACE FUNCTION korvalin_test_fail() RETURNS trigger AS $$ BEGIN IF "
                         "nextval('korvalin_test_tries') <= {} THEN RAISE EXCEPTION 'injected' USING ERRCODE = "
                         "'{}'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql",
                         times, code),
             fmt::format("CREATE TRIGGER korvalin_test_fail BEFORE {} ON roomserver_events FOR EACH ROW WHEN "
                         "(NEW.event_id = '{}') EXECUTE FUNCTION korvalin_test_fail()",
                         when, eventID),
         }) {
      ASSERT_FALSE(sql()->Exec(kCtx, q).error()) << q;
    }
  }
  int64_t Tries() { return QueryInt("SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM korvalin_test_tries"); }
  // The stored event's type and state key ("" for none), as its numbers
  // name them.
  std::pair<std::string, std::string> TypeAndKeyOf(const std::string& eventID) {
    return {QueryText("SELECT t.event_type FROM roomserver_events e JOIN roomserver_event_types t ON "
                      "t.event_type_nid = e.event_type_nid WHERE e.event_id = '" +
                      eventID + "'"),
            QueryText("SELECT COALESCE(k.event_state_key, '') FROM roomserver_events e LEFT JOIN "
                      "roomserver_event_state_keys k ON "
                      "k.event_state_key_nid = e.event_state_key_nid WHERE e.event_id = '" +
                      eventID + "'")};
  }

  void ThousandEventsThroughTheInputer(bool batched);

  // The new events as one batch; their outcomes.
  std::vector<Error> Batch(const std::vector<hollowmere::Event>& evs,
                           const std::map<size_t, api::TransactionID>& txns = {}) {
    std::vector<api::InputRoomEvent> inputs;
    for (const auto& ev : evs) inputs.push_back(Input(ev));
    for (const auto& [i, t] : txns) inputs[i].TransactionID = t;
    std::vector<const api::InputRoomEvent*> ptrs;
    for (const auto& in : inputs) ptrs.push_back(&in);
    return proc_.processNewEvents(kCtx, ptrs);
  }

  RoomEventProcessor proc_;
  std::vector<api::OutputEvent> outputs_;
  std::vector<std::string> keys_;
  Error writeErr_;
  std::vector<hollowmere::Event> front_;
  std::map<std::pair<std::string, std::string>, hollowmere::Event> state_;
};

TEST_P(ProcessingTest, CreateRoomThenMessagesAndState) {
  CreateRoom();
  hollowmere::Event m1 = SendMessage("one");
  hollowmere::Event topic = Send("m.room.topic", "", json::object{{"topic", "t"}});
  hollowmere::Event m2 = SendMessage("two");
  hollowmere::Event topic2 = Send("m.room.topic", "", json::object{{"topic", "t2"}});

  // One "new_room_event" per event, in order, keyed by the room, each
  // naming the event as the only extremity and its predecessor as the
  // last sent.
  ASSERT_EQ(outputs_.size(), 8u);
  std::string last;
  for (size_t i = 0; i < outputs_.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(outputs_[i].Type, api::OutputTypeNewRoomEvent);
    const auto& nre = *outputs_[i].NewRoomEvent;
    EXPECT_EQ(keys_[i], kRoom);
    EXPECT_EQ(nre.LatestEventIDs, std::vector<std::string>{nre.Event->EventID()});
    EXPECT_EQ(nre.LastSentEventID, last);
    EXPECT_EQ(nre.Event.RoomVersion, kVersion);
    EXPECT_FALSE(nre.RewritesState);
    last = nre.Event->EventID();
  }
  // A state event is among the added state, but not among the extra events.
  const auto& create = *outputs_[0].NewRoomEvent;
  EXPECT_EQ(create.AddsStateEventIDs, std::vector<std::string>{create.Event->EventID()});
  EXPECT_TRUE(create.AddStateEvents.empty());
  const auto& msg = *outputs_[4].NewRoomEvent;
  EXPECT_TRUE(msg.AddsStateEventIDs.empty());
  EXPECT_TRUE(msg.RemovesStateEventIDs.empty());
  // The second topic replaces the first.
  const auto& t2 = *outputs_[7].NewRoomEvent;
  EXPECT_EQ(t2.AddsStateEventIDs, std::vector<std::string>{topic2.EventID()});
  EXPECT_EQ(t2.RemovesStateEventIDs, std::vector<std::string>{topic.EventID()});
  // Before it, the room had the first topic instead.
  EXPECT_EQ(t2.StateBeforeAddsEventIDs, std::vector<std::string>{topic.EventID()});
  EXPECT_EQ(t2.StateBeforeRemovesEventIDs, std::vector<std::string>{topic2.EventID()});

  // Read back: the front, the current state and the membership.
  EXPECT_EQ(LatestIDs(), std::vector<std::string>{topic2.EventID()});
  types::RoomInfo info = Info();
  EXPECT_FALSE(info.IsStub);
  auto current = state::NewStateResolution(*db_, info).LoadStateAtSnapshot(kCtx, info.StateSnapshotNID);
  ASSERT_TRUE(current.ok()) << current.error().Message();
  EXPECT_EQ(current->size(), 5u);  // create, member, power levels, join rules, topic
  auto ev = db_->GetStateEvent(kCtx, kRoom, "m.room.topic", "");
  ASSERT_TRUE(ev.ok()) << ev.error().Message();
  EXPECT_EQ((*ev)->EventID(), topic2.EventID());
  auto alice = db_->GetMembership(kCtx, info.RoomNID, kAlice);
  ASSERT_TRUE(alice.ok()) << alice.error().Message();
  EXPECT_TRUE(alice->StillInRoom);

  // A message keeps the snapshot of the state before it.
  EXPECT_EQ(SnapshotOf(m2.EventID()), SnapshotOf(topic2.EventID()));
  EXPECT_NE(SnapshotOf(m1.EventID()), SnapshotOf(m2.EventID()));
}

TEST_P(ProcessingTest, RejectedEventIsStoredWithStateAndGoesNowhere) {
  CreateRoom();
  Take();
  // Bob is not in the room: his own auth events do not allow the message.
  hollowmere::Event msg = Make("m.room.message", std::nullopt, json::object{{"body", "hi"}}, kBob, front_);
  auto [id, err] = Process(Input(msg));
  EXPECT_EQ(id, msg.EventID());
  ASSERT_TRUE(err);
  EXPECT_TRUE(hollowmere::IsNotAllowed(err)) << err;
  EXPECT_TRUE(outputs_.empty());
  EXPECT_EQ(LatestIDs(), std::vector<std::string>{front_[0].EventID()});
  EXPECT_TRUE(Stored(msg.EventID()));
  EXPECT_NE(SnapshotOf(msg.EventID()), types::StateSnapshotNID{0});
}

TEST_P(ProcessingTest, SoftFailedEventIsStoredWithStateAndGoesNowhere) {
  CreateRoom();
  hollowmere::Event bobJoin = SendMember(kBob, kBob, "join");
  std::vector<std::string> bobAuth = AuthFor("m.room.message", std::nullopt, kBob);
  SendMember(kAlice, kBob, "ban");
  Take();
  // Allowed by the auth events it names (bob joined), not by the room now.
  hollowmere::Event msg = Make("m.room.message", std::nullopt, json::object{{"body", "hi"}}, kBob, {bobJoin}, bobAuth);
  auto [id, err] = Process(Input(msg));
  EXPECT_EQ(id, msg.EventID());
  EXPECT_FALSE(err) << err;
  EXPECT_TRUE(outputs_.empty());
  EXPECT_EQ(LatestIDs(), std::vector<std::string>{front_[0].EventID()});
  EXPECT_TRUE(Stored(msg.EventID()));
  EXPECT_NE(SnapshotOf(msg.EventID()), types::StateSnapshotNID{0});
}

TEST_P(ProcessingTest, FailedSoftFailCheckStopsBeforeStoring) {
  CreateRoom();
  Take();
  hollowmere::Event msg = SendMessage("x");
  Take();
  hollowmere::Event next = Make("m.room.message", std::nullopt, json::object{{"body", "y"}}, kAlice, front_);
  api::InputRoomEvent in = Input(next);
  in.StateEventIDs = {state_[{"m.room.create", ""}].EventID(), "$missing:test"};
  auto [id, err] = Process(in);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("helpers.CheckForSoftFail: StateEntriesForEventIDs failed: ", 0), 0u) << err;
  EXPECT_FALSE(hollowmere::IsNotAllowed(err));
  EXPECT_FALSE(Stored(next.EventID()));
  EXPECT_TRUE(outputs_.empty());
  EXPECT_EQ(LatestIDs(), std::vector<std::string>{msg.EventID()});
}

TEST_P(ProcessingTest, RepeatedClientTransactionReturnsTheFirstEvent) {
  CreateRoom();
  Take();
  auto send = [&](const std::string& body, int64_t session) {
    hollowmere::Event ev = Make("m.room.message", std::nullopt, json::object{{"body", body}}, kAlice, front_);
    api::InputRoomEvent in = Input(ev);
    in.TransactionID = api::TransactionID{session, "txn1"};
    auto [id, err] = Process(in);
    EXPECT_FALSE(err) << err;
    if (id == ev.EventID()) front_ = {ev};
    return std::pair{ev, id};
  };
  auto [first, firstID] = send("one", 1);
  EXPECT_EQ(firstID, first.EventID());
  auto [again, againID] = send("two", 1);
  EXPECT_EQ(againID, first.EventID());
  EXPECT_FALSE(Stored(again.EventID()));
  // Another session of the same user is another transaction.
  auto [other, otherID] = send("three", 2);
  EXPECT_EQ(otherID, other.EventID());

  ASSERT_EQ(Types(), (std::vector<std::string>{api::OutputTypeNewRoomEvent, api::OutputTypeNewRoomEvent}));
  EXPECT_EQ(outputs_[0].NewRoomEvent->Event->EventID(), first.EventID());
  EXPECT_EQ(outputs_[0].NewRoomEvent->TransactionID, (api::TransactionID{1, "txn1"}));
  EXPECT_EQ(outputs_[1].NewRoomEvent->Event->EventID(), other.EventID());
}

TEST_P(ProcessingTest, MembershipOutputs) {
  CreateRoom();
  Take();
  auto retire = [](const api::OutputEvent& o) { return o.RetireInviteEvent.value_or(api::OutputRetireInviteEvent{}); };

  // An invite is announced before its room event.
  hollowmere::Event invite = SendMember(kAlice, kBob, "invite");
  ASSERT_EQ(Types(), (std::vector<std::string>{api::OutputTypeNewInviteEvent, api::OutputTypeNewRoomEvent}));
  EXPECT_EQ(outputs_[0].NewInviteEvent->Event->EventID(), invite.EventID());
  EXPECT_EQ(outputs_[0].NewInviteEvent->RoomVersion, kVersion);
  Take();

  // The join retires it, in the same write, before the room event.
  hollowmere::Event join = SendMember(kBob, kBob, "join");
  ASSERT_EQ(Types(), (std::vector<std::string>{api::OutputTypeRetireInviteEvent, api::OutputTypeNewRoomEvent}));
  EXPECT_EQ(retire(outputs_[0]).EventID, invite.EventID());
  EXPECT_EQ(retire(outputs_[0]).TargetUserID, kBob);
  EXPECT_EQ(retire(outputs_[0]).RetiredByEventID, join.EventID());
  EXPECT_EQ(retire(outputs_[0]).Membership, "join");
  Take();

  // A profile change moves the row to the new event, with no output.
  hollowmere::Event rename = SendMember(kBob, kBob, "join", {{"displayname", "Bob"}});
  EXPECT_EQ(Types(), std::vector<std::string>{api::OutputTypeNewRoomEvent});
  Take();
  auto bob = db_->GetMembership(kCtx, Info().RoomNID, kBob);
  ASSERT_TRUE(bob.ok()) << bob.error().Message();
  EXPECT_TRUE(bob->StillInRoom);
  auto renameNID = db_->EventNIDs(kCtx, {rename.EventID()});
  ASSERT_TRUE(renameNID.ok());
  EXPECT_EQ(bob->EventNID, renameNID->at(rename.EventID()));

  // A ban of an invited user retires the invite as "ban".
  hollowmere::Event carolInvite = SendMember(kAlice, kCarol, "invite");
  Take();
  hollowmere::Event carolBan = SendMember(kAlice, kCarol, "ban");
  ASSERT_EQ(Types(), (std::vector<std::string>{api::OutputTypeRetireInviteEvent, api::OutputTypeNewRoomEvent}));
  EXPECT_EQ(retire(outputs_[0]).EventID, carolInvite.EventID());
  EXPECT_EQ(retire(outputs_[0]).RetiredByEventID, carolBan.EventID());
  EXPECT_EQ(retire(outputs_[0]).Membership, "ban");
  Take();

  // A leave with nothing pending, and a ban after the leave: no outputs
  // besides the room events.
  SendMember(kBob, kBob, "leave");
  SendMember(kAlice, kBob, "ban");
  EXPECT_EQ(Types(), (std::vector<std::string>{api::OutputTypeNewRoomEvent, api::OutputTypeNewRoomEvent}));
  bob = db_->GetMembership(kCtx, Info().RoomNID, kBob);
  ASSERT_TRUE(bob.ok()) << bob.error().Message();
  EXPECT_FALSE(bob->StillInRoom);
  auto joined = db_->GetMembershipEventNIDsForRoom(kCtx, Info().RoomNID, true, true);
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(joined->size(), 1u);  // alice
}

TEST_P(ProcessingTest, ForkAndMerge) {
  CreateRoom();
  std::vector<hollowmere::Event> base = front_;
  hollowmere::Event a = SendMessage("a");
  front_ = base;
  hollowmere::Event b = SendMessage("b");
  // The new event first, then the old extremity it does not name.
  ASSERT_FALSE(outputs_.empty());
  EXPECT_EQ(outputs_.back().NewRoomEvent->LatestEventIDs, (std::vector<std::string>{b.EventID(), a.EventID()}));
  front_ = base;
  hollowmere::Event x = SendMessage("x");
  std::vector<std::string> fork = {a.EventID(), b.EventID(), x.EventID()};
  std::sort(fork.begin(), fork.end());
  EXPECT_EQ(LatestIDs(), fork);

  // Naming two of the three leaves the new event and the third.
  front_ = {a, b};
  hollowmere::Event c = SendMessage("c");
  EXPECT_EQ(outputs_.back().NewRoomEvent->LatestEventIDs, (std::vector<std::string>{c.EventID(), x.EventID()}));
  EXPECT_TRUE(outputs_.back().NewRoomEvent->AddsStateEventIDs.empty());
  EXPECT_TRUE(outputs_.back().NewRoomEvent->RemovesStateEventIDs.empty());

  front_ = {c, x};
  c = SendMessage("merge");
  EXPECT_EQ(outputs_.back().NewRoomEvent->LatestEventIDs, std::vector<std::string>{c.EventID()});
  EXPECT_EQ(LatestIDs(), std::vector<std::string>{c.EventID()});

  // A message on the snapshot of the one before it: the current state is
  // not recalculated.
  types::StateSnapshotNID before = Info().StateSnapshotNID;
  hollowmere::Event d = SendMessage("d");
  EXPECT_EQ(SnapshotOf(d.EventID()), SnapshotOf(c.EventID()));
  EXPECT_EQ(Info().StateSnapshotNID, before);

  // The same event again: it is already sent, so nothing happens.
  Take();
  auto [id, err] = Process(Input(d));
  EXPECT_FALSE(err) << err;
  EXPECT_TRUE(outputs_.empty());
  EXPECT_EQ(LatestIDs(), std::vector<std::string>{d.EventID()});
}

TEST_P(ProcessingTest, FailedOutputRollsBackAndARepeatRecovers) {
  CreateRoom();
  Take();
  hollowmere::Event msg = Make("m.room.message", std::nullopt, json::object{{"body", "x"}}, kAlice, front_);
  writeErr_ = NewError("log down");
  auto [id, err] = Process(Input(msg));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "r.updateLatestEvents: u.doUpdateLatestEvents: u.api.WriteOutputEvents: log down");
  EXPECT_EQ(LatestIDs(), std::vector<std::string>{front_[0].EventID()});

  writeErr_ = Error();
  auto [id2, err2] = Process(Input(msg));
  EXPECT_FALSE(err2) << err2;
  ASSERT_EQ(Types(), std::vector<std::string>{api::OutputTypeNewRoomEvent});
  EXPECT_EQ(outputs_[0].NewRoomEvent->Event->EventID(), msg.EventID());
  EXPECT_EQ(LatestIDs(), std::vector<std::string>{msg.EventID()});
}

// Rooms whose inputs run at once, each in its own thread as the input
// workers run them: every room's outputs, extremities and state are those
// of its own events in its own order.
TEST_P(ProcessingTest, RoomsInputSideBySideEachInItsOwnOrder) {
  constexpr int kRooms = 4, kEvents = 24;
  struct room {
    std::string id;
    std::vector<hollowmere::Event> chain;
    std::string lastTopic;
  };
  std::vector<room> rooms(kRooms);
  for (int r = 0; r < kRooms; ++r) {
    room& rm = rooms[r];
    rm.id = "!side" + std::to_string(r) + ":test";
    korvalin::testing::TestRoomState st;
    auto add = [&](const std::string& type, std::optional<std::string> key, const json::value& content,
                   const std::string& sender) {
      std::vector<hollowmere::Event> prevs;
      if (!rm.chain.empty()) prevs.push_back(rm.chain.back());
      hollowmere::Event ev =
          Make(type, key, content, sender, prevs, storage::testing::AuthEventIDsFor(st, type, key, sender), "", rm.id);
      if (key) st[{type, *key}] = ev;
      rm.chain.push_back(ev);
      return ev;
    };
    add("m.room.create", "", json::object{{"creator", kAlice}, {"room_version", kVersion}}, kAlice);
    add("m.room.member", kAlice, json::object{{"membership", "join"}}, kAlice);
    add("m.room.power_levels", "", json::object{{"users", json::object{{kAlice, 100}}}}, kAlice);
    add("m.room.join_rules", "", json::object{{"join_rule", "public"}}, kAlice);
    for (int i = 0; i < kEvents; ++i) {
      if (i == 5) {
        add("m.room.member", kBob, json::object{{"membership", "join"}}, kBob);
      } else if (i % 4 == 3) {
        rm.lastTopic = add("m.room.topic", "", json::object{{"topic", std::to_string(i)}}, kAlice).EventID();
      } else {
        add("m.room.message", std::nullopt, json::object{{"body", std::to_string(i)}}, i > 5 ? kBob : kAlice);
      }
    }
  }

  std::mutex mu;
  std::map<std::string, std::vector<api::OutputNewRoomEvent>> outputs;
  proc_.WriteOutputEvents = [&](const std::string& roomID, const std::vector<api::OutputEvent>& updates) {
    std::lock_guard g(mu);
    for (const auto& u : updates) {
      EXPECT_EQ(u.Type, api::OutputTypeNewRoomEvent);
      if (u.NewRoomEvent) outputs[roomID].push_back(*u.NewRoomEvent);
    }
    return Error();
  };
  std::vector<std::thread> threads;
  for (const room& rm : rooms) {
    threads.emplace_back([&] {
      for (const auto& ev : rm.chain) {
        auto [id, err] = Process(Input(ev));
        EXPECT_FALSE(err) << rm.id << ": " << err;
      }
    });
  }
  for (auto& t : threads) t.join();

  for (const room& rm : rooms) {
    SCOPED_TRACE(rm.id);
    const auto& outs = outputs[rm.id];
    ASSERT_EQ(outs.size(), rm.chain.size());
    std::string last, topic;
    for (size_t i = 0; i < outs.size(); ++i) {
      const hollowmere::Event& ev = rm.chain[i];
      EXPECT_EQ(outs[i].Event->EventID(), ev.EventID()) << i;
      EXPECT_EQ(outs[i].LastSentEventID, last) << i;
      EXPECT_EQ(outs[i].LatestEventIDs, std::vector<std::string>{ev.EventID()}) << i;
      if (ev.Type() == "m.room.topic") {
        EXPECT_EQ(outs[i].AddsStateEventIDs, std::vector<std::string>{ev.EventID()}) << i;
        EXPECT_EQ(outs[i].RemovesStateEventIDs,
                  topic.empty() ? std::vector<std::string>{} : std::vector<std::string>{topic})
            << i;
        topic = ev.EventID();
      } else if (!ev.StateKey()) {
        EXPECT_TRUE(outs[i].AddsStateEventIDs.empty()) << i;
      }
      last = ev.EventID();
    }
    types::RoomInfo info = Info(rm.id);
    auto l = db_->LatestEventIDs(kCtx, info.RoomNID);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    ASSERT_EQ(l->References.size(), 1u);
    EXPECT_EQ(l->References[0].EventID, rm.chain.back().EventID());
    auto current = db_->GetStateEvent(kCtx, rm.id, "m.room.topic", "");
    ASSERT_TRUE(current.ok()) << current.error().Message();
    EXPECT_EQ((*current)->EventID(), rm.lastTopic);
    auto bob = db_->GetMembership(kCtx, info.RoomNID, kBob);
    ASSERT_TRUE(bob.ok()) << bob.error().Message();
    EXPECT_TRUE(bob->StillInRoom);
  }
}

// A new event's reads made before its writes see what the room's earlier
// event wrote on the same open transaction, not yet committed: here the
// two run in one group of writes.
TEST_P(ProcessingTest, ANewEventSeesItsRoomsEarlierUncommittedWrites) {
  // On PostgreSQL a new event never runs in a caller's group: its updater
  // waits for the room's row the group holds.
  if (pg()) GTEST_SKIP() << "SQLite only";
  CreateRoom();
  Take();
  const std::string before = front_[0].EventID();
  hollowmere::Event topic = Make("m.room.topic", "", json::object{{"topic", "t"}}, kAlice, front_);
  hollowmere::Event msg = Make("m.room.message", std::nullopt, json::object{{"body", "m"}}, kAlice, {topic});
  Error err = db_->GroupWrites(kCtx, [&]() -> Error {
    KV_TRY(Process(Input(topic)).second);
    // The topic's extremities and sent mark are written, not committed.
    return Process(Input(msg)).second;
  });
  ASSERT_FALSE(err) << err;
  ASSERT_EQ(outputs_.size(), 2u);
  EXPECT_EQ(outputs_[0].NewRoomEvent->LastSentEventID, before);
  const auto& m = *outputs_[1].NewRoomEvent;
  EXPECT_EQ(m.LastSentEventID, topic.EventID());
  EXPECT_EQ(m.LatestEventIDs, std::vector<std::string>{msg.EventID()});
  // The room's state already had the topic: the message adds nothing.
  EXPECT_TRUE(m.AddsStateEventIDs.empty());
  EXPECT_TRUE(m.RemovesStateEventIDs.empty());
  EXPECT_EQ(LatestIDs(), std::vector<std::string>{msg.EventID()});
  EXPECT_EQ(SnapshotOf(msg.EventID()), Info().StateSnapshotNID);
}

// A write of the event's that fails after its first ones: an error, no
// output, and the room's front as it was.
TEST_P(ProcessingTest, AFailedWriteGivesNoOutputAndLeavesTheFront) {
  CreateRoom();
  SendMessage("a");
  Send("m.room.topic", "", json::object{{"topic", "t"}});
  Take();
  hollowmere::Event msg = Make("m.room.message", std::nullopt, json::object{{"body", "x"}}, kAlice, front_);
  // Its state snapshot cannot be recorded.
  const std::string id = msg.EventID();
  FailEventsRow("UPDATE OF state_snapshot_nid", id);
  auto [got, err] = Process(Input(msg));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("injected"), std::string::npos) << err;
  EXPECT_TRUE(outputs_.empty());
  EXPECT_EQ(LatestIDs(), std::vector<std::string>{front_[0].EventID()});
}

// A write that fails after assigning its event a new type's number: the
// number goes with the write, and no later type gets the same number.
TEST_P(ProcessingTest, ANumberAssignedByAFailedWriteIsNotKept) {
  CreateRoom();
  Take();
  hollowmere::Event a = Make("m.test.a", std::nullopt, json::object{{"n", 1}}, kAlice, front_);
  const std::string id = a.EventID();
  FailEventsRow("INSERT", id);
  ASSERT_TRUE(Process(Input(a)).second);
  ASSERT_FALSE(
      sql()->Exec(kCtx, "DROP TRIGGER korvalin_test_fail" + std::string(pg() ? " ON roomserver_events" : "")).error());

  hollowmere::Event b = Make("m.test.b", std::nullopt, json::object{{"n", 2}}, kAlice, front_);
  ASSERT_FALSE(Process(Input(b)).second);
  hollowmere::Event a2 = Make("m.test.a", std::nullopt, json::object{{"n", 3}}, kAlice, {b});
  ASSERT_FALSE(Process(Input(a2)).second);
  auto typeOf = [&](const std::string& eventID) {
    return QueryText(
        "SELECT t.event_type FROM roomserver_events e JOIN roomserver_event_types t ON t.event_type_nid = "
        "e.event_type_nid WHERE e.event_id = '" +
        eventID + "'");
  };
  EXPECT_EQ(typeOf(b.EventID()), "m.test.b");
  EXPECT_EQ(typeOf(a2.EventID()), "m.test.a");
}

// A room created by an input that fails goes with it: its number is not
// kept, so that the room created next (which may get the same number) and
// the first room, input again, stay two rooms.
TEST_P(ProcessingTest, ARoomOfAFailedInputIsNotKept) {
  auto create = [&](const std::string& roomID) {
    return Make("m.room.create", "", json::object{{"creator", kAlice}, {"room_version", kVersion}}, kAlice, {},
                std::vector<std::string>{}, "", roomID);
  };
  hollowmere::Event first = create("!first:test"), second = create("!second:test");
  FailEventsRow("UPDATE OF state_snapshot_nid", first.EventID());
  ASSERT_TRUE(Process(Input(first)).second);
  ASSERT_FALSE(
      sql()->Exec(kCtx, "DROP TRIGGER korvalin_test_fail" + std::string(pg() ? " ON roomserver_events" : "")).error());
  ASSERT_FALSE(Process(Input(second)).second);
  ASSERT_FALSE(Process(Input(first)).second);
  auto nidOf = [&](const std::string& roomID) {
    return QueryInt("SELECT room_nid FROM roomserver_rooms WHERE room_id = '" + roomID + "'");
  };
  EXPECT_NE(nidOf("!first:test"), nidOf("!second:test"));
  for (const char* roomID : {"!first:test", "!second:test"}) {
    EXPECT_EQ(static_cast<int64_t>(Info(roomID).RoomNID), nidOf(roomID)) << roomID;
  }
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM roomserver_events e JOIN roomserver_rooms r ON r.room_nid = e.room_nid "
                     "WHERE r.room_id = '!first:test'"),
            1);
}

TEST_P(ProcessingTest, RedactionArrivingFirst) {
  CreateRoom();
  Take();
  hollowmere::Event msg = Make("m.room.message", std::nullopt, json::object{{"body", "secret"}}, kAlice, front_);
  // The redaction was made before the message it redacts arrived.
  hollowmere::Event r =
      Make("m.room.redaction", std::nullopt, json::object{}, kAlice, front_, std::nullopt, msg.EventID());
  auto [rid, rerr] = Process(Input(r));
  ASSERT_FALSE(rerr) << rerr;
  front_ = {r};
  Take();

  auto [id, err] = Process(Input(msg));
  ASSERT_FALSE(err) << err;
  ASSERT_EQ(Types(), (std::vector<std::string>{api::OutputTypeNewRoomEvent, api::OutputTypeRedactedEvent}));
  const hollowmere::Event& out = outputs_[0].NewRoomEvent->Event.EventRef();
  EXPECT_EQ(out.EventID(), msg.EventID());
  EXPECT_TRUE(out.Redacted());
  EXPECT_FALSE(out.ContentObject().contains("body"));
  EXPECT_EQ(outputs_[1].RedactedEvent->RedactedEventID, msg.EventID());
  EXPECT_EQ(outputs_[1].RedactedEvent->RedactedBecause->EventID(), r.EventID());
}

TEST_P(ProcessingTest, OutliersAndOldEvents) {
  CreateRoom();
  Take();
  hollowmere::Event msg = Make("m.room.message", std::nullopt, json::object{{"body", "x"}}, kAlice, front_);
  {
    LogCapture logs;
    auto [id, err] = Process(Input(msg, api::KindOutlier));
    EXPECT_FALSE(err) << err;
    EXPECT_EQ(id, msg.EventID());
    EXPECT_TRUE(Stored(msg.EventID()));
    EXPECT_FALSE(logs.Contains(Level::Info, "Already processed event; ignoring"));
    // Again: its ID is its hash, so the stored copy is the same event.
    std::tie(id, err) = Process(Input(msg, api::KindOutlier));
    EXPECT_FALSE(err) << err;
    EXPECT_EQ(id, msg.EventID());
    EXPECT_TRUE(logs.Contains(Level::Info, "Already processed event; ignoring"));
  }
  EXPECT_TRUE(outputs_.empty());
  EXPECT_EQ(LatestIDs(), std::vector<std::string>{front_[0].EventID()});

  // An old event is written as it arrived, and the front stays.
  hollowmere::Event old = Make("m.room.message", std::nullopt, json::object{{"body", "old"}}, kAlice, front_);
  auto [id, err] = Process(Input(old, api::KindOld));
  EXPECT_FALSE(err) << err;
  ASSERT_EQ(Types(), std::vector<std::string>{api::OutputTypeOldRoomEvent});
  EXPECT_EQ(outputs_[0].OldRoomEvent->Event->EventID(), old.EventID());
  EXPECT_EQ(LatestIDs(), std::vector<std::string>{front_[0].EventID()});
  EXPECT_NE(SnapshotOf(old.EventID()), types::StateSnapshotNID{0});
}

TEST_P(ProcessingTest, AnOutlierRunStoresWhatOneByOneStores) {
  // The same history in two rooms: one put in an event at a time, the
  // other as one run, in groups of three. Among them: a rejected change,
  // an event naming an unknown auth event, one naming a rejected one, an
  // event twice, and two stored before the run.
  auto history = [&](const std::string& room) {
    std::vector<hollowmere::Event> evs;
    auto add = [&](const std::string& type, std::optional<std::string> key, const json::object& content,
                   const std::string& sender, std::vector<size_t> auth, std::vector<std::string> extraAuth = {}) {
      std::vector<std::string> ids = std::move(extraAuth);
      for (size_t i : auth) ids.push_back(evs[i].EventID());
      std::vector<hollowmere::Event> prevs;
      if (!evs.empty()) prevs.push_back(evs.back());
      evs.push_back(Make(type, std::move(key), content, sender, prevs, ids, "", room));
    };
    add("m.room.create", "", {{"creator", kAlice}, {"room_version", kVersion}}, kAlice, {});
    add("m.room.member", kAlice, {{"membership", "join"}}, kAlice, {0});
    add("m.room.power_levels", "", {{"users", json::object{{kAlice, 100}}}}, kAlice, {0, 1});
    add("m.room.join_rules", "", {{"join_rule", "public"}}, kAlice, {0, 1, 2});
    add("m.room.member", kBob, {{"membership", "join"}}, kBob, {0, 2, 3});
    add("m.room.power_levels", "", {{"users", json::object{{kBob, 100}}}}, kBob, {0, 2, 4});
    add("m.room.member", kCarol, {{"membership", "join"}}, kCarol, {0, 2, 3}, {"$unknown:test"});
    add("m.room.message", std::nullopt, {{"body", "hi"}}, kCarol, {0, 2, 6});
    add("m.room.message", std::nullopt, {{"body", "hi"}}, kBob, {0, 2, 4});
    evs.push_back(evs[4]);
    return evs;
  };
  // Per event of the room in storage order: type, rejected, and the
  // storage positions of its auth events.
  auto rows = [&](const std::string& room) {
    std::vector<std::string> out;
    const std::string text = fmt::format(
        "SELECT event_nid, event_type_nid, is_rejected, {} FROM roomserver_events WHERE room_nid = {} ORDER BY "
        "event_nid",
        pg() ? "auth_event_nids::text" : "auth_event_nids", static_cast<int64_t>(Info(room).RoomNID));
    auto r = sql()->Query(kCtx, text);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return out;
    std::map<int64_t, size_t> position;
    while (r->Next()) {
      int64_t nid = 0, type = 0;
      bool rejected = false;
      std::string auth;
      EXPECT_FALSE(r->Scan(nid, type, rejected, auth));
      position[nid] = out.size();
      std::string line = fmt::format("{} {} [", type, rejected);
      int64_t n = 0;
      bool inNumber = false;
      for (char c : auth + ",") {
        if (std::isdigit(static_cast<unsigned char>(c))) {
          n = n * 10 + (c - '0');
          inNumber = true;
        } else if (inNumber) {
          line += fmt::format(" {}", position.contains(n) ? static_cast<int64_t>(position[n]) : -n);
          n = 0;
          inNumber = false;
        }
      }
      out.push_back(line + " ]");
    }
    EXPECT_FALSE(r->Err());
    return out;
  };
  auto prevRows = [&] { return QueryInt("SELECT COUNT(*) FROM roomserver_previous_events"); };

  const std::vector<hollowmere::Event> one = history("!one:test"), run = history("!run:test");
  std::vector<Error> oneErrs;
  for (const auto& ev : one) oneErrs.push_back(Process(Input(ev, api::KindOutlier)).second);
  const int64_t prevsOfOne = prevRows();

  for (size_t i : {0, 1}) ASSERT_FALSE(Process(Input(run[i], api::KindOutlier)).second);
  std::vector<api::InputRoomEvent> inputs;
  for (const auto& ev : run) inputs.push_back(Input(ev, api::KindOutlier));
  std::vector<const api::InputRoomEvent*> ptrs;
  for (const auto& in : inputs) ptrs.push_back(&in);
  proc_.OutliersPerGroup = 3;
  std::vector<Error> runErrs = proc_.processOutliers(kCtx, ptrs);

  ASSERT_EQ(runErrs.size(), oneErrs.size());
  for (size_t i = 0; i < runErrs.size(); ++i) {
    EXPECT_EQ(runErrs[i].Message(), oneErrs[i].Message()) << i;
  }
  std::vector<std::string> want = rows("!one:test");
  ASSERT_EQ(want.size(), 9u);
  EXPECT_NE(want[5].find(" true "), std::string::npos) << want[5];
  EXPECT_NE(want[6].find(" true "), std::string::npos) << want[6];
  EXPECT_EQ(rows("!run:test"), want);
  EXPECT_EQ(prevRows(), 2 * prevsOfOne);
  EXPECT_TRUE(outputs_.empty());
}

TEST_P(ProcessingTest, OneDurationObservationPerInput) {
  auto count = [] {
    auto m = processRoomEventDuration().Add({{"room_id", kRoom}}, processRoomEventBuckets()).Collect();
    return m.histogram.sample_count;
  };
  const auto start = count();
  CreateRoom();
  // A refused one counts too.
  hollowmere::Event msg = Make("m.room.message", std::nullopt, json::object{{"body", "hi"}}, kBob, front_);
  (void)Process(Input(msg));
  EXPECT_EQ(count() - start, 5u);
}

TEST_P(ProcessingTest, FullStateWithALocalMemberIsMerged) {
  CreateRoom();
  Take();
  SendWithFullState("test");
}

TEST_P(ProcessingTest, FullStateWithoutLocalMembersOverwrites) {
  // Alice is another server's user here: nobody of ours is joined, so the
  // event is not ours to send out.
  proc_.ServerName = "elsewhere";
  CreateRoom();
  Take();
  SendWithFullState("");
}

TEST_P(ProcessingTest, LateAndReferencedExtremities) {
  CreateRoom();
  hollowmere::Event base = front_[0];
  hollowmere::Event e = Make("m.room.message", std::nullopt, json::object{{"body", "e"}}, kAlice, {base});
  hollowmere::Event f = Make("m.room.message", std::nullopt, json::object{{"body", "f"}}, kAlice, {e});
  // f comes first, with its state.
  api::InputRoomEvent in = Input(f);
  in.HasState = true;
  in.StateEventIDs = StateIDs();
  ASSERT_FALSE(Process(in).second);
  Take();

  // e arrives late: f names it, so it is no extremity, but it is output.
  auto [id, err] = Process(Input(e));
  ASSERT_FALSE(err) << err;
  ASSERT_EQ(Types(), std::vector<std::string>{api::OutputTypeNewRoomEvent});
  EXPECT_EQ(outputs_[0].NewRoomEvent->Event->EventID(), e.EventID());
  EXPECT_EQ(outputs_[0].NewRoomEvent->LatestEventIDs, std::vector<std::string>{f.EventID()});
  EXPECT_EQ(LatestIDs(), std::vector<std::string>{f.EventID()});
  Take();

  // An outlier now names f; the next event does not, but f is dropped.
  hollowmere::Event g = Make("m.room.message", std::nullopt, json::object{{"body", "g"}}, kAlice, {f});
  ASSERT_FALSE(Process(Input(g, api::KindOutlier)).second);
  hollowmere::Event h = Make("m.room.message", std::nullopt, json::object{{"body", "h"}}, kAlice, {e});
  std::tie(id, err) = Process(Input(h));
  ASSERT_FALSE(err) << err;
  ASSERT_EQ(Types(), std::vector<std::string>{api::OutputTypeNewRoomEvent});
  EXPECT_EQ(outputs_[0].NewRoomEvent->LatestEventIDs, std::vector<std::string>{h.EventID()});
  EXPECT_EQ(LatestIDs(), std::vector<std::string>{h.EventID()});
}

// The whole input path in one process: the Inputer's worker runs the
// processor, whose outputs go through the Inputer's writer to the log.
// A thousand events of one room in one request, queued at once; batched
// or each alone.
void ProcessingTest::ThousandEventsThroughTheInputer(bool batched) {
  CapturingProducer producer;
  Inputer inputer;
  inputer.DB = db_.get();
  inputer.Producer = &producer;
  inputer.ServerName = "test";
  inputer.OutputRoomEventTopic = "KorvalinOutputRoomEvent";
  inputer.Opts.IdlePeriod = std::chrono::milliseconds(50);
  inputer.ProcessRoomEvent = proc_.ProcessRoomEventFunc();
  if (batched) inputer.ProcessNewEvents = proc_.ProcessNewEventsFunc();
  proc_.WriteOutputEvents = [&](const std::string& roomID, const std::vector<api::OutputEvent>& updates) {
    return inputer.WriteOutputEvents(roomID, updates);
  };

  std::vector<std::string> accepted;  // in input order
  api::InputRoomEventsRequest req;
  auto queue = [&](const hollowmere::Event& ev, bool output) {
    req.InputRoomEvents.push_back(Input(ev));
    if (output) accepted.push_back(ev.EventID());
  };
  // Builds on the front like Send, without processing.
  auto next = [&](const std::string& type, std::optional<std::string> stateKey, const json::value& content,
                  const std::string& sender = kAlice) {
    hollowmere::Event ev = Make(type, stateKey, content, sender, front_);
    front_ = {ev};
    if (stateKey) state_[{type, *stateKey}] = ev;
    queue(ev, true);
    return ev;
  };
  next("m.room.create", "", json::object{{"creator", kAlice}, {"room_version", kVersion}});
  next("m.room.member", kAlice, json::object{{"membership", "join"}});
  next("m.room.power_levels", "", json::object{{"users", json::object{{kAlice, 100}}}});
  next("m.room.join_rules", "", json::object{{"join_rule", "public"}});

  hollowmere::Event lastTopic, rejected, softFailed;
  for (int i = 0; i < 1000; ++i) {
    if (i == 300) {
      // Bob is not in the room yet: refused by its own auth events.
      rejected = Make("m.room.message", std::nullopt, json::object{{"body", "early"}}, kBob, front_);
      queue(rejected, false);
    }
    if (i == 600) {
      hollowmere::Event bobJoin = next("m.room.member", kBob, json::object{{"membership", "join"}}, kBob);
      std::vector<std::string> bobAuth = AuthFor("m.room.message", std::nullopt, kBob);
      next("m.room.member", kBob, json::object{{"membership", "ban"}});
      // Allowed by what it names, not by the room after the ban.
      softFailed = Make("m.room.message", std::nullopt, json::object{{"body", "late"}}, kBob, {bobJoin}, bobAuth);
      queue(softFailed, false);
    }
    if (i % 10 == 9) {
      lastTopic = next("m.room.topic", "", json::object{{"topic", "topic " + std::to_string(i)}});
    } else {
      next("m.room.message", std::nullopt, json::object{{"body", "message " + std::to_string(i)}});
    }
  }

  api::InputRoomEventsResponse res;
  inputer.InputRoomEvents(kCtx, req, res);
  // The rejected event is the first failure; the soft-failed one is none.
  EXPECT_TRUE(res.NotAllowed);
  EXPECT_TRUE(hollowmere::IsNotAllowed(res.Err())) << res.ErrMsg;
  EXPECT_TRUE(Stored(rejected.EventID()));
  EXPECT_TRUE(Stored(softFailed.EventID()));

  EXPECT_EQ(LatestIDs(), std::vector<std::string>{front_[0].EventID()});
  auto topic = db_->GetStateEvent(kCtx, kRoom, "m.room.topic", "");
  ASSERT_TRUE(topic.ok()) << topic.error().Message();
  EXPECT_EQ((*topic)->EventID(), lastTopic.EventID());
  types::RoomInfo info = Info();
  auto current = state::NewStateResolution(*db_, info).LoadStateAtSnapshot(kCtx, info.StateSnapshotNID);
  ASSERT_TRUE(current.ok()) << current.error().Message();
  EXPECT_EQ(current->size(), 6u);  // create, two members, power levels, join rules, topic

  // One "new_room_event" per accepted event, in input order.
  std::vector<std::string> written;
  for (const auto& m : producer.sent) {
    EXPECT_EQ(m.topic, "KorvalinOutputRoomEvent");
    EXPECT_EQ(m.key, kRoom);
    auto out = api::OutputEvent::FromJSON(json::parse(m.value));
    ASSERT_TRUE(out.ok()) << out.error().Message();
    ASSERT_EQ(out->Type, api::OutputTypeNewRoomEvent);
    written.push_back(out->NewRoomEvent->Event->EventID());
  }
  EXPECT_EQ(written, accepted);

  if (auto w = inputer.Worker(pg() ? kRoom : kGlobalRoomKey)) w->WaitStopped();
}

TEST_P(ProcessingTest, ThousandEventsThroughTheInputer) { ThousandEventsThroughTheInputer(false); }
TEST_P(ProcessingTest, ThousandEventsThroughTheInputerInBatches) { ThousandEventsThroughTheInputer(true); }

TEST_P(ProcessingTest, FailedStateCalculation) {
  CreateRoom();
  Take();
  // Its prev event was never stored, so the state before it cannot be
  // worked out.
  hollowmere::Event missing = Make("m.room.message", std::nullopt, json::object{{"body", "?"}}, kAlice, front_);
  hollowmere::Event old = Make("m.room.message", std::nullopt, json::object{{"body", "old"}}, kAlice, {missing});
  hollowmere::Event fresh = Make("m.room.message", std::nullopt, json::object{{"body", "new"}}, kAlice, {missing});

  // Backfilled history is written all the same.
  auto [id, err] = Process(Input(old, api::KindOld));
  EXPECT_FALSE(err) << err;
  ASSERT_EQ(Types(), std::vector<std::string>{api::OutputTypeOldRoomEvent});
  Take();

  std::tie(id, err) = Process(Input(fresh));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("r.calculateAndSetState: roomState.CalculateAndStoreStateBeforeEvent: ", 0), 0u) << err;
  EXPECT_TRUE(outputs_.empty());
  // Nothing of it stays without its output.
  EXPECT_FALSE(Stored(fresh.EventID()));
  EXPECT_EQ(LatestIDs(), std::vector<std::string>{front_[0].EventID()});
}

// A send whose input fails after its first writes keeps none of them: its
// client transaction names nothing, so that a repeat is input anew, and
// goes out once it succeeds.
TEST_P(ProcessingTest, AFailedSendKeepsNoneOfItsRowsAndARepeatGoesOut) {
  CreateRoom();
  SendMessage("a");
  Take();
  const std::string front = front_[0].EventID();
  auto refsOfFront = [&] {
    return QueryInt("SELECT COUNT(*) FROM roomserver_previous_events WHERE previous_event_id = '" + front + "'");
  };
  const int64_t refsBefore = refsOfFront();
  const int64_t eventsBefore = QueryInt("SELECT COUNT(*) FROM roomserver_events");
  hollowmere::Event msg = Make("m.room.message", std::nullopt, json::object{{"body", "x"}}, kAlice, front_);
  api::InputRoomEvent in = Input(msg);
  in.TransactionID = api::TransactionID{1, "txn1"};
  // Its event, JSON, references and client transaction are written, then
  // its state snapshot cannot be recorded.
  FailEventsRow("UPDATE OF state_snapshot_nid", msg.EventID());
  auto [id, err] = Process(in);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("injected"), std::string::npos) << err;
  EXPECT_FALSE(Stored(msg.EventID()));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM roomserver_events"), eventsBefore);
  EXPECT_EQ(refsOfFront(), refsBefore);
  auto txnEvent = db_->GetTransactionEventID(kCtx, "txn1", 1, kAlice);
  ASSERT_TRUE(txnEvent.ok());
  EXPECT_EQ(*txnEvent, "");
  EXPECT_TRUE(outputs_.empty());
  EXPECT_EQ(LatestIDs(), std::vector<std::string>{front});

  ASSERT_FALSE(
      sql()->Exec(kCtx, "DROP TRIGGER korvalin_test_fail" + std::string(pg() ? " ON roomserver_events" : "")).error());
  std::tie(id, err) = Process(in);
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(id, msg.EventID());
  ASSERT_EQ(Types(), std::vector<std::string>{api::OutputTypeNewRoomEvent});
  EXPECT_EQ(outputs_[0].NewRoomEvent->Event->EventID(), msg.EventID());
  EXPECT_EQ(LatestIDs(), std::vector<std::string>{msg.EventID()});
}

// An input that PostgreSQL fails to break a deadlock goes in again while
// nothing of it is committed, a bounded number of times; any other failure,
// or one after its rows committed, goes to the sender.
TEST_P(ProcessingTest, AnInputFailedByADeadlockGoesInAgain) {
  if (!pg()) GTEST_SKIP() << "SQLite's writers take turns: no deadlock";
  constexpr int kRepeats = RoomEventProcessor::kDeadlockRepeats;
  struct Case {
    std::string name;
    std::string code;  // SQLSTATE of the failure
    int times;         // failures before the write goes through
    std::string when;  // the failing write
    int64_t wantTries;
    bool wantOK, wantStored;
    size_t wantOutputs;
  };
  const std::vector<Case> cases = {
      {"other failure", "P0001", 1, "UPDATE OF state_snapshot_nid", 1, false, false, 0},
      {"deadlock each time", "40P01", 100, "UPDATE OF state_snapshot_nid", 1 + kRepeats, false, false, 0},
      {"deadlock on the event's row", "40P01", 1, "INSERT", 2, true, true, 1},
      {"deadlock up to the bound", "40P01", kRepeats, "UPDATE OF state_snapshot_nid", 1 + kRepeats, true, true, 1},
      // The rows are committed and the output written by the time the
      // event is marked as sent: it may not go in again.
      {"deadlock after the commit", "40P01", 1, "UPDATE OF sent_to_output", 1, false, true, 1},
  };
  CreateRoom();
  Take();
  std::map<std::string, std::pair<std::string, std::string>> typed;  // event ID: type, state key
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    // A state event of a type and state key not seen before: their numbers
    // are assigned by the failed try and taken back with it.
    const std::string type = fmt::format("m.test.fresh{}", n);
    hollowmere::Event ev = Make(type, "key" + std::to_string(n), json::object{{"n", n}}, kAlice, front_);
    api::InputRoomEvent in = Input(ev);
    const std::string txnID = "txn" + std::to_string(n);
    in.TransactionID = api::TransactionID{1, txnID};
    const int64_t eventsBefore = QueryInt("SELECT COUNT(*) FROM roomserver_events");
    FailEventsRowWith(c.code, c.times, c.when, ev.EventID());
    auto [id, err] = Process(in);
    EXPECT_EQ(Tries(), c.wantTries);
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM roomserver_events"), eventsBefore + (c.wantStored ? 1 : 0));
    EXPECT_EQ(Stored(ev.EventID()), c.wantStored);
    if (c.wantStored) typed[ev.EventID()] = {type, "key" + std::to_string(n)};
    std::vector<api::OutputEvent> outs = Take();
    ASSERT_EQ(outs.size(), c.wantOutputs);
    for (const auto& o : outs) {
      ASSERT_EQ(o.Type, api::OutputTypeNewRoomEvent);
      EXPECT_EQ(o.NewRoomEvent->Event->EventID(), ev.EventID());
    }
    if (!c.wantOK) {
      ASSERT_TRUE(err);
      EXPECT_EQ(sqlutil::IsDeadlock(err), c.code == "40P01") << err;
      EXPECT_EQ(id, "");
      continue;
    }
    ASSERT_FALSE(err) << err;
    EXPECT_EQ(id, ev.EventID());
    auto txnEvent = db_->GetTransactionEventID(kCtx, txnID, 1, kAlice);
    ASSERT_TRUE(txnEvent.ok());
    EXPECT_EQ(*txnEvent, ev.EventID());
    EXPECT_EQ(LatestIDs(), std::vector<std::string>{ev.EventID()});
    front_ = {ev};
  }
  // A type and state key first stored after the failed tries have numbers
  // of their own.
  ASSERT_FALSE(sql()->Exec(kCtx, "DROP TRIGGER korvalin_test_fail ON roomserver_events").error());
  hollowmere::Event later = Make("m.test.later", "later", json::object{{"n", 1}}, kAlice, front_);
  ASSERT_FALSE(Process(Input(later)).second);
  typed[later.EventID()] = {"m.test.later", "later"};
  for (const auto& [id, want] : typed) EXPECT_EQ(TypeAndKeyOf(id), want) << id;
}

// In a batch, the event that PostgreSQL fails to break a deadlock goes in
// again at its savepoint; the others go in once, as they would without it.
TEST_P(ProcessingTest, ABatchEventFailedByADeadlockGoesInAgainAlone) {
  if (!pg()) GTEST_SKIP() << "SQLite's writers take turns: no deadlock";
  constexpr int kRepeats = RoomEventProcessor::kDeadlockRepeats;
  for (int times : {1, 100}) {
    SCOPED_TRACE(times);
    const std::string room = fmt::format("!deadlock{}:test", times);
    const OwnRoom own = StartOwnRoom(room);
    ASSERT_FALSE(HasFailure());
    std::vector<hollowmere::Event> evs;
    for (int i = 0; i < 4; ++i) {
      // The failing one of a type not seen before.
      evs.push_back(own.Message(*this, i == 1 ? fmt::format("m.test.batch{}", times) : "m.room.message", i));
    }
    FailEventsRowWith("40P01", times, "UPDATE OF state_snapshot_nid", evs[1].EventID());
    std::vector<Error> errs = Batch(evs, {{1, api::TransactionID{1, fmt::format("batch{}", times)}}});
    ASSERT_FALSE(sql()->Exec(kCtx, "DROP TRIGGER korvalin_test_fail ON roomserver_events").error());
    const bool persists = times == 100;
    EXPECT_EQ(Tries(), persists ? 1 + kRepeats : 2);
    ASSERT_EQ(errs.size(), evs.size());
    std::vector<std::string> want;
    for (size_t i = 0; i < evs.size(); ++i) {
      if (i == 1 && persists) {
        EXPECT_TRUE(sqlutil::IsDeadlock(errs[i])) << errs[i];
        EXPECT_FALSE(Stored(evs[i].EventID()));
        continue;
      }
      EXPECT_FALSE(errs[i]) << i << ": " << errs[i];
      EXPECT_TRUE(Stored(evs[i].EventID()));
      want.push_back(evs[i].EventID());
    }
    if (!persists) {
      EXPECT_EQ(TypeAndKeyOf(evs[1].EventID()).first, fmt::format("m.test.batch{}", times));
    }
    auto txnEvent = db_->GetTransactionEventID(kCtx, fmt::format("batch{}", times), 1, kAlice);
    ASSERT_TRUE(txnEvent.ok());
    EXPECT_EQ(*txnEvent, persists ? "" : evs[1].EventID());
    ExpectSentAndLatest(room, want);
  }
}

// The same history in two rooms: one put in an event at a time, the other
// as one batch. Among them: a fork of two senders, a state change, an
// invite, an event twice, a rejected change and a soft-failed message.
TEST_P(ProcessingTest, ABatchStoresAndSendsWhatOneByOneDoes) {
  auto history = [&](const std::string& room) {
    std::vector<hollowmere::Event> evs;
    auto add = [&](const std::string& type, std::optional<std::string> key, const json::object& content,
                   const std::string& sender, std::vector<size_t> prevs, std::vector<size_t> auth) {
      std::vector<std::string> ids;
      for (size_t i : auth) ids.push_back(evs[i].EventID());
      std::vector<hollowmere::Event> ps;
      for (size_t i : prevs) ps.push_back(evs[i]);
      evs.push_back(Make(type, std::move(key), content, sender, ps, ids, "", room));
    };
    add("m.room.create", "", {{"creator", kAlice}, {"room_version", kVersion}}, kAlice, {}, {});
    add("m.room.member", kAlice, {{"membership", "join"}}, kAlice, {0}, {0});
    add("m.room.power_levels", "", {{"users", json::object{{kAlice, 100}}}}, kAlice, {1}, {0, 1});
    add("m.room.join_rules", "", {{"join_rule", "public"}}, kAlice, {2}, {0, 1, 2});
    // The batch from here on.
    add("m.room.member", kBob, {{"membership", "join"}}, kBob, {3}, {0, 2, 3});                    // 4
    add("m.room.message", std::nullopt, {{"body", "a"}}, kAlice, {4}, {0, 1, 2});                  // 5
    add("m.room.message", std::nullopt, {{"body", "b"}}, kBob, {4}, {0, 2, 4});                    // 6
    add("m.room.topic", "", {{"topic", "t"}}, kAlice, {5, 6}, {0, 1, 2});                          // 7
    add("m.room.member", kCarol, {{"membership", "invite"}}, kAlice, {7}, {0, 1, 2, 3});           // 8
    evs.push_back(evs[5]);                                                                         // 9
    add("m.room.power_levels", "", {{"users", json::object{{kBob, 100}}}}, kBob, {8}, {0, 2, 4});  // 10
    add("m.room.member", kBob, {{"membership", "ban"}}, kAlice, {8}, {0, 1, 2, 4});                // 11
    // Allowed by what it names, not by the room after the ban.
    add("m.room.message", std::nullopt, {{"body", "late"}}, kBob, {8}, {0, 2, 4});  // 12
    add("m.room.message", std::nullopt, {{"body", "c"}}, kAlice, {11}, {0, 1, 2});  // 13
    // A redaction that arrives before the message it redacts.
    hollowmere::Event secret =
        Make("m.room.message", std::nullopt, json::object{{"body", "secret"}}, kAlice, {evs[13]},
             std::vector<std::string>{evs[0].EventID(), evs[1].EventID(), evs[2].EventID()}, "", room);
    evs.push_back(Make("m.room.redaction", std::nullopt, json::object{}, kAlice, {evs[13]},
                       std::vector<std::string>{evs[0].EventID(), evs[1].EventID(), evs[2].EventID()}, secret.EventID(),
                       room));  // 14
    evs.push_back(secret);      // 15
    return evs;
  };
  constexpr size_t kFirst = 4;
  const std::vector<hollowmere::Event> one = history("!one:test"), batch = history("!batch:test");
  auto positions = [](const std::vector<hollowmere::Event>& evs) {
    std::map<std::string, size_t> at;
    for (size_t i = evs.size(); i-- > 0;) at[evs[i].EventID()] = i;
    return at;
  };
  // Every output with its event IDs as positions in its history.
  auto describe = [](const std::vector<api::OutputEvent>& outs, const std::map<std::string, size_t>& at) {
    auto pos = [&](std::vector<std::string> ids) {
      std::vector<size_t> out;
      for (const auto& id : ids) out.push_back(at.contains(id) ? at.at(id) : 999);
      std::sort(out.begin(), out.end());
      return fmt::format("{}", fmt::join(out, ","));
    };
    std::vector<std::string> lines;
    for (const auto& o : outs) {
      std::string line = o.Type;
      if (o.NewRoomEvent) {
        const auto& n = *o.NewRoomEvent;
        line +=
            fmt::format(" ev {} latest {} adds {} removes {} before-adds {} before-removes {} last-sent {}",
                        pos({n.Event->EventID()}), pos(n.LatestEventIDs), pos(n.AddsStateEventIDs),
                        pos(n.RemovesStateEventIDs), pos(n.StateBeforeAddsEventIDs), pos(n.StateBeforeRemovesEventIDs),
                        n.LastSentEventID.empty() ? "-" : pos({n.LastSentEventID}));
      }
      if (o.NewInviteEvent) line += fmt::format(" invite {}", pos({o.NewInviteEvent->Event->EventID()}));
      if (o.RedactedEvent) {
        line += fmt::format(" redacted {} by {}", pos({o.RedactedEvent->RedactedEventID}),
                            pos({o.RedactedEvent->RedactedBecause->EventID()}));
      }
      lines.push_back(line);
    }
    return lines;
  };
  // Per event of the room in storage order: type, rejected, sent, and
  // whether it has a state before it.
  auto rows = [&](const std::string& room) {
    auto r = sql()->Query(kCtx, fmt::format("SELECT event_type_nid, is_rejected, sent_to_output, state_snapshot_nid "
                                            "<> 0 FROM roomserver_events WHERE room_nid = {} ORDER BY event_nid",
                                            static_cast<int64_t>(Info(room).RoomNID)));
    std::vector<std::string> out;
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return out;
    while (r->Next()) {
      int64_t type = 0;
      bool rejected = false, sent = false, hasState = false;
      EXPECT_FALSE(r->Scan(type, rejected, sent, hasState));
      out.push_back(fmt::format("{} {} {} {}", type, rejected, sent, hasState));
    }
    return out;
  };
  auto front = [&](const std::string& room, const std::vector<hollowmere::Event>& evs) {
    auto l = db_->LatestEventIDs(kCtx, Info(room).RoomNID);
    EXPECT_TRUE(l.ok());
    std::vector<size_t> out;
    auto at = positions(evs);
    if (l.ok()) {
      for (const auto& ref : l->References) out.push_back(at.at(ref.EventID));
    }
    std::sort(out.begin(), out.end());
    return out;
  };

  for (size_t i = 0; i < kFirst; ++i) {
    ASSERT_FALSE(Process(Input(one[i])).second);
    ASSERT_FALSE(Process(Input(batch[i])).second);
  }
  Take();
  std::vector<std::string> oneErrs;
  for (size_t i = kFirst; i < one.size(); ++i) oneErrs.push_back(Process(Input(one[i])).second.Message());
  const std::vector<std::string> oneOut = describe(Take(), positions(one));

  std::vector<std::string> batchErrs;
  for (const Error& e : Batch({batch.begin() + kFirst, batch.end()})) batchErrs.push_back(e.Message());
  const std::vector<std::string> batchOut = describe(Take(), positions(batch));

  EXPECT_EQ(batchErrs, oneErrs);
  ASSERT_EQ(oneErrs.size(), 12u);
  EXPECT_NE(oneErrs[6], "");  // the rejected change
  EXPECT_EQ(batchOut, oneOut);
  // The invite, the redaction, and one per event but the duplicate, the
  // rejected and the soft-failed one.
  ASSERT_EQ(oneOut.size(), 11u);
  EXPECT_EQ(oneOut.back(), "redacted_event redacted 15 by 14");
  EXPECT_EQ(rows("!batch:test"), rows("!one:test"));
  EXPECT_EQ(front("!batch:test", batch), front("!one:test", one));
  EXPECT_EQ(Info("!batch:test").StateSnapshotNID != types::StateSnapshotNID{0}, true);
  auto stateOf = [&](const std::string& room, const std::vector<hollowmere::Event>& evs) {
    types::RoomInfo info = Info(room);
    auto current = state::NewStateResolution(*db_, info).LoadStateAtSnapshot(kCtx, info.StateSnapshotNID);
    EXPECT_TRUE(current.ok());
    std::vector<size_t> out;
    if (!current.ok()) return out;
    std::vector<types::EventNID> nids;
    for (const auto& e : *current) nids.push_back(e.EventNID);
    auto ids = db_->EventIDs(kCtx, nids);
    EXPECT_TRUE(ids.ok());
    auto at = positions(evs);
    if (ids.ok()) {
      for (const auto& [nid, id] : *ids) out.push_back(at.at(id));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(stateOf("!batch:test", batch), stateOf("!one:test", one));
  auto carol = db_->GetStateEvent(kCtx, "!batch:test", "m.room.member", kCarol);
  ASSERT_TRUE(carol.ok());
  EXPECT_EQ((*carol)->EventID(), batch[8].EventID());
}

// An event of a batch that fails after its first writes keeps none of its
// rows and gets its error; the others are stored and go out in order.
TEST_P(ProcessingTest, AFailingEventOfABatchKeepsNoneOfItsRows) {
  for (size_t failing : {0, 1, 3}) {
    SCOPED_TRACE(failing);
    const std::string room = fmt::format("!fail{}:test", failing);
    const OwnRoom own = StartOwnRoom(room);
    ASSERT_FALSE(HasFailure());
    const hollowmere::Event& join = own.join;
    std::vector<hollowmere::Event> evs;
    for (int i = 0; i < 4; ++i) {
      evs.push_back(own.Message(*this, "m.room.message", i));
    }
    // The events that name the join, as stored.
    auto refsOfJoin = [&] {
      auto r =
          sql()->Query(kCtx, fmt::format("SELECT {} FROM roomserver_previous_events WHERE previous_event_id = '{}'",
                                         pg() ? "event_nids::text" : "event_nids", join.EventID()));
      std::vector<int64_t> nids;
      EXPECT_TRUE(r.ok());
      while (r.ok() && r->Next()) {
        std::string text;
        EXPECT_FALSE(r->Scan(text));
        int64_t n = -1;
        for (char c : text + ",") {
          if (std::isdigit(static_cast<unsigned char>(c))) {
            n = (n < 0 ? 0 : n * 10) + (c - '0');
          } else if (n >= 0) {
            nids.push_back(std::exchange(n, -1));
          }
        }
      }
      std::sort(nids.begin(), nids.end());
      return nids;
    };
    FailEventsRow("UPDATE OF state_snapshot_nid", evs[failing].EventID());
    std::vector<Error> errs = Batch(evs, {{failing, api::TransactionID{1, "txn"}}});
    ASSERT_FALSE(sql()
                     ->Exec(kCtx, "DROP TRIGGER korvalin_test_fail" + std::string(pg() ? " ON roomserver_events" : ""))
                     .error());
    ASSERT_EQ(errs.size(), evs.size());
    std::vector<std::string> want;
    for (size_t i = 0; i < evs.size(); ++i) {
      if (i == failing) {
        ASSERT_TRUE(errs[i]);
        EXPECT_NE(errs[i].Message().find("injected"), std::string::npos) << errs[i];
        EXPECT_FALSE(Stored(evs[i].EventID()));
      } else {
        EXPECT_FALSE(errs[i]) << i << ": " << errs[i];
        EXPECT_TRUE(Stored(evs[i].EventID()));
        want.push_back(evs[i].EventID());
      }
    }
    auto txnEvent = db_->GetTransactionEventID(kCtx, "txn", 1, kAlice);
    ASSERT_TRUE(txnEvent.ok());
    EXPECT_EQ(*txnEvent, "");
    std::vector<int64_t> storedNIDs;
    auto nids = db_->EventNIDs(kCtx, want);
    ASSERT_TRUE(nids.ok());
    for (const auto& [id, nid] : *nids) storedNIDs.push_back(static_cast<int64_t>(nid));
    std::sort(storedNIDs.begin(), storedNIDs.end());
    EXPECT_EQ(refsOfJoin(), storedNIDs);
    ExpectSentAndLatest(room, want);
  }
}

// Where a crash may come: when the outputs are written the batch's rows
// are committed and its front is not moved yet; a failed hand-over leaves
// the rows and the front, and the batch put in again goes out whole.
TEST_P(ProcessingTest, ABatchOutputComesBetweenItsTwoCommits) {
  CreateRoom();
  Take();
  std::vector<hollowmere::Event> evs;
  for (int i = 0; i < 3; ++i) {
    evs.push_back(Make("m.room.message", std::nullopt, json::object{{"body", std::to_string(i)}}, kAlice, front_));
  }
  const std::string oldFront = front_[0].EventID();
  std::vector<std::string> seenAtOutput;
  auto write = proc_.WriteOutputEvents;
  proc_.WriteOutputEvents = [&](const std::string& roomID, const std::vector<api::OutputEvent>& updates) {
    // Read apart from the writer: what is committed.
    std::thread([&] {
      for (const auto& ev : evs) seenAtOutput.push_back(Stored(ev.EventID()) ? "stored" : "absent");
      seenAtOutput.push_back(LatestIDs() == std::vector<std::string>{oldFront} ? "old front" : "moved");
    }).join();
    return write(roomID, updates);
  };
  writeErr_ = NewError("log down");
  std::vector<Error> errs = Batch(evs);
  for (const Error& e : errs) {
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), "r.updateLatestEvents: u.doUpdateLatestEvents: u.api.WriteOutputEvents: log down");
  }
  EXPECT_EQ(seenAtOutput, (std::vector<std::string>{"stored", "stored", "stored", "old front"}));
  EXPECT_EQ(LatestIDs(), std::vector<std::string>{oldFront});
  EXPECT_TRUE(outputs_.empty());

  writeErr_ = Error();
  seenAtOutput.clear();
  errs = Batch(evs);
  for (const Error& e : errs) EXPECT_FALSE(e) << e;
  EXPECT_EQ(seenAtOutput, (std::vector<std::string>{"stored", "stored", "stored", "old front"}));
  std::vector<std::string> sent;
  for (const auto& o : outputs_) sent.push_back(o.NewRoomEvent->Event->EventID());
  std::vector<std::string> want;
  for (const auto& ev : evs) want.push_back(ev.EventID());
  EXPECT_EQ(sent, want);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(LatestIDs(), want);
}

TEST_P(ProcessingTest, OutlierDeduplicationByEventIDFormat) {
  // A version-1 create event, and a copy under the same ID whose
  // reference hash differs.
  auto v1 = korvalin::testing::TryBuildEvent(
      {.RoomID = "!v1:test",
       .Type = "m.room.create",
       .StateKey = "",
       .Content = json::object{{"creator", kAlice}, {"room_version", "1"}},
       .Sender = kAlice,
       .Time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000)),
       .Version = "1"});
  ASSERT_TRUE(v1.ok()) << v1.error().Message();
  json::object changed = v1->JSONObject();
  changed["origin_server_ts"] = 1'700'000'000'001;
  auto copy = hollowmere::NewEventFromTrustedJSON(json::serialize(changed), false, "1");
  ASSERT_TRUE(copy.ok()) << copy.error().Message();
  ASSERT_EQ(copy->EventID(), v1->EventID());
  ASSERT_NE(copy->EventReference().EventSHA256, v1->EventReference().EventSHA256);

  hollowmere::Event v6 = Make("m.room.create", "", json::object{{"creator", kAlice}, {"room_version", kVersion}},
                              kAlice, {}, std::vector<std::string>{}, "", "!v6:test");
  auto outlier = [](const hollowmere::Event& ev, const std::string& version) {
    api::InputRoomEvent in;
    in.Kind = api::KindOutlier;
    in.Event = ev.Headered(version);
    return in;
  };
  ASSERT_FALSE(Process(outlier(*v1, "1")).second);
  ASSERT_FALSE(Process(outlier(v6, kVersion)).second);

  struct Case {
    const char* name;
    api::InputRoomEvent input;
    bool skipped;
  };
  const std::vector<Case> cases = {
      {"first format, same hash", outlier(*v1, "1"), true},
      {"first format, other hash", outlier(*copy, "1"), false},
      {"hashed IDs", outlier(v6, kVersion), true},
      {"unknown room version", outlier(v6, "999"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto [id, err] = Process(c.input);
    EXPECT_FALSE(err) << err;
    EXPECT_EQ(id, c.input.Event->EventRef().EventID());
    EXPECT_EQ(logs.Contains(Level::Info, "Already processed event; ignoring"), c.skipped);
  }
  EXPECT_TRUE(outputs_.empty());
}

TEST_P(ProcessingTest, LocalTargets) {
  CreateRoom();
  struct Case {
    std::optional<std::string> stateKey;
    bool local;
  };
  for (const auto& c : std::vector<Case>{{"@bob:test", true},
                                         {"@bob:other", false},
                                         {"@bob:test:8448", false},
                                         {"bob", false},
                                         {std::nullopt, false}}) {
    SCOPED_TRACE(c.stateKey.value_or("(none)"));
    hollowmere::Event ev = Make(c.stateKey ? "m.room.member" : "m.room.message", c.stateKey,
                                json::object{{"membership", "invite"}}, kAlice, front_);
    EXPECT_EQ(proc_.isLocalTarget(ev), c.local);
  }
}

TEST_P(ProcessingTest, MembershipOfOneUser) {
  CreateRoom();
  hollowmere::Event invite = SendMember(kAlice, kBob, "invite");
  Take();
  auto bobNID = db_->EventStateKeyNIDs(kCtx, {kBob});
  ASSERT_TRUE(bobNID.ok() && bobNID->contains(kBob));
  auto opened = db_->GetLatestEventsForUpdate(kCtx, Info());
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  std::unique_ptr<storage::LatestEventsUpdater> updater = std::move(opened).value();

  // The invite left the state with no successor: a leave carried by the
  // invite itself.
  auto r = proc_.updateMembership(*updater, bobNID->at(kBob), &invite, nullptr, {});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  ASSERT_TRUE((*r)[0].RetireInviteEvent.has_value());
  EXPECT_EQ((*r)[0].RetireInviteEvent->EventID, invite.EventID());
  EXPECT_EQ((*r)[0].RetireInviteEvent->RetiredByEventID, invite.EventID());
  EXPECT_EQ((*r)[0].RetireInviteEvent->Membership, "leave");

  hollowmere::Event knock = Make("m.room.member", kCarol, json::object{{"membership", "knock"}}, kCarol, front_);
  r = proc_.updateMembership(*updater, bobNID->at(kBob), nullptr, &knock, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "input: membership \"knock\" is not one of the allowed values");

  hollowmere::Event topic = Make("m.room.topic", "", json::object{{"topic", "t"}}, kAlice, front_);
  r = proc_.updateMembership(*updater, bobNID->at(kBob), nullptr, &topic, {});
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(updater->Rollback());
}

KV_ENGINE_SUITE(ProcessingTest);

TEST(MembershipPairsTest, PairUpChanges) {
  using types::EventNID;
  using types::EventStateKeyNID;
  using types::EventTypeNID;
  auto entry = [](int64_t type, int64_t key, int64_t nid) {
    types::StateEntry e;
    e.EventTypeNID = EventTypeNID{type};
    e.EventStateKeyNID = EventStateKeyNID{key};
    e.EventNID = EventNID{nid};
    return e;
  };
  // Member 7 changes from event 10 to 11; member 8 leaves the state; the
  // topic (type 9) changes but is no membership.
  std::vector<types::StateEntry> removed = {entry(5, 7, 10), entry(5, 8, 12), entry(9, 1, 20)};
  std::vector<types::StateEntry> added = {entry(5, 7, 11), entry(9, 1, 21), entry(5, 9, 13)};
  EXPECT_EQ(pairUpChanges(removed, added).size(), 4u);
  std::map<int64_t, std::pair<int64_t, int64_t>> got;
  for (const auto& c : membershipChanges(removed, added)) {
    got[static_cast<int64_t>(c.EventStateKeyNID)] = {static_cast<int64_t>(c.removedEventNID),
                                                     static_cast<int64_t>(c.addedEventNID)};
  }
  EXPECT_EQ(got, (std::map<int64_t, std::pair<int64_t, int64_t>>{{7, {10, 11}}, {8, {12, 0}}, {9, {0, 13}}}));
}

}  // namespace
}  // namespace korvalin::roomserver::input
