// Black-box tests of the room routes over a real listener with the real
// room server and user API behind it, on both engines: creating rooms,
// sending events and state, redaction, reading state and events, joining
// and leaving, and membership changes. The sync API is not part of this
// build, so what a member would receive is read from the room server: its
// current state, its stored events and the events it wrote out.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "clientapi/routing/rooms_fixture_test.h"
#include "clientapi/threepid/fakeids_test.h"
#include "hollowmere/content.h"

namespace korvalin::clientapi::routing {
namespace {

using namespace routing::testing;

// The engine is the test parameter, so each test below runs once per storage engine. Every run
// gets its own homeserver and databases, which lets tests use fixed names and count events from a
// known start.
class RoomRoutesTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    hs = std::make_unique<RoomsHomeserver>(GetParam());
    // alice and bob hold access tokens, not user IDs. Where a user ID is needed, tests call UserID
    // or write "@bob:test.local" out.
    alice = hs->Register("alice");
    bob = hs->Register("bob");
  }
  // A room of alice's that bob has joined.
  std::string SharedRoom(const std::string& body = R"({"preset":"public_chat"})") {
    // bob joins without an invite, so a body passed here has to make a room with a public join
    // rule; otherwise the join is refused and the test fails at this point.
    std::string room = hs->CreateRoom(alice, body);
    hs->Join(bob, room);
    return room;
  }
  json::object ContentOf(const hollowmere::Event& ev) { return ev.ContentObject(); }

  std::unique_ptr<RoomsHomeserver> hs;
  std::string alice, bob;
};

// ---- Room creation ----

TEST_P(RoomRoutesTest, CreateRoomWithNoFieldsMakesFiveChainedEvents) {
  auto r = hs->Do("POST", "/createRoom", "{}", alice);
  ASSERT_EQ(r.status, 200) << r.body;
  // An answer with one member can hold only room_id, so this also shows that room_alias is left
  // out rather than sent empty.
  EXPECT_EQ(r.json.as_object().size(), 1u) << r.body;  // no room_alias
  std::string room = r.Str("room_id");
  EXPECT_TRUE(room.starts_with("!") && room.ends_with(":test.local")) << room;
  // The fixed parts "!" and ":test.local" take 12 characters and the generated part 16, so the ID
  // is 28 characters long.
  EXPECT_EQ(room.size(), std::string("!:test.local").size() + 16);

  auto events = hs->NewRoomEvents(room);
  ASSERT_EQ(events.size(), 5u);
  std::vector<std::string> types;
  for (size_t i = 0; i < events.size(); ++i) {
    types.push_back(events[i].Type());
    // Depths run from 1 to 5, and each event names exactly the one before it as its predecessor;
    // the create event names none. A fork or a gap in the chain would break one of these two
    // checks.
    EXPECT_EQ(events[i].Depth(), static_cast<int64_t>(i) + 1);
    EXPECT_EQ(events[i].PrevEventIDs(),
              i == 0 ? std::vector<std::string>{} : std::vector<std::string>{events[i - 1].EventID()});
  }
  EXPECT_EQ(types, (std::vector<std::string>{"m.room.create", "m.room.member", "m.room.power_levels",
                                             "m.room.join_rules", "m.room.history_visibility"}));
  // The request named no version, so this is the configured default. It is written into the create
  // event as a string, not a number.
  EXPECT_EQ(ContentOf(events[0]).at("room_version").as_string(), "6");
  EXPECT_EQ(ContentOf(events[3]).at("join_rule").as_string(), "invite");
  EXPECT_EQ(ContentOf(events[4]).at("history_visibility").as_string(), "shared");
  // The creator joins with their profile (the display name is the
  // localpart until set).
  EXPECT_EQ(ContentOf(events[1]), json::parse(R"({"membership":"join","displayname":"alice"})"));
}

// Each row either creates a room and checks the resulting join rule, or is refused and checks the
// exact error text. trusted_private_chat and private_chat give the same join rule.
TEST_P(RoomRoutesTest, CreateRoomPresetsAndValidation) {
  struct Case {
    std::string body;
    int status;
    std::string joinRule;  // when created
    std::string error;     // otherwise
  };
  for (const auto& c : std::vector<Case>{
           {R"({"preset":"public_chat"})", 200, "public", ""},
           {R"({"preset":"private_chat"})", 200, "invite", ""},
           {R"({"preset":"trusted_private_chat"})", 200, "invite", ""},
           {R"({"preset":"open_chat"})", 400, "",
            "preset must be any of 'private_chat', 'trusted_private_chat', 'public_chat'"},
           {R"({"room_alias_name":"my room"})", 400, "", "room_alias_name cannot contain whitespace or ':'"},
           {R"({"room_alias_name":"a:b"})", 400, "", "room_alias_name cannot contain whitespace or ':'"},
           {R"({"invite":["bob"]})", 400, "", "user id must be in the form @localpart:domain"},
           {R"({"creation_content":{"m.federate":"yes"}})", 400, "", "malformed creation_content"},
           {R"({"power_level_content_override":{"ban":"high"}})", 400, "", "malformed power_level_content_override"},
           {R"({"power_level_content_override":{"users":{"@x:y":"10"}}})", 400, "",
            "malformed power_level_content_override"},
       }) {
    SCOPED_TRACE(c.body);
    // Counts the events of all rooms, because a refused request returns no room ID to filter by.
    size_t before = hs->NewRoomEvents().size();
    auto r = hs->Do("POST", "/createRoom", c.body, alice);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      auto rule = hs->CurrentState(r.Str("room_id"), "m.room.join_rules", "");
      ASSERT_TRUE(rule);
      EXPECT_EQ(rule->JoinRule().value_or(""), c.joinRule);
    } else {
      EXPECT_EQ(r.Str("errcode"), "M_BAD_JSON");
      EXPECT_EQ(r.Str("error"), c.error);
      EXPECT_EQ(hs->NewRoomEvents().size(), before) << "nothing is built for a refused request";
    }
  }
  // Kept out of the table because its error code is not M_BAD_JSON: the body is well formed, but
  // the server does not know the version.
  ExpectError(hs->Do("POST", "/createRoom", R"({"room_version":"99"})", alice), 400, "M_UNSUPPORTED_ROOM_VERSION",
              "room version '99' is not known");
  // The bad query parameter is refused even though the body is valid. The text is compared in
  // full, so clients that match on it keep working.
  ExpectError(hs->Do("POST", "/createRoom?ts=yesterday", "{}", alice), 400, "M_INVALID_ARGUMENT_VALUE",
              R"(Param 'ts' is no valid int (strconv.ParseInt: parsing "yesterday": invalid syntax))");
  // A zero-length body is not a JSON object.
  EXPECT_EQ(hs->Do("POST", "/createRoom", "", alice).Str("errcode"), "M_BAD_JSON");
}

// One request uses nearly every option, so both the merging of contents and the order of the
// resulting events show up in a single room.
TEST_P(RoomRoutesTest, CreateRoomContentOverridesAndEventOrder) {
  std::string room = hs->CreateRoom(alice, R"({
    "creation_content": {"creator": "@mallory:test.local", "m.federate": false},
    "power_level_content_override": {"users": {"@bob:test.local": 50}, "ban": 0, "events": {"m.room.topic": 75}},
    "room_alias_name": "ordered",
    "guest_can_join": true,
    "initial_state": [{"type": "m.room.encryption", "state_key": "", "content": {"algorithm": "m.megolm.v1.aes-sha2"}},
                      {"type": "org.example.custom", "state_key": "k", "content": {"x": 1}}],
    "name": "The name",
    "topic": "The topic",
    "room_version": "5"
  })");
  // The log keeps the order of writing, so comparing the types as a list checks the order and the
  // absence of extra events together.
  auto events = hs->NewRoomEvents(room);
  std::vector<std::string> types;
  for (const auto& ev : events) types.push_back(ev.Type());
  // The aliases event comes from the room server setting the alias after
  // the room's opening events.
  EXPECT_EQ(types, (std::vector<std::string>{"m.room.create", "m.room.member", "m.room.power_levels",
                                             "m.room.join_rules", "m.room.history_visibility", "m.room.canonical_alias",
                                             "m.room.guest_access", "m.room.encryption", "org.example.custom",
                                             "m.room.name", "m.room.topic", "m.room.aliases"}));
  // The checks below index events 0 and 2, so a short list has to stop the test here instead of
  // being read past its end.
  ASSERT_GE(events.size(), 3u);
  auto create = ContentOf(events[0]);
  // The request names another user as creator, and the server's own value wins. m.federate, which
  // the server does not set itself, passes through from the request.
  EXPECT_EQ(create.at("creator").as_string(), hs->UserID("alice"));
  EXPECT_EQ(create.at("m.federate").as_bool(), false);
  EXPECT_EQ(create.at("room_version").as_string(), "5");
  EXPECT_EQ(events[0].Version(), hollowmere::RoomVersion("5"));
  auto pl = ContentOf(events[2]);
  // The override is merged into the default users, not put in their place: alice keeps her 100 and
  // bob is added with 50. Had it replaced them, the creator would have lost control of the room.
  EXPECT_EQ(json::serialize(pl.at("users")), R"({"@alice:test.local":100,"@bob:test.local":50})");
  EXPECT_EQ(pl.at("ban").as_int64(), 0);
  // kick was not overridden and stays at its default of 50, while ban takes the 0 given. A zero is
  // thus a real value, not a missing one.
  EXPECT_EQ(pl.at("kick").as_int64(), 50);
  EXPECT_EQ(pl.at("events").as_object().at("m.room.topic").as_int64(), 75);
  // events is merged key by key as well: the topic's 75 is added, and the default of 100 for
  // changing power levels stays.
  EXPECT_EQ(pl.at("events").as_object().at("m.room.power_levels").as_int64(), 100);

  // The alias resolves; a second room cannot take it, and is not made.
  auto dir = hs->Do("GET", "/directory/room/%23ordered:test.local");
  // %23 is an encoded "#", which unencoded would start a URL fragment and never reach the server.
  EXPECT_EQ(dir.Str("room_id"), room) << dir.body;
  size_t before = hs->NewRoomEvents().size();
  auto taken = hs->Do("POST", "/createRoom", R"({"room_alias_name":"ordered"})", alice);
  EXPECT_EQ(taken.status, 400);
  // This answer has only a message member and no errcode, so the raw body is compared instead of
  // using ExpectError.
  EXPECT_EQ(taken.body, R"({"message":"Alias already exists"})");
  // The alias conflict has to be found before the opening events are written; found afterwards, it
  // would leave a room without the alias it was asked for.
  EXPECT_EQ(hs->NewRoomEvents().size(), before);
}

// What the request gives that the send route, the rules or the power
// levels refuse is refused before the room exists: nothing is stored.
TEST_P(RoomRoutesTest, CreateRoomRefusalsLeaveNoRoom) {
  // Makes a createRoom body with a single initial_state event, so each case below breaks one thing
  // only.
  auto initial = [](const std::string& type, const std::string& stateKey, const json::value& content) {
    return json::serialize(json::object{
        {"initial_state", json::array{json::object{{"type", type}, {"state_key", stateKey}, {"content", content}}}}});
  };
  struct Case {
    std::string name, body;
    int status;
    std::string errcode;
    std::string error;  // a prefix of the error text
  };
  // The sizes lie just past the limits: a content of 70000 bytes exceeds the 65,536 bytes Matrix
  // allows for an event, and 256 is one more than the 255 allowed for a type or state key. The
  // last case is well formed and fails on the authorization rules instead, hence 403.
  for (const auto& c : std::vector<Case>{
           {"an event over the size limit",
            initial("org.example.big", "", json::object{{"x", std::string(70000, 'a')}}), 413, "M_BAD_JSON",
            "hollowmere: event is too long"},
           {"a state key over 255 bytes", initial("org.example.key", std::string(256, 'k'), json::object{}), 413,
            "M_BAD_JSON", "hollowmere: state key is too long"},
           {"a type over 255 bytes", initial(std::string(256, 't'), "", json::object{}), 413, "M_BAD_JSON",
            "hollowmere: event type is too long"},
           {"a level for something not a user", R"({"power_level_content_override":{"users":{"bob":50}}})", 400,
            "M_BAD_JSON", "malformed power_level_content_override"},
           {"another user's join", initial("m.room.member", "@bob:test.local", json::object{{"membership", "join"}}),
            403, "M_FORBIDDEN", "eventauth: "},
       }) {
    SCOPED_TRACE(c.name);
    const size_t before = hs->NewRoomEvents().size();
    auto r = hs->Do("POST", "/createRoom", c.body, alice);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Str("errcode"), c.errcode);
    // Only the beginning is compared, because the rules' own wording after "eventauth: " varies
    // with the case.
    EXPECT_TRUE(r.Str("error").starts_with(c.error)) << r.body;
    EXPECT_EQ(hs->NewRoomEvents().size(), before);
    // The event count alone might miss a room that was stored but not written out. alice has made
    // no room on this fresh server, so a joined room found here could only come from a refused
    // request.
    roomserver::api::QueryRoomsForUserResponse rooms;
    ASSERT_FALSE(hs->rs->QueryRoomsForUser(Context::Background(), {hs->UserID("alice"), "join"}, rooms));
    EXPECT_TRUE(rooms.RoomIDs.empty());
  }
}

// Each opening event is written out once, adding itself to the room's
// state; only the create event sets the state whole. (Each event with the
// whole state again cost the square of the number of events.)
TEST_P(RoomRoutesTest, CreateRoomOutputsEachEventOnce) {
  // Twenty distinct types with the five standard opening events make the 25 outputs expected
  // below.
  json::array initial;
  for (int i = 0; i < 20; ++i) {
    initial.push_back(
        json::object{{"type", "org.example.s" + std::to_string(i)}, {"state_key", ""}, {"content", json::object{}}});
  }
  std::string room = hs->CreateRoom(alice, json::serialize(json::object{{"initial_state", initial}}));
  std::vector<roomserver::api::OutputNewRoomEvent> outputs;
  // Reads the raw outputs, not NewRoomEvents, because RewritesState and AddsStateEventIDs belong
  // to the output around the event and are lost once only the event is kept.
  for (const auto& m : hs->roomOutput->Sent()) {
    auto o = roomserver::api::OutputEvent::FromJSON(json::parse(m.value));
    if (o.ok() && o->NewRoomEvent && o->NewRoomEvent->Event.EventRef().RoomID() == room) {
      outputs.push_back(*o->NewRoomEvent);
    }
  }
  ASSERT_EQ(outputs.size(), 25u);
  for (size_t i = 0; i < outputs.size(); ++i) {
    SCOPED_TRACE(i);
    // A consumer that sees this flag replaces the state it holds. On a later event it would throw
    // away what the earlier ones had built up.
    EXPECT_EQ(outputs[i].RewritesState, i == 0);
    // Exactly one ID, the event's own. Listing the whole state each time would give 1 + 2 + ... +
    // 25 = 325 IDs for this room instead of 25.
    EXPECT_EQ(outputs[i].AddsStateEventIDs, std::vector<std::string>{outputs[i].Event.EventRef().EventID()});
  }
  auto state = hs->Do("GET", "/rooms/" + room + "/state", "", alice);
  ASSERT_EQ(state.status, 200) << state.body;
  // No two events share a type and state key, so none replaces another and the state has as many
  // entries as there were events.
  EXPECT_EQ(state.json.as_array().size(), 25u);
}

TEST_P(RoomRoutesTest, CreateRoomInvitesWithStrippedState) {
  std::string room = hs->CreateRoom(alice, R"({"invite":["@bob:test.local"],"name":"N","topic":"T",
    "room_alias_name":"inv","initial_state":[{"type":"m.room.encryption","state_key":"","content":{"algorithm":"a"}}]})");
  EXPECT_EQ(hs->MembershipOf(room, hs->UserID("bob")), "invite");
  auto invite = hs->CurrentState(room, "m.room.member", hs->UserID("bob"));
  ASSERT_TRUE(invite);
  // The display name is the invited user's, not the inviter's, and createRoom adds is_direct on
  // its own: the request did not ask for it.
  EXPECT_EQ(ContentOf(*invite), json::parse(R"({"membership":"invite","displayname":"bob","is_direct":true})"));

  // What the invitee is shown of the room before joining.
  std::vector<std::string> stripped;
  // The stripped state is not stored with the room's own events here; it travels in the unsigned
  // part of the invite output, so it has to be picked out of the log.
  for (const auto& m : hs->roomOutput->Sent()) {
    auto o = roomserver::api::OutputEvent::FromJSON(json::parse(m.value));
    if (!o.ok() || !o->NewInviteEvent) continue;
    auto unsignedJSON = json::parse(o->NewInviteEvent->Event.EventRef().Unsigned());
    for (const auto& s : unsignedJSON.at("invite_room_state").as_array()) {
      stripped.push_back(std::string(s.at("type").as_string()));
    }
  }
  // The topic is set in the request but is not among the types shown to the invitee. The
  // comparison includes the order and would also catch a second invite output, since all outputs
  // are collected into one list.
  EXPECT_EQ(stripped, (std::vector<std::string>{"m.room.member", "m.room.join_rules", "m.room.canonical_alias",
                                                "m.room.encryption", "m.room.name", "m.room.member"}));
  // The room has no preset, so its join rule is "invite". This join succeeds only because of the
  // invitation made above.
  hs->Join(bob, room);
  EXPECT_EQ(hs->MembershipOf(room, hs->UserID("bob")), "join");
}

TEST_P(RoomRoutesTest, CreateRoomPublishedWhenPublic) {
  // visibility decides whether the room is listed, and it is separate from the preset that sets
  // the join rule. The listing is read without a token.
  std::string open = hs->CreateRoom(alice, R"({"visibility":"public","name":"Open"})");
  std::string closed = hs->CreateRoom(alice, R"({"name":"Closed"})");
  EXPECT_EQ(hs->Do("GET", "/directory/list/room/" + open).body, R"({"visibility":"public"})");
  EXPECT_EQ(hs->Do("GET", "/directory/list/room/" + closed).body, R"({"visibility":"private"})");
}

// ---- Sending events and state ----

TEST_P(RoomRoutesTest, TransactionIDsAnswerTheFirstResultPerToken) {
  std::string room = hs->CreateRoom(alice);
  const std::string path = "/rooms/" + room + "/send/m.room.message/txn1";
  auto first = hs->Do("PUT", path, R"({"body":"one"})", alice);
  ASSERT_EQ(first.status, 200) << first.body;
  // Taken after the first send, so it stands at 6: five opening events and one message. The later
  // checks count from here.
  size_t count = hs->NewRoomEvents(room).size();
  // Whatever the repeat says, it gets the first answer and sends nothing.
  auto again = hs->Do("PUT", "/rooms/" + room + "/send/m.other/txn1", R"({"body":"two"})", alice);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.Str("event_id"), first.Str("event_id"));
  EXPECT_EQ(hs->NewRoomEvents(room).size(), count);
  // The same ID from another login of the same user sends again.
  auto login = hs->Do("POST", "/login", R"({"type":"m.login.password","user":"alice","password":"password123"})");
  // A new login gives a new token, and the stored answer belongs to the token and the transaction
  // ID, not to the user. Two devices may therefore pick the same ID without losing a message.
  auto other = hs->Do("PUT", path, R"({"body":"one"})", login.Str("access_token"));
  EXPECT_NE(other.Str("event_id"), first.Str("event_id"));
  EXPECT_EQ(hs->NewRoomEvents(room).size(), count + 1);
  // POST never consults the cache.
  EXPECT_NE(hs->Send(alice, room, "x"), hs->Send(alice, room, "x"));
  // Three more than after the first send: one from the other login and two from the POSTs, whose
  // equal texts still make two events.
  EXPECT_EQ(hs->NewRoomEvents(room).size(), count + 3);
  // The stored event carries the sender's transaction.
  auto out = hs->NewRoomEvents(room);
  auto stored = hs->EventByID(first.Str("event_id"));
  ASSERT_TRUE(stored);
  // The repeat asked for "two"; the stored event keeps the content of the first request.
  EXPECT_EQ(ContentOf(*stored).at("body").as_string(), "one");
}

TEST_P(RoomRoutesTest, SendEventRefusals) {
  std::string room = SharedRoom();
  // Registered but never joined, so her token is valid and the refusal below can come only from
  // her missing membership.
  std::string carol = hs->Register("carol");
  struct Case {
    std::string method, path, body, token;
    int status;
    std::string errcode;
  };
  const std::string big(70000, 'x');
  // An unknown room has no room version to build an event with, so it answers
  // M_UNSUPPORTED_ROOM_VERSION, not a "not found". bob is a plain member without the level to
  // change power levels, and the 300-character state key is over the 255 limit.
  for (const auto& c : std::vector<Case>{
           {"POST", "/rooms/!nowhere:test.local/send/m.room.message", "{}", alice, 400, "M_UNSUPPORTED_ROOM_VERSION"},
           {"POST", "/rooms/" + room + "/send/m.room.message", "{}", carol, 403, "M_FORBIDDEN"},
           {"PUT", "/rooms/" + room + "/state/m.room.power_levels", "{}", bob, 403, "M_FORBIDDEN"},
           {"POST", "/rooms/" + room + "/send/m.room.message", R"({"body":")" + big + R"("})", alice, 413,
            "M_BAD_JSON"},
           {"PUT", "/rooms/" + room + "/state/m.room.topic/" + std::string(300, 'k'), "{}", alice, 413, "M_BAD_JSON"},
           {"POST", "/rooms/" + room + "/send/m.room.message", "[1]", alice, 400, "M_BAD_JSON"},
           {"POST", "/rooms/" + room + "/send/m.room.message", "", alice, 400, "M_BAD_JSON"},
           {"POST", "/rooms/" + room + "/send/m.room.message?ts=1.5", "{}", alice, 400, "M_INVALID_ARGUMENT_VALUE"},
       }) {
    // Shortened because one path carries a 300-character state key that would flood the failure
    // output.
    SCOPED_TRACE(c.path.substr(0, 80));
    size_t before = hs->NewRoomEvents(room).size();
    auto r = hs->Do(c.method, c.path, c.body, c.token);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
    EXPECT_EQ(r.Str("errcode"), c.errcode);
    // Some refusals come from reading the request and some from the authorization rules; in either
    // case the count must stand still.
    EXPECT_EQ(hs->NewRoomEvents(room).size(), before) << "a refused event is never submitted";
  }
}

TEST_P(RoomRoutesTest, StateEventsAndTheTrailingSlash) {
  std::string room = hs->CreateRoom(alice);
  // A trailing slash leaves the state key empty, so the name becomes the room's ordinary name
  // event, found below under the key "".
  auto named = hs->Do("PUT", "/rooms/" + room + "/state/m.room.name/", R"({"name":"Slash"})", alice);
  ASSERT_EQ(named.status, 200) << named.body;
  auto name = hs->CurrentState(room, "m.room.name", "");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->EventID(), named.Str("event_id"));
  EXPECT_EQ(ContentOf(*name).at("name").as_string(), "Slash");

  // The encoded slash belongs to the state key. If the path were decoded before it is split,
  // "some/key" would turn into two segments and match no such route.
  auto keyed = hs->Do("PUT", "/rooms/" + room + "/state/org.example.thing/some%2Fkey", R"({"v":2})", alice);
  ASSERT_EQ(keyed.status, 200) << keyed.body;
  EXPECT_TRUE(hs->CurrentState(room, "org.example.thing", "some/key"));
  // A message event has no state key.
  auto msg = hs->EventByID(hs->Send(alice, room));
  ASSERT_TRUE(msg);
  // Tells a missing state key from an empty one: with an empty key the message would be a state
  // event and would replace the previous one.
  EXPECT_FALSE(msg->StateKey());
}

TEST_P(RoomRoutesTest, TimestampsOnlyForApplicationServices) {
  // An application service whose sender may act in rooms like any user.
  config::ApplicationService as;
  // The service acts by sending its ASToken as an access token and is then the user named by
  // SenderLocalpart, without ever registering.
  as.ID = "bridge";
  as.ASToken = "as-token";
  as.SenderLocalpart = "bridgebot";
  // Replaces the homeserver made in SetUp, because the service has to be known before the user API
  // is created. The old tokens mean nothing to the new server, so alice registers again; bob's
  // token is not used here.
  hs = std::make_unique<RoomsHomeserver>(GetParam(),
                                         [&](config::Korvalin& cfg) { cfg.Derived.ApplicationServices.push_back(as); });
  alice = hs->Register("alice");
  std::string room = hs->CreateRoom(alice, R"({"preset":"public_chat"})");
  // The room is public so that the service's user can join without an invite. It must be a member
  // before it can send.
  hs->Join("as-token", room);

  const int64_t ts = 1'500'000'000'123;
  auto ordinary = hs->EventByID(hs->Send(alice, room));  // plain send for comparison
  auto sent = hs->Do("POST", "/rooms/" + room + "/send/m.room.message?ts=" + std::to_string(ts), "{}", alice);
  auto byUser = hs->EventByID(sent.Str("event_id"));
  sent = hs->Do("POST", "/rooms/" + room + "/send/m.room.message?ts=" + std::to_string(ts), "{}", "as-token");
  auto byService = hs->EventByID(sent.Str("event_id"));
  ASSERT_TRUE(ordinary && byUser && byService);
  // The parameter is ignored without an error: alice's send succeeds and the event gets the
  // server's time.
  EXPECT_NE(byUser->OriginServerTS(), 1'500'000'000'000u) << "a user's ts is not applied";
  EXPECT_GE(byUser->OriginServerTS(), ordinary->OriginServerTS());
  // The last three digits are milliseconds and are dropped: 1,500,000,000,123 becomes
  // 1,500,000,000,000.
  EXPECT_EQ(byService->OriginServerTS(), 1'500'000'000'000u) << "whole seconds of the service's ts";
}

// Building an event reads the room's latest event and submitting it makes a new latest one. If two
// sends interleaved between those steps, both would name the same predecessor and the room would
// fork.
TEST_P(RoomRoutesTest, ConcurrentSendsOfOneUserFormAChain) {
  std::string room = hs->CreateRoom(alice);
  constexpr int kSenders = 8;
  std::vector<std::thread> threads;
  // i is captured by value because the loop changes it while the threads run; room can be captured
  // by reference because all threads are joined before it goes away.
  for (int i = 0; i < kSenders; ++i) threads.emplace_back([&, i] { hs->Send(alice, room, std::to_string(i)); });
  for (auto& t : threads) t.join();
  auto events = hs->NewRoomEvents(room);
  ASSERT_EQ(events.size(), 5u + kSenders);
  // Index 5 is the first message after the five opening events. Which thread sent which message is
  // left open; only the unbroken chain counts.
  for (size_t i = 5; i < events.size(); ++i) {
    EXPECT_EQ(events[i].PrevEventIDs(), std::vector<std::string>{events[i - 1].EventID()}) << i;
  }
}

TEST_P(RoomRoutesTest, SendTimesAreObserved) {
  // Returns the number of samples recorded under one action label, or 0 when that label has not
  // been seen yet, as when this test runs first in the process.
  auto count = [](const char* action) {
    for (const auto& family : SendEventDuration().Collect()) {
      for (const auto& metric : family.metric) {
        for (const auto& label : metric.label) {
          if (label.name == "action" && label.value == action) return metric.histogram.sample_count;
        }
      }
    }
    return uint64_t{0};
  };
  // The metrics are shared by the whole process, so only differences mean something. The counts
  // are read before the room is made, and the expected rise of one shows that createRoom's own
  // events are not timed here.
  uint64_t build = count("build"), submit = count("submit");
  std::string room = hs->CreateRoom(alice);
  hs->Send(alice, room);
  EXPECT_EQ(count("build"), build + 1);
  EXPECT_EQ(count("submit"), submit + 1);
}

// ---- Redaction ----

TEST_P(RoomRoutesTest, RedactionPermissions) {
  std::string room = SharedRoom();
  std::string carol = hs->Register("carol");
  hs->Join(carol, room);
  // A state event replaces the previous content entirely, so each call has to repeat alice's 100;
  // without it she could not set the levels the next time. alice sends it because it takes her
  // level to do so.
  auto levels = [&](int bobLevel, int usersDefault) {
    auto r = hs->Do("PUT", "/rooms/" + room + "/state/m.room.power_levels",
                    R"({"users":{"@alice:test.local":100,"@bob:test.local":)" + std::to_string(bobLevel) +
                        R"(},"users_default":)" + std::to_string(usersDefault) + R"(,"redact":50})",
                    alice);
    ASSERT_EQ(r.status, 200) << r.body;
  };
  auto redact = [&](const std::string& token, const std::string& eventID, const std::string& body = "{}") {
    return hs->Do("POST", "/rooms/" + room + "/redact/" + eventID, body, token);
  };
  const std::string tooLow = "You don't have permission to redact this event, power level too low.";

  // carol has no level of her own at this point, so it is being the sender, not her power, that
  // allows this redaction.
  std::string own = hs->Send(carol, room);
  EXPECT_EQ(redact(carol, own).status, 200) << "a sender redacts their own event";
  levels(50, 0);
  std::string alices = hs->Send(alice, room);
  EXPECT_EQ(redact(bob, alices).status, 200) << "a level equal to redact is enough";
  // One below the redact level of 50: with the accepted 50 above, this fixes the comparison as "at
  // least", not "more than".
  levels(49, 0);
  ExpectError(redact(bob, hs->Send(alice, room)), 403, "M_FORBIDDEN", tooLow);
  // bob's own entry is 0 and the default is 50. carol has no entry, so she gets the default and
  // reaches the redact level.
  levels(0, 50);
  EXPECT_EQ(redact(carol, hs->Send(alice, room)).status, 200) << "users_default applies without an entry";

  // The room server applies the redaction.
  auto redacted = hs->EventByID(alices);
  ASSERT_TRUE(redacted);
  EXPECT_TRUE(ContentOf(*redacted).empty());
  EXPECT_NE(redacted->Unsigned().find("redacted_because"), std::string::npos);
}

TEST_P(RoomRoutesTest, RedactionRefusalsAndContent) {
  std::string room = SharedRoom();
  // A second room with the same owner, so that the cross-room case below fails because of the room
  // and not for want of membership.
  std::string other = hs->CreateRoom(alice);
  std::string bobs = hs->Send(bob, room);
  std::string elsewhere = hs->Send(alice, other);
  auto redact = [&](const std::string& token, const std::string& roomID, const std::string& eventID,
                    const std::string& body = "{}") {
    return hs->Do("POST", "/rooms/" + roomID + "/redact/" + eventID, body, token);
  };
  ExpectError(redact(alice, room, "$unknown"), 400, "M_NOT_FOUND", "unknown event ID");
  // The event exists and alice may redact it where it was sent, but the room in the path has to be
  // the event's own.
  ExpectError(redact(alice, room, elsewhere), 400, "M_NOT_FOUND", "cannot redact event in another room");
  // The body is read only once the checks pass.
  std::string carol = hs->Register("carol");
  // The same broken body gets two different answers: carol is told she is no member, while bob,
  // who passes the checks, is told about the JSON. A stranger's body therefore never decides the
  // answer.
  ExpectError(redact(carol, room, bobs, "not json"), 403, "M_FORBIDDEN", "user does not belong to room");
  EXPECT_EQ(redact(bob, room, bobs, "not json").Str("errcode"), "M_BAD_JSON");

  auto done = redact(bob, room, bobs, "{}");
  ASSERT_EQ(done.status, 200) << done.body;
  auto event = hs->EventByID(done.Str("event_id"));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Type(), "m.room.redaction");
  EXPECT_EQ(event->Redacts(), bobs);
  // The reason is written even when the request gives none, as an empty string, so the content is
  // not an empty object.
  EXPECT_EQ(event->Content(), R"({"reason":""})");

  // Each PUT is a new redaction, repeated transaction ID or not.
  auto first = hs->Do("PUT", "/rooms/" + room + "/redact/" + bobs + "/t1", R"({"reason":"r"})", alice);
  // The send route would answer this repeat from its transaction cache; this route makes a second
  // event. A client that retries a redaction adds another redaction event to the room.
  auto second = hs->Do("PUT", "/rooms/" + room + "/redact/" + bobs + "/t1", R"({"reason":"r"})", alice);
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(second.status, 200);
  EXPECT_NE(first.Str("event_id"), second.Str("event_id"));

  // A sender who left may no longer redact.
  std::string later = hs->Send(bob, room);
  EXPECT_EQ(hs->Do("POST", "/rooms/" + room + "/leave", "", bob).status, 200);
  // Having sent the event is not enough: current membership is checked first, so the right to
  // redact one's own messages ends on leaving.
  ExpectError(redact(bob, room, later), 403, "M_FORBIDDEN", "user does not belong to room");
}

// ---- Reading state and events ----

TEST_P(RoomRoutesTest, StateAsTheCallerMaySeeIt) {
  std::string room = SharedRoom();
  std::string carol = hs->Register("carol");
  // The order of these three steps is the point of the test: the topic changes once while bob is a
  // member and once after he has left, so the two views of the state differ.
  ASSERT_EQ(hs->Do("PUT", "/rooms/" + room + "/state/m.room.topic", R"({"topic":"before"})", alice).status, 200);
  ASSERT_EQ(hs->Do("POST", "/rooms/" + room + "/leave", "", bob).status, 200);
  ASSERT_EQ(hs->Do("PUT", "/rooms/" + room + "/state/m.room.topic", R"({"topic":"after"})", alice).status, 200);

  auto topic = [&](const std::string& token, const std::string& query = "") {
    return hs->Do("GET", "/rooms/" + room + "/state/m.room.topic" + query, "", token);
  };
  EXPECT_EQ(topic(alice).body, R"({"topic":"after"})");
  EXPECT_EQ(topic(bob).body, R"({"topic":"before"})") << "a former member sees the state at their leave";
  auto whole = topic(alice, "?format=event");
  // The default answer is the content alone; format=event gives the full event with its room and
  // type. format=content names the default explicitly.
  EXPECT_EQ(whole.Str("room_id"), room);
  EXPECT_EQ(whole.Str("type"), "m.room.topic");
  EXPECT_EQ(topic(alice, "?format=content").body, R"({"topic":"after"})");
  // A room that does not exist and a room the caller never joined get the same wording and status,
  // so the answer does not reveal which of the two it is.
  ExpectError(topic(carol), 403, "M_FORBIDDEN",
              "Unknown room \"" + room + "\" or user \"@carol:test.local\" has never joined this room");
  // alice may see the room, so here a missing state event is reported as such, with 404 and not
  // 403.
  ExpectError(hs->Do("GET", "/rooms/" + room + "/state/m.room.avatar", "", alice), 404, "M_NOT_FOUND",
              R"(Cannot find state event for "m.room.avatar")");
  ExpectError(hs->Do("GET", "/rooms/!unknown:test.local/state", "", alice), 403, "M_FORBIDDEN",
              R"(Unknown room "!unknown:test.local" or user "@alice:test.local" has never joined this room)");

  auto all = hs->Do("GET", "/rooms/" + room + "/state", "", alice);
  ASSERT_TRUE(all.json.is_array()) << all.body;
  auto allOfBob = hs->Do("GET", "/rooms/" + room + "/state", "", bob);
  ASSERT_TRUE(allOfBob.json.is_array()) << allOfBob.body;
  // Finds the topic in a full state list, or gives an empty string when there is none, which fails
  // the comparison below instead of throwing.
  auto topicIn = [](const json::value& list) {
    for (const auto& ev : list.as_array()) {
      if (ev.at("type") == "m.room.topic") return std::string(ev.at("content").at("topic").as_string());
    }
    return std::string();
  };
  EXPECT_EQ(topicIn(all.json), "after");
  EXPECT_EQ(topicIn(allOfBob.json), "before");
  // The lists have equal length because the second topic takes the place of the first and bob's
  // leave takes the place of his join; state is kept once per type and state key.
  EXPECT_EQ(all.json.as_array().size(), allOfBob.json.as_array().size());

  // World-readable: anyone sees the current state, the empty key included.
  ASSERT_EQ(hs->Do("PUT", "/rooms/" + room + "/state/m.room.history_visibility",
                   R"({"history_visibility":"world_readable"})", alice)
                .status,
            200);
  // carol still has not joined. The visibility setting alone opens the state to her, and she sees
  // the current topic, where bob's earlier view stopped at his leave.
  EXPECT_EQ(topic(carol).body, R"({"topic":"after"})");
  EXPECT_TRUE(hs->Do("GET", "/rooms/" + room + "/state", "", carol).json.is_array());
}

TEST_P(RoomRoutesTest, EventsOnlyToThoseJoinedAtThem) {
  // The room keeps the default history visibility, "shared". This route still goes by whether the
  // caller was joined when the event was sent.
  std::string room = hs->CreateRoom(alice, R"({"preset":"public_chat"})");
  std::string early = hs->Send(alice, room, "early");
  hs->Join(bob, room);
  std::string late = hs->Send(alice, room, "late");
  const std::string hidden = "The event was not found or you do not have permission to read this event";

  auto got = hs->Do("GET", "/rooms/" + room + "/event/" + late, "", bob);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.Str("event_id"), late);
  EXPECT_EQ(got.Str("room_id"), room);
  EXPECT_EQ(got.json.at("content").at("body").as_string(), "late");
  // An event hidden from bob and an ID that does not exist get the same answer, so he cannot find
  // out whether an event was sent before he joined.
  ExpectError(hs->Do("GET", "/rooms/" + room + "/event/" + early, "", bob), 404, "M_NOT_FOUND", hidden);
  ExpectError(hs->Do("GET", "/rooms/" + room + "/event/$nothing", "", bob), 404, "M_NOT_FOUND", hidden);
}

// ---- Joining, leaving ----

TEST_P(RoomRoutesTest, JoinContentComesFromTheProfile) {
  std::string room = hs->CreateRoom(alice, R"({"preset":"public_chat"})");
  // Set before the join, because the member event takes its names from the profile as it stands at
  // that moment.
  ASSERT_EQ(hs->Do("PUT", "/profile/@bob:test.local/avatar_url", R"({"avatar_url":"mxc://b/1"})", bob).status, 200);
  // The body tries to set fields that are the server's to decide. Of those checked below, only
  // reason is taken from it; the display name comes from the profile.
  auto r = hs->Do("POST", "/rooms/" + room + "/join",
                  R"({"reason":"r","displayname":"x","membership":"leave","extra":1})", bob);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"room_id":")" + room + R"("})");
  auto member = hs->CurrentState(room, "m.room.member", hs->UserID("bob"));
  ASSERT_TRUE(member);
  auto content = ContentOf(*member);
  EXPECT_EQ(content.at("membership").as_string(), "join") << "the body cannot make a join into something else";
  EXPECT_EQ(content.at("reason").as_string(), "r");
  EXPECT_EQ(content.at("displayname").as_string(), "bob");
  EXPECT_EQ(content.at("avatar_url").as_string(), "mxc://b/1");

  // A body that is not JSON still joins.
  std::string carol = hs->Register("carol");
  auto plain = hs->Do("POST", "/join/" + room, "{not json", carol);
  // The body is only a source of optional content for a join, so one that cannot be parsed is
  // treated as giving none. Most other routes here answer such a body with M_BAD_JSON.
  ASSERT_EQ(plain.status, 200) << plain.body;
  auto carolMember = hs->CurrentState(room, "m.room.member", hs->UserID("carol"));
  ASSERT_TRUE(carolMember);
  // An unset avatar appears as an empty string in a join made through this route, whereas the
  // creator's own join in createRoom leaves it out. Both forms are compared exactly.
  EXPECT_EQ(ContentOf(*carolMember), json::parse(R"({"membership":"join","displayname":"carol","avatar_url":""})"));
}

TEST_P(RoomRoutesTest, JoinByAliasLeaveAndRefusals) {
  std::string room = hs->CreateRoom(alice, R"({"preset":"public_chat","room_alias_name":"lobby"})");
  auto joined = hs->Do("POST", "/join/%23lobby:test.local", "{}", bob);
  // The answer gives the room ID and not the alias, since later requests need the ID.
  EXPECT_EQ(joined.body, R"({"room_id":")" + room + R"("})");
  EXPECT_EQ(hs->Do("POST", "/rooms/" + room + "/leave", "", bob).body, "{}");
  EXPECT_EQ(hs->MembershipOf(room, hs->UserID("bob")), "leave");

  std::string closed = hs->CreateRoom(alice);
  // This room was made without a preset, so its join rule is "invite", and bob has not been
  // invited.
  EXPECT_EQ(hs->Do("POST", "/rooms/" + closed + "/join", "{}", bob).status, 403);
  // Every leave failure is a 400 with the error's text.
  auto leave = hs->Do("POST", "/rooms/!nowhere:test.local/leave", "", bob);
  EXPECT_EQ(leave.status, 400);
  // Leaving an unknown room gives M_UNKNOWN here, unlike sending to one, which answers
  // M_UNSUPPORTED_ROOM_VERSION.
  EXPECT_EQ(leave.Str("errcode"), "M_UNKNOWN");
}

// ---- Guests ----

// A guest makes no rooms, joins only rooms that let guests in and acts in
// them only while they still do; every refusal is M_GUEST_ACCESS_FORBIDDEN.
TEST_P(RoomRoutesTest, GuestsOnlyWhereGuestsMayJoin) {
  auto reg = hs->Do("POST", "/register?kind=guest", "{}");
  ASSERT_EQ(reg.status, 200) << reg.body;
  const std::string guest = reg.Str("access_token");
  // The guest sends no username, so the ID the server picked has to be read from the answer.
  const std::string guestID = reg.Str("user_id");
  // Checks the status and the code together, so a refusal for an ordinary reason, such as
  // M_FORBIDDEN, does not pass as a guest refusal.
  auto refused = [](const Resp& r) {
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(r.Str("errcode"), "M_GUEST_ACCESS_FORBIDDEN") << r.body;
  };

  const size_t before = hs->NewRoomEvents().size();
  refused(hs->Do("POST", "/createRoom", "{}", guest));
  EXPECT_EQ(hs->NewRoomEvents().size(), before);

  std::string closed = hs->CreateRoom(alice, R"({"preset":"public_chat","room_alias_name":"closed"})");
  // A public join rule is not enough: this room has no guest access, because guest_can_join was
  // not given. The route by alias has to reach the same result as the one by ID.
  refused(hs->Do("POST", "/rooms/" + closed + "/join", "{}", guest));
  refused(hs->Do("POST", "/join/%23closed:test.local", "{}", guest));
  // An alias or room that cannot be found is refused with the same code, so a guest cannot use the
  // answer to test which rooms exist.
  refused(hs->Do("POST", "/join/%23nowhere:test.local", "{}", guest));
  refused(hs->Do("POST", "/join/!unknown:elsewhere", "{}", guest));
  // Empty means that there is no member event at all, so the refused joins left nothing behind in
  // the room.
  EXPECT_EQ(hs->MembershipOf(closed, guestID), "");
  hs->Join(bob, closed);  // anyone else as before

  std::string open =
      hs->CreateRoom(alice, R"({"preset":"public_chat","guest_can_join":true,"room_alias_name":"open"})");
  auto joined = hs->Do("POST", "/join/%23open:test.local", "{}", guest);
  ASSERT_EQ(joined.status, 200) << joined.body;
  // Sent while guests are still allowed, both to show that it works and to provide the message the
  // guest later tries to redact.
  std::string message = hs->Send(guest, open, "hello from a guest");

  // The change does not remove the guest: they stay a member, and the refusals below come from
  // checking guest access again at each action.
  ASSERT_EQ(
      hs->Do("PUT", "/rooms/" + open + "/state/m.room.guest_access", R"({"guest_access":"forbidden"})", alice).status,
      200);
  refused(hs->Do("POST", "/rooms/" + open + "/send/m.room.message", R"({"body":"again"})", guest));
  refused(hs->Do("PUT", "/rooms/" + open + "/send/m.room.message/t1", R"({"body":"again"})", guest));
  refused(hs->Do("PUT", "/rooms/" + open + "/state/org.example.note/" + guestID, "{}", guest));
  // The message is the guest's own, which an ordinary member may redact at any level, so only the
  // guest rule can be what refuses it.
  refused(hs->Do("POST", "/rooms/" + open + "/redact/" + message, "{}", guest));
  refused(hs->Do("POST", "/rooms/" + open + "/invite", R"({"user_id":"@bob:test.local"})", guest));
  // Others go on; the guest may still leave.
  hs->Send(alice, open, "members still talk");
  // Leaving must not fall under the guest check, or a guest would be stuck in a room that no
  // longer lets guests in.
  EXPECT_EQ(hs->Do("POST", "/rooms/" + open + "/leave", "{}", guest).status, 200);
  EXPECT_EQ(hs->MembershipOf(open, guestID), "leave");
}

// ---- Membership changes and queries ----

TEST_P(RoomRoutesTest, BanKickUnbanAndTheirRefusals) {
  std::string room = SharedRoom();
  std::string carol = hs->Register("carol");
  const std::string path = "/rooms/" + room;
  // ban words the missing user_id differently from kick and unban, so the texts are checked one by
  // one.
  ExpectError(hs->Do("POST", path + "/ban", "{}", alice), 400, "M_BAD_JSON", "'user_id' must be supplied");
  ExpectError(hs->Do("POST", path + "/kick", "{}", alice), 400, "M_BAD_JSON", "missing user_id");
  ExpectError(hs->Do("POST", path + "/unban", "{}", alice), 400, "M_BAD_JSON", "missing user_id");
  // carol is outside the room, so she is refused before her power level or the target comes into
  // question.
  ExpectError(hs->Do("POST", path + "/kick", R"({"user_id":"@bob:test.local"})", carol), 403, "M_FORBIDDEN",
              "user does not belong to room");
  // bob is joined, not banned. Without this check an unban would write "leave" for him and so act
  // as a kick.
  ExpectError(hs->Do("POST", path + "/unban", R"({"user_id":"@bob:test.local"})", alice), 400, "M_UNKNOWN",
              "can only /unban users that are banned");
  ExpectError(hs->Do("POST", path + "/ban?ts=x", R"({"user_id":"@bob:test.local"})", alice), 400,
              "M_INVALID_ARGUMENT_VALUE",
              R"(Param 'ts' is no valid int (strconv.ParseInt: parsing "x": invalid syntax))");
  EXPECT_EQ(hs->Do("POST", "/rooms/!nowhere:test.local/ban", R"({"user_id":"@bob:test.local"})", alice).Str("errcode"),
            "M_UNSUPPORTED_ROOM_VERSION");

  EXPECT_EQ(hs->Do("POST", path + "/kick", R"({"user_id":"@bob:test.local","reason":"out"})", alice).body, "{}");
  // A kick is stored as the membership "leave", with the moderator as sender; there is no separate
  // value for it.
  EXPECT_EQ(hs->MembershipOf(room, hs->UserID("bob")), "leave");
  // After the first kick bob counts as having left, so a second one has nothing to change and is
  // refused with M_UNKNOWN.
  ExpectError(hs->Do("POST", path + "/kick", R"({"user_id":"@bob:test.local"})", alice), 403, "M_UNKNOWN",
              "cannot /kick banned or left users");
  // A ban, unlike a kick, works on someone who has already left, since its purpose is to keep them
  // from coming back.
  EXPECT_EQ(hs->Do("POST", path + "/ban", R"({"user_id":"@bob:test.local"})", alice).body, "{}");
  EXPECT_EQ(hs->MembershipOf(room, hs->UserID("bob")), "ban");
  // The room is public, so it is the ban alone that stops this join.
  EXPECT_EQ(hs->Do("POST", "/rooms/" + room + "/join", "{}", bob).status, 403);
  EXPECT_EQ(hs->Do("POST", path + "/unban", R"({"user_id":"@bob:test.local"})", alice).body, "{}");
  // Lifting the ban gives "leave", not the membership from before it. bob has to join again
  // himself.
  EXPECT_EQ(hs->MembershipOf(room, hs->UserID("bob")), "leave");

  // A user of another server is banned without a profile.
  EXPECT_EQ(hs->Do("POST", path + "/ban", R"({"user_id":"@zed:elsewhere"})", alice).body, "{}");
  auto remote = hs->CurrentState(room, "m.room.member", "@zed:elsewhere");
  ASSERT_TRUE(remote);
  // Compared as exact text: there is no display name or avatar, because this server has no account
  // for the user to take them from.
  EXPECT_EQ(remote->Content(), R"({"membership":"ban"})");
}

// A membership change the room's rules refuse is the caller's 403, as the
// same event sent through PUT /state is, and changes nothing.
TEST_P(RoomRoutesTest, MembershipChangesRefusedByTheRulesAnswer403) {
  std::string room = SharedRoom();
  std::string carol = hs->Register("carol");
  hs->Join(carol, room);
  // dave is banned beforehand so that the unban below passes the "is banned" check and gets as far
  // as the authorization rules.
  ASSERT_EQ(hs->Do("POST", "/rooms/" + room + "/ban", R"({"user_id":"@dave:elsewhere"})", alice).status, 200);
  struct Case {
    std::string route, target, membershipAfter;
  };
  // bob is a joined member without a moderator's level, so each request is well formed and fails
  // on power alone. The last column is the target's membership from before the request, which has
  // to survive it.
  for (const auto& c : std::vector<Case>{
           {"kick", "@carol:test.local", "join"},
           {"ban", "@carol:test.local", "join"},
           {"unban", "@dave:elsewhere", "ban"},
       }) {
    SCOPED_TRACE(c.route);
    auto r = hs->Do("POST", "/rooms/" + room + "/" + c.route, R"({"user_id":")" + c.target + R"("})", bob);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(r.Str("errcode"), "M_FORBIDDEN");
    EXPECT_TRUE(r.Str("error").starts_with("eventauth: ")) << r.body;
    // The prefix may stand only once. An error wrapped again on its way through the route would
    // repeat it.
    EXPECT_EQ(r.Str("error").find("eventauth: eventauth"), std::string::npos) << r.body;
    EXPECT_EQ(hs->MembershipOf(room, c.target), c.membershipAfter);
  }
}

// Follows bob through one room: invited, joined, refused when invited again, and allowed to forget
// the room only after leaving.
TEST_P(RoomRoutesTest, InvitesAndForgetting) {
  std::string room = hs->CreateRoom(alice);
  std::string carol = hs->Register("carol");
  const std::string path = "/rooms/" + room;
  EXPECT_EQ(hs->Do("POST", path + "/invite", R"({"user_id":"@bob:test.local"})", alice).body, "{}");
  EXPECT_EQ(hs->MembershipOf(room, hs->UserID("bob")), "invite");
  // Inviting a member again is refused by the room server.
  hs->Join(bob, room);
  // The request is in order, but an invite would replace the "join" of a present member, so it is
  // refused with 403.
  EXPECT_EQ(hs->Do("POST", path + "/invite", R"({"user_id":"@bob:test.local"})", alice).status, 403);
  ExpectError(hs->Do("POST", path + "/invite", "{}", alice), 400, "M_BAD_JSON", "'user_id' must be supplied");

  // Forgetting needs a past membership. bob is still in the room and carol never was, and both get
  // 400 with M_FORBIDDEN; only the text tells them apart.
  ExpectError(hs->Do("POST", path + "/forget", "", bob), 400, "M_FORBIDDEN", "user is still a member of the room");
  ExpectError(hs->Do("POST", path + "/forget", "", carol), 400, "M_FORBIDDEN", "user did not belong to room");
  ASSERT_EQ(hs->Do("POST", path + "/leave", "", bob).status, 200);
  EXPECT_EQ(hs->Do("POST", path + "/forget", "", bob).body, "{}");
  roomserver::api::QueryMembershipForUserResponse m;
  ASSERT_FALSE(hs->rs->QueryMembershipForUser(Context::Background(), {room, hs->UserID("bob")}, m));
  // The client API offers no direct view of the forgotten mark, so it is read from the room
  // server.
  EXPECT_TRUE(m.IsRoomForgotten);
}

TEST_P(RoomRoutesTest, ThirdPartyInvites) {
  clientapi::testing::FakeIdentityServer ids;
  // Both changes are needed: the name in TrustedIDServers lets the request past the trust check,
  // and the client is what reaches the fake server. As in the application service test, the new
  // homeserver makes alice's old token useless.
  hs = std::make_unique<RoomsHomeserver>(
      GetParam(), [&](config::Korvalin& cfg) { cfg.Global.TrustedIDServers = {ids.name}; },
      [&](SetupOptions& o) { o.identityClient = ids.client.get(); });
  alice = hs->Register("alice");
  std::string room = hs->CreateRoom(alice);
  const std::string path = "/rooms/" + room + "/invite";
  // Any one of the three fields marks the request as a third-party invite, so leaving out
  // id_server gives this error and not the one about a missing user_id.
  ExpectError(hs->Do("POST", path, R"({"address":"a@b.c","medium":"email"})", alice), 400, "M_BAD_JSON",
              "'address', 'id_server' and 'medium' must all be supplied");
  ExpectError(hs->Do("POST", path, R"({"address":"a@b.c","medium":"email","id_server":"evil.example"})", alice), 400,
              "M_SERVER_NOT_TRUSTED", "Untrusted server 'evil.example'");

  // An address without a Matrix ID: the invite is kept by the identity
  // server and announced in the room.
  ids.lookupBody = R"({"address":"a@b.c","medium":"email"})";
  auto stored =
      hs->Do("POST", path, R"({"address":"a@b.c","medium":"email","id_server":")" + ids.name + R"("})", alice);
  EXPECT_EQ(stored.body, "{}");
  // The event is filed under the token of the stored invite, which lets several pending invites
  // stand in one room without replacing each other.
  auto invite = hs->CurrentState(room, "m.room.third_party_invite", "tok123");
  ASSERT_TRUE(invite);
  // Everyone in the room can read this event, so it carries a shortened form of the address and
  // not the address itself.
  EXPECT_EQ(ContentOf(*invite).at("display_name").as_string(), "a...@b.c");
  EXPECT_EQ(invite->Sender(), hs->UserID("alice"));
}

TEST_P(RoomRoutesTest, MemberListsAndJoinedRooms) {
  // A user without rooms gets an empty array, not null or a missing member, so clients can loop
  // over it unchecked.
  EXPECT_EQ(hs->Do("GET", "/joined_rooms", "", bob).body, R"({"joined_rooms":[]})");
  std::string room = SharedRoom();
  std::string carol = hs->Register("carol");
  std::string dave = hs->Register("dave");
  std::string eve = hs->Register("eve");
  // The steps from here put one user in each state: carol invited, dave gone after joining, and
  // eve banned without ever having been in the room.
  hs->Invite(alice, room, hs->UserID("carol"));
  hs->Join(dave, room);
  ASSERT_EQ(hs->Do("POST", "/rooms/" + room + "/leave", "", dave).status, 200);
  ASSERT_EQ(hs->Do("POST", "/rooms/" + room + "/ban", R"({"user_id":"@eve:test.local"})", alice).status, 200);
  EXPECT_EQ(hs->Do("GET", "/joined_rooms", "", bob).body, R"({"joined_rooms":[")" + room + R"("]})");

  auto members = hs->Do("GET", "/rooms/" + room + "/members", "", bob);
  ASSERT_EQ(members.status, 200) << members.body;
  // A map by user ID makes the comparison independent of the order in which the server lists the
  // members.
  std::map<std::string, std::string> memberships;
  for (const auto& ev : members.json.at("chunk").as_array()) {
    memberships[std::string(ev.at("state_key").as_string())] =
        std::string(ev.at("content").at("membership").as_string());
  }
  // The list is not limited to present members: all five users with a member event appear, and eve
  // is there through her ban alone.
  EXPECT_EQ(memberships, (std::map<std::string, std::string>{{hs->UserID("alice"), "join"},
                                                             {hs->UserID("bob"), "join"},
                                                             {hs->UserID("carol"), "invite"},
                                                             {hs->UserID("dave"), "leave"},
                                                             {hs->UserID("eve"), "ban"}}));
  // Here only the two joined users remain. The name is called display_name, where the member event
  // says displayname, and an unset avatar is an empty string.
  auto joined = hs->Do("GET", "/rooms/" + room + "/joined_members", "", bob);
  EXPECT_EQ(joined.json, json::parse(R"({"joined":{"@alice:test.local":{"display_name":"alice","avatar_url":""},)"
                                     R"("@bob:test.local":{"display_name":"bob","avatar_url":""}}})"))
      << joined.body;
  // A former member still gets the list; a stranger does not.
  EXPECT_EQ(hs->Do("GET", "/rooms/" + room + "/members", "", dave).status, 200);
  // frank has an account but no member event in the room, so he is neither a present nor a former
  // member. dave, who left, passed the same check just above.
  std::string frank = hs->Register("frank");
  ExpectError(hs->Do("GET", "/rooms/" + room + "/members", "", frank), 403, "M_FORBIDDEN",
              "You aren't a member of the room and weren't previously a member of the room.");
}

// Parameterized tests do not run by themselves; this instantiates the suite with the engines that
// GetParam returns in SetUp.
KV_ENGINE_SUITE(RoomRoutesTest);

}  // namespace
}  // namespace korvalin::clientapi::routing
