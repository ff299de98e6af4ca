/*
 * Assembles a whole server inside the test process, with both MSC features and, on request, a real
 * overlay connection, and builds signed rooms to feed it. Node::Start wires the parts from the
 * bottom up, and the destructor takes them down in a set order. Outgoing federation calls go to
 * scripted answers, which record them, or to a direct client over the overlay. RoomBuilder tracks
 * a room's newest shared event and its state, so each new event builds on those. The event clock,
 * topic counter and message log are common to the nodes of the process.
 */
#include "mscs/testing/assembly.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "mscs/mount.h"
#include "overlay/signing/keydb.h"
#include "roomserver/api/wrappers.h"
#include "roomserver/roomserver.h"
#include "tests/testutil/events.h"

namespace korvalin::mscs::testing {

namespace json = boost::json;

namespace {

constexpr const char* kOverlayKeyID = "ed25519:korvalin-demo-yggdrasil";
constexpr const char* kTestKeyID = "ed25519:test";

// Every event of the process gets a later timestamp than the one before.
std::atomic<int64_t> eventClock{0};
// Each server of the process has topics of its own.
std::atomic<int> topicSeq{0};

config::DataSource SQLiteIn(const std::string& dir, const std::string& file) {
  return config::DataSource("file:" + dir + "/" + file);
}

// The process has one message log (the first node's broker serves every
// node after it), so its file lives in a folder of the process's own,
// removed at exit: a test's folder goes with its test while the broker
// still uses the file. Empty if it could not be made.
const std::string& MessageLogDir() {
  static const struct Dir {
    std::string path;
    Dir() {
      // mkdtemp replaces the X's in place, so t holds the real path once the call succeeds. On
      // failure path stays empty, which Node::Start turns into an error.
      std::string t = (std::filesystem::temp_directory_path() / "korvalin-log-XXXXXX").string();
      if (mkdtemp(t.data())) path = t;
    }
    ~Dir() {
      // With an error code, remove_all reports file system failures without throwing; an exception
      // leaving this destructor would end the process.
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
  } dir;
  return dir.path;
}

}  // namespace

std::string Tokens::Add(const std::string& userID) {
  std::lock_guard<std::mutex> g(mu_);
  std::string token = "token-" + std::to_string(devices_.size()) + "-" + userID;
  // The right side is evaluated before devices_[token] inserts, so size() is still the old count.
  // The first call for @alice:test gives token-0-@alice:test and DEVICE0.
  devices_[token] = httputil::Device{"DEVICE" + std::to_string(devices_.size()), userID};
  return token;
}

Error Tokens::QueryAccessToken(Context, const httputil::QueryAccessTokenRequest& req,
                               httputil::QueryAccessTokenResponse& res) {
  std::lock_guard<std::mutex> g(mu_);
  // An unknown token leaves res.Device untouched and is not an error, so the caller has to tell
  // from the device.
  if (auto it = devices_.find(req.AccessToken); it != devices_.end()) res.Device = it->second;
  return {};
}

Error ScriptedFederation::QueryJoinedHostServerNamesInRoom(Context ctx,
                                                           const QueryJoinedHostServerNamesInRoomRequest& req,
                                                           QueryJoinedHostServerNamesInRoomResponse& res) {
  // A Hosts function set by the test takes precedence, and its error is passed on. The room server
  // is asked only when there is none.
  if (Hosts) {
    KV_ASSIGN_OR_RETURN(res.ServerNames, Hosts(req.RoomID));
    return {};
  }
  if (rs_ == nullptr) return NewError("no room server to ask for the joined servers");
  return DirectFederation(nullptr, rs_).QueryJoinedHostServerNamesInRoom(ctx, req, res);
}

Result<hollowmere::MSC2836EventRelationshipsResponse> ScriptedFederation::MSC2836EventRelationships(
    Context, const hollowmere::ServerName& destination, const hollowmere::MSC2836EventRelationshipsRequest& r,
    const hollowmere::RoomVersion& roomVersion) {
  {
    // Recorded before the answer is looked up, so calls to servers that do not answer are counted
    // too. The lock covers the list alone and is not held while the test's function runs.
    std::lock_guard<std::mutex> g(mu_);
    threadCalls_.push_back({destination, r});
  }
  auto it = Threads.find(destination);
  if (it == Threads.end()) return Errorf("{} does not answer", destination);
  KV_ASSIGN_OR_RETURN(hollowmere::MSC2836EventRelationshipsResponse res, it->second(r));
  // As it would come over the wire: fresh events, none shared with the
  // test's.
  return hollowmere::MSC2836EventRelationshipsResponse::FromJSON(res.ToJSON(), roomVersion);
}

Result<hollowmere::MSC2946SpacesResponse> ScriptedFederation::MSC2946Spaces(Context,
                                                                            const hollowmere::ServerName& destination,
                                                                            const std::string& roomID,
                                                                            const hollowmere::MSC2946SpacesRequest& r) {
  {
    std::lock_guard<std::mutex> g(mu_);
    spacesCalls_.push_back({destination, roomID, r});
  }
  auto it = Spaces.find(destination);
  if (it == Spaces.end()) return Errorf("{} does not answer", destination);
  KV_ASSIGN_OR_RETURN(hollowmere::MSC2946SpacesResponse res, it->second(roomID, r));
  // The trip through JSON leaves only what the wire form carries. Unlike the thread answer, this
  // one is parsed without a room version.
  return hollowmere::MSC2946SpacesResponse::FromJSON(res.ToJSON());
}

std::vector<ScriptedFederation::ThreadCall> ScriptedFederation::ThreadCalls() {
  // The copy is made under the lock, so a test can read it while further calls are being recorded.
  std::lock_guard<std::mutex> g(mu_);
  return threadCalls_;
}

std::vector<ScriptedFederation::SpacesCall> ScriptedFederation::SpacesCalls() {
  std::lock_guard<std::mutex> g(mu_);
  return spacesCalls_;
}

// Every server of the process hears every persisted event; each takes
// those its own room server holds.
struct Node::HookTarget {
  // Not owned: the room server belongs to the Node, which drops its hook before it drops RS.
  roomserver::api::RoomserverInternalAPI* rs = nullptr;
  std::shared_ptr<msc2836::Feature> threads;
  std::shared_ptr<msc2946::Feature> spaces;

  void OnEventPersisted(const hollowmere::HeaderedEvent& ev) {
    roomserver::api::QueryEventsByIDResponse held;
    // A failed query is treated like an event that is not held. Without this check a node would
    // index events that only its neighbours in the process received.
    if (rs->QueryEventsByID(Context::Background(), {{ev.EventRef().EventID()}}, held) || held.Events.empty()) return;
    threads->OnEventPersisted(ev);
    spaces->OnEventPersisted(ev);
  }
};

// Any step may return early, and the destructor then runs on a half-built node. That is why it
// tests the server, thread, transport and overlay before using them.
Result<std::unique_ptr<Node>> Node::Start(NodeOptions o) {
  std::unique_ptr<Node> n(new Node());
  config::Korvalin cfg = config::Defaults();
  std::string keyID = kTestKeyID;
  std::string name = o.Name, privateKey = o.PrivateKey;
  if (o.Overlay) {
    yggconn::NodeOptions no;
    no.config_path = yggconn::NodeConfigPath(o.Dir, "node");
    // Port 0 lets the system choose a free port, so several nodes can listen at once.
    no.listen = "tcp://127.0.0.1:0";
    no.multicast = false;
    no.static_peer = o.Peer;
    KV_ASSIGN_OR_RETURN(n->Overlay, yggconn::Node::Start(std::move(no)));
    // With an overlay, the server name and signing key come from the overlay node, and o.Name and
    // o.PrivateKey have no effect.
    name = n->Overlay->DerivedServerName();
    privateKey = n->Overlay->SigningPrivateKey();
    keyID = kOverlayKeyID;
    n->KeyRing = std::make_shared<hollowmere::KeyRing>();
    n->KeyRing->KeyDatabase = std::make_shared<signing::YggdrasilKeys>();
  } else {
    n->KeyRing = std::make_shared<hollowmere::KeyRing>();
    n->KeyRing->KeyDatabase = o.Keys;
  }
  cfg.Global.ServerName = name;
  cfg.Global.KeyID = keyID;
  cfg.Global.PrivateKey = privateKey;
  // The nodes get the prefixes MSC0, MSC1 and so on, which keeps their topics apart in the one
  // message log they share.
  cfg.Global.Kafka.TopicPrefix = "MSC" + std::to_string(topicSeq++);
  if (MessageLogDir().empty()) return NewError("no folder for the message log");
  cfg.Global.Kafka.Database.ConnectionString = SQLiteIn(MessageLogDir(), "tolvane.db");
  cfg.RoomServer.Database.ConnectionString =
      o.RoomServerDSN.empty() ? SQLiteIn(o.Dir, "roomserver.db") : config::DataSource(o.RoomServerDSN);
  cfg.MSCs.Database.ConnectionString = o.MSCsDSN.empty() ? SQLiteIn(o.Dir, "mscs.db") : config::DataSource(o.MSCsDSN);
  cfg.MSCs.MSCs = {"msc2836", "msc2946"};
  cfg.MSCs.MSC2836 = o.Limits;
  KV_ASSIGN_OR_RETURN(n->Base, setup::TryNewBaseKorvalin(std::move(cfg), "Monolith"));

  n->RS = roomserver::NewInternalAPI(*n->Base, n->KeyRing.get());
  // Sender is a member of the heap-allocated Node, so its address stays valid when the unique_ptr
  // is handed to the caller.
  n->RS->SetFederationSenderAPI(&n->Sender);

  if (n->Overlay) {
    http::ClientOptions co;
    co.dialers["matrix"] = n->Overlay->DialFunc();
    co.dial_timeout = std::chrono::seconds(5);
    n->Transport = std::make_shared<http::Client>(std::move(co));
    n->FedClient = std::make_shared<hollowmere::FederationClient>(name, keyID, privateKey, n->Transport);
    n->direct_ = std::make_unique<DirectFederation>(n->FedClient.get(), n->RS.get());
  }
  // A federation passed in by the test wins even if the node has an overlay. Without an overlay
  // there is no direct one to fall back on, so o.Federation is then required.
  n->Federation = o.Federation != nullptr ? o.Federation : n->direct_.get();
  if (n->Federation == nullptr) return NewError("a node without an overlay needs a federation to call");

  KV_ASSIGN_OR_RETURN(n->Threads, msc2836::Setup(*n->Base, n->RS.get(), n->Federation, n->Tokens, n->KeyRing.get()));
  KV_ASSIGN_OR_RETURN(n->Spaces, msc2946::Setup(*n->Base, n->RS.get(), n->Tokens, n->Federation, n->KeyRing.get()));
  n->hook_ = std::make_shared<HookTarget>(HookTarget{n->RS.get(), n->Threads, n->Spaces});
  // Attached only once the room server and both features exist, since the target uses all three
  // for an event.
  AttachPersistedHook(n->hook_);

  if (n->Overlay) {
    // The overlay serves the federation routes only, as the entry point's
    // listener does.
    auto overlayRouter = std::make_shared<http::Router>();
    overlayRouter->PathPrefix(setup::kPublicFederationPathPrefix).Handler(n->Base->Router.AsHandler());
    http::ServerOptions so;
    so.body_limit = n->Base->Router.AsBodyLimit();
    // The handler holds its own reference to the router, which therefore outlives this block.
    n->server_ =
        std::make_unique<http::Server>([overlayRouter](http::Request& req) { return overlayRouter->Serve(req); }, so);
    n->listener_ = n->Overlay->Listener();
    // The thread works on raw pointers to the server and the listener, so both must stay alive
    // until it has been joined.
    n->serving_ = std::thread([s = n->server_.get(), l = n->listener_.get()] { (void)s->Serve(*l); });
  }
  return n;
}

Node::~Node() {
  // Shutdown comes before join because the thread is inside Serve. The join can't be left out:
  // destroying a std::thread that is still joinable terminates the process.
  if (server_) (void)server_->Shutdown();
  if (serving_.joinable()) serving_.join();
  if (Transport) Transport->CloseIdleConnections();
  // From here the order is the reverse of the wiring: the features were set up with pointers to
  // the room server, and the room server was built on Base.
  hook_.reset();
  Threads.reset();
  Spaces.reset();
  RS.reset();
  Base.reset();
  // Closed last, as the server, its listener and the transport all ran over it.
  if (Overlay) Overlay->Close();
}

Signer Node::Key() const { return Signer{Name(), Base->Cfg.Global.KeyID, Base->Cfg.Global.PrivateKey}; }

bool Node::Reaches(const Node& other) const { return Overlay && Overlay->Reachable(other.Name()); }

http::Response Node::Do(const std::string& method, const std::string& target, const std::string& token,
                        const std::string& body) {
  http::Request req;
  req.method = method;
  req.target = target;
  // Splits at the first question mark: "/a?b=1&c=2" gives the path "/a" and the query "b=1&c=2".
  // Without one, q is npos and substr returns the whole target as the path.
  size_t q = target.find('?');
  req.path = target.substr(0, q);
  req.raw_query = q == std::string::npos ? "" : target.substr(q + 1);
  if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
  if (!body.empty()) req.headers.Set("Content-Type", "application/json");
  req.body = body;
  // Goes straight into the router, with no socket in between, so it works on nodes without an
  // overlay as well.
  return Base->Router.Serve(req);
}

Result<hollowmere::Event> RoomBuilder::Make(const Signer& by, const std::string& sender, const std::string& type,
                                            std::optional<std::string> stateKey, const json::value& content,
                                            const json::value& unsignedData) {
  // Nothing in the builder changes here, so two calls in a row give siblings that rest on the same
  // state and front. The clock is raised before use: the first event of the process is stamped
  // 1'700'000'000'001 ms, the next one a millisecond later, across all builders.
  korvalin::testing::EventSpec s{
      .RoomID = RoomID,
      .Type = type,
      .StateKey = stateKey,
      .Content = content,
      .Sender = sender,
      .AuthEvents = korvalin::testing::EventIDsJSON(korvalin::testing::AuthEventIDsFor(state_, type, stateKey, sender)),
      .Unsigned = unsignedData,
      .Time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000 + ++eventClock)),
      .Origin = by.Name,
      .KeyID = by.KeyID,
      .PrivateKey = by.PrivateKey};
  return korvalin::testing::TryBuildEvent(korvalin::testing::Follow(s, front_));
}

Result<hollowmere::Event> RoomBuilder::Send(const Signer& by, const std::string& sender, const std::string& type,
                                            std::optional<std::string> stateKey, const json::value& content,
                                            const std::vector<roomserver::api::RoomserverInternalAPI*>& to, bool shared,
                                            const json::value& unsignedData) {
  KV_ASSIGN_OR_RETURN(hollowmere::Event ev, Make(by, sender, type, std::move(stateKey), content, unsignedData));
  KV_TRY(Submit(ev, to, shared));
  return ev;
}

Error RoomBuilder::Submit(const hollowmere::Event& ev, const std::vector<roomserver::api::RoomserverInternalAPI*>& to,
                          bool shared) {
  // The first failure ends the loop. Servers earlier in the list then already have the event,
  // while the builder has not moved on.
  for (auto* rs : to) {
    KV_TRY(roomserver::api::SendEvents(Context::Background(), *rs, roomserver::api::KindNew, {ev.Headered("6")}, "",
                                       std::nullopt));
  }
  // An event that is not shared leaves state and front alone, so later events don't refer to one
  // that some servers never received.
  if (shared) accept(ev);
  return {};
}

Error RoomBuilder::Create(const Signer& by, const std::string& creator,
                          const std::vector<roomserver::api::RoomserverInternalAPI*>& to, json::object createExtra) {
  json::object create{{"creator", creator}, {"room_version", "6"}};
  // Applied after the defaults, so the extra keys can replace creator and room_version as well as
  // add to them.
  for (auto& [k, v] : createExtra) create[k] = v;
  // The order follows the room's authorization rules: the creator's join needs the create event,
  // and the power levels need a joined sender.
  KV_TRY(Send(by, creator, "m.room.create", "", create, to).error());
  KV_TRY(Send(by, creator, "m.room.member", creator, json::object{{"membership", "join"}}, to).error());
  // With the defaults at 0, any joined user may send messages and state events such as space
  // arrows without being given power first.
  KV_TRY(Send(by, creator, "m.room.power_levels", "",
              json::object{{"users", json::object{{creator, 100}}},
                           {"users_default", 0},
                           {"state_default", 0},
                           {"events_default", 0}},
              to)
             .error());
  // Public, so that Join works without an invite.
  return Send(by, creator, "m.room.join_rules", "", json::object{{"join_rule", "public"}}, to).error();
}

Error RoomBuilder::Join(const Signer& by, const std::string& user,
                        const std::vector<roomserver::api::RoomserverInternalAPI*>& to) {
  return Send(by, user, "m.room.member", user, json::object{{"membership", "join"}}, to).error();
}

void RoomBuilder::accept(const hollowmere::Event& ev) {
  // The event becomes the only predecessor of the next one, which keeps the room's history a
  // straight line.
  front_ = {ev};
  // A later event with the same type and state key takes the earlier one's place. Messages move
  // the front but leave the state as it is.
  if (ev.StateKey()) state_[{ev.Type(), *ev.StateKey()}] = ev;
}

// The parent is named inside m.relationship, so the link travels in the event's content.
json::object ReplyTo(const std::string& parentID, const std::string& body) {
  return json::object{{"body", body},
                      {"m.relationship", json::object{{"rel_type", "m.reference"}, {"event_id", parentID}}}};
}

}  // namespace korvalin::mscs::testing
