/*
 * Tests the route wrappers by calling the handlers they return directly, with requests built by
 * hand and no server running. Fakes stand in for the user API, the federation sender, the clock
 * and the task spawner, and they record what reached them, so a test can check both the answer and
 * what happened behind it. Log, error-report and span checks work the same way, through capture
 * objects set up before the request is made. The environment, the log level and the metrics
 * registry are process-wide, so tests that touch them restore them or use fresh names.
 */
#include "internal/httputil/httpapi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "federationsender/api/nofederation.h"
#include "hollowmere/testing/federation.h"
#include "internal/crypto.h"
#include "internal/http/later.h"
#include "internal/httputil/auth.h"
#include "internal/httputil/dump.h"
#include "internal/log.h"
#include "internal/metrics/metrics.h"
#include "internal/sentry/sentry.h"
#include "internal/testing/clock.h"
#include "internal/tracing/tracing.h"

namespace korvalin::httputil {
namespace {

// Splits the target at the first '?': "/x?a=1" gives path "/x" and raw_query "a=1". Nothing is
// decoded, and without a '?' the whole target is the path, because substr accepts npos as a
// length.
http::Request Req(std::string method, std::string target) {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  return r;
}

// Gives an empty string for an entry without fields, which the dump test relies on.
std::string Fields(const LogEntry& e) {
  std::string out;
  for (const auto& f : e.fields) out += f.key + "=" + f.value + " ";
  return out;
}

// Answers by fixed values, checked in this order: fail gives an error, the user ID "@notmine:hs"
// is refused whatever the token, and the token "good" gives Alice's device. Any other token leaves
// both Device and Err unset, which the token check must read as an unknown token.
class FakeUserAPI : public UserInternalAPI {
 public:
  Error QueryAccessToken(Context, const QueryAccessTokenRequest& req, QueryAccessTokenResponse& res) override {
    ++calls;
    last = req;
    if (fail) return NewError("db down");
    if (req.AppServiceUserID == "@notmine:hs") {
      res.Err = MakeError<ErrorForbidden>("appservice has not registered this user");
      return {};
    }
    if (req.AccessToken == "good") res.Device = Device{"DEV", "@alice:hs"};
    return {};
  }
  int calls = 0;
  bool fail = false;
  QueryAccessTokenRequest last;
};

// --- MakeAuthAPI -------------------------------------------------------

TEST(MakeAuthAPITest, OptionsSkipsTokenCheck) {
  FakeUserAPI users;
  bool called = false;
  auto h = MakeAuthAPI("r", &users, [&](http::Request&, const Device&) {
    called = true;
    return util::JSONResponse{200, boost::json::object{}, {}};
  });
  // The handler would have answered with "{}" and a missing token with 401, so the empty body with
  // status 200 shows that the JSON layer answered the preflight itself, before the token check.
  auto r = Req("OPTIONS", "/_matrix/client/r0/sync");
  http::Response res = h(r);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res.headers.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(res.headers.Get("Access-Control-Allow-Headers"),
            "Origin, X-Requested-With, Content-Type, Accept, Authorization");
  EXPECT_FALSE(res.headers.Has("Content-Type"));
  EXPECT_EQ(users.calls, 0);
  EXPECT_FALSE(called);
}

// Runs every outcome of the token check through the full wrapper. Only the rows that expect 200
// may reach the handler. The "both ways" row is refused although the two tokens are equal, and
// "lower-case scheme" shows that "Bearer" is matched exactly, unlike the scheme in the basic-auth
// guard.
TEST(MakeAuthAPITest, TokenCheckAnswers) {
  struct Case {
    std::string name, target, authorization;
    bool api_fails;
    int want_code;
    std::string want_body;
  } cases[] = {
      {"no token", "/x", "", false, 401, R"({"errcode":"M_MISSING_TOKEN","error":"missing access token"})"},
      {"not bearer", "/x", "Basic abc", false, 401,
       R"({"errcode":"M_MISSING_TOKEN","error":"invalid Authorization header"})"},
      {"bearer without token", "/x", "Bearer", false, 401,
       R"({"errcode":"M_MISSING_TOKEN","error":"invalid Authorization header"})"},
      {"lower-case scheme", "/x", "bearer good", false, 401,
       R"({"errcode":"M_MISSING_TOKEN","error":"invalid Authorization header"})"},
      {"both ways", "/x?access_token=good", "Bearer good", false, 401,
       R"({"errcode":"M_MISSING_TOKEN","error":"mixing Authorization headers and access_token query parameters"})"},
      {"user API fails", "/x", "Bearer good", true, 500, R"({"errcode":"M_UNKNOWN","error":"Internal Server Error"})"},
      {"appservice refused", "/x?user_id=%40notmine%3Ahs", "Bearer astoken", false, 403,
       R"({"errcode":"M_FORBIDDEN","error":"appservice has not registered this user"})"},
      {"unknown token", "/x", "Bearer nope", false, 401, R"({"errcode":"M_UNKNOWN_TOKEN","error":"Unknown token"})"},
      {"header token", "/x", "Bearer good", false, 200, R"({"user_id":"@alice:hs","device_id":"DEV"})"},
      {"query token", "/x?access_token=good", "", false, 200, R"({"user_id":"@alice:hs","device_id":"DEV"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUserAPI users;
    users.fail = c.api_fails;
    int called = 0;
    auto h = MakeAuthAPI("r", &users, [&](http::Request&, const Device& d) {
      ++called;
      return util::JSONResponse{200, boost::json::object{{"user_id", d.UserID}, {"device_id", d.ID}}, {}};
    });
    // Set up before the request, so that the error logged during the call is captured.
    LogCapture cap;
    auto r = Req("GET", c.target);
    if (!c.authorization.empty()) r.headers.Set("Authorization", c.authorization);
    http::Response res = h(r);
    EXPECT_EQ(res.status, c.want_code);
    EXPECT_EQ(res.body, c.want_body);
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(called, c.want_code == 200 ? 1 : 0);
    // The client gets a general 500 body; the cause, "db down", shows up in the log entry alone.
    if (c.api_fails) {
      ASSERT_TRUE(cap.Contains(Level::Error, "userAPI.QueryAccessToken failed"));
      EXPECT_EQ(cap.Field(cap.Entries().back(), "error"), "db down");
    }
  }
}

// Two user IDs are in play: the query's user_id is passed to the user API as AppServiceUserID,
// while the logger gets the ID of the device that came back. The fake returns Alice for the token
// "good", so the log field says "@alice:hs" and not "@bot:hs".
TEST(MakeAuthAPITest, PassesUserIDAndAddsItToTheLogger) {
  FakeUserAPI users;
  Logger seen;
  auto h = MakeAuthAPI("r", &users, [&](http::Request& r, const Device&) {
    // Copied out inside the handler, because the wrapper restores the request's old context when
    // the call ends.
    seen = util::GetLogger(r.ctx);
    return util::JSONResponse{200, {}, {}};
  });
  auto r = Req("GET", "/x?access_token=good&user_id=%40bot%3Ahs");
  EXPECT_EQ(h(r).status, 200);
  EXPECT_EQ(users.last.AccessToken, "good");
  EXPECT_EQ(users.last.AppServiceUserID, "@bot:hs");
  std::map<std::string, std::string> f;
  for (const auto& kv : seen.Fields()) f[kv.key] = kv.value;
  EXPECT_EQ(f["user_id"], "@alice:hs");
  // The req.* fields come from the logger that was already in the context; MakeAuthAPI must add to
  // it, not replace it.
  EXPECT_EQ(f["req.method"], "GET");
  EXPECT_EQ(f["req.id"].size(), 12u);
}

// Keeps events in memory instead of sending them, so a test can count them and read their tags.
struct RecordingTransport : sentry::Transport {
  std::vector<sentry::Event> events;
  void Send(const sentry::Event& e) override { events.push_back(e); }
  bool Flush(std::chrono::milliseconds) override { return true; }
};

// Covers both ways a failure reaches the hub: an answer of 500 or above, and an exception that
// leaves the handler. Both requests share one hub, so the second event is appended after the
// first.
TEST(MakeAuthAPITest, ReportsFailuresToTheRequestHub) {
  FakeUserAPI users;
  auto rec = std::make_shared<RecordingTransport>();
  auto h = MakeAuthAPI("r", &users, [&](http::Request& r, const Device&) -> util::JSONResponse {
    if (r.path == "/boom") throw std::runtime_error("bad");
    return util::JSONResponse{502, util::MessageBody("upstream"), {}};
  });

  auto hub = std::make_shared<sentry::Hub>(rec);
  auto r = Req("GET", "/x?access_token=good");
  // The wrapper finds the hub through the request's context, so it has to be there before the
  // call.
  r.ctx = sentry::ContextWithHub(r.ctx, hub);
  EXPECT_EQ(h(r).status, 502);
  ASSERT_EQ(rec->events.size(), 1u);
  EXPECT_EQ(rec->events[0].exception, "/x returned HTTP 502");
  EXPECT_EQ(rec->events[0].tags.at("user_id"), "@alice:hs");
  EXPECT_EQ(rec->events[0].tags.at("device_id"), "DEV");
  EXPECT_EQ(boost::json::serialize(rec->events[0].extra.at("response")),
            R"({"Code":502,"JSON":{"message":"upstream"},"Headers":null})");

  auto r2 = Req("GET", "/boom?access_token=good");
  r2.ctx = sentry::ContextWithHub(r2.ctx, hub);
  http::Response res = h(r2);
  // CallReporting throws the exception on and the JSON layer turns it into this 500. That answer
  // is made outside CallReporting, so the request adds one event and not two.
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"message":"Internal Server Error"})");
  ASSERT_EQ(rec->events.size(), 2u);
  EXPECT_EQ(rec->events[1].exception, "/boom panicked");
}

TEST(MakeAuthAPITest, ALateAnswerComesOutAsTheDirectOneWould) {
  // Every layer's post-processing (type and CORS headers, the handler's
  // headers, the JSON body, the span, the error report) applies to an
  // answer given later as to one given at once.
  FakeUserAPI users;
  auto rec = std::make_shared<RecordingTransport>();
  auto hub = std::make_shared<sentry::Hub>(rec);
  // Keeps each pending answer, so the test can complete it after the handler has returned.
  std::vector<std::shared_ptr<http::Later<util::JSONResponse>>> handed;
  tracing::SpanPtr span;
  // Builds the same route in two forms, one that returns its answer and one that hands out a Later
  // for it. Everything else is equal, so any difference in the result comes from how the layers
  // treat a late answer.
  auto route = [&](bool late) {
    return MakeAuthAPI("sync", &users, [&, late](http::Request& r, const Device&) {
      span = tracing::SpanFromContext(r.ctx);
      util::JSONResponse answer{
          r.path == "/fail" ? 503 : 200, boost::json::object{{"next_batch", "s1"}}, {{"x-extra", "1"}}};
      if (!late) return answer;
      util::JSONResponse res;
      res.Later = std::make_shared<http::Later<util::JSONResponse>>();
      handed.push_back(res.Later);
      // Completed before the layers above have seen it, as a wake-up on
      // another thread may.
      if (r.path == "/early") res.Later->Complete(answer);
      return res;
    });
  };
  auto direct = route(false), later = route(true);
  for (std::string path : {"/sync", "/early", "/fail"}) {
    auto r1 = Req("GET", path + "?access_token=good");
    r1.ctx = sentry::ContextWithHub(r1.ctx, hub);
    // The direct form gives the expected values. It also sets span, which the late request then
    // overwrites, so the span checks below are about the late one.
    http::Response want = direct(r1);
    auto r2 = Req("GET", path + "?access_token=good");
    r2.ctx = sentry::ContextWithHub(r2.ctx, hub);
    r2.suspendable = true;
    http::Response got = later(r2);
    ASSERT_NE(got.later, nullptr) << path;
    ASSERT_NE(span, nullptr);
    // Holds for "/early" too, although its answer is already in: the span is finished by a step
    // chained with Then, and the test expects that step to wait until OnComplete is attached.
    EXPECT_FALSE(span->Finished()) << "the span lasts until the answer";
    std::optional<http::Response> answered;
    got.later->OnComplete([&](http::Response res) { answered = std::move(res); });
    // For the other two paths nothing may arrive until the test completes the handed-out Later;
    // "/early" must have arrived as soon as OnComplete was attached.
    if (path != "/early") {
      EXPECT_FALSE(answered);
      handed.back()->Complete(util::JSONResponse{
          path == "/fail" ? 503 : 200, boost::json::object{{"next_batch", "s1"}}, {{"x-extra", "1"}}});
    }
    ASSERT_TRUE(answered) << path;
    EXPECT_EQ(answered->status, want.status) << path;
    // Compares all headers, so one that is missing, added or changed on the late way fails the
    // test.
    EXPECT_EQ(answered->headers.All(), want.headers.All()) << path;
    EXPECT_EQ(answered->body, want.body) << path;
    EXPECT_TRUE(span->Finished()) << path;
  }
  // The failure was reported once for each form.
  ASSERT_EQ(rec->events.size(), 2u);
  // Of the three paths only "/fail" answers with 500 or above, once directly and once late, which
  // makes the two events. Their text must match, so the late report still knows the request's
  // path.
  EXPECT_EQ(rec->events[0].exception, rec->events[1].exception);
}

// --- MakeFedAPI and FederationWakeups ---------------------------------

class FakeSender : public federationsender::api::NoFederation {
 public:
  // Records the servers and whether the context was already cancelled at the time of the call; the
  // second is what shows that a wake-up outlives its request. A call is recorded even when it is
  // set to fail.
  Error PerformServersAlive(Context ctx, const PerformServersAliveRequest& req, PerformServersAliveResponse&) override {
    calls.push_back(req.Servers);
    ctx_done.push_back(ctx.Done());
    return fail ? NewError("sender down") : Error();
  }
  std::vector<std::vector<std::string>> calls;
  std::vector<bool> ctx_done;
  bool fail = false;
};

// A clock the test moves by hand.
struct FakeClock {
  std::shared_ptr<clocks::testing::FakeClock> fake = std::make_shared<clocks::testing::FakeClock>();
  // Hands out the same clock the test holds, so an Advance on fake is seen by the object under
  // test.
  std::shared_ptr<clocks::Clock> Func() { return fake; }
};

// Wake-up tasks the test runs when it chooses.
struct Tasks {
  std::vector<std::function<void()>> queued;
  FederationWakeups::SpawnFunc Func() {
    // The function keeps a pointer to this object, which therefore has to outlive whatever was
    // given it.
    return [this](std::function<void()> fn) { queued.push_back(std::move(fn)); };
  }
  void RunAll() {
    // Takes the queue out before running it, so a task that spawns another one does not change the
    // vector being walked; the new task waits for the next RunAll.
    auto q = std::move(queued);
    queued.clear();
    for (auto& f : q) f();
  }
};

// A remote server with its own key, known to this server's key ring.
struct FedFixture {
  // The order of the members matters: wakeups is built from sender, clock and tasks, and keyRing
  // from keys, so those must be declared first.
  FakeSender sender;
  FakeClock clock;
  Tasks tasks;
  std::shared_ptr<FederationWakeups> wakeups = std::make_shared<FederationWakeups>(&sender, clock.Func(), tasks.Func());
  hollowmere::testing::TestServerKey remote{"remote.example"};
  std::shared_ptr<hollowmere::testing::StaticKeyDatabase> keys =
      std::make_shared<hollowmere::testing::StaticKeyDatabase>();
  std::shared_ptr<hollowmere::KeyRing> keyRing = hollowmere::testing::NewTestKeyRing(keys);
  int handled = 0;
  std::map<std::string, std::string> got_vars;

  // Without the remote server's key in the database, its signatures could not be verified and no
  // request would get through.
  FedFixture() { keys->Add(remote); }

  // The handler captures the fixture, which must outlive it. The server name given here has to
  // equal the destination used in Signed, or the check would refuse the requests.
  http::Handler Handler() {
    return MakeFedAPI(
        "federation_send", "hs.example", keyRing.get(), wakeups,
        [this](http::Request&, const FederationRequest& f, const std::map<std::string, std::string>& vars) {
          ++handled;
          got_vars = vars;
          return util::JSONResponse{200, boost::json::object{{"origin", f.Origin()}}, {}};
        });
  }
  // A request signed by the remote server for hs.example.
  http::Request Signed(const std::string& method, const std::string& uri) {
    // Only PUT and POST carry a body, an empty JSON object; other methods are signed without one.
    std::optional<boost::json::value> body;
    if (method == "PUT" || method == "POST") body = boost::json::object();
    return hollowmere::testing::Incoming(hollowmere::testing::SignedRequest(remote, "hs.example", method, uri, body));
  }
};

// Each refusal of the request check reaches the caller as it is; the
// handler is not called and nobody is woken. (The check's own cases are
// the federation transport's tests.)
TEST(MakeFedAPITest, RefusalsPassThroughAndWakeNobody) {
  struct Case {
    std::string name;
    // Breaks one thing in a request that was valid, or in the fixture, so that each row meets a
    // single refusal.
    std::function<void(FedFixture&, http::Request&)> spoil;
    int code;
    std::string body;
  } cases[] = {
      {"body not JSON", [](FedFixture&, http::Request& r) { r.headers.Set("Content-Type", "text/plain"); }, 400,
       R"({"message":"Bad Request"})"},
      {"invalid JSON", [](FedFixture&, http::Request& r) { r.body = "{"; }, 400, R"({"message":"Invalid JSON"})"},
      {"no header", [](FedFixture&, http::Request& r) { r.headers.Del("Authorization"); }, 401,
       R"({"message":"Missing \"Authorization: X-Matrix ...\" HTTP header"})"},
      {"bad origin",
       [](FedFixture&, http::Request& r) {
         r.headers.Set("Authorization", R"(X-Matrix origin="not a name",key="ed25519:test",sig="x")");
       },
       400, R"({"message":"Invalid server name for Origin"})"},
      {"key ring fails", [](FedFixture& fx, http::Request&) { fx.keys->Fail = true; }, 500,
       R"({"message":"Error authenticating request"})"},
      {"bad signature", [](FedFixture&, http::Request& r) { r.body = R"({"changed":true})"; }, 401,
       R"({"message":"Invalid request signature"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps a failing key database or a queued task from leaking into
    // the next one.
    FedFixture fx;
    auto h = fx.Handler();
    http::Request r = fx.Signed("PUT", "/_matrix/federation/v1/send/1");
    // Runs after signing, which is why a changed body no longer fits its signature.
    c.spoil(fx, r);
    http::Response res = h(r);
    EXPECT_EQ(res.status, c.code);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(fx.handled, 0);
    // MakeFedAPI returns a refusal before it reaches Spawn, so not even a queued task may exist.
    EXPECT_TRUE(fx.tasks.queued.empty());
  }
}

TEST(MakeFedAPITest, DecodesVarsAndWakesOrigin) {
  FedFixture fx;
  auto h = fx.Handler();
  auto r = fx.Signed("PUT", "/_matrix/federation/v1/send/t%2F1");
  // No router runs here, so the path variables are set by hand, still encoded as a router would
  // leave them. The '+' must survive, since it means a space in form data but not in a path.
  r.vars = {{"txnID", "t%2F1"}, {"roomID", "!a+b%3Ahs"}};
  http::Response res = h(r);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"origin":"remote.example"})");
  EXPECT_EQ(fx.got_vars, (std::map<std::string, std::string>{{"txnID", "t/1"}, {"roomID", "!a+b:hs"}}));
  // The handler has answered by now, yet the sender is not called until the test runs the queue:
  // the wake-up is not part of the request's own work.
  ASSERT_EQ(fx.tasks.queued.size(), 1u);
  fx.tasks.RunAll();
  ASSERT_EQ(fx.sender.calls.size(), 1u);
  EXPECT_EQ(fx.sender.calls[0], std::vector<std::string>{"remote.example"});
}

// "%zz" is not a valid escape, so the variables fail to decode and the handler is skipped. The
// request was signed correctly, though, and its wake-up is spawned before the decoding, so the
// sender still hears of the server.
TEST(MakeFedAPITest, BadEscapeAnswers400ButStillWakes) {
  FedFixture fx;
  auto h = fx.Handler();
  auto r = fx.Signed("GET", "/x");
  r.vars = {{"roomID", "%zz"}};
  http::Response res = h(r);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, R"({"errcode":"M_UNRECOGNISED","error":"badly encoded query params"})");
  EXPECT_EQ(fx.handled, 0);
  fx.tasks.RunAll();
  EXPECT_EQ(fx.sender.calls.size(), 1u);
}

// The wake-up runs with a context taken through WithoutCancel. If it used the request's context
// directly, the fake sender would record it as cancelled here.
TEST(MakeFedAPITest, WakeupOutlivesTheRequestContext) {
  FedFixture fx;
  auto h = fx.Handler();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto r = fx.Signed("GET", "/x");
  r.ctx = ctx;
  EXPECT_EQ(h(r).status, 200);
  cancel();  // the request is over before its wake-up runs
  fx.tasks.RunAll();
  ASSERT_EQ(fx.sender.ctx_done.size(), 1u);
  EXPECT_FALSE(fx.sender.ctx_done[0]);
}

// Makes two calls for one server with a gap between them. After a success the second is skipped
// while the gap is under 60 s: 30 and 59 are, 60 is not. After a failure no time is stored, so the
// call at 30 s goes through and the count is 2.
TEST(FederationWakeupsTest, AtMostOncePerMinuteAfterSuccess) {
  struct Case {
    std::string name;
    bool fail;
    std::chrono::seconds gap;
    size_t want_calls;
  } cases[] = {
      {"success, 30 s", false, std::chrono::seconds(30), 1},
      {"failure, 30 s", true, std::chrono::seconds(30), 2},
      {"success, exactly 60 s", false, std::chrono::seconds(60), 2},
      {"success, 59 s", false, std::chrono::seconds(59), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSender sender;
    sender.fail = c.fail;
    FakeClock clock;
    // No spawn function is given, because the test calls Wakeup itself and nothing is spawned.
    FederationWakeups w(&sender, clock.Func());
    LogCapture cap;
    w.Wakeup(Context::Background(), "a.example");
    clock.fake->Advance(c.gap);
    w.Wakeup(Context::Background(), "a.example");
    EXPECT_EQ(sender.calls.size(), c.want_calls);
    if (c.fail) {
      ASSERT_TRUE(cap.Contains(Level::Warn, "incoming federation request failed to notify server alive"));
      const LogEntry e = cap.Entries().back();  // a copy: Entries() returns one
      EXPECT_EQ(cap.Field(e, "origin"), "a.example");
      EXPECT_EQ(cap.Field(e, "error"), "sender down");
    }
    // Other servers are tracked apart.
    w.Wakeup(Context::Background(), "b.example");
    // The new server has no stored time, so it adds one call in every row, also where the sender
    // fails.
    EXPECT_EQ(sender.calls.size(), c.want_calls + 1);
  }
}

// Uses the real default spawner, so the work happens in another task. It captures locals by
// reference, and the test must wait for done before leaving. The sender is called before the mutex
// is taken to set done, so the test thread can read the calls once it has seen done under the same
// mutex.
TEST(FederationWakeupsTest, DefaultTaskRuns) {
  FakeSender sender;
  auto w = std::make_shared<FederationWakeups>(&sender);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  w->Spawn([&] {
    w->Wakeup(Context::Background(), "a.example");
    std::lock_guard<std::mutex> g(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  // The predicate covers the case where the task finishes before the wait begins, and wake-ups
  // without a cause.
  cv.wait(lock, [&] { return done; });
  EXPECT_EQ(sender.calls.size(), 1u);
}

// --- MakeExternalAPI: spans and wire dumps ----------------------------

TEST(MakeExternalAPITest, SpanPerRequestNamedAfterRoute) {
  // Holds a share of the span, so its state can be read after the request is over.
  tracing::SpanPtr seen;
  auto h = MakeExternalAPI("client_sync", [&](http::Request& r) {
    seen = tracing::SpanFromContext(r.ctx);
    return util::JSONResponse{200, {}, {}};
  });
  auto r = Req("GET", "/sync");
  h(r);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->Name(), "client_sync");
  EXPECT_TRUE(seen->Finished());
  // The caller's request must come back with its old context, which had no span.
  EXPECT_EQ(tracing::SpanFromContext(r.ctx), nullptr);
}

// The environment variable and the log level belong to the whole process, so both are put back
// after each test; otherwise later tests would build their routes with dumps switched on.
class DumpTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv(kTraceHTTPEnv);
    SetLogLevel(Level::Info);
  }
  // Builds a new handler on each call, because the switch is read when the route is made and not
  // for each request.
  static http::Handler Route() {
    return MakeExternalAPI("login", [](http::Request&) {
      return util::JSONResponse{
          200, boost::json::object{{"user_id", "@a:hs"}, {"access_token", "SECRET_OUT"}}, {{"X-Extra", "1"}}};
    });
  }
  // Puts a secret in every place that is to be redacted: the query, the Authorization header, a
  // top-level body field and fields of a nested object. All markers contain "SECRET", as does the
  // token in the answer, so one search per log line finds a leak from either direction.
  static http::Request LoginRequest() {
    auto r = Req("POST", "/_matrix/client/r0/login?access_token=SECRET_Q&x=1");
    r.host = "hs.example";
    r.headers.Set("Authorization", "Bearer SECRET_H");
    r.headers.Set("Content-Type", "application/json");
    r.body = R"({"type":"m.login.password","password":"SECRET_PW","auth":{"session":"SECRET_S","mac":"SECRET_M"}})";
    return r;
  }
};

// Compares a route built with the switch off and one built with it on. Both run while the variable
// is "1" and the level is Debug, so the silence of the first shows that the setting is fixed at
// construction.
TEST_F(DumpTest, LogsRedactedDumpsAndLeavesTheAnswerAlone) {
  unsetenv(kTraceHTTPEnv);
  auto plain = Route();
  setenv(kTraceHTTPEnv, "1", 1);
  auto verbose = Route();
  SetLogLevel(Level::Debug);

  LogCapture cap;
  auto r1 = LoginRequest();
  http::Response want = plain(r1);
  EXPECT_TRUE(cap.Entries().empty());

  auto r2 = LoginRequest();
  http::Response got = verbose(r2);
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.headers.All(), want.headers.All());
  EXPECT_EQ(got.body, want.body);
  // Redaction applies to the dump alone; the client must still receive its real token.
  EXPECT_NE(got.body.find("SECRET_OUT"), std::string::npos);
  EXPECT_EQ(r2.body, LoginRequest().body);  // the handler saw the body

  std::vector<std::string> lines;
  for (const auto& e : cap.Entries()) {
    EXPECT_EQ(e.level, Level::Debug);
    // Each entry must be a single line, as LogDump splits the dump before logging it.
    EXPECT_EQ(e.message.find("SECRET"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find('\n'), std::string::npos);
    EXPECT_EQ(Fields(e), "") << "dump lines carry no fields";
    lines.push_back(e.message);
  }
  auto has = [&](const std::string& s) { return std::find(lines.begin(), lines.end(), s) != lines.end(); };
  // The dump ends its header lines with CRLF and is split at '\n', so the '\r' stays in the entry.
  // The body lines below have none.
  EXPECT_TRUE(has("POST /_matrix/client/r0/login?access_token=<redacted>&x=1 HTTP/1.1\r"));
  EXPECT_TRUE(has("Authorization: Bearer <redacted>\r"));
  EXPECT_TRUE(has("HTTP/1.1 200 OK\r"));
  EXPECT_TRUE(has("X-Extra: 1\r"));
  EXPECT_TRUE(
      has(R"({"type":"m.login.password","password":"<redacted>","auth":{"session":"<redacted>","mac":"<redacted>"}})"));
  EXPECT_TRUE(has(R"({"user_id":"@a:hs","access_token":"<redacted>"})"));
}

// The value is compared exactly, so other ways to say yes, and even " 1" with a space in front,
// leave the dumps off. The variable is set before Route(), which is when it is read.
TEST_F(DumpTest, OnlyTheValueOneSwitchesItOn) {
  for (const char* v : {"true", "0", "yes", " 1"}) {
    setenv(kTraceHTTPEnv, v, 1);
    auto h = Route();
    SetLogLevel(Level::Debug);
    LogCapture cap;
    auto r = LoginRequest();
    h(r);
    EXPECT_TRUE(cap.Entries().empty()) << v;
  }
}

TEST(RedactionTest, TargetsAndBodies) {
  EXPECT_EQ(RedactTarget("/a"), "/a");
  EXPECT_EQ(RedactTarget("/a?access_token=x"), "/a?access_token=<redacted>");
  // The name is recognised in its escaped form but written out as it came, and a parameter without
  // a value stays as it is.
  EXPECT_EQ(RedactTarget("/a?b=1&access%5Ftoken=x&c"), "/a?b=1&access%5Ftoken=<redacted>&c");
  // Fields can be redacted by name only in JSON, so other text comes back unchanged.
  EXPECT_EQ(RedactBody("not json password"), "not json password");
  EXPECT_EQ(RedactBody(R"({"a":1})"), R"({"a":1})");
  EXPECT_EQ(RedactBody(R"([{"new_password":"p","refresh_token":"r","token":"t"}])"),
            R"([{"new_password":"<redacted>","refresh_token":"<redacted>","token":"<redacted>"}])");
  auto r = Req("GET", "/x");
  r.headers.Set("Authorization", "X-Matrix origin=a,key=\"ed25519:1\",sig=\"abc\"");
  // The scheme stays visible and everything after it is replaced, not just the signature.
  EXPECT_NE(DumpRedactedRequest(r).find("Authorization: X-Matrix <redacted>\r\n"), std::string::npos);
}

// --- MakeHTMLAPI --------------------------------------------------------

TEST(MakeHTMLAPITest, CountsByStatusAndWritesAnswers) {
  // Names are process-wide and taken once: a fresh one for each run.
  static int run = 0;
  const std::string name = "test_html_route_" + std::to_string(run++);
  // The handler covers both outcomes: on "/fail" it returns an answer for the wrapper to render,
  // otherwise it fills w and returns nothing.
  auto h = MakeHTMLAPI(name, [](http::Response& w, http::Request& r) -> std::optional<util::JSONResponse> {
    EXPECT_NE(tracing::SpanFromContext(r.ctx), nullptr);
    if (r.path == "/fail") return util::JSONResponse{400, util::MessageBody("nope"), {}};
    w.headers.Set("Content-Type", "text/html; charset=utf-8");
    w.body = "<html></html>";
    return std::nullopt;
  });
  auto r1 = Req("GET", "/page");
  http::Response page = h(r1);
  // The handler does not set a status for the page; 200 is what a new response starts with, and it
  // is also the code that gets counted.
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html></html>");
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=utf-8");
  auto r2 = Req("GET", "/fail");
  http::Response fail = h(r2);
  EXPECT_EQ(fail.status, 400);
  EXPECT_EQ(fail.body, R"({"message":"nope"})");
  // The failing answer goes through the JSON layer, so it carries that layer's content type and
  // CORS header just as an API route would.
  EXPECT_EQ(fail.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(fail.headers.Get("Access-Control-Allow-Origin"), "*");

  std::string text = metrics::DefaultRegistry().Serialize();
  EXPECT_NE(
      text.find("# HELP " + name + " Total number of http requests for HTML resources\n# TYPE " + name + " counter\n"),
      std::string::npos)
      << text;
  // Each status has its own series under the route's name, and each was hit once.
  EXPECT_NE(text.find(name + "{code=\"200\"} 1"), std::string::npos) << text;
  EXPECT_NE(text.find(name + "{code=\"400\"} 1"), std::string::npos) << text;
}

TEST(MakeHTMLAPIDeathTest, DuplicateNameIsFatal) {
  // This style starts the test program afresh for the death check instead of only forking, which
  // suits a process that may have other threads. The name is registered in that child alone, so it
  // is not taken in the parent's registry.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        MakeHTMLAPI("dup_html_route", [](http::Response&, http::Request&) { return std::nullopt; });
        MakeHTMLAPI("dup_html_route", [](http::Response&, http::Request&) { return std::nullopt; });
      },
      "duplicate metrics collector registration attempted");
}

// --- WrapHandlerInBasicAuth ---------------------------------------------

TEST(WrapHandlerInBasicAuthTest, EmptyCredentialsServeEverything) {
  for (config::BasicAuth b : {config::BasicAuth{"", ""}, config::BasicAuth{"metrics", ""}}) {
    LogCapture cap;
    auto h = WrapHandlerInBasicAuth([](http::Request&) { return http::Response{200, {}, "metrics"}; }, b);
    // Logged when the wrapper is built, so it is captured before any request is made.
    EXPECT_TRUE(cap.Contains(
        Level::Warn, "Metrics are exposed without protection. Make sure you set up protection at proxy level."));
    auto r = Req("GET", "/metrics");
    EXPECT_EQ(h(r).status, 200);
  }
}

TEST(WrapHandlerInBasicAuthTest, ChecksCredentials) {
  LogCapture cap;
  auto h = WrapHandlerInBasicAuth(
      [](http::Request&) {
        return http::Response{200, {}, "metrics"};
      },
      config::BasicAuth{"metrics", "s3cret"});
  // With both credentials set, building the wrapper must log nothing.
  EXPECT_TRUE(cap.Entries().empty());
  struct Case {
    // An empty authorization means that the header is not sent at all. The wrong values are each
    // one character short of the right ones, and "no colon" is valid base64 whose text cannot be
    // split into user and password.
    std::string name, authorization;
    int want;
  } cases[] = {
      {"right", "Basic " + crypto::Base64Encode("metrics:s3cret"), 200},
      {"scheme in any case", "basic " + crypto::Base64Encode("metrics:s3cret"), 200},
      {"wrong password", "Basic " + crypto::Base64Encode("metrics:s3cre"), 403},
      {"wrong user", "Basic " + crypto::Base64Encode("metric:s3cret"), 403},
      {"no colon", "Basic " + crypto::Base64Encode("metricss3cret"), 403},
      {"not base64", "Basic !!!", 403},
      {"bearer", "Bearer s3cret", 403},
      {"missing", "", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Req("GET", "/metrics");
    if (!c.authorization.empty()) r.headers.Set("Authorization", c.authorization);
    http::Response res = h(r);
    EXPECT_EQ(res.status, c.want);
    // All refusals look the same, so a caller cannot tell a wrong user from a wrong password or a
    // malformed header.
    if (c.want == 403) {
      EXPECT_EQ(res.body, "Forbidden\n");
      EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(res.headers.Has("WWW-Authenticate"));
    }
  }
}

// --- URLDecodeMapValues -------------------------------------------------

TEST(URLDecodeMapValuesTest, Decodes) {
  // An empty map is a success with nothing in it, as for a route without path variables.
  auto empty = URLDecodeMapValues({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  auto got = URLDecodeMapValues({{"a", "x%2Fy"}, {"b", "1+2"}, {"c", "%21room%3Ahs"}});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"a", "x/y"}, {"b", "1+2"}, {"c", "!room:hs"}}));
  // Three forms of broken escape: digits that are not hex, one digit too few, and none at all. One
  // valid value beside the bad one must not turn the failure into a partial result.
  for (const char* bad : {"%zz", "%2", "abc%"}) {
    auto r = URLDecodeMapValues({{"ok", "fine"}, {"bad", bad}});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().Message().find("invalid URL escape"), std::string::npos);
  }
}

}  // namespace
}  // namespace korvalin::httputil
