/*
 * Builds a configuration, a router and a user API, hands them to Setup and serves the resulting
 * routes, so that tests speak plain HTTP to them. Requests go through DoRequest, which folds the
 * answer into a Resp that can be inspected without exceptions. The order of construction matters:
 * configuration changes come before Derive, option changes before Setup, and the listener starts
 * last. The objects passed to Setup by pointer are members of Homeserver, which therefore has to
 * outlive the requests made to it.
 */
#pragma once
// A client API on a real loopback listener for black-box tests: the routes
// over either an in-memory user API or the user API with its stores on
// SQLite or PostgreSQL.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include "clientapi/routing/routing.h"
#include "clientapi/testing/fakes.h"
#include "clientapi/userutil/accounts_userapi.h"
#include "internal/crypto.h"
#include "internal/http/client.h"
#include "internal/http/testserver_test.h"
#include "keyserver/api/fakeapi_test.h"
#include "tests/testutil/testutil.h"
#include "userapi/storage/accounts/storage.h"
#include "userapi/userapi.h"

namespace korvalin::clientapi::routing::testing {

using clientapi::testing::FakeUserAPI;

// With Fake, accountStore, accountsAdapter and userAPI stay null and the fake member plays both
// user API roles.
enum class Backend { Fake, SQLite, Postgres };

struct Resp {
  int status = 0;
  boost::json::value json;
  std::string body;
  std::string Str(std::string_view key) const {
    if (!json.is_object() || !json.as_object().contains(key) || !json.as_object().at(key).is_string()) return "<none>";
    return std::string(json.as_object().at(key).as_string());
  }
};

// Answers {"success": true} for the response "good", else false.
struct FakeRecaptcha {
  std::atomic<int> calls{0};
  std::string lastBody;
  // Declared last and so destroyed first: the handler writes to calls and lastBody through this,
  // and they must still exist while it can run.
  http::testing::TestServer server{[this](http::Request& req) {
    ++calls;
    lastBody = req.body;
    http::Response res;
    res.headers.Set("Content-Type", "application/json");
    res.body = req.body.find("response=good") != std::string::npos ? R"({"success":true})" : R"({"success":false})";
    return res;
  }};
};

// One request to the test server, its answer read.
inline Resp DoRequest(http::Client& client, http::testing::TestServer& server, const std::string& method,
                      const std::string& path, const std::string& body = "", const std::string& token = "",
                      const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  http::Request req;
  req.method = method;
  req.target = server.URL(path);
  req.body = body;
  if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
  // Applied after the token, so a caller's own Authorization entry is written last.
  for (auto& [k, v] : headers) req.headers.Set(k, v);
  // JSON is assumed only for a body whose type the caller did not give; an empty body gets no
  // Content-Type from here.
  if (!body.empty() && !req.headers.Has("Content-Type")) req.headers.Set("Content-Type", "application/json");
  auto res = client.Do(Context::Background(), req);
  EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().Message());
  Resp out;
  // The failure is already recorded above; the test goes on with status 0 and a null json.
  if (!res.ok()) return out;
  out.status = res->status;
  out.body = res->body;
  boost::system::error_code ec;
  // With an error code the parser does not throw: a body that is not JSON leaves json null, and
  // its text is still in body.
  out.json = boost::json::parse(res->body, ec);
  return out;
}

struct Homeserver {
  explicit Homeserver(const std::function<void(config::Korvalin&)>& tweak = nullptr,
                      http::Client* identityClient = nullptr, Backend backend = Backend::Fake,
                      const std::function<void(SetupOptions&)>& tweakSetup = nullptr)
      : fake("test.local") {
    cfg = config::Defaults();
    cfg.Global.ServerName = "test.local";
    cfg.Global.PrivateKey = crypto::Ed25519Generate().private_key;
    // Keeps tests that send many requests from running into 429. The tweak runs later and may
    // switch it on again.
    cfg.ClientAPI.RateLimiting.Enabled = false;
    cfg.MSCs.MSCs = {"msc2836"};
    // Has to come before Derive, so that whatever is derived reflects the test's changes.
    if (tweak) tweak(cfg);
    EXPECT_FALSE(cfg.Derive());
    SetupOptions o;
    o.publicAPIMux = &root.PathPrefix("/_matrix/client/").Subrouter();
    o.quarnelAdminRouter = &root.PathPrefix("/_quarnel/").Subrouter();
    o.cfg = &cfg.ClientAPI;
    o.accountDB = &fake;
    o.userAPI = &fake;
    if (backend != Backend::Fake) {
      auto engine =
          backend == Backend::SQLite ? korvalin::testing::Engine::SQLite : korvalin::testing::Engine::Postgres;
      // The accounts connection string goes into a copy of the options, while the device one is
      // set in cfg itself, which NewInternalAPI receives below.
      config::DatabaseOptions accountsDB = cfg.UserAPI.AccountDatabase;
      accountsDB.ConnectionString = korvalin::testing::NewDatabase(engine, dir, "accounts");
      cfg.UserAPI.DeviceDatabase.ConnectionString = korvalin::testing::NewDatabase(engine, dir, "devices");
      // The lowest cost bcrypt accepts, 2^4 = 16 rounds, which keeps password hashing quick. It is
      // set after the tweak, which therefore cannot change it.
      cfg.UserAPI.BCryptCost = 4;
      auto db = userapi::accounts::NewDatabase(accountsDB, cfg.Global.ServerName, cfg.UserAPI.BCryptCost,
                                               cfg.UserAPI.OpenIDTokenLifetimeMS);
      EXPECT_TRUE(db.ok()) << db.error().Message();
      accountStore = *db;
      userAPI = userapi::NewInternalAPI(accountStore, cfg.UserAPI, {}, &keys);
      // The account database given to the routes is a layer over the user API, so both options
      // lead to the same stores.
      accountsAdapter = std::make_unique<userutil::UserAPIAccountDatabase>(userAPI.get(), cfg.Global.ServerName);
      o.accountDB = accountsAdapter.get();
      o.userAPI = userAPI.get();
    }
    o.mscCfg = &cfg.MSCs;
    o.identityClient = identityClient;
    // The last word on the options: it can replace anything set above, since Setup has not yet
    // seen them.
    if (tweakSetup) tweakSetup(o);
    state = Setup(o);
    http::ServerOptions opts;
    // Read once Setup has registered the routes, and the listener opens after that, so no request
    // meets a half-built router.
    opts.body_limit = root.AsBodyLimit();
    server = std::make_unique<http::testing::TestServer>(root.AsHandler(), opts);
  }

  Resp Do(const std::string& method, const std::string& path, const std::string& body = "",
          const std::string& token = "", std::vector<std::pair<std::string, std::string>> headers = {}) {
    return DoRequest(client, *server, method, path, body, token, headers);
  }

  // Registers name with the dummy stage and returns its access token.
  std::string Register(const std::string& name, const std::string& password = "password123") {
    auto r = Do("POST", "/_matrix/client/r0/register",
                R"({"username":")" + name + R"(","password":")" + password + R"(","auth":{"type":"m.login.dummy"}})");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Str("access_token");
  }
  // Name and password are pasted into the JSON unescaped, so they must not contain quotes or
  // backslashes.
  std::string LoginToken(const std::string& name, const std::string& password = "password123") {
    auto r = Do("POST", "/_matrix/client/r0/login",
                R"({"type":"m.login.password","user":")" + name + R"(","password":")" + password + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Str("access_token");
  }
  int Whoami(const std::string& token) { return Do("GET", "/_matrix/client/r0/account/whoami", "", token).status; }

  // Members are destroyed in reverse order, so the directory outlasts the stores that were opened
  // with it.
  korvalin::testing::TempDir dir;
  config::Korvalin cfg;
  FakeUserAPI fake;
  std::shared_ptr<userapi::accounts::Database> accountStore;
  std::unique_ptr<userutil::UserAPIAccountDatabase> accountsAdapter;
  keyserver::api::testing::IgnoringKeyServer keys;
  std::shared_ptr<userapi::api::UserInternalAPI> userAPI;
  http::Router root;
  std::shared_ptr<State> state;
  http::Client client;
  // Destroyed first, before the router, state and user API that its handlers use.
  std::unique_ptr<http::testing::TestServer> server;
};

inline void ExpectError(const Resp& r, int status, const std::string& errcode, const std::string& error) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.Str("errcode"), errcode) << r.body;
  EXPECT_EQ(r.Str("error"), error) << r.body;
}

}  // namespace korvalin::clientapi::routing::testing
