/*
 * Stores small rooms through the fixture's NewRoom, Add, Message and Commit, then puts questions
 * to a Queryer over the same database and checks the answers. Rooms are changed in the test's own
 * record first, and Commit has to run before a query about them. Events written with Store alone
 * stay outside that record, which is how the tests get outliers and a room without room info.
 * Results are compared as sets of event IDs where order does not matter and as vectors where it
 * does. The missing-events tests share one longer history, built in their own SetUp.
 */
#include "roomserver/internal/query/query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "roomserver/internal/helpers/roomfixture_test.h"

namespace korvalin::roomserver::query {
namespace {

namespace json = boost::json;
using helpers::testing::kCtx;
using helpers::testing::kVersion;
using helpers::testing::MakeEvent;
constexpr const char* kRoom = "!r:test";

class QueriesTest : public helpers::testing::RoomTest {
 protected:
  // Builds a new Queryer on each call, so no test depends on what an earlier one held. The
  // database stays owned by the fixture, and the caches are shared, so a room version cached by
  // one query is seen by the next within a test. ServerACLs keeps its null default.
  Queryer Q() {
    Queryer q;
    q.DB = db_.get();
    q.Cache = caches_;
    // Matches the server part of IDs such as @alice:test, while @bob:remote belongs to another
    // server.
    q.ServerName = "test";
    return q;
  }
  // A set drops order and repeats, so a test that cares how many events came back has to check the
  // size of the result as well.
  static std::set<std::string> IDs(const std::vector<hollowmere::HeaderedEvent>& evs) {
    std::set<std::string> out;
    for (const auto& e : evs) out.insert(e->EventID());
    return out;
  }
  // The same for bare events, which GetAuthChain returns without the room version wrapper.
  static std::set<std::string> IDs(const std::vector<hollowmere::Event>& evs) {
    std::set<std::string> out;
    for (const auto& e : evs) out.insert(e.EventID());
    return out;
  }
};
KV_ENGINE_SUITE(QueriesTest);

// Two name events on sibling branches force a state resolution. The later cases cover a single
// previous event, a missing one and an unknown room.
TEST_P(QueriesTest, StateAfterEvents) {
  auto r = NewRoom(kRoom);
  auto fork = r;
  auto one = Add(r, "m.room.name", "", json::object{{"name", "one"}}, "@alice:test");
  // The second branch starts again from the creator's join.
  fork.nid = r.nid;
  // Both records describe the same room, so what the first Add stored is carried over to the fork
  // here, and back into r below, because only r is committed.
  fork.stored = r.stored;
  auto two = Add(fork, "m.room.name", "", json::object{{"name", "two"}}, "@alice:test");
  r.stored = fork.stored;
  Commit(r);

  api::QueryStateAfterEventsResponse res;
  // The empty last list sets no filter: the whole state after both events is asked for.
  ASSERT_FALSE(Q().QueryStateAfterEvents(kCtx, {kRoom, {one.EventID(), two.EventID()}, {}}, res));
  EXPECT_TRUE(res.RoomExists);
  EXPECT_TRUE(res.PrevEventsExist);
  EXPECT_EQ(res.RoomVersion, kVersion);
  std::set<std::pair<std::string, std::string>> tuples;
  int names = 0;
  // Only state events are expected here, so the state key is dereferenced without a check.
  for (const auto& ev : res.StateEvents) {
    tuples.insert({ev->Type(), *ev->StateKey()});
    names += ev->Type() == "m.room.name";
  }
  // Resolved: one event per tuple, one of the two names.
  EXPECT_EQ(tuples.size(), res.StateEvents.size());
  EXPECT_EQ(names, 1);
  // Create, alice's join and one name event. Without resolution both names would come back, giving
  // four events for three tuples.
  EXPECT_EQ(tuples.size(), 3u);

  // A single previous event: its state, no resolution needed.
  res = {};
  // The tuple list narrows the answer to the room name, so one event returns instead of the full
  // state of three.
  ASSERT_FALSE(Q().QueryStateAfterEvents(kCtx, {kRoom, {two.EventID()}, {{"m.room.name", ""}}}, res));
  ASSERT_EQ(res.StateEvents.size(), 1u);
  EXPECT_EQ(res.StateEvents[0]->EventID(), two.EventID());

  res = {};
  // One missing previous event is enough to withhold all state: the known event's state is not
  // returned as a partial answer.
  ASSERT_FALSE(Q().QueryStateAfterEvents(kCtx, {kRoom, {one.EventID(), "$missing"}, {}}, res));
  EXPECT_TRUE(res.RoomExists);
  EXPECT_FALSE(res.PrevEventsExist);
  EXPECT_TRUE(res.StateEvents.empty());

  res = {};
  // An unknown room is reported through RoomExists, not as an error, unlike in
  // QueryMissingAuthPrevEvents below.
  ASSERT_FALSE(Q().QueryStateAfterEvents(kCtx, {"!nope:test", {one.EventID()}, {}}, res));
  EXPECT_FALSE(res.RoomExists);
}

// The two lists are judged by different rules: a previous event can be stored and still be counted
// as missing.
TEST_P(QueriesTest, MissingAuthPrevEvents) {
  auto r = NewRoom(kRoom);
  auto msg = Message(r);
  Commit(r);
  // Written with Store and never added to the room record, so it exists in storage without being
  // part of the committed history.
  auto outlier = MakeEvent(kRoom, "m.room.message", std::nullopt, json::object{{"body", "o"}}, "@alice:test");
  Store(outlier);

  api::QueryMissingAuthPrevEventsResponse res;
  ASSERT_FALSE(Q().QueryMissingAuthPrevEvents(
      kCtx, {kRoom, {r.latest[0].EventID(), "$noauth"}, {msg.EventID(), outlier.EventID(), "$noprev"}}, res));
  EXPECT_TRUE(res.RoomExists);
  EXPECT_EQ(res.RoomVersion, kVersion);
  EXPECT_EQ(res.MissingAuthEventIDs, std::vector<std::string>{"$noauth"});
  // The outlier is listed although it is stored. The vectors also fix the order, which follows the
  // request: msg is left out and the other two keep their places.
  EXPECT_EQ(res.MissingPrevEventIDs, (std::vector<std::string>{outlier.EventID(), "$noprev"}));

  Error err = Q().QueryMissingAuthPrevEvents(kCtx, {"!nope:test", {}, {}}, res);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "room doesn't exist");
}

// What a client asks for leaves out the events stored as rejected; the
// other callers still get them.
TEST_P(QueriesTest, EventsByIDForClientsLeaveOutRejected) {
  auto r = NewRoom(kRoom);
  auto msg = Message(r);
  // The trailing true has the event stored as rejected.
  auto rejected = Add(r, "m.room.topic", "", json::object{{"topic", "not allowed"}}, "@mallory:test", true);
  Commit(r);
  // With exclude false both IDs come back; with true only the message does.
  for (bool exclude : {false, true}) {
    api::QueryEventsByIDResponse res;
    ASSERT_FALSE(Q().QueryEventsByID(kCtx, {{msg.EventID(), rejected.EventID()}, exclude}, res));
    std::set<std::string> want{msg.EventID()};
    if (!exclude) want.insert(rejected.EventID());
    EXPECT_EQ(IDs(res.Events), want) << exclude;
  }
}

TEST_P(QueriesTest, EventsByIDAndAuthChain) {
  auto r = NewRoom(kRoom);
  auto msg = Message(r);
  Commit(r);
  api::QueryEventsByIDResponse res;
  // An ID that is not stored is skipped without an error, so callers must match events by ID and
  // not by position.
  ASSERT_FALSE(Q().QueryEventsByID(kCtx, {{msg.EventID(), "$unknown"}}, res));
  ASSERT_EQ(res.Events.size(), 1u);
  EXPECT_EQ(res.Events[0]->EventID(), msg.EventID());
  EXPECT_EQ(res.Events[0].RoomVersion, kVersion);

  // The message's auth events: create and alice's join (which names create).
  api::QueryAuthChainResponse chain;
  ASSERT_FALSE(Q().QueryAuthChain(kCtx, {{msg.EventID()}}, chain));
  // The chain includes the event it starts from: create and alice's join from the room state, plus
  // the message, make three.
  std::set<std::string> want;
  for (const auto& [t, ev] : r.stateEvents) want.insert(ev.EventID());
  want.insert(msg.EventID());
  EXPECT_EQ(IDs(chain.AuthChain), want);
  for (const auto& ev : chain.AuthChain) EXPECT_EQ(ev.RoomVersion, kVersion);

  // Unknown auth events simply drop out.
  auto partial = MakeEvent(kRoom, "m.room.message", std::nullopt, json::object{{"body", "p"}}, "@alice:test", {},
                           {r.stateEvents.at({"m.room.create", ""}).EventID(), "$unknown"});
  Store(partial);
  // Calls the free function directly, with the same kind of fetch a Queryer would hand it. The
  // walk starts at partial, finds create, and gets nothing back for $unknown, which leaves two
  // events.
  auto got =
      GetAuthChain(kCtx, [&](Context c, const std::vector<std::string>& ids) { return db_->EventsFromIDs(c, ids); },
                   {partial.EventID()});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(IDs(*got), (std::set<std::string>{partial.EventID(), r.stateEvents.at({"m.room.create", ""}).EventID()}));
}

// create ← join(alice) ← visibility "joined" ← m0 ← join(bob:remote) ← m1 ← m2 ← m3 ← m4
class MissingEventsTest : public QueriesTest {
 protected:
  // A failed ASSERT in the base SetUp only returns from that function, so the check keeps the room
  // from being built on a database that was never opened.
  void SetUp() override {
    QueriesTest::SetUp();
    if (HasFatalFailure()) return;
    r_ = NewRoom(kRoom);
    // With "joined", a server sees only events sent while one of its users is in the room.
    Add(r_, "m.room.history_visibility", "", json::object{{"history_visibility", "joined"}}, "@alice:test");
    m_.push_back(Message(r_));
    bobJoin_ = Membership(r_, "@bob:remote", "@bob:remote", "join");
    // m_[0] lies before bob's join and m_[1] to m_[4] after it, so the remote server may see only
    // the last four.
    for (int i = 0; i < 4; ++i) m_.push_back(Message(r_));
    Commit(r_);
  }
  // Returns the IDs in the order of the response, so callers can check it. EXPECT is used because
  // ASSERT cannot be used in a function that returns a value.
  std::vector<std::string> Ask(std::vector<std::string> earliest, std::vector<std::string> latest, int64_t limit,
                               const std::string& server = "remote") {
    api::QueryMissingEventsResponse res;
    Error err = Q().QueryMissingEvents(kCtx, {std::move(earliest), std::move(latest), limit, server}, res);
    EXPECT_FALSE(err) << err.Message();
    std::vector<std::string> out;
    for (const auto& e : res.Events) {
      EXPECT_EQ(e.RoomVersion, kVersion);
      out.push_back(e->EventID());
    }
    return out;
  }
  Room r_;
  hollowmere::Event bobJoin_;
  std::vector<hollowmere::Event> m_;
};
// Parameterised suites are instantiated one by one, so the derived fixture needs its own line.
KV_ENGINE_SUITE(MissingEventsTest);

TEST_P(MissingEventsTest, WalkAndItsBounds) {
  // Neither end is returned; the walk stops where the remote may not see.
  // Bob's join itself is judged by the state before it.
  EXPECT_EQ(Ask({m_[1].EventID()}, {m_[4].EventID()}, 10),
            (std::vector<std::string>{m_[2].EventID(), m_[3].EventID()}));
  // With no earliest event the walk goes back from m4 until visibility ends it at bob's join. The
  // result runs oldest first.
  EXPECT_EQ(Ask({}, {m_[4].EventID()}, 10),
            (std::vector<std::string>{m_[1].EventID(), m_[2].EventID(), m_[3].EventID()}));
  // The latest event counts towards the limit.
  EXPECT_EQ(Ask({}, {m_[4].EventID()}, 2), (std::vector<std::string>{m_[3].EventID()}));
  // A zero or negative limit gives an empty answer, not an error.
  EXPECT_TRUE(Ask({}, {m_[4].EventID()}, 0).empty());
  EXPECT_TRUE(Ask({}, {m_[4].EventID()}, -7).empty());
  // The largest limit finds the same three events as a limit of 10: the walk ends by visibility,
  // not by count.
  EXPECT_EQ(Ask({}, {m_[4].EventID()}, INT64_MAX).size(), 3u);
  // An event that is both the earliest and the latest leaves nothing between the ends.
  EXPECT_TRUE(Ask({m_[4].EventID()}, {m_[4].EventID()}, 10).empty());
  EXPECT_TRUE(Ask({}, {"$unknown"}, 10).empty());
  // A server with nobody in the room sees nothing.
  EXPECT_TRUE(Ask({}, {m_[4].EventID()}, 10, "stranger").empty());
}

// Both events are stored but the room is never committed. The starting event is found, so the
// query gets as far as the room info and fails there, whereas an unknown event only gives an empty
// list.
TEST_P(MissingEventsTest, StubRoomFails) {
  auto create = MakeEvent("!stub:test", "m.room.create", "",
                          json::object{{"creator", "@alice:test"}, {"room_version", "6"}}, "@alice:test");
  auto msg =
      MakeEvent("!stub:test", "m.room.message", std::nullopt, json::object{{"body", "x"}}, "@alice:test", {create});
  Store(create);
  Store(msg);
  api::QueryMissingEventsResponse res;
  Error err = Q().QueryMissingEvents(kCtx, {{}, {msg.EventID()}, 10, "remote"}, res);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "missing RoomInfo for room !stub:test");
}

TEST_P(QueriesTest, StateAndAuthChain) {
  auto r = NewRoom(kRoom);
  auto name = Add(r, "m.room.name", "", json::object{{"name", "n"}}, "@alice:test");
  Commit(r);
  // With a single previous event there is nothing to resolve, so both settings must give the same
  // state and auth chain.
  for (bool resolve : {false, true}) {
    api::QueryStateAndAuthChainResponse res;
    ASSERT_FALSE(Q().QueryStateAndAuthChain(kCtx, {kRoom, {name.EventID()}, {}, resolve}, res));
    EXPECT_TRUE(res.RoomExists);
    EXPECT_TRUE(res.PrevEventsExist);
    std::set<std::string> want;
    for (const auto& [t, ev] : r.stateEvents) want.insert(ev.EventID());
    EXPECT_EQ(IDs(res.StateEvents), want);
    // The state's auth events: create and alice's join.
    EXPECT_EQ(IDs(res.AuthChainEvents),
              (std::set<std::string>{r.stateEvents.at({"m.room.create", ""}).EventID(),
                                     r.stateEvents.at({"m.room.member", "@alice:test"}).EventID()}));
  }
  api::QueryStateAndAuthChainResponse res;
  // Here a missing previous event shows only as empty state while PrevEventsExist stays true,
  // unlike in QueryStateAfterEvents.
  ASSERT_FALSE(Q().QueryStateAndAuthChain(kCtx, {kRoom, {"$missing"}, {}, false}, res));
  EXPECT_TRUE(res.PrevEventsExist);
  EXPECT_TRUE(res.StateEvents.empty());
  res = {};
  ASSERT_FALSE(Q().QueryStateAndAuthChain(kCtx, {"!nope:test", {name.EventID()}, {}, false}, res));
  EXPECT_FALSE(res.RoomExists);
}

TEST_P(QueriesTest, CurrentAndBulkState) {
  auto r = NewRoom(kRoom);
  auto name = Add(r, "m.room.name", "", json::object{{"name", "n"}}, "@alice:test");
  Commit(r);
  // Known to storage as a state key, but without an event in this room.
  auto other = NewRoom("!o:test", "@bob:test");
  Commit(other);

  api::QueryCurrentStateResponse cur;
  // Four tuples are asked for and one has an event. A state key used only in another room, one
  // never stored and an unknown type are each left out of the map without an error.
  ASSERT_FALSE(Q().QueryCurrentState(
      kCtx,
      {kRoom,
       {{"m.room.name", ""}, {"m.room.member", "@bob:test"}, {"m.room.member", "@never:test"}, {"m.no.such.type", ""}}},
      cur));
  ASSERT_EQ(cur.StateEvents.size(), 1u);
  EXPECT_EQ(cur.StateEvents.at({"m.room.name", ""})->EventID(), name.EventID());

  api::QueryBulkStateContentResponse bulk;
  // The true flag lets "*" match every state key. The answer holds the membership value itself,
  // not the event, and is kept apart by room.
  ASSERT_FALSE(Q().QueryBulkStateContent(kCtx, {{kRoom, "!o:test"}, true, {{"m.room.member", "*"}}}, bulk));
  EXPECT_EQ(bulk.Rooms[kRoom],
            (std::map<hollowmere::StateKeyTuple, std::string>{{{"m.room.member", "@alice:test"}, "join"}}));
  EXPECT_EQ(bulk.Rooms["!o:test"],
            (std::map<hollowmere::StateKeyTuple, std::string>{{{"m.room.member", "@bob:test"}, "join"}}));
}

TEST_P(QueriesTest, RoomVersionForRoomIsCached) {
  auto r = NewRoom(kRoom);
  Commit(r);
  api::QueryRoomVersionForRoomResponse res;
  Error err = Q().QueryRoomVersionForRoom(kCtx, {"!nope:test"}, res);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "QueryRoomVersionForRoom: missing room info for room !nope:test");

  // This query puts the version in the cache, which the direct lookup below confirms.
  ASSERT_FALSE(Q().QueryRoomVersionForRoom(kCtx, {kRoom}, res));
  EXPECT_EQ(res.RoomVersion, kVersion);
  auto cached = caches_->GetRoomVersion(kRoom);
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, kVersion);
  // The cache answers first, even for a room the database lacks.
  ASSERT_FALSE(caches_->StoreRoomVersion("!cached:test", "5"));
  // The room was never stored in the database, so "5" can only come from the cache.
  ASSERT_FALSE(Q().QueryRoomVersionForRoom(kCtx, {"!cached:test"}, res));
  EXPECT_EQ(res.RoomVersion, "5");
}

}  // namespace
}  // namespace korvalin::roomserver::query
