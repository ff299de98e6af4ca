#pragma once
// A client API with the real room server behind it, for black-box tests of
// the room, directory and profile routes: the user API and the room server
// with their stores on one engine, a real loopback listener, and recording
// stand-ins for what this build reaches only through interfaces (the EDU
// server, the key server, other servers and the extra public rooms).

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "clientapi/routing/homeserver_fixture_test.h"
#include "eduserver/api/api.h"
#include "federationsender/api/nofederation.h"
#include "internal/caching/caching.h"
#include "internal/consumers/capturing_test.h"
#include "internal/testing/clock.h"
#include "internal/transactions/transactions.h"
#include "keyserver/api/api.h"
#include "lindquay/errors.h"
#include "roomserver/api/output.h"
#include "roomserver/internal/api.h"
#include "roomserver/storage/storage.h"

namespace korvalin::clientapi::routing::testing {

using korvalin::testing::Engine;
namespace json = boost::json;

using consumers::testing::CapturingProducer;

// Records what reaches the EDU server; fails when told to.
class RecordingEDU final : public eduserver::api::EDUServerInputAPI {
 public:
  // The failure check comes before the push, so a refused receipt leaves no record and the vector
  // holds accepted receipts only. The other two inputs follow the same pattern.
  Error InputReceiptEvent(Context, const eduserver::api::InputReceiptEventRequest& req,
                          eduserver::api::InputReceiptEventResponse&) override {
    std::lock_guard lock(mu);
    if (fail) return fail;
    receipts.push_back(req.InputReceiptEvent);
    return {};
  }
  Error InputSendToDeviceEvent(Context, const eduserver::api::InputSendToDeviceEventRequest& req,
                               eduserver::api::InputSendToDeviceEventResponse&) override {
    std::lock_guard lock(mu);
    if (fail) return fail;
    toDevice.push_back(req.InputSendToDeviceEvent);
    return {};
  }
  Error InputTypingEvent(Context, const eduserver::api::InputTypingEventRequest& req,
                         eduserver::api::InputTypingEventResponse&) override {
    std::lock_guard lock(mu);
    if (fail) return fail;
    typing.push_back(req.InputTypingEvent);
    return {};
  }

  std::mutex mu;
  std::vector<eduserver::api::InputReceiptEvent> receipts;
  std::vector<eduserver::api::InputSendToDeviceEvent> toDevice;
  std::vector<eduserver::api::InputTypingEvent> typing;
  // An empty error means success. Once set, it applies to all three inputs until the test clears
  // it; set it under mu if requests may be running.
  Error fail;
};

// Records each key request and answers what the test set; the rest of the
// key server is not called by the client routes.
class ScriptedKeys final : public keyserver::api::KeyInternalAPI {
 public:
  void PerformUploadKeys(Context, const keyserver::api::PerformUploadKeysRequest& req,
                         keyserver::api::PerformUploadKeysResponse& res) override {
    std::lock_guard lock(mu);
    uploads.push_back(req);
    // The scripted answer replaces the whole response, so whatever the caller had put in res is
    // lost. Until a test sets upload, the caller gets a default response. Queries and claims work
    // alike.
    res = upload;
  }
  void QueryKeys(Context, const keyserver::api::QueryKeysRequest& req,
                 keyserver::api::QueryKeysResponse& res) override {
    std::lock_guard lock(mu);
    queries.push_back(req);
    res = query;
  }
  void PerformClaimKeys(Context, const keyserver::api::PerformClaimKeysRequest& req,
                        keyserver::api::PerformClaimKeysResponse& res) override {
    std::lock_guard lock(mu);
    claims.push_back(req);
    res = claim;
  }
  void InputDeviceListUpdate(Context, const keyserver::api::InputDeviceListUpdateRequest&,
                             keyserver::api::InputDeviceListUpdateResponse& res) override {
    // An error rather than an empty answer makes an unplanned call visible: a route that starts to
    // depend on this method gets a failure it can report, not a result that looks like "nothing
    // found".
    res.Error = keyserver::api::KeyError{"not scripted"};
  }
  void QueryDeviceMessages(Context, const keyserver::api::QueryDeviceMessagesRequest&,
                           keyserver::api::QueryDeviceMessagesResponse& res) override {
    res.Error = keyserver::api::KeyError{"not scripted"};
  }
  void QueryKeyChanges(Context, const keyserver::api::QueryKeyChangesRequest&,
                       keyserver::api::QueryKeyChangesResponse& res) override {
    res.Error = keyserver::api::KeyError{"not scripted"};
  }
  void QueryOneTimeKeys(Context, const keyserver::api::QueryOneTimeKeysRequest&,
                        keyserver::api::QueryOneTimeKeysResponse& res) override {
    res.Error = keyserver::api::KeyError{"not scripted"};
  }
  void SetUserAPI(userapi::api::UserInternalAPI*) override {}

  std::mutex mu;
  std::vector<keyserver::api::PerformUploadKeysRequest> uploads;
  std::vector<keyserver::api::QueryKeysRequest> queries;
  std::vector<keyserver::api::PerformClaimKeysRequest> claims;
  keyserver::api::PerformUploadKeysResponse upload;
  keyserver::api::QueryKeysResponse query;
  keyserver::api::PerformClaimKeysResponse claim;
};

// Other servers as the test describes them; every call is counted.
class ScriptedFederation final : public api::FederationClient {
 public:
  // An answer, or a failure with this HTTP status (0: not an HTTP error).
  template <class T>
  struct Answer {
    T value;
    // Three ranges matter here: a negative number answers the value, 0 gives a plain error without
    // a status, and a positive number such as 404 gives an HTTP error with that code. An entry
    // that sets only value therefore succeeds.
    int failStatus = -1;  // -1: answer the value
  };

  // The key is the server, one space and the user ID, for example "elsewhere @zed:elsewhere". A
  // test has to fill the table with exactly that form, or the lookup counts as an unreachable
  // server.
  Result<hollowmere::RespProfile> LookupProfile(Context, const hollowmere::ServerName& s, const std::string& userID,
                                                const std::string&) override {
    std::lock_guard lock(mu);
    // Counted before the table is consulted, so failed lookups count too. A test can then show
    // that a route made no remote call by finding calls unchanged.
    ++calls;
    return answer(profiles, s + " " + userID);
  }
  Result<hollowmere::RespDirectory> LookupRoomAlias(Context, const hollowmere::ServerName& s,
                                                    const std::string& roomAlias) override {
    std::lock_guard lock(mu);
    ++calls;
    return answer(aliases, s + " " + roomAlias);
  }
  Result<hollowmere::RespPublicRooms> GetPublicRooms(Context, const hollowmere::ServerName& s, int limit,
                                                     const std::string& since, bool, const std::string&) override {
    std::lock_guard lock(mu);
    ++calls;
    // Holds just the latest call's limit and since token; an earlier query is overwritten even if
    // the newer one fails.
    lastPublicRoomsQuery = {limit, since};
    return answer(publicRooms, s);
  }

  std::mutex mu;
  int calls = 0;
  std::map<std::string, Answer<hollowmere::RespProfile>> profiles;         // "server user" ->
  std::map<std::string, Answer<hollowmere::RespDirectory>> aliases;        // "server alias" ->
  std::map<std::string, Answer<hollowmere::RespPublicRooms>> publicRooms;  // server ->
  std::pair<int, std::string> lastPublicRoomsQuery;

 private:
  // Takes no lock itself: each caller already holds mu, and std::mutex must not be locked twice by
  // one thread.
  template <class T>
  static Result<T> answer(const std::map<std::string, Answer<T>>& table, const std::string& key) {
    auto it = table.find(key);
    if (it == table.end()) return NewError("unreachable server");
    if (it->second.failStatus < 0) return it->second.value;
    if (it->second.failStatus == 0) return NewError("connection refused");
    // The status travels inside an HTTPError turned into a general error, which lets a route tell
    // a remote 404 from a connection that was never made.
    lindquay::HTTPError e;
    e.Code = it->second.failStatus;
    e.Message = "remote error";
    return e.ToError();
  }
};

class ScriptedPublicRooms final : public api::ExtraPublicRoomsProvider {
 public:
  // The list is copied while the lock is held, so a test may change rooms during a request without
  // disturbing the copy being served.
  std::vector<hollowmere::PublicRoom> Rooms() override {
    std::lock_guard lock(mu);
    return rooms;
  }
  std::mutex mu;
  std::vector<hollowmere::PublicRoom> rooms;
};

// The recording stand-ins of what the room routes call beside the room
// server and the accounts.
struct RoomStandIns {
  // Hands them to Setup.
  void Apply(SetupOptions& o) {
    // Setup receives plain addresses of this object's members. They go stale if the object is
    // moved or destroyed, so it has to outlive the routes built from these options.
    o.syncProducer = &clientData;
    o.rooms.eduAPI = &edu;
    o.rooms.keyAPI = &keys;
    o.rooms.fsAPI = &fsAPI;
    o.rooms.federation = &federation;
    o.rooms.transactionsCache = txnCache.get();
    o.rooms.extRoomsProvider = &extraRooms;
  }

  RecordingEDU edu;
  ScriptedKeys keys;
  federationsender::api::NoFederation fsAPI;
  ScriptedFederation federation;
  ScriptedPublicRooms extraRooms;
  // An hour between cleanups is far longer than a test runs, so no periodic cleanup falls between
  // a request and its repeat with the same transaction ID.
  std::unique_ptr<transactions::Cache> txnCache = transactions::NewWithCleanupPeriod(std::chrono::hours(1));
  // Declared before clientData, which is constructed with its address. Messages the client routes
  // produce for the sync API can be read back here.
  CapturingProducer clientDataLog;
  producers::SyncAPIProducer clientData{"KorvalinOutputClientData", &clientDataLog};
};

// Every component the room routes call, over stores on one engine.
struct RoomsHomeserver : RoomStandIns {
  // The steps depend on each other: configuration first, then the stores, the user API and room
  // server over them, the routes over those, and the listener last. tweak runs before a store is
  // opened; tweakSetup runs just before the routes are made.
  explicit RoomsHomeserver(Engine engine, const std::function<void(config::Korvalin&)>& tweak = nullptr,
                           const std::function<void(SetupOptions&)>& tweakSetup = nullptr)
      : engine(engine) {
    cfg = config::Defaults();
    cfg.Global.ServerName = "test.local";
    cfg.Global.KeyID = "ed25519:test";
    cfg.Global.PrivateKey = crypto::Ed25519Generate().private_key;
    // A test sends many requests in quick succession from one client, which a rate limit would
    // answer with errors unrelated to the route under test.
    cfg.ClientAPI.RateLimiting.Enabled = false;
    cfg.MSCs.MSCs = {"msc2836"};
    // Four is the lowest cost bcrypt accepts. Each test registers users afresh, so a higher cost
    // would slow the whole suite.
    cfg.UserAPI.BCryptCost = 4;
    EXPECT_FALSE(cfg.Derive());
    // Comes after Derive, so a tweak may add to the derived settings without having them
    // recomputed. The application service test relies on this when it pushes into
    // Derived.ApplicationServices.
    if (tweak) tweak(cfg);

    // A copy: the accounts connection string is set here only, while the device and room server
    // databases below are set in cfg itself.
    config::DatabaseOptions accountsDB = cfg.UserAPI.AccountDatabase;
    accountsDB.ConnectionString = korvalin::testing::NewDatabase(engine, dir, "accounts");
    cfg.UserAPI.DeviceDatabase.ConnectionString = korvalin::testing::NewDatabase(engine, dir, "devices");
    auto db = userapi::accounts::NewDatabase(accountsDB, cfg.Global.ServerName, cfg.UserAPI.BCryptCost,
                                             cfg.UserAPI.OpenIDTokenLifetimeMS);
    EXPECT_TRUE(db.ok()) << db.error().Message();
    accountStore = *db;
    userAPI = userapi::NewInternalAPI(accountStore, cfg.UserAPI, cfg.Derived.ApplicationServices, &deviceKeys);
    accountsAdapter = std::make_unique<userutil::UserAPIAccountDatabase>(userAPI.get(), cfg.Global.ServerName);

    cfg.RoomServer.Database.ConnectionString =
        config::DataSource(korvalin::testing::NewDatabase(engine, dir, "roomserver"));
    auto caches = caching::NewInMemoryLRUCache(false, std::chrono::milliseconds(0));
    EXPECT_TRUE(caches.ok());
    // The store and the room server below are given the same caches, so both work from one set of
    // cached entries.
    auto rsDB = roomserver::storage::Open(cfg.RoomServer.Database, *caches);
    EXPECT_TRUE(rsDB.ok()) << rsDB.error().Message();
    // The room server writes its output to roomOutput, which is what NewRoomEvents and the tests
    // read in place of a sync API.
    rs = roomserver::internal::NewRoomserverAPI(cfg.RoomServer, std::move(rsDB).value(), roomOutput,
                                                "KorvalinOutputRoomEvent", *caches, nullptr, {});
    rs->SetFederationSenderAPI(&fsAPI);

    SetupOptions o;
    o.publicAPIMux = &root.PathPrefix("/_matrix/client/").Subrouter();
    o.quarnelAdminRouter = &root.PathPrefix("/_quarnel/").Subrouter();
    o.cfg = &cfg.ClientAPI;
    o.accountDB = accountsAdapter.get();
    o.userAPI = userAPI.get();
    o.mscCfg = &cfg.MSCs;
    Apply(o);
    o.rooms.rsAPI = rs.get();
    o.rooms.clock = clock;
    if (tweakSetup) tweakSetup(o);
    state = Setup(o);
    http::ServerOptions opts;
    opts.body_limit = root.AsBodyLimit();
    // Created once the routes are registered, so the first request already finds the complete
    // router. The body limit comes from the same router.
    server = std::make_unique<http::testing::TestServer>(root.AsHandler(), opts);
  }

  std::string UserID(const std::string& name) const { return "@" + name + ":test.local"; }

  // Paths not under "/_" are of the "/_matrix/client/r0" router.
  Resp Do(const std::string& method, const std::string& path, const std::string& body = "",
          const std::string& token = "") {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // "/createRoom" becomes "/_matrix/client/r0/createRoom", while a path that begins with "/_" is
    // sent unchanged.
    return DoRequest(client, *server, method, path.rfind("/_", 0) == 0 ? path : "/_matrix/client/r0" + path, body,
                     token);
  }

  // Returns the access token, not the user ID; use UserID for that. The name is pasted into the
  // JSON unescaped, so it must hold no quotes or backslashes. A test that logs in again has to use
  // this same password.
  std::string Register(const std::string& name) {
    auto r = Do("POST", "/register",
                R"({"username":")" + name + R"(","password":"password123","auth":{"type":"m.login.dummy"}})");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Str("access_token");
  }

  // A new room of token's user; its ID.
  std::string CreateRoom(const std::string& token, const std::string& body = "{}") {
    auto r = Do("POST", "/createRoom", body, token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Str("room_id");
  }

  // The event ID of a new m.room.message.
  std::string Send(const std::string& token, const std::string& roomID, const std::string& text = "hello") {
    // Uses POST without a transaction ID, so equal texts still make separate events. The text goes
    // into the JSON unescaped.
    auto r = Do("POST", "/rooms/" + roomID + "/send/m.room.message", R"({"msgtype":"m.text","body":")" + text + R"("})",
                token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Str("event_id");
  }

  // For joins that must succeed. A refusal is recorded as a test failure, but the test goes on.
  void Join(const std::string& token, const std::string& roomID) {
    auto r = Do("POST", "/rooms/" + roomID + "/join", "{}", token);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  void Invite(const std::string& token, const std::string& roomID, const std::string& userID) {
    auto r = Do("POST", "/rooms/" + roomID + "/invite", R"({"user_id":")" + userID + R"("})", token);
    EXPECT_EQ(r.status, 200) << r.body;
  }

  // The room's current state event, as the room server holds it.
  std::optional<hollowmere::Event> CurrentState(const std::string& roomID, const std::string& type,
                                                const std::string& stateKey) {
    // Asks the room server directly, without a token, so the answer does not depend on which user
    // may see the room. Tests of visibility go through the HTTP routes instead.
    roomserver::api::QueryCurrentStateResponse res;
    EXPECT_FALSE(rs->QueryCurrentState(Context::Background(), {roomID, {{type, stateKey}}}, res));
    auto it = res.StateEvents.find({type, stateKey});
    if (it == res.StateEvents.end()) return std::nullopt;
    return it->second.EventRef();
  }
  std::string MembershipOf(const std::string& roomID, const std::string& userID) {
    auto ev = CurrentState(roomID, "m.room.member", userID);
    // An empty string means the room has no member event for the user, which differs from "leave".
    // "?" marks a member event whose membership cannot be read.
    return ev ? ev->Membership().value_or("?") : "";
  }
  std::optional<hollowmere::Event> EventByID(const std::string& eventID) {
    roomserver::api::QueryEventsByIDResponse res;
    EXPECT_FALSE(rs->QueryEventsByID(Context::Background(), {{eventID}}, res));
    // An unknown ID gives an empty optional rather than a failure, so callers assert on the result
    // before using it.
    if (res.Events.empty()) return std::nullopt;
    return res.Events.front().EventRef();
  }

  // The events the room server wrote as new room events, in order.
  std::vector<hollowmere::Event> NewRoomEvents(const std::string& roomID = "") {
    std::vector<hollowmere::Event> out;
    // Parses the whole log again on each call. Other outputs, such as invites, are skipped, and an
    // empty roomID takes the events of all rooms. Comparing the size before and after a request
    // shows whether it stored an event.
    for (const auto& m : roomOutput->Sent()) {
      auto o = roomserver::api::OutputEvent::FromJSON(json::parse(m.value));
      if (!o.ok() || o->Type != roomserver::api::OutputTypeNewRoomEvent || !o->NewRoomEvent) continue;
      const hollowmere::Event& ev = o->NewRoomEvent->Event.EventRef();
      if (roomID.empty() || ev.RoomID() == roomID) out.push_back(ev);
    }
    return out;
  }

  Engine engine;
  // Members are destroyed in reverse order, so the directory goes only after the stores and
  // servers declared below it, which may still have database files open in it.
  korvalin::testing::TempDir dir;
  config::Korvalin cfg;
  std::shared_ptr<userapi::accounts::Database> accountStore;
  std::unique_ptr<userutil::UserAPIAccountDatabase> accountsAdapter;
  keyserver::api::testing::IgnoringKeyServer deviceKeys;  // hears the user API's device changes
  std::shared_ptr<userapi::api::UserInternalAPI> userAPI;
  std::shared_ptr<CapturingProducer> roomOutput = std::make_shared<CapturingProducer>();
  std::unique_ptr<roomserver::internal::RoomserverInternalAPI> rs;
  // Stands still at 2023-11-14T22:13:20Z.
  std::shared_ptr<clocks::testing::FakeClock> clock = std::make_shared<clocks::testing::FakeClock>();
  http::Router root;
  std::shared_ptr<State> state;
  http::Client client;
  // Declared last and so destroyed first: the listener goes before the router, the route state and
  // the stores its handlers use.
  std::unique_ptr<http::testing::TestServer> server;
};

}  // namespace korvalin::clientapi::routing::testing
