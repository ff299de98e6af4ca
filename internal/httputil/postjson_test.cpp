/*
 * Runs PostJSON against a test server whose handler lives in the test, and then against targets
 * that cannot answer. The handler picks its answer by request path and stores the request in Seen,
 * so the first test can check both what was sent and how the answer was decoded. An Error converts
 * to true when the call failed, so ASSERT_FALSE marks the call that must succeed.
 */
#include "internal/httputil/postjson.h"

#include <gtest/gtest.h>

#include "internal/http/testserver_test.h"

namespace korvalin::httputil {
namespace {

// The handler writes last and the test body reads it, so both hold mu while they touch it.
struct Seen {
  std::mutex mu;
  http::Request last;
};

TEST(PostJSONTest, CallsTheAPIPathAndDecodesAnswers) {
  Seen seen;
  http::testing::TestServer srv([&](http::Request& r) {
    {
      std::lock_guard<std::mutex> g(seen.mu);
      seen.last = r;
    }
    http::Response res;
    if (r.path == "/api/roomserver/queryX") {
      // The text after the first JSON value must not fail the call: out is expected to hold just
      // {"ok":true}.
      res.body = R"({"ok":true} trailing)";
    } else if (r.path == "/api/fail500") {
      res.status = 500;
      res.body = R"({"message":"it broke"})";
    } else if (r.path == "/api/fail503") {
      res.status = 503;
      res.body = "<html>down</html>";
    } else {
      res.status = 200;
      res.body = "not json";
    }
    return res;
  });
  http::Client client;
  auto span = tracing::GlobalTracer().StartSpan("QueryX");

  boost::json::value out;
  ASSERT_FALSE(PostJSON(Context::Background(), *span, client, srv.URL("/roomserver/queryX"),
                        boost::json::object{{"room_id", "!a:hs"}}, &out));
  EXPECT_EQ(boost::json::serialize(out), R"({"ok":true})");
  {
    std::lock_guard<std::mutex> g(seen.mu);
    EXPECT_EQ(seen.last.method, "POST");
    EXPECT_EQ(seen.last.body, R"({"room_id":"!a:hs"})");
    EXPECT_EQ(seen.last.headers.Get("Content-Type"), "application/json");
    auto ctx = tracing::GlobalTracer().Extract(seen.last.headers);
    ASSERT_TRUE(ctx.has_value());
    EXPECT_EQ(ctx->span_id, span->Context().span_id);
  }
  EXPECT_EQ(span->Tags().at("span.kind"), "client");

  // The doubled slash must reach the handler as /api/fail500. The body's message ends the error
  // text, whereas the HTML body of the 503 below adds nothing after the URL.
  Error e500 = PostJSON(Context::Background(), *span, client, srv.URL("//fail500"), nullptr, &out);
  EXPECT_EQ(e500.Message(), "Internal API: 500 from " + srv.URL("/api/fail500") + ": it broke");
  Error e503 = PostJSON(Context::Background(), *span, client, srv.URL("/fail503"), nullptr, &out);
  EXPECT_EQ(e503.Message(), "Internal API: 503 from " + srv.URL("/api/fail503"));
  // A 200 status is not enough for success: a body that does not decode is an error too.
  EXPECT_TRUE(PostJSON(Context::Background(), *span, client, srv.URL("/garbage"), nullptr, &out));
}

TEST(PostJSONTest, LocalFailuresAreReturned) {
  http::Client client;
  auto span = tracing::GlobalTracer().StartSpan("x");
  boost::json::value out;
  EXPECT_TRUE(PostJSON(Context::Background(), *span, client, "::not a url", nullptr, &out));
  // NaN has no JSON form, so this body cannot be written as a request.
  EXPECT_TRUE(PostJSON(Context::Background(), *span, client, "http://127.0.0.1:1/x",
                       boost::json::value(std::numeric_limits<double>::quiet_NaN()), &out));
  // Nothing listens on port 1 of the loopback: a transport error.
  EXPECT_TRUE(PostJSON(Context::Background(), *span, client, "http://127.0.0.1:1/x", nullptr, &out));
}

}  // namespace
}  // namespace korvalin::httputil
