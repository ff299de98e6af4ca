/*
 * Tests the auth checks against the store that StoreTest provides. The fixture stores a small room
 * with a create event, power levels, public join rules and alice's join, and commits those four as
 * its current state. Entry notes the NID of each event it stores, so that the tests can compare
 * results by event ID. The tests then cover the NIDs and errors for named auth events, the pairs
 * of flag and error from the soft-fail check, and which stored events the provider lets the rules
 * see.
 */
#include "roomserver/auth/auth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "roomserver/state/state.h"
#include "roomserver/storage/fixture_test.h"

namespace korvalin::roomserver::auth {
namespace {

namespace json = boost::json;
using storage::testing::kCtx;
using storage::testing::kVersion;
using types::EventNID;
using types::StateEntry;

class AuthChecksTest : public storage::testing::StoreTest {
 protected:
  static constexpr const char* kRoom = "!a:test";

  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // code below would go on with a store that was not set up.
    if (HasFatalFailure()) return;
    create_ = Create(kRoom);
    pl_ =
        Build(kRoom, "m.room.power_levels", "", json::object{{"users", json::object{{"@alice:test", 100}}}}, {create_});
    rules_ = Build(kRoom, "m.room.join_rules", "", json::object{{"join_rule", "public"}}, {pl_});
    join_ = Member(kRoom, "@alice:test", "join", {rules_});
    std::vector<StateEntry> state;
    for (const auto& e : {create_, pl_, rules_, join_}) state.push_back(Entry(e));
    // Kept in the order of storing, not sorted by tuple; a test that passes it to loadAuthEvents
    // has to sort it first.
    current_ = state;
    // The last entry is alice's join, which becomes the room's one forward extremity.
    MakeCurrent(kRoom, state, state.back().EventNID);
  }

  // Stores the event as a side effect and records its NID, so call it once for each event whose
  // NID a test will compare.
  StateEntry Entry(const hollowmere::Event& ev) {
    auto s = Store(ev);
    nids_[ev.EventID()] = s.StateAtEvent.EventNID;
    return s.StateAtEvent.Entry();
  }
  // Makes the state the room's current state, with one forward extremity.
  void MakeCurrent(const std::string& roomID, const std::vector<StateEntry>& state, EventNID latestNID) {
    auto info = db_->RoomInfo(kCtx, roomID);
    // ASSERT in a helper leaves only the helper. Callers that go on afterwards have to look at
    // HasFatalFailure themselves, as the soft-fail test does.
    ASSERT_TRUE(info.ok());
    // The snapshot has to exist before SetLatestEvents, which is given its NID. The room must
    // already be stored too, or the lookup above fails.
    auto snap = db_->AddState(kCtx, info->RoomNID, {}, state);
    ASSERT_TRUE(snap.ok()) << snap.error().Message();
    auto updater = db_->GetLatestEventsForUpdate(kCtx, *info);
    ASSERT_TRUE(updater.ok()) << updater.error().Message();
    auto latest = d().EventsTable->BulkSelectStateAtEventAndReference(kCtx, nullptr, {latestNID});
    ASSERT_TRUE(latest.ok()) << latest.error().Message();
    // An Error is true when it holds a failure, so ASSERT_FALSE here means the call succeeded.
    ASSERT_FALSE((*updater)->SetLatestEvents(info->RoomNID, *latest, EventNID{0}, *snap));
    ASSERT_FALSE((*updater)->Commit());
  }
  static hollowmere::HeaderedEvent H(const hollowmere::Event& ev) { return ev.Headered(kVersion); }
  hollowmere::Event MessageFrom(const std::string& sender, const std::string& roomID = kRoom) {
    // The nullopt state key makes this an ordinary message and not a state event; an empty string
    // would make it state.
    return Build(roomID, "m.room.message", std::nullopt, json::object{{"body", "hi"}}, {join_}, "", sender);
  }

  hollowmere::Event create_, pl_, rules_, join_;
  std::vector<StateEntry> current_;
  // Event ID to NID, filled by Entry alone. Looking up an event stored in another way would
  // quietly insert a default NID, not fail.
  std::map<std::string, EventNID> nids_;
};

TEST_P(AuthChecksTest, CheckAuthEvents) {
  hollowmere::Event leave = Member(kRoom, "@alice:test", "leave", {join_});
  hollowmere::Event rejoin = Member(kRoom, "@alice:test", "join", {leave});
  hollowmere::Event topic = Build(kRoom, "m.room.topic", "", json::object{{"topic", "t"}}, {rejoin});
  for (const auto& e : {leave, rejoin, topic}) Entry(e);
  // Deduplication keeps the latest stored event of a tuple, so the expectations below hold only if
  // the rejoin has the higher NID.
  ASSERT_LT(nids_[leave.EventID()], nids_[rejoin.EventID()]);
  hollowmere::Event msg = MessageFrom("@alice:test");

  // Two member events of alice: the later one (a join) counts, and the
  // topic the rules do not need is returned too.
  auto r = CheckAuthEvents(kCtx, *db_, H(msg),
                           {create_.EventID(), pl_.EventID(), leave.EventID(), rejoin.EventID(), topic.EventID()});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Five IDs go in and four NIDs come out, in tuple order: the leave and the rejoin share alice's
  // member tuple, and the rejoin wins.
  EXPECT_EQ(*r, (std::vector<EventNID>{nids_[create_.EventID()], nids_[pl_.EventID()], nids_[rejoin.EventID()],
                                       nids_[topic.EventID()]}));

  // With only the leave, the rules refuse, and their error comes back as is.
  r = CheckAuthEvents(kCtx, *db_, H(msg), {create_.EventID(), pl_.EventID(), leave.EventID()});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(hollowmere::IsNotAllowed(r.error())) << r.error().Message();

  // An auth event that is not stored.
  r = CheckAuthEvents(kCtx, *db_, H(msg), {create_.EventID(), "$missing"});
  ASSERT_FALSE(r.ok());
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this prefix.
  EXPECT_EQ(r.error().Message().rfind("db.StateEntriesForEventIDs: ", 0), 0u) << r.error().Message();
  EXPECT_NE(As<types::MissingEventError>(r.error()), nullptr) << r.error().Message();
}

TEST_P(AuthChecksTest, CheckForSoftFail) {
  // A known room without current state, and one whose current state is
  // empty.
  hollowmere::Event stubCreate = Create("!stub:test");
  // Stored without MakeCurrent, so the room is known but remains a stub.
  Store(stubCreate);
  hollowmere::Event emptyCreate = Create("!empty:test");
  StateEntry emptyCreateEntry = Entry(emptyCreate);
  // The create event is the forward extremity, yet the state list is empty. The room is thus no
  // stub and its snapshot holds nothing, which sets it apart from the room above.
  MakeCurrent("!empty:test", {}, emptyCreateEntry.EventNID);
  if (HasFatalFailure()) return;

  hollowmere::Event alice = MessageFrom("@alice:test");
  struct Case {
    const char* name;
    hollowmere::Event event;
    std::vector<std::string> stateEventIDs;
    bool softFail;
    std::string err;  // a prefix of the error; empty for none
    // Tells a refusal by the rules from a storage failure, as both can come with softFail true.
    // The row whose supplied state is not stored expects true for the flag and false here.
    bool notAllowed = false;
  };
  const std::vector<Case> cases = {
      {"member against current state", alice, {}, false, ""},
      {"one state event ID: still the current state", alice, {create_.EventID()}, false, ""},
      {"non-member", MessageFrom("@bob:test"), {}, true, "eventauth: sender \"@bob:test\" is not in the room", true},
      {"supplied state without the sender", alice, {create_.EventID(), pl_.EventID()}, true, "eventauth: ", true},
      {"supplied state with the sender", alice, {create_.EventID(), pl_.EventID(), join_.EventID()}, false, ""},
      {"supplied state not stored", alice, {create_.EventID(), "$missing"}, true, "StateEntriesForEventIDs failed: "},
      {"unknown room", MessageFrom("@alice:test", "!unknown:test"), {}, false, ""},
      {"stub room", MessageFrom("@alice:test", "!stub:test"), {}, false, ""},
      {"create against empty state", emptyCreate, {}, false, ""},
      {"message against empty state", MessageFrom("@alice:test", "!empty:test"), {}, true, "eventauth: ", true},
  };
  for (const auto& c : cases) {
    // currentState is left at its default, so the rows without supplied state are judged by the
    // snapshot in the store.
    auto [softFail, err] = CheckForSoftFail(kCtx, *db_, H(c.event), c.stateEventIDs);
    EXPECT_EQ(softFail, c.softFail) << c.name;
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err;
      continue;
    }
    // Ends the whole test, not just this row, because the message checks below need an error to
    // read.
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message().rfind(c.err, 0), 0u) << c.name << ": " << err;
    EXPECT_EQ(hollowmere::IsNotAllowed(err), c.notAllowed) << c.name << ": " << err;
  }
}

TEST_P(AuthChecksTest, ProviderShowsOnlyNeededStoredState) {
  // loadAuthEvents expects a list sorted by tuple, and this call provides that order; current_ has
  // no duplicates to drop.
  std::vector<StateEntry> state = types::DeduplicateStateEntries(current_);
  hollowmere::StateNeeded needed;
  needed.Create = needed.PowerLevels = true;
  // "@never:test" occurs in no stored event, so storage has no state key NID for it and the
  // provider must show it as absent.
  needed.Member = {"@alice:test", "@never:test"};
  auto p = loadAuthEvents(kCtx, *db_, needed, state);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto id = [](const Result<hollowmere::Event>& e) {
    // Absence must arrive as a successful Result with an empty Event, so even the "none" cases
    // fail here if the provider returns an error.
    EXPECT_TRUE(e.ok());
    return e.ok() && *e ? e->EventID() : std::string("none");
  };
  EXPECT_EQ(id(p->Create()), create_.EventID());
  EXPECT_EQ(id(p->PowerLevels()), pl_.EventID());
  EXPECT_EQ(id(p->Member("@alice:test")), join_.EventID());
  EXPECT_EQ(id(p->Member("@never:test")), "none");
  EXPECT_EQ(id(p->ThirdPartyInvite("token")), "none");
  // In the state, but not needed: not loaded.
  EXPECT_EQ(id(p->JoinRules()), "none");

  // The state stays the same and only the need changes, which shows that the need alone kept the
  // join rules out before.
  needed.JoinRules = true;
  p = loadAuthEvents(kCtx, *db_, needed, state);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(id(p->JoinRules()), rules_.EventID());
}

KV_ENGINE_SUITE(AuthChecksTest);

}  // namespace
}  // namespace korvalin::roomserver::auth
