// The inbound routes over the real room server on both engines, driven by
// a remote server that signs with its own key: its users join, talk,
// leave and invite, it pushes events after gaps, asks questions, and
// every forged request it could make is refused.

#include <gtest/gtest.h>

#include <atomic>

#include "federationapi/routing/fixture_test.h"
#include "roomserver/roomserver.h"
#include "setup/base.h"
#include "tests/testutil/testutil.h"

namespace korvalin::federationapi::testing {
namespace {

using korvalin::testing::Engine;
namespace api = roomserver::api;

// The server that acts in most tests; bob is its user.
constexpr const char* kRemote = "remote.test";
// A second server with its own key. No test lets a user of it into a room, so it serves as the
// outsider.
constexpr const char* kOther = "other.test";

// Every test starts with a fresh room server and one room created by alice. The room member is the
// test's own model of that room: it builds the next event on top of the ones it holds, so it has
// to be kept in step with what the server accepted.
class E2ETest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    // These statics are shared by all tests in the process, on both engines, and so is the log
    // database in logDir. The counter gives each test its own topic prefix, such as "E2E0" plus
    // the engine name, so that tests do not read each other's messages.
    static korvalin::testing::TempDir logDir;
    static std::atomic<int> seq{0};
    config::Korvalin cfg = config::Defaults();
    // The server takes the same name and key that the tests use to build alice's events, so events
    // signed with LocalKey() count as its own.
    cfg.Global.ServerName = kLocalName;
    cfg.Global.KeyID = LocalKey().ID;
    cfg.Global.PrivateKey = LocalKey().Pair.private_key;
    cfg.Global.Kafka.TopicPrefix = "E2E" + std::to_string(seq++) + korvalin::testing::EngineName(GetParam());
    cfg.Global.Kafka.Database.ConnectionString = config::DataSource("file:" + logDir.File("tolvane.db"));
    std::string dsn = korvalin::testing::NewDatabase(GetParam(), dir_);
    ASSERT_FALSE(dsn.empty());
    cfg.RoomServer.Database.ConnectionString = config::DataSource(dsn);
    auto b = setup::TryNewBaseKorvalin(std::move(cfg), "Monolith");
    ASSERT_TRUE(b.ok()) << b.error();
    base_ = std::move(*b);
    // Both remotes are made known to the local server here, before any test sends a request signed
    // by them.
    local.AddRemote(remote);
    local.AddRemote(other);
    rs = roomserver::NewInternalAPI(*base_, local.keyRing.get());
    rs->SetFederationSenderAPI(TestFederationSender());
    local.Start(rs.get());

    room.Create(LocalKey(), alice);
    // An Error tests true when it holds a failure, so ASSERT_FALSE means the event was taken. The
    // events go in the order they were created, because each one refers to earlier ones.
    for (const auto& e : room.Events) ASSERT_FALSE(Input(e)) << e.Type();
  }

  // Feeds an event straight into the room server, past the federation routes. v has to be the
  // room's version, so a test with a version 1 room must pass "1" instead of relying on the
  // default.
  Error Input(const Event& e, const hollowmere::RoomVersion& v = "6") {
    return api::SendEvents(kCtx, *rs, api::KindNew, {e.Headered(v)}, "", std::nullopt);
  }
  // The room's forward extremities, and one user's membership.
  std::vector<std::string> Front(const std::string& roomID) {
    api::QueryLatestEventsAndStateResponse res;
    // Only LatestEvents is used from this answer; the create event asked for as state is ignored.
    EXPECT_FALSE(rs->QueryLatestEventsAndState(kCtx, {roomID, {{"m.room.create", ""}}}, res));
    std::vector<std::string> out;
    for (const auto& r : res.LatestEvents) out.push_back(r.EventID);
    return out;
  }
  // Looks at the current state, and gives nullopt if the user has never had a membership event in
  // the room.
  std::optional<Event> Member(const std::string& roomID, const std::string& user) {
    api::QueryLatestEventsAndStateResponse res;
    EXPECT_FALSE(rs->QueryLatestEventsAndState(kCtx, {roomID, {{"m.room.member", user}}}, res));
    if (res.StateEvents.empty()) return std::nullopt;
    return res.StateEvents.front().EventRef();
  }
  // Gives "" without a membership event and "?" for one whose membership can't be read, so neither
  // can be mistaken for a real value such as "join" or "leave".
  std::string Membership(const std::string& roomID, const std::string& user) {
    auto m = Member(roomID, user);
    return m ? m->Membership().value_or("?") : "";
  }

  // The make_join template for user, completed and signed by its server.
  Event CompletedJoin(RemoteServer& by, const std::string& roomID, const std::string& user, const char* ver = "6") {
    // ver is the room version the joining server says it supports; a room of another version needs
    // it passed explicitly.
    Answer a = local.Do(by.Signed("GET", "/_matrix/federation/v1/make_join/" + http::PathEscape(roomID) + "/" +
                                             http::PathEscape(user) + "?ver=" + ver));
    EXPECT_EQ(a.status, 200) << a.raw;
    // ASSERT macros can't be used in a function that returns a value, so a failure is recorded
    // above and an empty event is returned instead of reading a body that isn't there.
    if (a.status != 200) return Event();
    auto b = hollowmere::EventBuilder::FromJSON(a.body.at("event"));
    EXPECT_TRUE(b.ok());
    // The joining server adds the time, hashes and signature itself. The room version comes from
    // the answer, because it decides the event's format and how its ID is computed.
    auto ev = b->Build(std::chrono::system_clock::now(), by.Key.Name, by.Key.ID, by.Key.Pair.private_key,
                       std::string(a.body.at("room_version").as_string()));
    EXPECT_TRUE(ev.ok()) << ev.error();
    return ev.ok() ? *ev : Event();
  }
  // The path is made from the event's own room and event IDs, so path and body agree. The version
  // picks the answer's shape: v1 wraps it in an array, v2 does not.
  Answer SendJoin(RemoteServer& by, const Event& join, const char* version = "v2") {
    return local.Do(by.Signed("PUT",
                              std::string("/_matrix/federation/") + version + "/send_join/" +
                                  http::PathEscape(join.RoomID()) + "/" + http::PathEscape(join.EventID()),
                              json::parse(join.JSON())));
  }
  // bob of the remote server joins the room.
  Event JoinBob() {
    Event join = CompletedJoin(remote, room.RoomID, bob);
    Answer a = SendJoin(remote, join);
    EXPECT_EQ(a.status, 200) << a.raw;
    // The join was built from the server's template and not by room.Next, so the model has to be
    // told of it. Otherwise later events would be built as if bob had never joined.
    room.Accept(join);
    return join;
  }
  // Sends the events in one transaction. The counter gives each transaction a new ID, since a
  // repeated ID from the same origin stands for a retransmission in the Matrix protocol.
  Answer Send(RemoteServer& by, const std::vector<Event>& pdus) {
    return local.Do(by.Signed("PUT", "/_matrix/federation/v1/send/" + std::to_string(txn_++),
                              json::object{{"pdus", hollowmere::EventsJSON(pdus)}}));
  }
  // The outcome for one event of a transaction: "" if it was accepted, the error text if it was
  // refused, and "<absent>" if the answer doesn't mention it. The last keeps a missing entry from
  // looking like success.
  static std::string Result(const Answer& a, const Event& e) {
    const json::value* r = a.body.as_object().at("pdus").as_object().if_contains(e.EventID());
    if (!r) return "<absent>";
    const json::value* err = r->as_object().if_contains("error");
    return err ? std::string(err->as_string()) : "";
  }

  // Members are destroyed in reverse order, so rs goes before local, whose key ring it was given,
  // and before base_, on which it was built. dir_, passed to NewDatabase, goes last.
  korvalin::testing::TempDir dir_;
  std::unique_ptr<setup::BaseKorvalin> base_;
  RemoteServer remote{kRemote};
  RemoteServer other{kOther};
  LocalServer local;
  std::unique_ptr<api::RoomserverInternalAPI> rs;
  RoomBuilder room{"!room:local.test"};
  const std::string alice = "@alice:local.test";
  const std::string bob = "@bob:remote.test";
  int txn_ = 0;
};

TEST_P(E2ETest, JoinHandshake) {
  // Offers two versions by repeating the parameter; the room's version, 6, is the second, so the
  // server has to look at both values.
  Answer tmpl = local.Do(remote.Signed("GET", "/_matrix/federation/v1/make_join/" + http::PathEscape(room.RoomID) +
                                                  "/" + http::PathEscape(bob) + "?ver=5&ver=6"));
  ASSERT_EQ(tmpl.status, 200) << tmpl.raw;
  const json::object& t = tmpl.body.at("event").as_object();
  // These fields are for the joining server to fill in when it builds and signs the event, so the
  // template must not carry them.
  for (const char* absent : {"origin", "origin_server_ts", "hashes", "signatures"}) EXPECT_FALSE(t.contains(absent));
  EXPECT_EQ(t.at("sender").as_string(), bob);
  EXPECT_EQ(t.at("state_key").as_string(), bob);
  EXPECT_EQ(t.at("content"), json::value(json::object{{"membership", "join"}}));
  // In a version 6 room events are referred to by plain ID strings; the version 1 test below
  // expects pairs.
  EXPECT_TRUE(t.at("prev_events").at(0).is_string());
  EXPECT_EQ(t.at("prev_events").at(0).as_string(), room.Events.back().EventID());

  Event join = CompletedJoin(remote, room.RoomID, bob);
  Answer v1 = SendJoin(remote, join, "v1");
  ASSERT_EQ(v1.status, 200) << v1.raw;
  ASSERT_TRUE(v1.body.is_array());
  // The v1 answer is an array of the status and the actual body, so the real content is at index
  // 1.
  EXPECT_EQ(v1.body.at(0).as_int64(), 200);
  const json::object& answer = v1.body.at(1).as_object();
  EXPECT_EQ(answer.at("origin").as_string(), kLocalName);
  auto depths = [](const json::value& list) {
    std::vector<int64_t> out;
    for (const auto& e : list.as_array()) out.push_back(e.at("depth").as_int64());
    return out;
  };
  auto stateDepths = depths(answer.at("state"));
  // Four entries are the state before the join: the events of room creation without bob's
  // membership, which would make five.
  EXPECT_EQ(stateDepths.size(), 4u);
  // Depth grows along the event graph, so ascending order puts events before the ones that build
  // on them.
  EXPECT_TRUE(std::is_sorted(stateDepths.begin(), stateDepths.end()));
  auto authDepths = depths(answer.at("auth_chain"));
  EXPECT_TRUE(std::is_sorted(authDepths.begin(), authDepths.end()));
  EXPECT_EQ(Membership(room.RoomID, bob), "join");
  // The join replaces the old front and is now its only event.
  EXPECT_EQ(Front(room.RoomID), std::vector<std::string>{join.EventID()});

  // Again: already joined, nothing new goes in; v2 answers the bare object.
  Answer again = SendJoin(remote, join, "v2");
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_TRUE(again.body.is_object());
  EXPECT_EQ(Front(room.RoomID), std::vector<std::string>{join.EventID()});
  // Accepted only now, as CompletedJoin bypasses the model; the ban below has to follow the join.
  room.Accept(join);

  // A banned user is refused even with a good signature; the error is the
  // bare error body on /v1 too.
  const std::string eve = "@eve:remote.test";
  Event ban = room.Next(LocalKey(), alice, "m.room.member", eve, json::object{{"membership", "ban"}});
  ASSERT_FALSE(Input(ban));
  // Built by hand, without asking make_join first, so it is send_join that has to notice the ban.
  // The final false is used for events that are not meant to become part of the model's room.
  Event eveJoin =
      room.Next(remote.Key, eve, "m.room.member", eve, json::object{{"membership", "join"}}, std::nullopt, false);
  Answer banned = SendJoin(remote, eveJoin, "v1");
  EXPECT_EQ(banned.status, 403);
  EXPECT_EQ(banned.raw, R"({"errcode":"M_FORBIDDEN","error":"user is banned"})");

  // An invite-only room admits nobody uninvited.
  RoomBuilder closed{"!closed:local.test"};
  // The third argument sets the join rule, here to invite only.
  closed.Create(LocalKey(), alice, "invite");
  for (const auto& e : closed.Events) ASSERT_FALSE(Input(e));
  Answer refused = local.Do(remote.Signed("GET", "/_matrix/federation/v1/make_join/" + http::PathEscape(closed.RoomID) +
                                                     "/" + http::PathEscape(bob) + "?ver=6"));
  EXPECT_EQ(refused.status, 403) << refused.raw;
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // message is left open.
  EXPECT_EQ(refused.Error().rfind("eventauth: ", 0), 0u) << refused.raw;
  EXPECT_EQ(Front(closed.RoomID), std::vector<std::string>{closed.Events.back().EventID()});

  // A room this server never saw, and one it has left.
  Answer unknown = local.Do(remote.Signed(
      "GET", "/_matrix/federation/v1/make_join/%21nowhere%3Alocal.test/" + http::PathEscape(bob) + "?ver=6"));
  EXPECT_EQ(unknown.raw, R"({"errcode":"M_UNKNOWN","error":"Internal Server Error"})");
  // Alice is the only member, so her leave empties the room on this server while the room itself
  // stays known. That is why the answer differs from the one for the unknown room.
  ASSERT_FALSE(Input(closed.Next(LocalKey(), alice, "m.room.member", alice, json::object{{"membership", "leave"}})));
  Answer empty = local.Do(remote.Signed("GET", "/_matrix/federation/v1/make_join/" + http::PathEscape(closed.RoomID) +
                                                   "/" + http::PathEscape(bob) + "?ver=6"));
  EXPECT_EQ(
      empty.raw,
      R"({"errcode":"M_NOT_FOUND","error":"Room ID \"!closed:local.test\" has no remaining users on this server"})");
}

TEST_P(E2ETest, OldRoomVersionsGetReferencePairs) {
  RoomBuilder old{"!old:local.test", "1"};
  old.Create(LocalKey(), alice);
  for (const auto& e : old.Events) ASSERT_FALSE(Input(e, "1"));
  // No "ver" offers version 1 only, which this room has.
  Answer tmpl = local.Do(remote.Signed(
      "GET", "/_matrix/federation/v1/make_join/" + http::PathEscape(old.RoomID) + "/" + http::PathEscape(bob)));
  ASSERT_EQ(tmpl.status, 200) << tmpl.raw;
  const json::value& prev = tmpl.body.at("event").at("prev_events").at(0);
  // Version 1 refers to an event by a pair of its ID and its hashes, so each entry is an array
  // such as ["$id", {"sha256": "..."}].
  ASSERT_TRUE(prev.is_array());
  EXPECT_EQ(prev.at(0).as_string(), old.Events.back().EventID());
  EXPECT_TRUE(prev.at(1).as_object().contains("sha256"));
  // Auth events use the same pair form as previous events.
  EXPECT_TRUE(tmpl.body.at("event").at("auth_events").at(0).is_array());
  EXPECT_EQ(tmpl.body.at("room_version").as_string(), "1");
}

TEST_P(E2ETest, MessagesAndGaps) {
  Event join = JoinBob();
  Event hello = room.Next(remote.Key, bob, "m.room.message", std::nullopt, json::object{{"body", "hello"}});
  // Nothing is missing here: hello directly follows bob's join, so no question to the remote is
  // needed.
  Answer a = Send(remote, {hello});
  EXPECT_EQ(Result(a, hello), "");
  EXPECT_EQ(Front(room.RoomID), std::vector<std::string>{hello.EventID()});

  // One event this server missed, right after its front: the front's state
  // is used, and the PDU becomes the front.
  Event missed = room.Next(remote.Key, bob, "m.room.message", std::nullopt, json::object{{"body", "missed"}});
  Event after = room.Next(remote.Key, bob, "m.room.message", std::nullopt, json::object{{"body", "after"}});
  // Plays the remote's side of the gap: when the server asks for what lies between its front and
  // the new event, it gets the missed one.
  remote.On("/_matrix/federation/v1/get_missing_events/", [&](const http::Request&) {
    return RemoteServer::JSONAnswer(200, json::object{{"events", hollowmere::EventsJSON({missed})}});
  });
  a = Send(remote, {after});
  EXPECT_EQ(Result(a, after), "");
  EXPECT_EQ(Front(room.RoomID), std::vector<std::string>{after.EventID()});

  // A state change this server never saw before a missed event: the state
  // before it comes from the origin, and the change is in the room's state
  // once the PDU is at the front.
  Event rename =
      room.Next(remote.Key, bob, "m.room.member", bob, json::object{{"membership", "join"}, {"displayname", "Bob"}});
  Event missed2 = room.Next(remote.Key, bob, "m.room.message", std::nullopt, json::object{{"body", "missed 2"}});
  Event latest = room.Next(remote.Key, bob, "m.room.message", std::nullopt, json::object{{"body", "latest"}});
  remote.On("/_matrix/federation/v1/get_missing_events/", [&](const http::Request&) {
    return RemoteServer::JSONAnswer(200, json::object{{"events", hollowmere::EventsJSON({missed2})}});
  });
  // The state is taken from the model as it was before the rename took effect, so the remote's
  // answer still holds bob's plain join. The rename must therefore be applied on top by the
  // server.
  std::vector<Event> stateBeforeRename = room.StateBefore(room.IndexOf(rename.EventID()));
  std::vector<Event> chain = room.AuthChain(stateBeforeRename);
  remote.On("/_matrix/federation/v1/state_ids/", [&](const http::Request& r) {
    json::array pdus, auth;
    for (const auto& e : stateBeforeRename) pdus.emplace_back(e.EventID());
    for (const auto& e : chain) auth.emplace_back(e.EventID());
    // Checks that the server asks about the rename, the event just before the oldest one it
    // received, and not about the event it was sent.
    EXPECT_NE(r.raw_query.find(http::QueryEscape(rename.EventID())), std::string::npos) << r.raw_query;
    return RemoteServer::JSONAnswer(200, json::object{{"pdu_ids", pdus}, {"auth_chain_ids", auth}});
  });
  // The state answer lists only IDs and doesn't include the rename itself, so the remote has to be
  // able to supply that event separately.
  remote.Know({rename});
  a = Send(remote, {latest});
  EXPECT_EQ(Result(a, latest), "");
  EXPECT_EQ(Front(room.RoomID), std::vector<std::string>{latest.EventID()});
  auto member = Member(room.RoomID, bob);
  ASSERT_TRUE(member);
  // Comparing event IDs matters here: bob's membership is "join" before and after, so its value
  // alone would not show that the rename arrived.
  EXPECT_EQ(member->EventID(), rename.EventID());
  (void)join;
}

TEST_P(E2ETest, LeaveHandshake) {
  JoinBob();
  const std::string path = "/_matrix/federation/v1/make_leave/" + http::PathEscape(room.RoomID) + "/";
  Answer tmpl = local.Do(remote.Signed("GET", path + http::PathEscape(bob)));
  ASSERT_EQ(tmpl.status, 200) << tmpl.raw;
  EXPECT_EQ(tmpl.body.at("room_version").as_string(), "6");
  auto b = hollowmere::EventBuilder::FromJSON(tmpl.body.at("event"));
  ASSERT_TRUE(b.ok());
  // The key is the remote's own, as the template leaves the signing to the leaving server.
  Event leave = *b->Build(std::chrono::system_clock::now(), kRemote, remote.Key.ID, remote.Key.Pair.private_key, "6");
  auto sendLeave = [&](const Event& e, const char* version = "v1") {
    return local.Do(remote.Signed("PUT",
                                  std::string("/_matrix/federation/") + version + "/send_leave/" +
                                      http::PathEscape(e.RoomID()) + "/" + http::PathEscape(e.EventID()),
                                  json::parse(e.JSON())));
  };
  Answer left = sendLeave(leave);
  // The v1 form wraps the empty body with its status; the same leave over v2 answers just "{}".
  EXPECT_EQ(left.raw, "[200,{}]");
  EXPECT_EQ(Membership(room.RoomID, bob), "leave");
  // Keeps the model in step, so the events built below start from the leave.
  room.Accept(leave);

  // Having left, make_leave gives the leave back; sending it again stores
  // nothing.
  Answer existing = local.Do(remote.Signed("GET", path + http::PathEscape(bob)));
  ASSERT_EQ(existing.status, 200);
  // The _room_version field shows that this is the stored event with its header and not a new
  // template.
  EXPECT_EQ(existing.body.at("event").at("_room_version").as_string(), "6");
  auto front = Front(room.RoomID);
  EXPECT_EQ(sendLeave(leave, "v2").raw, "{}");
  // The answer alone can't tell a stored leave from an ignored one; the unchanged front can.
  EXPECT_EQ(Front(room.RoomID), front);

  // A user with no membership at all: nothing to do, whatever the event.
  Event never = room.Next(remote.Key, "@never:remote.test", "m.room.member", "@never:remote.test",
                          json::object{{"membership", "leave"}}, std::nullopt, false);
  EXPECT_EQ(sendLeave(never, "v2").raw, "{}");
  EXPECT_EQ(Front(room.RoomID), front);

  // A join sent as a leave.
  JoinBob();
  Event notLeave =
      room.Next(remote.Key, bob, "m.room.member", bob, json::object{{"membership", "join"}}, std::nullopt, false);
  Answer wrong = sendLeave(notLeave, "v2");
  EXPECT_EQ(wrong.raw,
            R"({"errcode":"M_BAD_JSON","error":"The membership in the event content must be set to leave"})");

  // The path names the room "!nowhere:local.test" and the event "$e". The body is a valid leave of
  // another room, but the unknown room version is what gets reported.
  Answer unknown = local.Do(remote.Signed("PUT", "/_matrix/federation/v2/send_leave/%21nowhere%3Alocal.test/%24e",
                                          json::parse(leave.JSON())));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.Errcode(), "M_UNSUPPORTED_ROOM_VERSION");
  Answer noRoom = local.Do(
      remote.Signed("GET", "/_matrix/federation/v1/make_leave/%21nowhere%3Alocal.test/" + http::PathEscape(bob)));
  EXPECT_EQ(noRoom.raw, R"({"errcode":"M_NOT_FOUND","error":"Room does not exist"})");
}

TEST_P(E2ETest, Invites) {
  // A room of the remote's that this server does not know.
  RoomBuilder theirs{"!theirs:remote.test"};
  // These events are never given to the local room server, so all it learns of the room is in the
  // invite request.
  theirs.Create(remote.Key, bob);
  Event invite = theirs.Next(remote.Key, bob, "m.room.member", "@carol:local.test",
                             json::object{{"membership", "invite"}}, std::nullopt, false);
  // The invited server can't read the room's state, so the inviter sends along a few stripped
  // events, which carry no IDs, hashes or signatures.
  json::array stripped{
      json::object{{"type", "m.room.name"}, {"state_key", ""}, {"sender", bob}, {"content", {{"name", "R"}}}}};
  Answer v2 = local.Do(remote.Signed(
      "PUT",
      "/_matrix/federation/v2/invite/" + http::PathEscape(theirs.RoomID) + "/" + http::PathEscape(invite.EventID()),
      json::object{{"room_version", "6"}, {"event", json::parse(invite.JSON())}, {"invite_room_state", stripped}}));
  ASSERT_EQ(v2.status, 200) << v2.raw;
  // Accepting an invite means adding the local signature beside the inviter's; losing either one
  // would make the event useless to the other side.
  const json::object& sigs = v2.body.at("event").at("signatures").as_object();
  EXPECT_TRUE(sigs.contains(kLocalName));
  EXPECT_TRUE(sigs.contains(kRemote));
  auto counterSigned = hollowmere::NewEventFromUntrustedJSON(json::serialize(v2.body.at("event")), "6");
  ASSERT_TRUE(counterSigned.ok());
  // Signatures are not part of the hash that makes the event ID, so signing must leave the ID
  // unchanged. A different ID would mean that the content was altered.
  EXPECT_EQ(counterSigned->EventID(), invite.EventID());
  EXPECT_FALSE(hollowmere::VerifyAllEventSignatures(kCtx, {*counterSigned}, *local.keyRing));

  // The v1 form, always of room version 1.
  RoomBuilder old{"!old:remote.test", "1"};
  old.Create(remote.Key, bob);
  Event v1Invite = old.Next(remote.Key, bob, "m.room.member", "@carol:local.test",
                            json::object{{"membership", "invite"}}, std::nullopt, false);
  Answer v1 = local.Do(remote.Signed(
      "PUT",
      "/_matrix/federation/v1/invite/" + http::PathEscape(old.RoomID) + "/" + http::PathEscape(v1Invite.EventID()),
      json::parse(v1Invite.JSON())));
  ASSERT_EQ(v1.status, 200) << v1.raw;
  EXPECT_EQ(v1.body.at(0).as_int64(), 200);
  EXPECT_TRUE(v1.body.at(1).at("event").at("signatures").as_object().contains(kLocalName));

  // Inviting someone already in a room known here.
  JoinBob();
  // Alice created the room and is joined, so this invite is refused although it names a local user
  // and is properly signed.
  Event inviteAlice =
      room.Next(remote.Key, bob, "m.room.member", alice, json::object{{"membership", "invite"}}, std::nullopt, false);
  Answer joined = local.Do(remote.Signed(
      "PUT",
      "/_matrix/federation/v2/invite/" + http::PathEscape(room.RoomID) + "/" + http::PathEscape(inviteAlice.EventID()),
      json::object{{"room_version", "6"}, {"event", json::parse(inviteAlice.JSON())}}));
  EXPECT_EQ(joined.raw, R"({"errcode":"M_FORBIDDEN","error":"User is already joined to room"})");

  // The body has a room version but no event, so decoding fails before the room or the event ID in
  // the path plays a part.
  Answer noEvent = local.Do(
      remote.Signed("PUT", "/_matrix/federation/v2/invite/%21x%3Ar/%24e", json::object{{"room_version", "6"}}));
  EXPECT_EQ(noEvent.Errcode(), "M_NOT_JSON");
  EXPECT_EQ(noEvent.Error().rfind("The request body could not be decoded into an invite request. ", 0), 0u);
}

TEST_P(E2ETest, EventsAndStateOfTheRoom) {
  // With bob joined, the remote has a user in the room, which is what lets it ask about the room's
  // events.
  JoinBob();
  // Events[3] is the join rules event, as the type check below confirms.
  const Event rules = room.Events[3];
  Answer ev = local.Do(remote.Signed("GET", "/_matrix/federation/v1/event/" + http::PathEscape(rules.EventID())));
  ASSERT_EQ(ev.status, 200) << ev.raw;
  EXPECT_EQ(ev.body.at("pdus").at(0).at("type").as_string(), "m.room.join_rules");
  // A server with nobody in the room may not see it.
  Answer outsider = local.Do(other.Signed("GET", "/_matrix/federation/v1/event/" + http::PathEscape(rules.EventID())));
  EXPECT_EQ(outsider.raw, R"({"message":"server not allowed to see event"})");

  Answer ids = local.Do(remote.Signed("GET", "/_matrix/federation/v1/state_ids/" + http::PathEscape(room.RoomID) +
                                                 "?event_id=" + http::QueryEscape(rules.EventID())));
  ASSERT_EQ(ids.status, 200) << ids.raw;
  // Sets are compared because the order of the IDs doesn't matter here.
  std::set<std::string> stateIDs;
  for (const auto& id : ids.body.at("pdu_ids").as_array()) stateIDs.insert(std::string(id.as_string()));
  std::set<std::string> want;
  // The wanted state is Events[0] to Events[3], so the state asked for at the join rules event
  // includes that event itself.
  for (size_t i = 0; i < 4; i++) want.insert(room.Events[i].EventID());
  EXPECT_EQ(stateIDs, want);

  // Asks for the events between the second event of the room and the newest one, which is bob's
  // join. Several lie between them, so an empty list would be wrong.
  Answer missing =
      local.Do(remote.Signed("POST", "/_matrix/federation/v1/get_missing_events/" + http::PathEscape(room.RoomID),
                             json::object{{"earliest_events", json::array{room.Events[1].EventID().c_str()}},
                                          {"latest_events", json::array{room.Events.back().EventID().c_str()}},
                                          {"limit", 10}}));
  ASSERT_EQ(missing.status, 200) << missing.raw;
  EXPECT_FALSE(missing.body.at("events").as_array().empty());

  // Backfill from the newest event: older events, the newest first.
  Answer back =
      local.Do(remote.Signed("GET", "/_matrix/federation/v1/backfill/" + http::PathEscape(room.RoomID) +
                                        "?v=" + http::QueryEscape(room.Events.back().EventID()) + "&limit=3"));
  ASSERT_EQ(back.status, 200) << back.raw;
  const json::array& pdus = back.body.at("pdus").as_array();
  ASSERT_FALSE(pdus.empty());
  // The limit caps the answer but doesn't promise three events.
  EXPECT_LE(pdus.size(), 3u);
  std::vector<int64_t> depths;
  for (const auto& p : pdus) depths.push_back(p.at("depth").as_int64());
  // Reading the list backwards must give ascending depths: 6, 5, 4 passes and 4, 5, 6 does not.
  EXPECT_TRUE(std::is_sorted(depths.rbegin(), depths.rend()));
}

// Every forged request is refused and changes nothing.
TEST_P(E2ETest, ForgedRequestsAreRefused) {
  JoinBob();
  // Has the remote's name but a key of its own, so what it signs claims to be from the remote and
  // must fail verification.
  TestServerKey impostor{kRemote};
  RemoteServer fake{kRemote};
  fake.Key = impostor;
  RoomBuilder acl{"!acl:local.test"};
  acl.Create(LocalKey(), alice);
  // The allow list matches every server, so only the deny entry can shut the remote out. The event
  // is added before the loop below, which gives it to the server with the rest.
  acl.Next(LocalKey(), alice, "m.room.server_acl", "",
           json::object{{"allow", json::array{"*"}}, {"deny", json::array{kRemote}}});
  for (const auto& e : acl.Events) ASSERT_FALSE(Input(e));
  // An ordinary known room, needed only to have a real event that belongs to a room other than the
  // one asked about.
  RoomBuilder elsewhere{"!elsewhere:local.test"};
  elsewhere.Create(LocalKey(), alice);
  for (const auto& e : elsewhere.Events) ASSERT_FALSE(Input(e));

  // The request itself is always signed properly by the remote. Whatever is refused is thus
  // refused for the event it carries.
  auto sendJoinOf = [&](const Event& e) {
    return remote.Signed(
        "PUT", "/_matrix/federation/v2/send_join/" + http::PathEscape(e.RoomID()) + "/" + http::PathEscape(e.EventID()),
        json::parse(e.JSON()));
  };
  // Signed by the remote, though the user belongs to the other server.
  Event joinOfOthersUser = room.Next(remote.Key, "@x:other.test", "m.room.member", "@x:other.test",
                                     json::object{{"membership", "join"}}, std::nullopt, false);
  // The reverse case: user and signature both belong to the other server, but the remote delivers
  // the event.
  Event joinFromOther = room.Next(other.Key, "@y:other.test", "m.room.member", "@y:other.test",
                                  json::object{{"membership", "join"}}, std::nullopt, false);
  Event leaveOfAlice =
      room.Next(remote.Key, alice, "m.room.member", alice, json::object{{"membership", "leave"}}, std::nullopt, false);
  Event inviteOfRemote = room.Next(remote.Key, bob, "m.room.member", "@dave:other.test",
                                   json::object{{"membership", "invite"}}, std::nullopt, false);
  // The request will be signed with the remote's real key and the event with the impostor's, so
  // only the check of the event's own signature can catch it.
  Event joinSignedByImpostor = room.Next(impostor, "@z:remote.test", "m.room.member", "@z:remote.test",
                                         json::object{{"membership", "join"}}, std::nullopt, false);
  // A PDU whose missing auth event the origin answers with another event.
  Event unknownAuth = room.Next(remote.Key, bob, "m.room.topic", "", json::object{{"topic", "t"}}, std::nullopt, false);
  // Starts from the auth events a message by bob really needs and adds the unknown one, so that
  // event is the only thing the server has to fetch.
  json::array auth;
  for (const auto& e : room.AuthFor("m.room.message", std::nullopt, bob)) auth.emplace_back(e.EventID());
  auth.emplace_back(unknownAuth.EventID());
  // Built field by field because the list of auth events has to be set by hand. The rest is valid,
  // with depth one above the newest event, so that nothing else can cause the refusal.
  Event needsFetch = korvalin::testing::BuildEvent({.RoomID = room.RoomID,
                                                    .Type = "m.room.message",
                                                    .Content = json::object{{"body", "x"}},
                                                    .Sender = bob,
                                                    .PrevEvents = json::array{room.Events.back().EventID().c_str()},
                                                    .AuthEvents = auth,
                                                    .Depth = room.Events.back().Depth() + 1,
                                                    .Time = std::chrono::system_clock::now(),
                                                    .Origin = kRemote,
                                                    .KeyID = remote.Key.ID,
                                                    .PrivateKey = remote.Key.Pair.private_key});
  // Answers with the room's first event, a genuine one with another ID. The server has to compare
  // IDs and not accept whatever it is given.
  remote.On("/_matrix/federation/v1/event/" + http::PathEscape(unknownAuth.EventID()), [&](const http::Request&) {
    return RemoteServer::JSONAnswer(
        200, json::object{{"origin", kRemote}, {"pdus", hollowmere::EventsJSON({room.Events[0]})}});
  });
  Event inACLRoom =
      acl.Next(remote.Key, bob, "m.room.message", std::nullopt, json::object{{"body", "x"}}, std::nullopt, false);

  // Taken after all setup input, so any later change of the front comes from one of the cases.
  const auto frontBefore = Front(room.RoomID);
  // send is run in the loop and not while the table is built. An empty body means that only the
  // status is compared, as for the impostor's event.
  struct Case {
    std::string name;
    std::function<Answer()> send;
    int status;
    std::string body;  // the exact answer
  } cases[] = {
      {"a wrong key",
       [&] {
         return local.Do(
             fake.Signed("GET", "/_matrix/federation/v1/event/" + http::PathEscape(room.Events[0].EventID())));
       },
       401, R"({"message":"Invalid request signature"})"},
      {"an event signed by another key under the origin's name",
       [&] { return local.Do(sendJoinOf(joinSignedByImpostor)); }, 403, ""},
      {"a wrong origin", [&] { return local.Do(sendJoinOf(joinFromOther)); }, 403,
       R"({"errcode":"M_FORBIDDEN","error":"The join must be sent by the server it originated on"})"},
      {"a join for another server's user", [&] { return local.Do(sendJoinOf(joinOfOthersUser)); }, 403,
       R"({"errcode":"M_FORBIDDEN","error":"The join must be sent by the server of the user"})"},
      {"a leave for another server's user",
       [&] {
         return local.Do(remote.Signed("PUT",
                                       "/_matrix/federation/v2/send_leave/" + http::PathEscape(room.RoomID) + "/" +
                                           http::PathEscape(leaveOfAlice.EventID()),
                                       json::parse(leaveOfAlice.JSON())));
       },
       403, R"({"errcode":"M_FORBIDDEN","error":"The leave must be sent by the server of the user"})"},
      {"an invite for a remote user",
       [&] {
         return local.Do(
             remote.Signed("PUT",
                           "/_matrix/federation/v2/invite/" + http::PathEscape(room.RoomID) + "/" +
                               http::PathEscape(inviteOfRemote.EventID()),
                           json::object{{"room_version", "6"}, {"event", json::parse(inviteOfRemote.JSON())}}));
       },
       403, R"({"errcode":"M_FORBIDDEN","error":"The invited user does not belong to this server"})"},
      {"an event of another room",
       [&] {
         // The event exists and the remote may ask about this room; only the pairing of the two is
         // wrong.
         return local.Do(remote.Signed("GET", "/_matrix/federation/v1/state/" + http::PathEscape(room.RoomID) +
                                                  "?event_id=" + http::QueryEscape(elsewhere.Events[1].EventID())));
       },
       404, R"({"errcode":"M_NOT_FOUND","error":"event does not belong to this room"})"},
      {"a fetched event with another ID", [&] { return Send(remote, {needsFetch}); }, 200,
       R"({"pdus":{")" + needsFetch.EventID() +
           R"(":{"error":"t.retrieveMissingAuthEvents: Event refers to 1 auth_events which we failed to fetch"}}})"},
      {"a server banned by the room's ACL",
       [&] {
         // The ACL works on the name of the asking server, so a user with no history in the room
         // is refused as well.
         return local.Do(remote.Signed("GET", "/_matrix/federation/v1/make_join/" + http::PathEscape(acl.RoomID) + "/" +
                                                  http::PathEscape("@w:remote.test") + "?ver=6"));
       },
       403, R"({"errcode":"M_FORBIDDEN","error":"Forbidden by server ACLs"})"},
      {"a PDU in a room whose ACL bans its server", [&] { return Send(remote, {inACLRoom}); }, 200,
       R"({"pdus":{")" + inACLRoom.EventID() + R"(":{"error":"Forbidden by server ACLs"}}})"},
  };
  // The cases share one server and run in turn, so the checks after the loop cover the effect of
  // all of them together.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = c.send();
    EXPECT_EQ(a.status, c.status) << a.raw;
    if (!c.body.empty()) EXPECT_EQ(a.raw, c.body);
  }
  // A refusal could still have stored something, so the front and the memberships are checked as
  // well as the answers.
  EXPECT_EQ(Front(room.RoomID), frontBefore);
  EXPECT_EQ(Membership(room.RoomID, alice), "join");
  // An empty string means that no membership event exists at all, so the forged join left no trace
  // in the state.
  EXPECT_EQ(Membership(room.RoomID, "@x:other.test"), "");
  EXPECT_EQ(Membership(room.RoomID, "@z:remote.test"), "");
  // The ACL event was the last one given to that room, so the refused message must not have taken
  // its place at the front.
  EXPECT_EQ(Front(acl.RoomID), std::vector<std::string>{acl.Events.back().EventID()});
}

// Runs each TEST_P above once per database engine; GetParam() in SetUp gives the engine.
KV_ENGINE_SUITE(E2ETest);

}  // namespace
}  // namespace korvalin::federationapi::testing
