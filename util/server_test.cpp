// The JSON layer behind the real HTTP server: what a client receives.
#include <gtest/gtest.h>

#include "internal/http/client.h"
#include "internal/http/testserver_test.h"
#include "util/json.h"

namespace korvalin::util {
namespace {

// An exception in the handler must cost only its own request: the counter makes the first call
// throw and later ones succeed, and the same client then gets a normal answer from the same
// server.
TEST(JSONAPIOverHTTPTest, FailingHandlerAnswers500AndServerGoesOn) {
  // Atomic, since the handler may run on a different thread from the one that reads the count.
  std::atomic<int> calls{0};
  http::testing::TestServer srv(MakeJSONAPI([&](http::Request&) -> JSONResponse {
    if (calls++ == 0) throw std::runtime_error("boom");
    return JSONResponse{200, boost::json::object{{"ok", true}}, {}};
  }));
  http::Client client;
  http::Request req;
  req.method = "GET";
  req.target = srv.URL("/x");

  auto first = client.Do(Context::Background(), req);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->status, 500);
  // The body carries only the generic status text, so "boom" does not reach the client.
  EXPECT_EQ(first->body, R"({"message":"Internal Server Error"})");
  EXPECT_FALSE(first->headers.Has("Access-Control-Allow-Origin"));

  auto second = client.Do(Context::Background(), req);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, R"({"ok":true})");
  EXPECT_EQ(second->headers.Get("Content-Type"), "application/json");

  req.method = "OPTIONS";
  auto pre = client.Do(Context::Background(), req);
  ASSERT_TRUE(pre.ok()) << pre.error().Message();
  EXPECT_EQ(pre->status, 200);
  EXPECT_EQ(pre->body, "");
  EXPECT_FALSE(pre->headers.Has("Content-Type"));
  EXPECT_EQ(pre->headers.Get("Access-Control-Allow-Origin"), "*");
  // Still 2 after three requests: the OPTIONS one was answered without running the handler.
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace korvalin::util
