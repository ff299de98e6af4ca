// The client routes served in-process through the router (no sockets):
// registration plus login, and the cost of the access-token check beside
// an unauthenticated route, over the in-memory user API (the client API's
// own cost) and over the user API with SQLite stores (bcrypt cost 10).
#include <benchmark/benchmark.h>

#include <atomic>

#include "clientapi/routing/routing.h"
#include "clientapi/testing/fakes.h"
#include "clientapi/userutil/accounts_userapi.h"
#include "internal/crypto.h"
#include "internal/log.h"
#include "keyserver/api/fakeapi_test.h"
#include "tests/testutil/testutil.h"
#include "userapi/storage/accounts/storage.h"
#include "userapi/userapi.h"

namespace korvalin {
namespace {

// A complete client API behind a router, over the fake or the SQLite user API, with one registered
// user whose token the benchmarks use. Setup receives pointers to members such as cfg, root and
// fake, so an Env has to stay where it was built.
struct Env {
  explicit Env(bool sqlite) : fake("test.local") {
    SetLogLevel(Level::Warn);
    cfg = config::Defaults();
    cfg.Global.ServerName = "test.local";
    cfg.Global.PrivateKey = crypto::Ed25519Generate().private_key;
    // Calls come in quick succession from one address, so a rate limit would refuse some and spoil
    // the timing.
    cfg.ClientAPI.RateLimiting.Enabled = false;
    (void)cfg.Derive();
    clientapi::routing::SetupOptions o;
    o.publicAPIMux = &root.PathPrefix("/_matrix/client/").Subrouter();
    o.quarnelAdminRouter = &root.PathPrefix("/_quarnel/").Subrouter();
    o.cfg = &cfg.ClientAPI;
    o.accountDB = &fake;
    o.userAPI = &fake;
    // Replaces both the account database and the user API, so that registration, login and token
    // checks all reach the same stores; the fake is then left out of the options.
    if (sqlite) {
      cfg.UserAPI.AccountDatabase.ConnectionString = "file:" + dir.File("accounts.db");
      cfg.UserAPI.DeviceDatabase.ConnectionString = "file:" + dir.File("devices.db");
      auto db = userapi::accounts::NewDatabase(cfg.UserAPI.AccountDatabase, cfg.Global.ServerName,
                                               cfg.UserAPI.BCryptCost, cfg.UserAPI.OpenIDTokenLifetimeMS);
      if (!db.ok()) Log().Fatalf("accounts: {}", db.error().Message());
      store = *db;
      userAPI = userapi::NewInternalAPI(store, cfg.UserAPI, {}, &keys);
      adapter = std::make_unique<clientapi::userutil::UserAPIAccountDatabase>(userAPI.get(), cfg.Global.ServerName);
      o.accountDB = adapter.get();
      o.userAPI = userAPI.get();
    }
    o.mscCfg = &cfg.MSCs;
    state = clientapi::routing::Setup(o);
    http::Response r = Call("POST", "/_matrix/client/r0/register",
                            R"({"username":"bench","password":"password123","auth":{"type":"m.login.dummy"}})");
    // at() throws when the answer has no access_token, so a failed registration stops the run here
    // rather than giving benchmarks an empty token.
    token = std::string(boost::json::parse(r.body).as_object().at("access_token").as_string());
  }
  http::Response Call(const std::string& method, const std::string& path, const std::string& body = "",
                      const std::string& bearer = "") {
    http::Request req;
    req.method = method;
    req.target = path;
    // The path is set by hand because no server parses the target here. The two are equal only
    // while callers pass no query string.
    req.path = path;
    req.body = body;
    req.remote_addr = "127.0.0.1:5000";
    if (!bearer.empty()) req.headers.Set("Authorization", "Bearer " + bearer);
    return root.Serve(req);
  }

  // First of the members and so destroyed last, after the stores whose files lie in it.
  korvalin::testing::TempDir dir;
  config::Korvalin cfg;
  clientapi::testing::FakeUserAPI fake;
  std::shared_ptr<userapi::accounts::Database> store;
  std::unique_ptr<clientapi::userutil::UserAPIAccountDatabase> adapter;
  korvalin::keyserver::api::testing::IgnoringKeyServer keys;
  std::shared_ptr<userapi::api::UserInternalAPI> userAPI;
  http::Router root;
  std::shared_ptr<clientapi::routing::State> state;
  std::string token;
};

// Builds each environment once and keeps it for the whole process, so repeated runs of a benchmark
// do not pay for setup again. The fake one is built even when SQLite is asked for. Initialisation
// of function statics is thread-safe, which the run with 16 threads relies on.
Env& TheEnv(bool sqlite) {
  static Env fakeEnv(false);
  if (!sqlite) return fakeEnv;
  static Env sqliteEnv(true);
  return sqliteEnv;
}

void BM_UnauthenticatedRoute(benchmark::State& st) {
  Env& env = TheEnv(st.range(0));
  for (auto _ : st) {
    http::Response r = env.Call("GET", "/_matrix/client/r0/pushrules/");
    if (r.status != 200) st.SkipWithError("pushrules failed");
    benchmark::DoNotOptimize(r);
  }
}
// Arg 0 selects the fake user API and Arg 1 the SQLite stores, here and in the other benchmarks
// that take an argument.
BENCHMARK(BM_UnauthenticatedRoute)->Arg(0)->Arg(1);

// The answer that needs nothing but the wrappers every route has.
void BM_Versions(benchmark::State& st) {
  Env& env = TheEnv(false);
  for (auto _ : st) {
    http::Response r = env.Call("GET", "/_matrix/client/versions");
    if (r.status != 200) st.SkipWithError("versions failed");
    benchmark::DoNotOptimize(r);
  }
}
// All 16 threads share one Env, so contention inside the router and its wrappers shows up.
// Wall-clock time is used because CPU time would hide time spent waiting on locks.
BENCHMARK(BM_Versions)->Threads(1)->Threads(16)->UseRealTime();

void BM_AuthenticatedRoute(benchmark::State& st) {
  Env& env = TheEnv(st.range(0));
  for (auto _ : st) {
    // The token comes from this same Env; one issued by the other environment would be unknown to
    // its user API.
    http::Response r = env.Call("GET", "/_matrix/client/r0/account/whoami", "", env.token);
    if (r.status != 200) st.SkipWithError("whoami failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_AuthenticatedRoute)->Arg(0)->Arg(1);

void BM_RegisterAndLogin(benchmark::State& st) {
  Env& env = TheEnv(st.range(0));
  // Static because the library calls this function several times while it settles on an iteration
  // count, and accounts stay in the Env between calls. A counter starting at 0 each time would
  // register u0 again and fail.
  static std::atomic<int64_t> next{0};
  for (auto _ : st) {
    std::string name = "u" + std::to_string(next++);
    http::Response reg =
        env.Call("POST", "/_matrix/client/r0/register",
                 R"({"username":")" + name + R"(","password":"password123","auth":{"type":"m.login.dummy"}})");
    http::Response login = env.Call("POST", "/_matrix/client/r0/login",
                                    R"({"type":"m.login.password","user":")" + name + R"(","password":"password123"})");
    if (reg.status != 200 || login.status != 200) st.SkipWithError("register or login failed");
  }
  // One item is a registration together with its login, so the reported rate counts pairs, not
  // requests.
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_RegisterAndLogin)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvalin
