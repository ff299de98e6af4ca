/*
 * Tests the JSON response layer by calling its handlers directly on hand-built requests, with no
 * server in between. Most tests wrap a small lambda with MakeJSONAPI and compare status, body and
 * headers of the returned response. The fixture captures log lines at trace level, because some
 * rules show only there: which requests are logged, with what fields, and what a failure leaves
 * behind. The remaining tests call the helpers on their own.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace korvalin::util {
namespace {

// Captures trace-level lines for the length of a test.
class JSONAPITest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogLevel(Level::Trace); }
  // Sets Info outright instead of the level found at SetUp, so tests that run afterwards start
  // from Info.
  void TearDown() override { SetLogLevel(Level::Info); }

  // The default path holds the escapes %21 and %3A, so a test can tell whether the logged path was
  // decoded.
  static http::Request Req(std::string method, std::string path = "/_matrix/client/r0/rooms/%21a%3Ab/x") {
    http::Request r;
    r.method = std::move(method);
    r.path = path;
    r.target = path;
    return r;
  }
  // A substring match, so the byte count in "Responding (18 bytes)" need not be known.
  bool Logged(const std::string& text) {
    for (const auto& e : cap.Entries()) {
      if (e.message.find(text) != std::string::npos) return true;
    }
    return false;
  }
  LogCapture cap;
};

const char* const kCORSOrigin = "Access-Control-Allow-Origin";
const char* const kCORSMethods = "Access-Control-Allow-Methods";
const char* const kCORSHeaders = "Access-Control-Allow-Headers";

TEST_F(JSONAPITest, OptionsAnswersCORSWithoutCallingHandler) {
  bool called = false;
  auto h = MakeJSONAPI([&](http::Request&) {
    called = true;
    return JSONResponse{200, boost::json::object{}, {}};
  });
  auto r = Req("OPTIONS");
  http::Response res = h(r);
  EXPECT_FALSE(called);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  // Compares the whole list in order, which also proves that a preflight answer has no
  // Content-Type.
  EXPECT_EQ(res.headers.All(), (std::vector<std::pair<std::string, std::string>>{
                                   {kCORSOrigin, "*"},
                                   {kCORSMethods, "GET, POST, PUT, DELETE, OPTIONS"},
                                   {kCORSHeaders, "Origin, X-Requested-With, Content-Type, Accept, Authorization"}}));
  EXPECT_FALSE(Logged("Incoming request"));
  EXPECT_FALSE(Logged("Responding"));
}

TEST_F(JSONAPITest, AnswerCarriesJSONAndRequestLogger) {
  Logger seen;
  auto h = MakeJSONAPI([&](http::Request& r) {
    // Taken inside the handler, because the request's context changes back before h returns.
    seen = GetLogger(r.ctx);
    return JSONResponse{201, boost::json::object{{"room_id", "!a:b"}}, {}};
  });
  auto r = Req("PUT");
  http::Response res = h(r);
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, R"({"room_id":"!a:b"})");
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(res.headers.Get(kCORSOrigin), "*");
  std::map<std::string, std::string> fields;
  for (const auto& f : seen.Fields()) fields[f.key] = f.value;
  EXPECT_EQ(fields["req.method"], "PUT");
  EXPECT_EQ(fields["req.path"], "/_matrix/client/r0/rooms/!a:b/x");
  EXPECT_EQ(fields["req.id"].size(), 12u);
  // "context" is the field of the fallback logger, so its absence shows the logger came from the
  // request's context.
  EXPECT_EQ(fields.count("context"), 0u);
  EXPECT_TRUE(Logged("Incoming request"));
  bool responding = false;
  for (const auto& e : cap.Entries()) {
    // {"room_id":"!a:b"} is 18 bytes: 9 for the quoted key, 6 for the quoted value, and 3 for the
    // braces and the colon.
    if (e.message == "Responding (18 bytes)") {
      responding = true;
      EXPECT_EQ(cap.Field(e, "code"), "201");
      EXPECT_EQ(e.level, Level::Trace);
    }
  }
  EXPECT_TRUE(responding);
  // The caller's request keeps its own context.
  EXPECT_EQ(r.ctx.Value<Logger>(kLoggerContextKey), nullptr);
}

TEST_F(JSONAPITest, HandlerHeadersAndBodies) {
  struct Case {
    std::string name;
    JSONResponse res;
    int want_code;
    std::string want_body, want_type, want_origin;
  } cases[] = {
      {"content type overridden",
       {200, boost::json::value("x"), {{"content-type", "text/plain"}}},
       200,
       R"("x")",
       "text/plain",
       "*"},
      {"absent body is null", {404, {}, {}}, 404, "null", "application/json", "*"},
      {"handler origin wins",
       {200, boost::json::object{}, {{"access-control-allow-origin", "https://b"}}},
       200,
       "{}",
       "application/json",
       "https://b"},
      {"raw JSON passes unchanged",
       {403, json::RawJSON(R"({"errcode": "M_X"})"), {}},
       403,
       R"({"errcode": "M_X"})",
       "application/json",
       "*"},
  };
  // The header names in the cases are in lower case on purpose: they replace the layer's values
  // only if respond brings them to the canonical form first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = MakeJSONAPI([&](http::Request&) { return c.res; });
    auto r = Req("GET");
    http::Response res = h(r);
    EXPECT_EQ(res.status, c.want_code);
    EXPECT_EQ(res.body, c.want_body);
    // Values returns each entry of that name, so a second Content-Type left beside the handler's
    // would fail here, where Get might not show it.
    EXPECT_EQ(res.headers.Values("Content-Type"), std::vector<std::string>{c.want_type});
    EXPECT_EQ(res.headers.Values(kCORSOrigin), std::vector<std::string>{c.want_origin});
  }
}

TEST(SetCORSHeadersTest, KeepsAnOriginSetEarlier) {
  http::Response w;
  w.headers.Set(kCORSOrigin, "https://a.example");
  // Unlike the origin, a method list set earlier is expected to be replaced.
  w.headers.Set(kCORSMethods, "GET");
  SetCORSHeaders(w);
  EXPECT_EQ(w.headers.Values(kCORSOrigin), std::vector<std::string>{"https://a.example"});
  EXPECT_EQ(w.headers.Values(kCORSMethods), std::vector<std::string>{"GET, POST, PUT, DELETE, OPTIONS"});
}

TEST_F(JSONAPITest, UnencodableBodyBecomes500) {
  struct Case {
    std::string name;
    JSONBody body;
  } cases[] = {
      {"NaN", boost::json::value(std::numeric_limits<double>::quiet_NaN())},
      {"infinity in an object", boost::json::object{{"a", std::numeric_limits<double>::infinity()}}},
      {"raw text that is not JSON", json::RawJSON("<html>")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture for each case, so that a line logged by an earlier case cannot satisfy the check
    // below.
    LogCapture local;
    auto h = MakeJSONAPI([&](http::Request&) { return JSONResponse{200, c.body, {{"X-Kept", "1"}}}; });
    auto r = Req("GET");
    http::Response res = h(r);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, R"({"message":"Internal Server Error"})");
    // 9 bytes for the quoted key, 23 for the quoted text, and 3 for the braces and the colon.
    EXPECT_EQ(res.body.size(), 35u);
    // The handler's headers are set before the encoding error is looked at, so they survive the
    // change to 500.
    EXPECT_EQ(res.headers.Get("X-Kept"), "1");
    ASSERT_TRUE(local.Contains(Level::Error, "Failed to marshal JSONResponse"));
    for (const auto& e : local.Entries()) {
      if (e.message == "Failed to marshal JSONResponse") EXPECT_NE(local.Field(e, "error"), "");
    }
  }
}

TEST_F(JSONAPITest, FailingHandlerAnswers500AndLogsStack) {
  int calls = 0;
  auto h = MakeJSONAPI([&](http::Request&) -> JSONResponse {
    // Only the first call throws; the second goes through the same h and shows that a failure
    // leaves nothing behind in it.
    if (++calls == 1) throw std::runtime_error("boom");
    return JSONResponse{200, boost::json::object{}, {}};
  });
  auto r = Req("GET");
  http::Response res = h(r);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"message":"Internal Server Error"})");
  // The handler threw before the layer added its headers, and Protect's answer adds none.
  EXPECT_FALSE(res.headers.Has("Content-Type"));
  EXPECT_FALSE(res.headers.Has(kCORSOrigin));
  bool found = false;
  for (const auto& e : cap.Entries()) {
    // rfind with position 0 can match only at the start, so this is a prefix test. The stack trace
    // follows the newline, and the size check below makes sure that it is not empty.
    if (e.message.rfind("Request panicked!\n", 0) == 0) {
      found = true;
      EXPECT_EQ(e.level, Level::Error);
      EXPECT_EQ(cap.Field(e, "panic"), "boom");
      EXPECT_EQ(cap.Field(e, "context"), "missing");
      EXPECT_GT(e.message.size(), std::string("Request panicked!\n").size());
    }
  }
  EXPECT_TRUE(found);
  // The next request is served as usual.
  auto r2 = Req("GET");
  EXPECT_EQ(h(r2).status, 200);

  // An int is not a std::exception, so this goes through the catch-all branch and must still end
  // as a 500.
  auto h2 = MakeJSONAPI([](http::Request&) -> JSONResponse { throw 42; });
  auto r3 = Req("POST");
  EXPECT_EQ(h2(r3).status, 500);
}

TEST(JSONResponseTest, Is2xx) {
  // The edges of the integer division: 199 / 100 is 1, 200 and 299 give 2, and 300 gives 3.
  EXPECT_FALSE((JSONResponse{199}).Is2xx());
  EXPECT_TRUE((JSONResponse{200}).Is2xx());
  EXPECT_TRUE((JSONResponse{299}).Is2xx());
  EXPECT_FALSE((JSONResponse{300}).Is2xx());
}

TEST(GetLoggerTest, MissingSlot) {
  Logger l = GetLogger(Context::Background());
  ASSERT_EQ(l.Fields().size(), 1u);
  EXPECT_EQ(l.Fields()[0].key, "context");
  EXPECT_EQ(l.Fields()[0].value, "missing");
  http::Request r;
  r.method = "GET";
  r.path = "/a";
  http::Request copy = RequestWithLogging(r);
  // The logger goes into the copy's context; the request passed in must stay without one.
  EXPECT_NE(copy.ctx.Value<Logger>(kLoggerContextKey), nullptr);
  EXPECT_EQ(r.ctx.Value<Logger>(kLoggerContextKey), nullptr);
}

TEST(CanonicalHeaderKeyTest, Forms) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("ACCESS-CONTROL-ALLOW-ORIGIN"), "Access-Control-Allow-Origin");
  EXPECT_EQ(CanonicalHeaderKey("x-matrix"), "X-Matrix");
  // A space is not a token character, so the name comes back without even its first letter raised.
  EXPECT_EQ(CanonicalHeaderKey("bad header"), "bad header");
}

}  // namespace
}  // namespace korvalin::util
