// Third-party invites: /3pid/onbind turning pending invites into
// membership invites, and exchange_third_party_invite with its
// counter-signing by the invited user's server.

#include <gtest/gtest.h>

#include "federationapi/routing/fakeroomserver_test.h"
#include "federationapi/routing/fixture_test.h"

namespace korvalin::federationapi::testing {
namespace {

constexpr const char* kRemote = "remote.test";

// A local server with one room that holds a pending third-party invite, and a remote server to
// talk to. Tests send requests through local and read what reached the roomserver from
// rs.Inputs().
struct ThreePIDTest : ::testing::Test {
  RemoteServer remote{kRemote};
  FakeRoomserver rs;
  LocalServer local;
  RoomBuilder room{"!room:local.test"};
  const std::string alice = "@alice:local.test";
  // Kept so that a test can look for its event ID among the auth events of the built invite.
  Event thirdPartyInvite;

  void SetUp() override {
    local.AddRemote(remote);
    room.Create(LocalKey(), alice);
    // The state key "tok" is the default token of signedBlock and pending. That match is what lets
    // the built invite find this event and take its display name.
    thirdPartyInvite = room.Next(LocalKey(), alice, "m.room.third_party_invite", "tok",
                                 json::object{{"display_name", "b...@example.org"}, {"public_key", "AAAA"}});
    for (const auto& e : room.Events) {
      rs.Hold(e);
      // Dereferencing the state key requires every event in the room to be a state event, so a
      // plain message added to the room above would break this loop.
      rs.currentState[{room.RoomID, e.Type(), *e.StateKey()}] = e;
    }
    // More forward extremities than a template would name.
    for (int i = 0; i < 25; i++) {
      // The first extremity is the room's real last event. The other 24 have invented IDs, $fork1
      // to $fork24, which makes 25 prev events in total.
      rs.rooms[room.RoomID].latest.push_back(i == 0 ? room.Events.back().EventReference()
                                                    : hollowmere::EventReference{"$fork" + std::to_string(i), ""});
    }
    // An arbitrary depth that the built event has to repeat, showing that it is taken from the
    // roomserver's answer.
    rs.rooms[room.RoomID].depth = 9;
    // The server works on this same rs through the pointer, so tests can still add rooms after
    // SetUp.
    local.Start(&rs);
  }

  static json::object signedBlock(const std::string& mxid, const std::string& token = "tok") {
    return json::object{{"mxid", mxid},
                        {"token", token},
                        {"signatures", json::object{{"id.example", json::object{{"ed25519:0", "sig"}}}}}};
  }
  // Uses the same user and token in the outer fields and in the signed block, so the two agree in
  // every test.
  static json::object pending(const std::string& mxid, const std::string& roomID, const std::string& sender,
                              const std::string& token = "tok") {
    return json::object{{"mxid", mxid},
                        {"room_id", roomID},
                        {"sender", sender},
                        {"token", token},
                        {"signed", signedBlock(mxid, token)}};
  }
  // The outer "mxid" is always carol, even when the invites name someone else. The handler takes
  // the invited user from each invite.
  Answer Onbind(json::array invites) {
    http::Request req;
    req.method = "POST";
    req.target = req.path = "/_matrix/federation/v1/3pid/onbind";
    req.body = json::serialize(json::object{
        {"medium", "email"}, {"address", "b@example.org"}, {"mxid", "@carol:local.test"}, {"invites", invites}});
    return local.Do(req);
  }
  // The invited user's server answering the counter-signing invite.
  // signer: the key it signs with (the remote's own unless a test says
  // otherwise).
  void CounterSign(const TestServerKey* signer = nullptr) {
    // The handler below keeps a reference to this key, so a key passed in must outlive every
    // request that may reach the handler.
    const TestServerKey& k = signer ? *signer : remote.Key;
    remote.On("/_matrix/federation/v2/invite/", [this, &k](const http::Request& r) {
      auto req = hollowmere::InviteV2Request::FromJSON(json::parse(r.body));
      if (!req.ok()) return RemoteServer::JSONAnswer(400, json::object{{"errcode", "M_BAD_JSON"}, {"error", "bad"}});
      seenVersion = req->RoomVersion.str();
      // The signature is filed under kRemote whichever key is used. With a foreign key the server
      // therefore finds a signature under the expected name, and it is the verification that has
      // to fail.
      json::object ev = req->Event.Sign(kRemote, k.ID, k.Pair.private_key).JSONObject();
      return RemoteServer::JSONAnswer(200, json::object{{"event", ev}});
    });
  }
  // The room version named in the last invite that CounterSign's handler decoded; empty until
  // then.
  std::string seenVersion;
};

TEST_F(ThreePIDTest, OnbindBuildsTheInvitesOfLocalUsers) {
  local.users.profiles["@carol:local.test"] = {true, "Carol", "mxc://local.test/c"};
  // An empty list is a valid request: it answers 200 with an empty object and sends nothing.
  Answer empty = Onbind({});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.raw, "{}");
  EXPECT_TRUE(rs.Inputs().empty());

  Answer a = Onbind({pending("@carol:local.test", room.RoomID, alice)});
  ASSERT_EQ(a.status, 200) << a.raw;
  auto inputs = rs.Inputs();
  ASSERT_EQ(inputs.size(), 1u);
  const auto& in = inputs[0];
  EXPECT_EQ(in.Kind, rsapi::KindNew);
  EXPECT_EQ(in.SendAsServer, kLocalName);
  const Event& ev = in.Event->EventRef();
  EXPECT_EQ(ev.Type(), "m.room.member");
  EXPECT_EQ(ev.Sender(), alice);
  EXPECT_TRUE(ev.StateKeyEquals("@carol:local.test"));
  const json::object& content = ev.ContentObject();
  EXPECT_EQ(content.at("membership").as_string(), "invite");
  EXPECT_EQ(content.at("displayname").as_string(), "Carol");
  // The request carries no display name, so this value can only come from the room's third-party
  // invite event.
  EXPECT_EQ(content.at("third_party_invite").at("display_name").as_string(), "b...@example.org");
  EXPECT_EQ(content.at("third_party_invite").at("signed").at("token").as_string(), "tok");
  // Every forward extremity is a prev event, and the auth events name
  // the third-party invite.
  EXPECT_EQ(ev.PrevEventIDs().size(), 25u);
  EXPECT_EQ(ev.Depth(), 9);
  EXPECT_NE(std::find(ev.AuthEventIDs().begin(), ev.AuthEventIDs().end(), thirdPartyInvite.EventID()),
            ev.AuthEventIDs().end());

  // A token the room holds no third-party invite for: the display name
  // stays empty.
  Answer noTPI = Onbind({pending("@dave:local.test", room.RoomID, alice, "other")});
  ASSERT_EQ(noTPI.status, 200);
  // The event for carol is still recorded from before, so the last input is the one for dave.
  EXPECT_EQ(
      rs.Inputs().back().Event->EventRef().ContentObject().at("third_party_invite").at("display_name").as_string(), "");
}

TEST_F(ThreePIDTest, OnbindFailures) {
  std::atomic<int> exchanges{0};
  remote.On("/_matrix/federation/v1/exchange_third_party_invite/", [&](const http::Request&) {
    exchanges++;
    return RemoteServer::JSONAnswer(200, json::object{});
  });
  // The fake roomserver has no such room, so the version lookup fails and the request ends before
  // any hand-over. The counter must stay at 0 even though remote.test would accept the exchange.
  Answer unknown = Onbind({pending("@carol:local.test", "!nowhere:remote.test", "@bob:remote.test")});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.Errcode(), "M_UNSUPPORTED_ROOM_VERSION");
  EXPECT_EQ(exchanges, 0);

  // A later invite for another server's user: nothing of the batch goes in.
  Answer remoteUser =
      Onbind({pending("@carol:local.test", room.RoomID, alice), pending("@bob:remote.test", room.RoomID, alice)});
  // The event for carol was already built when bob's invite failed, but it was still waiting to be
  // sent with the rest of the batch.
  EXPECT_EQ(remoteUser.status, 500);
  EXPECT_EQ(remoteUser.raw, R"({"errcode":"M_UNKNOWN","error":"Internal Server Error"})");
  EXPECT_TRUE(rs.Inputs().empty());
}

TEST_F(ThreePIDTest, OnbindHandsInvitesForOtherRoomsToTheInvitersServer) {
  // The version lookup succeeds for such a room, while the state query reports that it does not
  // exist here. That combination is what leads to the hand-over.
  rs.rooms["!theirs:elsewhere.test"].exists = false;  // known, but not in it
  std::vector<std::string> bodies;
  std::mutex mu;
  remote.On("/_matrix/federation/v1/exchange_third_party_invite/", [&](const http::Request& r) {
    std::lock_guard<std::mutex> g(mu);
    bodies.push_back(r.body);
    return RemoteServer::JSONAnswer(200, json::object{});
  });
  Answer a = Onbind({pending("@carol:local.test", "!theirs:elsewhere.test", "@bob:remote.test")});
  EXPECT_EQ(a.status, 200) << a.raw;
  EXPECT_TRUE(rs.Inputs().empty());
  // One request is enough: the inviter's server accepted, so the room's server was not tried.
  ASSERT_EQ(bodies.size(), 1u);
  json::value b = json::parse(bodies[0]);
  EXPECT_EQ(b.at("type").as_string(), "m.room.member");
  EXPECT_EQ(b.at("state_key").as_string(), "@carol:local.test");
  // The signed block has to arrive intact, since the receiving server refuses a proposal without
  // it.
  EXPECT_EQ(b.at("content").at("third_party_invite").at("signed").at("mxid").as_string(), "@carol:local.test");

  // Neither the inviter's server nor the room's can take it.
  Answer failed = Onbind({pending("@carol:local.test", "!theirs:elsewhere.test", "@bob:gone.test")});
  // The attempts go to gone.test and then to elsewhere.test. With both failing, the invite fails
  // and the request becomes a 500.
  EXPECT_EQ(failed.status, 500);
}

TEST_F(ThreePIDTest, Exchange) {
  // The room ID contains "!" and ":", so it is escaped to fit into one path segment.
  const std::string path = "/_matrix/federation/v1/exchange_third_party_invite/" + http::PathEscape(room.RoomID);
  auto builder = [&](json::object content) {
    return json::object{{"type", "m.room.member"},
                        {"room_id", room.RoomID},
                        {"sender", alice},
                        {"state_key", "@bob:remote.test"},
                        {"content", std::move(content)}};
  };
  const json::object invite{{"membership", "invite"},
                            {"third_party_invite", json::object{{"signed", signedBlock("@bob:remote.test")}}}};
  // Changes a single field of an otherwise valid proposal, so a case fails only because of that
  // field.
  auto with = [&](std::string key, json::value v) {
    json::object b = builder(invite);
    b[key] = std::move(v);
    return b;
  };
  rs.rooms["!stub:local.test"].exists = false;
  json::object stub = builder(invite);
  // The body names the same room as its path, so this case passes the earlier checks and reaches
  // the state query, which reports the room as not joined.
  stub["room_id"] = "!stub:local.test";
  struct Case {
    std::string name, path;
    json::value body;
    int status;
    // The expected error text, except for the value "M_NOT_JSON", which is compared with the error
    // code instead because that message ends in parser details.
    std::string body_;
  } cases[] = {
      {"not a builder", path, json::array{}, 400, "M_NOT_JSON"},
      {"another room", path, with("room_id", "!other:local.test"), 400,
       "The room ID in the request path must match the room ID in the invite event JSON"},
      {"no state key", path, with("state_key", nullptr), 400, "The event's state key isn't a Matrix user ID"},
      {"a state key of another server", path, with("state_key", "@bob:elsewhere.test"), 400,
       "The event's state key doesn't have the same domain as the request's origin"},
      {"not a member event", path, with("type", "m.room.topic"), 400,
       "The event must be an m.room.member invite carrying third_party_invite.signed"},
      {"not an invite", path, builder(json::object{{"membership", "join"}}), 400,
       "The event must be an m.room.member invite carrying third_party_invite.signed"},
      {"no signed block", path, builder(json::object{{"membership", "invite"}}), 400,
       "The event must be an m.room.member invite carrying third_party_invite.signed"},
      {"a room this server is not in",
       "/_matrix/federation/v1/exchange_third_party_invite/" + http::PathEscape("!stub:local.test"), stub, 404,
       "Unknown room !stub:local.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request is signed by remote.test, which makes that server the origin. This is why
    // @bob:remote.test passes the domain check and @bob:elsewhere.test does not.
    Answer a = local.Do(remote.Signed("PUT", c.path, c.body));
    EXPECT_EQ(a.status, c.status) << a.raw;
    if (c.body_ == "M_NOT_JSON") {
      EXPECT_EQ(a.Errcode(), "M_NOT_JSON");
    } else {
      EXPECT_EQ(a.Error(), c.body_);
    }
  }
  EXPECT_TRUE(rs.Inputs().empty());

  // The invited user's server counter-signs: the event built here goes in
  // with its signature added, through the invite of the room's version.
  CounterSign();
  Answer ok = local.Do(remote.Signed("PUT", path, builder(invite)));
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(seenVersion, "6");
  auto inputs = rs.Inputs();
  ASSERT_EQ(inputs.size(), 1u);
  const Event& ev = inputs[0].Event->EventRef();
  json::object sigs = ev.JSONObject().at("signatures").as_object();
  // The local signature comes from building the event, the remote one from the counter-signed
  // copy. Both must be present after the merge.
  EXPECT_TRUE(sigs.contains(kLocalName));
  EXPECT_TRUE(sigs.contains(kRemote));
  EXPECT_EQ(ev.ContentObject().at("membership").as_string(), "invite");
  EXPECT_EQ(inputs[0].SendAsServer, kLocalName);

  // A counter-signature that is not the invited server's is not taken.
  TestServerKey impostor{kRemote};
  CounterSign(&impostor);
  Answer tampered = local.Do(remote.Signed("PUT", path, builder(invite)));
  EXPECT_EQ(tampered.status, 403) << tampered.raw;
  // The single input is the one from the accepted exchange above; the refused one added nothing.
  EXPECT_EQ(rs.Inputs().size(), 1u);
}

}  // namespace
}  // namespace korvalin::federationapi::testing
