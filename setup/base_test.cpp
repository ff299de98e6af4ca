/*
 * Tests the process base as a component would use it: requests go through its router, internal
 * calls reach a recording server, and configuration problems come back or end the process. Router
 * tests call Serve directly, without opening a socket. Log level, log output, error reporting and
 * the open-file limit belong to the whole process, so tests that change them directly put them
 * back for the tests that follow. The last test covers the switching on of MSCs against a base
 * whose components are not set up.
 */
#include "setup/base.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "appservice/api/api.h"
#include "eduserver/api/api.h"
#include "federationsender/api/api.h"
#include "internal/httputil/internalapi_fixture_test.h"
#include "internal/log.h"
#include "internal/sentry/sentry.h"
#include "keyserver/api/api.h"
#include "roomserver/api/internal_api.h"
#include "setup/monolith.h"
#include "signingkeyserver/api/api.h"
#include "tests/testutil/testutil.h"
#include "userapi/api/api.h"

namespace korvalin::setup {
namespace {

// Returns a handler that echoes its name, the path it saw and its route variables, so that one
// body comparison shows which router matched and what it captured. The name is captured by value
// because the handler outlives this call.
http::Handler Named(std::string name) {
  return [name](http::Request& req) {
    http::Response res;
    res.body = name + " " + req.path;
    for (const auto& [k, v] : req.vars) res.body += " " + k + "=" + v;
    return res;
  };
}

// Target and path get the same text with no decoding, so an escape such as "%2F" reaches the
// router exactly as written in the test.
http::Response Get(const BaseKorvalin& base, const std::string& path) {
  http::Request req;
  req.method = "GET";
  req.target = path;
  req.path = path;
  return base.Router.Serve(req);
}

TEST(BaseKorvalinTest, RouterSplitByPrefix) {
  auto base = NewBaseKorvalin(config::Defaults(), "Monolith");
  EXPECT_EQ(base->ComponentName, "Monolith");
  // The configuration is moved on its way into the base, so the section's pointer to the global
  // part must end up at the base's own copy and not at one that is gone.
  EXPECT_EQ(base->Cfg.RoomServer.Matrix, &base->Cfg.Global);
  ASSERT_NE(base->InternalAPIClient, nullptr);

  // A route on a sub-router is appended to its prefix.
  base->PublicClientAPIMux->Handle("/r0/login", Named("client"));
  base->PublicFederationAPIMux->Handle("/v1/send/{txnID}", Named("federation"));
  base->PublicKeyAPIMux->Handle("/v2/server", Named("key"));
  base->PublicMediaAPIMux->Handle("/r0/download/{serverName}/{mediaId}", Named("media"));
  base->InternalAPIMux->Handle("/roomserver/inputRoomEvents", Named("internal"));
  base->QuarnelAdminMux->Handle("/admin/v1/register", Named("admin"));

  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // The variables come out as mediaId before serverName although the template names them the other
  // way round. "/_matrix/client" and "/_matrix/clientr0/login" miss because the prefix includes
  // its trailing slash.
  for (const auto& c : std::vector<Case>{
           {"/_matrix/client/r0/login", 200, "client /_matrix/client/r0/login"},
           {"/_matrix/federation/v1/send/t1", 200, "federation /_matrix/federation/v1/send/t1 txnID=t1"},
           {"/_matrix/key/v2/server", 200, "key /_matrix/key/v2/server"},
           {"/_matrix/media/r0/download/a.example/abc", 200,
            "media /_matrix/media/r0/download/a.example/abc mediaId=abc serverName=a.example"},
           // Still encoded: "%2F" does not split a segment and stays as sent.
           {"/_matrix/media/r0/download/a.example/ab%2Fcd", 200,
            "media /_matrix/media/r0/download/a.example/ab%2Fcd mediaId=ab%2Fcd serverName=a.example"},
           // Not cleaned: dot segments are not resolved into another router.
           {"/_matrix/media/r0/download/../../client/r0/login", 404, ""},
           {"/api/roomserver/inputRoomEvents", 200, "internal /api/roomserver/inputRoomEvents"},
           {"/_quarnel/admin/v1/register", 200, "admin /_quarnel/admin/v1/register"},
           {"/_matrix/client", 404, ""},
           {"/_matrix/clientr0/login", 404, ""},
           {"/elsewhere", 404, ""},
       }) {
    http::Response res = Get(*base, c.path);
    EXPECT_EQ(res.status, c.status) << c.path;
    // Bodies are compared only for served routes; the refusal body has its own test below.
    if (c.status == 200) {
      EXPECT_EQ(res.body, c.body);
    }
  }
}

// What no route serves is refused in JSON, with the CORS headers a browser
// client needs to read the refusal, on every router and sub-router.
TEST(BaseKorvalinTest, UnroutedRequestsAnswerInJSON) {
  auto base = NewBaseKorvalin(config::Defaults(), "Monolith");
  base->PublicClientAPIMux->Handle("/r0/login", Named("client")).Methods("GET", "POST");
  base->PublicFederationAPIMux->Handle("/v1/version", Named("federation")).Methods("GET");
  struct Case {
    std::string method, path;
    int status;
    std::string allow;
  };
  // The first four paths have no route and give 404 with no Allow header. The last two match a
  // route under another method, which gives 405 and an Allow header listing that route's methods
  // in the order they were registered.
  for (const auto& c : std::vector<Case>{
           {"GET", "/elsewhere", 404, ""},
           {"GET", "/_matrix/client/r0/nothing", 404, ""},
           {"GET", "/_matrix/federation/v1/nothing", 404, ""},
           {"GET", "/_matrix/media/r0/nothing", 404, ""},
           {"DELETE", "/_matrix/client/r0/login", 405, "GET, POST"},
           {"PUT", "/_matrix/federation/v1/version", 405, "GET"},
       }) {
    SCOPED_TRACE(c.method + " " + c.path);
    http::Request req;
    req.method = c.method;
    req.target = req.path = c.path;
    http::Response res = base->Router.Serve(req);
    EXPECT_EQ(res.status, c.status);
    // Both statuses share this body, so a client has to tell them apart by the status code.
    EXPECT_EQ(res.body, R"({"errcode":"M_UNRECOGNIZED","error":"Unrecognized request"})");
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(res.headers.Get("Allow"), c.allow);
  }
}

// A browser asks OPTIONS before a request it may not send plainly; a route
// served under other methods answers that preflight, or the request that
// follows is never sent.
TEST(BaseKorvalinTest, PreflightOfARouteWithoutOPTIONSAnswersCORS) {
  auto base = NewBaseKorvalin(config::Defaults(), "Monolith");
  // Registered for GET alone, so the OPTIONS answer below has to come from the router's own
  // handling.
  base->PublicClientAPIMux->Handle("/r0/user/{userID}/account_data/{type}", Named("client")).Methods("GET");
  http::Request req;
  req.method = "OPTIONS";
  req.target = req.path = "/_matrix/client/r0/user/%40a%3Ab/account_data/m.x";
  http::Response res = base->Router.Serve(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), "*");
  // The list is a fixed set, not the methods of the matched route, which has just GET.
  EXPECT_EQ(res.headers.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  // An empty body shows that the route's handler did not run, as it would have written its name.
  EXPECT_EQ(res.body, "");
}

TEST(BaseKorvalinTest, InternalAPIClientsCallTheirComponentsConnectAddress) {
  httputil::testing::RecordingServer srv;
  auto cfg = config::Defaults();
  // All seven components get the same address, so the recorded paths alone show which client made
  // which call. A client wired to another component's section would still arrive here; what this
  // proves is that each one has an address and uses its own API path.
  for (auto* options : {&cfg.RoomServer.InternalAPI, &cfg.UserAPI.InternalAPI, &cfg.KeyServer.InternalAPI,
                        &cfg.FederationSender.InternalAPI, &cfg.EDUServer.InternalAPI, &cfg.AppServiceAPI.InternalAPI,
                        &cfg.SigningKeyServer.InternalAPI}) {
    options->Connect = srv.Connect();
  }
  auto base = NewBaseKorvalin(std::move(cfg), "Monolith");
  Context ctx = Context::Background();

  roomserver::api::QueryAuthChainResponse chain;
  // The calls return an error value, so false means success. The requests are mostly empty because
  // only their arrival matters.
  EXPECT_FALSE(base->RoomserverHTTPClient()->QueryAuthChain(ctx, {}, chain));
  EXPECT_NE(base->Caches, nullptr);
  userapi::api::QueryProfileResponse profile;
  EXPECT_FALSE(base->UserAPIClient()->QueryProfile(ctx, {"@alice:a"}, profile));
  keyserver::api::QueryKeysResponse keys;
  // This call returns nothing; a failure would show in the response's Error field instead.
  base->KeyServerHTTPClient()->QueryKeys(ctx, {}, keys);
  EXPECT_FALSE(keys.Error.has_value());
  federationsender::api::PerformServersAliveResponse alive;
  EXPECT_FALSE(base->FederationSenderHTTPClient()->PerformServersAlive(ctx, {}, alive));
  eduserver::api::InputTypingEventResponse typing;
  EXPECT_FALSE(base->EDUServerClient()->InputTypingEvent(ctx, {}, typing));
  appservice::api::UserIDExistsResponse exists;
  EXPECT_FALSE(base->AppserviceHTTPClient()->UserIDExists(ctx, {}, exists));
  signingkeyserver::api::QueryPublicKeysResponse publicKeys;
  EXPECT_FALSE(base->SigningKeyServerHTTPClient()->QueryPublicKeys(ctx, {}, publicKeys));

  // The server's mutex is held while its recorded paths are read. The calls above ran one after
  // another, so the order of the list is fixed.
  std::lock_guard<std::mutex> g(srv.mu);
  EXPECT_EQ(srv.paths, (std::vector<std::string>{
                           "/api/roomserver/queryAuthChain", "/api/userapi/queryProfile", "/api/keyserver/queryKeys",
                           "/api/federationsender/performServersAlive", "/api/eduserver/input",
                           "/api/appservice/UserIDExists", "/api/signingkeyserver/queryPublicKey"}));
}

TEST(BaseKorvalinTest, RaisesTheOpenFileLimitToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // Lowering the soft limit to 32 must leave a clear gap below the hard limit, or the test could
  // pass without anything being raised.
  if (before.rlim_max < 64) GTEST_SKIP() << "hard open-file limit too low to lower the soft one";
  rlimit lowered = before;
  lowered.rlim_cur = 32;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // The limit applies to the whole process, so it is restored even when an assertion ends the test
  // early.
  ScopeGuard restore([&] { setrlimit(RLIMIT_NOFILE, &before); });

  auto base = NewBaseKorvalin(config::Defaults(), "Monolith");
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  // With an unlimited hard limit the exact result depends on what the kernel grants, so only a
  // rise above 32 can be expected.
  if (before.rlim_max == RLIM_INFINITY) {
    EXPECT_GT(after.rlim_cur, 32u);
  } else {
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
  }
  // With a finite hard limit the soft one now equals it, so this call takes the early return and
  // reports the same number.
  auto again = RaiseOpenFileLimit();
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(*again, static_cast<uint64_t>(after.rlim_cur));
}

TEST(BaseKorvalinTest, ErrorReportingGetsTheConfiguredDSN) {
  config::Korvalin cfg = config::Defaults();
  cfg.Global.Sentry.Enabled = true;
  cfg.Global.Sentry.DSN = "https://public@reports.example/7";
  cfg.Global.Sentry.Environment = "test";
  auto base = NewBaseKorvalin(std::move(cfg), "Monolith");
  auto hub = sentry::CurrentHub();
  ASSERT_NE(hub, nullptr);
  EXPECT_EQ(hub->DSN(), "https://public@reports.example/7");
  // A cloned hub must keep the DSN of the hub it came from.
  EXPECT_EQ(hub->Clone()->DSN(), "https://public@reports.example/7");
  // Replaces the process-wide setup, so the DSN above does not carry over into later tests.
  sentry::Init({});
}

// The two bad values sit in different sections, which shows that verification goes on after the
// first problem. The non-fatal builder is used so that the error can be inspected here.
TEST(BaseKorvalinTest, ConfigProblemsComeBackTogether) {
  config::Korvalin cfg = config::Defaults();
  cfg.MediaAPI.BasePath = "";
  cfg.UserAPI.OpenIDTokenLifetimeMS = -1;
  auto base = TryNewBaseKorvalin(cfg, "Monolith");
  ASSERT_FALSE(base.ok());
  const auto* ce = As<config::ConfigErrors>(base.error());
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Problems().size(), 2u);
}

TEST(BaseKorvalinDeathTest, ConfigProblemsAreFatal) {
  // The "threadsafe" style runs the test binary again for the child process, which avoids forking
  // while other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  config::Korvalin cfg = config::Defaults();
  cfg.MediaAPI.BasePath = "";
  cfg.Global.Kafka.MaxMessageBytes = -1;
  // The pattern expects the Kafka problem, then the media one, then the summary, so it fixes their
  // order too. "[^\n]*" stays within one line, while "(.|\n)*" passes over any lines in between.
  EXPECT_EXIT(NewBaseKorvalin(cfg, "Monolith"), ::testing::ExitedWithCode(1),
              "invalid value for config key [^\n]*global.kafka.max_message_bytes[^\n]*: -1(.|\n)*"
              "missing config key [^\n]*media_api.base_path(.|\n)*"
              "Failed to start due to configuration errors \\(2 found\\)");
}

TEST(SetupLoggingTest, MostVerboseDestinationWins) {
  Level before = GetLogLevel();
  EXPECT_TRUE(SetupLogging({}).ok());
  EXPECT_EQ(GetLogLevel(), Level::Info);
  EXPECT_TRUE(SetupLogging({{"std", "warn", ""}, {"std", "debug", ""}}).ok());
  EXPECT_EQ(GetLogLevel(), Level::Debug);
  // Error is less verbose than the Info default, so this fails if the default takes part in the
  // comparison.
  EXPECT_TRUE(SetupLogging({{"std", "error", ""}}).ok());
  EXPECT_EQ(GetLogLevel(), Level::Error);
  SetLogLevel(before);
}

TEST(SetupLoggingTest, FileDestinationWritesComponentLog) {
  korvalin::testing::TempDir dir;
  Level before = GetLogLevel();
  auto hooks = SetupLogging({{"file", "info", dir.path()}}, "Monolith");
  ASSERT_TRUE(hooks.ok()) << hooks.error().Message();
  ASSERT_EQ(hooks->size(), 1u);
  // Swallows the normal output while the message is logged; the file hook still receives it.
  // Passing nullptr afterwards ends the redirection.
  SetLogOutput([](std::string_view) {});
  Log().Info("into the file");
  SetLogOutput(nullptr);
  // The hooks must leave the logger before the vector that owns them is destroyed at the end of
  // the test.
  for (auto& h : *hooks) RemoveLogHook(h.get());
  SetLogLevel(before);
  EXPECT_NE(korvalin::testing::ReadFile(dir.File("Monolith.log")).find("into the file"), std::string::npos);
  // A plain file stands where the destination's directory should be, so no log file can be opened
  // inside it and SetupLogging must return the error.
  korvalin::testing::WriteFile(dir.File("blocked"), "");
  EXPECT_FALSE(SetupLogging({{"file", "info", dir.File("blocked")}}).ok());
}

TEST(EnableMSCTest, KnownAndUnknown) {
  auto base = NewBaseKorvalin(config::Defaults(), "Monolith");
  Monolith m;
  // Only the configuration is set, so an MSC that needs other components has to fail with a
  // message and not touch what is absent.
  m.Config = &base->Cfg;
  LogCapture logs;
  // Nothing to set up for these two; the other two need the components
  // they are built from (their enabling is tested in setup/mscs).
  for (const std::string msc : {"msc2444", "msc2753"}) {
    EXPECT_TRUE(EnableMSC(*base, m, msc).IsNil()) << msc;
  }
  for (const std::string msc : {"msc2836", "msc2946"}) {
    EXPECT_EQ(EnableMSC(*base, m, msc).Message(),
              "EnableMSC: " + msc + " needs the room server, the user API and the key ring");
  }
  Error err = EnableMSC(*base, m, "msc9999");
  EXPECT_EQ(err.Message(), "EnableMSC: unknown msc 'msc9999'");

  auto entries = logs.Entries();
  // Five calls gave five entries, failed ones included: each attempt is logged once.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].message, "Enabling MSC");
  EXPECT_EQ(entries[0].level, Level::Info);
  EXPECT_EQ(logs.Field(entries[0], "msc"), "msc2444");

  // The list stops at its first failure.
  base->Cfg.MSCs.MSCs = {"msc2444", "bogus", "msc2753"};
  LogCapture logs2;
  EXPECT_EQ(EnableMSCs(*base, m).Message(), "EnableMSC: unknown msc 'bogus'");
  // Two entries stand for "msc2444" and "bogus"; "msc2753" after them was not attempted.
  EXPECT_EQ(logs2.Entries().size(), 2u);
  base->Cfg.MSCs.MSCs = {"msc2444"};
  EXPECT_TRUE(EnableMSCs(*base, m).IsNil());
}

}  // namespace
}  // namespace korvalin::setup
