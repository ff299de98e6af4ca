// The backfill requester: which servers one backfill asks, and the state
// before each backfilled event, worked out from the event before it or
// asked of those servers.

#include "roomserver/internal/perform/backfill_requester.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "roomserver/internal/perform/backfill_fixture_test.h"

namespace korvalin::roomserver::perform::testing {
namespace {

using Servers = std::vector<hollowmere::ServerName>;

// Builds requesters on the fixture's database and fake federation sender, so a test can set the
// stored room on one side and the remote answers on the other.
class BackfillRequesterTest : public BackfillFixture {
 protected:
  // This server is "test" here, so users whose events originate there must not show up among the
  // chosen servers.
  backfillRequester Requester(std::map<std::string, std::vector<std::string>> bwExtrems, Servers prefer = {}) {
    return backfillRequester(*db_, fs_, "test", std::move(bwExtrems), prefer);
  }
};

// Covers order, limit and exclusion together: seven remote servers have a member, this server has
// one too, and one preferred name has none.
TEST_P(BackfillRequesterTest, PreferredServersFirstAtMostFiveNeverThisOne) {
  Room r = NewRoom("!r:test");
  for (int i = 1; i <= 7; ++i) JoinFrom(r, "@u:s" + std::to_string(i), "s" + std::to_string(i));
  JoinFrom(r, "@carol:test", "test");
  // Sent after all the joins, so the state before it holds every one of those members.
  hollowmere::Event successor = Message(r);
  Commit(r);

  backfillRequester req = Requester({{successor.EventID(), {"$missing"}}}, {"s6", "s3", "nowhere"});
  Servers servers = req.ServersAtEvent(kCtx, r.id, "$missing");
  // By name the origins are s1 to s7 and test. test is dropped, s3 and s6 move to the front in
  // name order although s6 was given first, s5 and s7 fall to the limit of five, and "nowhere" has
  // no member to bring it in.
  EXPECT_EQ(servers, (Servers{"s3", "s6", "s1", "s2", "s4"}));
  EXPECT_EQ(req.Servers(), servers);
  // Choosing servers works from stored state alone; nothing may be sent to find out whom to ask.
  EXPECT_FALSE(fs_.Called());
}

// The members joined before the successor always count; the current ones
// only when the room's history lets this server see it as a member.
TEST_P(BackfillRequesterTest, CurrentMembersCountByHistoryVisibility) {
  struct Case {
    std::string visibility;  // empty: no visibility event
    Servers want;
  } cases[] = {
      {"", {"after", "before"}}, {"shared", {"after", "before"}}, {"world_readable", {"after", "before"}},
      {"invited", {"before"}},   {"joined", {"before"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.visibility);
    // A room of its own for each case keeps members and visibility from leaking into the next.
    Room r = NewRoom("!r" + std::to_string(++n) + ":test");
    JoinFrom(r, "@u:before", "before");
    if (!c.visibility.empty()) {
      Add(r, "m.room.history_visibility", "", json::object{{"history_visibility", c.visibility}}, "@alice:test");
    }
    // The successor sits between the two joins. "before" is therefore in the state before it,
    // while "after" can only come in through the current members.
    hollowmere::Event successor = Message(r);
    JoinFrom(r, "@u:after", "after");
    Commit(r);
    backfillRequester req = Requester({{successor.EventID(), {"$missing"}}});
    // The room's creator is on this server and so missing from each expected list. The names come
    // out sorted, hence "after" ahead of "before".
    EXPECT_EQ(req.ServersAtEvent(kCtx, r.id, "$missing"), c.want);
  }
}

// Each case ends ServersAtEvent at a different early return: no list names the event, the
// successor has no numeric ID, the room has no row.
TEST_P(BackfillRequesterTest, NoServersWithoutAKnownSuccessor) {
  Room r = NewRoom("!r:test");
  JoinFrom(r, "@u:remote", "remote");
  hollowmere::Event successor = Message(r);
  Commit(r);
  struct Case {
    std::string name;
    std::map<std::string, std::vector<std::string>> bwExtrems;
    std::string roomID;
  } cases[] = {
      {"the event is in no backward extremity's list", {{successor.EventID(), {"$other"}}}, r.id},
      {"the successor is not stored", {{"$nowhere", {"$missing"}}}, r.id},
      {"the room is unknown", {{successor.EventID(), {"$missing"}}}, "!unknown:test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backfillRequester req = Requester(c.bwExtrems);
    EXPECT_TRUE(req.ServersAtEvent(kCtx, c.roomID, "$missing").empty());
    // These returns come before servers_ is set, so a new requester still has no servers to ask.
    EXPECT_TRUE(req.Servers().empty());
  }
  EXPECT_FALSE(fs_.Called());
}

// Sets up a room in which "remote" is the only other server, so that each lookup in these tests
// can be counted against a single known server.
class StateIDsTest : public BackfillRequesterTest {
 protected:
  void SetUp() override {
    BackfillRequesterTest::SetUp();
    // A fatal failure in the base SetUp only leaves that function. Without this check the lines
    // below would go on with a fixture that is not ready.
    if (HasFatalFailure()) return;
    r_ = NewRoom("!r:test");
    create_ = r_.stateEvents.at({"m.room.create", ""});
    aliceJoin_ = r_.stateEvents.at({"m.room.member", "@alice:test"});
    userJoin_ = JoinFrom(r_, "@u:remote", "remote");
    successor_ = Message(r_);
    Commit(r_);
  }
  // A requester that has chosen its servers: "remote" only.
  backfillRequester Chosen() {
    backfillRequester req = Requester({{successor_.EventID(), {"$missing"}}});
    // This check also does the work: the call fills the requester's server list, which the state
    // lookups rely on.
    EXPECT_EQ(req.ServersAtEvent(kCtx, r_.id, "$missing"), Servers{"remote"});
    return req;
  }
  // Another server's event of the room after prev, or after an event
  // nobody has.
  hollowmere::Event Remote(const std::string& type, std::optional<std::string> stateKey, const json::object& content,
                           const std::optional<hollowmere::Event>& prev = std::nullopt) {
    // Without prev, the counter gives each event a previous ID of its own, $unknown1, $unknown2
    // and so on. No requester has a list for such an ID, so the state before the event has to be
    // asked for.
    return korvalin::testing::BuildEvent(
        {.RoomID = r_.id,
         .Type = type,
         .StateKey = std::move(stateKey),
         .Content = content,
         .Sender = "@u:remote",
         .PrevEvents = json::array{prev ? prev->EventID() : "$unknown" + std::to_string(++unknown_)},
         .Depth = 10,
         .Time = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)),
         .Origin = "remote",
         .Version = kVersion});
  }
  Result<std::vector<std::string>> IDsBefore(backfillRequester& req, const hollowmere::Event& ev) {
    return req.StateIDsBeforeEvent(kCtx, ev);
  }
  // Counts by event ID over all servers, which separates questions about the target from those
  // about its previous event.
  size_t StateIDsLookupsFor(const hollowmere::Event& ev) {
    size_t n = 0;
    for (const auto& [server, id] : fs_.StateIDsLookups) n += id == ev.EventID() ? 1 : 0;
    return n;
  }

  Room r_;
  hollowmere::Event create_, aliceJoin_, userJoin_, successor_;
  int unknown_ = 0;
};

TEST_P(StateIDsTest, TheCreateEventHasNoStateBeforeIt) {
  backfillRequester req = Chosen();
  auto ids = IDsBefore(req, create_);
  ASSERT_TRUE(ids.ok()) << ids.error();
  EXPECT_TRUE(ids->empty());
  // Not null although the list is empty: the state is known to be empty, which differs from not
  // being worked out.
  ASSERT_NE(req.StateIDsBefore(create_.EventID()), nullptr);
  EXPECT_FALSE(fs_.Called());
}

// The state before an event whose single previous event's state is known:
// that state with the previous event applied, without asking anyone unless
// the previous state names an event this requester never saw.
TEST_P(StateIDsTest, DerivedFromTheSinglePreviousEvent) {
  // Same type and state key as userJoin_, so it has to take that entry's place and not be added
  // beside it.
  hollowmere::Event member = Remote("m.room.member", "@u:remote", {{"membership", "leave"}});
  hollowmere::Event topic = Remote("m.room.topic", "", {{"topic", "t"}});
  hollowmere::Event message = Remote("m.room.message", std::nullopt, {{"body", "hi"}});
  const std::vector<std::string> full = {create_.EventID(), userJoin_.EventID(), aliceJoin_.EventID()};
  // "$unseen" never reaches the requester as an event, so its type and state key stay unknown to
  // it.
  const std::vector<std::string> partial = {"$unseen", create_.EventID()};
  struct Case {
    std::string name;
    hollowmere::Event prev;
    std::vector<std::string> prevState;
    bool prevStateSeen;  // its events went through StateBeforeEvent
    std::vector<std::string> want;
    bool asked;  // the server is asked for the target
  } cases[] = {
      {"a member event replaces the user's entry",
       member,
       full,
       true,
       {create_.EventID(), member.EventID(), aliceJoin_.EventID()},
       false},
      {"a new piece of state is appended",
       topic,
       full,
       true,
       {create_.EventID(), userJoin_.EventID(), aliceJoin_.EventID(), topic.EventID()},
       false},
      {"a message changes nothing", message, partial, false, partial, false},
      {"an unseen entry might be the one replaced", topic, partial, false, {"$server"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake sender is shared by all cases, so its counts and answers start fresh for each.
    fs_.StateIDsLookups.clear();
    fs_.StateIDsAnswers.clear();
    hollowmere::Event target = Remote("m.room.message", std::nullopt, {{"body", c.name}}, c.prev);
    fs_.StateIDsAnswers[{"remote", c.prev.EventID()}].StateEventIDs = c.prevState;
    // A marker no derivation could produce: finding it in the result means the server was asked
    // for the target.
    fs_.StateIDsAnswers[{"remote", target.EventID()}].StateEventIDs = {"$server"};
    backfillRequester req = Chosen();

    // Asked first so that the requester holds both the previous event and the list before it, the
    // two things it needs to work out the target's.
    auto prevIDs = IDsBefore(req, c.prev);
    ASSERT_TRUE(prevIDs.ok()) << prevIDs.error();
    EXPECT_EQ(*prevIDs, c.prevState);
    if (c.prevStateSeen) {
      // These events are all stored, so they come from the database and become known to the
      // requester. Without this step their IDs would count as unseen and the first two cases would
      // end up asking the server.
      auto seen = req.StateBeforeEvent(kCtx, kVersion, c.prev, c.prevState);
      ASSERT_TRUE(seen.ok()) << seen.error();
      EXPECT_EQ(seen->size(), c.prevState.size());
    }

    auto ids = IDsBefore(req, target);
    ASSERT_TRUE(ids.ok()) << ids.error();
    EXPECT_EQ(*ids, c.want);
    EXPECT_EQ(StateIDsLookupsFor(target), c.asked ? 1u : 0u);
    // Both lists are kept; the previous event's own is unchanged.
    EXPECT_EQ(*req.StateIDsBefore(target.EventID()), c.want);
    auto again = IDsBefore(req, c.prev);
    // Shows that replacing or appending worked on a copy, and that the previous event's list is
    // served without a second lookup.
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, c.prevState);
    EXPECT_EQ(StateIDsLookupsFor(c.prev), 1u);
  }
}

TEST_P(StateIDsTest, ServersAskedInOrderAndFailuresNotKept) {
  Room r = NewRoom("!two:test");
  JoinFrom(r, "@u:first", "first");
  JoinFrom(r, "@u:second", "second");
  hollowmere::Event successor = Message(r);
  Commit(r);
  backfillRequester req = Requester({{successor.EventID(), {"$missing"}}}, {"first"});
  ASSERT_EQ(req.ServersAtEvent(kCtx, r.id, "$missing"), (Servers{"first", "second"}));
  // Its previous event is unknown, so the state before it can only come from the servers.
  hollowmere::Event ev = Remote("m.room.message", std::nullopt, {{"body", "x"}});

  // Nobody answers: the last failure, and nothing kept.
  auto failed = IDsBefore(req, ev);
  EXPECT_FALSE(failed.ok());
  // Null, not an empty list: a failure must stay open so that the next call can try again.
  EXPECT_EQ(req.StateIDsBefore(ev.EventID()), nullptr);
  using Call = FakeFederationSender::EventCall;
  EXPECT_EQ(fs_.StateIDsLookups, (std::vector<Call>{{"first", ev.EventID()}, {"second", ev.EventID()}}));

  // The second answers: its answer is kept and not asked again.
  fs_.StateIDsAnswers[{"second", ev.EventID()}].StateEventIDs = {create_.EventID()};
  fs_.StateIDsLookups.clear();
  for (int i = 0; i < 2; ++i) {
    auto ids = IDsBefore(req, ev);
    ASSERT_TRUE(ids.ok()) << ids.error();
    EXPECT_EQ(*ids, std::vector<std::string>{create_.EventID()});
  }
  // Two calls but one round of lookups: "first" fails again, "second" answers, and the second call
  // is served from the kept list.
  EXPECT_EQ(fs_.StateIDsLookups, (std::vector<Call>{{"first", ev.EventID()}, {"second", ev.EventID()}}));
}

// Stored events are used when all are stored; otherwise the first chosen
// server is asked, and only the events asked for are taken from it.
TEST_P(StateIDsTest, StateEventsFromTheStoreElseTheFirstServer) {
  backfillRequester req = Chosen();
  hollowmere::Event ev = Remote("m.room.message", std::nullopt, {{"body", "x"}});
  hollowmere::Event remoteTopic = Remote("m.room.topic", "", {{"topic", "t"}});
  hollowmere::Event unasked = Remote("m.room.name", "", {{"name", "n"}});

  // Both events are stored, so the database alone completes the request.
  auto local = req.StateBeforeEvent(kCtx, kVersion, ev, {create_.EventID(), userJoin_.EventID()});
  ASSERT_TRUE(local.ok()) << local.error();
  EXPECT_EQ(local->size(), 2u);
  EXPECT_TRUE(fs_.StateLookups.empty());

  // One stored and one not. The partial find is not used, and the server is asked for the whole
  // set.
  const std::vector<std::string> asked = {create_.EventID(), remoteTopic.EventID()};
  // The fake has no answer set yet, so this fails. It still counts as one of the two lookups
  // expected below.
  auto noAnswer = req.StateBeforeEvent(kCtx, kVersion, ev, asked);
  EXPECT_FALSE(noAnswer.ok());

  fs_.StateAnswers[{"remote", ev.EventID()}].StateEvents = {create_, remoteTopic, unasked};
  auto remote = req.StateBeforeEvent(kCtx, kVersion, ev, asked);
  ASSERT_TRUE(remote.ok()) << remote.error();
  std::vector<std::string> got;
  // The result is a map and comes out in ID order, which is why the expected IDs are sorted before
  // the comparison.
  for (const auto& [id, e] : *remote) got.push_back(id);
  std::vector<std::string> want = asked;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(fs_.StateLookups.size(), 2u);

  // Fetching an event from a server does not store it: the topic just received is still absent
  // from the database.
  auto provided = req.ProvideEvents(kVersion, {create_.EventID(), remoteTopic.EventID()});
  ASSERT_TRUE(provided.ok()) << provided.error();
  EXPECT_EQ(IDs(*provided), std::vector<std::string>{create_.EventID()});
}

// Value-parameterized tests run only once their suite is instantiated, so a new fixture class used
// with TEST_P needs a line here as well.
KV_ENGINE_SUITE(BackfillRequesterTest);
KV_ENGINE_SUITE(StateIDsTest);

}  // namespace
}  // namespace korvalin::roomserver::perform::testing
