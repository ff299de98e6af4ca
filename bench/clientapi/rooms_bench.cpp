// The room routes end to end: PUT /rooms/{roomID}/send/{eventType}/{txnID}
// over loopback TCP into the client API, which builds, signs and checks
// each event and hands it to the real room server, whose output goes to a
// tolvane broker on the same engine (as in the room server's own input
// benchmark, for the ratio of the two). One client into one room; 10
// clients (each its own user) into one shared room; 10 clients each into a
// room of its own. Beside them, in the same process and over the same
// stores, the room server's own input of the same messages built and
// signed ahead (as its input benchmark does), so that what the HTTP and
// client layers add is the ratio of two runs under the same load. And POST
// /createRoom, one client after the other creation, and one creation with
// 1,000 or 10,000 "initial_state" events. PostgreSQL runs need
// KORVALIN_TEST_POSTGRES (a base connection string; a database is created
// and dropped per run), one case per process: the key server keeps the
// process's message-log broker, opened on the first case's database.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/roomserver/benchdb.h"
#include "clientapi/routing/routing.h"
#include "clientapi/userutil/accounts_userapi.h"
#include "eduserver/api/noeduserver.h"
#include "federationsender/api/nofederation.h"
#include "hollowmere/event.h"
#include "internal/caching/caching.h"
#include "internal/crypto.h"
#include "internal/http/client.h"
#include "internal/http/server.h"
#include "internal/http/tcp.h"
#include "internal/log.h"
#include "keyserver/keyserver.h"
#include "roomserver/internal/api.h"
#include "roomserver/storage/storage.h"
#include "tolvane/storage/storage.h"
#include "tolvane/tolvane.h"
#include "userapi/storage/accounts/storage.h"
#include "userapi/userapi.h"

namespace {

using namespace korvalin;
namespace json = boost::json;

// Messages per run, whatever the number of clients.
constexpr int kEvents = 1000;
// Rooms made per run of the creation benchmark.
constexpr int kRoomsCreated = 50;

// Satisfies the routes' need for a federation client without any network. Each lookup returns an
// error at once, so a request that wrongly depended on another server shows up as a failure
// instead of as time spent waiting.
class NoOtherServers final : public clientapi::api::FederationClient {
 public:
  Result<hollowmere::RespProfile> LookupProfile(Context, const hollowmere::ServerName&, const std::string&,
                                                const std::string&) override {
    return NewError("no other servers");
  }
  Result<hollowmere::RespDirectory> LookupRoomAlias(Context, const hollowmere::ServerName&,
                                                    const std::string&) override {
    return NewError("no other servers");
  }
  Result<hollowmere::RespPublicRooms> GetPublicRooms(Context, const hollowmere::ServerName&, int, const std::string&,
                                                     bool, const std::string&) override {
    return NewError("no other servers");
  }
};

// The whole client path over stores on one engine, behind a TCP listener.
struct Env {
  // Declared first, so it is destroyed last: members go in reverse order, and the stores below are
  // opened on connection strings taken from it.
  bench::BenchDatabase files;
  // A constructor can't return an error, so it leaves the message here. Empty means the
  // constructor ran to its end; otherwise later members may still be null, so each benchmark tests
  // this before touching anything else.
  std::string error;
  // Kept as a member because the routes are given pointers into it (&cfg.ClientAPI, &cfg.MSCs).
  // Together with the serving thread's captured this, that means an Env has to stay at one
  // address.
  config::Korvalin cfg;
  std::shared_ptr<tolvane::Tolvane> broker;
  std::shared_ptr<userapi::accounts::Database> accounts;
  std::unique_ptr<clientapi::userutil::UserAPIAccountDatabase> accountsAdapter;
  std::shared_ptr<userapi::api::UserInternalAPI> userAPI;
  federationsender::api::NoFederation fsAPI;
  std::unique_ptr<roomserver::internal::RoomserverInternalAPI> rs;
  eduserver::api::NoEDUServer edu;
  std::shared_ptr<keyserver::api::KeyInternalAPI> keys;
  NoOtherServers federation;
  std::unique_ptr<transactions::Cache> txnCache = transactions::NewWithCleanupPeriod(std::chrono::hours(1));
  std::unique_ptr<clientapi::producers::SyncAPIProducer> clientData;
  http::Router root;
  std::shared_ptr<clientapi::routing::State> state;
  std::unique_ptr<http::Server> server;
  std::unique_ptr<http::TcpListener> listener;
  // Has to be joined before it is destroyed, or the program terminates. It stays empty when the
  // constructor returns early.
  std::thread serving;
  std::string base;

  // Builds from the stores upward and starts serving last, so no request can arrive while a part
  // is still missing.
  explicit Env(bool pg) : files(pg, "korvalin_clientrooms") {
    if (!files.error.empty()) {
      error = files.error;
      return;
    }
    cfg = config::Defaults();
    cfg.Global.ServerName = "bench.local";
    cfg.Global.KeyID = "ed25519:bench";
    cfg.Global.PrivateKey = crypto::Ed25519Generate().private_key;
    // One client sends up to 1,000 requests back to back, and Client::Do treats any status but 200
    // as an error, so a throttled request would end the run.
    cfg.ClientAPI.RateLimiting.Enabled = false;
    // The cost is an exponent: 4 means 2^4 = 16 rounds of bcrypt's key setup, which keeps the
    // registering of up to ten users short.
    cfg.UserAPI.BCryptCost = 4;  // the accounts are made before timing
    (void)cfg.Derive();

    auto logDB = tolvane::storage::NewDatabase(files.DSN("tolvane"));
    if (!logDB.ok()) {
      error = logDB.error().Message();
      return;
    }
    // This one broker takes both the room server's output events and what the client data producer
    // writes.
    broker = *tolvane::Tolvane::New(*logDB);

    cfg.UserAPI.AccountDatabase.ConnectionString = config::DataSource(files.DSN("accounts"));
    cfg.UserAPI.DeviceDatabase.ConnectionString = config::DataSource(files.DSN("devices"));
    auto db = userapi::accounts::NewDatabase(cfg.UserAPI.AccountDatabase, cfg.Global.ServerName, cfg.UserAPI.BCryptCost,
                                             cfg.UserAPI.OpenIDTokenLifetimeMS);
    if (!db.ok()) {
      error = db.error().Message();
      return;
    }
    accounts = *db;
    // The key server, as the binary has it; it writes its key changes to
    // the process's own message log.
    cfg.Global.Kafka.Database.ConnectionString = config::DataSource(files.DSN("keylog"));
    cfg.KeyServer.Database.ConnectionString = config::DataSource(files.DSN("keyserver"));
    // The key server and the user API refer to each other, so one has to be made first. The key
    // server starts without a user API, is passed to the user API's constructor, and gets its own
    // pointer through SetUserAPI afterwards.
    keys = keyserver::NewInternalAPI(cfg.KeyServer, nullptr);
    userAPI = userapi::NewInternalAPI(accounts, cfg.UserAPI, {}, keys.get());
    keys->SetUserAPI(userAPI.get());
    accountsAdapter =
        std::make_unique<clientapi::userutil::UserAPIAccountDatabase>(userAPI.get(), cfg.Global.ServerName);

    cfg.RoomServer.Database.ConnectionString = config::DataSource(files.DSN("roomserver"));
    cfg.RoomServer.Database.MaxOpenConnections = 10;
    auto caches = caching::NewInMemoryLRUCache(false, std::chrono::milliseconds(0));
    auto rsDB = roomserver::storage::Open(cfg.RoomServer.Database, *caches);
    if (!rsDB.ok()) {
      error = rsDB.error().Message();
      return;
    }
    rs = roomserver::internal::NewRoomserverAPI(cfg.RoomServer, std::move(rsDB).value(), broker,
                                                "KorvalinOutputRoomEvent", *caches, nullptr, {});
    // As in the room server's benchmark: no worker restarts while measured.
    rs->Inputer->Opts.IdlePeriod = std::chrono::seconds(1);
    rs->SetFederationSenderAPI(&fsAPI);
    clientData = std::make_unique<clientapi::producers::SyncAPIProducer>(
        clientapi::producers::SyncAPIProducer{"KorvalinOutputClientData", broker.get()});

    clientapi::routing::SetupOptions o;
    // Both subrouters hang off root, so the one handler the server takes from root reaches the
    // routes of each. Client::Do's targets, which begin with /_matrix/client/r0, fall under this
    // first prefix.
    o.publicAPIMux = &root.PathPrefix("/_matrix/client/").Subrouter();
    o.quarnelAdminRouter = &root.PathPrefix("/_quarnel/").Subrouter();
    o.cfg = &cfg.ClientAPI;
    o.accountDB = accountsAdapter.get();
    o.userAPI = userAPI.get();
    o.syncProducer = clientData.get();
    o.mscCfg = &cfg.MSCs;
    o.rooms.rsAPI = rs.get();
    o.rooms.eduAPI = &edu;
    o.rooms.keyAPI = keys.get();
    o.rooms.fsAPI = &fsAPI;
    o.rooms.federation = &federation;
    o.rooms.transactionsCache = txnCache.get();
    state = clientapi::routing::Setup(o);

    http::ServerOptions opts;
    opts.body_limit = root.AsBodyLimit();
    server = std::make_unique<http::Server>(root.AsHandler(), opts);
    // Port 0 lets the system pick a free port, so runs don't collide on a fixed one. The real
    // address is known only after listening, which is why base is put together from the listener.
    listener = std::move(*http::TcpListener::Listen("127.0.0.1:0"));
    base = "http://" + listener->Address();
    serving = std::thread([this] { (void)server->Serve(*listener); });
  }
  // Stops requests first, then takes down what served them. The join waits until Serve has
  // returned, so no handler loop is running when state goes. The room server is reset after the
  // routes that point to it, and while the broker, key server and other members it was wired up
  // with still exist. After a failed constructor server is null and there is no thread to join.
  ~Env() {
    if (server) {
      (void)server->Shutdown();
      serving.join();
    }
    state.reset();
    rs.reset();
  }
};

// One user's connection; keeps its connections alive between requests.
struct Client {
  Env& env;
  // Empty until Register has succeeded. Do leaves out the Authorization header while it is empty,
  // which is how the registration request itself goes out.
  std::string token;
  http::Client http;

  explicit Client(Env& e) : env(e) {}

  // Sends one request and waits for its answer. The path is relative to the r0 client API:
  // "/createRoom" goes to base + "/_matrix/client/r0/createRoom". A transport failure and any
  // status but 200 both come back as errors, the latter with the response body in the message, so
  // callers see JSON only from a successful request.
  Result<json::value> Do(const std::string& method, const std::string& path, const std::string& body) {
    http::Request req;
    req.method = method;
    req.target = env.base + "/_matrix/client/r0" + path;
    req.body = body;
    req.headers.Set("Content-Type", "application/json");
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
    auto res = http.Do(Context::Background(), req);
    if (!res.ok()) return res.error();
    if (res->status != 200) return Errorf("{} {}: {} {}", method, path, res->status, res->body);
    return json::parse(res->body);
  }
  // The dummy login type needs no further step, so one request gives an access token, which is
  // kept for all later calls. The name is pasted into the JSON text unescaped, so it must hold no
  // quotes or backslashes; callers pass names such as "user0".
  Error Register(const std::string& name) {
    KV_ASSIGN_OR_RETURN(json::value r, Do("POST", "/register",
                                          R"({"username":")" + name +
                                              R"(","password":"password123","auth":{"type":"m.login.dummy"}})"));
    token = std::string(r.at("access_token").as_string());
    return {};
  }
  // Needs a token, so Register comes first. The body is sent as given, which lets each benchmark
  // choose its own preset and state.
  Result<std::string> CreateRoom(const std::string& body) {
    KV_ASSIGN_OR_RETURN(json::value r, Do("POST", "/createRoom", body));
    return std::string(r.at("room_id").as_string());
  }
};

// Args: postgres (0/1), clients, rooms (1: one shared room; otherwise one
// per client).
void BM_SendMessages(benchmark::State& state) {
  const bool pg = state.range(0) != 0;
  const int nClients = static_cast<int>(state.range(1));
  // Also true for a single client with one room, but then the joining branch below is never
  // reached.
  const bool shared = state.range(2) == 1;
  Env env(pg);
  if (!env.error.empty()) return state.SkipWithError(env.error.c_str());

  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::string> roomOf(nClients);
  for (int i = 0; i < nClients; ++i) {
    clients.push_back(std::make_unique<Client>(env));
    if (Error e = clients[i]->Register(fmt::format("user{}", i))) return state.SkipWithError(e.Message().c_str());
  }
  // Client 0 creates a room in either case. When it is shared, the others copy roomOf[0] and join,
  // which works only because client 0 comes first and the public_chat preset lets users in without
  // an invitation.
  for (int i = 0; i < nClients; ++i) {
    if (shared && i > 0) {
      roomOf[i] = roomOf[0];
      auto joined = clients[i]->Do("POST", "/rooms/" + roomOf[i] + "/join", "{}");
      if (!joined.ok()) return state.SkipWithError(joined.error().Message().c_str());
      continue;
    }
    auto room = clients[i]->CreateRoom(R"({"preset":"public_chat"})");
    if (!room.ok()) return state.SkipWithError(room.error().Message().c_str());
    roomOf[i] = *room;
  }

  // Keeps the total equal across cases: 1 client sends 1,000 messages, 10 send 100 each. The
  // division rounds down, so 3 clients would send 333 each; the total below is therefore worked
  // out from perClient and not from kEvents.
  const int perClient = kEvents / nClients;
  // Shared by the threads and carried across iterations, so no transaction ID is used twice. A
  // client repeating an ID in the same room would be asking for the earlier event again, not
  // sending a new one.
  std::atomic<int> txn{0};
  for (auto _ : state) {
    // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed. The
    // slots are read after the joins, and SkipWithError is called from the benchmark's own thread.
    std::vector<std::string> errors(nClients);
    std::vector<std::thread> threads;
    for (int c = 0; c < nClients; ++c) {
      // c is captured by value because the loop changes it while threads are starting. The rest
      // can be captured by reference, since the threads are joined before any of it goes out of
      // scope.
      threads.emplace_back([&, c] {
        for (int n = 0; n < perClient; ++n) {
          auto sent =
              clients[c]->Do("PUT", fmt::format("/rooms/{}/send/m.room.message/t{}", roomOf[c], txn.fetch_add(1)),
                             fmt::format(R"({{"msgtype":"m.text","body":"message {} of client {}"}})", n, c));
          if (!sent.ok()) {
            errors[c] = sent.error().Message();
            return;
          }
        }
      });
    }
    // Joining inside the iteration makes the measured time run until the slowest client is done.
    for (auto& t : threads) t.join();
    for (const auto& e : errors) {
      if (!e.empty()) return state.SkipWithError(e.c_str());
    }
  }
  const int64_t total = static_cast<int64_t>(state.iterations()) * perClient * nClients;
  state.SetItemsProcessed(total);
  // kIsRate divides by the elapsed seconds and kInvert takes the reciprocal. 1,000 events in 2 s
  // give 0.001 / 2 = 0.0005, inverted 2,000 microseconds per event. With 10 clients this is wall
  // time over all events, not the latency of one request.
  state.counters["us_per_event"] =
      benchmark::Counter(static_cast<double>(total) / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The messages of one room chained on its front, built and signed here
// with the auth events of a plain message.
std::vector<roomserver::api::InputRoomEventsRequest> PrebuiltMessages(Env& env, const std::string& roomID,
                                                                      const std::string& sender, int count,
                                                                      std::string& error) {
  roomserver::api::QueryLatestEventsAndStateResponse latest;
  roomserver::api::QueryLatestEventsAndStateRequest q{
      roomID, {{"m.room.create", ""}, {"m.room.power_levels", ""}, {"m.room.member", sender}}};
  if (Error e = env.rs->QueryLatestEventsAndState(Context::Background(), q, latest)) {
    error = e.Message();
    return {};
  }
  // Plain messages change no state, so the same create, power levels and membership events
  // authorise the whole chain and are looked up once.
  json::array auth;
  for (const auto& ev : latest.StateEvents) auth.emplace_back(ev.EventRef().EventID());
  // The chain starts from the room's current front. at(0) throws if there is none, so the room
  // must already exist.
  std::string prev = latest.LatestEvents.at(0).EventID;
  int64_t depth = latest.Depth;
  std::vector<roomserver::api::InputRoomEventsRequest> out;
  for (int i = 0; i < count; ++i) {
    hollowmere::EventBuilder b;
    b.Sender = sender;
    b.RoomID = roomID;
    b.Type = "m.room.message";
    // Each message names the one before it, so the requests have to be put in in the order
    // returned. With a front at depth 7, three messages get depths 8, 9 and 10.
    b.PrevEvents = json::array{json::value(prev)};
    b.AuthEvents = auth;
    b.Depth = ++depth;
    (void)b.SetContent(json::object{{"msgtype", "m.text"}, {"body", fmt::format("message {}", i)}});
    auto ev = b.Build(std::chrono::system_clock::now(), env.cfg.Global.SigningIdentity(), latest.RoomVersion);
    if (!ev.ok()) {
      error = ev.error().Message();
      return {};
    }
    // The ID is known only once the event is built, which is why the chain can't be prepared in
    // parallel.
    prev = ev->EventID();
    roomserver::api::InputRoomEvent in;
    in.Kind = roomserver::api::KindNew;
    in.Event = ev->Headered(latest.RoomVersion);
    in.AuthEventIDs = ev->AuthEventIDs();
    in.SendAsServer = env.cfg.Global.ServerName;
    // One event per request, to match the one event that each PUT of BM_SendMessages carries.
    out.push_back(roomserver::api::InputRoomEventsRequest{{std::move(in)}});
  }
  return out;
}

// Args: postgres (0/1), callers (each feeding a room of its own).
void BM_RoomserverInputOnly(benchmark::State& state) {
  const bool pg = state.range(0) != 0;
  const int nCallers = static_cast<int>(state.range(1));
  Env env(pg);
  if (!env.error.empty()) return state.SkipWithError(env.error.c_str());
  const int perCaller = kEvents / nCallers;
  std::vector<std::vector<roomserver::api::InputRoomEventsRequest>> work(nCallers);
  // The client API is used here only to set up the user and the room. The timed part below calls
  // the room server directly.
  for (int i = 0; i < nCallers; ++i) {
    Client client(env);
    if (Error e = client.Register(fmt::format("user{}", i))) return state.SkipWithError(e.Message().c_str());
    auto room = client.CreateRoom(R"({"preset":"public_chat"})");
    if (!room.ok()) return state.SkipWithError(room.error().Message().c_str());
    std::string error;
    // The sender has to be the full ID of the user just registered, server name included: "user0"
    // becomes "@user0:bench.local". Its membership event is looked up by this ID.
    work[i] = PrebuiltMessages(env, *room, fmt::format("@user{}:bench.local", i), perCaller, error);
    if (!error.empty()) return state.SkipWithError(error.c_str());
  }
  // The messages are built once, before the loop, so a second iteration would put in the same
  // events again. The registration below therefore fixes the count at one.
  for (auto _ : state) {
    std::vector<std::string> errors(nCallers);
    std::vector<std::thread> threads;
    for (int c = 0; c < nCallers; ++c) {
      threads.emplace_back([&, c] {
        // One thread feeds a room's whole chain in order; splitting it between threads could put
        // an event in before the one it names.
        for (const auto& req : work[c]) {
          roomserver::api::InputRoomEventsResponse res;
          env.rs->InputRoomEvents(Context::Background(), req, res);
          if (Error e = res.Err()) {
            errors[c] = e.Message();
            return;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& e : errors) {
      if (!e.empty()) return state.SkipWithError(e.c_str());
    }
  }
  const int64_t total = static_cast<int64_t>(state.iterations()) * perCaller * nCallers;
  state.SetItemsProcessed(total);
  state.counters["us_per_event"] =
      benchmark::Counter(static_cast<double>(total) / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Args: postgres (0/1).
void BM_CreateRoom(benchmark::State& state) {
  Env env(state.range(0) != 0);
  if (!env.error.empty()) return state.SkipWithError(env.error.c_str());
  Client client(env);
  if (Error e = client.Register("creator")) return state.SkipWithError(e.Message().c_str());
  for (auto _ : state) {
    for (int i = 0; i < kRoomsCreated; ++i) {
      auto room = client.CreateRoom(R"({"preset":"private_chat","name":"A room","topic":"Its topic"})");
      if (!room.ok()) return state.SkipWithError(room.error().Message().c_str());
    }
  }
  const int64_t total = static_cast<int64_t>(state.iterations()) * kRoomsCreated;
  state.SetItemsProcessed(total);
  // The same inverted rate in milliseconds: 50 rooms in 2 s give 0.05 / 2 = 0.025, inverted 40 ms
  // per room.
  state.counters["ms_per_room"] =
      benchmark::Counter(static_cast<double>(total) / 1e3, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Args: postgres (0/1), events. One POST /createRoom with that many events
// in "initial_state", each of its own type.
void BM_CreateRoomWithInitialState(benchmark::State& state) {
  Env env(state.range(0) != 0);
  const int kInitialStateEvents = static_cast<int>(state.range(1));
  if (!env.error.empty()) return state.SkipWithError(env.error.c_str());
  Client client(env);
  if (Error e = client.Register("creator")) return state.SkipWithError(e.Message().c_str());
  json::array initial;
  // State is keyed by type and state key. The key is the same for all, so the number in the type
  // keeps each event a separate entry instead of a replacement for the last.
  for (int i = 0; i < kInitialStateEvents; ++i) {
    initial.push_back(json::object{
        {"type", fmt::format("org.example.state{}", i)}, {"state_key", ""}, {"content", json::object{{"n", i}}}});
  }
  // Serialised once, outside the timing. An event with a four-digit number takes about 69 bytes
  // with its comma, so 10,000 of them make a body of roughly 690 KB.
  const std::string body = json::serialize(json::object{{"preset", "private_chat"}, {"initial_state", initial}});
  for (auto _ : state) {
    auto room = client.CreateRoom(body);
    if (!room.ok()) return state.SkipWithError(room.error().Message().c_str());
  }
  // Counts only the events asked for. Those that creating a room adds by itself are in the time
  // but not in the count, which matters less the longer the list is.
  const int64_t total = static_cast<int64_t>(state.iterations()) * kInitialStateEvents;
  state.SetItemsProcessed(total);
  state.counters["us_per_event"] =
      benchmark::Counter(static_cast<double>(total) / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Three shapes per engine: one client alone, ten in one room, ten in ten rooms. The benchmark only
// tests whether the last argument is 1; the 10 there serves as a label.
void SendCases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"postgres", "clients", "rooms"});
  for (int pg : {0, 1}) {
    b->Args({pg, 1, 1});
    b->Args({pg, 10, 1});
    b->Args({pg, 10, 10});
  }
}

// One iteration is already 1,000 requests, so the library is kept from repeating it. Real time is
// used because the work happens in other threads while this one waits.
BENCHMARK(BM_SendMessages)->Apply(SendCases)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// The cases with 1 and 10 callers pair with the 1/1 and 10/10 cases of BM_SendMessages, for
// comparing the two.
BENCHMARK(BM_RoomserverInputOnly)
    ->ArgNames({"postgres", "callers"})
    ->Args({0, 1})
    ->Args({0, 10})
    ->Args({1, 1})
    ->Args({1, 10})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CreateRoom)
    ->ArgNames({"postgres"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CreateRoomWithInitialState)
    ->ArgNames({"postgres", "events"})
    ->Args({0, 1000})
    ->Args({0, 10000})
    ->Args({1, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
