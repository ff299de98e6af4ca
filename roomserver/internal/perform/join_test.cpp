// Joins: refusals, local joins, and joins handed to the federation sender.

#include "roomserver/internal/perform/join.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "roomserver/internal/perform/fixture_test.h"

namespace korvalin::roomserver::internal::testing {
namespace {

// Each test checks the response together with what reached the producer and the fake federation
// sender, since a join must take one route and leave the other untouched.
class JoinTest : public PerformTest {
 protected:
  // PerformJoin returns nothing, so success or failure is read from the Error in the response.
  api::PerformJoinResponse Join(const api::PerformJoinRequest& req) {
    api::PerformJoinResponse res;
    rs_->PerformJoin(kCtx, req, res);
    return res;
  }
};

TEST_P(JoinTest, RefusedBeforeAnythingIsStoredOrSent) {
  CreateRoom();
  const size_t outputs = producer_->Count();
  // The cases follow the order of the checks: user ID, user's server, first character of the room,
  // form of the room ID, existence of the room, and finally the alias. The alias failures come
  // back with the default code, which answers with status 500.
  struct Case {
    std::string name;
    // The fields are the room ID or alias, the user, the content and the servers to try.
    api::PerformJoinRequest req;
    api::PerformErrorCode code;
    std::string msg;
    int status;
  } cases[] = {
      {"malformed user ID",
       {kRoom, "alice", {}, {}},
       api::PerformErrorBadRequest,
       R"(Supplied user ID "alice" in incorrect format)",
       400},
      {"another server's user",
       {kRoom, kDave, {}, {}},
       api::PerformErrorBadRequest,
       R"(User "@dave:remote" does not belong to this homeserver)",
       400},
      {"neither room ID nor alias",
       {"room", kBob, {}, {}},
       api::PerformErrorBadRequest,
       R"(Room ID or alias "room" is invalid)",
       400},
      {"room ID without a server",
       {"!room", kBob, {}, {}},
       api::PerformErrorBadRequest,
       R"(Room ID "!room" is invalid: hollowmere: invalid ID "!room" missing ':')",
       400},
      {"unknown local room, only this server named",
       {"!nowhere:test", kBob, {}, {"test"}},
       api::PerformErrorNoRoom,
       R"(Room ID "!nowhere:test" does not exist)",
       404},
      {"alias without a server",
       {"#alias", kBob, {}, {}},
       api::PerformErrorCode{},
       R"(Alias "#alias" is not in the correct format)",
       500},
      {"unknown local alias",
       {"#nope:test", kBob, {}, {}},
       api::PerformErrorCode{},
       R"(Alias "#nope:test" not found)",
       500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::PerformJoinResponse res = Join(c.req);
    // Has to stop the test on failure, since the lines after it dereference the error.
    ASSERT_TRUE(res.Error);
    EXPECT_EQ(res.Error->Code, c.code);
    EXPECT_EQ(res.Error->Msg, c.msg);
    EXPECT_EQ(res.Error->JSONResponse().Code, c.status);
    // The room ID is filled in once a join has succeeded or was handed to other servers. None of
    // these cases gets that far.
    EXPECT_EQ(res.RoomID, "");
    EXPECT_EQ(res.JoinedVia, "");
  }
  // Holds for the last cases too: "#nope:test" belongs to this server, and for "!nowhere:test" the
  // sole server named is this one, which is dropped from the list.
  EXPECT_FALSE(fs_.Called());
  EXPECT_EQ(producer_->Count(), outputs);
  EXPECT_EQ(MembershipOf(kBob), "");

  // A failed alias lookup is a failure, not an unknown alias.
  auto* shared = dynamic_cast<storage::shared::Database*>(rs_->DB.get());
  ASSERT_NE(shared, nullptr);
  // Breaks the lookup itself. This comes last because the alias cases above need the table.
  ASSERT_TRUE(shared->DB->Exec(kCtx, "DROP TABLE roomserver_room_aliases").ok());
  api::PerformJoinResponse res = Join({"#room:test", kBob, {}, {}});
  ASSERT_TRUE(res.Error);
  EXPECT_EQ(res.Error->Code, api::PerformErrorCode{});
  EXPECT_TRUE(res.Error->Msg.starts_with(R"(Lookup room alias "#room:test" failed: )")) << res.Error->Msg;
}

// Covers three local joins in a row: Bob's first, his repeat, and Carol's by alias. The event
// count must grow by one over the first two together.
TEST_P(JoinTest, LocalJoinInputsTheMembershipOnce) {
  CreateRoom();
  const size_t before = NewRoomEvents().size();

  // The supplied membership gives way to "join"; the rest of the content
  // stays. The local server among the servers to try is dropped.
  api::PerformJoinRequest req{kRoom, kBob, json::object{{"membership", "leave"}, {"displayname", "x"}}, {"test"}};
  // Traced: "test" is dropped, which leaves no server to try, so the event is built and input
  // here.
  api::PerformJoinResponse res = Join(req);
  ASSERT_FALSE(res.Error) << res.Error->Msg;
  EXPECT_EQ(res.RoomID, kRoom);
  EXPECT_EQ(res.JoinedVia, "test");
  auto events = NewRoomEvents();
  ASSERT_EQ(events.size(), before + 1);
  const hollowmere::Event& join = events.back();
  EXPECT_EQ(join.Type(), "m.room.member");
  EXPECT_TRUE(join.StateKeyEquals(kBob));
  EXPECT_EQ(join.Sender(), kBob);
  // Compares parsed JSON, so the order of the keys in the stored content does not matter.
  EXPECT_EQ(json::parse(join.Content()), (json::object{{"membership", "join"}, {"displayname", "x"}}));
  EXPECT_EQ(MembershipOf(kBob), "join");

  // Already joined: success again, nothing new.
  res = Join({kRoom, kBob, {}, {}});
  ASSERT_FALSE(res.Error) << res.Error->Msg;
  EXPECT_EQ(res.JoinedVia, "test");
  // The count is still the one after the first join: the repeat built an event but did not input
  // it.
  EXPECT_EQ(NewRoomEvents().size(), before + 1);

  // By a local alias.
  ASSERT_FALSE(DB().SetRoomAlias(kCtx, "#room:test", kRoom, kAlice));
  // Carol has not joined yet. Using Bob again would succeed without showing that the alias leads
  // to a stored membership.
  res = Join({"#room:test", kCarol, {}, {}});
  ASSERT_FALSE(res.Error) << res.Error->Msg;
  EXPECT_EQ(res.RoomID, kRoom);
  EXPECT_EQ(res.JoinedVia, "test");
  EXPECT_EQ(MembershipOf(kCarol), "join");
  EXPECT_FALSE(fs_.Called());
}

TEST_P(JoinTest, RefusedLocalJoinChangesNothing) {
  CreateRoom();
  // Bob has no invite, so under this rule his membership event can be built but is rejected when
  // it is input.
  Send("m.room.join_rules", "", json::object{{"join_rule", "invite"}});
  // Counted after the rule is sent, so that its own output is left out.
  const size_t outputs = producer_->Count();
  api::PerformJoinResponse res = Join({kRoom, kBob, {}, {}});
  ASSERT_TRUE(res.Error);
  EXPECT_EQ(res.Error->Code, api::PerformErrorNotAllowed);
  // The prefix comes from the joiner. What follows is the input's own wording, so it is not pinned
  // down here.
  EXPECT_TRUE(res.Error->Msg.starts_with("InputRoomEvents auth failed: ")) << res.Error->Msg;
  EXPECT_EQ(producer_->Count(), outputs);
  EXPECT_EQ(MembershipOf(kBob), "");
}

TEST_P(JoinTest, OtherServersRoomsGoThroughTheFederationSender) {
  lindquay::HTTPError refusal;
  refusal.Code = 502;
  // The message is itself a JSON body, which lets the end of this test check that it reaches the
  // client unchanged.
  refusal.Message = R"({"errcode":"M_UNKNOWN","error":"x"})";
  // The directory and answer fields are what the fake replies with; servers, roomID, via and err
  // are what the join must make of it.
  struct Case {
    std::string name;
    api::PerformJoinRequest req;
    fsapi::PerformDirectoryLookupResponse directory;
    Error directoryErr;
    fsapi::PerformJoinResponse answer;
    // The servers the join was handed, or none when it was not.
    std::optional<std::vector<std::string>> servers;
    std::string roomID, via;
    std::optional<api::PerformError> err;
  } cases[] = {
      {"room of another server",
       {"!r:remote", kBob, {}, {"test", "other"}},
       {},
       {},
       {"other", std::nullopt},
       std::vector<std::string>{"other", "remote"},
       "!r:remote",
       "other",
       std::nullopt},
      {"alias of another server: its server first, then the directory's",
       {"#a:far", kBob, {}, {}},
       {"!r:remote", {"s1", "s2"}},
       {},
       {"s1", std::nullopt},
       std::vector<std::string>{"far", "s1", "s2", "remote"},
       "!r:remote",
       "s1",
       std::nullopt},
      {"remote refusal",
       {"!r:remote", kBob, {}, {}},
       {},
       {},
       {"", refusal},
       std::vector<std::string>{"remote"},
       "!r:remote",
       "",
       api::PerformError{refusal.Message, 502, api::PerformErrRemote}},
      {"directory lookup fails",
       {"#a:far", kBob, {}, {}},
       {},
       NewError("unreachable"),
       {},
       std::nullopt,
       "",
       "",
       api::PerformError{R"(Looking up alias "#a:far" over federation failed: unreachable)", 0, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The records pile up across cases, while the size checks below expect exactly one call per
    // case.
    fs_.Joins.clear();
    fs_.DirectoryLookups.clear();
    fs_.DirectoryAnswer = c.directory;
    fs_.DirectoryErr = c.directoryErr;
    fs_.JoinAnswer = c.answer;
    api::PerformJoinResponse res = Join(c.req);
    // A remote refusal still carries the room ID, because the room was known when the join was
    // handed over. A failed directory lookup leaves it empty, since no ID was found.
    EXPECT_EQ(res.RoomID, c.roomID);
    EXPECT_EQ(res.JoinedVia, c.via);
    // Compares presence first, so that the block below can read both errors.
    ASSERT_EQ(res.Error.has_value(), c.err.has_value()) << (res.Error ? res.Error->Msg : "");
    if (c.err) {
      EXPECT_EQ(res.Error->Msg, c.err->Msg);
      EXPECT_EQ(res.Error->Code, c.err->Code);
      EXPECT_EQ(res.Error->RemoteCode, c.err->RemoteCode);
    }
    if (c.req.RoomIDOrAlias.starts_with('#')) {
      ASSERT_EQ(fs_.DirectoryLookups.size(), 1u);
      EXPECT_EQ(fs_.DirectoryLookups[0].RoomAlias, c.req.RoomIDOrAlias);
      // The directory asked is that of the alias's server, not of the room's: "#a:far" goes to far
      // although the room is on remote.
      EXPECT_EQ(fs_.DirectoryLookups[0].ServerName, "far");
    }
    // When the directory lookup fails there is no room ID to hand over, so the federation sender
    // must not be asked to join.
    if (!c.servers) {
      EXPECT_TRUE(fs_.Joins.empty());
      continue;
    }
    ASSERT_EQ(fs_.Joins.size(), 1u);
    EXPECT_EQ(fs_.Joins[0].RoomID, "!r:remote");
    EXPECT_EQ(fs_.Joins[0].UserID, kBob);
    // The order matters. For "#a:far", resolving the alias gives far, s1, s2, and the server of
    // "!r:remote" is appended after them.
    EXPECT_EQ(fs_.Joins[0].ServerNames, *c.servers);
    // The requests carried no content, so the membership seen here was added on the way.
    EXPECT_EQ(fs_.Joins[0].Content, (json::object{{"membership", "join"}}));
  }
  // The remote refusal reaches the client with the remote status and body.
  api::PerformError remote{refusal.Message, 502, api::PerformErrRemote};
  // Built by hand with the same values that the refusal case above expects from the join.
  util::JSONResponse answer = remote.JSONResponse();
  EXPECT_EQ(answer.Code, 502);
  auto body = util::EncodeBody(answer.JSON);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, refusal.Message);
  // No room was created in this test, so zero means that none of the joins stored anything here.
  EXPECT_EQ(producer_->Count(), 0u);
}

// An invite from another server's user means that server knows the room:
// the join goes through it even when this server is in the room. An
// invite from a local user changes nothing.
TEST_P(JoinTest, PendingInviteFromAnotherServerForcesFederation) {
  // Puts this server in the room, so that without the invite Bob's join would be a local one.
  CreateRoom();
  api::PerformInviteResponse inviteRes;
  ASSERT_FALSE(rs_->PerformInvite(kCtx, InviteRequest(RemoteInvite(kRoom, kBob)), inviteRes));
  ASSERT_FALSE(inviteRes.Error) << inviteRes.Error->Msg;
  // Checked first, because without a pending invite the rest of the test would prove nothing.
  ASSERT_TRUE(InvitePending(kRoom, kBob));
  // Carol is the counterpart: the same room and a pending invite, but from a user of this server.
  Invite(kCarol);

  fs_.JoinAnswer = {"remote", std::nullopt};
  api::PerformJoinResponse res = Join({kRoom, kBob, {}, {"other"}});
  ASSERT_FALSE(res.Error) << res.Error->Msg;
  EXPECT_EQ(res.JoinedVia, "remote");
  ASSERT_EQ(fs_.Joins.size(), 1u);
  // "other" comes from the request and "remote" from the inviter. The room is this server's own
  // and adds no name.
  EXPECT_EQ(fs_.Joins[0].ServerNames, (std::vector<std::string>{"other", "remote"}));

  res = Join({kRoom, kCarol, {}, {}});
  ASSERT_FALSE(res.Error) << res.Error->Msg;
  EXPECT_EQ(res.JoinedVia, "test");
  // Still the one call made for Bob, so Carol's join did not go out.
  EXPECT_EQ(fs_.Joins.size(), 1u);
  EXPECT_EQ(MembershipOf(kCarol), "join");
}

// The federation sender of this build refuses every remote join, with a
// message that says why; local joins need none.
TEST_P(JoinTest, WithoutFederationOnlyLocalJoinsWork) {
  fsapi::NoFederation none;
  // Replaces the fake, so both joins below run against a sender that refuses.
  rs_->SetFederationSenderAPI(&none);
  CreateRoom();
  api::PerformJoinResponse res = Join({kRoom, kBob, {}, {}});
  ASSERT_FALSE(res.Error) << res.Error->Msg;
  EXPECT_EQ(MembershipOf(kBob), "join");

  // This server is not in "!r:remote" and has remote to try, so the join takes the federated route
  // and meets the refusal.
  res = Join({"!r:remote", kBob, {}, {}});
  ASSERT_TRUE(res.Error);
  EXPECT_EQ(res.Error->Code, api::PerformErrRemote);
  EXPECT_EQ(res.Error->Msg, "no federation in this build");
  util::JSONResponse answer = res.Error->JSONResponse();
  // The code is the same as for a remote server's refusal, but the status here is 500 rather than
  // one passed on from elsewhere.
  EXPECT_EQ(answer.Code, 500);
}

KV_ENGINE_SUITE(JoinTest);

}  // namespace
}  // namespace korvalin::roomserver::internal::testing
