// Leaves and invite rejections: local ones as "leave" events through the
// input pipeline, rejections of other servers' invites through the
// federation sender.

#include "roomserver/internal/perform/leave.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "roomserver/internal/perform/fixture_test.h"

namespace korvalin::roomserver::internal::testing {
namespace {

class LeaveTest : public PerformTest {
 protected:
  Error Leave(const std::string& roomID, const std::string& userID) {
    api::PerformLeaveResponse res;
    return rs_->PerformLeave(kCtx, {roomID, userID}, res);
  }
};

TEST_P(LeaveTest, RefusedWhenThereIsNothingToLeave) {
  CreateRoom();
  Join(kBob);
  Send("m.room.member", kBob, json::object{{"membership", "leave"}}, kBob);
  Join(kCarol);
  Send("m.room.member", kCarol, json::object{{"membership", "ban"}}, kAlice);
  const size_t outputs = producer_->Count();
  struct Case {
    std::string name, room, user, err;
  } cases[] = {
      {"malformed user ID", kRoom, "alice", R"(Supplied user ID "alice" in incorrect format)"},
      {"another server's user", kRoom, kDave, R"(User "@dave:remote" does not belong to this homeserver)"},
      {"an alias", "#room:test", kAlice, R"(Room ID "#room:test" is invalid)"},
      {"unknown room", "!nowhere:test", kAlice, R"(Room "!nowhere:test" does not exist)"},
      {"never a member", kRoom, "@zed:test", R"(User "@zed:test" is not a member of room "!room:test")"},
      {"left already", kRoom, kBob, R"(User "@bob:test" is not joined to the room (membership is "leave"))"},
      {"banned", kRoom, kCarol, R"(User "@carol:test" is not joined to the room (membership is "ban"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = Leave(c.room, c.user);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(api::FindPerformError(err), nullptr);
  }
  EXPECT_EQ(producer_->Count(), outputs);
  EXPECT_FALSE(fs_.Called());
}

// A joined user, and a user invited by a local user, leave by a "leave"
// event of their own, which the input pipeline writes out (with the
// retired invite); the leaver itself writes nothing.
TEST_P(LeaveTest, LocalLeaveIsALeaveEvent) {
  CreateRoom();
  Join(kBob);
  Invite(kCarol);
  struct Case {
    const char* user;
    size_t retired;
  } cases[] = {{kBob, 0}, {kCarol, 1}};
  for (const auto& c : cases) {
    const std::string user = c.user;
    SCOPED_TRACE(user);
    const size_t before = producer_->Count();
    ASSERT_FALSE(Leave(kRoom, user));
    auto events = OutputsOf(api::OutputTypeNewRoomEvent, before);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(OutputsOf(api::OutputTypeRetireInviteEvent, before).size(), c.retired);
    EXPECT_EQ(producer_->Count(), before + 1 + c.retired);
    const hollowmere::Event& ev = events[0].event.NewRoomEvent->Event.Unwrap();
    EXPECT_EQ(ev.Type(), "m.room.member");
    EXPECT_TRUE(ev.StateKeyEquals(user));
    EXPECT_EQ(ev.Sender(), user);
    EXPECT_EQ(*ev.Membership(), "leave");
    EXPECT_EQ(MembershipOf(user), "leave");
  }
  EXPECT_FALSE(InvitePending(kRoom, kCarol));
  EXPECT_FALSE(fs_.Called());
}

// Rejecting another server's invite asks that server, and retires the
// invite here whether or not it answered: the user can always dismiss it,
// and it does not linger to steer later leaves and joins.
TEST_P(LeaveTest, RejectingAnotherServersInvite) {
  struct Case {
    std::string name, room;
    Error remote;
  } cases[] = {
      {"the inviting server agrees", "!one:remote", {}},
      {"the inviting server is unreachable", "!two:remote", NewError("unreachable")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs_.Leaves.clear();
    fs_.LeaveErr = c.remote;
    hollowmere::Event invite = RemoteInvite(c.room, kBob);
    api::PerformInviteResponse inviteRes;
    ASSERT_FALSE(rs_->PerformInvite(kCtx, InviteRequest(invite), inviteRes));
    ASSERT_TRUE(InvitePending(c.room, kBob));

    const size_t before = producer_->Count();
    ASSERT_FALSE(Leave(c.room, kBob));
    ASSERT_EQ(fs_.Leaves.size(), 1u);
    EXPECT_EQ(fs_.Leaves[0].RoomID, c.room);
    EXPECT_EQ(fs_.Leaves[0].UserID, kBob);
    EXPECT_EQ(fs_.Leaves[0].ServerNames, std::vector<std::string>{"remote"});
    auto sent = producer_->Sent();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().key, c.room);
    api::OutputEvent out = Decode(sent.back());
    ASSERT_EQ(out.Type, api::OutputTypeRetireInviteEvent);
    EXPECT_EQ(out.RetireInviteEvent->EventID, invite.EventID());
    EXPECT_EQ(out.RetireInviteEvent->TargetUserID, kBob);
    EXPECT_EQ(out.RetireInviteEvent->Membership, "leave");
    EXPECT_EQ(out.RetireInviteEvent->RetiredByEventID, "");

    EXPECT_FALSE(InvitePending(c.room, kBob));
    // Nothing is left to leave, and the inviting server is not asked again.
    Error again = Leave(c.room, kBob);
    ASSERT_TRUE(again);
    EXPECT_EQ(again.Message(), "Room \"" + c.room + "\" does not exist");
    EXPECT_EQ(fs_.Leaves.size(), 1u);
  }
}

KV_ENGINE_SUITE(LeaveTest);

}  // namespace
}  // namespace korvalin::roomserver::internal::testing
