#pragma once
// Fixtures of the federation API's tests: this server with its routes, the
// components they call as scripted fakes (or the real room server), rooms
// built event by event, and remote servers that sign with their own keys,
// send us requests and answer ours over loopback HTTP.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "federationapi/deps.h"
#include "federationapi/routing/routing.h"
#include "federationsender/api/nofederation.h"
#include "hollowmere/canonicaljson.h"
#include "hollowmere/client.h"
#include "hollowmere/testing/federation.h"
#include "internal/http/router.h"
#include "internal/http/tcp.h"
#include "internal/http/testserver_test.h"
#include "roomserver/api/fakeapi_test.h"
#include "roomserver/api/wrappers.h"
#include "setup/config/config.h"
#include "tests/testutil/events.h"
#include "userapi/api/api.h"
#include "userapi/api/fakeapi_test.h"

namespace korvalin {
inline std::ostream& operator<<(std::ostream& o, const Error& e) { return o << (e ? e.Message() : "<nil>"); }
}  // namespace korvalin

namespace korvalin::federationapi::testing {

namespace json = boost::json;
using hollowmere::Event;
using hollowmere::HeaderedEvent;
using hollowmere::testing::TestServerKey;

inline const Context kCtx = Context::Background();
inline constexpr const char* kLocalName = "local.test";

// The key of this server in every test.
inline const TestServerKey& LocalKey() {
  static const TestServerKey k{kLocalName};
  return k;
}

// The federation sender of every test: it outlives the wake-up tasks that
// requests start.
inline federationsender::api::NoFederation* TestFederationSender() {
  static auto* fs = new federationsender::api::NoFederation();
  return fs;
}

// A room built event by event by whichever server's key is given, each
// event on top of the one before, with the auth events the rules need.
class RoomBuilder {
 public:
  RoomBuilder(std::string roomID, hollowmere::RoomVersion version = "6")
      : RoomID(std::move(roomID)), Version(std::move(version)) {}

  // The next event; prev: the events it follows (default: the last one);
  // depth: in place of the one after them.
  Event Next(const TestServerKey& key, const std::string& sender, const std::string& type,
             std::optional<std::string> stateKey, json::value content,
             std::optional<std::vector<Event>> prev = std::nullopt, bool keep = true,
             std::optional<int64_t> depth = std::nullopt) {
    std::vector<Event> prevs =
        prev ? *prev : (Events.empty() ? std::vector<Event>{} : std::vector<Event>{Events.back()});
    korvalin::testing::EventSpec s{.RoomID = RoomID,
                                   .Type = type,
                                   .StateKey = stateKey,
                                   .Content = content,
                                   .Sender = sender,
                                   .Time = clock_.Next(),
                                   .Origin = key.Name,
                                   .KeyID = key.ID,
                                   .PrivateKey = key.Pair.private_key,
                                   .Version = Version};
    s.AuthEvents = korvalin::testing::EventRefsJSON(s, AuthFor(type, stateKey, sender));
    korvalin::testing::Follow(s, prevs);
    auto ev = depth ? korvalin::testing::TryBuildEventAtDepth(s, *depth) : korvalin::testing::TryBuildEvent(s);
    EXPECT_TRUE(ev.ok()) << ev.error().Message();
    if (!ev.ok()) return Event();
    if (keep) Accept(*ev);
    return *ev;
  }

  // Takes an event made elsewhere as the room's newest.
  void Accept(const Event& ev) {
    Events.push_back(ev);
    if (ev.StateKey()) State[{ev.Type(), *ev.StateKey()}] = ev;
    StateAt.push_back(State);
  }

  // create, the creator's join, power levels (creator 100), join rules.
  void Create(const TestServerKey& key, const std::string& creator, const std::string& joinRule = "public") {
    Next(key, creator, "m.room.create", "", json::object{{"creator", creator}, {"room_version", Version.str()}});
    Next(key, creator, "m.room.member", creator, json::object{{"membership", "join"}});
    Next(key, creator, "m.room.power_levels", "", json::object{{"users", json::object{{creator, 100}}}});
    Next(key, creator, "m.room.join_rules", "", json::object{{"join_rule", joinRule}});
  }

  std::vector<Event> AuthFor(const std::string& type, const std::optional<std::string>& stateKey,
                             const std::string& sender) const {
    return korvalin::testing::AuthEventsFor(State, type, stateKey, sender);
  }

  // The state before the event at index i (the state after i-1).
  std::vector<Event> StateBefore(size_t i) const {
    std::vector<Event> out;
    if (i == 0) return out;
    for (const auto& [k, e] : StateAt[i - 1]) out.push_back(e);
    return out;
  }
  // Every auth event of the events, transitively, among the room's events.
  std::vector<Event> AuthChain(const std::vector<Event>& of) const {
    std::map<std::string, Event> byID;
    for (const auto& e : Events) byID[e.EventID()] = e;
    std::set<std::string> seen;
    std::vector<Event> out;
    std::vector<std::string> todo;
    for (const auto& e : of) todo.insert(todo.end(), e.AuthEventIDs().begin(), e.AuthEventIDs().end());
    while (!todo.empty()) {
      std::string id = todo.back();
      todo.pop_back();
      if (!seen.insert(id).second) continue;
      auto it = byID.find(id);
      if (it == byID.end()) continue;
      out.push_back(it->second);
      todo.insert(todo.end(), it->second.AuthEventIDs().begin(), it->second.AuthEventIDs().end());
    }
    return out;
  }
  size_t IndexOf(const std::string& eventID) const {
    for (size_t i = 0; i < Events.size(); i++) {
      if (Events[i].EventID() == eventID) return i;
    }
    return Events.size();
  }

  std::string RoomID;
  hollowmere::RoomVersion Version;
  std::vector<Event> Events;
  std::map<std::pair<std::string, std::string>, Event> State;
  std::vector<std::map<std::pair<std::string, std::string>, Event>> StateAt;

 private:
  clocks::testing::FakeClock clock_{korvalin::testing::kTestEventFirst};
};

// A remote server: its own key, the requests it sends us (signed with
// that key) and a loopback HTTP server answering ours from the events it
// knows and what the test scripts.
class RemoteServer {
 public:
  struct Seen {
    std::string method, path, query, body;
  };
  using Handler = std::function<http::Response(const http::Request&)>;

  explicit RemoteServer(std::string name)
      : Key{std::move(name)}, server_([this](http::Request& r) { return Serve(r); }) {}

  // A request from this server to us, signed with its key, as our router
  // sees it.
  http::Request Signed(const std::string& method, const std::string& uri,
                       const std::optional<json::value>& body = std::nullopt,
                       const std::string& to = kLocalName) const {
    return hollowmere::testing::Incoming(hollowmere::testing::SignedRequest(Key, to, method, uri, body));
  }

  // Answers GET /event/{id} for these events.
  void Know(const std::vector<Event>& events) {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& e : events) events_[e.EventID()] = e;
  }
  // Answers requests whose path starts with prefix (the longest prefix
  // wins over the events it knows).
  void On(const std::string& prefix, Handler h) {
    std::lock_guard<std::mutex> g(mu_);
    handlers_[prefix] = std::move(h);
  }
  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }
  int Count(const std::string& prefix) {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (const auto& s : seen_) n += s.path.rfind(prefix, 0) == 0;
    return n;
  }
  // The most /event requests that were in flight at once.
  int MaxConcurrentEvents() { return maxInFlight_.load(); }
  // Holds every /event answer until that many /event requests have
  // arrived (for concurrency checks).
  void HoldEvents(int until) {
    std::lock_guard<std::mutex> g(holdMu_);
    holdUntil_ = until;
  }

  const std::string& Address() const { return server_.address(); }

  static http::Response JSONAnswer(int status, const json::value& body) {
    http::Response res;
    res.status = status;
    res.body = json::serialize(body);
    res.headers.Set("Content-Type", "application/json");
    return res;
  }

  TestServerKey Key;

 private:
  http::Response Serve(http::Request& r) {
    Handler h;
    std::optional<Event> known;
    {
      std::lock_guard<std::mutex> g(mu_);
      seen_.push_back({r.method, r.path, r.raw_query, r.body});
      size_t best = 0;
      for (const auto& [prefix, handler] : handlers_) {
        if (r.path.rfind(prefix, 0) == 0 && prefix.size() >= best) {
          best = prefix.size();
          h = handler;
        }
      }
      const std::string eventPrefix = "/_matrix/federation/v1/event/";
      if (!h && r.path.rfind(eventPrefix, 0) == 0) {
        auto id = http::PathUnescape(r.path.substr(eventPrefix.size()));
        if (id) {
          auto it = events_.find(*id);
          if (it != events_.end()) known = it->second;
        }
      }
    }
    bool isEvent = r.path.rfind("/_matrix/federation/v1/event/", 0) == 0;
    if (isEvent) {
      int now = ++inFlight_;
      int prev = maxInFlight_.load();
      while (now > prev && !maxInFlight_.compare_exchange_weak(prev, now)) {
      }
      {
        // Held answers let every fetch that can run at once arrive first.
        std::unique_lock<std::mutex> lock(holdMu_);
        arrived_++;
        holdCv_.notify_all();
        // A time limit only so that a broken fetch loop fails the test
        // instead of hanging it.
        holdCv_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ >= holdUntil_; });
      }
    }
    http::Response res;
    if (h) {
      res = h(r);
    } else if (known) {
      res = JSONAnswer(
          200, json::object{
                   {"origin", Key.Name}, {"origin_server_ts", 1}, {"pdus", json::array{json::parse(known->JSON())}}});
    } else {
      res = JSONAnswer(404, json::object{{"errcode", "M_NOT_FOUND"}, {"error", "Unknown"}});
    }
    if (isEvent) --inFlight_;
    return res;
  }

  std::mutex mu_;
  std::map<std::string, Event> events_;
  std::map<std::string, Handler> handlers_;
  std::vector<Seen> seen_;
  std::atomic<int> inFlight_{0}, maxInFlight_{0};
  std::mutex holdMu_;
  std::condition_variable holdCv_;
  int arrived_ = 0;
  int holdUntil_ = 0;
  http::testing::TestServer server_;
};

// An HTTP client whose "matrix://<name>/…" reaches the remote of that name.
inline std::shared_ptr<http::Client> TransportTo(const std::vector<RemoteServer*>& remotes) {
  std::map<std::string, std::string> addresses;
  for (RemoteServer* r : remotes) addresses[r->Key.Name] = r->Address();
  http::ClientOptions opts;
  opts.dialers["matrix"] = [addresses](Context ctx,
                                       const std::string& address) -> Result<std::unique_ptr<http::Stream>> {
    std::string host = address.substr(0, address.rfind(':') == std::string::npos ? address.size() : address.rfind(':'));
    auto it = addresses.find(host);
    if (it == addresses.end()) it = addresses.find(address);
    if (it == addresses.end()) return NewError("no route to " + address);
    return http::DialTCP(ctx, it->second);
  };
  return std::make_shared<http::Client>(std::move(opts));
}

// The EDU server: records every input.
class FakeEDUServer final : public deps::EDUServerInputAPI {
 public:
  Error InputReceiptEvent(Context, const deps::InputReceiptEventRequest& req,
                          deps::InputReceiptEventResponse&) override {
    std::lock_guard<std::mutex> g(mu);
    if (failReceiptAfter >= 0 && static_cast<int>(receipts.size()) >= failReceiptAfter)
      return NewError("receipt refused");
    receipts.push_back(req.InputReceiptEvent);
    return Error();
  }
  Error InputSendToDeviceEvent(Context, const deps::InputSendToDeviceEventRequest& req,
                               deps::InputSendToDeviceEventResponse&) override {
    std::lock_guard<std::mutex> g(mu);
    toDevice.push_back(req.InputSendToDeviceEvent);
    return Error();
  }
  Error InputTypingEvent(Context, const deps::InputTypingEventRequest& req, deps::InputTypingEventResponse&) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> g(mu);
      typing.push_back(req.InputTypingEvent);
      hook = onTyping;
    }
    if (hook) hook();
    return Error();
  }
  std::mutex mu;
  std::vector<deps::InputReceiptEvent> receipts;
  std::vector<deps::InputSendToDeviceEvent> toDevice;
  std::vector<deps::InputTypingEvent> typing;
  int failReceiptAfter = -1;  // receipts after this many fail
  // Called after each typing input (a transaction's EDUs are processed
  // once its PDUs are queued).
  std::function<void()> onTyping;
};

// The key server: scripted answers, recorded requests.
class FakeKeyServer final : public deps::KeyInternalAPI {
 public:
  void PerformUploadKeys(Context, const keyserver::api::PerformUploadKeysRequest&,
                         keyserver::api::PerformUploadKeysResponse& res) override {
    res.Error = deps::KeyError{"not here"};
  }
  void QueryKeyChanges(Context, const keyserver::api::QueryKeyChangesRequest&,
                       keyserver::api::QueryKeyChangesResponse& res) override {
    res.Error = deps::KeyError{"not here"};
  }
  void QueryOneTimeKeys(Context, const keyserver::api::QueryOneTimeKeysRequest&,
                        keyserver::api::QueryOneTimeKeysResponse& res) override {
    res.Error = deps::KeyError{"not here"};
  }
  void SetUserAPI(userapi::api::UserInternalAPI*) override {}
  void InputDeviceListUpdate(Context ctx, const deps::InputDeviceListUpdateRequest& req,
                             deps::InputDeviceListUpdateResponse&) override {
    std::lock_guard<std::mutex> g(mu);
    updates.push_back(req.Event);
    updateContexts.push_back(ctx);
  }
  void PerformClaimKeys(Context, const deps::PerformClaimKeysRequest& req,
                        deps::PerformClaimKeysResponse& res) override {
    std::lock_guard<std::mutex> g(mu);
    claims.push_back(req);
    res = claimAnswer;
  }
  void QueryDeviceMessages(Context, const deps::QueryDeviceMessagesRequest& req,
                           deps::QueryDeviceMessagesResponse& res) override {
    std::lock_guard<std::mutex> g(mu);
    deviceQueries.push_back(req.UserID);
    res = devicesAnswer;
  }
  void QueryKeys(Context, const deps::QueryKeysRequest& req, deps::QueryKeysResponse& res) override {
    std::lock_guard<std::mutex> g(mu);
    queries.push_back(req);
    res = keysAnswer;
  }
  std::mutex mu;
  std::vector<hollowmere::DeviceListUpdateEvent> updates;
  std::vector<Context> updateContexts;
  std::vector<deps::PerformClaimKeysRequest> claims;
  std::vector<deps::QueryKeysRequest> queries;
  std::vector<std::string> deviceQueries;
  deps::PerformClaimKeysResponse claimAnswer;
  deps::QueryKeysResponse keysAnswer;
  deps::QueryDeviceMessagesResponse devicesAnswer;
};

// The federation sender's queries.
class FakeSenderQueries final : public deps::FederationSenderQueryAPI {
 public:
  Error QueryJoinedHostServerNamesInRoom(Context, const deps::QueryJoinedHostServerNamesInRoomRequest& req,
                                         deps::QueryJoinedHostServerNamesInRoomResponse& res) override {
    res.ServerNames = hosts[req.RoomID];
    return Error();
  }
  Error QueryServerKeys(Context, const deps::QueryServerKeysRequest& req, deps::QueryServerKeysResponse& res) override {
    keyQueries.push_back(req);
    if (keysFail) return NewError("notary store down");
    res.ServerKeys = serverKeys[req.ServerName];
    return Error();
  }
  std::map<std::string, std::vector<hollowmere::ServerName>> hosts;
  std::map<std::string, std::vector<hollowmere::ServerKeys>> serverKeys;
  std::vector<deps::QueryServerKeysRequest> keyQueries;
  bool keysFail = false;
};

// The user API: profiles and OpenID tokens.
class FakeUserAPI final : public userapi::api::testing::FakeUserAPI {
 public:
  using C = Context;
  Error QueryOpenIDToken(Context, const userapi::api::QueryOpenIDTokenRequest& req,
                         userapi::api::QueryOpenIDTokenResponse& res) override {
    if (openIDFails) return NewError("token store down");
    auto it = tokens.find(req.Token);
    if (it != tokens.end()) res = it->second;
    return Error();
  }
  Error QueryProfile(Context, const userapi::api::QueryProfileRequest& req,
                     userapi::api::QueryProfileResponse& res) override {
    if (profileFails) return NewError("profile store down");
    auto it = profiles.find(req.UserID);
    if (it != profiles.end()) res = it->second;
    return Error();
  }
  std::map<std::string, userapi::api::QueryOpenIDTokenResponse> tokens;
  std::map<std::string, userapi::api::QueryProfileResponse> profiles;
  bool openIDFails = false, profileFails = false;
};

// An answer of our routes: status and JSON body (null when none).
struct Answer {
  int status = 0;
  json::value body;
  std::string raw;
  std::string Errcode() const {
    const auto* o = body.if_object();
    const auto* v = o ? o->if_contains("errcode") : nullptr;
    return v && v->is_string() ? std::string(v->get_string()) : "";
  }
  std::string Error() const {
    const auto* o = body.if_object();
    const auto* v = o ? o->if_contains("error") : nullptr;
    if (!v) v = o ? o->if_contains("message") : nullptr;
    return v && v->is_string() ? std::string(v->get_string()) : "";
  }
};

// This server: its routes over the given room server, with the fakes of
// the other components and a federation client reaching the remotes.
class LocalServer {
 public:
  LocalServer() {
    cfg.Global.ServerName = kLocalName;
    cfg.Global.KeyID = LocalKey().ID;
    cfg.Global.PrivateKey = LocalKey().Pair.private_key;
    cfg.FederationAPI.Matrix = &cfg.Global;
    cfg.MSCs.Matrix = &cfg.Global;
    keyDB->Add(LocalKey());
    fed = &root.PathPrefix("/_matrix/federation/").Subrouter();
    key = &root.PathPrefix("/_matrix/key/").Subrouter();
  }

  // Trusts the remote's key and lets our client reach it.
  void AddRemote(RemoteServer& r) {
    keyDB->Add(r.Key);
    remotes.push_back(&r);
  }

  // Mounts the routes; federation defaults to a real client reaching the
  // remotes added so far.
  void Start(roomserver::api::RoomserverInternalAPI* rs,
             std::shared_ptr<routing::FederationClient> federation = nullptr) {
    if (!federation) {
      client = std::make_shared<hollowmere::FederationClient>(kLocalName, LocalKey().ID, LocalKey().Pair.private_key,
                                                              TransportTo(remotes));
      federation = routing::FederationClientFor(client.get());
    }
    routing::Setup(*fed, *key, cfg.FederationAPI, rs, withEDU ? &edu : nullptr, TestFederationSender(), keyRing.get(),
                   federation, withUserAPI ? &users : nullptr, withKeyServer ? &keys : nullptr, cfg.MSCs, nullptr,
                   withSenderQueries ? &senderQueries : nullptr);
  }

  Answer Do(http::Request req) {
    http::Response res = root.Serve(req);
    Answer a;
    a.status = res.status;
    a.raw = res.body;
    boost::system::error_code ec;
    a.body = json::parse(res.body, ec);
    if (ec) a.body = nullptr;
    return a;
  }

  // Mounts the routes on a loopback HTTP server, for requests that must
  // cross a real connection (body limits, client disconnects).
  http::testing::TestServer& Serve() {
    if (!httpServer) {
      http::ServerOptions opts;
      opts.body_limit = root.AsBodyLimit();
      httpServer = std::make_unique<http::testing::TestServer>(root.AsHandler(), opts);
    }
    return *httpServer;
  }

  config::Korvalin cfg;
  std::shared_ptr<hollowmere::testing::StaticKeyDatabase> keyDB =
      std::make_shared<hollowmere::testing::StaticKeyDatabase>();
  std::shared_ptr<hollowmere::KeyRing> keyRing = hollowmere::testing::NewTestKeyRing(keyDB);
  http::Router root;
  http::Router* fed = nullptr;
  http::Router* key = nullptr;
  FakeEDUServer edu;
  FakeKeyServer keys;
  FakeSenderQueries senderQueries;
  FakeUserAPI users;
  bool withEDU = true, withKeyServer = true, withSenderQueries = true, withUserAPI = true;
  std::vector<RemoteServer*> remotes;
  std::shared_ptr<hollowmere::FederationClient> client;
  std::unique_ptr<http::testing::TestServer> httpServer;
};

}  // namespace korvalin::federationapi::testing
