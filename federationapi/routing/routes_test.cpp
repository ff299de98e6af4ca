// The route table: which requests reach a handler, the room ACL check in
// front of the room routes, the version route, path variables, remote
// versions, and the body limits.

#include <gtest/gtest.h>

#include "federationapi/routing/fakeroomserver_test.h"
#include "federationapi/routing/fixture_test.h"
#include "hollowmere/testdata/vectors.h"
#include "internal/crypto.h"
#include "internal/version.h"

namespace korvalin::federationapi::testing {
namespace {

// The name the remote signs under and the name put in the ban list, so both must stay the same
// string.
constexpr const char* kRemote = "remote.test";

// Gives each test a fresh local server, a fake roomserver holding one room, and a remote whose
// signed requests it can send. SetUp fills in the data but does not start the server, so a test
// must call Start before its first request.
struct RoutesTest : ::testing::Test {
  RemoteServer remote{kRemote};
  // Declared before local, which is handed a pointer to it in Start; members are destroyed in
  // reverse order, so the pointer stays valid for as long as local exists.
  FakeRoomserver rs;
  LocalServer local;
  RoomBuilder room{"!room:local.test"};
  const std::string creator = "@creator:local.test";

  void SetUp() override {
    local.AddRemote(remote);
    room.Create(LocalKey(), creator);
    // The state key is dereferenced unchecked, so room.Create must yield state events only. Events
    // sharing a type and state key overwrite each other, leaving the last one as current state.
    for (const auto& e : room.Events) {
      rs.Hold(e);
      rs.currentState[{room.RoomID, e.Type(), *e.StateKey()}] = e;
    }
    // The last event built is the room's single forward extremity, and the next event belongs one
    // level deeper: if the last has depth 5, depth is 6.
    rs.rooms[room.RoomID].latest = {room.Events.back().EventReference()};
    rs.rooms[room.RoomID].depth = room.Events.back().Depth() + 1;
  }
  void Start(std::vector<std::string> mscs = {}) {
    // Set before local.Start so that the routes are set up with these MSCs; with the default empty
    // list the peek route answers 404.
    local.cfg.MSCs.MSCs = std::move(mscs);
    local.Start(&rs);
  }
  // Builds a request with no Authorization header, splitting the target by hand: "/a?ver=6" gives
  // path "/a" and raw_query "ver=6".
  http::Request Unsigned(const std::string& method, const std::string& target) {
    http::Request req;
    req.method = method;
    req.target = target;
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    // Without the npos case, q + 1 would wrap to 0 and the whole target would become the query.
    req.raw_query = q == std::string::npos ? "" : target.substr(q + 1);
    return req;
  }
};

TEST_F(RoutesTest, SignaturesVersionAndPaths) {
  Start();
  // Claims the remote's own name but holds a different key, so the refusal has to come from
  // checking the signature and not from an unknown server name.
  TestServerKey impostor{kRemote};
  const std::string eventPath = "/_matrix/federation/v1/event/" + http::PathEscape(room.Events[0].EventID());
  // The undecodable path and the disabled peek route are sent correctly signed, so their 400 and
  // 404 can't be mistaken for a failed signature. The request for elsewhere.test is also signed
  // with the right key, but for a destination other than this server.
  struct Case {
    std::string name;
    http::Request req;
    int status;
    std::string body;  // the exact answer, "" to skip
  } cases[] = {
      {"version needs no signature", Unsigned("GET", "/_matrix/federation/v1/version"), 200,
       R"({"server":{"version":")" + std::string(kVersion) + R"(","name":"Korvalin"}})"},
      {"a signed route without a signature", Unsigned("GET", eventPath), 401,
       R"({"message":"Missing \"Authorization: X-Matrix ...\" HTTP header"})"},
      {"a signature by another key",
       hollowmere::testing::Incoming(hollowmere::testing::SignedRequest(impostor, kLocalName, "GET", eventPath)), 401,
       R"({"message":"Invalid request signature"})"},
      {"a request for another server", remote.Signed("GET", eventPath, std::nullopt, "elsewhere.test"), 401,
       R"({"message":"Invalid request signature"})"},
      {"OPTIONS needs no signature", Unsigned("OPTIONS", "/_matrix/federation/v1/send/x"), 200, ""},
      {"a path variable that does not decode", remote.Signed("GET", "/_matrix/federation/v1/event/%zz"), 400,
       R"({"errcode":"M_UNRECOGNISED","error":"badly encoded query params"})"},
      {"the peek route without msc2444", remote.Signed("PUT", "/_matrix/federation/v1/peek/%21room%3Alocal.test/p1"),
       404, "404 page not found\n"},
      {"a signed event query", remote.Signed("GET", eventPath), 200, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = local.Do(c.req);
    EXPECT_EQ(a.status, c.status) << a.raw;
    if (!c.body.empty()) EXPECT_EQ(a.raw, c.body);
  }
}

// A transaction signed by an implementation independent of ours (PyNaCl,
// hollowmere/testdata/gen_federation_fixtures.py) is accepted, and the
// same bytes with the body changed are not.
TEST(IndependentSignatureTest, TransactionFromTheFixtures) {
  using hollowmere::testing::Str;
  const json::value v = hollowmere::testing::LoadVector("federation-fixtures.json");
  const json::object& r = v.at("request").as_object();
  FakeRoomserver rs;
  LocalServer local;
  // The signature covers the destination, so the local server has to take the fixture's name
  // before it starts.
  local.cfg.Global.ServerName = Str(r.at("destination"));
  // The key pair is derived from the fixture's seed, and just its public half is stored below,
  // under the server name and key ID that the Authorization header must refer to.
  auto pair = crypto::Ed25519FromSeed(*crypto::Base64Decode(Str(v.at("seed"))));
  ASSERT_TRUE(pair.has_value());
  local.keyDB->Keys[{Str(v.at("server_name")), Str(v.at("key_id"))}] =
      hollowmere::PublicKeyLookupResult{hollowmere::VerifyKey{hollowmere::Base64Bytes{pair->public_key}}, 0,
                                        hollowmere::testing::StaticKeyDatabase::kFarFuture};
  local.Start(&rs);

  // The untampered pass comes first and shows that the key and header are good, so the 401 in the
  // second pass can be put down to the changed body.
  for (bool tampered : {false, true}) {
    SCOPED_TRACE(tampered ? "tampered" : "as signed");
    // A fresh copy on each pass, so the tampering leaves the fixture itself alone.
    json::value content = r.at("content");
    if (tampered) content.as_object()["b"] = "changed";
    http::Request req;
    req.method = Str(r.at("method"));
    req.target = Str(r.at("uri"));
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.raw_query = q == std::string::npos ? "" : req.target.substr(q + 1);
    req.headers.Set("Authorization", Str(r.at("authorization")));
    req.headers.Set("Content-Type", "application/json");
    // The body is serialized again from parsed JSON, so acceptance can't depend on the fixture's
    // original spacing.
    req.body = json::serialize(content);
    Answer a = local.Do(req);
    if (tampered) {
      EXPECT_EQ(a.status, 401) << a.raw;
    } else {
      EXPECT_EQ(a.status, 200) << a.raw;
      // The answer's pdus object has one entry per event handled, and is empty here.
      EXPECT_EQ(a.raw, R"({"pdus":{}})");
    }
  }
}

TEST_F(RoutesTest, KeyDocumentPathsAnswerAlike) {
  Start();
  std::string first;
  // The last path asks for a key ID by name, yet the answer must still list the server's own key.
  for (const char* path : {"/_matrix/key/v2/server", "/_matrix/key/v2/server/", "/_matrix/key/v2/server/ed25519:x"}) {
    SCOPED_TRACE(path);
    Answer a = local.Do(Unsigned("GET", path));
    // An ASSERT, because the lookups below need a key document and would throw on a body without
    // these members.
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.body.at("server_name").as_string(), kLocalName);
    EXPECT_TRUE(a.body.at("verify_keys").as_object().contains(LocalKey().ID));
  }
}

// Every route that names a room answers a server its ACL bans, or whose
// check fails, with 403 before its handler runs.
TEST_F(RoutesTest, RoomRoutesCheckTheACLFirst) {
  // Peeking has to be switched on, or its route would answer 404 instead of 403.
  Start({"msc2444"});
  // The percent-encoded form of !room:local.test, the room SetUp created; %21 is "!" and %3A is
  // ":".
  const std::string r = "%21room%3Alocal.test";
  const std::string ev = http::PathEscape(room.Events[0].EventID());
  const std::string user = "%40u%3Aremote.test";
  const json::value event = json::parse(room.Events[0].JSON());
  // Rows that leave out body get nullopt and are signed without content.
  struct Case {
    std::string method, uri;
    std::optional<json::value> body;
  } routes[] = {
      {"GET", "/_matrix/federation/v1/state/" + r + "?event_id=" + ev},
      {"GET", "/_matrix/federation/v1/state_ids/" + r + "?event_id=" + ev},
      {"GET", "/_matrix/federation/v1/event_auth/" + r + "/" + ev},
      {"GET", "/_matrix/federation/v1/make_join/" + r + "/" + user + "?ver=6"},
      {"PUT", "/_matrix/federation/v1/send_join/" + r + "/" + ev, event},
      {"PUT", "/_matrix/federation/v2/send_join/" + r + "/" + ev, event},
      {"GET", "/_matrix/federation/v1/make_leave/" + r + "/" + user},
      {"PUT", "/_matrix/federation/v1/send_leave/" + r + "/" + ev, event},
      {"PUT", "/_matrix/federation/v2/send_leave/" + r + "/" + ev, event},
      {"PUT", "/_matrix/federation/v1/invite/" + r + "/" + ev, event},
      {"PUT", "/_matrix/federation/v2/invite/" + r + "/" + ev,
       json::object{{"room_version", "6"}, {"event", event}, {"invite_room_state", json::array{}}}},
      {"POST", "/_matrix/federation/v1/get_missing_events/" + r,
       json::object{{"earliest_events", json::array{}}, {"latest_events", json::array{}}, {"limit", 10}}},
      {"GET", "/_matrix/federation/v1/backfill/" + r + "?v=" + ev + "&limit=10"},
      {"PUT", "/_matrix/federation/v1/peek/" + r + "/p1?ver=6"},
      {"PUT", "/_matrix/federation/v1/exchange_third_party_invite/" + r, json::object{{"room_id", room.RoomID}}},
      // The event's own room decides.
      {"GET", "/_matrix/federation/v1/event/" + ev},
  };
  // The first pass bans the remote. The second empties the ban list and makes the check itself
  // fail, so a 403 there shows that an error counts as a refusal.
  for (bool aclFails : {false, true}) {
    rs.rooms[room.RoomID].banned = aclFails ? std::set<std::string>{} : std::set<std::string>{kRemote};
    rs.rooms[room.RoomID].aclFails = aclFails;
    for (const auto& c : routes) {
      SCOPED_TRACE(c.method + " " + c.uri + (aclFails ? " (ACL check fails)" : ""));
      // The fake keeps its records across requests, so the counts are compared before and after
      // each one to tie a stray input or invite to the route that caused it.
      size_t inputsBefore = rs.Inputs().size(), invitesBefore = rs.invites.size();
      Answer a = local.Do(remote.Signed(c.method, c.uri, c.body));
      EXPECT_EQ(a.status, 403) << a.raw;
      EXPECT_EQ(a.raw, R"({"errcode":"M_FORBIDDEN","error":"Forbidden by server ACLs"})");
      EXPECT_EQ(rs.Inputs().size(), inputsBefore);
      EXPECT_EQ(rs.invites.size(), invitesBefore);
    }
  }
  // Checked once after both passes: one peek, backfill, missing-events or state query from any of
  // the requests would leave an entry here.
  EXPECT_TRUE(rs.peeks.empty());
  EXPECT_TRUE(rs.backfills.empty());
  EXPECT_TRUE(rs.missingQueries.empty());
  EXPECT_TRUE(rs.stateQueries.empty());
}

TEST_F(RoutesTest, RemoteVersionsReachTheHandlerInOrder) {
  Start({"msc2444"});
  const std::string makeJoin = "/_matrix/federation/v1/make_join/%21room%3Alocal.test/%40u%3Aremote.test";
  struct Case {
    std::string query;
    // The room has version 6, so a request passes when 6 is among its ver values, in either
    // position. With no ver at all it is refused, just as with "?ver=1".
    bool offered;
  } cases[] = {{"", false}, {"?ver=1", false}, {"?ver=5", false}, {"?ver=5&ver=6", true}, {"?ver=6&ver=5", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Answer a = local.Do(remote.Signed("GET", makeJoin + c.query));
    if (c.offered) {
      EXPECT_EQ(a.status, 200) << a.raw;
      EXPECT_EQ(a.body.at("room_version").as_string(), "6");
    } else {
      EXPECT_EQ(a.status, 400) << a.raw;
      // Compared as raw text, so the order of the members is fixed too: room_version, error,
      // errcode.
      EXPECT_EQ(a.raw, R"({"room_version":"6","error":"Your homeserver does not support the features required to )"
                       R"(join this room","errcode":"M_INCOMPATIBLE_ROOM_VERSION"})");
    }
  }
  // A peek without "ver" is for rooms of version 1 only.
  rs.rooms["!old:local.test"].version = "1";
  // This room exists only as a version 1 entry in the fake, which is enough for the peek to be
  // accepted. The same request for the version 6 room is refused below.
  Answer old = local.Do(remote.Signed("PUT", "/_matrix/federation/v1/peek/%21old%3Alocal.test/p1"));
  EXPECT_EQ(old.status, 200) << old.raw;
  Answer v6 = local.Do(remote.Signed("PUT", "/_matrix/federation/v1/peek/%21room%3Alocal.test/p1"));
  EXPECT_EQ(v6.Errcode(), "M_INCOMPATIBLE_ROOM_VERSION");
}

// Bodies over a route's limit are refused while they are read; a
// transaction may be larger than any other request.
TEST_F(RoutesTest, BodyLimitsHoldOverAConnection) {
  Start();
  // Limits act while a body is being read, so this test goes through a real listening socket
  // instead of local.Do.
  auto& server = local.Serve();
  http::Client client;
  auto send = [&](const std::string& method, const std::string& uri, size_t padding) {
    http::Request req = remote.Signed(method, uri, json::object{{"padding", std::string(padding, 'x')}});
    // Replaced after signing: the signature covers the bare uri, while the client needs the full
    // URL to connect.
    req.target = server.URL(uri);
    auto res = client.Do(kCtx, req);
    EXPECT_TRUE(res.ok()) << res.error().Message();
    // A failed exchange returns 0 after the EXPECT above has recorded it, which matters for the
    // EXPECT_NE at the end, since 0 would satisfy it.
    return res.ok() ? res->status : 0;
  };
  // Over the limit: answered from the head, before the body is sent.
  auto declare = [&](const std::string& method, const std::string& uri, size_t length) {
    // Sends a head that announces a length and then no body, so an answer proves the server did
    // not wait for the bytes. The head has no Authorization either, so getting 413 and not 401
    // shows that the size is judged before the signature.
    http::testing::RawConn conn(server.address());
    conn.Send(method + " " + uri + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(length) + "\r\n\r\n");
    std::string res = conn.ReadResponse();
    // Keeps the status line, everything before the first CRLF.
    return res.substr(0, res.find("\r\n"));
  };
  // 2 << 20 is 2097152 bytes of padding, 2 MiB, accepted for a transaction, while the same length
  // is refused for the invite and key query below. The 17 MiB declared next is too much even for a
  // transaction.
  EXPECT_EQ(send("PUT", "/_matrix/federation/v1/send/big", 2 << 20), 200);
  EXPECT_EQ(declare("PUT", "/_matrix/federation/v1/send/huge", 17 << 20), "HTTP/1.1 413 Request Entity Too Large");
  EXPECT_EQ(declare("PUT", "/_matrix/federation/v2/invite/%21room%3Alocal.test/%24e", 2 << 20),
            "HTTP/1.1 413 Request Entity Too Large");
  EXPECT_EQ(declare("POST", "/_matrix/federation/v1/user/keys/query", 2 << 20),
            "HTTP/1.1 413 Request Entity Too Large");
  // A small body to a route that just refused 2 MiB; whatever status the handler gives is fine as
  // long as it is not the size refusal.
  EXPECT_NE(send("POST", "/_matrix/federation/v1/user/keys/query", 1000), 413);
}

}  // namespace
}  // namespace korvalin::federationapi::testing
