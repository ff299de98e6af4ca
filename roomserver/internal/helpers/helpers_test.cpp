/*
 * Tests the helpers at two levels. The history visibility rules run on events built in memory,
 * while the rest runs against rooms that the RoomTest fixture writes to a real database. Those
 * tests build a room with NewRoom, Membership, Add or Message, then call Commit, which makes the
 * state and latest events current, before they query it. The graph walk tests share one linear
 * room built by ScanTest. Results are tested with ok() before they are dereferenced, whereas a
 * plain Error is true on failure, so ASSERT_FALSE around such a call means that it succeeded.
 */
#include "roomserver/internal/helpers/helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "internal/log.h"
#include "roomserver/internal/helpers/roomfixture_test.h"

namespace korvalin::roomserver::helpers {
namespace {

namespace json = boost::json;
using testing::kCtx;
using testing::kVersion;
using testing::MakeEvent;
using testing::MemberEvent;
using testing::VisibilityEvent;
using types::EventNID;
constexpr const char* kRoom = "!r:test";

TEST(HistoryVisibilityTest, LastValidValueWins) {
  // Not a visibility event, so a list holding only this must fall back to "shared".
  auto msg = MakeEvent(kRoom, "m.room.message", std::nullopt, json::object{{"body", "x"}}, "@alice:test");
  struct Case {
    const char* name;
    std::vector<hollowmere::Event> events;
    std::string want;
  };
  // Order matters in these lists. An unknown value such as "everyone" is skipped and the search
  // goes on, but the number 5 cannot be read as a visibility and ends it, so the "joined" after it
  // is never reached and "invited" stands.
  std::vector<Case> cases = {
      {"none", {msg}, "shared"},
      {"one", {VisibilityEvent(kRoom, "joined")}, "joined"},
      {"last valid", {VisibilityEvent(kRoom, "invited"), VisibilityEvent(kRoom, "world_readable")}, "world_readable"},
      {"unknown value ignored", {VisibilityEvent(kRoom, "joined"), VisibilityEvent(kRoom, "everyone")}, "joined"},
      {"unreadable content stops",
       {VisibilityEvent(kRoom, "invited"), VisibilityEvent(kRoom, 5), VisibilityEvent(kRoom, "joined")},
       "invited"},
  };
  for (const auto& c : cases) EXPECT_EQ(HistoryVisibilityForRoom(c.events), c.want) << c.name;
}

// Visibility × what the asking server has in the room.
TEST(HistoryVisibilityTest, ServerAllowedMatrix) {
  // InRoomNow adds no event for the server. That case differs only by the serverCurrentlyInRoom
  // flag passed as true below, which separates being in the room now from being in it at the
  // event.
  enum Presence { Joined, Invited, InRoomNow, Absent };
  auto eventsFor = [](const std::string& vis, Presence p) {
    // Alice is joined in each list but belongs to "test", so her membership must not count for
    // "remote".
    std::vector<hollowmere::Event> evs = {VisibilityEvent(kRoom, json::value(std::string_view(vis))),
                                          MemberEvent(kRoom, "@alice:test", "@alice:test", "join")};
    if (p == Joined) evs.push_back(MemberEvent(kRoom, "@bob:remote", "@bob:remote", "join"));
    if (p == Invited) evs.push_back(MemberEvent(kRoom, "@alice:test", "@bob:remote", "invite"));
    // A left user of the server counts for nothing.
    if (p == Absent) evs.push_back(MemberEvent(kRoom, "@carol:remote", "@carol:remote", "leave"));
    return evs;
  };
  struct Case {
    std::string vis;
    bool joined, invited, inRoomNow, absent;
  };
  // The columns follow joined, invited, in room now, absent. Being in the room now helps under
  // "shared" but not under "invited" or "joined", where membership at the event decides. An invite
  // alone is enough under "invited" but not under "shared".
  for (const Case& c : std::vector<Case>{{"world_readable", true, true, true, true},
                                         {"shared", true, false, true, false},
                                         {"invited", true, true, false, false},
                                         {"joined", true, false, false, false}}) {
    EXPECT_EQ(IsServerAllowed("remote", false, eventsFor(c.vis, Joined)), c.joined) << c.vis << " joined";
    EXPECT_EQ(IsServerAllowed("remote", false, eventsFor(c.vis, Invited)), c.invited) << c.vis << " invited";
    EXPECT_EQ(IsServerAllowed("remote", true, eventsFor(c.vis, InRoomNow)), c.inRoomNow) << c.vis << " in room now";
    EXPECT_EQ(IsServerAllowed("remote", false, eventsFor(c.vis, Absent)), c.absent) << c.vis << " absent";
  }
  // A user ID whose server only ends like the asked one is someone else's.
  EXPECT_FALSE(
      IsAnyUserOnServerWithMembership("remote", {MemberEvent(kRoom, "@x:notremote", "@x:notremote", "join")}, "join"));
}

// TEST_P takes the suite name from the fixture class, so an empty subclass gives these tests a
// suite apart from ScanTest.
class HelpersTest : public testing::RoomTest {};
KV_ENGINE_SUITE(HelpersTest);

TEST_P(HelpersTest, ServerCurrentlyInRoom) {
  auto r = NewRoom(kRoom);
  Membership(r, "@bob:remote", "@bob:remote", "join");
  Membership(r, "@alice:test", "@carol:other", "invite");
  Commit(r);
  // Created by a remote user, so no user of this server is in it and the empty server name must
  // answer false here.
  auto remoteOnly = NewRoom("!remote:test", "@dave:remote");
  Commit(remoteOnly);

  // "other" has only carol's invite in the room, which does not count as being joined.
  struct Case {
    std::string server, room;
    bool want;
  } cases[] = {{"", kRoom, true},
               {"remote", kRoom, true},
               {"other", kRoom, false},
               {"", "!remote:test", false},
               {"remote", "!remote:test", true}};
  for (const auto& c : cases) {
    auto in = IsServerCurrentlyInRoom(kCtx, *db_, c.server, c.room);
    ASSERT_TRUE(in.ok()) << in.error().Message();
    EXPECT_EQ(*in, c.want) << c.server << " in " << c.room;
  }
  // A room that is not stored is an error, not a plain false.
  auto unknown = IsServerCurrentlyInRoom(kCtx, *db_, "remote", "!nope:test");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "unknown room !nope:test");
}

TEST_P(HelpersTest, InvitePending) {
  auto r = NewRoom(kRoom);
  auto invite = Membership(r, "@alice:test", "@bob:remote", "invite");
  Membership(r, "@alice:test", "@carol:test", "join");
  Commit(r);

  auto p = IsInvitePending(kCtx, *db_, kRoom, "@bob:remote");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_TRUE(p->Pending);
  EXPECT_EQ(p->SenderUserID, "@alice:test");
  EXPECT_EQ(p->EventID, invite.EventID());

  p = IsInvitePending(kCtx, *db_, kRoom, "@carol:test");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_FALSE(p->Pending);
  EXPECT_EQ(p->SenderUserID, "");

  // A user the database has never stored has no NID, which is reported as an error. Carol above is
  // known but joined, so she gets a normal answer with Pending false.
  p = IsInvitePending(kCtx, *db_, kRoom, "@never:test");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(), "missing NID for user \"@never:test\" (map[])");
  p = IsInvitePending(kCtx, *db_, "!nope:test", "@bob:remote");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(), "cannot get RoomInfo: unknown room ID !nope:test");
}

TEST_P(HelpersTest, MembershipsAtStateAndStateBeforeEvent) {
  auto r = NewRoom(kRoom);
  Membership(r, "@bob:test", "@bob:test", "join");
  Membership(r, "@alice:test", "@carol:test", "invite");
  Membership(r, "@alice:test", "@dave:test", "ban");
  Membership(r, "@erin:test", "@erin:test", "join");
  // Replaces erin's join under the same state tuple. The snapshot stored for this event still
  // holds the join, so finding "leave" below proves that the event's own entry was applied on top.
  auto leave = Membership(r, "@erin:test", "@erin:test", "leave");
  Message(r);
  Commit(r);

  // The state at the leave holds the leave itself.
  auto at = StateBeforeEvent(kCtx, *db_, Info(r), NID(r, leave));
  ASSERT_TRUE(at.ok()) << at.error().Message();
  auto all = GetMembershipsAtState(kCtx, *db_, *at, false);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  // Keyed by user, so this comparison does not depend on the order of the answer.
  std::map<std::string, std::string> got;
  for (const auto& ev : *all) got[*ev.StateKey()] = *ev.Membership();
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"@alice:test", "join"},
                                                     {"@bob:test", "join"},
                                                     {"@carol:test", "invite"},
                                                     {"@dave:test", "ban"},
                                                     {"@erin:test", "leave"}}));
  auto joined = GetMembershipsAtState(kCtx, *db_, *at, true);
  ASSERT_TRUE(joined.ok());
  std::vector<std::string> joinedUsers;
  for (const auto& ev : *joined) joinedUsers.push_back(*ev.StateKey());
  // Compared as a list because order counts here: ascending event NID puts alice, who joined
  // first, before bob. Carol's invite, dave's ban and erin's leave are filtered out.
  EXPECT_EQ(joinedUsers, (std::vector<std::string>{"@alice:test", "@bob:test"}));

  auto states = LoadStateEvents(kCtx, *db_, *at);
  ASSERT_TRUE(states.ok());
  // Each entry must load: the create event and five memberships make six.
  EXPECT_EQ(states->size(), at->size());
}

TEST_P(HelpersTest, UpdateToInviteMembershipOutputsNewInvitesOnce) {
  auto r = NewRoom(kRoom);
  Commit(r);
  // Built with MakeEvent and stored directly, because the fixture's Membership would already
  // record the invite on the updater and the first round below would no longer find it new.
  auto invite =
      MakeEvent(kRoom, "m.room.member", "@bob:remote", json::object{{"membership", "invite"}}, "@alice:test", r.latest);
  Store(invite);
  // Both rounds apply the same invite through an updater of their own. The first must be committed
  // for the second to find the invite recorded and output nothing.
  for (bool first : {true, false}) {
    auto u = db_->MembershipUpdater(kCtx, kRoom, "@bob:remote", false, kVersion);
    ASSERT_TRUE(u.ok());
    auto out = UpdateToInviteMembership(**u, invite, {}, kVersion);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    ASSERT_FALSE((*u)->Commit());
    if (!first) {
      EXPECT_TRUE(out->empty());
      continue;
    }
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].Type, "new_invite_event");
    ASSERT_TRUE((*out)[0].NewInviteEvent);
    EXPECT_EQ((*out)[0].NewInviteEvent->RoomVersion, kVersion);
    EXPECT_EQ((*out)[0].NewInviteEvent->Event.RoomVersion, kVersion);
    EXPECT_EQ((*out)[0].NewInviteEvent->Event->EventID(), invite.EventID());
  }
}

// create ← join(alice) ← visibility ← join(bob:remote) ← m1 ← m2 ← m3, and an
// outlier without state.
class ScanTest : public testing::RoomTest {
 protected:
  // Call once per test, since the messages are appended to m_. The array counts from zero: m_[0]
  // is m1 of the chain above and m_[2] is m3, the newest.
  void Build(const std::string& visibility, bool remoteJoins = true) {
    r_ = NewRoom(kRoom);
    Add(r_, "m.room.history_visibility", "", json::object{{"history_visibility", visibility}}, "@alice:test");
    if (remoteJoins) Membership(r_, "@bob:remote", "@bob:remote", "join");
    for (int i = 0; i < 3; ++i) m_.push_back(Message(r_));
    Commit(r_);
  }
  // The visited set is passed by reference so that a test can seed it and then inspect what the
  // walk added.
  std::vector<EventNID> Walk(std::vector<std::string> front, std::unordered_set<std::string>& visited, int64_t limit,
                             const std::string& server = "remote") {
    auto nids = ScanEventTree(kCtx, *db_, Info(r_), front, visited, limit, server);
    // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions returning
    // void. A failed walk is recorded and yields an empty list.
    EXPECT_TRUE(nids.ok()) << nids.error().Message();
    return nids.ok() ? *nids : std::vector<EventNID>{};
  }
  std::vector<EventNID> NIDs(std::vector<hollowmere::Event> evs) {
    std::vector<EventNID> out;
    for (const auto& e : evs) out.push_back(NID(r_, e));
    return out;
  }
  Room r_;
  std::vector<hollowmere::Event> m_;
};
KV_ENGINE_SUITE(ScanTest);

TEST_P(ScanTest, WalksBackToTheLimit) {
  Build("shared");
  std::unordered_set<std::string> visited;
  // The front event itself counts towards the limit, and the result runs from newest to oldest.
  EXPECT_EQ(Walk({m_[2].EventID()}, visited, 3), NIDs({m_[2], m_[1], m_[0]}));
  // Everything back to the creator's join: before the create event there is
  // no state, so nobody may see it.
  visited.clear();
  // The six are m3, m2, m1, bob's join, the visibility event and alice's join. The last three
  // predate bob's membership but stay visible, as the room is "shared" and the server is in it
  // now.
  EXPECT_EQ(Walk({m_[2].EventID()}, visited, 100).size(), 6u);
  // With nothing to collect the walk must not start, so visited stays empty too.
  for (int64_t limit : std::vector<int64_t>{0, -1, INT64_MIN}) {
    visited.clear();
    EXPECT_TRUE(Walk({m_[2].EventID()}, visited, limit).empty()) << limit;
    EXPECT_TRUE(visited.empty());
  }
  // A huge limit sizes nothing.
  visited.clear();
  EXPECT_EQ(Walk({m_[2].EventID()}, visited, INT64_MAX).size(), 6u);
}

TEST_P(ScanTest, VisitedFrontIsWalkedButNotReturned) {
  Build("shared");
  // Seeds the front m3 and the oldest message m1. Only m2 is left to collect, so the walk returns
  // one event although the limit is 2.
  std::unordered_set<std::string> visited = {m_[2].EventID(), m_[0].EventID()};
  auto got = Walk({m_[2].EventID()}, visited, 2);
  // m1 is reached through m3; m0 was visited, so the walk ends there.
  EXPECT_EQ(got, NIDs({m_[1]}));
  EXPECT_TRUE(visited.contains(m_[1].EventID()));
}

TEST_P(ScanTest, FrontEventsAreVisibilityChecked) {
  Build("joined");
  std::unordered_set<std::string> visited;
  // A server with nobody in a "joined" room sees nothing, front included.
  EXPECT_TRUE(Walk({m_[2].EventID()}, visited, 10, "stranger").empty());
  visited.clear();
  // Bob joined before the messages, so his join is in the state at each of them.
  EXPECT_EQ(Walk({m_[2].EventID()}, visited, 2, "remote"), NIDs({m_[2], m_[1]}));
}

TEST_P(ScanTest, StopsAtAFailingCheckWithoutError) {
  Build("shared");
  // A snapshot that does not exist makes the check of m0 fail.
  ASSERT_FALSE(db_->SetState(kCtx, NID(r_, m_[0]), types::StateSnapshotNID{999999}));
  LogCapture logs;
  std::unordered_set<std::string> visited;
  // The check fails at the third event. The two found before it are still returned without an
  // error, and the failure shows only in the log.
  EXPECT_EQ(Walk({m_[2].EventID()}, visited, 10), NIDs({m_[2], m_[1]}));
  EXPECT_TRUE(logs.Contains(Level::Error, "Error checking if allowed to see event"));
}

TEST_P(ScanTest, OutliersAndUnknownEventsAreNotVisible) {
  // The most open visibility, so that a refusal below can only come from the missing state, even
  // with the server passed as being in the room.
  Build("world_readable");
  auto outlier = MakeEvent(kRoom, "m.room.message", std::nullopt, json::object{{"body", "o"}}, "@alice:test");
  Store(outlier);
  for (const std::string& id : std::vector<std::string>{outlier.EventID(), "$unknown"}) {
    auto ok = CheckServerAllowedToSeeEvent(kCtx, *db_, Info(r_), id, "remote", true);
    ASSERT_TRUE(ok.ok()) << ok.error().Message();
    EXPECT_FALSE(*ok) << id;
  }
  // With stored state, "world_readable" admits a server that has nobody in the room.
  auto ok = CheckServerAllowedToSeeEvent(kCtx, *db_, Info(r_), m_[0].EventID(), "anyone", false);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(*ok);
}

TEST_P(HelpersTest, LatestEventsAndState) {
  // Storing a create event without state or Commit leaves a stub: the room is known but has no
  // current state to answer with.
  auto stub = MakeEvent("!stub:test", "m.room.create", "", json::object{{"creator", "@alice:test"}}, "@alice:test");
  Store(stub);
  api::QueryLatestEventsAndStateResponse res;
  ASSERT_FALSE(QueryLatestEventsAndState(kCtx, *db_, {"!stub:test", {}}, res));
  EXPECT_FALSE(res.RoomExists);
  EXPECT_TRUE(res.StateEvents.empty());
  ASSERT_FALSE(QueryLatestEventsAndState(kCtx, *db_, {"!nope:test", {}}, res));
  EXPECT_FALSE(res.RoomExists);

  auto r = NewRoom(kRoom);
  Add(r, "m.room.name", "", json::object{{"name", "n"}}, "@alice:test");
  auto last = Message(r);
  Commit(r);
  // Reset so that nothing left from an earlier query can satisfy the checks.
  res = {};
  ASSERT_FALSE(QueryLatestEventsAndState(kCtx, *db_, {kRoom, {}}, res));
  EXPECT_TRUE(res.RoomExists);
  EXPECT_EQ(res.RoomVersion, kVersion);
  ASSERT_EQ(res.LatestEvents.size(), 1u);
  EXPECT_EQ(res.LatestEvents[0].EventID, last.EventID());
  // The answer is the depth the next event would take, one past the latest event.
  EXPECT_EQ(res.Depth, last.Depth() + 1);
  // The create event, alice's join and the name; the message has no state key and is not part of
  // the state.
  EXPECT_EQ(res.StateEvents.size(), 3u);
  for (const auto& ev : res.StateEvents) EXPECT_EQ(ev.RoomVersion, kVersion);

  res = {};
  // No topic was ever set, so that tuple is left out of the answer without an error.
  ASSERT_FALSE(QueryLatestEventsAndState(kCtx, *db_, {kRoom, {{"m.room.name", ""}, {"m.room.topic", ""}}}, res));
  ASSERT_EQ(res.StateEvents.size(), 1u);
  EXPECT_EQ(res.StateEvents[0]->Type(), "m.room.name");
}

}  // namespace
}  // namespace korvalin::roomserver::helpers
