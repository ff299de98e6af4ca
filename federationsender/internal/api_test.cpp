/*
 * Runs the internal API against fake remote servers, a recording room server and a real database,
 * once for each database engine. A test usually installs routes on a fake remote, calls the API,
 * and then checks three sides: the requests that arrived, the events the room server was given,
 * and what the statistics or the database now hold. The API and the queues share one database, one
 * statistics object and one fake clock, so back-offs and expiries pass only when a test advances
 * that clock. Routes can be installed again under the same path to change an answer halfway
 * through a test.
 */
#include "federationsender/internal/api.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "federationsender/testing/fakeremote.h"
#include "federationsender/testing/fakeroomserver.h"
#include "hollowmere/signing.h"
#include "internal/crypto.h"
#include "internal/sqlutil/fixture_test.h"
#include "internal/testing/clock.h"

namespace korvalin::federationsender::internal {
namespace {

using clocks::testing::FakeClock;
using korvalin::testing::Engine;
using std::chrono::seconds;
using testing::Eventually;
using testing::FakeNetwork;
using testing::FakeRemote;
namespace rsapi = roomserver::api;
namespace json = boost::json;
using http::Response;
using Req = const http::Request&;
using Fed = const hollowmere::FederationRequest&;

// A room server that takes every input and records it.
class RecordingRoomserver final : public testing::ACLRoomserver {
 public:
  // Locks because a join may run on a thread of its own while the test looks at the inputs.
  void InputRoomEvents(Context, const rsapi::InputRoomEventsRequest& req,
                       rsapi::InputRoomEventsResponse& res) override {
    std::lock_guard<std::mutex> g(mu);
    // A refusal travels in ErrMsg, as this method returns nothing. It comes before the recording,
    // so Inputs holds accepted batches only.
    if (!Refuse.empty()) {
      res.ErrMsg = Refuse;
      return;
    }
    // Keeps each call as one batch, which lets a test see that state and join arrived together.
    Inputs.push_back(req.InputRoomEvents);
  }
  std::mutex mu;
  std::vector<std::vector<rsapi::InputRoomEvent>> Inputs;
  // Empty accepts everything; any other text is returned as the error.
  std::string Refuse;
};

// A key document of k, signed by signer (k itself unless said).
std::string KeyDocument(const hollowmere::testing::TestServerKey& k, hollowmere::Timestamp validUntil,
                        const hollowmere::testing::TestServerKey* signer = nullptr) {
  // Only the current key is listed. The validity is in milliseconds, like the fake clock's
  // NowMillis that the tests add to.
  json::object doc{{"server_name", k.Name},
                   {"valid_until_ts", validUntil},
                   {"verify_keys", {{k.ID, {{"key", crypto::Base64EncodeUnpadded(k.Pair.public_key)}}}}},
                   {"old_verify_keys", json::object{}}};
  const auto& s = signer ? *signer : k;
  // The signature is filed under k's name even when another key made it, which is how a test gets
  // a document that claims its own server's signature without having it.
  auto text = hollowmere::SignJSON(k.Name, s.ID, s.Pair.private_key, json::serialize(doc));
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : "";
}

// Joins the events into a JSON array by their own text, so that they are served exactly as they
// were signed. No events give "[]".
std::string EventList(const std::vector<hollowmere::Event>& events) {
  std::string out = "[";
  for (size_t i = 0; i < events.size(); i++) out += (i ? "," : "") + events[i].JSON();
  return out + "]";
}

// Members are destroyed in reverse order of declaration, so what the queues and the API refer to
// is declared above them.
class APITest : public ::testing::TestWithParam<Engine> {
 protected:
  // Builds from the bottom up: database, identity, statistics, queues, API. Each later object
  // holds on to earlier ones. A failed ASSERT here keeps the test body from running on a
  // half-built fixture.
  void SetUp() override {
    dsn_ = korvalin::testing::NewDatabase(GetParam(), dir_, "federationsender");
    auto db = storage::NewDatabase(sqlutil::testing::OptionsFor(dsn_), nullptr, clock_);
    ASSERT_TRUE(db.ok()) << db.error();
    db_ = *db;
    // Our server's identity comes from the fake network, so the remotes and the key ring can
    // verify what the API signs with it.
    global_.ServerName = net_.Me.Name;
    global_.KeyID = net_.Me.ID;
    global_.PrivateKey = net_.Me.Pair.private_key;
    // cfg_ only points at global_, so both must live as long as the API.
    cfg_.Matrix = &global_;
    stats_ = std::make_shared<statistics::Statistics>(db_, 16, clock_);
    auto m = queue::NewQueueMetrics(registry_);
    ASSERT_TRUE(m.ok());
    metrics_ = *m;
    // The queues get the same stats_ and clock_ as the API. With statistics of their own, a
    // wake-up through the API would not lift the blacklisting the queues see.
    queues_ = std::make_unique<queue::OutgoingQueues>(db_, process_, false, net_.Me.Name, net_.Client(), rs_, stats_,
                                                      queue::SigningInfo{}, clock_, &metrics_);
    api_ =
        std::make_unique<FederationSenderInternalAPI>(db_, cfg_, rs_, net_.Client(), *net_.KeyRing, stats_, *queues_);
  }
  void TearDown() override {
    // The API refers to the queues and so has to go first; both go while the network, the room
    // server and the process context still exist.
    api_.reset();
    queues_.reset();
  }

  // The room of `owner`, and answers for joining it through that server.
  void ServeRoom(FakeRemote& owner, const hollowmere::testing::TestRoom& room, std::string version = "6",
                 bool bareAuthIDs = true) {
    json::array auth;
    // These are the events that authorise a join to the room, and so the ones the join event must
    // cite.
    for (const auto* ev : {&room.Create, &room.PowerLevels, &room.JoinRules}) {
      // Room versions 1 and 2 cite events as pairs of ID and hashes, later ones as bare IDs. When
      // the answer names no version, this shape is all the caller has to tell them apart.
      if (bareAuthIDs) {
        auth.emplace_back(ev->EventID());
      } else {
        auth.emplace_back(ev->EventReference().ToJSON());
      }
    }
    json::array prev;
    if (bareAuthIDs) {
      prev.emplace_back(room.Events.back().EventID());
    } else {
      prev.emplace_back(room.Events.back().EventReference().ToJSON());
    }
    // Captures by value, because the route is used long after ServeRoom has returned.
    owner.Route("GET", "/_matrix/federation/v1/make_join/", [=](Req r, Fed) {
      // The template deliberately names another user and another display name, so a join copied
      // from it instead of built from the request would be noticed.
      json::object tmpl{{"type", "m.room.member"},
                        {"room_id", room.RoomID},
                        {"sender", "@someone:else.example"},
                        {"state_key", "@someone:else.example"},
                        {"content", {{"membership", "join"}, {"displayname", "from the template"}}},
                        {"auth_events", auth},
                        {"prev_events", prev},
                        {"depth", static_cast<int64_t>(room.Events.size() + 1)}};
      json::object answer{{"event", tmpl}};
      // An empty version leaves the field out altogether, as opposed to sending an empty string.
      if (!version.empty()) answer["room_version"] = version;
      return FakeRemote::Answer(200, json::serialize(answer));
    });
    // The room's events serve as both state and auth chain, which makes the chain complete:
    // nothing has to be fetched separately.
    const std::string events = EventList(room.Events);
    const std::string origin = owner.Name();
    owner.Route("PUT", "/_matrix/federation/v2/send_join/", [=](Req, Fed) {
      return FakeRemote::Answer(
          200, R"({"origin":")" + origin + R"(","state":)" + events + R"(,"auth_chain":)" + events + "}");
    });
  }
  // Joins as the same user each time, so two calls for one room compete for the same entry among
  // the running joins. The context is a parameter so that a test can cancel it.
  api::PerformJoinResponse Join(const std::vector<std::string>& servers, const std::string& roomID,
                                Context ctx = Context::Background()) {
    api::PerformJoinRequest req;
    req.RoomID = roomID;
    req.UserID = "@alice:me.example";
    req.ServerNames = servers;
    // Gives no membership: the API has to add it.
    req.Content = json::object{{"displayname", "Alice"}};
    api::PerformJoinResponse res;
    api_->PerformJoin(ctx, req, res);
    return res;
  }
  std::vector<std::string> Paths(FakeRemote& r) {
    std::vector<std::string> out;
    for (const auto& s : r.Requests()) out.push_back(s.method + " " + s.path);
    return out;
  }

  Context ctx_ = Context::Background();
  korvalin::testing::TempDir dir_;
  std::string dsn_;
  FakeNetwork net_;
  // Refers into net_, which must therefore be declared first.
  FakeRemote& remote_ = net_.Add("remote.example");
  config::Global global_;
  config::FederationSender cfg_;
  // Stands still until a test advances it, so exact back-off times can be compared.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<storage::Database> db_;
  std::shared_ptr<statistics::Statistics> stats_;
  metrics::Registry registry_;
  queue::QueueMetrics metrics_;
  process::ProcessContext process_;
  RecordingRoomserver rs_;
  std::unique_ptr<queue::OutgoingQueues> queues_;
  std::unique_ptr<FederationSenderInternalAPI> api_;
};

// ---------------------------------------------------------------------------
// The gate.

TEST_P(APITest, TheGateCountsOnlyFailuresThatSaySomethingAboutTheServer) {
  const std::string path = "/_matrix/federation/v1/event/";
  // counts says whether the outcome should start a back-off. A 404, 403 or 429 is an answer from a
  // working server and does not, while a 401, a 5xx or no connection does.
  struct Case {
    std::string name;
    int status;  // 0: the server cannot be reached
    bool counts;
  } cases[] = {{"404", 404, false}, {"403", 403, false}, {"429", 429, false}, {"401", 401, true},
               {"500", 500, true},  {"503", 503, true},  {"refused", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a server of its own, such as "s404.example", because back-off is kept by
    // server and one case would otherwise spoil the next.
    const std::string server = "s" + c.name + ".example";
    FakeRemote& r = net_.Add(server);
    if (c.status == 0) {
      net_.SetDown(server, true);
    } else {
      r.Route("GET", path, [&c](Req, Fed) { return FakeRemote::Answer(c.status, R"({"errcode":"M_X","error":"x"})"); });
    }
    auto res = api_->GetEvent(ctx_, server, "$e");
    ASSERT_FALSE(res.ok());
    const auto* fce = As<api::FederationClientError>(res.error());
    ASSERT_NE(fce, nullptr) << res.error();
    // A non-empty Err marks a call that went out and failed; the refusal further down, where
    // nothing was sent, has an empty one.
    EXPECT_FALSE(fce->Err.empty());
    EXPECT_FALSE(fce->Blacklisted);
    auto [until, blacklisted] = stats_->ForServer(server)->BackoffInfo();
    EXPECT_EQ(until.has_value(), c.counts);
    // The first counted failure gives a back-off of two seconds; an uncounted one leaves no wait.
    EXPECT_EQ(fce->RetryAfter, c.counts ? std::chrono::nanoseconds(seconds(2)) : std::chrono::nanoseconds(0));
    if (!c.counts) continue;
    // Backing off: refused at once, with the time left.
    const size_t before = r.Requests().size();
    // Half a second into the two seconds leaves 1500 ms, which the refusal must report as the time
    // remaining, not the full length.
    clock_->Advance(std::chrono::milliseconds(500));
    auto again = api_->GetEvent(ctx_, server, "$e");
    ASSERT_FALSE(again.ok());
    const auto* refused = As<api::FederationClientError>(again.error());
    ASSERT_NE(refused, nullptr);
    EXPECT_TRUE(refused->Err.empty());
    EXPECT_EQ(refused->RetryAfter, std::chrono::milliseconds(1500));
    // An unchanged request count proves the refusal was made locally.
    EXPECT_EQ(r.Requests().size(), before);
    // The text starts with " - " because the empty Err is printed in front of it.
    EXPECT_EQ(again.error().Message(), " - (retry_after=1.5s, blacklisted=false)");
  }
}

TEST_P(APITest, ABlacklistedServerIsNotAskedAndASuccessEndsTheBackoff) {
  auto stats = stats_->ForServer("remote.example");
  const std::string path = "/_matrix/federation/v1/state_ids/";
  remote_.Route("GET", path,
                [](Req, Fed) { return FakeRemote::Answer(200, R"({"pdu_ids":["$a"],"auth_chain_ids":[]})"); });
  // A failure, then the back-off passes and the next call goes out.
  net_.SetDown("remote.example", true);
  // Starts a two-second back-off.
  ASSERT_FALSE(api_->LookupStateIDs(ctx_, "remote.example", "!r:x", "$e").ok());
  net_.SetDown("remote.example", false);
  // Lands exactly on the end of the back-off, which shows that the end itself no longer counts as
  // waiting.
  clock_->Advance(seconds(2));
  auto ok = api_->LookupStateIDs(ctx_, "remote.example", "!r:x", "$e");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->StateEventIDs, std::vector<std::string>{"$a"});
  // The failed call's back-off ends exactly now, which is not less than now, so the success must
  // have moved it into the past. An absent time would read as the maximum and fail as well.
  EXPECT_LT(stats->BackoffInfo().first.value_or(clocks::WallTime::max()), clock_->Now());

  // Written to the database before the statistics are first asked about this server, so the gate
  // has to learn of the blacklisting from storage.
  ASSERT_FALSE(db_->AddServerToBlacklist("listed.example"));
  net_.Add("listed.example");
  auto res = api_->LookupStateIDs(ctx_, "listed.example", "!r:x", "$e");
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(), " - (retry_after=0s, blacklisted=true)");
  EXPECT_TRUE(net_.Remote("listed.example").Requests().empty());
}

// ---------------------------------------------------------------------------
// Joins.

TEST_P(APITest, AJoinThroughAServerHandsTheRoomToTheRoomServer) {
  auto room = hollowmere::testing::BuildTestRoom(remote_.Key, 2);
  ServeRoom(remote_, room);
  auto res = Join({"remote.example"}, room.RoomID);
  ASSERT_FALSE(res.LastError.has_value()) << res.LastError->Message;
  EXPECT_EQ(res.JoinedVia, "remote.example");

  // The join sent: our user's, with the request's content and membership,
  // signed by us.
  auto seen = remote_.Requests();
  // One make_join followed by one send_join; the complete auth chain called for no event lookups.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path.rfind("/_matrix/federation/v1/make_join/", 0), 0u);
  // A multiset, so that a version offered twice makes the count wrong instead of vanishing.
  std::multiset<std::string> vers;
  for (size_t at = seen[0].query.find("ver="); at != std::string::npos; at = seen[0].query.find("ver=", at + 1)) {
    // Cuts the value between "ver=" and the next '&'. In "ver=1&ver=10" the first match is at 0
    // and the '&' at 5, giving length 1 and "1". For the last value find returns npos, and the
    // huge length makes substr run to the end, giving "10".
    vers.insert(seen[0].query.substr(at + 4, seen[0].query.find('&', at) - at - 4));
  }
  EXPECT_EQ(vers.size(), hollowmere::SupportedRoomVersions().size());
  auto sent = json::parse(seen[1].body).as_object();
  // The template said "@someone:else.example", so both fields must have been replaced.
  EXPECT_EQ(sent.at("sender"), "@alice:me.example");
  EXPECT_EQ(sent.at("state_key"), "@alice:me.example");
  // Compares the whole content: the request's display name wins, and the membership is added.
  EXPECT_EQ(sent.at("content"), (json::object{{"displayname", "Alice"}, {"membership", "join"}}));
  EXPECT_TRUE(sent.at("signatures").as_object().contains("me.example"));

  // The room server got the state as outliers, then the join with it.
  std::lock_guard<std::mutex> g(rs_.mu);
  // State and join come in a single call, so the room server never holds one without the other.
  ASSERT_EQ(rs_.Inputs.size(), 1u);
  const auto& inputs = rs_.Inputs[0];
  ASSERT_EQ(inputs.size(), room.Events.size() + 1);
  // Stops before the last input, which is the join itself and is checked below.
  for (size_t i = 0; i + 1 < inputs.size(); i++) EXPECT_EQ(inputs[i].Kind, rsapi::KindOutlier);
  EXPECT_EQ(inputs.back().Kind, rsapi::KindNew);
  EXPECT_TRUE(inputs.back().HasState);
  EXPECT_EQ(inputs.back().Event->EventRef().Sender(), "@alice:me.example");
}

TEST_P(APITest, TheJoinsRoomVersionIsTakenFromTheTemplateWhenMissing) {
  struct Case {
    std::string name;
    bool bareIDs;
    bool wantEventIDInBody;  // format 1 events carry their ID
  } cases[] = {{"bare IDs: version 4", true, false}, {"reference pairs: version 1", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bool prints as 1 or 0, giving "v1.example" and "v0.example"; the number is not a room
    // version.
    FakeRemote& r = net_.Add("v" + std::to_string(c.bareIDs) + ".example");
    auto room = hollowmere::testing::BuildTestRoom(r.Key, 0);
    // The empty version leaves only the shape of the event references to go by.
    ServeRoom(r, room, "", c.bareIDs);
    (void)Join({r.Name()}, room.RoomID);
    auto seen = r.Requests();
    // The outcome of the join is left unchecked; what matters is the format of the event in the
    // second request, the send_join.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(json::parse(seen[1].body).as_object().contains("event_id"), c.wantEventIDInBody);
  }
}

TEST_P(APITest, AFailedJoinTriesTheNextServerAndReportsTheLastFailure) {
  FakeRemote& bad = net_.Add("bad.example");
  FakeRemote& good = net_.Add("good.example");
  FakeRemote& refusing = net_.Add("refusing.example");
  auto room = hollowmere::testing::BuildTestRoom(good.Key, 1);
  ServeRoom(good, room);
  // bad answers with a room its own key never signed: the check fails.
  auto forged = hollowmere::testing::BuildTestRoom(hollowmere::testing::TestServerKey{"good.example"}, 1);
  // The forged room's events are signed by a fresh key under the name good.example, so their
  // signatures fail against the key that server really has.
  ServeRoom(bad, forged);
  refusing.Route("GET", "/_matrix/federation/v1/make_join/",
                 [](Req, Fed) { return FakeRemote::Answer(403, R"({"errcode":"M_FORBIDDEN","error":"no"})"); });

  // The bad server comes first, so success here requires moving on after a failed signature check.
  auto res = Join({"bad.example", "good.example", "bad.example"}, room.RoomID);
  ASSERT_FALSE(res.LastError.has_value()) << res.LastError->Message;
  EXPECT_EQ(res.JoinedVia, "good.example");
  EXPECT_EQ(bad.Requests().size(), 2u) << "make_join and send_join, once";

  // Every server fails: the last failure is reported with its body.
  auto failed = Join({"bad.example", "refusing.example", "refusing.example"}, room.RoomID);
  EXPECT_TRUE(failed.JoinedVia.empty());
  ASSERT_TRUE(failed.LastError.has_value());
  // An HTTP failure keeps its status and its body, so a client can be shown what the remote server
  // said.
  EXPECT_EQ(failed.LastError->Code, 403);
  EXPECT_EQ(failed.LastError->Message, R"({"errcode":"M_FORBIDDEN","error":"no"})");
  // A 403 starts no back-off, so the single request comes from dropping the repeated name, not
  // from the gate.
  EXPECT_EQ(refusing.Requests().size(), 1u);

  // With no servers there was no attempt and no HTTP error to pass on, so the code is 0 and the
  // text generic.
  auto none = Join({}, room.RoomID);
  ASSERT_TRUE(none.LastError.has_value());
  EXPECT_EQ(none.LastError->Code, 0);
  EXPECT_EQ(none.LastError->Message, "Unknown HTTP error");

  // The room server refusing the join is a failure too.
  rs_.Refuse = "no thanks";
  auto refused = Join({"good.example"}, room.RoomID);
  EXPECT_TRUE(refused.JoinedVia.empty());
  ASSERT_TRUE(refused.LastError.has_value());
}

TEST_P(APITest, AnAuthChainWithoutACreateEventMovesOnToTheNextServer) {
  auto room = hollowmere::testing::BuildTestRoom(remote_.Key, 0);
  ServeRoom(remote_, room);
  // The create event is the first of the room, so starting one later drops just that event.
  const std::string noCreate = EventList({room.Events.begin() + 1, room.Events.end()});
  // Replaces the send_join answer that ServeRoom installed, while its make_join answer stays in
  // use.
  remote_.Route("PUT", "/_matrix/federation/v2/send_join/", [&](Req, Fed) {
    return FakeRemote::Answer(
        200, R"({"origin":"remote.example","state":)" + noCreate + R"(,"auth_chain":)" + noCreate + "}");
  });
  auto res = Join({"remote.example"}, room.RoomID);
  ASSERT_TRUE(res.LastError.has_value());
  EXPECT_EQ(res.LastError->Message, "sanityCheckAuthChain: auth chain response is missing m.room.create event");
}

TEST_P(APITest, OneFederatedJoinPerUserAndRoomRunsAtATime) {
  auto room = hollowmere::testing::BuildTestRoom(remote_.Key, 0);
  ServeRoom(remote_, room);
  // mu guards entered and release, through which the handler's thread and the test tell each other
  // how far they are.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  const std::string events = EventList(room.Events);
  // Holds the first join inside send_join until the test releases it, which makes the overlap with
  // the second join certain instead of a matter of timing.
  remote_.Route("PUT", "/_matrix/federation/v2/send_join/", [&](Req, Fed) {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return FakeRemote::Answer(200,
                              R"({"origin":"remote.example","state":)" + events + R"(,"auth_chain":)" + events + "}");
  });
  // The caller gives up once make_join has answered; the join goes on.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Copies ctx into the lambda under a new name, since C++17 does not let a lambda capture a
  // structured binding directly.
  auto first = std::async(std::launch::async, [&, c = ctx] { return Join({"remote.example"}, room.RoomID, c); });
  {
    std::unique_lock<std::mutex> lock(mu);
    // Once the handler has been entered, the first join is known to be registered as running. The
    // time limit turns a join that never gets there into a failure instead of a hang.
    ASSERT_TRUE(cv.wait_for(lock, testing::kSafetyWait, [&] { return entered; }));
  }
  // Cancels while the remote server still holds the request; the success checked below shows that
  // the join did not depend on the caller's context.
  cancel();
  // Runs on this thread while the first is still blocked, so it would hang here if the API waited
  // instead of refusing.
  auto second = Join({"remote.example"}, room.RoomID);
  ASSERT_TRUE(second.LastError.has_value());
  EXPECT_EQ(second.LastError->Code, 429);
  // The message is itself a JSON body, compared character by character, tabs included.
  EXPECT_EQ(second.LastError->Message,
            "{\n\t\t\t\t\"errcode\": \"M_LIMIT_EXCEEDED\",\n\t\t\t\t\"error\": \"There is already a federated join to "
            "this room in progress. Please wait for it to finish.\"\n\t\t\t}");
  {
    std::lock_guard<std::mutex> g(mu);
    // Stays true from here on, so the last join passes through the same handler without stopping.
    release = true;
    cv.notify_all();
  }
  auto res = first.get();
  EXPECT_FALSE(res.LastError.has_value()) << res.LastError->Message;
  EXPECT_EQ(res.JoinedVia, "remote.example");
  // Once it has ended another may start.
  auto again = Join({"remote.example"}, room.RoomID);
  EXPECT_FALSE(again.LastError.has_value());
}

TEST_P(APITest, TheMissingAuthProviderAsksOnceAndTakesOnlyTheEventAsked) {
  auto room = hollowmere::testing::BuildTestRoom(remote_.Key, 1);
  const hollowmere::Event& wanted = room.Events[1];
  const hollowmere::Event& other = room.Events[2];
  std::atomic<int> asked{0};
  remote_.Route("GET", "/_matrix/federation/v1/event/", [&](Req r, Fed) {
    ++asked;
    // The event ID is escaped in the path, so it has to be unescaped before it can be compared.
    auto id = http::PathUnescape(r.path.substr(std::string("/_matrix/federation/v1/event/").size()));
    if (*id == "$gone") return FakeRemote::Answer(404, R"({"errcode":"M_NOT_FOUND","error":"no"})");
    // Any ID but the wanted one, apart from "$gone", is answered with a real and properly signed
    // event of a different ID. The "$swapped" lookup below relies on this.
    const hollowmere::Event& answer = *id == wanted.EventID() ? wanted : other;
    return FakeRemote::Answer(200,
                              R"({"origin":"remote.example","origin_server_ts":1,"pdus":[)" + answer.JSON() + "]}");
  });
  // Held in a variable because the provider takes the client by reference, which a temporary would
  // not outlive.
  auto client = net_.Client();
  auto provider = FederatedAuthProvider(ctx_, *client, *net_.KeyRing, "remote.example");
  auto got = provider("6", {wanted.EventID()});
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].EventID(), wanted.EventID());
  // The provider keeps its memory between calls, so this one is answered without a request.
  got = provider("6", {wanted.EventID()});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(asked, 1) << "a fetched event is served from memory";

  auto gone = provider("6", {"$gone"});
  ASSERT_FALSE(gone.ok());
  // The first failure carries the error of the request; the next one says that the ID is not being
  // retried.
  EXPECT_EQ(gone.error().Message().rfind("missingAuth r.federation.GetEvent: ", 0), 0u);
  gone = provider("6", {"$gone"});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message(), "missingAuth: not retrying failed event ID \"$gone\"");
  // One request for the wanted event and one for "$gone"; neither repeat reached the server.
  EXPECT_EQ(asked, 2);

  // An answer of another ID does not count for the ID asked.
  auto swapped = provider("6", {"$swapped"});
  // A wrong event is not an error at first: the result is simply empty. The ID is then remembered
  // as failed, so asking again is an error.
  ASSERT_TRUE(swapped.ok());
  EXPECT_TRUE(swapped->empty());
  EXPECT_FALSE(provider("6", {"$swapped"}).ok());
}

// ---------------------------------------------------------------------------
// Leaves, invites, peeks, directory.

TEST_P(APITest, ALeaveTriesEachServerOnceInOrderAndAlwaysSaysLeave) {
  FakeRemote& a = net_.Add("a.example");
  FakeRemote& b = net_.Add("b.example");
  std::vector<std::string> order;
  std::mutex mu;
  for (FakeRemote* r : {&a, &b}) {
    // r is captured by value since the loop variable changes; order and mu are captured by
    // reference and shared by both servers.
    r->Route("GET", "/_matrix/federation/v1/make_leave/", [&, r](Req, Fed) {
      std::lock_guard<std::mutex> g(mu);
      order.push_back(r->Name());
      // The template names another user and says "join" with a display name of its own, none of
      // which may end up in the leave we sign.
      return FakeRemote::Answer(
          200,
          R"({"room_version":"6","event":{"type":"m.room.member","room_id":"!r:a.example","sender":"@x:a.example",)"
          R"("state_key":"@x:a.example","content":{"membership":"join","displayname":"evil"},"auth_events":[],)"
          R"("prev_events":["$p"],"depth":3}})");
    });
    r->Route("PUT", "/_matrix/federation/v2/send_leave/",
             [](Req, Fed) { return FakeRemote::Answer(500, R"({"errcode":"M_UNKNOWN","error":"down"})"); });
    // The v1 endpoint fails as well, so falling back to it from v2 cannot rescue the leave.
    r->Route("PUT", "/_matrix/federation/v1/send_leave/",
             [](Req, Fed) { return FakeRemote::Answer(500, R"({"errcode":"M_UNKNOWN","error":"down"})"); });
  }
  // The list is out of order and repeats a name. The servers are asked as a, then b, and the error
  // counts 2 servers, so the names were sorted and the repeat dropped.
  api::PerformLeaveRequest req{"!r:a.example", "@alice:me.example", {"b.example", "a.example", "b.example"}};
  api::PerformLeaveResponse res;
  Error err = api_->PerformLeave(ctx_, req, res);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Failed to leave room \"!r:a.example\" through 2 server(s)");
  EXPECT_EQ(order, (std::vector<std::string>{"a.example", "b.example"}));
  // Request 0 was the make_leave, so request 1 is the event that was sent.
  auto sent = json::parse(a.Requests()[1].body).as_object();
  // Comparing the whole content shows that the template's display name is gone, not just its
  // membership.
  EXPECT_EQ(sent.at("content"), (json::object{{"membership", "leave"}}));
  EXPECT_EQ(sent.at("sender"), "@alice:me.example");

  // Success through the first that accepts.
  b.Route("PUT", "/_matrix/federation/v2/send_leave/", [](Req, Fed) { return FakeRemote::Answer(200, "{}"); });
  // Moves past any back-off the 500 answers may have started. The first server still fails, so the
  // success comes from the second.
  clock_->Advance(seconds(60));
  EXPECT_FALSE(api_->PerformLeave(ctx_, req, res));
}

TEST_P(APITest, ALeaveTemplateWithoutARoomVersionEndsTheLeave) {
  FakeRemote& a = net_.Add("a.example");
  FakeRemote& b = net_.Add("b.example");
  a.Route("GET", "/_matrix/federation/v1/make_leave/", [](Req, Fed) {
    return FakeRemote::Answer(200, R"({"event":{"type":"m.room.member","content":{},"prev_events":[],"depth":1}})");
  });
  api::PerformLeaveRequest req{"!r:a.example", "@alice:me.example", {"a.example", "b.example"}};
  api::PerformLeaveResponse res;
  Error err = api_->PerformLeave(ctx_, req, res);
  ASSERT_TRUE(err);
  // The missing version is reported as an unsupported one, and the specific error type reaches the
  // caller.
  EXPECT_NE(As<hollowmere::UnsupportedRoomVersionError>(err), nullptr) << err;
  // Unlike a failed send_leave, this error stops the loop before the second server is asked.
  EXPECT_TRUE(b.Requests().empty());
}

TEST_P(APITest, AnInviteKeepsTheEventSentAndAddsOnlyTheInviteesVerifiedSignature) {
  // Builds an invite signed by our server only; the invitee's server has to supply the second
  // signature.
  auto invite = [&](const std::string& invitee) {
    return hollowmere::testing::BuildTestEvent(net_.Me, "!r:me.example", "@alice:me.example", "m.room.member", invitee,
                                               json::object{{"membership", "invite"}, {"displayname", "B"}}, {}, {}, 3)
        .Headered("6");
  };
  struct Case {
    std::string name;
    // What the invitee's server does to the event before answering.
    std::function<std::string(const hollowmere::Event&)> answer;
    bool ok;
  } cases[] = {
      {"signed",
       [&](const hollowmere::Event& ev) {
         return ev.Sign(remote_.Name(), remote_.Key.ID, remote_.Key.Pair.private_key).JSON();
       },
       true},
      {"signed, content changed",
       [&](const hollowmere::Event& ev) {
         // Changes the display name after signing. Matrix signatures cover the redacted event,
         // which drops that field, so the signature still verifies and the case succeeds; the
         // point is that the change must not come back in the result.
         auto o = ev.Sign(remote_.Name(), remote_.Key.ID, remote_.Key.Pair.private_key).JSONObject();
         o["content"].as_object()["displayname"] = "changed";
         return json::serialize(o);
       },
       true},
      {"unsigned", [](const hollowmere::Event& ev) { return ev.JSON(); }, false},
      {"signed by another key",
       [&](const hollowmere::Event& ev) {
         // A new key under the same server name, so only verifying the signature tells it from the
         // real one.
         hollowmere::testing::TestServerKey forger{"remote.example"};
         return ev.Sign(forger.Name, forger.ID, forger.Pair.private_key).JSON();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Installed again for each case, so that the answer comes from the current c.
    remote_.Route("PUT", "/_matrix/federation/v2/invite/", [&](Req r, Fed) {
      auto body = json::parse(r.body).as_object();
      auto ev = hollowmere::NewEventFromUntrustedJSON(json::serialize(body.at("event")), "6");
      EXPECT_TRUE(ev.ok());
      return FakeRemote::Answer(200, R"({"event":)" + c.answer(*ev) + "}");
    });
    auto sent = invite("@bob:remote.example");
    api::PerformInviteRequest req{"6", sent, {}};
    api::PerformInviteResponse res;
    Error err = api_->PerformInvite(ctx_, req, res);
    // An Error is true when set, so its negation is compared with the expected success.
    ASSERT_EQ(!err, c.ok) << err;
    if (!c.ok) continue;
    auto got = res.Event.EventRef().JSONObject();
    auto want = sent.EventRef().JSONObject();
    // The content needs its own check: the event ID is a hash over the redacted event and would
    // not reveal a changed display name.
    EXPECT_EQ(got.at("content"), want.at("content"));
    EXPECT_EQ(res.Event.EventRef().EventID(), sent.EventRef().EventID());
    const auto& sigs = got.at("signatures").as_object();
    EXPECT_TRUE(sigs.contains("me.example"));
    EXPECT_TRUE(sigs.contains("remote.example"));
    EXPECT_EQ(res.Event.RoomVersion, "6");
  }

  auto noStateKey = hollowmere::testing::BuildTestEvent(net_.Me, "!r:me.example", "@alice:me.example", "m.room.message",
                                                        std::nullopt, json::object{}, {}, {}, 3)
                        .Headered("6");
  // Counted beforehand to show that an event without a state key is turned away before anything is
  // sent. The state key of an invite names the invitee, and without it there is no server to ask.
  const size_t before = remote_.Requests().size();
  api::PerformInviteRequest req{"6", noStateKey, {}};
  api::PerformInviteResponse res;
  Error err = api_->PerformInvite(ctx_, req, res);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "invite must be a state event");
  EXPECT_EQ(remote_.Requests().size(), before);
}

TEST_P(APITest, APeekStandsWhileLiveAndIsRenewedOnceItHasRunOut) {
  auto room = hollowmere::testing::BuildTestRoom(remote_.Key, 1);
  // In milliseconds: one hour. The handler reads it at each request, so a later change affects the
  // next answer only.
  std::atomic<int64_t> interval{3600000};
  const std::string events = EventList(room.Events);
  remote_.Route("PUT", "/_matrix/federation/v1/peek/", [&](Req, Fed) {
    return FakeRemote::Answer(200, R"({"renewal_interval":)" + std::to_string(interval.load()) + R"(,"state":)" +
                                       events + R"(,"auth_chain":)" + events +
                                       R"(,"room_version":"6","latest_event":)" + room.Events.back().JSON() + "}");
  });
  api::PerformOutboundPeekRequest req{room.RoomID, {"remote.example"}};
  api::PerformOutboundPeekResponse res;
  ASSERT_FALSE(api_->PerformOutboundPeek(ctx_, req, res));
  EXPECT_FALSE(res.LastError.has_value());
  auto peeks = [&] { return remote_.Requests().size(); };
  EXPECT_EQ(peeks(), 1u);
  {
    std::lock_guard<std::mutex> g(rs_.mu);
    ASSERT_EQ(rs_.Inputs.size(), 1u);
    // The latest event of the answer is handed over last, after the state it builds on.
    EXPECT_EQ(rs_.Inputs[0].back().Event->EventRef().EventID(), room.Events.back().EventID());
  }
  // Renewed 10 s ago with an hour to go: nothing is sent.
  clock_->Advance(seconds(10));
  ASSERT_FALSE(api_->PerformOutboundPeek(ctx_, req, res));
  EXPECT_EQ(peeks(), 1u);
  // Run out: peeked again, and the stored peek takes the new interval.
  clock_->Advance(std::chrono::hours(1));
  interval = 60000;
  ASSERT_FALSE(api_->PerformOutboundPeek(ctx_, req, res));
  EXPECT_EQ(peeks(), 2u);
  auto stored = db_->GetOutboundPeek(ctx_, "remote.example", room.RoomID, room.RoomID);
  ASSERT_TRUE(stored.ok()) << stored.error();
  // The interval of the second answer replaced the first, so the next renewal is due after one
  // minute.
  EXPECT_EQ(stored->RenewalInterval, 60000);
  // The clock has not moved since the renewal, so the times must match exactly.
  EXPECT_EQ(stored->RenewedTimestamp, clock_->NowMillis());

  // Every server failing fills LastError.
  FakeRemote& down = net_.Add("down.example");
  down.Route("PUT", "/_matrix/federation/v1/peek/",
             [](Req, Fed) { return FakeRemote::Answer(404, R"({"errcode":"M_NOT_FOUND","error":"no room"})"); });
  api::PerformOutboundPeekRequest other{"!other:down.example", {"down.example"}};
  // A failed peek reports twice, through the returned error and through LastError, which keeps the
  // HTTP code.
  EXPECT_TRUE(api_->PerformOutboundPeek(ctx_, other, res));
  ASSERT_TRUE(res.LastError.has_value());
  EXPECT_EQ(res.LastError->Code, 404);
}

TEST_P(APITest, DirectoryLookupsRecordTheOutcome) {
  remote_.Route("GET", "/_matrix/federation/v1/query/directory", [](Req, Fed) {
    return FakeRemote::Answer(200, R"({"room_id":"!r:remote.example","servers":["remote.example","b.example"]})");
  });
  api::PerformDirectoryLookupRequest req{"#a:remote.example", "remote.example"};
  api::PerformDirectoryLookupResponse res;
  ASSERT_FALSE(api_->PerformDirectoryLookup(ctx_, req, res));
  EXPECT_EQ(res.RoomID, "!r:remote.example");
  EXPECT_EQ(res.ServerNames, (std::vector<std::string>{"remote.example", "b.example"}));

  net_.SetDown("remote.example", true);
  EXPECT_TRUE(api_->PerformDirectoryLookup(ctx_, req, res));
  // The lookup does not go through the gate's Result calls, yet its failure still starts a
  // back-off that holds for them too.
  EXPECT_TRUE(stats_->ForServer("remote.example")->BackoffInfo().first.has_value());
}

// ---------------------------------------------------------------------------
// Wake-ups.

TEST_P(APITest, TheWakeUpGoesToEveryKnownServerAndRevivesBlacklistedOnes) {
  api::PerformBroadcastEDURequest req;
  api::PerformBroadcastEDUResponse res;
  ASSERT_FALSE(api_->PerformBroadcastEDU(ctx_, req, res)) << "no hosts, nothing to do";

  FakeRemote& b = net_.Add("b.example");
  // Each entry maps a join event to the server it came from. Our own server is among them, as it
  // would be in a real room.
  ASSERT_TRUE(
      db_->UpdateRoom(ctx_, "!r:me.example", {{"$1", "me.example"}, {"$2", "remote.example"}, {"$3", "b.example"}}, {})
          .ok());
  // b was blacklisted, with work left from before.
  auto blob = db_->StoreJSON(ctx_, R"({"edu_type":"m.presence","origin":"me.example"})");
  ASSERT_TRUE(blob.ok());
  // The EDU is stored once and then tied to its destination, straight in the database. No queue
  // has seen it, so it goes out only if the wake-up makes the queue look at its stored work.
  ASSERT_FALSE(db_->AssociateEDUWithDestination(ctx_, "b.example", *blob));
  ASSERT_FALSE(db_->AddServerToBlacklist("b.example"));
  ASSERT_TRUE(stats_->ForServer("b.example")->Blacklisted());

  ASSERT_FALSE(api_->PerformBroadcastEDU(ctx_, req, res));
  ASSERT_TRUE(remote_.WaitForDelivered(1));
  auto body = json::parse(remote_.Requests()[0].body).as_object();
  // Compares the complete list: the wake-up carries nothing but its type and origin.
  EXPECT_EQ(body.at("edus"), json::parse(R"([{"edu_type":"org.matrix.korvalin.wakeup","origin":"me.example"}])"));

  // b, blacklisted while the EDU was queued, misses it but is woken: its
  // stored work goes out at once.
  ASSERT_TRUE(b.WaitForDelivered(1));
  EXPECT_FALSE(stats_->ForServer("b.example")->Blacklisted());
  // Clearing the blacklisting in memory alone would not outlast a restart, so the database is
  // checked too. value_or(true) makes a failed query fail the test.
  EXPECT_FALSE(db_->IsServerBlacklisted("b.example").value_or(true));
  auto got = b.Delivered()[0];
  // Exactly one EDU, the old one: the wake-up was queued before the blacklisting was lifted and so
  // was not stored for this server.
  ASSERT_EQ(got.EDUs.size(), 1u);
  EXPECT_EQ(got.EDUs[0].Type, "m.presence");
}

TEST_P(APITest, AWakeUpForNamedServersGoesOnlyToThoseThatShareARoom) {
  FakeRemote& b = net_.Add("b.example");
  ASSERT_TRUE(
      db_->UpdateRoom(ctx_, "!r:me.example", {{"$1", "me.example"}, {"$2", "remote.example"}, {"$3", "b.example"}}, {})
          .ok());
  api::PerformBroadcastEDUResponse res;
  // A server sharing no room with us is passed over without an error.
  ASSERT_FALSE(api_->PerformBroadcastEDU(ctx_, {{"stranger.example"}}, res));
  ASSERT_FALSE(api_->PerformBroadcastEDU(ctx_, {{"b.example"}}, res));
  ASSERT_TRUE(b.WaitForDelivered(1));
  ASSERT_EQ(b.Delivered()[0].EDUs.size(), 1u);
  EXPECT_EQ(b.Delivered()[0].EDUs[0].Type, "org.matrix.korvalin.wakeup");
  // Stored as it is queued: nothing was for the others.
  EXPECT_EQ(db_->GetPendingEDUCount(ctx_, "remote.example").value_or(-1), 0);
  // Delivery runs in the background, so an empty request list alone could mean "not yet sent"; the
  // zero counts rule that out. The -1 keeps a failed query from passing as zero.
  EXPECT_EQ(db_->GetPendingEDUCount(ctx_, "stranger.example").value_or(-1), 0);
  EXPECT_TRUE(remote_.Requests().empty());
}

// ---------------------------------------------------------------------------
// Queries.

TEST_P(APITest, JoinedHostsOfARoom) {
  api::QueryJoinedHostServerNamesInRoomResponse res;
  ASSERT_FALSE(api_->QueryJoinedHostServerNamesInRoom(ctx_, {"!unknown:x"}, res));
  EXPECT_TRUE(res.ServerNames.empty());
  // Two joins come from a.example, since several users of one server can be in a room.
  ASSERT_TRUE(db_->UpdateRoom(ctx_, "!r:x", {{"$1", "a.example"}, {"$2", "a.example"}, {"$3", "b.example"}}, {}).ok());
  ASSERT_FALSE(api_->QueryJoinedHostServerNamesInRoom(ctx_, {"!r:x"}, res));
  // Compared as sets, because the order of the hosts is not part of the contract checked here.
  EXPECT_EQ(std::set<std::string>(res.ServerNames.begin(), res.ServerNames.end()),
            (std::set<std::string>{"a.example", "b.example"}));
}

TEST_P(APITest, ServerKeysComeFromTheCacheWhenTheyAreValidEnoughElseFromTheServer) {
  const hollowmere::Timestamp now = clock_->NowMillis();
  const hollowmere::Timestamp day = 24 * 3600 * 1000;
  std::atomic<int> fetches{0};
  // The handler refers to this string, so assigning to it changes what the next fetch gets.
  std::string served = KeyDocument(remote_.Key, now + 2 * day);
  remote_.Route("GET", "/_matrix/key/v2/server", [&](Req, Fed) {
    ++fetches;
    return FakeRemote::Answer(200, served);
  });
  // minimum is the time until which the key must at least be valid. Every query through this
  // helper must succeed, including those made when the server cannot be reached.
  auto query = [&](hollowmere::Timestamp minimum) {
    api::QueryServerKeysRequest req;
    req.ServerName = "remote.example";
    req.KeyIDToCriteria[remote_.Key.ID] = hollowmere::PublicKeyNotaryQueryCriteria{minimum};
    api::QueryServerKeysResponse res;
    EXPECT_FALSE(api_->QueryServerKeys(ctx_, req, res));
    return res.ServerKeys;
  };
  // Nothing cached: fetched, stored, answered.
  auto first = query(0);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(fetches, 1);
  // Cached and valid enough (a minimum equal to the validity included).
  EXPECT_EQ(query(0).size(), 1u);
  // The stored document is valid until exactly this time, and equality is enough.
  EXPECT_EQ(query(now + 2 * day).size(), 1u);
  EXPECT_EQ(fetches, 1);
  // One millisecond short: asked again.
  served = KeyDocument(remote_.Key, now + 3 * day);
  // The stored validity now falls short by 1 ms, so the server is asked and its newer document,
  // valid for three days, replaces the answer.
  auto refreshed = query(now + 2 * day + 1);
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(refreshed[0].ValidUntilTS, now + 3 * day);
  EXPECT_EQ(fetches, 2);

  // No key IDs: an empty answer, nobody asked.
  api::QueryServerKeysRequest empty;
  empty.ServerName = "remote.example";
  api::QueryServerKeysResponse res;
  ASSERT_FALSE(api_->QueryServerKeys(ctx_, empty, res));
  EXPECT_TRUE(res.ServerKeys.empty());
  EXPECT_EQ(fetches, 2);

  // Unreachable: the best the cache holds, without error; then backing
  // off, it is not even asked.
  net_.SetDown("remote.example", true);
  // Asks for ten days when the cache holds three. The fetch fails, and the shorter-lived document
  // is returned instead of nothing.
  auto best = query(now + 10 * day);
  ASSERT_EQ(best.size(), 1u);
  net_.SetDown("remote.example", false);
  // The server is up again, but the failure just before started a back-off and the clock has not
  // moved. fetches stays at 2, because the failed attempt never reached the handler.
  EXPECT_EQ(query(now + 10 * day).size(), 1u);
  EXPECT_EQ(fetches, 2);
}

TEST_P(APITest, AKeyDocumentNotSignedByItsServerIsNotKept) {
  FakeRemote& liar = net_.Add("liar.example");
  hollowmere::testing::TestServerKey forger{"liar.example"};
  // The document names the right server and is still in date; only the key behind the signature is
  // wrong.
  std::string served = KeyDocument(liar.Key, clock_->NowMillis() + 1000000, &forger);
  liar.Route("GET", "/_matrix/key/v2/server", [&](Req, Fed) { return FakeRemote::Answer(200, served); });
  api::QueryServerKeysRequest req;
  req.ServerName = "liar.example";
  req.KeyIDToCriteria[liar.Key.ID] = {};
  api::QueryServerKeysResponse res;
  // The rejection shows as an empty answer, not as an error.
  ASSERT_FALSE(api_->QueryServerKeys(ctx_, req, res));
  EXPECT_TRUE(res.ServerKeys.empty());
  auto cached = db_->GetNotaryKeys(ctx_, "liar.example", {});
  // Asks the database directly, since a rejected document kept there could be served by a later
  // query.
  ASSERT_TRUE(cached.ok());
  EXPECT_TRUE(cached->empty());

  // A document naming another server is not kept either.
  clock_->Advance(seconds(10));
  // This one is correctly signed by remote.example but delivered by liar.example, so the signature
  // check alone would accept it; the name has to be compared with the server asked.
  served = KeyDocument(remote_.Key, clock_->NowMillis() + 1000000);
  ASSERT_FALSE(api_->QueryServerKeys(ctx_, req, res));
  EXPECT_TRUE(res.ServerKeys.empty());
  // Looks under the name in the document, which is where a wrongly accepted one would have been
  // filed.
  cached = db_->GetNotaryKeys(ctx_, "remote.example", {});
  ASSERT_TRUE(cached.ok());
  EXPECT_TRUE(cached->empty());
}

// Supplies the engines that GetParam hands to SetUp; without an instantiation, googletest has no
// parameters to run these tests with.
KV_ENGINE_SUITE(APITest);

}  // namespace
}  // namespace korvalin::federationsender::internal
