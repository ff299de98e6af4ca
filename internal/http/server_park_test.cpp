// Kept-alive connections waiting for their next request hold no thread:
// they park on their stream's readiness and resume on a pooled thread.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/http/server.h"
#include "internal/http/tcp.h"
#include "internal/http/testserver_test.h"
#include "internal/http/tls.h"

namespace korvalin::http {
namespace {

using testing::MakeSelfSigned;
using testing::RawConn;
using testing::TestCert;
using testing::TestServer;

Response Path(Request& req) {
  Response res;
  res.body = "served " + req.path;
  return res;
}

// Waits until pred holds, polling: the server's counters have no signal.
template <class Pred>
void Eventually(Pred pred) {
  while (!pred()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// No idle threads are kept, so a parked connection shows as a connection
// the server holds no thread for.
ServerOptions NoSpareThreads() {
  ServerOptions opts;
  opts.park_idle = true;
  opts.idle_threads = 0;
  return opts;
}

void Get(RawConn& c, const std::string& path) {
  c.Send("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string r = c.ReadResponse();
  EXPECT_TRUE(r.ends_with("served " + path)) << r;
}

// Every open connection idle and none holding a thread.
void WaitParked(Server& s, int n) {
  Eventually([&] { return s.IdleConnections() == n && s.ConnectionThreads() == 0; });
  EXPECT_EQ(s.ActiveConnections(), n);
}

TEST(ServerParkTest, AParkedConnectionResumesOnItsNextRequests) {
  TestServer ts(Path, NoSpareThreads());
  RawConn c(ts.address());
  Get(c, "/1");
  WaitParked(ts.server(), 1);
  Get(c, "/2");
  WaitParked(ts.server(), 1);
  // Two requests arriving together: the second is served from the buffer.
  c.Send("GET /3 HTTP/1.1\r\nHost: h\r\n\r\nGET /4 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(c.ReadResponse().ends_with("served /3"));
  EXPECT_TRUE(c.ReadResponse().ends_with("served /4"));
  WaitParked(ts.server(), 1);
}

TEST(ServerParkTest, APeerClosingWhileParkedEndsTheConnection) {
  TestServer ts(Path, NoSpareThreads());
  RawConn c(ts.address());
  Get(c, "/1");
  WaitParked(ts.server(), 1);
  c.Close();
  Eventually([&] { return ts.server().ActiveConnections() == 0 && ts.server().ConnectionThreads() == 0; });
}

TEST(ServerParkTest, TheIdleTimeoutClosesAParkedConnection) {
  ServerOptions opts = NoSpareThreads();
  opts.idle_timeout = std::chrono::milliseconds(50);
  TestServer ts(Path, opts);
  RawConn c(ts.address());
  Get(c, "/1");
  EXPECT_TRUE(c.ReadsEOF());
  Eventually([&] { return ts.server().ActiveConnections() == 0; });
}

TEST(ServerParkTest, AtTheCapTheLongestParkedMakesRoom) {
  ServerOptions opts = NoSpareThreads();
  opts.max_connections = 2;
  TestServer ts(Path, opts);
  RawConn a(ts.address()), b(ts.address());
  Get(a, "/a");
  Get(b, "/b");
  WaitParked(ts.server(), 2);
  Get(a, "/a2");
  WaitParked(ts.server(), 2);
  // b has been parked the longest.
  RawConn c(ts.address());
  Get(c, "/c");
  EXPECT_TRUE(b.ReadsEOF());
  Get(a, "/a3");
}

TEST(ServerParkTest, ShutdownClosesParkedConnections) {
  auto ts = std::make_unique<TestServer>(Path, NoSpareThreads());
  RawConn a(ts->address()), b(ts->address());
  Get(a, "/a");
  Get(b, "/b");
  WaitParked(ts->server(), 2);
  EXPECT_FALSE(ts->server().Shutdown());
  EXPECT_EQ(ts->server().ActiveConnections(), 0);
  EXPECT_TRUE(a.ReadsEOF());
  EXPECT_TRUE(b.ReadsEOF());
  ts.reset();
}

TEST(ServerParkTest, SwitchedOffTheWaitHoldsAThread) {
  ServerOptions opts = NoSpareThreads();
  opts.park_idle = false;
  TestServer ts(Path, opts);
  RawConn c(ts.address());
  Get(c, "/1");
  Eventually([&] { return ts.server().IdleConnections() == 1; });
  EXPECT_EQ(ts.server().ConnectionThreads(), 1);
  Get(c, "/2");
}

struct Tls {
  TestCert cert = MakeSelfSigned();
  std::shared_ptr<TlsConfig> server, client;
  Tls() {
    auto s = TlsConfig::Server(cert.cert_pem, cert.key_pem);
    EXPECT_TRUE(s.ok());
    server = *s;
    auto c = TlsConfig::Client(true, cert.cert_pem);
    EXPECT_TRUE(c.ok());
    client = *c;
  }
  std::unique_ptr<Stream> Dial(const std::string& address) {
    auto s = DialTCP(Context::Background(), address);
    EXPECT_TRUE(s.ok());
    return TlsClient(std::move(*s), client, "127.0.0.1");
  }
};

TEST(ServerParkTest, ATlsConnectionParksAndResumes) {
  Tls tls;
  auto tcp = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(tcp.ok());
  TestServer ts(Path, NoSpareThreads(), std::make_unique<TlsListener>(std::move(*tcp), tls.server));
  RawConn c(tls.Dial(ts.address()));
  Get(c, "/1");
  WaitParked(ts.server(), 1);
  Get(c, "/2");
  WaitParked(ts.server(), 1);
}

// Bytes the TLS layer already decrypted never show on the socket: they
// make the stream readable at once.
TEST(TlsStreamTest, BufferedBytesMakeItReadable) {
  Tls tls;
  auto tcp = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(tcp.ok());
  TlsListener listener(std::move(*tcp), tls.server);
  std::unique_ptr<Stream> client = tls.Dial(listener.Address());
  const std::string sent(10000, 'x');  // one record
  std::thread writer([&] { EXPECT_FALSE(client->Write(sent.data(), sent.size())); });
  auto accepted = listener.Accept();
  ASSERT_TRUE(accepted.ok());
  Stream& server = **accepted;
  char buf[100];
  auto n = server.Read(buf, sizeof buf);
  writer.join();
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, sizeof buf);

  std::mutex mu;
  std::condition_variable cv;
  int fired = 0;
  auto notify = [&] {
    std::lock_guard<std::mutex> g(mu);
    fired++;
    cv.notify_all();
  };
  ASSERT_TRUE(server.NotifyOnReadable(notify));
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return fired == 1; });
  }
  // Once drained, readiness comes from the socket.
  std::string got(buf, *n);
  while (got.size() < sent.size()) {
    char more[16384];
    auto r = server.Read(more, sizeof more);
    ASSERT_TRUE(r.ok());
    ASSERT_GT(*r, 0u);
    got.append(more, *r);
  }
  EXPECT_EQ(got, sent);
  ASSERT_TRUE(server.NotifyOnReadable(notify));
  EXPECT_FALSE(client->Write("y", 1));
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return fired == 2; });
}

}  // namespace
}  // namespace korvalin::http
