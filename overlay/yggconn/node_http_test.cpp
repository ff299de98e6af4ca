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

// Port 0 lets the system pick a free port, which callers read back through LinkPort(). With
// multicast off, a node dials nobody but the peer given, and an empty peer means it only listens.
// A failed start is recorded as a test failure and yields null, so callers check the pointer
// before using it.
std::unique_ptr<Node> StartNode(const TempDir& dir, const std::string& name, const std::string& peer) {
  NodeOptions o;
  o.config_path = NodeConfigPath(dir.path(), name);
  o.listen = "tcp://127.0.0.1:0";
  o.multicast = false;
  o.static_peer = peer;
  Result<std::unique_ptr<Node>> n = Node::Start(o);
  EXPECT_TRUE(n.ok()) << n.error().Message();
  return n.ok() ? std::move(*n) : nullptr;
}

// Node b linked to node a, whose listener the tests serve.
class NodeHTTPTest : public ::testing::Test {
 protected:
  // Node a starts first because b needs its port. The wait matters: Dial does not wait for a route
  // to appear, it fails at once with ErrNoRoute while a is unreachable.
  void SetUp() override {
    a = StartNode(dir, "a", "");
    ASSERT_TRUE(a);
    b = StartNode(dir, "b", "tcp://127.0.0.1:" + std::to_string(a->LinkPort()));
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->WaitForPeer(ctx, a->DerivedServerName()));
  }
  void TearDown() override { cancel(); }

  // Members are destroyed in reverse order, so both nodes are gone before the directory holding
  // their configuration files.
  TempDir dir;
  std::unique_ptr<Node> a, b;
  std::pair<Context, CancelFunc> timeout = WithTimeout(Context::Background(), std::chrono::seconds(30));
  // Both references point into timeout, which therefore has to be declared before them.
  Context& ctx = timeout.first;
  CancelFunc& cancel = timeout.second;
};

TEST_F(NodeHTTPTest, RequestsTravelEndToEnd) {
  http::Server server([](http::Request& req) {
    http::Response res;
    res.headers.Set("Content-Type", "text/plain");
    res.body = req.method + " " + req.target + " from " + req.remote_addr + " body " + std::to_string(req.body.size());
    return res;
  });
  auto listener = a->Listener();
  // Serve blocks until Shutdown, so it needs its own thread; ErrServerClosed is its normal end.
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
  // 64 hex digits make a well-formed key, so the dial gets as far as the route lookup instead of
  // failing as a malformed name.
  lost.method = "GET";
  lost.target = "matrix://" + std::string(64, 'e') + "/x";
  res = client.Do(ctx, lost);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(Is(res.error(), ErrNoRoute)) << res.error().Message();

  client.CloseIdleConnections();
  EXPECT_FALSE(server.Shutdown());
  // The thread uses server and listener by reference, so it must end before they go out of scope.
  serving.join();
}

// A kept-alive overlay connection waits for its next request without a
// thread, as a TCP one does.
TEST_F(NodeHTTPTest, AKeptAliveStreamWaitsWithoutAThread) {
  auto listener = a->Listener();
  http::ClientOptions co;
  co.dialers["matrix"] = b->DialFunc();
  http::Client client(co);
  std::string base = "matrix://" + a->DerivedServerName();

  http::ServerOptions parking;
  parking.idle_threads = 0;
  parking.park_after_direct = true;
  http::Server parked(
      [](http::Request& req) {
        http::Response r;
        r.body = req.target;
        return r;
      },
      parking);
  std::thread serving2([&] { EXPECT_TRUE(Is(parked.Serve(*listener), http::ErrServerClosed)); });
  for (int i = 0; i < 3; ++i) {
    http::Request req;
    req.method = "GET";
    req.target = base + "/p" + std::to_string(i);
    Result<http::Response> r = client.Do(ctx, req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->body, "/p" + std::to_string(i));
    // The client can have its response before the server has parked the connection, so the state
    // is polled rather than checked once.
    while (!(parked.IdleConnections() == 1 && parked.ConnectionThreads() == 0)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A parked stream still counts as active. The count stays 1 after all three requests because
    // they share one stream.
    EXPECT_EQ(parked.ActiveConnections(), 1);
  }
  // Closing the client's end must wake the parked connection: the count below reaches 0 only once
  // the server has dropped it, before Shutdown is called.
  client.CloseIdleConnections();
  while (parked.ActiveConnections() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(parked.Shutdown());
  serving2.join();
}

}  // namespace
}  // namespace korvalin::yggconn
