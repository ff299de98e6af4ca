/*
 * Drives FederationClient and its plain Client over real connections to in-process HTTP servers,
 * and checks the requests that arrive as well as the values that come back. A test sets an answer
 * on FakeRemote by path, calls the client through a transport whose "matrix" dialer leads to that
 * server, then reads the recorded requests in order of arrival. Fixture ties one signing key, one
 * remote and one client together. SilentServer takes FakeRemote's place where the subject is time:
 * it holds a request open until the client goes away or a delay runs out. Handlers and test code
 * share state under a mutex, so answers have to be set before the call that needs them.
 */
#include "hollowmere/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "hollowmere/canonicaljson.h"
#include "hollowmere/testing/federation.h"
#include "internal/http/body.h"
#include "internal/http/testserver_test.h"
#include "lindquay/errors.h"

namespace hollowmere {
namespace {

namespace http = korvalin::http;
namespace json = boost::json;
using testing::TestServerKey;

// A remote server that verifies every request it gets with a key ring
// knowing our key, records it, and answers what the test set for its path.
class FakeRemote {
 public:
  // One received request. The target keeps the query string, unlike the path used to choose an
  // answer, and verified stays false unless the key ring accepted the request's signature.
  struct Seen {
    std::string method, target, body;
    bool verified = false;
  };
  // The key is added after the server has been constructed, which is early enough because no
  // client can have the address before the constructor returns.
  explicit FakeRemote(const TestServerKey& client) : server_([this](http::Request& r) { return Handle(r); }) {
    keys_->Add(client);
  }
  // The answer to a path (without query): status and body.
  void Answer(const std::string& path, int status, std::string body) {
    std::lock_guard<std::mutex> g(mu_);
    // A second call for the same path replaces the earlier answer, and the answer stays in place
    // for any number of requests.
    answers_[path] = {status, std::move(body)};
  }
  // Returns a copy made under the lock, so a test can go through the list while the server is
  // still able to append to it.
  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }
  std::shared_ptr<http::Client> Transport() {
    http::ClientOptions opts;
    std::string addr = server_.address();
    // The dialer ignores the address it is asked for and connects to the test server, so a name
    // such as remote.example needs no lookup. The address is captured by value, so the lambda
    // holds no reference to this object.
    opts.dialers["matrix"] = [addr](korvalin::Context ctx, const std::string&) { return http::DialTCP(ctx, addr); };
    return std::make_shared<http::Client>(std::move(opts));
  }
  static constexpr const char* kName = "remote.example";

 private:
  http::Response Handle(http::Request& r) {
    // Verification runs before the lock is taken, so mu_ guards only the two containers. kName is
    // the destination the request must have been signed for.
    auto check = VerifyHTTPRequest(r, std::chrono::system_clock::now(), kName, *ring_);
    std::lock_guard<std::mutex> g(mu_);
    // The request is recorded before an answer is looked up, so one that ends in the default 404
    // still counts in Requests(). The fallback test relies on this to see its v2 attempts.
    seen_.push_back({r.method, r.target, r.body, check.FederationRequest.has_value()});
    http::Response res;
    auto it = answers_.find(r.path);
    // A path without an answer gets 404, which makes a wrong path show up as a failed call and
    // also plays a server that lacks an endpoint.
    if (it == answers_.end()) {
      res.status = 404;
      res.body = R"({"errcode":"M_UNRECOGNIZED","error":"Unrecognized request"})";
    } else {
      res.status = it->second.first;
      res.body = it->second.second;
    }
    res.headers.Set("Content-Type", "application/json");
    return res;
  }

  std::shared_ptr<testing::StaticKeyDatabase> keys_ = std::make_shared<testing::StaticKeyDatabase>();
  // Built from keys_, so it has to be declared after it. Both point to the same database, which is
  // how a key added later in the constructor reaches the ring.
  std::shared_ptr<KeyRing> ring_ = testing::NewTestKeyRing(keys_);
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<Seen> seen_;
  // Declared last so that it is constructed after, and destroyed before, the members that Handle
  // uses. Moved further up, a request could meet members that are already gone.
  http::testing::TestServer server_;
};

// The member order matters: remote needs the key in me, and fed needs both the key and the
// remote's transport. Destruction runs the other way, so the client goes before the server it
// talks to.
struct Fixture {
  TestServerKey me{"me.example"};
  FakeRemote remote{me};
  FederationClient fed{me.Name, me.ID, me.Pair.private_key, remote.Transport()};
  testing::TestRoom room = testing::BuildTestRoom(me, 2);
  // v1 invites are for rooms of versions 1 and 2, whose events carry their ID.
  Event v1Invite = testing::BuildTestEvent(me, "!room:me.example", "@s:me.example", "m.room.member",
                                           "@t:remote.example", json::object{{"membership", "invite"}}, {}, {}, 1, "1");
  // Differs from v1Invite only in its state key, @o instead of @t. It is therefore a well-formed
  // invite for the same room but another event, which the swapped answer test needs.
  Event v1Other = testing::BuildTestEvent(me, "!room:me.example", "@s:me.example", "m.room.member", "@o:remote.example",
                                          json::object{{"membership", "invite"}}, {}, {}, 1, "1");
  korvalin::Context ctx = korvalin::Context::Background();
};

// Brings JSON to one form so that key order and spacing do not matter in comparisons. Text that
// does not parse comes back with a prefix, so it shows up in the failure output instead of ending
// the test.
std::string Canonical(const std::string& text) { return CanonicalJSONLax(text).value_or("not JSON: " + text); }

// Every call: the request it makes (method, target, body) and that it
// reads the answer.
TEST(FederationClientTest, EveryCallsRequest) {
  // This fixture supplies the events and the expected paths and answers. The calls themselves run
  // on a new fixture for each case, which the lambdas receive as a parameter that is also named f.
  Fixture f;
  const Event& ev = f.room.Events.back();
  const std::string evJSON = ev.JSON();
  // The escaped form of !room:me.example, with %21 for the exclamation mark and %3A for the colon.
  // It is written out by hand, so the expected value does not depend on PathEscape.
  const std::string roomPath = "%21room%3Ame.example";
  const std::string evPath = http::PathEscape(ev.EventID());
  const std::string stateAnswer = R"({"pdus":[)" + f.room.Events[0].JSON() + R"(],"auth_chain":[]})";
  // One row of the table: the request expected on the wire, the body the remote sends back, and
  // the call that should cause the one and read the other. An empty query means that the target
  // has no question mark.
  struct Case {
    std::string name;
    std::string method, path, query, body;  // body as canonical JSON, "" for none
    std::string answer;
    // Returns the call's error to the loop, which reports it. The lambdas check values with EXPECT
    // macros, since ASSERT macros work only in functions that return void.
    std::function<Error(Fixture&)> call;
  } cases[] = {
      {"SendTransaction", "PUT", "/_matrix/federation/v1/send/t/1", "",
       R"({"destination":"remote.example","origin":"me.example","origin_server_ts":5,"pdus":[],"transaction_id":"t/1"})",
       R"({"pdus":{"$a":{},"$b":{"error":"bad"}}})",
       [](Fixture& f) -> Error {
         // The transaction ID is expected in the path as it stands, with the slash of t/1
         // unescaped, whereas the room and event IDs of later cases are escaped.
         Transaction t{"t/1", "me.example", FakeRemote::kName, 5, {}, {}, {}};
         KV_ASSIGN_OR_RETURN(RespSend res, f.fed.SendTransaction(f.ctx, t));
         // A failure of a single event is data in the result and does not fail the call. An entry
         // without an error, such as $a, reads as an empty string.
         EXPECT_EQ(res.PDUs.at("$b").Error, "bad");
         EXPECT_EQ(res.PDUs.at("$a").Error, "");
         return Error();
       }},
      {"GetEvent", "GET", "/_matrix/federation/v1/event/" + evPath, "", "",
       R"({"origin":"remote.example","origin_server_ts":1,"pdus":[)" + evJSON + "]}",
       [&](Fixture& f) -> Error {
         KV_ASSIGN_OR_RETURN(Transaction t, f.fed.GetEvent(f.ctx, FakeRemote::kName, ev.EventID()));
         EXPECT_EQ(t.PDUs.size(), 1u);
         return Error();
       }},
      {"LookupMissingEvents", "POST", "/_matrix/federation/v1/get_missing_events/" + roomPath, "",
       R"({"earliest_events":["$e"],"latest_events":["$l"],"limit":10,"min_depth":0})",
       R"({"events":[)" + evJSON + "]}",
       [&](Fixture& f) -> Error {
         // The fields are positional: limit 10, minimum depth 0, earliest events, latest events.
         // The version 6 after them appears nowhere in the expected request.
         KV_ASSIGN_OR_RETURN(RespMissingEvents res,
                             f.fed.LookupMissingEvents(f.ctx, FakeRemote::kName, f.room.RoomID,
                                                       MissingEvents{10, 0, {"$e"}, {"$l"}}, "6"));
         EXPECT_EQ(res.Events.at(0).EventID(), ev.EventID());
         return Error();
       }},
      {"LookupState", "GET", "/_matrix/federation/v1/state/" + roomPath, "event_id=%24x%2By", "", stateAnswer,
       [](Fixture& f) -> Error {
         // The plus sign must travel as %2B, because a bare plus in a query string is commonly
         // read as a space and would name another event.
         KV_ASSIGN_OR_RETURN(RespState res, f.fed.LookupState(f.ctx, FakeRemote::kName, f.room.RoomID, "$x+y", "6"));
         EXPECT_EQ(res.StateEvents.size(), 1u);
         return Error();
       }},
      {"LookupStateIDs", "GET", "/_matrix/federation/v1/state_ids/" + roomPath, "event_id=%24x", "",
       R"({"pdu_ids":["$1"],"auth_chain_ids":["$2","$3"]})",
       [](Fixture& f) -> Error {
         KV_ASSIGN_OR_RETURN(RespStateIDs res, f.fed.LookupStateIDs(f.ctx, FakeRemote::kName, f.room.RoomID, "$x"));
         EXPECT_EQ(res.AuthEventIDs, (std::vector<std::string>{"$2", "$3"}));
         return Error();
       }},
      {"MakeJoin", "GET", "/_matrix/federation/v1/make_join/" + roomPath + "/%40u%3Ame.example", "ver=5&ver=6", "",
       R"({"room_version":"6","event":{"type":"m.room.member","state_key":"@u:me.example","sender":"@u:me.example","room_id":"!room:me.example","content":{"membership":"join"},"prev_events":["$p"],"auth_events":["$a"],"depth":3}})",
       [](Fixture& f) -> Error {
         // The list of supported versions becomes one ver parameter for each entry, in the given
         // order: ver=5&ver=6. The remote's choice among them comes back as RoomVersion.
         KV_ASSIGN_OR_RETURN(RespMakeJoin res,
                             f.fed.MakeJoin(f.ctx, FakeRemote::kName, f.room.RoomID, "@u:me.example", {"5", "6"}));
         EXPECT_EQ(res.RoomVersion.str(), "6");
         EXPECT_EQ(res.JoinEvent.Depth, 3);
         return Error();
       }},
      {"MakeLeave", "GET", "/_matrix/federation/v1/make_leave/" + roomPath + "/%40u%3Ame.example", "", "",
       R"({"event":{"type":"m.room.member","state_key":"@u:me.example","sender":"@u:me.example","room_id":"!room:me.example","content":{"membership":"leave"}}})",
       [](Fixture& f) -> Error {
         KV_ASSIGN_OR_RETURN(RespMakeLeave res,
                             f.fed.MakeLeave(f.ctx, FakeRemote::kName, f.room.RoomID, "@u:me.example"));
         // The answer has no room_version, and that must give an empty version, not an error.
         EXPECT_EQ(res.RoomVersion.str(), "");
         return Error();
       }},
      {"SendJoin (v2)", "PUT", "/_matrix/federation/v2/send_join/" + roomPath + "/" + evPath, "", evJSON,
       R"({"origin":"remote.example","state":[)" + f.room.Events[0].JSON() + R"(],"auth_chain":[]})",
       [&](Fixture& f) -> Error {
         KV_ASSIGN_OR_RETURN(RespSendJoin res, f.fed.SendJoin(f.ctx, FakeRemote::kName, ev, "6"));
         EXPECT_EQ(res.Origin, "remote.example");
         EXPECT_EQ(res.StateEvents.size(), 1u);
         // The answer names no version, so this 6 can only come from the argument of the call.
         EXPECT_EQ(res.RoomVersion.str(), "6");
         return Error();
       }},
      {"SendLeave (v2)", "PUT", "/_matrix/federation/v2/send_leave/" + roomPath + "/" + evPath, "", evJSON, "{}",
       [&](Fixture& f) { return f.fed.SendLeave(f.ctx, FakeRemote::kName, ev); }},
      {"SendInvite", "PUT", "/_matrix/federation/v1/invite/" + roomPath + "/" + http::PathEscape(f.v1Invite.EventID()),
       "", f.v1Invite.JSON(), "[200,{\"event\":" + f.v1Invite.JSON() + "}]",
       [inv = f.v1Invite](Fixture& f) -> Error {
         // The v1 answer is an array of a status and an object, and the client has to take the
         // event out of it. The invite sent is the outer fixture's copy, because the expected path
         // was built from that event's ID.
         KV_ASSIGN_OR_RETURN(Event got, f.fed.SendInvite(f.ctx, FakeRemote::kName, inv));
         EXPECT_EQ(got.EventID(), inv.EventID());
         EXPECT_EQ(got.Version().str(), "1");
         return Error();
       }},
      {"SendInviteV2", "PUT", "/_matrix/federation/v2/invite/" + roomPath + "/" + evPath, "",
       R"({"event":)" + evJSON + R"(,"invite_room_state":[],"room_version":"6"})", "{\"event\":" + evJSON + "}",
       [&](Fixture& f) -> Error {
         // The version given to HeaderedEvent ends up as room_version in the body, and the empty
         // state list is sent as an empty array instead of being left out.
         KV_ASSIGN_OR_RETURN(InviteV2Request req, NewInviteV2Request(HeaderedEvent(ev, "6"), {}));
         KV_ASSIGN_OR_RETURN(RespInviteV2 got, f.fed.SendInviteV2(f.ctx, FakeRemote::kName, req));
         EXPECT_EQ(got.Event.EventID(), ev.EventID());
         return Error();
       }},
      {"ExchangeThirdPartyInvite", "PUT", "/_matrix/federation/v1/exchange_third_party_invite/" + roomPath, "",
       R"({"auth_events":null,"content":{"membership":"invite"},"depth":0,"prev_events":null,"room_id":"!room:me.example","sender":"@s:me.example","state_key":"@t:remote.example","type":"m.room.member"})",
       "{}",
       [](Fixture& f) {
         // Only some fields are filled in. The expected body shows what becomes of the rest: the
         // unset event lists are sent as null and the depth as 0.
         EventBuilder b;
         b.RoomID = "!room:me.example";
         b.Sender = "@s:me.example";
         b.Type = "m.room.member";
         b.StateKey = "@t:remote.example";
         b.Content = R"({"membership":"invite"})";
         return f.fed.ExchangeThirdPartyInvite(f.ctx, FakeRemote::kName, b);
       }},
      {"Peek", "PUT", "/_matrix/federation/v1/peek/" + roomPath + "/p1", "ver=6", "{}",
       R"({"renewal_interval":3600000,"room_version":"6","state":[],"auth_chain":[],"latest_event":)" + evJSON + "}",
       [&](Fixture& f) -> Error {
         // The version goes into the query, while the body is still an empty JSON object, which
         // differs from sending no body at all.
         KV_ASSIGN_OR_RETURN(RespPeek res, f.fed.Peek(f.ctx, FakeRemote::kName, f.room.RoomID, "p1", {"6"}));
         EXPECT_EQ(res.RenewalInterval, 3600000);
         EXPECT_EQ(res.LatestEvent.EventID(), ev.EventID());
         return Error();
       }},
      {"LookupRoomAlias", "GET", "/_matrix/federation/v1/query/directory", "room_alias=%23a%3Aremote.example", "",
       R"({"room_id":"!r:remote.example","servers":["remote.example"]})",
       [](Fixture& f) -> Error {
         KV_ASSIGN_OR_RETURN(RespDirectory res, f.fed.LookupRoomAlias(f.ctx, FakeRemote::kName, "#a:remote.example"));
         EXPECT_EQ(res.RoomID, "!r:remote.example");
         return Error();
       }},
      {"LookupProfile with a field", "GET", "/_matrix/federation/v1/query/profile",
       "user_id=%40u%3Aremote.example&field=displayname", "", R"({"displayname":"U"})",
       [](Fixture& f) -> Error {
         KV_ASSIGN_OR_RETURN(RespProfile res,
                             f.fed.LookupProfile(f.ctx, FakeRemote::kName, "@u:remote.example", "displayname"));
         EXPECT_EQ(res.DisplayName, "U");
         return Error();
       }},
      {"GetPublicRooms", "GET", "/_matrix/federation/v1/publicRooms",
       "limit=10&since=tok&include_all_networks=true&third_party_instance_id=irc", "",
       R"({"chunk":[{"room_id":"!r:x","num_joined_members":3,"world_readable":false,"guest_can_join":true}],"next_batch":"n"})",
       [](Fixture& f) -> Error {
         // The arguments map in order to limit, since, include_all_networks and
         // third_party_instance_id.
         KV_ASSIGN_OR_RETURN(RespPublicRooms res,
                             f.fed.GetPublicRooms(f.ctx, FakeRemote::kName, 10, "tok", true, "irc"));
         EXPECT_EQ(res.Chunk.at(0).JoinedMembersCount, 3);
         EXPECT_EQ(res.NextBatch, "n");
         return Error();
       }},
      {"Backfill", "GET", "/_matrix/federation/v1/backfill/" + roomPath, "limit=100&v=%24a&v=%24b", "",
       R"({"origin":"remote.example","origin_server_ts":1,"pdus":[]})",
       [](Fixture& f) {
         // Passes on only whether the call succeeded. What the case really checks is the query,
         // where each event ID gets its own v parameter.
         return f.fed.Backfill(f.ctx, FakeRemote::kName, f.room.RoomID, 100, {"$a", "$b"}).error();
       }},
      {"GetUserDevices", "GET", "/_matrix/federation/v1/user/devices/%40u%3Aremote.example", "", "",
       R"({"user_id":"@u:remote.example","stream_id":5,"devices":[{"device_id":"D","keys":{"user_id":"@u:remote.example","device_id":"D","algorithms":["a"],"keys":{"ed25519:D":"k"},"signatures":{}}}]})",
       [](Fixture& f) -> Error {
         KV_ASSIGN_OR_RETURN(RespUserDevices res, f.fed.GetUserDevices(f.ctx, FakeRemote::kName, "@u:remote.example"));
         EXPECT_EQ(res.StreamID, 5);
         EXPECT_EQ(res.Devices.at(0).Keys.Keys.at("ed25519:D"), "k");
         return Error();
       }},
      {"QueryKeys", "POST", "/_matrix/federation/v1/user/keys/query", "",
       R"({"device_keys":{"@u:remote.example":["D"]}})",
       R"({"device_keys":{"@u:remote.example":{"D":{"user_id":"@u:remote.example","device_id":"D","algorithms":[],"keys":{},"signatures":{},"unsigned":{"device_display_name":"phone"}}}}})",
       [](Fixture& f) -> Error {
         KV_ASSIGN_OR_RETURN(RespQueryKeys res,
                             f.fed.QueryKeys(f.ctx, FakeRemote::kName, {{"@u:remote.example", {"D"}}}));
         EXPECT_TRUE(res.DeviceKeys.at("@u:remote.example").at("D").Unsigned.has_value());
         return Error();
       }},
      {"ClaimKeys", "POST", "/_matrix/federation/v1/user/keys/claim", "",
       R"({"one_time_keys":{"@u:remote.example":{"D":"signed_curve25519"}}})",
       R"({"one_time_keys":{"@u:remote.example":{"D":{"signed_curve25519:AAAA":{"key":"k"}}}}})",
       [](Fixture& f) -> Error {
         KV_ASSIGN_OR_RETURN(RespClaimKeys res, f.fed.ClaimKeys(f.ctx, FakeRemote::kName,
                                                                {{"@u:remote.example", {{"D", "signed_curve25519"}}}}));
         // The value of a claimed key is kept as JSON text and not broken down into fields, hence
         // the comparison with a string.
         EXPECT_EQ(res.OneTimeKeys.at("@u:remote.example").at("D").at("signed_curve25519:AAAA"), R"({"key":"k"})");
         return Error();
       }},
      {"MSC2836EventRelationships", "POST", "/_matrix/federation/unstable/event_relationships", "",
       R"({"auto_join":false,"batch":"","depth_first":false,"direction":"down","event_id":"$e","include_children":true,"include_parent":false,"limit":5,"max_breadth":0,"max_depth":0,"recent_first":true})",
       R"({"events":[)" + evJSON + R"(],"next_batch":"","limited":false,"auth_chain":[]})",
       [](Fixture& f) -> Error {
         // Fields left alone here still appear in the expected body with their defaults, such as
         // max_depth 0 and an empty batch.
         MSC2836EventRelationshipsRequest r;
         r.EventID = "$e";
         r.Limit = 5;
         r.IncludeChildren = true;
         r.RecentFirst = true;
         r.Direction = "down";
         KV_ASSIGN_OR_RETURN(auto res, f.fed.MSC2836EventRelationships(f.ctx, FakeRemote::kName, r, "6"));
         EXPECT_EQ(res.Events.size(), 1u);
         return Error();
       }},
      {"MSC2946Spaces", "POST", "/_matrix/federation/unstable/org.matrix.msc2946/spaces/" + roomPath, "",
       R"({"batch":"","limit":10})",
       R"({"rooms":[{"room_id":"!r:x","num_joined_members":1,"world_readable":false,"guest_can_join":false,"num_refs":2,"room_type":"m.space"}],"events":[],"next_batch":""})",
       [](Fixture& f) -> Error {
         MSC2946SpacesRequest r;
         r.Limit = 10;
         KV_ASSIGN_OR_RETURN(auto res, f.fed.MSC2946Spaces(f.ctx, FakeRemote::kName, f.room.RoomID, r));
         EXPECT_EQ(res.Rooms.at(0).NumRefs, 2);
         EXPECT_EQ(res.Rooms.at(0).RoomType, "m.space");
         return Error();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new remote for each case starts with an empty record, so the count below covers this call
    // alone.
    Fixture fx;
    fx.remote.Answer(c.path, 200, c.answer);
    Error err = c.call(fx);
    EXPECT_FALSE(err) << err.Message();
    auto seen = fx.remote.Requests();
    // Exactly one request also shows that the call made no retry or fallback. It has to be an
    // ASSERT, because the lines below index seen[0]; a mismatch ends the whole test and skips the
    // remaining cases.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    // Compared as plain text, so the escaping and the order of the query parameters are both fixed
    // by the table.
    EXPECT_EQ(seen[0].target, c.path + (c.query.empty() ? "" : "?" + c.query));
    // Empty bodies bypass Canonical on both sides. No body therefore stays distinct from a body of
    // {}, which canonicalizes to {}.
    EXPECT_EQ(seen[0].body.empty() ? "" : Canonical(seen[0].body), c.body.empty() ? "" : Canonical(c.body));
    EXPECT_TRUE(seen[0].verified) << "the remote could not verify the request";
  }
}

// Answers are set for the v1 paths only, so each v2 attempt meets the remote's default 404 and the
// client has to try again under v1.
TEST(FederationClientTest, SendJoinAndLeaveFallBackToV1On404) {
  Fixture f;
  const Event& ev = f.room.Events.back();
  const std::string path = "/" + http::PathEscape(f.room.RoomID) + "/" + http::PathEscape(ev.EventID());
  // The v1 answer wraps the object in an array after a status. The single auth event in it,
  // checked below, shows that the fallback read this form.
  f.remote.Answer("/_matrix/federation/v1/send_join" + path, 200,
                  R"([200,{"origin":"remote.example","state":[],"auth_chain":[)" + f.room.Events[0].JSON() + "]}]");
  f.remote.Answer("/_matrix/federation/v1/send_leave" + path, 200, "[200,{}]");
  auto join = f.fed.SendJoin(f.ctx, FakeRemote::kName, ev, "6");
  ASSERT_TRUE(join.ok()) << join.error().Message();
  EXPECT_EQ(join->AuthEvents.size(), 1u);
  EXPECT_FALSE(f.fed.SendLeave(f.ctx, FakeRemote::kName, ev));
  auto seen = f.remote.Requests();
  // Two calls with two requests each, v2 before v1 every time.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/_matrix/federation/v2/send_join" + path);
  EXPECT_EQ(seen[1].target, "/_matrix/federation/v1/send_join" + path);
  EXPECT_EQ(seen[2].target, "/_matrix/federation/v2/send_leave" + path);
  EXPECT_EQ(seen[3].target, "/_matrix/federation/v1/send_leave" + path);

  // Another failure of v2 is the answer.
  Fixture g;
  // The path still fits, because the same event of the first fixture is sent through the second
  // one.
  g.remote.Answer("/_matrix/federation/v2/send_join" + path, 403, R"({"errcode":"M_FORBIDDEN","error":"no"})");
  auto refused = g.fed.SendJoin(g.ctx, FakeRemote::kName, ev, "6");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(korvalin::lindquay::FindHTTPError(refused.error())->Code, 403);
  // A single request shows that a 403 did not lead to a v1 attempt.
  EXPECT_EQ(g.remote.Requests().size(), 1u);
}

TEST(FederationClientTest, FailuresAndTheirKinds) {
  Fixture f;
  // A non-2xx answer is the HTTPError itself, its body kept raw.
  f.remote.Answer("/_matrix/federation/v1/query/directory", 404, R"({"errcode":"M_NOT_FOUND","error":"no alias"})");
  auto res = f.fed.LookupRoomAlias(f.ctx, FakeRemote::kName, "#x:remote.example");
  ASSERT_FALSE(res.ok());
  // Casts the error's own info instead of searching with FindHTTPError, so the check fails if the
  // client wraps the HTTP error in another one.
  const auto* direct =
      dynamic_cast<const korvalin::lindquay::RecordError<korvalin::lindquay::HTTPError>*>(res.error().Info());
  ASSERT_NE(direct, nullptr) << res.error().Message();
  EXPECT_EQ(direct->record.Code, 404);
  EXPECT_EQ(direct->record.Contents, R"({"errcode":"M_NOT_FOUND","error":"no alias"})");
  // The message is taken from the error field of the JSON body, while Contents above keeps the
  // body unchanged.
  EXPECT_EQ(direct->record.Message, "no alias");

  // An answer that is not JSON, or not the record, is a plain error.
  f.remote.Answer("/_matrix/federation/v1/query/profile", 200, "<html>");
  auto bad = f.fed.LookupProfile(f.ctx, FakeRemote::kName, "@u:remote.example", "");
  ASSERT_FALSE(bad.ok());
  // The status was 200, so the failure to read the body must not look like an HTTP failure to
  // callers who branch on the status.
  EXPECT_EQ(korvalin::lindquay::FindHTTPError(bad.error()), nullptr);

  // An invite answer that is another event is the server's failure.
  f.remote.Answer(
      "/_matrix/federation/v1/invite/" + http::PathEscape(f.room.RoomID) + "/" + http::PathEscape(f.v1Invite.EventID()),
      200, "[200,{\"event\":" + f.v1Other.JSON() + "}]");
  // The answer parses and belongs to the same room, so the checked message has to come from
  // comparing the returned event with the one sent.
  auto swapped = f.fed.SendInvite(f.ctx, FakeRemote::kName, f.v1Invite);
  ASSERT_FALSE(swapped.ok());
  EXPECT_NE(swapped.error().Message().find("the invite answer holds event"), std::string::npos);

  // One event of the answer that does not parse fails the call.
  f.remote.Answer("/_matrix/federation/v1/get_missing_events/" + http::PathEscape(f.room.RoomID), 200,
                  R"({"events":[{"type":1}]})");
  EXPECT_FALSE(f.fed.LookupMissingEvents(f.ctx, FakeRemote::kName, f.room.RoomID, {}, "6").ok());

  // A transport failure: the node cannot be dialled.
  http::ClientOptions opts;
  // Fails each dial at once, so no request leaves the client and no HTTP status exists.
  opts.dialers["matrix"] = [](korvalin::Context,
                              const std::string&) -> korvalin::Result<std::unique_ptr<http::Stream>> {
    return korvalin::NewError("no route to node");
  };
  FederationClient unreachable(f.me.Name, f.me.ID, f.me.Pair.private_key, std::make_shared<http::Client>(opts));
  auto down = unreachable.GetEvent(f.ctx, FakeRemote::kName, "$e");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(korvalin::lindquay::FindHTTPError(down.error()), nullptr);
  // The dialer's own text has to survive whatever the client adds to the error.
  EXPECT_NE(down.error().Message().find("no route to node"), std::string::npos);
}

// A server that takes every request and answers none until the client
// has gone, or after a delay when one is set.
class SilentServer {
 public:
  // The default delay is zero, which Handle takes to mean that it should hold the request until
  // its context ends.
  explicit SilentServer(std::chrono::milliseconds answerAfter = {})
      : answerAfter_(answerAfter), server_([this](http::Request& r) { return Handle(r); }) {}
  std::shared_ptr<http::Client> Transport() {
    http::ClientOptions opts;
    std::string addr = server_.address();
    opts.dialers["matrix"] = [addr](korvalin::Context ctx, const std::string&) { return http::DialTCP(ctx, addr); };
    return std::make_shared<http::Client>(std::move(opts));
  }
  // Waits until the client has closed the stream of a request.
  bool WaitForClosed() {
    std::unique_lock<std::mutex> lock(mu_);
    // The limit of 30 seconds turns a stream that is never closed into a false result instead of a
    // test that hangs. The predicate also covers a close that happened before this call.
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return closed_ > 0; });
  }

 private:
  http::Response Handle(http::Request& r) {
    http::Response res;
    res.status = 200;
    res.headers.Set("Content-Type", "application/json");
    res.body = R"({"origin":"remote.example","pdus":[]})";
    std::unique_lock<std::mutex> lock(mu_);
    if (answerAfter_ > std::chrono::milliseconds::zero()) {
      // The predicate is false every time, so a wake-up cannot cut the wait short; it lasts for
      // the delay unless the request's context ends first. This branch leaves closed_ alone.
      r.ctx.WaitFor(lock, cv_, answerAfter_, [] { return false; });
      return res;
    }
    // Waiting releases mu_, which lets WaitForClosed take the lock in the meantime. With a
    // predicate that stays false, only the end of the request's context gets past this line.
    r.ctx.Wait(lock, cv_, [] { return false; });
    // Changed under the lock and then announced, so WaitForClosed cannot miss it between its check
    // and its sleep.
    ++closed_;
    cv_.notify_all();
    return res;
  }

  const std::chrono::milliseconds answerAfter_;
  std::mutex mu_;
  std::condition_variable cv_;
  int closed_ = 0;
  // Last again, so that the mutex, the condition variable and the counter exist for as long as
  // Handle can run.
  http::testing::TestServer server_;
};

TEST(FederationClientTest, ARequestWithoutADeadlineEndsAfterTheClientsTimeout) {
  TestServerKey me{"me.example"};
  korvalin::Context background = korvalin::Context::Background();
  {
    SilentServer silent;
    FederationClient fed{me.Name, me.ID, me.Pair.private_key, silent.Transport()};
    // The context passed below has no deadline, so these 100 ms are the only limit on the call;
    // the server would otherwise hold it open.
    fed.SetRequestTimeout(std::chrono::milliseconds(100));
    auto res = fed.GetEvent(background, FakeRemote::kName, "$e");
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(korvalin::Is(res.error(), korvalin::ErrDeadlineExceeded)) << res.error().Message();
    // The stream went with the request.
    EXPECT_TRUE(silent.WaitForClosed());
  }
  // A caller's own deadline stands, even beyond the client's time-out.
  SilentServer slow(std::chrono::milliseconds(300));
  FederationClient fed{me.Name, me.ID, me.Pair.private_key, slow.Transport()};
  // The answer comes after 300 ms, between this time-out of 100 ms and the caller's 30 seconds.
  // Success is possible only if the caller's deadline replaces the client's, since the shorter of
  // the two would end the call too early.
  fed.SetRequestTimeout(std::chrono::milliseconds(100));
  auto [ctx, cancel] = korvalin::WithTimeout(background, std::chrono::seconds(30));
  auto res = fed.GetEvent(ctx, FakeRemote::kName, "$e");
  cancel();
  EXPECT_TRUE(res.ok()) << res.error().Message();
}

TEST(ClientTest, KeysAndMedia) {
  Fixture f;
  // The remote's own key, separate from the one in the fixture. The document below publishes its
  // public half and is signed with its private half.
  TestServerKey remoteKey{FakeRemote::kName};
  std::string doc = R"({"server_name":"remote.example","valid_until_ts":99,"verify_keys":{")" + remoteKey.ID +
                    R"(":{"key":")" + Base64Bytes{remoteKey.Pair.public_key}.Encode() + R"("}}})";
  std::string signedDoc = *SignJSON(remoteKey.Name, remoteKey.ID, remoteKey.Pair.private_key, doc);
  f.remote.Answer("/_matrix/key/v2/server", 200, signedDoc);
  f.remote.Answer("/_matrix/key/v2/query", 200, R"({"server_keys":[)" + signedDoc + "]}");
  f.remote.Answer("/_matrix/media/v1/download/remote.example/abc", 404, "nope");

  Client& plain = f.fed.PlainClient();
  auto keys = plain.GetServerKeys(f.ctx, FakeRemote::kName);
  ASSERT_TRUE(keys.ok()) << keys.error().Message();
  // The signed text is parsed and encoded again, so its original spacing does not affect the
  // comparison.
  EXPECT_EQ(keys->ToJSON(), EncodeJSON(json::parse(signedDoc)));
  // A document of another server, asked of this one, is refused.
  EXPECT_FALSE(plain.GetServerKeys(f.ctx, "other.example").ok());

  // Asks for one key of one server. The 42 is the time until which the key must be valid, and it
  // appears as minimum_valid_until_ts in the body checked below.
  auto looked = plain.LookupServerKeys(f.ctx, FakeRemote::kName, {{{"remote.example", remoteKey.ID}, 42}});
  ASSERT_TRUE(looked.ok()) << looked.error().Message();
  ASSERT_EQ(looked->size(), 1u);

  auto media = plain.CreateMediaDownloadRequest(f.ctx, FakeRemote::kName, "abc");
  ASSERT_TRUE(media.ok());
  // For a download, a status of 404 is handed to the caller as a normal response with its body,
  // whereas the federation calls turn it into an error.
  EXPECT_EQ(media->status, 404);
  ASSERT_TRUE(media->body_stream);
  std::string body;
  char piece[16];
  for (;;) {
    auto n = media->body_stream->Read(piece, sizeof piece);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    // A read of zero bytes marks the end of the stream. A read may return less than the buffer
    // holds, so only the n bytes received are appended.
    if (*n == 0) break;
    body.append(piece, *n);
  }
  EXPECT_EQ(body, "nope");

  auto seen = f.remote.Requests();
  // The refused lookup for other.example reached this same remote too, because the dialer ignores
  // names. It is seen[1], which is why the checks go from index 0 to 2.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/_matrix/key/v2/server");
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[2].target, "/_matrix/key/v2/query");
  EXPECT_EQ(Canonical(seen[2].body),
            R"({"server_keys":{"remote.example":{")" + remoteKey.ID + R"(":{"minimum_valid_until_ts":42}}}})");
  EXPECT_FALSE(seen[2].verified);  // unsigned
  // The answer was set for the path without the query, so allow_remote=false does not stop it from
  // being found.
  EXPECT_EQ(seen[3].target, "/_matrix/media/v1/download/remote.example/abc?allow_remote=false");
}

}  // namespace
}  // namespace hollowmere
