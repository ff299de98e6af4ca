// Memberships, invites, aliases and the room directory, on both engines.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "roomserver/storage/fixture_test.h"

namespace korvalin::roomserver::storage::testing {
namespace {

using types::EventNID;
using types::EventStateKeyNID;
using types::RoomNID;

// Checks how the store keeps each user's place in a room, together with invites, aliases and
// published rooms. A test first calls Room, which stores a create event and remembers it in
// creates_, then Move, which stores a member event citing that create event and changes the
// membership row through an updater and a commit. The checks read back through db_, with raw
// counts and direct table access where the store's own calls can't show whether a row exists. Room
// has to come before Move for the same room ID, because creates_[room] would otherwise supply a
// default event.
class MembershipsTest : public StoreTest {
 protected:
  // A stored create event for room, and its room NID.
  RoomNID Room(const std::string& room) {
    hollowmere::Event create = Create(room);
    creates_[room] = create;
    return Store(create).RoomNID;
  }
  // Stores a membership event and moves the row as the input pipeline would.
  void Move(const std::string& room, const std::string& user, const std::string& membership, bool local = true) {
    hollowmere::Event ev = Member(room, user, membership, {creates_[room]});
    Store(ev);
    // Storing the event leaves the membership row to the updater, so both steps are needed, with
    // the store first because SetToJoin and SetToLeave name the event only by its ID.
    auto u = db_->MembershipUpdater(kCtx, room, user, local, kVersion);
    ASSERT_TRUE(u.ok()) << u.error().Message();
    if (membership == "join") {
      ASSERT_TRUE((*u)->SetToJoin(user, ev.EventID(), false).ok());
    } else if (membership == "invite") {
      ASSERT_TRUE((*u)->SetToInvite(ev).ok());
    } else {
      // Any string other than join or invite lands here, so a misspelt membership moves the user
      // to leave.
      ASSERT_TRUE((*u)->SetToLeave(user, ev.EventID()).ok());
    }
    // An Error converts to true when it holds a failure, so ASSERT_FALSE is the success check. A
    // failed ASSERT ends only Move, and the calling test carries on.
    ASSERT_FALSE((*u)->Commit());
    events_[room + user] = ev;
  }
  EventStateKeyNID UserNID(const std::string& user) {
    auto m = db_->EventStateKeyNIDs(kCtx, {user});
    EXPECT_TRUE(m.ok() && m->contains(user));
    // Falls back to NID 0 after the EXPECT has recorded the failure. ASSERT can't be used here
    // because it needs a function returning void.
    return m.ok() && m->contains(user) ? m->at(user) : EventStateKeyNID{0};
  }
  std::map<std::string, hollowmere::Event> creates_, events_;
};
KV_ENGINE_SUITE(MembershipsTest);

TEST_P(MembershipsTest, GetMembershipAndTheUpdaters) {
  RoomNID room = Room("!a:test");
  // A user never seen gets a NID and no membership.
  auto m = db_->GetMembership(kCtx, room, "@new:test");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->EventNID, EventNID{0});
  EXPECT_FALSE(m->StillInRoom);
  EventStateKeyNID newNID = UserNID("@new:test");
  ASSERT_TRUE(db_->GetMembership(kCtx, room, "@new:test").ok());
  EXPECT_EQ(UserNID("@new:test"), newNID);

  // Invite: newly stored once; the row is not rewritten the second time.
  hollowmere::Event invite = Member("!a:test", "@bob:test", "invite", {creates_["!a:test"]});
  Store(invite);
  // The first round finds no invite and stores one: IsInvite is false and SetToInvite gives true.
  // The second finds the committed row, so both answers flip.
  for (bool want : {true, false}) {
    auto u = db_->MembershipUpdater(kCtx, "!a:test", "@bob:test", false, kVersion);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ((*u)->IsInvite(), !want);
    auto stored = (*u)->SetToInvite(invite);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(*stored, want);
    ASSERT_FALSE((*u)->Commit());
  }
  m = db_->GetMembership(kCtx, room, "@bob:test");
  ASSERT_TRUE(m.ok());
  // An invited user has a row but does not count as being in the room.
  EXPECT_FALSE(m->StillInRoom);
  auto invites = db_->GetInvitesForUser(kCtx, room, UserNID("@bob:test"));
  ASSERT_TRUE(invites.ok());
  ASSERT_EQ(invites->EventIDs, std::vector<std::string>{invite.EventID()});
  EXPECT_EQ(invites->SenderUserNIDs, std::vector<EventStateKeyNID>{UserNID("@bob:test")});

  // Join retires the invite; joining again as an update rewrites the row
  // and retires nothing; joining again otherwise leaves the row.
  hollowmere::Event join = Member("!a:test", "@bob:test", "join", {invite});
  Store(join);
  auto u = db_->MembershipUpdater(kCtx, "!a:test", "@bob:test", false, kVersion);
  ASSERT_TRUE(u.ok());
  auto retired = (*u)->SetToJoin("@bob:test", join.EventID(), false);
  ASSERT_TRUE(retired.ok()) << retired.error().Message();
  EXPECT_EQ(*retired, std::vector<std::string>{invite.EventID()});
  ASSERT_FALSE((*u)->Commit());
  m = db_->GetMembership(kCtx, room, "@bob:test");
  EXPECT_TRUE(m->StillInRoom);
  // Kept as the reference for the rejoin loop below, which tells a rewritten row from an untouched
  // one by this number.
  EventNID joinNID = m->EventNID;
  EXPECT_NE(joinNID, EventNID{0});
  EXPECT_TRUE(db_->GetInvitesForUser(kCtx, room, UserNID("@bob:test"))->EventIDs.empty());

  hollowmere::Event rejoin = Member("!a:test", "@bob:test", "join", {join});
  Store(rejoin);
  // The order matters: with update false the row must still hold joinNID, and with true it moves
  // on to the rejoin event. Run the other way round, the false case would start from a row already
  // rewritten.
  for (bool update : {false, true}) {
    u = db_->MembershipUpdater(kCtx, "!a:test", "@bob:test", false, kVersion);
    ASSERT_TRUE(u.ok());
    EXPECT_TRUE((*u)->IsJoin());
    retired = (*u)->SetToJoin("@bob:test", rejoin.EventID(), update);
    ASSERT_TRUE(retired.ok());
    EXPECT_TRUE(retired->empty());
    ASSERT_FALSE((*u)->Commit());
    m = db_->GetMembership(kCtx, room, "@bob:test");
    EXPECT_EQ(m->EventNID == joinNID, !update);
  }

  // Leave, and leave again: the row stays.
  hollowmere::Event leave = Member("!a:test", "@bob:test", "leave", {rejoin});
  Store(leave);
  for (int i = 0; i < 2; ++i) {
    u = db_->MembershipUpdater(kCtx, "!a:test", "@bob:test", false, kVersion);
    ASSERT_TRUE(u.ok());
    // At i = 0 the row is still the join; at i = 1 it is the leave committed in the round before.
    EXPECT_EQ((*u)->IsLeave(), i == 1);
    ASSERT_TRUE((*u)->SetToLeave("@bob:test", leave.EventID()).ok());
    ASSERT_FALSE((*u)->Commit());
  }
  m = db_->GetMembership(kCtx, room, "@bob:test");
  EXPECT_FALSE(m->StillInRoom);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM roomserver_membership"), 1);  // GetMembership adds no row
}

TEST_P(MembershipsTest, MembershipQueries) {
  RoomNID a = Room("!a:test");
  RoomNID b = Room("!b:test");
  RoomNID c = Room("!c:test");
  Move("!a:test", "@alice:test", "join");
  Move("!b:test", "@alice:test", "join");
  Move("!a:test", "@abc:test", "join", false);
  Move("!a:test", "@a_c:test", "join");
  Move("!b:test", "@carol:test", "invite");
  Move("!c:test", "@alice:test", "leave");

  // @alice is joined to two of the rooms and has left the third, hence 2. @carol is only invited,
  // so she is absent, and the unknown room adds nothing and causes no error.
  auto joined = db_->JoinedUsersSetInRooms(kCtx, {"!a:test", "!b:test", "!c:test", "!unknown:test"});
  ASSERT_TRUE(joined.ok()) << joined.error().Message();
  EXPECT_EQ(*joined, (std::map<std::string, int64_t>{{"@alice:test", 2}, {"@abc:test", 1}, {"@a_c:test", 1}}));
  EXPECT_TRUE(db_->JoinedUsersSetInRooms(kCtx, {})->empty());

  auto rooms = db_->GetRoomsByMembership(kCtx, "@alice:test", "join");
  ASSERT_TRUE(rooms.ok());
  // Sorted so that the comparison does not depend on the order in which the engine returns rows.
  std::sort(rooms->begin(), rooms->end());
  EXPECT_EQ(*rooms, (std::vector<std::string>{"!a:test", "!b:test"}));
  // Asking for ban finds the room @alice left: leave and ban select the same rows. The names are
  // case-sensitive, as the rejected Join below shows.
  EXPECT_EQ(*db_->GetRoomsByMembership(kCtx, "@alice:test", "ban"), std::vector<std::string>{"!c:test"});
  EXPECT_EQ(db_->GetRoomsByMembership(kCtx, "@alice:test", "Join").error().Message(),
            "GetRoomsByMembership: invalid membership Join");
  // An unknown user gives an empty list here, while GetKnownUsers and ForgetRoom answer ErrNoRows
  // for the same user.
  EXPECT_TRUE(db_->GetRoomsByMembership(kCtx, "@nobody:test", "join")->empty());

  auto nids = db_->GetMembershipEventNIDsForRoom(kCtx, b, false, false);
  ASSERT_TRUE(nids.ok());
  EXPECT_EQ(nids->size(), 2u);  // the invite's row has event NID 0
  EXPECT_NE(std::find(nids->begin(), nids->end(), EventNID{0}), nids->end());
  // The first flag narrows the two rows of this room to @alice's join; the second, used on the
  // next line, also drops remote users.
  EXPECT_EQ(db_->GetMembershipEventNIDsForRoom(kCtx, b, true, false)->size(), 1u);
  EXPECT_EQ(db_->GetMembershipEventNIDsForRoom(kCtx, a, true, true)->size(), 2u);  // @abc is remote

  EXPECT_TRUE(*db_->GetLocalServerInRoom(kCtx, a));
  RoomNID d = Room("!d:test");
  Move("!d:test", "@remote:test", "join", false);
  Move("!d:test", "@local:test", "invite", true);
  // The joined user is remote and the local one is merely invited. A local server counts as in the
  // room only through a user who is both local and joined.
  EXPECT_FALSE(*db_->GetLocalServerInRoom(kCtx, d));

  // Known users: the search string is literal, "_" included.
  auto known = db_->GetKnownUsers(kCtx, "@alice:test", "a_c", 10);
  ASSERT_TRUE(known.ok()) << known.error().Message();
  EXPECT_EQ(*known, std::vector<std::string>{"@a_c:test"});
  known = db_->GetKnownUsers(kCtx, "@alice:test", "", 2);
  ASSERT_TRUE(known.ok());
  EXPECT_EQ(known->size(), 2u);
  EXPECT_TRUE(db_->GetKnownUsers(kCtx, "@alice:test", "%", 10)->empty());
  EXPECT_TRUE(Is(db_->GetKnownUsers(kCtx, "@nobody:test", "", 10).error(), sqlutil::ErrNoRows));

  // Forgetting hides the row from the lists, not from GetMembership.
  ASSERT_FALSE(db_->ForgetRoom(kCtx, "@alice:test", "!c:test", true));
  EXPECT_TRUE(db_->GetRoomsByMembership(kCtx, "@alice:test", "leave")->empty());
  auto m = db_->GetMembership(kCtx, c, "@alice:test");
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->Forgotten);
  EXPECT_FALSE(m->StillInRoom);
  // Passing false undoes the forgetting, so the row was only marked and its membership is still
  // leave.
  ASSERT_FALSE(db_->ForgetRoom(kCtx, "@alice:test", "!c:test", false));
  EXPECT_EQ(db_->GetRoomsByMembership(kCtx, "@alice:test", "leave")->size(), 1u);
  EXPECT_EQ(db_->ForgetRoom(kCtx, "@alice:test", "!unknown:test", true).Message(), "expected one room, got 0");
  EXPECT_TRUE(Is(db_->ForgetRoom(kCtx, "@nobody:test", "!c:test", true), sqlutil::ErrNoRows));
}

TEST_P(MembershipsTest, AliasesAndPublishedRooms) {
  ASSERT_FALSE(db_->SetRoomAlias(kCtx, "#a:test", "!a:test", "@alice:test"));
  // An alias already taken is refused with an error, and the two reads below confirm that the
  // first room and creator stay.
  EXPECT_TRUE(db_->SetRoomAlias(kCtx, "#a:test", "!b:test", "@bob:test"));
  EXPECT_EQ(*db_->GetRoomIDForAlias(kCtx, "#a:test"), "!a:test");
  EXPECT_EQ(*db_->GetCreatorIDForAlias(kCtx, "#a:test"), "@alice:test");
  // An unknown alias is no error: the call succeeds with an empty string, so callers have to test
  // for that.
  EXPECT_EQ(*db_->GetRoomIDForAlias(kCtx, "#none:test"), "");
  EXPECT_EQ(*db_->GetCreatorIDForAlias(kCtx, "#none:test"), "");
  EXPECT_EQ(*db_->GetAliasesForRoomID(kCtx, "!a:test"), std::vector<std::string>{"#a:test"});
  ASSERT_FALSE(db_->RemoveRoomAlias(kCtx, "#a:test"));
  // Removing an alias that is already gone succeeds too.
  ASSERT_FALSE(db_->RemoveRoomAlias(kCtx, "#a:test"));
  EXPECT_EQ(*db_->GetRoomIDForAlias(kCtx, "#a:test"), "");
  // An empty list on both engines.
  auto none = db_->GetAliasesForRoomID(kCtx, "!a:test");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  for (const char* r : {"!c:test", "!a:test", "!b:test"}) ASSERT_FALSE(db_->PublishRoom(kCtx, r, true));
  ASSERT_FALSE(db_->PublishRoom(kCtx, "!b:test", false));
  // Compared without sorting although the rooms were published as c, a, b, so the store has to
  // return them ordered by room ID.
  EXPECT_EQ(*db_->GetPublishedRooms(kCtx), (std::vector<std::string>{"!a:test", "!c:test"}));
  // Unpublishing !b:test keeps its row and only changes the flag, hence three rows for two
  // published rooms.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM roomserver_published"), 3);
  EXPECT_FALSE(*d().PublishedTable->SelectPublishedFromRoomID(kCtx, "!b:test"));
  EXPECT_FALSE(*d().PublishedTable->SelectPublishedFromRoomID(kCtx, "!never:test"));
}

TEST_P(MembershipsTest, ConcurrentAssignmentsMeetOnOneNumber) {
  RoomNID room = Room("!a:test");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // Eight threads ask for the same ten unknown users, 80 calls in all, so several may try to
    // assign a NID to one user at once. Each call must succeed whichever thread gets there first.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // A fresh set of caches per task, so that every task reaches the table.
        if (!db_->GetMembership(kCtx, room, "@same" + std::to_string(i) + ":test").ok()) ++failures;
      }
      (void)t;
    });
  }
  // The threads use room and failures by reference, so they must finish before the count is read
  // and before these locals go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM roomserver_event_state_keys WHERE event_state_key LIKE '@same%'"), 10);
}

TEST_P(MembershipsTest, InvitesTable) {
  auto& inv = *d().InvitesTable;
  // The event ID decides what is a duplicate: the second insert of $i1 succeeds but reports false,
  // meaning that nothing new was stored.
  for (bool want : {true, false}) {
    auto ins = inv.InsertInviteEvent(kCtx, nullptr, "$i1", RoomNID{1}, EventStateKeyNID{5}, EventStateKeyNID{6}, "{}");
    ASSERT_TRUE(ins.ok());
    EXPECT_EQ(*ins, want);
  }
  // The same user now has two active invites to room 1, from different senders. The one to room 2
  // is there to show that retiring goes by room.
  ASSERT_TRUE(
      inv.InsertInviteEvent(kCtx, nullptr, "$i2", RoomNID{1}, EventStateKeyNID{5}, EventStateKeyNID{7}, "{}").ok());
  ASSERT_TRUE(
      inv.InsertInviteEvent(kCtx, nullptr, "$i3", RoomNID{2}, EventStateKeyNID{5}, EventStateKeyNID{7}, "{}").ok());
  auto active = inv.SelectInviteActiveForUserInRoom(kCtx, EventStateKeyNID{5}, RoomNID{1});
  ASSERT_TRUE(active.ok());
  EXPECT_EQ(active->EventIDs.size(), 2u);
  auto retired = inv.UpdateInviteRetired(kCtx, nullptr, RoomNID{1}, EventStateKeyNID{5});
  ASSERT_TRUE(retired.ok());
  std::sort(retired->begin(), retired->end());
  EXPECT_EQ(*retired, (std::vector<std::string>{"$i1", "$i2"}));
  // Retiring again returns nothing, since only active invites are reported. A room and user
  // without invites is no error either.
  EXPECT_TRUE(inv.UpdateInviteRetired(kCtx, nullptr, RoomNID{1}, EventStateKeyNID{5})->empty());
  EXPECT_TRUE(inv.UpdateInviteRetired(kCtx, nullptr, RoomNID{9}, EventStateKeyNID{9})->empty());
  // Inserting a retired invite again is still a duplicate and does not make it active, as the
  // empty list below shows.
  EXPECT_FALSE(
      *inv.InsertInviteEvent(kCtx, nullptr, "$i1", RoomNID{1}, EventStateKeyNID{5}, EventStateKeyNID{6}, "{}"));
  EXPECT_TRUE(inv.SelectInviteActiveForUserInRoom(kCtx, EventStateKeyNID{5}, RoomNID{1})->EventIDs.empty());
  EXPECT_EQ(inv.SelectInviteActiveForUserInRoom(kCtx, EventStateKeyNID{5}, RoomNID{2})->EventIDs.size(), 1u);
}

}  // namespace
}  // namespace korvalin::roomserver::storage::testing
