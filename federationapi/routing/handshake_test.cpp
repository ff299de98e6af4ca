// The refusals of the join, leave and invite handshakes, each answered
// before anything reaches the room server.

#include <gtest/gtest.h>

#include "federationapi/routing/fakeroomserver_test.h"
#include "federationapi/routing/fixture_test.h"
#include "federationapi/routing/handlers.h"

namespace korvalin::federationapi::testing {
namespace {

// Sends signed requests from a remote server to a local server backed by a fake room server, and
// checks the status and text of the refusals. The fixture builds one room and copies its state
// into the fake. The tests then make events on top of that room without adding them to it, so
// these events start from the same tip. Where events are sent, the requests run while the table of
// cases is being initialised, and the loop after it only compares stored answers. What the fake
// has recorded at the end shows whether a refused event got through.
constexpr const char* kRemote = "remote.test";

// The local server is handed a pointer to rs in SetUp. Members are destroyed in reverse order of
// declaration, so keeping local below rs means that the fake outlives the server that uses it.
struct HandshakeTest : ::testing::Test {
  RemoteServer remote{kRemote};
  FakeRoomserver rs;
  LocalServer local;
  RoomBuilder room{"!room:local.test"};
  const std::string alice = "@alice:local.test";
  const std::string bob = "@bob:remote.test";

  // The remote is registered and the fake filled before Start, so the server is not running while
  // its data is still being set up. Tests may still change rs later, as the fake is shared by
  // pointer.
  void SetUp() override {
    local.AddRemote(remote);
    room.Create(LocalKey(), alice);
    for (const auto& e : room.Events) {
      rs.Hold(e);
      // State is keyed by room, type and state key, so a later event with the same three values
      // replaces the earlier one. The state key is dereferenced without a check, which holds as
      // long as Create makes nothing but state events.
      rs.currentState[{room.RoomID, e.Type(), *e.StateKey()}] = e;
    }
    // Passing the size, one past the last index, asks for the state with the last event included.
    // With three events, indexes 0 to 2, StateBefore(3) is the state after event 2, and it is
    // stored under that event's ID.
    rs.stateAfter[room.Events.back().EventID()] = room.StateBefore(room.Events.size());
    rs.rooms[room.RoomID].latest = {room.Events.back().EventReference()};
    // These two rooms get no events, only a flag each. The first is known but does not exist here,
    // which make_join answers with "was not found". The second exists but has no local user
    // joined, which gives "has no remaining users".
    rs.rooms["!stub:local.test"].exists = false;
    rs.rooms["!empty:local.test"].joined = false;
    local.Start(&rs);
  }
  // An event of the room made by the remote, not kept in the room.
  Event Made(const std::string& sender, const std::string& type, std::optional<std::string> stateKey,
             json::object content, const TestServerKey* key = nullptr) {
    // Signs with the remote's real key unless a test passes another one. Since the event is not
    // kept, room.Events.back() stays the last event of the set-up, which the end of the send_join
    // test relies on when it replaces the state stored for that event.
    return room.Next(key ? *key : remote.Key, sender, type, std::move(stateKey), std::move(content), std::nullopt,
                     false);
  }
  // Room and event or user IDs are escaped one by one, so that a reserved character inside an ID
  // cannot be read as part of the path's own structure. A query such as ?ver=6 has to be appended
  // to the result, not passed in as part of the ID.
  static std::string PathOf(const std::string& route, const std::string& roomID, const std::string& id) {
    return "/_matrix/federation/" + route + "/" + http::PathEscape(roomID) + "/" + http::PathEscape(id);
  }
  // The path takes its IDs from the event unless a test overrides them. This is how a mismatch
  // between path and body is made: the body stays a valid event while one path variable names
  // something else.
  Answer Put(const std::string& route, const Event& e, std::optional<std::string> roomID = std::nullopt,
             std::optional<std::string> eventID = std::nullopt) {
    return local.Do(remote.Signed("PUT", PathOf(route, roomID.value_or(e.RoomID()), eventID.value_or(e.EventID())),
                                  json::parse(e.JSON())));
  }
};

// The request is always signed by remote.test, so a user of other.test, or alice of local.test, is
// refused for the server in the user ID. The join cases pass ver=6 so that the room version is not
// what gets them refused.
TEST_F(HandshakeTest, MakeJoinAndMakeLeaveRefusals) {
  struct Case {
    std::string name, uri;
    int status;
    std::string body;
  } cases[] = {
      {"not a user ID", PathOf("v1/make_join", room.RoomID, "bob") + "?ver=6", 400,
       R"({"errcode":"M_BAD_JSON","error":"Invalid UserID"})"},
      {"a user of another server", PathOf("v1/make_join", room.RoomID, "@carl:other.test") + "?ver=6", 403,
       R"({"errcode":"M_FORBIDDEN","error":"The join must be sent by the server of the user"})"},
      {"a stub room", PathOf("v1/make_join", "!stub:local.test", bob) + "?ver=6", 404,
       R"({"errcode":"M_NOT_FOUND","error":"Room ID \"!stub:local.test\" was not found on this server"})"},
      {"a room without local users", PathOf("v1/make_join", "!empty:local.test", bob) + "?ver=6", 404,
       R"({"errcode":"M_NOT_FOUND","error":"Room ID \"!empty:local.test\" has no remaining users on this server"})"},
      {"a leave not a user ID", PathOf("v1/make_leave", room.RoomID, "bob"), 400,
       R"({"errcode":"M_BAD_JSON","error":"Invalid UserID"})"},
      {"a leave of another server's user", PathOf("v1/make_leave", room.RoomID, alice), 403,
       R"({"errcode":"M_FORBIDDEN","error":"The leave must be sent by the server of the user"})"},
  };
  // Bodies are compared as raw text, so the order of the keys and the escaping of quotes inside
  // the message are part of what is checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = local.Do(remote.Signed("GET", c.uri));
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(a.raw, c.body);
  }
}

// Each event is wrong in one respect, so that the answer can be tied to one check. The good join
// is used with wrong paths first and succeeds at the end.
TEST_F(HandshakeTest, SendJoinRefusals) {
  Event join = Made(bob, "m.room.member", bob, {{"membership", "join"}});
  Event noStateKey = Made(bob, "m.room.message", std::nullopt, {{"body", "x"}});
  // A state key that is present but empty is a different input from a missing one, yet send_join
  // is expected to answer both with the same text.
  Event emptyStateKey = Made(bob, "m.room.topic", "", {{"topic", "x"}});
  Event invite = Made(bob, "m.room.member", bob, {{"membership", "invite"}});
  Event forSomeoneElse = Made(bob, "m.room.member", "@dan:remote.test", {{"membership", "join"}});
  // A second key under the same server name. The signature claims to come from remote.test, but
  // the key registered for that server in SetUp does not verify it.
  TestServerKey impostor{kRemote};
  Event badSignature = Made(bob, "m.room.member", bob, {{"membership", "join"}}, &impostor);
  // A separate builder reuses the ID of the stub room, so the join is well formed and correctly
  // signed within its own room. The refusal then comes from the fake's exists flag alone.
  RoomBuilder elsewhere{"!stub:local.test"};
  elsewhere.Create(remote.Key, bob);
  Event inStub =
      elsewhere.Next(remote.Key, bob, "m.room.member", bob, json::object{{"membership", "join"}}, std::nullopt, false);
  // The first case expects 500 although the path and the event also name different rooms, so the
  // path's room is looked up before the two IDs are compared. The mismatch case therefore uses
  // !empty:local.test, which the fake knows.
  struct Case {
    std::string name;
    Answer answer;
    int status;
    std::string body;  // "" to check only the status
  } cases[] = {
      {"an unknown room", Put("v2/send_join", join, "!nowhere:local.test"), 500,
       R"({"errcode":"M_UNKNOWN","error":"Internal Server Error"})"},
      {"no state key", Put("v2/send_join", noStateKey), 400,
       R"({"errcode":"M_BAD_JSON","error":"No state key was provided in the join event."})"},
      {"an empty state key", Put("v2/send_join", emptyStateKey), 400,
       R"({"errcode":"M_BAD_JSON","error":"No state key was provided in the join event."})"},
      {"another room in the path", Put("v2/send_join", join, "!empty:local.test"), 400,
       R"x({"errcode":"M_BAD_JSON","error":"The room ID in the request path (\"!empty:local.test\") must match the )x"
       R"x(room ID in the join event JSON (\"!room:local.test\")"})x"},
      {"another event in the path", Put("v2/send_join", join, std::nullopt, "$other"), 400,
       R"x({"errcode":"M_BAD_JSON","error":"The event ID in the request path (\"$other\") must match the event ID )x"
       R"x(in the join event JSON (\")x" +
           join.EventID() + R"x(\")"})x"},
      {"not a join", Put("v2/send_join", invite), 400,
       R"({"errcode":"M_BAD_JSON","error":"The membership in the event content must be set to join"})"},
      {"a join of someone else", Put("v2/send_join", forSomeoneElse), 400,
       R"({"errcode":"M_BAD_JSON","error":"The sender of the join event must be the joining user"})"},
      {"a signature by another key", Put("v2/send_join", badSignature), 403, ""},
      {"a room known only as a stub", Put("v2/send_join", inStub), 404,
       R"({"errcode":"M_NOT_FOUND","error":"Room does not exist"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answer.status, c.status) << c.answer.raw;
    if (!c.body.empty()) EXPECT_EQ(c.answer.raw, c.body);
  }
  // Index 7 is the case signed by the other key, so a case inserted above it shifts the number.
  // Only the start of the message is fixed, as the verifier's own text follows it; rfind with
  // position 0 matches nowhere but at the start.
  EXPECT_EQ(cases[7].answer.Error().rfind("Signature check failed: ", 0), 0u) << cases[7].answer.raw;
  EXPECT_TRUE(rs.Inputs().empty());

  // The key ring itself failing is this server's fault: 500.
  local.keyDB->Fail = true;
  // The handler is called directly here. Through the route, the request's own X-Matrix signature
  // would be checked first, and the failing key database could stop the request before SendJoin
  // runs.
  hollowmere::FederationRequest fr("PUT", kRemote, kLocalName, PathOf("v2/send_join", join.RoomID(), join.EventID()),
                                   join.JSON());
  http::Request req;
  util::JSONResponse res =
      routing::SendJoin(req, fr, local.cfg.FederationAPI, rs, *local.keyRing, join.RoomID(), join.EventID());
  // The join sent below goes through the route again and needs working keys, both for the request
  // and for the event.
  local.keyDB->Fail = false;
  EXPECT_EQ(res.Code, 500);

  // An empty state before the join is written as [].
  rs.stateAfter[room.Events.back().EventID()] = {};
  Answer ok = Put("v2/send_join", join);
  // Stops the test on a refusal, since an error body has no "state" member for the next line to
  // read.
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.body.at("state"), json::array{});
  // Exactly one input proves that neither the refusals nor the direct call with failing keys left
  // anything behind in the fake.
  EXPECT_EQ(rs.Inputs().size(), 1u);
  EXPECT_EQ(rs.Inputs().front().SendAsServer, kLocalName);
}

TEST_F(HandshakeTest, SendLeaveRefusals) {
  Event noStateKey = Made(bob, "m.room.message", std::nullopt, {{"body", "x"}});
  // The state key is empty here too, but the expected answer names the event's type, unlike in
  // send_join, where an empty state key is reported as missing.
  Event notMember = Made(bob, "m.room.topic", "", {{"topic", "x"}});
  Event ofSomeoneElse = Made(bob, "m.room.member", "@dan:remote.test", {{"membership", "leave"}});
  // There is no status field because every case in this table is answered with 400. The case with
  // another room in the path reuses the leave of someone else, so it also shows that the room is
  // compared before the sender.
  struct Case {
    std::string name;
    Answer answer;
    std::string body;
  } cases[] = {
      {"no state key", Put("v2/send_leave", noStateKey),
       R"({"errcode":"M_BAD_JSON","error":"No state key was provided in the leave event."})"},
      {"not a member event", Put("v2/send_leave", notMember),
       R"({"errcode":"M_BAD_JSON","error":"The leave event must be an m.room.member event"})"},
      {"a leave of someone else", Put("v2/send_leave", ofSomeoneElse),
       R"({"errcode":"M_BAD_JSON","error":"The sender of the leave event must be the leaving user"})"},
      {"another room in the path", Put("v2/send_leave", ofSomeoneElse, "!empty:local.test"),
       R"({"errcode":"M_BAD_JSON","error":"The room ID in the request path must match the room ID in the leave )"
       R"(event JSON"})"},
      {"not an event object", local.Do(remote.Signed("PUT", PathOf("v2/send_leave", room.RoomID, "$x"), json::array{})),
       R"({"errcode":"M_BAD_JSON","error":"hollowmere: bad JSON: event JSON is not an object"})"},
      {"an event with fields of the wrong type",
       local.Do(remote.Signed("PUT", PathOf("v2/send_leave", room.RoomID, "$x"), json::object{{"room_id", 5}})),
       R"({"errcode":"M_NOT_JSON","error":"The request body could not be decoded into valid JSON. )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answer.status, 400) << c.answer.raw;
    // Compares the start only, because a decoding failure ends with the parser's own text. The
    // last body is for that reason cut off before its closing quote.
    EXPECT_EQ(c.answer.raw.rfind(c.body, 0), 0u) << c.answer.raw;
  }
  EXPECT_TRUE(rs.Inputs().empty());
}

TEST_F(HandshakeTest, InviteRefusals) {
  // Wraps the event in the v2 body. Passing nullopt leaves room_version out altogether, which is
  // not the same input as an unknown version such as "99".
  auto v2 = [&](const Event& e, std::optional<std::string> version = "6") {
    json::object body{{"event", json::parse(e.JSON())}};
    if (version) body["room_version"] = *version;
    return local.Do(remote.Signed("PUT", PathOf("v2/invite", e.RoomID(), e.EventID()), body));
  };
  const std::string carol = "@carol:local.test";
  TestServerKey impostor{kRemote};
  Event good = Made(bob, "m.room.member", carol, {{"membership", "invite"}});
  // Has to be set before the table, whose initialisation already sends the requests. It can stay
  // set for all of them, because the other cases are refused before the room server is asked.
  rs.inviteRefusal = rsapi::PerformError{"User is already joined to room", 0, rsapi::PerformErrorNotAllowed};
  struct Case {
    std::string name;
    Answer answer;
    int status;
    std::string body;
  } cases[] = {
      {"no room version", v2(good, std::nullopt), 400,
       R"({"errcode":"M_NOT_JSON","error":"The request body could not be decoded into an invite request. )"},
      {"an unknown room version", v2(good, "99"), 400,
       R"({"errcode":"M_NOT_JSON","error":"The request body could not be decoded into an invite request. )"},
      {"not a member event", v2(Made(bob, "m.room.topic", "", {{"topic", "x"}})), 400,
       R"({"errcode":"M_BAD_JSON","error":"The invite event must be an m.room.member event with membership invite"})"},
      {"not an invite", v2(Made(bob, "m.room.member", carol, {{"membership", "join"}})), 400,
       R"({"errcode":"M_BAD_JSON","error":"The invite event must be an m.room.member event with membership invite"})"},
      {"from another server's user", v2(Made("@x:other.test", "m.room.member", carol, {{"membership", "invite"}})), 403,
       R"({"errcode":"M_FORBIDDEN","error":"The invite must be sent by the server of the inviting user"})"},
      {"signed by another key", v2(Made(bob, "m.room.member", carol, {{"membership", "invite"}}, &impostor)), 403,
       R"({"errcode":"M_FORBIDDEN","error":"The invite must be signed by the server it originated on"})"},
      {"another event in the path",
       local.Do(remote.Signed("PUT", PathOf("v2/invite", good.RoomID(), "$other"),
                              json::object{{"room_version", "6"}, {"event", json::parse(good.JSON())}})),
       400,
       R"({"errcode":"M_BAD_JSON","error":"The event ID in the request path must match the event ID in the invite )"
       R"(event JSON"})"},
      {"refused by the room server", v2(good), 403,
       R"({"errcode":"M_FORBIDDEN","error":"User is already joined to room"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answer.status, c.status) << c.answer.raw;
    EXPECT_EQ(c.answer.raw.rfind(c.body, 0), 0u) << c.answer.raw;
  }
  // Only the last reached the room server.
  EXPECT_EQ(rs.invites.size(), 1u);
}

TEST_F(HandshakeTest, ANegativeDepthIsAnInvalidEvent) {
  const std::string carol = "@carol:local.test";
  // The final -1 is the depth put into the event. The event is otherwise ordinary and signed with
  // the right key, so the depth is the reason left for refusing it.
  auto deep = [&](RoomBuilder& r, const std::string& stateKey, const std::string& membership) {
    return r.Next(remote.Key, bob, "m.room.member", stateKey, json::object{{"membership", membership}}, std::nullopt,
                  false, -1);
  };
  Event join = deep(room, bob, "join");
  Event leave = deep(room, bob, "leave");
  Event invite = deep(room, carol, "invite");
  // The v1 invite route reads its body as an event of room version 1, so its event must come from
  // a room of that version.
  RoomBuilder old{"!old:remote.test", "1"};
  old.Create(remote.Key, bob);
  Event oldInvite = deep(old, carol, "invite");
  struct Case {
    std::string name;
    Answer answer;
    std::string body;  // the start of the answer
  } cases[] = {
      {"send_join", Put("v2/send_join", join),
       R"({"errcode":"M_BAD_JSON","error":"The request body could not be decoded into valid JSON: hollowmere: )"
       R"(event \"depth\" must not be negative, got -1"})"},
      {"send_leave", Put("v2/send_leave", leave),
       R"({"errcode":"M_NOT_JSON","error":"The request body could not be decoded into valid JSON. hollowmere: )"
       R"(event \"depth\" must not be negative, got -1"})"},
      {"invite v2",
       local.Do(remote.Signed("PUT", PathOf("v2/invite", invite.RoomID(), invite.EventID()),
                              json::object{{"room_version", "6"}, {"event", json::parse(invite.JSON())}})),
       R"({"errcode":"M_NOT_JSON","error":"The request body could not be decoded into an invite request. )"},
      {"invite v1",
       local.Do(remote.Signed("PUT", PathOf("v1/invite", oldInvite.RoomID(), oldInvite.EventID()),
                              json::parse(oldInvite.JSON()))),
       R"({"errcode":"M_NOT_JSON","error":"The request body could not be decoded into an invite v1 request. )"
       R"(hollowmere: event \"depth\" must not be negative, got -1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answer.status, 400) << c.answer.raw;
    EXPECT_EQ(c.answer.raw.rfind(c.body, 0), 0u) << c.answer.raw;
  }
  // Joins and leaves would show up as inputs and invites in a list of their own, so both have to
  // be empty.
  EXPECT_TRUE(rs.Inputs().empty());
  EXPECT_TRUE(rs.invites.empty());
}

}  // namespace
}  // namespace korvalin::federationapi::testing
