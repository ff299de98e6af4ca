// HTTP over the overlay: the HTTP server serving a node's listener and the
// HTTP client dialling "matrix://<key>/…" through the node.

#include <gtest/gtest.h>

#include <thread>

#include "internal/http/client.h"
#include "internal/http/server.h"
#include "overlay/yggconn/node.h"
#include "tests/testutil/testutil.h"

namespace korvalin::yggconn {
namespace {

using testing::TempDir;

TEST(NodeHTTPTest, RequestsTravelEndToEnd) {
  TempDir dir;
  auto start = [&](const std::string& name, const std::string& peer) {
    NodeOptions o;
    o.config_path = NodeConfigPath(dir.path(), name);
    o.listen = "tcp://127.0.0.1:0";
    o.multicast = false;
    o.static_peer = peer;
    Result<std::unique_ptr<Node>> n = Node::Start(o);
    EXPECT_TRUE(n.ok()) << n.error().Message();
    return n.ok() ? std::move(*n) : nullptr;
  };
  auto a = start("a", "");
  ASSERT_TRUE(a);
  auto b = start("b", "tcp://127.0.0.1:" + std::to_string(a->LinkPort()));
  ASSERT_TRUE(b);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  ASSERT_TRUE(b->WaitForPeer(ctx, a->DerivedServerName()));

  http::Server server([](http::Request& req) {
    http::Response res;
    res.headers.Set("Content-Type", "text/plain");
    res.body = req.method + " " + req.target + " from " + req.remote_addr + " body " + std::to_string(req.body.size());
    return res;
  });
  auto listener = a->Listener();
  std::thread serving([&] { EXPECT_TRUE(Is(server.Serve(*listener), http::ErrServerClosed)); });

  http::ClientOptions co;
  co.dialers["matrix"] = b->DialFunc();
  http::Client client(co);
  std::string base = "matrix://" + a->DerivedServerName();
  for (int i = 0; i < 3; ++i) {  // the second and third reuse the kept-alive stream
    http::Request req;
    req.method = "GET";
    req.target = base + "/_matrix/federation/v1/version?i=" + std::to_string(i);
    Result<http::Response> res = client.Do(ctx, req);
    ASSERT_TRUE(res.ok()) << res.error().Message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "GET /_matrix/federation/v1/version?i=" + std::to_string(i) + " from " +
                             b->DerivedServerName() + " body 0");
  }
  http::Request post;
  post.method = "POST";
  post.target = base + "/_matrix/federation/v1/send/1";
  post.body = std::string(3 << 20, 'x');  // beyond one stream window
  Result<http::Response> res = client.Do(ctx, post);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->body, "POST /_matrix/federation/v1/send/1 from " + b->DerivedServerName() + " body 3145728");

  // A node nobody is linked to is no route, as the client reports it.
  http::Request lost;
  lost.method = "GET";
  lost.target = "matrix://" + std::string(64, 'e') + "/x";
  res = client.Do(ctx, lost);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(Is(res.error(), ErrNoRoute)) << res.error().Message();

  client.CloseIdleConnections();
  EXPECT_FALSE(server.Shutdown());
  serving.join();
  cancel();
}

}  // namespace
}  // namespace korvalin::yggconn
