// Read queries of other servers: events, state, backfill, missing events,
// peeks, the directory, profiles, public rooms, devices, keys, signing keys
// and OpenID.

#include <gtest/gtest.h>

#include "federationapi/routing/fakeroomserver_test.h"
#include "federationapi/routing/fixture_test.h"
#include "federationapi/routing/handlers.h"
#include "hollowmere/signing.h"
#include "internal/crypto.h"
#include "internal/httputil/httpapi.h"
#include "internal/log.h"

namespace korvalin::federationapi::testing {
namespace {

// Sends requests, signed and unsigned, into a LocalServer backed by fakes and checks both the
// answers and what reached the fakes. QueriesTest builds two rooms in a FakeRoomserver, so that
// tests can slip an event of one room into a query about the other and expect it to be dropped or
// refused. Table-driven tests set flags on the shared fakes before a request, and a flag left set
// carries over to the next one unless it is reset. Tests that need a server without some
// dependency start a second one, because those switches are set before Start.
constexpr const char* kRemote = "remote.test";

// Accepts both plain ID strings and whole events, so that an answer made of IDs can be compared
// with one made of events. In room version 6 an event's ID is computed from the event, not read
// from a field. An event that does not parse becomes "?", which shows up as a mismatch against the
// expected IDs instead of ending the test.
std::vector<std::string> IDsOf(const json::value& list) {
  std::vector<std::string> out;
  for (const auto& v : list.as_array()) {
    if (v.is_string()) {
      out.emplace_back(v.as_string());
      continue;
    }
    auto e = hollowmere::NewEventFromTrustedJSON(json::serialize(v), false, "6");
    out.push_back(e.ok() ? e->EventID() : "?");
  }
  return out;
}

// Members are destroyed in reverse order, so local goes away before rs, whose address Start was
// given, and before remote.
struct QueriesTest : ::testing::Test {
  RemoteServer remote{kRemote};
  FakeRoomserver rs;
  LocalServer local;
  RoomBuilder room{"!room:local.test"};
  RoomBuilder other{"!other:local.test"};
  const std::string creator = "@creator:local.test";

  void SetUp() override {
    local.AddRemote(remote);
    for (RoomBuilder* r : {&room, &other}) {
      r->Create(LocalKey(), creator);
      // The state key is dereferenced unchecked, so Create must yield state events only. Each
      // event is both held and entered as current state, and the last one becomes the room's
      // latest event.
      for (const auto& e : r->Events) {
        rs.Hold(e);
        rs.currentState[{r->RoomID, e.Type(), *e.StateKey()}] = e;
      }
      rs.rooms[r->RoomID].latest = {r->Events.back().EventReference()};
    }
    local.cfg.MSCs.MSCs = {"msc2444"};
    local.Start(&rs);
  }
  Answer Get(const std::string& uri) { return local.Do(remote.Signed("GET", uri)); }
  // IDs contain characters such as ! $ and :, so they are escaped before they are put in a path or
  // a query value.
  std::string R(const RoomBuilder& r) { return http::PathEscape(r.RoomID); }
  std::string E(const Event& e) { return http::PathEscape(e.EventID()); }
};

TEST_F(QueriesTest, EventAndStateQueries) {
  const Event join = room.Events[1], rules = room.Events[3];
  // StateBefore(4) is the state made by the four events up to and including rules, hence the four
  // pdus expected further down. The auth chain is scripted separately, with three events.
  rs.stateAfter[rules.EventID()] = room.StateBefore(4);
  rs.authChain = {room.Events[0], room.Events[1], room.Events[2]};
  const std::string stateOf = "/_matrix/federation/v1/state/" + R(room) + "?event_id=";
  struct Case {
    std::string name;
    std::string uri;
    std::function<void(FakeRoomserver&)> script;
    int status;
    std::string body;  // the exact answer, "" to skip
  } cases[] = {
      {"an event the server may not see", "/_matrix/federation/v1/event/" + E(join),
       [&](FakeRoomserver& f) { f.hidden = {join.EventID()}; }, 403,
       R"({"message":"server not allowed to see event"})"},
      {"an unknown event", "/_matrix/federation/v1/event/%24unknown", nullptr, 404, "null"},
      {"the visibility query fails", "/_matrix/federation/v1/event/" + E(join),
       [](FakeRoomserver& f) { f.visibilityFails = true; }, 500, R"({"message":"visibility store down"})"},
      {"the event lookup fails", "/_matrix/federation/v1/event/" + E(join),
       [](FakeRoomserver& f) { f.eventsFail = true; }, 500, R"({"message":"event store down"})"},
      {"state without event_id", stateOf, nullptr, 400,
       R"({"errcode":"M_MISSING_ARGUMENT","error":"event_id missing"})"},
      {"state at an event of another room", stateOf + E(other.Events[1]), nullptr, 404,
       R"({"errcode":"M_NOT_FOUND","error":"event does not belong to this room"})"},
      {"state the server may not see", stateOf + E(rules), [&](FakeRoomserver& f) { f.hidden = {rules.EventID()}; },
       403, R"({"message":"server not allowed to see event"})"},
      {"the state query fails", stateOf + E(rules), [](FakeRoomserver& f) { f.stateFails = true; }, 500,
       R"({"message":"state store down"})"},
      {"the room is a stub", stateOf + E(rules), [&](FakeRoomserver& f) { f.rooms[room.RoomID].exists = false; }, 404,
       "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same flags, since a script changes them and does not restore them.
    // The counters are read before the request, so the checks below see the queries of this case
    // alone.
    rs.hidden.clear();
    rs.visibilityFails = rs.eventsFail = rs.stateFails = false;
    rs.rooms[room.RoomID].exists = true;
    int visibilityBefore = rs.visibilityQueries, byIDBefore = rs.byIDQueries;
    if (c.script) c.script(rs);
    Answer a = Get(c.uri);
    EXPECT_EQ(a.status, c.status) << a.raw;
    if (!c.body.empty()) EXPECT_EQ(a.raw, c.body);
    // The event query asks about visibility before it looks the event up;
    // the state query of another room's event never asks.
    if (c.name == "an event the server may not see") EXPECT_EQ(rs.byIDQueries, byIDBefore);
    if (c.name == "state at an event of another room") EXPECT_EQ(rs.visibilityQueries, visibilityBefore);
  }

  // The last case left the room as a stub; without this line the queries below would get 404.
  rs.rooms[room.RoomID].exists = true;
  Answer ev = Get("/_matrix/federation/v1/event/" + E(join));
  ASSERT_EQ(ev.status, 200) << ev.raw;
  EXPECT_EQ(ev.body.at("origin").as_string(), kLocalName);
  EXPECT_TRUE(ev.body.at("origin_server_ts").is_number());
  EXPECT_EQ(IDsOf(ev.body.at("pdus")), std::vector<std::string>{join.EventID()});

  Answer state = Get(stateOf + E(rules));
  Answer ids = Get("/_matrix/federation/v1/state_ids/" + R(room) + "?event_id=" + E(rules));
  Answer auth = Get("/_matrix/federation/v1/event_auth/" + R(room) + "/" + E(rules));
  ASSERT_EQ(state.status, 200) << state.raw;
  ASSERT_EQ(ids.status, 200) << ids.raw;
  ASSERT_EQ(auth.status, 200) << auth.raw;
  // state, state_ids and event_auth answer for the same event, so their lists must agree in
  // content and in order. event_auth holds the auth chain and no other key.
  EXPECT_EQ(IDsOf(ids.body.at("pdu_ids")), IDsOf(state.body.at("pdus")));
  EXPECT_EQ(IDsOf(ids.body.at("auth_chain_ids")), IDsOf(state.body.at("auth_chain")));
  EXPECT_EQ(IDsOf(state.body.at("pdus")).size(), 4u);
  EXPECT_EQ(auth.body.as_object().size(), 1u);
  EXPECT_EQ(IDsOf(auth.body.at("auth_chain")), IDsOf(state.body.at("auth_chain")));
  // The state is asked at the event, with its own auth events, unresolved.
  ASSERT_FALSE(rs.stateQueries.empty());
  EXPECT_EQ(rs.stateQueries.back().PrevEventIDs, std::vector<std::string>{rules.EventID()});
  EXPECT_EQ(rs.stateQueries.back().AuthEventIDs, rules.AuthEventIDs());
  EXPECT_FALSE(rs.stateQueries.back().ResolveState);
}

TEST_F(QueriesTest, Backfill) {
  // Three events of the room, given in no order, and one of another room.
  Event m1 = room.Next(LocalKey(), creator, "m.room.message", std::nullopt, json::object{{"body", "1"}});
  Event m2 = room.Next(LocalKey(), creator, "m.room.message", std::nullopt, json::object{{"body", "2"}});
  Event m3 = room.Next(LocalKey(), creator, "m.room.message", std::nullopt, json::object{{"body", "3"}});
  // The order given is 2, the other room's event, 3, 1, so neither copying nor reversing the list
  // yields the expected 3, 2, 1.
  rs.backfillAnswer = {m2.Headered("6"), other.Events[2].Headered("6"), m3.Headered("6"), m1.Headered("6")};
  const std::string base = "/_matrix/federation/v1/backfill/" + R(room);
  struct Case {
    std::string name, uri;
    int status;
    std::string body;
  } cases[] = {
      {"not a room ID", "/_matrix/federation/v1/backfill/nope?v=%24a&limit=1", 400,
       R"({"errcode":"M_MISSING_ARGUMENT","error":"Bad room ID: )"},
      {"no v", base + "?limit=5", 400, R"({"errcode":"M_MISSING_ARGUMENT","error":"v is missing"})"},
      {"no limit", base + "?v=%24a", 400, R"({"errcode":"M_MISSING_ARGUMENT","error":"limit is missing"})"},
      {"a limit that is no number", base + "?v=%24a&limit=abc", 400,
       R"({"errcode":"M_INVALID_ARGUMENT_VALUE","error":"limit \"abc\" is invalid format"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Get(c.uri);
    EXPECT_EQ(a.status, c.status) << a.raw;
    // rfind with position 0 matches only at the start, which makes this a prefix test. The message
    // for a bad room ID goes on with further text, so its expected body stops short.
    EXPECT_EQ(a.raw.rfind(c.body, 0), 0u) << a.raw;
  }
  EXPECT_TRUE(rs.backfills.empty());

  // v may be repeated: both IDs go to the room server under a single key, in the order of the URL.
  Answer a = Get(base + "?v=" + E(m3) + "&v=%24b&limit=5");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body.at("origin").as_string(), kLocalName);
  // The newest first, the other room's event left out.
  EXPECT_EQ(IDsOf(a.body.at("pdus")), (std::vector<std::string>{m3.EventID(), m2.EventID(), m1.EventID()}));
  ASSERT_EQ(rs.backfills.size(), 1u);
  EXPECT_EQ(rs.backfills[0].BackwardsExtremities,
            (std::map<std::string, std::vector<std::string>>{{"", {m3.EventID(), "$b"}}}));
  EXPECT_EQ(rs.backfills[0].ServerName, kRemote);
  EXPECT_EQ(rs.backfills[0].Limit, 5);

  // Limits outside [0, 100] are brought inside.
  for (auto [given, used] : std::vector<std::pair<std::string, int64_t>>{{"1000000", 100}, {"-3", 0}}) {
    // 1000000 comes down to 100 and -3 goes up to 0; in both cases the request still reaches the
    // room server.
    Get(base + "?v=%24a&limit=" + given);
    EXPECT_EQ(rs.backfills.back().Limit, used) << given;
  }
  rs.backfillFails = true;
  Answer failed = Get(base + "?v=%24a&limit=5");
  EXPECT_EQ(failed.raw, R"({"errcode":"M_UNKNOWN","error":"Internal Server Error"})");
}

TEST_F(QueriesTest, GetMissingEvents) {
  // As in Backfill, the event of the other room is dropped. The two that remain keep the order the
  // room server gave them, Events[2] before Events[3].
  rs.missingAnswer = {room.Events[2].Headered("6"), other.Events[2].Headered("6"), room.Events[3].Headered("6")};
  const std::string uri = "/_matrix/federation/v1/get_missing_events/" + R(room);
  Answer a = local.Do(remote.Signed("POST", uri,
                                    json::object{{"earliest_events", json::array{"$e"}},
                                                 {"latest_events", json::array{"$l"}},
                                                 {"limit", 7},
                                                 {"min_depth", 3}}));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(IDsOf(a.body.at("events")), (std::vector<std::string>{room.Events[2].EventID(), room.Events[3].EventID()}));
  ASSERT_EQ(rs.missingQueries.size(), 1u);
  EXPECT_EQ(rs.missingQueries[0].EarliestEvents, std::vector<std::string>{"$e"});
  EXPECT_EQ(rs.missingQueries[0].LatestEvents, std::vector<std::string>{"$l"});
  EXPECT_EQ(rs.missingQueries[0].Limit, 7);
  EXPECT_EQ(rs.missingQueries[0].ServerName, kRemote);

  // earliest_events and latest_events may be absent. The limit of 100000 is cut to 100, the same
  // ceiling as in Backfill.
  local.Do(remote.Signed("POST", uri, json::object{{"limit", 100000}}));
  EXPECT_EQ(rs.missingQueries.back().Limit, 100);
  // A limit of the wrong JSON type fails while decoding, so the caller gets M_NOT_JSON with 400
  // although the body is well-formed JSON. Only the fixed start of the message is compared, so the
  // rest of its text is left open.
  Answer bad = local.Do(remote.Signed("POST", uri, json::object{{"limit", "many"}}));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Errcode(), "M_NOT_JSON");
  EXPECT_EQ(bad.Error().rfind("The request body could not be decoded into valid JSON. ", 0), 0u);
}

TEST_F(QueriesTest, Peeks) {
  const std::string uri = "/_matrix/federation/v1/peek/" + R(room) + "/p1?ver=6";
  Answer a = local.Do(remote.Signed("PUT", uri));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body.at("renewal_interval").as_int64(), 3600000000);
  EXPECT_EQ(a.body.at("room_version").as_string(), "6");
  EXPECT_EQ(IDsOf(a.body.at("state")).size(), 4u);
  // latest_event is a single event, so it is wrapped in an array for IDsOf. SetUp made the last
  // created event the room's latest.
  EXPECT_EQ(IDsOf(json::array{a.body.at("latest_event")}), std::vector<std::string>{room.Events.back().EventID()});
  ASSERT_EQ(rs.peeks.size(), 1u);
  EXPECT_EQ(rs.peeks[0].ServerName, kRemote);
  EXPECT_EQ(rs.peeks[0].PeekID, "p1");
  EXPECT_EQ(rs.peeks[0].RenewalInterval, 3600000000);

  // DELETE ends a peek: none is made or renewed.
  Answer gone = local.Do(remote.Signed("DELETE", uri));
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.raw, "{}");
  EXPECT_EQ(rs.peeks.size(), 1u);

  // A stub room and an unknown one are answered differently: the first with 404 and null, the
  // second, which has no entry in rs.rooms, with the general error body.
  rs.rooms[room.RoomID].exists = false;
  Answer stub = local.Do(remote.Signed("PUT", uri));
  EXPECT_EQ(stub.status, 404);
  EXPECT_EQ(stub.raw, "null");
  Answer unknown = local.Do(remote.Signed("PUT", "/_matrix/federation/v1/peek/%21nowhere%3Alocal.test/p1?ver=6"));
  EXPECT_EQ(unknown.raw, R"({"errcode":"M_UNKNOWN","error":"Internal Server Error"})");
}

TEST_F(QueriesTest, DirectoryAndProfiles) {
  rs.aliases["#here:local.test"] = room.RoomID;
  local.senderQueries.hosts[room.RoomID] = {kLocalName, kRemote};
  remote.On("/_matrix/federation/v1/query/directory", [](const http::Request& r) {
    // One handler serves all three outcomes. The alias is escaped in the raw query, but the words
    // searched for contain nothing to escape, so a plain substring search finds them.
    if (r.raw_query.find("present") != std::string::npos) {
      return RemoteServer::JSONAnswer(200, json::object{{"room_id", "!r:remote.test"}, {"servers", {"remote.test"}}});
    }
    if (r.raw_query.find("broken") != std::string::npos) return RemoteServer::JSONAnswer(500, json::object{});
    return RemoteServer::JSONAnswer(404, json::object{{"errcode", "M_NOT_FOUND"}, {"error", "none"}});
  });
  local.users.profiles["@alice:local.test"] = {true, "Alice", "mxc://local.test/a"};
  const std::string dir = "/_matrix/federation/v1/query/directory?room_alias=";
  const std::string prof = "/_matrix/federation/v1/query/profile?user_id=";
  // The alias's domain decides the path: local.test is looked up in rs.aliases, while remote.test
  // is asked of the remote server. A 404 from there is answered as a 404 with this server's own
  // wording, not the remote's "none", and a 500 as the general error. Profile queries, by
  // contrast, are not forwarded: a user of another server is refused with 400, and so is a field
  // outside the two allowed ones.
  struct Case {
    std::string name, uri;
    int status;
    std::string body;
  } cases[] = {
      {"a local alias", dir + "%23here%3Alocal.test", 200,
       R"({"room_id":"!room:local.test","servers":["local.test","remote.test"]})"},
      {"an unknown local alias", dir + "%23gone%3Alocal.test", 404,
       R"({"errcode":"M_NOT_FOUND","error":"Room alias #gone:local.test not found"})"},
      {"an alias of another server", dir + "%23present%3Aremote.test", 200,
       R"({"room_id":"!r:remote.test","servers":["remote.test"]})"},
      {"an alias the other server does not know", dir + "%23unknown%3Aremote.test", 404,
       R"({"errcode":"M_NOT_FOUND","error":"Room alias not found"})"},
      {"the other server fails", dir + "%23broken%3Aremote.test", 500,
       R"({"errcode":"M_UNKNOWN","error":"Internal Server Error"})"},
      {"no alias", "/_matrix/federation/v1/query/directory", 400,
       R"({"errcode":"M_BAD_JSON","error":"Must supply room alias parameter."})"},
      {"not an alias", dir + "here", 400,
       R"({"errcode":"M_BAD_JSON","error":"Room alias must be in the form '#localpart:domain'"})"},
      {"a whole profile", prof + "%40alice%3Alocal.test", 200,
       R"({"avatar_url":"mxc://local.test/a","displayname":"Alice"})"},
      {"the display name", prof + "%40alice%3Alocal.test&field=displayname", 200, R"({"displayname":"Alice"})"},
      {"the avatar", prof + "%40alice%3Alocal.test&field=avatar_url", 200, R"({"avatar_url":"mxc://local.test/a"})"},
      {"another field", prof + "%40alice%3Alocal.test&field=email", 400,
       R"({"errcode":"M_INVALID_ARGUMENT_VALUE","error":"The request body did not contain an allowed value of )"
       R"(argument 'field'. Allowed values are either: 'avatar_url', 'displayname'."})"},
      {"no user", "/_matrix/federation/v1/query/profile", 400,
       R"({"errcode":"M_MISSING_ARGUMENT","error":"The request body did not contain required argument 'user_id'."})"},
      {"not a user ID", prof + "alice", 400,
       R"({"errcode":"M_MISSING_ARGUMENT","error":"Format of user ID \"alice\" is invalid"})"},
      {"a user of another server", prof + "%40bob%3Aremote.test", 400,
       R"({"errcode":"M_INVALID_ARGUMENT_VALUE","error":"Domain \"remote.test\" does not match this server"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Get(c.uri);
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(a.raw, c.body);
  }

  // Without the federation sender's host list, this server names itself.
  LocalServer bare;
  bare.AddRemote(remote);
  // The alias still resolves, as bare shares rs with the first server, so the difference from the
  // first case lies in the server list alone.
  bare.withSenderQueries = false;
  bare.Start(&rs);
  Answer a = bare.Do(remote.Signed("GET", dir + "%23here%3Alocal.test"));
  EXPECT_EQ(a.raw, R"({"room_id":"!room:local.test","servers":["local.test"]})");
}

TEST_F(QueriesTest, PublicRooms) {
  for (int i = 0; i < 120; i++) {
    std::string id = "!p" + std::to_string(i) + ":local.test";
    rs.published.push_back(id);
    rs.bulkState[id] = {
        {{"m.room.name", ""}, "Room " + std::to_string(i)}, {{"m.room.member", "@a:local.test"}, "join"},
        {{"m.room.member", "@b:local.test"}, "leave"},      {{"m.room.join_rules", ""}, "public"},
        {{"m.room.guest_access", ""}, "can_join"},          {{"m.room.history_visibility", ""}, "world_readable"}};
  }
  // A published room without any state: no empty entry stands for it.
  rs.bulkState.erase("!p1:local.test");
  http::Request req;
  auto get = [&](const std::string& query) {
    // The request carries no signature. raw_query is the query without its leading question mark,
    // and path is the target without the query.
    http::Request r;
    r.method = "GET";
    r.target = "/_matrix/federation/v1/publicRooms" + query;
    r.path = "/_matrix/federation/v1/publicRooms";
    r.raw_query = query.empty() ? "" : query.substr(1);
    return local.Do(r);
  };
  // since is an offset and the default limit is 50. With no query, rooms 0 to 49 are taken and !p1
  // drops out, giving 49 rooms and next 50. since=1 covers 1 to 50, again less !p1, with prev 0,
  // which is since minus one, and next 51. since=100 leaves 100 to 119, so 20 rooms and no next. A
  // limit of -4 acts like the default, and one of 100000 reaches the end: 120 rooms less !p1.
  struct Case {
    std::string query;
    size_t rooms;
    std::string prev, next;  // "" when absent
  } cases[] = {
      {"", 49, "", "50"},           {"?since=1", 49, "0", "51"},    {"?since=100&limit=50", 20, "99", ""},
      {"?since=500", 0, "499", ""}, {"?limit=100000", 119, "", ""}, {"?limit=-4", 49, "", "50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Answer a = get(c.query);
    ASSERT_EQ(a.status, 200) << a.raw;
    const json::object& o = a.body.as_object();
    EXPECT_EQ(o.at("chunk").as_array().size(), c.rooms);
    // The estimate counts the published rooms, so it stays at 120 although !p1 is not listed.
    EXPECT_EQ(o.at("total_room_count_estimate").as_int64(), 120);
    EXPECT_EQ(o.contains("prev_batch") ? std::string(o.at("prev_batch").as_string()) : "", c.prev);
    EXPECT_EQ(o.contains("next_batch") ? std::string(o.at("next_batch").as_string()) : "", c.next);
    for (const auto& r : o.at("chunk").as_array()) EXPECT_NE(r.at("room_id").as_string(), "");
  }
  Answer first = get("?limit=1&since=0");
  const json::value& entry = first.body.at("chunk").at(0);
  EXPECT_EQ(entry.at("room_id").as_string(), "!p0:local.test");
  EXPECT_EQ(entry.at("name").as_string(), "Room 0");
  EXPECT_EQ(entry.at("num_joined_members").as_int64(), 1);
  EXPECT_TRUE(entry.at("world_readable").as_bool());
  EXPECT_TRUE(entry.at("guest_can_join").as_bool());
  // A limit or since that is not a number is an error, while a negative or oversized limit is
  // tolerated.
  EXPECT_EQ(get("?limit=many").raw, R"({"errcode":"M_UNKNOWN","error":"Internal Server Error"})");
  EXPECT_EQ(get("?since=x").raw, R"({"errcode":"M_UNKNOWN","error":"Internal Server Error"})");
}

TEST_F(QueriesTest, DevicesAndKeys) {
  const std::string alice = "@alice:local.test";
  local.keys.devicesAnswer.StreamID = 9;
  // Only GOOD carries its keys as a JSON object; BROKEN, for one, holds an array. The handler
  // leaves out the other two devices and still answers for GOOD, hence one device out of three.
  local.keys.devicesAnswer.Devices = {
      {{alice, "GOOD", "Phone",
        R"({"user_id":"@alice:local.test","device_id":"GOOD","algorithms":["m.olm.v1"],"keys":{"ed25519:GOOD":"k"},)"
        R"("signatures":{}})"},
       3},
      {{alice, "EMPTY", "Old", ""}, 4},
      {{alice, "BROKEN", "Bad", "[1,2]"}, 5},
  };
  Answer devices = Get("/_matrix/federation/v1/user/devices/%40alice%3Alocal.test");
  ASSERT_EQ(devices.status, 200) << devices.raw;
  EXPECT_EQ(devices.body.at("user_id").as_string(), alice);
  EXPECT_EQ(devices.body.at("stream_id").as_int64(), 9);
  ASSERT_EQ(devices.body.at("devices").as_array().size(), 1u);
  EXPECT_EQ(devices.body.at("devices").at(0).at("device_id").as_string(), "GOOD");
  EXPECT_EQ(devices.body.at("devices").at(0).at("device_display_name").as_string(), "Phone");
  EXPECT_EQ(devices.body.at("devices").at(0).at("keys").at("keys").at("ed25519:GOOD").as_string(), "k");
  // Only this server's users' devices are told.
  Answer remoteUser = Get("/_matrix/federation/v1/user/devices/%40bob%3Aremote.test");
  EXPECT_EQ(remoteUser.status, 403);
  EXPECT_EQ(local.keys.deviceQueries, std::vector<std::string>{alice});
  local.keys.devicesAnswer = {};
  // With no devices the answer still has the key, holding an empty array and not null.
  EXPECT_EQ(Get("/_matrix/federation/v1/user/devices/%40alice%3Alocal.test").body.at("devices"), json::array{});
  local.keys.devicesAnswer.Error = deps::KeyError{"db down"};
  EXPECT_EQ(Get("/_matrix/federation/v1/user/devices/%40alice%3Alocal.test").status, 500);

  // The stored value is JSON text and must appear in the answer as an object, not as a quoted
  // string.
  local.keys.keysAnswer.DeviceKeys[alice]["GOOD"] = R"({"device_id":"GOOD"})";
  // Of the three names asked for, @bob belongs to another server and carol is no user ID. Both are
  // dropped without an error, and the key server sees alice alone.
  Answer query = local.Do(remote.Signed("POST", "/_matrix/federation/v1/user/keys/query",
                                        json::object{{"device_keys", json::object{{alice, json::array{"GOOD"}},
                                                                                  {"@bob:remote.test", json::array{}},
                                                                                  {"carol", json::array{}}}}}));
  ASSERT_EQ(query.status, 200) << query.raw;
  EXPECT_EQ(query.raw, R"({"device_keys":{"@alice:local.test":{"GOOD":{"device_id":"GOOD"}}}})");
  ASSERT_EQ(local.keys.queries.size(), 1u);
  EXPECT_EQ(local.keys.queries[0].UserToDevices, (std::map<std::string, std::vector<std::string>>{{alice, {"GOOD"}}}));

  // Claims filter users in the same way: @bob is not passed on, which leaves one user in the
  // recorded claim.
  local.keys.claimAnswer.OneTimeKeys[alice]["GOOD"]["signed_curve25519:AAA"] = R"({"key":"k"})";
  Answer claim = local.Do(remote.Signed(
      "POST", "/_matrix/federation/v1/user/keys/claim",
      json::object{{"one_time_keys", json::object{{alice, json::object{{"GOOD", "signed_curve25519"}}},
                                                  {"@bob:remote.test", json::object{{"X", "signed_curve25519"}}}}}}));
  ASSERT_EQ(claim.status, 200) << claim.raw;
  EXPECT_EQ(claim.raw, R"({"one_time_keys":{"@alice:local.test":{"GOOD":{"signed_curve25519:AAA":{"key":"k"}}}}})");
  ASSERT_EQ(local.keys.claims.size(), 1u);
  EXPECT_EQ(local.keys.claims[0].OneTimeKeys.size(), 1u);

  // device_keys must be an object. The array is rejected with M_BAD_JSON, where get_missing_events
  // answers a wrong type with M_NOT_JSON.
  Answer bad = local.Do(
      remote.Signed("POST", "/_matrix/federation/v1/user/keys/query", json::object{{"device_keys", json::array{}}}));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Errcode(), "M_BAD_JSON");
  local.keys.keysAnswer.Error = deps::KeyError{"down"};
  EXPECT_EQ(local.Do(remote.Signed("POST", "/_matrix/federation/v1/user/keys/query", json::object{})).status, 500);
}

TEST_F(QueriesTest, KeyRoutesNeedTheKeyServer) {
  LocalServer bare;
  bare.AddRemote(remote);
  // Without a key server these routes are expected to answer 404 as if they did not exist, even to
  // a signed request.
  bare.withKeyServer = false;
  bare.Start(&rs);
  for (auto [method, uri] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/_matrix/federation/v1/user/devices/%40a%3Alocal.test"},
           {"POST", "/_matrix/federation/v1/user/keys/query"},
           {"POST", "/_matrix/federation/v1/user/keys/claim"}}) {
    EXPECT_EQ(bare.Do(remote.Signed(method, uri, json::object{})).status, 404) << uri;
  }
}

TEST_F(QueriesTest, UserRoutesNeedTheUserAPI) {
  LocalServer bare;
  bare.AddRemote(remote);
  bare.withUserAPI = false;
  bare.Start(&rs);
  for (auto [method, uri] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/_matrix/federation/v1/query/profile?user_id=%40a%3Alocal.test"},
           {"POST", "/_matrix/federation/v1/3pid/onbind"},
           {"GET", "/_matrix/federation/v1/openid/userinfo?access_token=t"}}) {
    EXPECT_EQ(bare.Do(remote.Signed(method, uri, json::object{})).status, 404) << uri;
  }
}

TEST(OpenIDTest, TokensAreCheckedAgainstTheirExpiry) {
  FakeUserAPI users;
  // The token expires at 1000. The handler takes the current time as an argument, so the limit can
  // be tested to the millisecond: at 1000 the token still holds, at 1001 it does not.
  users.tokens["good"] = {"@alice:local.test", 1000};
  struct Case {
    std::string name, query;
    hollowmere::Timestamp now;
    bool fails;
    int status;
    std::string body;
  } cases[] = {
      {"expiring this millisecond", "access_token=good", 1000, false, 200, R"({"sub":"@alice:local.test"})"},
      {"a millisecond too late", "access_token=good", 1001, false, 401,
       R"({"errcode":"M_UNKNOWN_TOKEN","error":"Access Token unknown or expired"})"},
      {"unknown", "access_token=bad", 1, false, 401,
       R"({"errcode":"M_UNKNOWN_TOKEN","error":"Access Token unknown or expired"})"},
      {"the token store fails", "access_token=good", 1, true, 401,
       R"({"errcode":"M_UNKNOWN_TOKEN","error":"Access Token unknown or expired"})"},
      {"no token", "", 1, false, 401, R"({"errcode":"M_MISSING_ARGUMENT","error":"access_token is missing"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned for each case, so a failing store does not carry over. To the caller a store
    // failure looks the same as an unknown token, while a request without a token gets a different
    // errcode.
    users.openIDFails = c.fails;
    http::Request req;
    req.method = "GET";
    req.raw_query = c.query;
    util::JSONResponse res = routing::GetOpenIDUserInfo(req, users, c.now);
    EXPECT_EQ(res.Code, c.status);
    EXPECT_EQ(util::EncodeBody(res.JSON).value_or(""), c.body);
  }
}

// With the wire dumps on, the OpenID route's token never reaches the log.
TEST(OpenIDTest, TheTokenIsLeftOutOfHTTPDumps) {
  // The variable has to be set while the server starts. It is unset straight after, so that
  // servers started by later tests do not pick it up.
  setenv(httputil::kTraceHTTPEnv, "1", 1);
  FakeRoomserver rs;
  LocalServer local;
  local.users.tokens["s3cr3t-token"] = {"@alice:local.test", 1000};
  local.Start(&rs);
  unsetenv(httputil::kTraceHTTPEnv);
  // The old level is kept and put back once the request is done, so later tests log as before. The
  // capture begins after Start, so it holds no entries from the server's start.
  Level saved = GetLogLevel();
  SetLogLevel(Level::Debug);
  LogCapture logs;
  http::Request req;
  req.method = "GET";
  req.target = "/_matrix/federation/v1/openid/userinfo?access_token=s3cr3t-token";
  req.path = "/_matrix/federation/v1/openid/userinfo";
  req.raw_query = "access_token=s3cr3t-token";
  Answer a = local.Do(req);
  SetLogLevel(saved);
  EXPECT_EQ(a.status, 401);  // expired long ago
  // Without this flag the test would also pass when no dump was written at all. It demands at
  // least one entry that names the route.
  bool dumped = false;
  for (const auto& e : logs.Entries()) {
    EXPECT_EQ(e.message.find("s3cr3t-token"), std::string::npos) << e.message;
    dumped |= e.message.find("openid/userinfo") != std::string::npos;
  }
  EXPECT_TRUE(dumped);
}

TEST_F(QueriesTest, SigningKeys) {
  TestServerKey old{kLocalName, "ed25519:old"};
  // The config takes the old key as base64 of the first 32 bytes of the private key, which in the
  // usual 64-byte Ed25519 form is the seed. The served document is expected to hold the public
  // key, so the server has to derive it.
  local.cfg.Global.OldVerifyKeys = {
      {"ed25519:old", hollowmere::Base64Bytes{old.Pair.private_key.substr(0, 32)}.Encode(), 1234}};
  local.cfg.Global.KeyValidityPeriod = std::chrono::hours(1);
  // ValidUntilTS is the moment of the call plus one hour, 3600000 ms. That moment is not known
  // exactly, so it is bracketed by clock readings on both sides.
  auto before = hollowmere::TimestampNow();
  util::JSONResponse res = routing::LocalKeys(local.cfg.FederationAPI);
  auto after = hollowmere::TimestampNow();
  ASSERT_EQ(res.Code, 200);
  std::string doc = util::EncodeBody(res.JSON).value();
  auto keys = hollowmere::ServerKeys::FromJSON(doc);
  ASSERT_TRUE(keys.ok());
  // CheckSelfSigned returns an error, so false means that the signature holds.
  EXPECT_FALSE(keys->CheckSelfSigned(kLocalName)) << doc;
  EXPECT_GE(keys->ValidUntilTS, before + 3600000);
  EXPECT_LE(keys->ValidUntilTS, after + 3600000);
  EXPECT_EQ(keys->VerifyKeys.at(LocalKey().ID).Key.bytes, LocalKey().Pair.public_key);
  EXPECT_EQ(keys->OldVerifyKeys.at("ed25519:old").Key.bytes, old.Pair.public_key);
  EXPECT_EQ(keys->OldVerifyKeys.at("ed25519:old").ExpiredTS, 1234u);

  // The notary: its own document without asking anyone; another server's
  // documents counter-signed, unless they are not that server's own.
  auto signedBy = [](const TestServerKey& k, hollowmere::Timestamp validUntil) {
    hollowmere::ServerKeys d;
    d.ServerName = k.Name;
    d.ValidUntilTS = validUntil;
    d.VerifyKeys[k.ID] = {hollowmere::Base64Bytes{k.Pair.public_key}};
    auto raw = hollowmere::SignJSON(k.Name, k.ID, k.Pair.private_key, d.ToJSON());
    return *hollowmere::ServerKeys::FromJSON(*raw);
  };
  // Documents the notary's store might hold for the remote that are not
  // the remote's own: one naming another server, one listing the remote's
  // key but signed with another.
  TestServerKey elsewhere{"elsewhere.test"};
  hollowmere::ServerKeys misnamed = signedBy(elsewhere, 6);
  hollowmere::ServerKeys forged;
  forged.ServerName = kRemote;
  forged.ValidUntilTS = 8;
  forged.VerifyKeys[remote.Key.ID] = {hollowmere::Base64Bytes{remote.Key.Pair.public_key}};
  // Bears the remote's name but has a key pair of its own. Signing under remote.Key.ID makes a
  // check pick the remote's listed key, against which this signature does not verify.
  TestServerKey impostor{kRemote};
  forged = *hollowmere::ServerKeys::FromJSON(
      *hollowmere::SignJSON(kRemote, remote.Key.ID, impostor.Pair.private_key, forged.ToJSON()));
  local.senderQueries.serverKeys[kRemote] = {signedBy(remote.Key, 5), misnamed, forged};
  http::Request post;
  post.method = "POST";
  // The document expected back is valid until 5 although the request asks for at least 7: the
  // minimum is passed on to the store and is not applied to what comes back.
  post.body = json::serialize(json::object{
      {"server_keys", json::object{{kLocalName, json::object{}},
                                   {kRemote, json::object{{"ed25519:test", {{"minimum_valid_until_ts", 7}}}}}}}});
  util::JSONResponse notary = routing::NotaryKeys(post, local.cfg.FederationAPI, &local.senderQueries, std::nullopt);
  ASSERT_EQ(notary.Code, 200);
  json::value answer = json::parse(util::EncodeBody(notary.JSON).value());
  ASSERT_EQ(answer.at("server_keys").as_array().size(), 2u);
  std::set<std::string> names;
  for (const auto& d : answer.at("server_keys").as_array()) {
    auto k = hollowmere::ServerKeys::FromJSON(json::serialize(d));
    ASSERT_TRUE(k.ok());
    names.insert(k->ServerName);
    // This server's signature must be on each document, and the remote's own signature must
    // survive the counter-signing.
    EXPECT_FALSE(hollowmere::VerifyJSON(kLocalName, LocalKey().ID, LocalKey().Pair.public_key, json::serialize(d)));
    if (k->ServerName == kRemote) {
      EXPECT_EQ(k->ValidUntilTS, 5u);  // neither of the others is among them
      EXPECT_FALSE(k->CheckSelfSigned(kRemote));
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{kLocalName, kRemote}));
  // There is a single query, for the remote: the local document is made without the store.
  ASSERT_EQ(local.senderQueries.keyQueries.size(), 1u);
  EXPECT_EQ(local.senderQueries.keyQueries[0].ServerName, kRemote);
  EXPECT_EQ(local.senderQueries.keyQueries[0].KeyIDToCriteria.at("ed25519:test").MinimumValidUntilTS, 7u);

  // The GET form asks with no minimum.
  http::Request get;
  get.method = "GET";
  // The key ID arrives escaped in the route variable and must be decoded: the query is expected
  // under ed25519:test, not ed25519%3Atest.
  get.vars = {{"serverName", kRemote}, {"keyID", "ed25519%3Atest"}};
  get.target = get.path = "/_matrix/key/v2/query/remote.test/ed25519%3Atest";
  Answer viaGet = local.Do(get);
  EXPECT_EQ(viaGet.status, 200) << viaGet.raw;
  EXPECT_EQ(local.senderQueries.keyQueries.back().KeyIDToCriteria.at("ed25519:test").MinimumValidUntilTS, 0u);

  local.senderQueries.keysFail = true;
  // The failed lookup ends the whole request, the local document included. Here the text of the
  // failure is passed on to the caller, unlike the general error body of the backfill route.
  util::JSONResponse failed = routing::NotaryKeys(post, local.cfg.FederationAPI, &local.senderQueries, std::nullopt);
  EXPECT_EQ(failed.Code, 500);
  EXPECT_EQ(util::EncodeBody(failed.JSON).value(), R"({"message":"notary store down"})");
}

}  // namespace
}  // namespace korvalin::federationapi::testing
