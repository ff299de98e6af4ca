// Invites made here (checked, sent to a remote invitee's server, input) and
// invites from other servers (recorded as invite memberships).

#include "roomserver/internal/perform/invite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "roomserver/internal/perform/fixture_test.h"

namespace korvalin::roomserver::internal::testing {
namespace {

// The tests judge an invite from two sides: the outputs counted by producer_ and the calls
// recorded by the fake federation sender fs_. The helpers turn the stripped state inside an event
// into plain strings, so that a mismatch prints readably.
class InviteTest : public PerformTest {
 protected:
  // The "invite_room_state" the invite carries in "unsigned".
  static json::value StrippedState(const hollowmere::Event& ev) {
    // An empty string is no JSON document and would make the parser throw, so an event without
    // unsigned data is read as an empty object.
    json::value u = json::parse(ev.Unsigned().empty() ? "{}" : ev.Unsigned());
    const json::value* s = u.as_object().if_contains("invite_room_state");
    // A missing key gives JSON null, which differs from an empty array. The test of invites from
    // other servers relies on that difference.
    return s ? *s : json::value();
  }
  // Each stripped entry as "type|state_key".
  static std::vector<std::string> Entries(const json::value& state) {
    std::vector<std::string> out;
    // A null state throws here, so a missing "invite_room_state" cannot pass for an empty list. An
    // empty state key leaves a bare bar at the end: the create event becomes "m.room.create|".
    for (const auto& e : state.as_array()) {
      out.push_back(std::string(e.at("type").as_string()) + "|" + std::string(e.at("state_key").as_string()));
    }
    return out;
  }
  // Calls the Inviter beneath the room server's own PerformInvite, because that one returns just
  // an error, while this one also returns the output events, which the remote case wants to see
  // empty.
  Result<std::vector<api::OutputEvent>> Direct(const api::PerformInviteRequest& req, api::PerformInviteResponse& res) {
    return rs_->Inviter->PerformInvite(kCtx, req, res);
  }
};

TEST_P(InviteTest, LocalInviteeIsInputDirectly) {
  CreateRoom();
  Send("m.room.name", "", json::object{{"name", "Room"}});
  // Taken after the room is created and named, so that the outputs of the setup are not counted as
  // the invite's.
  const size_t before = producer_->Count();
  Invite(kBob);

  EXPECT_FALSE(fs_.Called());
  EXPECT_TRUE(InvitePending(kRoom, kBob));
  auto invites = OutputsOf(api::OutputTypeNewInviteEvent, before);
  ASSERT_EQ(invites.size(), 1u);
  const hollowmere::Event& stored = invites[0].event.NewInviteEvent->Event.Unwrap();
  EXPECT_TRUE(stored.StateKeyEquals(kBob));
  // The invite once, first, then what the invitee may see of the room.
  EXPECT_EQ(Entries(StrippedState(stored)), (std::vector<std::string>{"m.room.member|@bob:test", "m.room.create|",
                                                                      "m.room.join_rules|", "m.room.name|"}));

  // The member list shows the pending invite beside the joins.
  api::QueryMembershipsForRoomResponse members;
  ASSERT_FALSE(rs_->QueryMembershipsForRoom(kCtx, {false, kRoom, ""}, members));
  // Keyed by user ID, so the order of the answer does not matter. Despite its name, JoinEvents
  // carries Bob's pending invite as well, which is why the membership is read from the content.
  std::map<std::string, std::string> got;
  for (const auto& e : members.JoinEvents) got[*e.StateKey] = json::parse(e.Content).at("membership").as_string();
  EXPECT_EQ(got, (std::map<std::string, std::string>{{kAlice, "join"}, {kBob, "invite"}}));
}

// A remote invitee's server gets the invite first; only what it signed and
// handed back goes into the room.
TEST_P(InviteTest, RemoteInviteeGetsTheInviteFirst) {
  CreateRoom();
  // An invite for some other user, handed back in the last case in place of the one that was sent
  // for @frank.
  hollowmere::Event unrelated = Make("m.room.member", "@x:remote", json::object{{"membership", "invite"}}, kAlice);
  struct Case {
    std::string name, target;
    Error err;
    std::optional<hollowmere::Event> answer;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"accepted", "@dave:remote", {}, std::nullopt, ""},
      {"refused by the remote server", "@erin:remote", NewError("remote says no"), std::nullopt, "remote says no"},
      {"another event handed back", "@frank:remote", {}, unrelated, "the invitee's server returned a different event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is shared by all cases. Without clearing, the second case would find two recorded
    // invites, and an answer set by one case could leak into the next.
    fs_.Invites.clear();
    fs_.InviteErr = c.err;
    fs_.InviteAnswer.reset();
    if (c.answer) fs_.InviteAnswer = c.answer->Headered(kVersion);
    // Counted anew in each round, since the accepted case adds an event to the room.
    const size_t before = NewRoomEvents().size();
    hollowmere::Event ev = Make("m.room.member", c.target, json::object{{"membership", "invite"}}, kAlice);
    api::PerformInviteResponse res;
    auto outputs = Direct(InviteRequest(ev, "test"), res);
    // A refusal is still an ok result: it is reported in res.Error. The output list stays empty
    // even on acceptance, because the invite then enters the room as an ordinary new event.
    ASSERT_TRUE(outputs.ok()) << outputs.error();
    EXPECT_TRUE(outputs->empty());

    ASSERT_EQ(fs_.Invites.size(), 1u);
    EXPECT_EQ(fs_.Invites[0].RoomVersion, kVersion);
    EXPECT_EQ(fs_.Invites[0].Event.Unwrap().EventID(), ev.EventID());
    json::array sent;
    for (const auto& s : fs_.Invites[0].InviteRoomState) sent.push_back(s.ToJSON());
    // The remote server is sent the invite itself as the first entry, then the room's create event
    // and join rules.
    EXPECT_EQ(Entries(sent),
              (std::vector<std::string>{"m.room.member|" + c.target, "m.room.create|", "m.room.join_rules|"}));
    if (c.refusal.empty()) {
      // The streamed message is evaluated only when the check fails, so an empty Error is not
      // dereferenced here.
      EXPECT_FALSE(res.Error) << res.Error->Msg;
      ASSERT_EQ(NewRoomEvents().size(), before + 1);
      EXPECT_EQ(NewRoomEvents().back().EventID(), ev.EventID());
      Accept(ev);
    } else {
      // This has to be an ASSERT, because the next lines dereference the error.
      ASSERT_TRUE(res.Error);
      EXPECT_EQ(res.Error->Code, api::PerformErrorNotAllowed);
      EXPECT_EQ(res.Error->Msg, c.refusal);
      EXPECT_EQ(NewRoomEvents().size(), before);
    }
  }
}

TEST_P(InviteTest, RefusedBeforeAnythingIsSentOrStored) {
  CreateRoom();
  // Alice is in the room as its creator, so inviting herself meets the membership check. Dave's
  // case gets past that and fails on the sender instead.
  struct Case {
    std::string name;
    hollowmere::Event ev;
    std::string msg;  // a prefix of the refusal
  } cases[] = {
      {"already joined", Make("m.room.member", kAlice, json::object{{"membership", "invite"}}, kAlice),
       "User is already joined to room"},
      // Bob is no member, so he may not invite: the remote invitee's server
      // is never asked.
      {"fails the room's rules", Make("m.room.member", kDave, json::object{{"membership", "invite"}}, kBob),
       "eventauth: "},
  };
  const size_t outputs = producer_->Count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::PerformInviteResponse res;
    // The call itself succeeds; the refusal is found in the response.
    ASSERT_FALSE(rs_->PerformInvite(kCtx, InviteRequest(c.ev, "test"), res));
    ASSERT_TRUE(res.Error);
    EXPECT_EQ(res.Error->Code, api::PerformErrorNotAllowed);
    EXPECT_TRUE(res.Error->Msg.starts_with(c.msg)) << res.Error->Msg;
  }
  // Checked after the loop, so these hold for both cases together: no federation call, no new
  // output and no invite on record for Dave.
  EXPECT_FALSE(fs_.Called());
  EXPECT_EQ(producer_->Count(), outputs);
  EXPECT_FALSE(InvitePending(kRoom, kDave));
}

// Another server's invite of a local user into a room unknown here is
// recorded as it comes, once.
TEST_P(InviteTest, InviteFromAnotherServerIsRecordedOnce) {
  const std::string room = "!far:remote";
  hollowmere::Event invite = RemoteInvite(room, kBob);
  // The very same event arrives twice. The repeat must succeed like the first, but write no second
  // output.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const size_t before = producer_->Count();
    api::PerformInviteResponse res;
    // Own invites pass "test" to InviteRequest as a second argument; invites from another server
    // are built without it.
    ASSERT_FALSE(rs_->PerformInvite(kCtx, InviteRequest(invite), res));
    EXPECT_FALSE(res.Error) << res.Error->Msg;
    auto written = OutputsOf(api::OutputTypeNewInviteEvent, before);
    if (round == 0) {
      ASSERT_EQ(written.size(), 1u);
      EXPECT_EQ(written[0].key, room);
      EXPECT_EQ(written[0].event.NewInviteEvent->RoomVersion, kVersion);
      const hollowmere::Event& ev = written[0].event.NewInviteEvent->Event.Unwrap();
      EXPECT_EQ(ev.EventID(), invite.EventID());
      // The inviting server sent no room state, and this one knows none.
      EXPECT_EQ(StrippedState(ev), json::array());
    } else {
      EXPECT_TRUE(written.empty());
    }
  }
  EXPECT_TRUE(InvitePending(room, kBob));
  // The invite is kept as a membership and does not become an event of the room.
  EXPECT_TRUE(NewRoomEvents().empty());
  EXPECT_FALSE(fs_.Called());

  // Stripped state the inviting server sent is passed on as it is.
  api::PerformInviteRequest withState = InviteRequest(RemoteInvite(room, kCarol));
  // Carol is used because Bob's invite is already pending, and a repeat for him would write no
  // output to look at. The expected list has this one entry: unlike for invites made here, the
  // invite itself is not put in front.
  withState.InviteRoomState = {{R"({"name":"Far"})", "", "m.room.name", kDave}};
  const size_t before = producer_->Count();
  api::PerformInviteResponse res;
  ASSERT_FALSE(rs_->PerformInvite(kCtx, withState, res));
  auto written = OutputsOf(api::OutputTypeNewInviteEvent, before);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(Entries(StrippedState(written[0].event.NewInviteEvent->Event.Unwrap())),
            std::vector<std::string>{"m.room.name|"});
}

TEST_P(InviteTest, MalformedOrForeignInvitesFromOtherServers) {
  {
    SCOPED_TRACE("for a user of another server");
    api::PerformInviteResponse res;
    // The refusal is in the response, while the malformed requests further down make the call
    // itself return an error.
    ASSERT_FALSE(rs_->PerformInvite(kCtx, InviteRequest(RemoteInvite("!far:remote", "@erin:elsewhere")), res));
    ASSERT_TRUE(res.Error);
    EXPECT_EQ(res.Error->Code, api::PerformErrorNotAllowed);
    EXPECT_EQ(res.Error->Msg, R"(User "@erin:elsewhere" does not belong to this homeserver)");
    EXPECT_FALSE(InvitePending("!far:remote", "@erin:elsewhere"));
  }
  struct Case {
    std::string name;
    api::PerformInviteRequest req;
    std::string err;
  } cases[] = {
      {"no event", {}, "PerformInvite: the request carries no invite event"},
      {"not a state event",
       InviteRequest(helpers::testing::MakeEvent("!far:remote", "m.room.member", std::nullopt,
                                                 json::object{{"membership", "invite"}}, kDave, {}, {}, "remote")),
       "invite must be a state event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::PerformInviteResponse res;
    Error err = rs_->PerformInvite(kCtx, c.req, res);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.err);
  }
  // No room was created in this test, so the count can be compared with zero instead of an earlier
  // value.
  EXPECT_EQ(producer_->Count(), 0u);
}

// A failure while recording another server's invite leaves no transaction
// open behind it.
TEST_P(InviteTest, FailedRecordingRollsBack) {
  auto* shared = dynamic_cast<storage::shared::Database*>(rs_->DB.get());
  ASSERT_NE(shared, nullptr);
  // With its table gone, storing the invite fails partway through the work. The error prefix
  // checked below shows that it was this step that failed.
  ASSERT_TRUE(shared->DB->Exec(kCtx, "DROP TABLE roomserver_invites").ok());
  api::PerformInviteResponse res;
  Error err = rs_->PerformInvite(kCtx, InviteRequest(RemoteInvite("!far:remote", kBob)), res);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("updateToInviteMembership: ")) << err;
  EXPECT_EQ(producer_->Count(), 0u);
  if (pg()) {
    // Starts at -1, so that a scan that stored nothing could not pass for zero open transactions.
    int64_t open = -1;
    ASSERT_FALSE(shared->DB
                     ->QueryRow(kCtx,
                                "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state "
                                "LIKE 'idle in transaction%'")
                     .Scan(open));
    // The pattern's trailing % also matches sessions idle in an aborted transaction. The
    // connection running this query is active at that moment and does not count itself.
    EXPECT_EQ(open, 0);
  }
}

KV_ENGINE_SUITE(InviteTest);

}  // namespace
}  // namespace korvalin::roomserver::internal::testing
