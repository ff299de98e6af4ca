// Peeks of local devices (into local rooms, and into other servers' rooms
// through the federation sender), unpeeks, and other servers' peeks into
// local rooms.

#include "roomserver/internal/perform/peek.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "roomserver/internal/perform/fixture_test.h"

namespace korvalin::roomserver::internal::testing {
namespace {

// Runs peeks through the roomserver API and reads the results from the response and from the
// recorded output stream. The peeking device is always "DEVICE", which the tests then look for in
// the events.
class PeekTest : public PerformTest {
 protected:
  // kBob is the default because he is local and does not join the rooms here, so access rests on
  // the room's visibility alone.
  api::PerformPeekResponse Peek(const std::string& roomIDOrAlias, const std::string& userID = kBob,
                                std::vector<std::string> servers = {}) {
    api::PerformPeekResponse res;
    rs_->PerformPeek(kCtx, {roomIDOrAlias, userID, "DEVICE", std::move(servers)}, res);
    return res;
  }
  // Sends as the fixture's default sender; the test with a room created by kDave has to send its
  // own visibility event.
  void WorldReadable() {
    Send("m.room.history_visibility", "", json::object{{"history_visibility", "world_readable"}});
  }
};

// The steps share one room and build on each other, so their order matters. An empty visibility
// sends nothing and leaves the last one in force: in the fourth step the room is still
// world-readable from the third, and only the encryption event can cause the refusal.
TEST_P(PeekTest, OnlyWorldReadableUnencryptedRooms) {
  CreateRoom();
  struct Step {
    std::string name, visibility;
    bool encrypt;
    std::string refusal;  // empty: the peek is made
  } steps[] = {
      {"no history visibility", "", false, "Room is not world-readable"},
      {"shared", "shared", false, "Room is not world-readable"},
      {"world-readable", "world_readable", false, ""},
      {"world-readable but encrypted", "", true, "Cannot peek into an encrypted room"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (!s.visibility.empty()) {
      Send("m.room.history_visibility", "", json::object{{"history_visibility", s.visibility}});
    }
    if (s.encrypt) Send("m.room.encryption", "", json::object{{"algorithm", "m.megolm.v1.aes-sha2"}});
    // Counted after the state events are sent, since those write outputs of their own.
    const size_t before = producer_->Count();
    api::PerformPeekResponse res = Peek(kRoom);
    auto peeks = OutputsOf(api::OutputTypeNewPeek, before);
    if (s.refusal.empty()) {
      ASSERT_FALSE(res.Error) << res.Error->Msg;
      EXPECT_EQ(res.RoomID, kRoom);
      ASSERT_EQ(peeks.size(), 1u);
      EXPECT_EQ(peeks[0].key, kRoom);
      EXPECT_EQ(peeks[0].event.NewPeek->RoomID, kRoom);
      EXPECT_EQ(peeks[0].event.NewPeek->UserID, kBob);
      EXPECT_EQ(peeks[0].event.NewPeek->DeviceID, "DEVICE");
    } else {
      ASSERT_TRUE(res.Error);
      EXPECT_EQ(res.Error->Code, api::PerformErrorNotAllowed);
      EXPECT_EQ(res.Error->Msg, s.refusal);
      // A refused peek must not report the room as settled, even though its ID was given in the
      // request.
      EXPECT_EQ(res.RoomID, "");
      EXPECT_TRUE(peeks.empty());
    }
  }
  EXPECT_FALSE(fs_.Called());
}

// The codes tell two kinds of failure apart. Malformed requests are refused as bad requests, while
// alias failures are plain errors and arrive with the default code {}. The two "!room" and "#room"
// cases pass the first-character test and fail later, in different parsers.
TEST_P(PeekTest, RequestsAndLocalAliases) {
  CreateRoom();
  WorldReadable();
  ASSERT_FALSE(DB().SetRoomAlias(kCtx, "#room:test", kRoom, kAlice));
  const size_t outputs = producer_->Count();
  struct Case {
    std::string name, room, user;
    api::PerformErrorCode code;
    std::string msg;
  } cases[] = {
      {"malformed user ID", kRoom, "bob", api::PerformErrorBadRequest, R"(Supplied user ID "bob" in incorrect format)"},
      {"another server's user", kRoom, kDave, api::PerformErrorBadRequest,
       R"(User "@dave:remote" does not belong to this homeserver)"},
      {"neither room ID nor alias", "room", kBob, api::PerformErrorBadRequest, R"(Room ID or alias "room" is invalid)"},
      {"room ID without a server", "!room", kBob, api::PerformErrorBadRequest,
       R"(Room ID "!room" is invalid: hollowmere: invalid ID "!room" missing ':')"},
      {"alias without a server", "#room", kBob, {}, R"(Alias "#room" is not in the correct format)"},
      {"unknown local alias", "#nope:test", kBob, {}, R"(Alias "#nope:test" not found)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::PerformPeekResponse res = Peek(c.room, c.user);
    ASSERT_TRUE(res.Error);
    EXPECT_EQ(res.Error->Code, c.code);
    EXPECT_EQ(res.Error->Msg, c.msg);
    EXPECT_EQ(res.RoomID, "");
  }
  // One count over all the cases: none of them may announce anything.
  EXPECT_EQ(producer_->Count(), outputs);

  // Confirms that the response and the event carry the room ID, not the alias that was asked for.
  // The earlier count still serves as the baseline, as the failed cases wrote nothing.
  api::PerformPeekResponse res = Peek("#room:test");
  ASSERT_FALSE(res.Error) << res.Error->Msg;
  EXPECT_EQ(res.RoomID, kRoom);
  EXPECT_EQ(OutputsOf(api::OutputTypeNewPeek, outputs).size(), 1u);
  EXPECT_FALSE(fs_.Called());
}

// Another server's room is peeked there first; only a peek made there is
// announced here, even when this server still holds a readable copy of the
// room.
TEST_P(PeekTest, OtherServersRoomsArePeekedThereFirst) {
  // Set before CreateRoom so that the fixture builds the room under this ID. The server then holds
  // a world-readable copy, which makes the failing cases meaningful: local state alone would have
  // allowed the peek.
  roomID_ = "!peek:remote";
  CreateRoom(kDave);
  Send("m.room.history_visibility", "", json::object{{"history_visibility", "world_readable"}}, kDave);
  lindquay::HTTPError refusal;
  refusal.Code = 403;
  refusal.Message = "not for you";
  // lastError stands for an answer given by the remote server, err for the failure of the call
  // itself. The refused case sets both, the unreachable case only err, and an empty want means the
  // peek succeeds.
  struct Case {
    std::string name, room;
    fsapi::PerformDirectoryLookupResponse directory;
    std::optional<lindquay::HTTPError> lastError;
    Error err;
    std::vector<std::string> servers;
    std::optional<api::PerformError> want;
  } cases[] = {
      {"peeked there", roomID_, {}, std::nullopt, {}, {"remote"}, std::nullopt},
      {"by an alias of another server: its server first, then the directory's",
       "#p:far",
       {roomID_, {"s1"}},
       std::nullopt,
       {},
       {"far", "s1", "remote"},
       std::nullopt},
      {"refused there",
       roomID_,
       {},
       refusal,
       NewError("refused"),
       {"remote"},
       api::PerformError{"not for you", 403, api::PerformErrRemote}},
      {"failed without a remote answer",
       roomID_,
       {},
       std::nullopt,
       NewError("unreachable"),
       {"remote"},
       api::PerformError{"r.FSAPI.PerformOutboundPeek: unreachable", 0, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake federation sender is shared by the cases, so its record and its answers are all set
    // anew each time.
    fs_.Peeks.clear();
    fs_.DirectoryAnswer = c.directory;
    fs_.PeekLastError = c.lastError;
    fs_.PeekErr = c.err;
    const size_t before = producer_->Count();
    api::PerformPeekResponse res = Peek(c.room);
    ASSERT_EQ(fs_.Peeks.size(), 1u);
    EXPECT_EQ(fs_.Peeks[0].RoomID, roomID_);
    // Compares order as well as content. For "#p:far" the alias's server comes first, then "s1"
    // from the directory, then "remote" from the room ID.
    EXPECT_EQ(fs_.Peeks[0].ServerNames, c.servers);
    auto peeks = OutputsOf(api::OutputTypeNewPeek, before);
    if (!c.want) {
      ASSERT_FALSE(res.Error) << res.Error->Msg;
      EXPECT_EQ(res.RoomID, roomID_);
      EXPECT_EQ(peeks.size(), 1u);
      continue;
    }
    ASSERT_TRUE(res.Error);
    EXPECT_EQ(res.Error->Code, c.want->Code);
    // With both errors set, the remote "not for you" must win over "refused". With only the call
    // error, the text gains the "r.FSAPI.PerformOutboundPeek: " prefix and there is no remote
    // code.
    EXPECT_EQ(res.Error->Msg, c.want->Msg);
    EXPECT_EQ(res.Error->RemoteCode, c.want->RemoteCode);
    EXPECT_TRUE(peeks.empty());
  }

  // Done last, because it replaces fs_ as the roomserver's federation sender. The message has no
  // call prefix and the code is the remote one, so this sender's answer takes the LastError path.
  fsapi::NoFederation none;
  rs_->SetFederationSenderAPI(&none);
  api::PerformPeekResponse res = Peek(roomID_);
  ASSERT_TRUE(res.Error);
  EXPECT_EQ(res.Error->Code, api::PerformErrRemote);
  EXPECT_EQ(res.Error->Msg, "no federation in this build");
}

// No room is created: unpeeking depends on the IDs alone. The last case therefore succeeds for
// "!any:remote", a room this server has never seen, and the check on fs_ at the end shows that the
// other server is not told.
TEST_P(PeekTest, Unpeek) {
  struct Case {
    std::string name, room, user, msg;  // msg empty: unpeeked
  } cases[] = {
      {"malformed user ID", kRoom, "bob", R"(Supplied user ID "bob" in incorrect format)"},
      {"another server's user", kRoom, kDave, R"(User "@dave:remote" does not belong to this homeserver)"},
      {"not a room ID", "room", kBob, R"(Room ID "room" is invalid)"},
      {"room ID without a server", "!room", kBob,
       R"(Room ID "!room" is invalid: hollowmere: invalid ID "!room" missing ':')"},
      {"unpeeked", "!any:remote", kBob, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = producer_->Count();
    api::PerformUnpeekResponse res;
    rs_->PerformUnpeek(kCtx, {c.room, c.user, "DEVICE"}, res);
    // Filtered by type from this case's starting count, so an event from an earlier case cannot
    // satisfy the check.
    auto retired = OutputsOf(api::OutputTypeRetirePeek, before);
    if (c.msg.empty()) {
      ASSERT_FALSE(res.Error) << res.Error->Msg;
      ASSERT_EQ(retired.size(), 1u);
      EXPECT_EQ(retired[0].key, c.room);
      EXPECT_EQ(retired[0].event.RetirePeek->RoomID, c.room);
      EXPECT_EQ(retired[0].event.RetirePeek->UserID, c.user);
      EXPECT_EQ(retired[0].event.RetirePeek->DeviceID, "DEVICE");
    } else {
      ASSERT_TRUE(res.Error);
      EXPECT_EQ(res.Error->Code, api::PerformErrorBadRequest);
      EXPECT_EQ(res.Error->Msg, c.msg);
      EXPECT_TRUE(retired.empty());
    }
  }
  EXPECT_FALSE(fs_.Called());
}

// Another server may follow only a world-readable room, and only when the
// room's ACL lets it in; it then gets the whole current state, its auth
// chain and the latest event.
TEST_P(PeekTest, InboundPeek) {
  // The refusals come first and change the room step by step until a peek is allowed; the
  // successful answer is then compared with the fixture's own record of the room.
  CreateRoom();
  auto inbound = [&](const std::string& room, const std::string& server, api::PerformInboundPeekResponse& res) {
    return rs_->PerformInboundPeek(kCtx, {"", room, "peek1", server, 3600000}, res);
  };
  // A refusal must be a PerformError that can be found in the returned error, and must write
  // nothing. The ASSERT inside leaves only this lambda, so the test goes on after a failure here.
  auto expectRefused = [&](const std::string& server, const std::string& msg) {
    const size_t before = producer_->Count();
    api::PerformInboundPeekResponse res;
    Error err = inbound(kRoom, server, res);
    const api::PerformError* perr = api::FindPerformError(err);
    ASSERT_NE(perr, nullptr) << err;
    EXPECT_EQ(perr->Code, api::PerformErrorNotAllowed);
    EXPECT_EQ(perr->Msg, msg);
    EXPECT_EQ(producer_->Count(), before);
  };
  {
    SCOPED_TRACE("unknown room");
    api::PerformInboundPeekResponse res;
    // An unknown room is not an error: the call succeeds and the caller has to look at RoomExists.
    ASSERT_FALSE(inbound("!nowhere:test", "other", res));
    EXPECT_FALSE(res.RoomExists);
    EXPECT_FALSE(res.LatestEvent);
  }
  {
    SCOPED_TRACE("not world-readable");
    Send("m.room.history_visibility", "", json::object{{"history_visibility", "shared"}});
    expectRefused("other", "Room is not world-readable");
  }

  // The room must be readable before the ACL can be tested, since visibility is checked first and
  // would otherwise give its own message.
  WorldReadable();
  // Deny takes precedence over the "*" in allow, so "evil.example" is kept out while "other" gets
  // in. This event is also part of the room state expected below.
  Send("m.room.server_acl", "", json::object{{"allow", json::array{"*"}}, {"deny", json::array{"evil.example"}}});
  {
    SCOPED_TRACE("banned by the room's ACL");
    expectRefused("evil.example", "Server evil.example is banned from this room");
  }

  const size_t before = producer_->Count();
  api::PerformInboundPeekResponse res;
  ASSERT_FALSE(inbound(kRoom, "other", res));
  EXPECT_TRUE(res.RoomExists);
  EXPECT_EQ(res.RoomVersion, kVersion);
  ASSERT_TRUE(res.LatestEvent);
  EXPECT_EQ(res.LatestEvent->Unwrap().EventID(), front_.back().EventID());

  // Sets of event IDs, because the order of state and chain in the answer is not what is tested.
  std::set<std::string> state, wantState, chain, wantChain;
  for (const auto& ev : res.StateEvents) state.insert(ev.Unwrap().EventID());
  for (const auto& [tuple, ev] : state_) wantState.insert(ev.EventID());
  EXPECT_EQ(state, wantState);
  for (const auto& ev : res.AuthChainEvents) chain.insert(ev.Unwrap().EventID());
  // The state events sent here are authorized by the create event, Alice's membership and the
  // power levels. The visibility and ACL events authorize nothing, so they must appear in the
  // state but not in the chain.
  for (const auto& tuple : std::vector<std::pair<std::string, std::string>>{
           {"m.room.create", ""}, {"m.room.member", kAlice}, {"m.room.power_levels", ""}}) {
    wantChain.insert(state_.at(tuple).EventID());
  }
  EXPECT_EQ(chain, wantChain);

  auto written = OutputsOf(api::OutputTypeNewInboundPeek, before);
  ASSERT_EQ(written.size(), 1u);
  // Together with the check above this shows that the announcement is the only output of any type.
  EXPECT_EQ(producer_->Count(), before + 1);
  EXPECT_EQ(written[0].key, kRoom);
  const api::OutputNewInboundPeek& peek = *written[0].event.NewInboundPeek;
  EXPECT_EQ(peek.RoomID, kRoom);
  EXPECT_EQ(peek.PeekID, "peek1");
  // The announced event must be the one given in the answer, so that whoever sends later events on
  // continues from the point the peeking server already has.
  EXPECT_EQ(peek.LatestEventID, front_.back().EventID());
  EXPECT_EQ(peek.ServerName, "other");
  EXPECT_EQ(peek.RenewalInterval, 3600000);
}

KV_ENGINE_SUITE(PeekTest);

}  // namespace
}  // namespace korvalin::roomserver::internal::testing
