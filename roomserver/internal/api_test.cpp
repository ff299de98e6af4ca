// The room server record: its assembly, the performer slots and wrappers,
// and the dispatch of queries to the Queryer.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "hollowmere/keyring.h"
#include "roomserver/internal/fakefederation_test.h"
#include "roomserver/internal/perform/backfill.h"
#include "roomserver/internal/rsfixture_test.h"

namespace korvalin::roomserver::internal::testing {
namespace {

// A performer that hands back canned output events or a failure.
struct Canned {
  // The call is counted before err is looked at, so a failing call counts as well. A set err wins
  // over outputs, which may stay filled while failures are scripted. The outputs are copied out,
  // so the next call hands back the same events again.
  Result<std::vector<api::OutputEvent>> Run() {
    calls++;
    if (err) return err;
    return outputs;
  }
  int calls = 0;
  // Empty means success, and assigning {} switches a scripted failure off again.
  Error err;
  std::vector<api::OutputEvent> outputs;
};

// Goes into the record's Inviter slot. It reads nothing from the request and leaves the response
// alone, so whatever a test sees beyond the canned result comes from the record's own wrapper.
class FakeInviter final : public Inviter {
 public:
  Result<std::vector<api::OutputEvent>> PerformInvite(Context, const api::PerformInviteRequest& req,
                                                      api::PerformInviteResponse&) override {
    return canned.Run();
  }
  Canned canned;
};

// The same for the Leaver slot. It never looks the room up, so a test may leave a room that was
// never created.
class FakeLeaver final : public Leaver {
 public:
  Result<std::vector<api::OutputEvent>> PerformLeave(Context, const api::PerformLeaveRequest& req,
                                                     api::PerformLeaveResponse&) override {
    return canned.Run();
  }
  Canned canned;
};

// Type and the payload field of the same kind are set together, as a reader picks the payload by
// them. The event ID is the mark by which a test recognises each output once it has been written
// and decoded.
api::OutputEvent RetiredInvite(const std::string& eventID) {
  api::OutputEvent o;
  o.Type = api::OutputTypeRetireInviteEvent;
  api::OutputRetireInviteEvent r;
  r.EventID = eventID;
  r.Membership = "leave";
  r.TargetUserID = kBob;
  o.RetireInviteEvent = std::move(r);
  return o;
}

// Adds nothing to the fixture; a class of its own gives these cases their own suite.
class AssemblyTest : public RoomserverTest {};

// The checks compare addresses, not contents: a part built over a second store or a second ACL
// cache would fail here even if both held the same data.
TEST_P(AssemblyTest, RecordIsAssembledOverOneDatabaseAndACLCache) {
  EXPECT_EQ(rs_->ServerName, "test");
  EXPECT_EQ(rs_->Cfg, &cfg_.RoomServer);
  EXPECT_EQ(rs_->Inputer->DB, rs_->DB.get());
  EXPECT_EQ(rs_->Inputer->OutputRoomEventTopic, kTopic);
  EXPECT_EQ(rs_->Inputer->Producer, producer_.get());
  EXPECT_EQ(rs_->Inputer->ServerName, "test");
  EXPECT_EQ(rs_->Processor->DB, rs_->DB.get());
  EXPECT_EQ(rs_->Queryer->DB, rs_->DB.get());
  EXPECT_EQ(rs_->Queryer->ServerName, "test");
  // Checked first because two null pointers would compare equal in the lines below and let a
  // missing cache pass.
  ASSERT_NE(rs_->ServerACLs, nullptr);
  EXPECT_EQ(rs_->Inputer->ACLs, rs_->ServerACLs.get());
  EXPECT_EQ(rs_->Queryer->ServerACLs, rs_->ServerACLs.get());
}

// Every Perform operation fails plainly while its performer is missing,
// which is before the federation sender arrives; then all are built.
TEST_P(AssemblyTest, MissingPerformersFailClearly) {
  // The room exists before anything is tried, so the calls that name kRoom fail for the lack of a
  // performer and not for an unknown room.
  CreateRoom();
  // A failure can reach the caller by two routes, as the returned Error or as the PerformError in
  // the response, depending on the operation. This takes both, needs at least one, and holds the
  // text to the form "PerformLeave: ... not set up ...".
  auto expectFailure = [&](const std::string& op, const std::string& wantText, const Error& err,
                           const std::optional<api::PerformError>& pe) {
    SCOPED_TRACE(op);
    // An ASSERT inside a lambda leaves only the lambda, so the operations after a failed one are
    // still tried.
    ASSERT_TRUE(err || pe);
    std::string text = pe ? pe->Msg : err.Message();
    EXPECT_NE(text.find(op + ": "), std::string::npos) << text;
    EXPECT_NE(text.find(wantText), std::string::npos) << text;
    if (pe) {
      EXPECT_EQ(pe->JSONResponse().Code, 500);
    }
    if (err) {
      // A returned error has to carry a PerformError that can be found in it, so that callers can
      // treat both routes alike.
      EXPECT_NE(api::FindPerformError(err), nullptr);
    }
  };
  {
    SCOPED_TRACE("before the federation sender");
    const std::string want = "not set up";
    {
      // Invite is the one operation here that is checked on both routes at once: the error is
      // returned, and the response's error, if set, is held to the same text.
      api::PerformInviteResponse res;
      Error err = rs_->PerformInvite(kCtx, {}, res);
      EXPECT_TRUE(err);
      expectFailure("PerformInvite", want, err, res.Error);
    }
    {
      api::PerformLeaveResponse res;
      Error err = rs_->PerformLeave(kCtx, {kRoom, kAlice}, res);
      EXPECT_TRUE(err);
      expectFailure("PerformLeave", want, err, std::nullopt);
    }
    {
      api::PerformBackfillResponse res;
      expectFailure("PerformBackfill", want, rs_->PerformBackfill(kCtx, {}, res), std::nullopt);
    }
    {
      api::PerformInboundPeekResponse res;
      expectFailure("PerformInboundPeek", want, rs_->PerformInboundPeek(kCtx, {}, res), std::nullopt);
      EXPECT_FALSE(res.RoomExists);
    }
    {
      api::PerformJoinResponse res;
      // Join returns nothing, so the response is the only place for its failure. The room ID must
      // stay empty, or a caller could take the join for done.
      rs_->PerformJoin(kCtx, {kRoom, kBob, {}, {}}, res);
      expectFailure("PerformJoin", want, {}, res.Error);
      EXPECT_EQ(res.RoomID, "");
    }
    {
      api::PerformPeekResponse res;
      rs_->PerformPeek(kCtx, {}, res);
      expectFailure("PerformPeek", want, {}, res.Error);
    }
    {
      api::PerformUnpeekResponse res;
      rs_->PerformUnpeek(kCtx, {}, res);
      expectFailure("PerformUnpeek", want, {}, res.Error);
    }
    {
      api::PerformForgetResponse res;
      expectFailure("PerformForget", want, rs_->PerformForget(kCtx, {kRoom, kAlice}, res), std::nullopt);
    }
    {
      api::PerformPublishResponse res;
      rs_->PerformPublish(kCtx, {kRoom, "public"}, res);
      expectFailure("PerformPublish", want, {}, res.Error);
    }
  }

  EXPECT_EQ(rs_->FSAPI(), nullptr);
  FakeFederationSender fs;
  // This one call is what fills the slots: the operations above failed before it, and all nine
  // slots are set right after it.
  rs_->SetFederationSenderAPI(&fs);
  EXPECT_EQ(rs_->FSAPI(), &fs);
  EXPECT_TRUE(rs_->Inviter && rs_->Joiner && rs_->Peeker && rs_->InboundPeeker && rs_->Unpeeker && rs_->Leaver &&
              rs_->Publisher && rs_->Backfiller && rs_->Forgetter);
  EXPECT_EQ(producer_->Count(), 4u);  // the room's own events only
}

// The backfiller asks the key-perspective servers first, in configuration
// order, and verifies with the process's key ring.
TEST_P(AssemblyTest, BackfillerIsBuiltOverTheRecord) {
  hollowmere::KeyRing keyRing;
  // The key ring and the perspective names go into the record before the federation sender does,
  // because SetFederationSenderAPI builds the backfiller and the checks below expect it to hold
  // both already.
  rs_->KeyRing = &keyRing;
  // Deliberately not in alphabetical order, so a list that had been sorted on the way would fail
  // the comparison below.
  rs_->PerspectiveServerNames = {"keys.b.example", "keys.a.example"};
  FakeFederationSender fs;
  rs_->SetFederationSenderAPI(&fs);
  // The slot holds the interface; the cast reaches the fields of the concrete performer and gives
  // null if some other type was put there.
  auto* backfiller = dynamic_cast<perform::Backfiller*>(rs_->Backfiller.get());
  ASSERT_NE(backfiller, nullptr);
  EXPECT_EQ(backfiller->ServerName, "test");
  EXPECT_EQ(backfiller->DB, rs_->DB.get());
  EXPECT_EQ(backfiller->FSAPI, &fs);
  EXPECT_EQ(backfiller->KeyRing, &keyRing);
  EXPECT_EQ(backfiller->PreferServers, (std::vector<std::string>{"keys.b.example", "keys.a.example"}));

  // A room this server does not know is refused, for itself and others.
  for (const std::string server : {"test", "other"}) {
    SCOPED_TRACE(server);
    // "test" is the record's own server name and "other" is a foreign one, so the refusal is shown
    // not to depend on who asks.
    api::PerformBackfillRequest req;
    req.RoomID = "!nowhere:test";
    req.ServerName = server;
    api::PerformBackfillResponse res;
    Error err = rs_->PerformBackfill(kCtx, req, res);
    EXPECT_NE(err.Message().find("missing room info for room !nowhere:test"), std::string::npos) << err;
  }
}

TEST_P(AssemblyTest, PublishAndForget) {
  CreateRoom();
  FakeFederationSender fs;
  rs_->SetFederationSenderAPI(&fs);
  // Asks the record again on each use, so every step is judged by what the queries now report and
  // not by the publish response.
  auto published = [&] {
    api::QueryPublishedRoomsResponse res;
    EXPECT_FALSE(rs_->QueryPublishedRooms(kCtx, {}, res));
    return res.RoomIDs;
  };
  struct Step {
    std::string visibility;
    std::vector<std::string> want;
  };
  // Only the exact word "public" lists the room. The third step lists it again so that "Public"
  // has something to take away: the list goes from kRoom to empty, where a value that was merely
  // ignored would have left kRoom in it.
  for (const Step& s :
       {Step{"public", {kRoom}}, Step{"private", {}}, Step{"public", {kRoom}}, Step{"Public", {}}, Step{"", {}}}) {
    api::PerformPublishResponse res;
    rs_->PerformPublish(kCtx, {kRoom, s.visibility}, res);
    EXPECT_FALSE(res.Error) << s.visibility;
    EXPECT_EQ(published(), s.want) << "after \"" << s.visibility << "\"";
  }

  auto forgotten = [&] {
    api::QueryMembershipForUserResponse res;
    EXPECT_FALSE(rs_->QueryMembershipForUser(kCtx, {kRoom, kAlice}, res));
    return res.IsRoomForgotten;
  };
  // Checked before the call as well, so that the change to true can only come from PerformForget.
  EXPECT_FALSE(forgotten());
  api::PerformForgetResponse res;
  ASSERT_FALSE(rs_->PerformForget(kCtx, {kRoom, kAlice}, res));
  EXPECT_TRUE(forgotten());
}

TEST_P(AssemblyTest, PublishFailureIsInTheResponse) {
  FakeFederationSender fs;
  rs_->SetFederationSenderAPI(&fs);
  // The SQL handle belongs to the shared store type, so the test has to cast down to it before it
  // can break a table.
  auto* shared = dynamic_cast<storage::shared::Database*>(rs_->DB.get());
  ASSERT_NE(shared, nullptr);
  // With its table gone the publish fails inside the database, after the performer has been found,
  // which is a different path from the missing performer above.
  ASSERT_TRUE(shared->DB->Exec(kCtx, "DROP TABLE roomserver_published").ok());
  api::PerformPublishResponse res;
  rs_->PerformPublish(kCtx, {kRoom, "public"}, res);
  // Must be an ASSERT, since the next line dereferences the optional.
  ASSERT_TRUE(res.Error);
  EXPECT_FALSE(res.Error->Msg.empty());
}

// The record writes what the inviter and the leaver hand back, keyed by
// the room; failures come back (and nothing is written).
TEST_P(AssemblyTest, InviteAndLeaveWrappersWriteTheirOutputs) {
  CreateRoom();
  FakeFederationSender fs;
  rs_->SetFederationSenderAPI(&fs);
  // The slot takes ownership in reset, and the raw pointer is kept only to script the fake. It is
  // valid as long as the slot holds it. The fakes go in after SetFederationSenderAPI, which fills
  // the same slots.
  auto* inviter = new FakeInviter;
  rs_->Inviter.reset(inviter);
  auto* leaver = new FakeLeaver;
  rs_->Leaver.reset(leaver);
  // Creating the room has already written outputs, so all later counts are taken relative to this
  // one.
  const size_t base = producer_->Count();

  // The fake ignores the event, but the wrapper needs a real one: the invite request is given no
  // other room, and the outputs are expected under this event's room.
  hollowmere::Event invite = Make("m.room.member", kBob, json::object{{"membership", "invite"}}, kAlice);
  api::PerformInviteRequest inviteReq;
  inviteReq.Event = invite.Headered(kVersion);
  api::PerformInviteResponse inviteRes;

  // No outputs: success, nothing written.
  ASSERT_FALSE(rs_->PerformInvite(kCtx, inviteReq, inviteRes));
  api::PerformLeaveResponse leaveRes;
  ASSERT_FALSE(rs_->PerformLeave(kCtx, {kRoom, kBob}, leaveRes));
  EXPECT_EQ(producer_->Count(), base);

  // Two outputs from a single call show that the wrapper writes all of them and keeps their order.
  inviter->canned.outputs = {RetiredInvite("$i1"), RetiredInvite("$i2")};
  ASSERT_FALSE(rs_->PerformInvite(kCtx, inviteReq, inviteRes));
  leaver->canned.outputs = {RetiredInvite("$l1")};
  // Another room than the invite's, so the key "!leave:test" can only have come from this request.
  ASSERT_FALSE(rs_->PerformLeave(kCtx, {"!leave:test", kBob}, leaveRes));
  auto sent = producer_->Sent();
  // Two outputs from the invite and one from the leave. A wrong count stops the test here, before
  // the loop reads the messages.
  ASSERT_EQ(sent.size(), base + 3);
  std::vector<std::pair<std::string, std::string>> got;
  for (size_t i = base; i < sent.size(); ++i) {
    api::OutputEvent o = Decode(sent[i]);
    ASSERT_TRUE(o.RetireInviteEvent);
    got.emplace_back(sent[i].key, o.RetireInviteEvent->EventID);
  }
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, std::string>>{{kRoom, "$i1"}, {kRoom, "$i2"}, {"!leave:test", "$l1"}}));

  // A failing performer: its error, nothing written.
  inviter->canned.err = NewError("invite failed");
  leaver->canned.err = NewError("leave failed");
  // The canned outputs from above are still set, so the unchanged count at the end also shows that
  // outputs are not written when the performer fails.
  EXPECT_EQ(rs_->PerformInvite(kCtx, inviteReq, inviteRes).Message(), "invite failed");
  EXPECT_EQ(rs_->PerformLeave(kCtx, {kRoom, kBob}, leaveRes).Message(), "leave failed");
  // A failing output write after a successful performer.
  inviter->canned.err = {};
  // With err cleared the inviter hands back its two outputs again, so there is something to write
  // and the write is what fails.
  producer_->fail = NewError("log down");
  EXPECT_EQ(rs_->PerformInvite(kCtx, inviteReq, inviteRes).Message(), "log down");
  producer_->fail = {};
  EXPECT_EQ(producer_->Count(), base + 3);
}

TEST_P(AssemblyTest, QueriesReachTheQueryer) {
  CreateRoom();
  Join(kBob);

  api::QueryLatestEventsAndStateResponse latest;
  ASSERT_FALSE(rs_->QueryLatestEventsAndState(kCtx, {kRoom, {}}, latest));
  EXPECT_TRUE(latest.RoomExists);
  EXPECT_EQ(latest.RoomVersion, kVersion);
  // Each event was built on the one before it, so a single event, the last one sent, is left at
  // the front.
  ASSERT_EQ(latest.LatestEvents.size(), 1u);
  EXPECT_EQ(latest.LatestEvents[0].EventID, front_.back().EventID());
  // state_ is the fixture's own record of the room's state, kept apart from the store, so the
  // comparison does not rest on the code under test.
  EXPECT_EQ(latest.StateEvents.size(), state_.size());

  // An unknown room is an answer and not an error: the call succeeds and RoomExists is false.
  api::QueryLatestEventsAndStateResponse unknown;
  ASSERT_FALSE(rs_->QueryLatestEventsAndState(kCtx, {"!nowhere:test", {}}, unknown));
  EXPECT_FALSE(unknown.RoomExists);

  api::QueryRoomVersionForRoomResponse version;
  ASSERT_FALSE(rs_->QueryRoomVersionForRoom(kCtx, {kRoom}, version));
  EXPECT_EQ(version.RoomVersion, kVersion);

  auto member = CurrentState("m.room.member", kBob);
  ASSERT_TRUE(member);
  EXPECT_EQ(member->EventRef().EventID(), state_.at({"m.room.member", kBob}).EventID());

  api::QueryMembershipForUserResponse membership;
  ASSERT_FALSE(rs_->QueryMembershipForUser(kCtx, {kRoom, kBob}, membership));
  EXPECT_TRUE(membership.IsInRoom);
  EXPECT_EQ(membership.Membership, "join");

  api::QueryEventsByIDRequest byID;
  // One known ID and one unknown: the unknown one is left out of the answer without failing the
  // call, so two IDs give one event.
  byID.EventIDs = {state_.at({"m.room.create", ""}).EventID(), "$unknown"};
  api::QueryEventsByIDResponse events;
  ASSERT_FALSE(rs_->QueryEventsByID(kCtx, byID, events));
  ASSERT_EQ(events.Events.size(), 1u);
  EXPECT_EQ(events.Events[0].EventRef().Type(), "m.room.create");

  // The ACL cache that the output writer fills is the one the queries read.
  Send("m.room.server_acl", "", json::object{{"allow", json::array{"*"}}, {"deny", json::array{"evil.example"}}});
  // "evil.example" matches both the allow entry "*" and the deny entry, and the deny entry has to
  // win. "good.example" matches only "*" and stays allowed.
  for (const auto& [server, banned] :
       std::vector<std::pair<std::string, bool>>{{"evil.example", true}, {"good.example", false}}) {
    api::QueryServerBannedFromRoomRequest req;
    req.RoomID = kRoom;
    req.ServerName = server;
    api::QueryServerBannedFromRoomResponse res;
    ASSERT_FALSE(rs_->QueryServerBannedFromRoom(kCtx, req, res));
    EXPECT_EQ(res.Banned, banned) << server;
  }
}

// TEST_P cases run only for the parameters that an instantiation gives them, so another fixture
// class in this namespace would need such a line too.
KV_ENGINE_SUITE(AssemblyTest);

}  // namespace
}  // namespace korvalin::roomserver::internal::testing
