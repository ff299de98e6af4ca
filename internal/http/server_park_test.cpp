// Kept-alive connections waiting for their next request hold no thread:
// they park on their stream's readiness and resume on a pooled thread.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/http/later.h"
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
  opts.idle_threads = 0;
  opts.park_after_direct = true;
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

// By default only a connection whose last answer came late parks: one
// answered at once keeps its thread for its next request.
TEST(ServerParkTest, ByDefaultOnlyLateAnswersPark) {
  ServerOptions opts;
  opts.idle_threads = 0;
  TestServer ts(
      [](Request& req) {
        Response res;
        if (req.path == "/late") {
          res.later = std::make_shared<Later<Response>>();
          res.later->Complete(Path(req));
          return res;
        }
        return Path(req);
      },
      opts);
  RawConn direct(ts.address());
  Get(direct, "/direct");
  Eventually([&] { return ts.server().IdleConnections() == 1 && ts.server().ConnectionThreads() == 1; });
  RawConn late(ts.address());
  Get(late, "/late");
  // The late one parks: its thread goes, the direct one's stays.
  Eventually([&] { return ts.server().IdleConnections() == 2 && ts.server().ConnectionThreads() == 1; });
  Get(late, "/direct");
  Eventually([&] { return ts.server().IdleConnections() == 2 && ts.server().ConnectionThreads() == 2; });
  Get(direct, "/direct2");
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

// Requests to its path ("/hold") wait in their handler until Release.
class Holder {
 public:
  explicit Holder(std::string path = "/hold") : path_(std::move(path)) {}
  Handler handler() {
    return [this](Request& req) {
      Hold(req);
      return Path(req);
    };
  }
  void Hold(const Request& req) {
    if (req.path != path_) return;
    std::unique_lock<std::mutex> lock(mu_);
    holding_++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  void WaitHolding(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return holding_ >= n; });
  }
  int Holding() {
    std::lock_guard<std::mutex> g(mu_);
    return holding_;
  }
  void Release() {
    std::lock_guard<std::mutex> g(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  int holding_ = 0;        // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

// Answers "/late" later, when the test completes it; other paths as Path,
// after the holders'.
class LateServer {
 public:
  Handler handler(std::vector<Holder*> holders) {
    return [this, holders](Request& req) {
      if (req.path == "/late") {
        Response res;
        res.later = std::make_shared<Later<Response>>();
        std::lock_guard<std::mutex> g(mu_);
        waiting_.push_back(res.later);
        return res;
      }
      for (Holder* h : holders) h->Hold(req);
      return Path(req);
    };
  }
  // Completes the oldest late answer not yet given.
  void Answer() {
    std::shared_ptr<Later<Response>> later;
    {
      std::lock_guard<std::mutex> g(mu_);
      later = waiting_.front();
      waiting_.erase(waiting_.begin());
    }
    Request req;
    req.path = "/late";
    later->Complete(Path(req));
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Later<Response>>> waiting_;  // guarded by mu_
};

// Reads a response that the server has written already, failing rather than
// hanging when it has not come.
std::string ReadWritten(RawConn& c) {
  c.stream().SetReadDeadline(Clock::now() + std::chrono::seconds(10));
  std::string r = c.ReadResponse();
  c.stream().SetReadDeadline(std::nullopt);
  return r;
}

// Two resume threads, one of them for late answers alone.
ServerOptions TwoResumeThreads() {
  ServerOptions opts;
  opts.park_after_direct = true;
  opts.resume_threads = 2;
  opts.resume_answer_threads = 1;
  opts.resume_slice = std::chrono::hours(1);  // none counts as slow here
  return opts;
}

// Parked connections, each after one request.
std::vector<std::unique_ptr<RawConn>> ParkedConns(TestServer& ts, int n) {
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < n; i++) {
    conns.push_back(std::make_unique<RawConn>(ts.address()));
    Get(*conns.back(), "/1");
  }
  return conns;
}

// A wake's late answer does not wait behind the next requests that became
// ready before it, nor for the threads they hold, and those still all run.
TEST(ServerParkTest, ALateAnswerGoesAheadOfTheRequestsQueuedBeforeIt) {
  Holder blocker("/hold"), requests("/next");
  LateServer late;
  TestServer ts(late.handler({&blocker, &requests}), TwoResumeThreads());
  auto one = ParkedConns(ts, 1);
  constexpr int kRequests = 8;
  auto conns = ParkedConns(ts, kRequests);
  RawConn waiter(ts.address());
  waiter.Send("GET /late HTTP/1.1\r\nHost: h\r\n\r\n");
  Eventually([&] { return ts.server().SuspendedRequests() == 1 && ts.server().IdleConnections() == kRequests + 1; });
  one[0]->Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  blocker.WaitHolding(1);
  for (auto& c : conns) c->Send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  // Each queued or held in its handler.
  Eventually([&] { return ts.server().ReadyConnections() + requests.Holding() == kRequests; });
  late.Answer();
  EXPECT_TRUE(ReadWritten(waiter).ends_with("served /late"));
  EXPECT_EQ(ts.server().ReadyConnections(), kRequests);
  blocker.Release();
  requests.Release();
  for (auto& c : conns) EXPECT_TRUE(c->ReadResponse().ends_with("served /next"));
  EXPECT_TRUE(one[0]->ReadResponse().ends_with("served /hold"));
  EXPECT_EQ(requests.Holding(), kRequests);
  Get(waiter, "/after");
}

// Late answers whose connections go on with a request that waits hold
// their own thread, and only the others' when no next request waits: next
// requests queued beside them still run.
TEST(ServerParkTest, LateAnswersDoNotStarveNextRequests) {
  Holder blocker("/hold"), pipelined("/then");
  LateServer late;
  TestServer ts(late.handler({&blocker, &pipelined}), TwoResumeThreads());
  auto one = ParkedConns(ts, 1);
  constexpr int kRequests = 4;
  auto conns = ParkedConns(ts, kRequests);
  // Each waiter's next request came with its first, so its connection goes
  // on with it on the thread that wrote the late answer.
  std::vector<std::unique_ptr<RawConn>> waiters;
  for (int i = 0; i < 2; i++) {
    waiters.push_back(std::make_unique<RawConn>(ts.address()));
    waiters.back()->Send("GET /late HTTP/1.1\r\nHost: h\r\n\r\nGET /then HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  Eventually([&] { return ts.server().SuspendedRequests() == 2 && ts.server().IdleConnections() == kRequests + 1; });
  one[0]->Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  blocker.WaitHolding(1);
  late.Answer();
  pipelined.WaitHolding(1);  // the answers' thread
  for (auto& c : conns) c->Send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  Eventually([&] { return ts.server().ReadyConnections() == kRequests; });
  late.Answer();
  Eventually([&] { return ts.server().ReadyConnections() == kRequests + 1; });
  blocker.Release();
  // The freed thread serves the next requests before the second answer,
  // which then holds it.
  pipelined.WaitHolding(2);
  for (auto& c : conns) EXPECT_TRUE(ReadWritten(*c).ends_with("served /next"));
  pipelined.Release();
  EXPECT_TRUE(one[0]->ReadResponse().ends_with("served /hold"));
  for (auto& w : waiters) {
    EXPECT_TRUE(w->ReadResponse().ends_with("served /late"));
    EXPECT_TRUE(w->ReadResponse().ends_with("served /then"));
  }
}

// Parked connections turning readable together go on a few at a time, on
// the threads set aside for them; a new connection does not queue behind
// them.
TEST(ServerParkTest, ManyReadyAtOnceTakeABoundedSetOfThreads) {
  Holder holder;
  ServerOptions opts;
  opts.park_after_direct = true;
  opts.resume_threads = 4;
  opts.resume_answer_threads = 1;             // three for next requests
  opts.resume_slice = std::chrono::hours(1);  // none counts as slow here
  TestServer ts(holder.handler(), opts);
  constexpr int kConns = 200;
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kConns; i++) {
    conns.push_back(std::make_unique<RawConn>(ts.address()));
    Get(*conns.back(), "/1");
  }
  Eventually([&] { return ts.server().IdleConnections() == kConns; });
  for (auto& c : conns) c->Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  holder.WaitHolding(3);
  RawConn fresh(ts.address());
  Get(fresh, "/fresh");
  // The three resume threads for requests are still held, and nothing else
  // took up the other 197.
  EXPECT_EQ(holder.Holding(), 3);
  EXPECT_LT(ts.server().ConnectionThreads(), kConns / 4);
  holder.Release();
  for (auto& c : conns) EXPECT_TRUE(c->ReadResponse().ends_with("served /hold"));
  EXPECT_EQ(holder.Holding(), kConns);
}

// A resumed request that waits long gives up its place among the resume
// threads, so that the connections ready behind it go on.
TEST(ServerParkTest, ASlowResumedRequestDoesNotHoldUpTheOthers) {
  Holder holder;
  ServerOptions opts;
  opts.park_after_direct = true;
  opts.resume_threads = 1;
  opts.resume_slice = std::chrono::milliseconds(1);
  TestServer ts(holder.handler(), opts);
  RawConn slow(ts.address()), other(ts.address());
  Get(slow, "/1");
  Get(other, "/1");
  Eventually([&] { return ts.server().IdleConnections() == 2; });
  slow.Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  holder.WaitHolding(1);
  Get(other, "/2");
  holder.Release();
  EXPECT_TRUE(slow.ReadResponse().ends_with("served /hold"));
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
