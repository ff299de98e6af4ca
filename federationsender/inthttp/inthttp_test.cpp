/*
 * Tests that calls made through the HTTP client reach the federation sender's implementation whole
 * and that answers and failures come back unchanged. A fake implementation stands behind the
 * routes: it serves the record operations from a script, and for federation calls it notes the
 * arguments and returns a fixed answer or a fixed failure. Two case tables, one for each kind of
 * call, drive both the transport tests and the client tests. The latter use small servers with
 * canned replies to pin down paths, span names, empty replies and error texts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "federationsender/inthttp/client.h"
#include "federationsender/inthttp/routes.h"
#include "federationsender/inthttp/server.h"
#include "internal/httputil/internalapi_fixture_test.h"
#include "tests/testutil/events.h"

namespace hollowmere {
// The PopulateSample overloads sit in the namespaces of their types, where argument-dependent
// lookup finds them from an unqualified call. The values differ from the defaults, so that a field
// lost on the way shows up.
void PopulateSample(HeaderedEvent& ev) {
  korvalin::testing::EventSpec s;
  s.RoomID = "!r:a";
  s.Type = "m.room.member";
  s.Sender = "@alice:a";
  s.StateKey = "@bob:b";
  s.Content = boost::json::object{{"membership", "invite"}};
  ev = korvalin::testing::BuildEvent(s).Headered("6");
}
void PopulateSample(InviteV2StrippedState& s) { s = {R"({"name":"n"})", "", "m.room.name", "@alice:a"}; }
void PopulateSample(PublicKeyNotaryQueryCriteria& c) { c.MinimumValidUntilTS = 99; }
// Also the answer the fake gives for LookupServerKeys, by way of Populated.
void PopulateSample(ServerKeys& k) {
  k.ServerName = "b";
  k.VerifyKeys["ed25519:1"] = VerifyKey{Base64Bytes{std::string(32, 'k')}};
  k.ValidUntilTS = 1234;
}
}  // namespace hollowmere

namespace korvalin::lindquay {
// The code is set to 403 because a dropped Code would arrive as 0.
void PopulateSample(HTTPError& e) {
  e.Contents = R"({"errcode":"M_FORBIDDEN"})";
  e.Message = "refused";
  e.Code = 403;
}
}  // namespace korvalin::lindquay

namespace korvalin::federationsender::inthttp {
namespace {

using httputil::testing::Case;
using httputil::testing::OpCase;
using API = api::FederationSenderInternalAPI;
using ::testing::HasSubstr;
namespace bj = boost::json;

// The operations with records answer from the script; the federation calls
// record their arguments and answer their sample, or fail as a remote
// server would.
class FakeFederationSenderInternalAPI final : public API {
 public:
  httputil::testing::ScriptedOps ops;
  // Keyed by operation name and overwritten by each call, so it holds the arguments of the latest
  // one.
  std::map<std::string, bj::value> args;
  // Switches all the federation calls to failure at once; the scripted operations do not look at
  // it.
  bool remoteFails = false;

  Error PerformLeave(Context, const api::PerformLeaveRequest& req, api::PerformLeaveResponse& res) override {
    return ops.Serve("PerformLeave", req, res);
  }
  Error PerformInvite(Context, const api::PerformInviteRequest& req, api::PerformInviteResponse& res) override {
    return ops.Serve("PerformInvite", req, res);
  }
  Error PerformOutboundPeek(Context, const api::PerformOutboundPeekRequest& req,
                            api::PerformOutboundPeekResponse& res) override {
    return ops.Serve("PerformOutboundPeek", req, res);
  }
  Error PerformServersAlive(Context, const api::PerformServersAliveRequest& req,
                            api::PerformServersAliveResponse& res) override {
    return ops.Serve("PerformServersAlive", req, res);
  }
  Error QueryJoinedHostServerNamesInRoom(Context, const api::QueryJoinedHostServerNamesInRoomRequest& req,
                                         api::QueryJoinedHostServerNamesInRoomResponse& res) override {
    return ops.Serve("QueryJoinedHostServerNamesInRoom", req, res);
  }
  // Returns nothing, so the script's error is dropped and a failure can show only in what is
  // written to res.
  void PerformJoin(Context, const api::PerformJoinRequest& req, api::PerformJoinResponse& res) override {
    (void)ops.Serve("PerformJoin", req, res);
  }
  Error PerformDirectoryLookup(Context, const api::PerformDirectoryLookupRequest& req,
                               api::PerformDirectoryLookupResponse& res) override {
    return ops.Serve("PerformDirectoryLookup", req, res);
  }
  Error PerformBroadcastEDU(Context, const api::PerformBroadcastEDURequest& req,
                            api::PerformBroadcastEDUResponse& res) override {
    return ops.Serve("PerformBroadcastEDU", req, res);
  }
  Error QueryServerKeys(Context, const api::QueryServerKeysRequest& req, api::QueryServerKeysResponse& res) override {
    return ops.Serve("QueryServerKeys", req, res);
  }

  // Shared ending of the federation calls. The arguments are noted before the failure check, so
  // they are there even for a call that fails. The failure has a message, a delay and a true flag,
  // so losing any of the three would be noticed.
  template <class T>
  Result<T> Remote(const std::string& op, bj::value called, T answer) {
    args[op] = std::move(called);
    if (remoteFails) return MakeError<api::FederationClientError>("b is down", std::chrono::seconds(90), true);
    return answer;
  }
  Result<hollowmere::RespUserDevices> GetUserDevices(Context, const api::ServerName& s,
                                                     const std::string& userID) override {
    return Remote("GetUserDevices", bj::array{bj::value(s), bj::value(userID)},
                  hollowmere::RespUserDevices{userID, 3, {}});
  }
  Result<hollowmere::RespClaimKeys> ClaimKeys(
      Context, const api::ServerName& s, const std::map<std::string, std::map<std::string, std::string>>& k) override {
    hollowmere::RespClaimKeys r;
    // Nested by user, device and key ID, with the key given as raw JSON text.
    r.OneTimeKeys["@bob:b"]["DEV"]["signed_curve25519:A"] = R"({"key":"k"})";
    return Remote("ClaimKeys", bj::array{bj::value(s), eventutil::ToJSON(k)}, r);
  }
  Result<hollowmere::RespQueryKeys> QueryKeys(Context, const api::ServerName& s,
                                              const std::map<std::string, std::vector<std::string>>& k) override {
    return Remote("QueryKeys", bj::array{bj::value(s), eventutil::ToJSON(k)}, hollowmere::RespQueryKeys{});
  }
  // The origin of the answer is the server asked for, so the answer itself depends on an argument
  // that had to arrive.
  Result<hollowmere::Transaction> Backfill(Context, const api::ServerName& s, const std::string& roomID, int limit,
                                           const std::vector<std::string>& ids) override {
    hollowmere::Transaction t;
    t.Origin = s;
    t.OriginServerTS = 77;
    t.PDUs = {R"({"type":"m.room.message"})"};
    return Remote("Backfill", bj::array{bj::value(s), bj::value(roomID), limit, eventutil::ToJSON(ids)}, t);
  }
  // The event is built for the room version passed in. The client has to parse it with that same
  // version, which makes this call exercise the decoding order in lookupState.
  Result<hollowmere::RespState> LookupState(Context, const api::ServerName& s, const std::string& roomID,
                                            const std::string& eventID, const hollowmere::RoomVersion& v) override {
    korvalin::testing::EventSpec spec;
    spec.RoomID = roomID;
    spec.Type = "m.room.create";
    spec.Sender = "@bob:b";
    spec.StateKey = "";
    spec.Version = v;
    hollowmere::RespState r;
    r.StateEvents = {korvalin::testing::BuildEvent(spec)};
    return Remote("LookupState", bj::array{bj::value(s), bj::value(roomID), bj::value(eventID), bj::value(v.str())}, r);
  }
  Result<hollowmere::RespStateIDs> LookupStateIDs(Context, const api::ServerName& s, const std::string& roomID,
                                                  const std::string& eventID) override {
    return Remote("LookupStateIDs", bj::array{bj::value(s), bj::value(roomID), bj::value(eventID)},
                  hollowmere::RespStateIDs{{"$s:b"}, {"$a:b"}});
  }
  Result<hollowmere::Transaction> GetEvent(Context, const api::ServerName& s, const std::string& eventID) override {
    hollowmere::Transaction t;
    t.PDUs = {R"({"event_id":"$e:b"})"};
    return Remote("GetEvent", bj::array{bj::value(s), bj::value(eventID)}, t);
  }
  Result<std::vector<hollowmere::ServerKeys>> LookupServerKeys(Context, const api::ServerName& s,
                                                               const hollowmere::KeyLookupRequests& k) override {
    // The list has one entry, because an empty list is also what the client returns when the reply
    // has no keys at all.
    return Remote("LookupServerKeys", bj::array{bj::value(s), eventutil::ToJSON(k)},
                  std::vector<hollowmere::ServerKeys>{eventutil::testing::Populated<hollowmere::ServerKeys>()});
  }
  Result<hollowmere::MSC2836EventRelationshipsResponse> MSC2836EventRelationships(
      Context, const api::ServerName& s, const hollowmere::MSC2836EventRelationshipsRequest& r,
      const hollowmere::RoomVersion& v) override {
    // The envelope holds this answer by value, so a lost one would look like an empty success.
    // Setting NextBatch and Limited makes the difference visible.
    hollowmere::MSC2836EventRelationshipsResponse out;
    out.NextBatch = "nb";
    out.Limited = true;
    return Remote("MSC2836EventRelationships", bj::array{bj::value(s), r.ToJSON(), bj::value(v.str())}, out);
  }
  Result<hollowmere::MSC2946SpacesResponse> MSC2946Spaces(Context, const api::ServerName& s, const std::string& roomID,
                                                          const hollowmere::MSC2946SpacesRequest& r) override {
    hollowmere::MSC2946SpacesResponse out;
    // Set for the same reason: the spaces answer is held by value too.
    out.NextBatch = "nb";
    return Remote("MSC2946Spaces", bj::array{bj::value(s), bj::value(roomID), r.ToJSON()}, out);
  }
};

// The operations that have request and response records. Each name must match the one the fake
// hands to ops.Serve, and it is also the key into the route table in RoutesAndSpans.
std::vector<OpCase<API>> Cases() {
  return {
      Case<API>("PerformLeave", &API::PerformLeave),
      Case<API>("PerformInvite", &API::PerformInvite),
      Case<API>("PerformOutboundPeek", &API::PerformOutboundPeek),
      Case<API>("PerformServersAlive", &API::PerformServersAlive),
      Case<API>("QueryJoinedHostServerNamesInRoom", &API::QueryJoinedHostServerNamesInRoom),
      Case<API>("PerformJoin", &API::PerformJoin),
      Case<API>("PerformDirectoryLookup", &API::PerformDirectoryLookup),
      Case<API>("PerformBroadcastEDU", &API::PerformBroadcastEDU),
      Case<API>("QueryServerKeys", &API::QueryServerKeys),
  };
}

// A federation call, with its answer as JSON.
struct RemoteCase {
  // Must be spelled as in the fake's Remote call, since the recorded arguments are looked up by
  // it. An unknown name would give null on both sides of the comparison.
  std::string op;
  // Takes the API by reference, so the same case can run against the fake directly and against the
  // client.
  std::function<std::pair<Error, bj::value>(API&)> call;
};

// Turns answers of different types into JSON, so that one comparison fits all the cases. A failure
// gives its error and null.
template <class T>
std::pair<Error, bj::value> Outcome(Result<T> r) {
  if (!r.ok()) return {r.error(), nullptr};
  // These types are encoded by their own ToJSON; the rest go through the shared encoder. The
  // branch must be chosen at compile time, as each one has to compile only for its own types.
  if constexpr (std::is_same_v<T, hollowmere::RespState> || std::is_same_v<T, hollowmere::Transaction> ||
                std::is_same_v<T, hollowmere::MSC2836EventRelationshipsResponse>) {
    return {Error(), r->ToJSON()};
  } else {
    return {Error(), eventutil::ToJSON(*r)};
  }
}

// One case for each federation call. The lambdas capture by copy because they outlive the locals
// declared here.
std::vector<RemoteCase> RemoteCases() {
  Context ctx = Context::Background();
  // One request: key ed25519:1 of server b, with 1500 as its timestamp.
  hollowmere::KeyLookupRequests keys{{{"b", "ed25519:1"}, 1500}};
  hollowmere::MSC2836EventRelationshipsRequest rel;
  rel.EventID = "$root:b";
  rel.Limit = 5;
  hollowmere::MSC2946SpacesRequest spaces;
  spaces.Limit = 3;
  return {
      {"GetUserDevices", [=](API& a) { return Outcome(a.GetUserDevices(ctx, "b", "@bob:b")); }},
      {"ClaimKeys",
       [=](API& a) {
         return Outcome(a.ClaimKeys(ctx, "b", {{"@bob:b", {{"DEV", "signed_curve25519"}}}}));
       }},
      {"QueryKeys",
       [=](API& a) {
         return Outcome(a.QueryKeys(ctx, "b", {{"@bob:b", {"DEV"}}}));
       }},
      {"Backfill", [=](API& a) { return Outcome(a.Backfill(ctx, "b", "!r:b", 10, {"$x:b"})); }},
      {"LookupState",
       [=](API& a) { return Outcome(a.LookupState(ctx, "b", "!r:b", "$x:b", hollowmere::RoomVersion("6"))); }},
      {"LookupStateIDs", [=](API& a) { return Outcome(a.LookupStateIDs(ctx, "b", "!r:b", "$x:b")); }},
      {"GetEvent", [=](API& a) { return Outcome(a.GetEvent(ctx, "b", "$e:b")); }},
      {"LookupServerKeys", [=](API& a) { return Outcome(a.LookupServerKeys(ctx, "b", keys)); }},
      {"MSC2836EventRelationships",
       [=](API& a) { return Outcome(a.MSC2836EventRelationships(ctx, "b", rel, hollowmere::RoomVersion("6"))); }},
      {"MSC2946Spaces", [=](API& a) { return Outcome(a.MSC2946Spaces(ctx, "b", "!r:b", spaces)); }},
  };
}

// Supplies the two hooks the shared transport fixture needs: how to make a client and how to mount
// the routes on a router.
class FederationSenderInternalAPITest
    : public httputil::testing::InternalAPITransportTest<API, FakeFederationSenderInternalAPI> {
 protected:
  std::shared_ptr<API> NewClient(const std::string& connect, http::Client& httpClient) override {
    return NewFederationSenderClient(connect, httpClient);
  }
  void AddRoutes(http::Router& router, FakeFederationSenderInternalAPI& impl) override {
    // The qualification is needed. Inside this class a plain AddRoutes would name this very
    // method, which takes the same arguments, and it would call itself without end.
    inthttp::AddRoutes(router, impl);
  }
};

// Covers the record operations in both directions: first with every field filled in, then with
// failures.
TEST_P(FederationSenderInternalAPITest, EveryFieldOfEveryOperationArrives) {
  httputil::testing::ExpectEveryFieldArrives(Target(), impl_, Cases());
  httputil::testing::ExpectFailuresArrive(Target(), impl_, Cases());
}

TEST_P(FederationSenderInternalAPITest, FederationCallsCarryArgumentsAnswersAndRemoteFailures) {
  // The answers and arguments of the implementation itself.
  FakeFederationSenderInternalAPI direct;
  // Each case runs twice, once on a separate fake called directly and once through the target.
  // Equal answers and equal recorded arguments mean that nothing changed on the way.
  for (const auto& c : RemoteCases()) {
    SCOPED_TRACE(c.op);
    auto want = c.call(direct);
    // Makes sure the expected side is a real answer before anything is compared with it.
    ASSERT_FALSE(want.first);
    auto got = c.call(Target());
    ASSERT_FALSE(got.first) << got.first.Message();
    EXPECT_EQ(got.second, want.second);
    EXPECT_EQ(impl_.args[c.op], direct.args[c.op]);
  }
  // Set only after the first loop, which needs the same fake to succeed.
  impl_.remoteFails = true;
  for (const auto& c : RemoteCases()) {
    SCOPED_TRACE(c.op);
    auto [err, res] = c.call(Target());
    // The type has to survive the trip along with the text, since the delay and the flag are read
    // from it.
    const auto* fce = As<api::FederationClientError>(err);
    ASSERT_NE(fce, nullptr) << err.Message();
    // The 90 seconds from the fake print as 1m30s. The suffix appears once, which shows that the
    // envelope carried the bare message and the client added the rest.
    EXPECT_EQ(err.Message(), "b is down - (retry_after=1m30s, blacklisted=true)");
    EXPECT_EQ(fce->RetryAfter, std::chrono::seconds(90));
    EXPECT_TRUE(fce->Blacklisted);
  }
}

// Runs both tests above over each of the two transports, four runs in total.
INSTANTIATE_TEST_SUITE_P(Transports, FederationSenderInternalAPITest,
                         ::testing::Values(httputil::testing::Transport::kInProcess,
                                           httputil::testing::Transport::kHTTP),
                         httputil::testing::TransportName);

// Pins the path and the span name of each call. Both sides of the internal API must agree on the
// paths, so a change here is a change of the protocol between processes.
TEST(FederationSenderClientTest, RoutesAndSpans) {
  // Operation name to route and span name. The spelling is not uniform: performLeaveRequest ends
  // in Request while performServersAlive does not, so each entry is written out.
  const std::map<std::string, std::pair<std::string, std::string>> want = {
      {"PerformLeave", {"/federationsender/performLeaveRequest", "PerformLeaveRequest"}},
      {"PerformInvite", {"/federationsender/performInviteRequest", "PerformInviteRequest"}},
      {"PerformOutboundPeek", {"/federationsender/performOutboundPeekRequest", "PerformOutboundPeekRequest"}},
      {"PerformServersAlive", {"/federationsender/performServersAlive", "PerformServersAlive"}},
      {"QueryJoinedHostServerNamesInRoom",
       {"/federationsender/queryJoinedHostServerNamesInRoom", "QueryJoinedHostServerNamesInRoom"}},
      {"PerformJoin", {"/federationsender/performJoinRequest", "PerformJoinRequest"}},
      {"PerformDirectoryLookup", {"/federationsender/performDirectoryLookup", "PerformDirectoryLookup"}},
      {"PerformBroadcastEDU", {"/federationsender/performBroadcastEDU", "PerformBroadcastEDU"}},
      {"QueryServerKeys", {"/federationsender/queryServerKeys", "QueryServerKeys"}},
      {"GetUserDevices", {"/federationsender/client/getUserDevices", "GetUserDevices"}},
      {"ClaimKeys", {"/federationsender/client/claimKeys", "ClaimKeys"}},
      {"QueryKeys", {"/federationsender/client/queryKeys", "QueryKeys"}},
      {"Backfill", {"/federationsender/client/backfill", "Backfill"}},
      {"LookupState", {"/federationsender/client/lookupState", "LookupState"}},
      {"LookupStateIDs", {"/federationsender/client/lookupStateIDs", "LookupStateIDs"}},
      {"GetEvent", {"/federationsender/client/getEvent", "GetEvent"}},
      {"LookupServerKeys", {"/federationsender/client/lookupServerKeys", "LookupServerKeys"}},
      {"MSC2836EventRelationships",
       {"/federationsender/client/msc2836eventRelationships", "MSC2836EventRelationships"}},
      {"MSC2946Spaces", {"/federationsender/client/msc2946spacesSummary", "MSC2946Spaces"}},
  };
  httputil::testing::RecordingServer srv;
  // Declared before the client, which keeps a reference to it, so it is destroyed after the
  // client.
  http::Client httpClient;
  auto client = NewFederationSenderClient(srv.Connect(), httpClient);
  std::vector<std::pair<std::string, std::function<void()>>> calls;
  // The case is copied into the lambda because the loop runs over a temporary vector that is gone
  // by the time the lambda is called. The outcome is ignored, as only what the server recorded
  // counts here.
  for (const auto& c : Cases()) calls.emplace_back(c.op, [&, c] { (void)c.invoke(*client, c.request); });
  for (const auto& c : RemoteCases()) calls.emplace_back(c.op, [&, c] { (void)c.call(*client); });
  // Nine record operations and ten federation calls against nineteen entries: a case added without
  // a route, or a route without a case, stops the test here.
  ASSERT_EQ(calls.size(), want.size());
  for (const auto& [op, call] : calls) {
    SCOPED_TRACE(op);
    call();
    // The server records from its own side, so its lists are read under its mutex. The lock is
    // taken after the call has returned; held any earlier, it could block the server while it
    // records the request.
    std::lock_guard<std::mutex> g(srv.mu);
    // The last entry belongs to the call just made, since the calls run one at a time. The
    // recorded paths have /api in front of the route.
    EXPECT_EQ(srv.paths.back(), "/api" + want.at(op).first);
    EXPECT_EQ(httputil::testing::FinishedSpanName(srv.parents.back()), want.at(op).second);
  }
}

TEST(FederationSenderClientTest, RepliesWithoutAnswerAndFailedCalls) {
  // Every reply is 200 {} (RecordingServer): neither an answer nor a failure.
  httputil::testing::RecordingServer srv;
  http::Client httpClient;
  auto client = NewFederationSenderClient(srv.Connect(), httpClient);
  for (const auto& c : RemoteCases()) {
    SCOPED_TRACE(c.op);
    auto [err, res] = c.call(*client);
    // The three outcomes of an empty reply follow from how each envelope holds its answer: an
    // empty list for the keys, an empty success for answers held by value, and an error for the
    // rest.
    if (c.op == "LookupServerKeys") {
      EXPECT_FALSE(err);
      EXPECT_EQ(res, bj::array());
    } else if (c.op == "MSC2836EventRelationships" || c.op == "MSC2946Spaces") {
      EXPECT_FALSE(err);  // held by value: the empty answer
    } else {
      ASSERT_TRUE(err);
      // Only the start is compared, because the route at the end differs from case to case.
      EXPECT_THAT(err.Message(), ::testing::StartsWith("Internal API: empty reply from " + srv.Connect()));
    }
  }

  // A 500 is the internal API's error, not a remote failure.
  http::testing::TestServer broken([](http::Request&) {
    http::Response res;
    res.status = 500;
    res.body = R"({"message":"gone"})";
    return res;
  });
  auto brokenClient = NewFederationSenderClient("http://" + broken.address(), httpClient);
  auto devices = brokenClient->GetUserDevices(Context::Background(), "b", "@bob:b");
  ASSERT_FALSE(devices.ok());
  // A caller that looks for FederationClientError must not take trouble inside the installation
  // for a refusal by the remote server.
  EXPECT_EQ(As<api::FederationClientError>(devices.error()), nullptr);
  // The text combines the status, the full URL and the message field of the reply's JSON body.
  EXPECT_EQ(devices.error().Message(),
            "Internal API: 500 from http://" + broken.address() + "/api/federationsender/client/getUserDevices: gone");
  api::PerformJoinResponse join;
  // The same broken server seen through the method that returns nothing: the failure has to turn
  // up in LastError.
  brokenClient->PerformJoin(Context::Background(), {}, join);
  ASSERT_TRUE(join.LastError.has_value());
  // The 500 is not copied into Code; it can be read only from the message and the wrapped error.
  EXPECT_EQ(join.LastError->Code, 0);
  EXPECT_THAT(join.LastError->Message, HasSubstr("gone"));
  EXPECT_TRUE(join.LastError->WrappedError);
}

TEST(FederationSenderClientTest, AReplyWithAFailureIsTheFailureEvenWithAnAnswer) {
  http::testing::TestServer srv([](http::Request&) {
    http::Response res;
    // The reply is a complete envelope with a well-formed answer and a failure, so the result
    // shows that the client looks at Err first.
    res.body = R"({"S":"b","UserID":"@bob:b","Res":{"user_id":"@bob:b","stream_id":1,"devices":[]},)"
               R"("Err":{"Err":"b refused","RetryAfter":0,"Blacklisted":false}})";
    return res;
  });
  http::Client httpClient;
  auto client = NewFederationSenderClient("http://" + srv.address(), httpClient);
  auto devices = client->GetUserDevices(Context::Background(), "b", "@bob:b");
  ASSERT_FALSE(devices.ok());
  // A delay of zero and a false flag still appear in the message.
  EXPECT_EQ(devices.error().Message(), "b refused - (retry_after=0s, blacklisted=false)");
}

TEST(FederationSenderEnvelopeTest, KeyRequestsTravelAsServerSlashKeyID) {
  http::Client httpClient;
  // Declared before the server whose handler writes to it, so it is still alive when the server
  // shuts down.
  std::string body;
  http::testing::TestServer seeing([&](http::Request& r) {
    body = r.body;
    http::Response res;
    res.body = "{}";
    return res;
  });
  auto client = NewFederationSenderClient("http://" + seeing.address(), httpClient);
  (void)client->LookupServerKeys(Context::Background(), "b", {{{"b", "ed25519:1"}, 1500}});
  // Compares the whole body, so it fixes the order of the fields as well as the key format. The
  // empty ServerKeys and Err are sent as null and not left out.
  EXPECT_EQ(body, R"({"S":"b","KeyRequests":{"b/ed25519:1":1500},"ServerKeys":null,"Err":null})");
}

}  // namespace
}  // namespace korvalin::federationsender::inthttp
