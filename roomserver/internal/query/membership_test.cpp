/*
 * Runs the membership, server, directory and version queries of Queryer against rooms built in a
 * test database. A test first lays down events with the fixture's NewRoom, Membership, Add and
 * Message, then calls Commit, and after that queries through a new Queryer from Q(). The order in
 * which events are added is part of the setup, since several expected results depend on what came
 * before a leave or a message. Expected results mostly sit in case tables, with the failure and
 * not-found cases checked after the loop.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "roomserver/acls/acls.h"
#include "roomserver/internal/helpers/roomfixture_test.h"
#include "roomserver/internal/query/query.h"

namespace korvalin::roomserver::query {
namespace {

namespace json = boost::json;
using helpers::testing::kCtx;
using helpers::testing::MakeEvent;
// Memberships checks every event against this ID, so a test that uses that helper has to build its
// room under this name.
constexpr const char* kRoom = "!r:test";

class MembersTest : public helpers::testing::RoomTest {
 protected:
  // Returns a new Queryer by value that borrows the fixture's database and cache, so it must not
  // outlive the fixture. ServerACLs is not set here, which the server ban test relies on for its
  // error case. The server name "test" matches the domain of the local users, such as @bob:test.
  Queryer Q() {
    Queryer q;
    q.DB = db_.get();
    q.Cache = caches_;
    q.ServerName = "test";
    return q;
  }
  // Each state key with its membership.
  static std::map<std::string, std::string> Memberships(const std::vector<hollowmere::ClientEvent>& evs) {
    // Keyed by state key, so results compare equal to the expected map whatever order the events
    // come in.
    std::map<std::string, std::string> out;
    for (const auto& e : evs) {
      EXPECT_EQ(e.RoomID, kRoom);
      // Dereferences StateKey unchecked and expects a membership string in the content, so pass it
      // member events and nothing else.
      out[*e.StateKey] = json::parse(e.Content).as_object().at("membership").as_string().c_str();
    }
    return out;
  }
};
KV_ENGINE_SUITE(MembersTest);

// Covers a present member, one who left and one who was never there, then an unknown room, which
// must be an error.
TEST_P(MembersTest, MembershipForUser) {
  auto r = NewRoom(kRoom);
  auto join = Membership(r, "@bob:test", "@bob:test", "join");
  Membership(r, "@carol:test", "@carol:test", "join");
  // Carol's row must point to her latest event, so the ID of the leave is kept for the comparison
  // and that of the join is not.
  auto leave = Membership(r, "@carol:test", "@carol:test", "leave");
  Commit(r);

  struct Case {
    std::string user;
    bool hasBeen, inRoom;
    std::string eventID, membership;
  } cases[] = {{"@bob:test", true, true, join.EventID(), "join"},
               {"@carol:test", true, false, leave.EventID(), "leave"},
               {"@never:test", false, false, "", ""}};
  for (const auto& c : cases) {
    api::QueryMembershipForUserResponse res;
    // An Error converts to true when it holds a failure, so ASSERT_FALSE on a query means that it
    // succeeded.
    ASSERT_FALSE(Q().QueryMembershipForUser(kCtx, {kRoom, c.user}, res)) << c.user;
    EXPECT_EQ(res.HasBeenInRoom, c.hasBeen) << c.user;
    EXPECT_EQ(res.IsInRoom, c.inRoom) << c.user;
    EXPECT_EQ(res.EventID, c.eventID) << c.user;
    EXPECT_EQ(res.Membership, c.membership) << c.user;
    EXPECT_FALSE(res.IsRoomForgotten);
  }
  api::QueryMembershipForUserResponse res;
  Error err = Q().QueryMembershipForUser(kCtx, {"!nope:test", "@bob:test"}, res);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "QueryMembershipForUser: unknown room !nope:test");
}

// The order of these events matters. Bob leaves before Carol, Dave and Erin appear, which lets the
// cases tell the room he left from the room as it is now.
TEST_P(MembersTest, MembershipsForRoom) {
  auto r = NewRoom(kRoom);
  Membership(r, "@bob:test", "@bob:test", "join");
  Membership(r, "@bob:test", "@bob:test", "leave");
  // After bob left.
  Membership(r, "@alice:test", "@carol:remote", "invite");
  Membership(r, "@dave:test", "@dave:test", "join");
  Membership(r, "@alice:test", "@dave:test", "ban");
  Membership(r, "@erin:test", "@erin:test", "join");
  Commit(r);

  // The current state holds one membership per user, so Bob's join is replaced by his leave and
  // Dave's join by his ban. Alice is there because the fixture makes her the creator when NewRoom
  // is given no other.
  const std::map<std::string, std::string> everyone = {{"@alice:test", "join"},
                                                       {"@bob:test", "leave"},
                                                       {"@carol:remote", "invite"},
                                                       {"@dave:test", "ban"},
                                                       {"@erin:test", "join"}};
  struct Case {
    std::string name, sender;
    bool joinedOnly;
    std::map<std::string, std::string> want;
    bool hasBeen;
  } cases[] = {
      {"everyone", "", false, everyone, false},
      {"everyone, asked by a joined member", "@erin:test", false, everyone, true},
      {"joined", "", true, {{"@alice:test", "join"}, {"@erin:test", "join"}}, false},
      {"joined member asks", "@erin:test", true, {{"@alice:test", "join"}, {"@erin:test", "join"}}, true},
      {"left member sees the room as it left",
       "@bob:test",
       false,
       {{"@alice:test", "join"}, {"@bob:test", "leave"}},
       true},
      {"left member, joined only", "@bob:test", true, {{"@alice:test", "join"}}, true},
      {"never a member", "@zed:test", false, {}, false},
  };
  // The last column is false for the cases without a sender, since the query then looks at no
  // one's own membership. Bob's two cases differ by his own leave, which joined-only filters out.
  for (const auto& c : cases) {
    api::QueryMembershipsForRoomResponse res;
    ASSERT_FALSE(Q().QueryMembershipsForRoom(kCtx, {c.joinedOnly, kRoom, c.sender}, res)) << c.name;
    EXPECT_EQ(Memberships(res.JoinEvents), c.want) << c.name;
    EXPECT_EQ(res.HasBeenInRoom, c.hasBeen) << c.name;
  }
  api::QueryMembershipsForRoomResponse res;
  // An unknown room gives an empty success here, unlike in MembershipForUser.
  ASSERT_FALSE(Q().QueryMembershipsForRoom(kCtx, {false, "!nope:test", ""}, res));
  EXPECT_TRUE(res.JoinEvents.empty());
}

TEST_P(MembersTest, ServerJoinedToRoom) {
  auto r = NewRoom(kRoom);
  Membership(r, "@bob:remote", "@bob:remote", "join");
  Membership(r, "@alice:test", "@carol:other", "invite");
  Commit(r);
  // Created by a remote user and without local members, so that asking for "test" finds a room
  // that exists but that this server is not in.
  auto remoteOnly = NewRoom("!remote:test", "@dave:remote");
  Commit(remoteOnly);

  struct Case {
    std::string server, room;
    bool inRoom;
    std::vector<std::string> servers;
  } cases[] = {{"test", kRoom, true, {}},
               {"", kRoom, true, {}},
               {"test", "!remote:test", false, {}},
               {"remote", kRoom, true, {"remote", "test"}},
               {"other", kRoom, false, {"remote", "test"}}};
  // Server names are expected just for the two remote servers asked about. "other" has an invite
  // and no join, so it is neither in the room nor in the list.
  for (const auto& c : cases) {
    api::QueryServerJoinedToRoomResponse res;
    ASSERT_FALSE(Q().QueryServerJoinedToRoom(kCtx, {c.server, c.room}, res));
    EXPECT_TRUE(res.RoomExists);
    EXPECT_EQ(res.IsInRoom, c.inRoom) << c.server << " " << c.room;
    auto got = res.ServerNames;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.servers) << c.server << " " << c.room;
  }
  api::QueryServerJoinedToRoomResponse res;
  ASSERT_FALSE(Q().QueryServerJoinedToRoom(kCtx, {"remote", "!nope:test"}, res));
  EXPECT_FALSE(res.RoomExists);
}

// History visibility × what the asking server "remote" has in the room.
TEST_P(MembersTest, ServerAllowedToSeeEventMatrix) {
  // The enumerators index want, so their order must match its columns: Joined is 0 and Absent is
  // 3.
  enum Presence { Joined, Invited, InRoomNow, Absent };
  struct Case {
    std::string vis;
    bool want[4];
  } cases[] = {{"world_readable", {true, true, true, true}},
               {"shared", {true, false, true, false}},
               {"invited", {true, true, false, false}},
               {"joined", {true, false, false, false}}};
  int n = 0;
  for (const auto& c : cases) {
    for (Presence p : {Joined, Invited, InRoomNow, Absent}) {
      // Every combination gets a room of its own, !m1:test to !m16:test, so no state carries over
      // from one to the next.
      auto r = NewRoom("!m" + std::to_string(++n) + ":test");
      Add(r, "m.room.history_visibility", "", json::object{{"history_visibility", c.vis}}, "@alice:test");
      // Joined and Invited take effect before the message is sent, InRoomNow after it. Moving
      // Message would change what the columns mean. The "shared" row shows the difference: a
      // server that joined later may see the message, while one that was merely invited may not.
      if (p == Joined) Membership(r, "@bob:remote", "@bob:remote", "join");
      if (p == Invited) Membership(r, "@alice:test", "@bob:remote", "invite");
      auto msg = Message(r);
      if (p == InRoomNow) Membership(r, "@bob:remote", "@bob:remote", "join");
      Commit(r);
      api::QueryServerAllowedToSeeEventResponse res;
      ASSERT_FALSE(Q().QueryServerAllowedToSeeEvent(kCtx, {msg.EventID(), "remote"}, res));
      EXPECT_EQ(res.AllowedToSeeEvent, c.want[p]) << c.vis << " presence " << p;
    }
  }
  api::QueryServerAllowedToSeeEventResponse res;
  // Preset to true to prove that the query writes false for an unknown event instead of leaving
  // the field alone.
  res.AllowedToSeeEvent = true;
  ASSERT_FALSE(Q().QueryServerAllowedToSeeEvent(kCtx, {"$unknown", "remote"}, res));
  EXPECT_FALSE(res.AllowedToSeeEvent);
}

TEST_P(MembersTest, UsersRoomsAndDirectory) {
  auto a = NewRoom("!a:test");
  Membership(a, "@bob:test", "@bob:test", "join");
  Membership(a, "@carol:test", "@carol:test", "join");
  Commit(a);
  auto b = NewRoom("!b:test");
  Membership(b, "@bob:test", "@bob:test", "join");
  Commit(b);
  auto c = NewRoom("!c:test", "@carol:test");
  Commit(c);
  // Publishing is separate from creating the room, so of the three rooms just !b:test is in the
  // directory.
  ASSERT_FALSE(db_->PublishRoom(kCtx, "!b:test", true));

  api::QueryRoomsForUserResponse rooms;
  ASSERT_FALSE(Q().QueryRoomsForUser(kCtx, {"@bob:test", "join"}, rooms));
  std::sort(rooms.RoomIDs.begin(), rooms.RoomIDs.end());
  EXPECT_EQ(rooms.RoomIDs, (std::vector<std::string>{"!a:test", "!b:test"}));

  api::QueryPublishedRoomsResponse published;
  ASSERT_FALSE(Q().QueryPublishedRooms(kCtx, {"!a:test"}, published));
  EXPECT_EQ(published.RoomIDs, std::vector<std::string>{"!b:test"});

  api::QueryKnownUsersResponse known;
  // Bob shares !a:test with Carol, and "car" matches her ID but not Alice's, though Alice is in
  // his rooms too.
  ASSERT_FALSE(Q().QueryKnownUsers(kCtx, {"@bob:test", "car", 10}, known));
  ASSERT_EQ(known.Users.size(), 1u);
  EXPECT_EQ(known.Users[0].UserID, "@carol:test");
  EXPECT_EQ(known.Users[0].DisplayName, "");
  EXPECT_EQ(known.Users[0].AvatarURL, "");
  // A user never seen in a room knows nobody; that is no failure.
  api::QueryKnownUsersResponse none;
  ASSERT_FALSE(Q().QueryKnownUsers(kCtx, {"@stranger:test", "", 10}, none));
  EXPECT_TRUE(none.Users.empty());

  // Bob's rooms a and b plus c, less a (also listed as included).
  api::QuerySharedUsersResponse shared;
  // The excluded rooms come before the included ones in this request. What is left is b, with
  // Alice and Bob, and c, with Carol, so each user is counted once. If a were still in the list,
  // the counts would be higher.
  ASSERT_FALSE(Q().QuerySharedUsers(kCtx, {"@bob:test", {"!a:test"}, {"!c:test", "!a:test"}}, shared));
  EXPECT_EQ(shared.UserIDsToCount,
            (std::map<std::string, int64_t>{{"@alice:test", 1}, {"@bob:test", 1}, {"@carol:test", 1}}));
}

TEST_P(MembersTest, VersionCapabilitiesAndServerBans) {
  api::QueryRoomVersionCapabilitiesResponse caps;
  ASSERT_FALSE(Q().QueryRoomVersionCapabilities(kCtx, {}, caps));
  EXPECT_EQ(caps.DefaultRoomVersion, "6");
  auto supported = hollowmere::SupportedRoomVersions();
  // Equal sizes together with the lookup of each supported version below show that the two sets
  // are the same.
  ASSERT_EQ(caps.AvailableRoomVersions.size(), supported.size());
  for (const auto& [v, d] : supported) EXPECT_EQ(caps.AvailableRoomVersions.at(v), d.Stable ? "stable" : "unstable");

  api::QueryServerBannedFromRoomResponse banned;
  Error err = Q().QueryServerBannedFromRoom(kCtx, {"evil", kRoom}, banned);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "no server ACL tracking");

  acls::ServerACLs tracker;
  // "evil" matches both the allow pattern and the deny list, and the deny entry must win.
  tracker.OnServerACLUpdate(MakeEvent(kRoom, "m.room.server_acl", "",
                                      json::object{{"allow", json::array{"*"}}, {"deny", json::array{"evil"}}},
                                      "@alice:test"));
  Queryer q = Q();
  // The Queryer holds a plain pointer to the tracker, which therefore has to live as long as q is
  // used.
  q.ServerACLs = &tracker;
  for (const auto& [server, want] : std::vector<std::pair<std::string, bool>>{{"evil", true}, {"good", false}}) {
    ASSERT_FALSE(q.QueryServerBannedFromRoom(kCtx, {server, kRoom}, banned));
    EXPECT_EQ(banned.Banned, want) << server;
  }
}

}  // namespace
}  // namespace korvalin::roomserver::query
