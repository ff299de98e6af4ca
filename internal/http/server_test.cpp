#include "internal/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "internal/http/router.h"
#include "internal/http/testserver_test.h"

namespace korvalin::http {
namespace {

using testing::RawConn;
using testing::TestServer;

// A one-way latch for handler/test hand-offs.
class Latch {
 public:
  void Open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Waits until ctx ends; true when it did.
bool WaitDone(Context ctx) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  return !ctx.Wait(lock, cv, [] { return false; }) && ctx.Done();
}

Response Echo(Request& req) {
  Response r;
  r.headers.Set("Content-Type", "text/plain");
  r.body = req.method + " " + req.path + " q=" + req.raw_query + " host=" + req.host + " body=" + req.body;
  return r;
}

TEST(ServerTest, KeepAliveSeveralRequestsOneConnection) {
  std::mutex mu;
  std::set<std::string> remotes;
  TestServer ts([&](Request& req) {
    {
      std::lock_guard<std::mutex> g(mu);
      remotes.insert(req.remote_addr);
    }
    return Echo(req);
  });
  RawConn c(ts.address());
  c.Send("GET /a%2Fb?x=1 HTTP/1.1\r\nHost: h1\r\n\r\n");
  std::string r1 = c.ReadResponse();
  EXPECT_TRUE(r1.starts_with("HTTP/1.1 200 OK\r\n")) << r1;
  EXPECT_TRUE(r1.ends_with("GET /a%2Fb q=x=1 host=h1 body=")) << r1;
  EXPECT_EQ(r1.find("Connection: close"), std::string::npos);
  // Two pipelined requests, one with a body.
  c.Send("POST /p HTTP/1.1\r\nHost: h1\r\nContent-Length: 5\r\n\r\nhelloGET /g HTTP/1.1\r\nHost: h1\r\n\r\n");
  EXPECT_TRUE(c.ReadResponse().ends_with("POST /p q= host=h1 body=hello"));
  EXPECT_TRUE(c.ReadResponse().ends_with("GET /g q= host=h1 body="));
  // A chunked body.
  c.Send("PUT /c HTTP/1.1\r\nHost: h1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_TRUE(c.ReadResponse().ends_with("body=abcde"));
  EXPECT_EQ(remotes.size(), 1u);
  EXPECT_EQ(ts.server().ActiveConnections(), 1);
}

// Header names and values a handler took from outside cannot add lines
// to the response head.
TEST(ServerTest, LineBreaksInResponseHeadersStayInTheirLine) {
  TestServer ts([](Request&) {
    Response r;
    r.headers.Set("X-Value", "a\r\nX-Injected: 1");
    r.headers.Set("X-Na:me\r\nX-Other", "v");
    r.headers.Set("X-Plain", "plain value");
    return r;
  });
  RawConn c(ts.address());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string r = c.ReadResponse();
  EXPECT_NE(r.find("\r\nX-Value: a  X-Injected: 1\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("\r\nX-NameX-Other: v\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("\r\nX-Plain: plain value\r\n"), std::string::npos) << r;
  EXPECT_EQ(r.find("\r\nX-Injected"), std::string::npos) << r;
}

TEST(ServerTest, ConnectionCloseAndHTTP10) {
  TestServer ts(Echo);
  {
    RawConn c(ts.address());
    c.Send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    std::string r = c.ReadResponse();
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << r;
    EXPECT_TRUE(c.ReadsEOF());
  }
  {
    RawConn c(ts.address());
    c.Send("GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 200 OK"));
    EXPECT_TRUE(c.ReadsEOF());
  }
  {
    RawConn c(ts.address());
    c.Send("GET /1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    std::string r = c.ReadResponse();
    EXPECT_NE(r.find("Connection: keep-alive\r\n"), std::string::npos) << r;
    c.Send("GET /2 HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(c.ReadResponse().ends_with("GET /2 q= host= body="));
    EXPECT_TRUE(c.ReadsEOF());
  }
  {
    // The handler can ask for the connection to close.
    TestServer closer([](Request&) {
      Response r;
      r.headers.Set("Connection", "close");
      return r;
    });
    RawConn c(closer.address());
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_NE(c.ReadResponse().find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(c.ReadsEOF());
  }
}

TEST(ServerTest, BodyLimitAnswers413) {
  ServerOptions opts;
  opts.max_body_bytes = 16;
  std::atomic<int> calls{0};
  TestServer ts(
      [&](Request& req) {
        calls++;
        return Echo(req);
      },
      opts);
  {
    RawConn c(ts.address());
    c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 16\r\n\r\n0123456789abcdef");
    EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 200 OK"));
  }
  {
    RawConn c(ts.address());
    c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n");
    std::string r = c.ReadResponse();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 413 Request Entity Too Large\r\n")) << r;
    EXPECT_TRUE(c.ReadsEOF());
  }
  {
    RawConn c(ts.address());
    c.Send(
        "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
        "chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\nx\r\n0\r\n\r\n");
    EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 413 "));
    EXPECT_TRUE(c.ReadsEOF());
  }
  EXPECT_EQ(calls.load(), 1);
}

TEST(ServerTest, MalformedRequestsAnswer400) {
  TestServer ts(Echo);
  for (std::string_view bad : {"NOT A REQUEST\r\n\r\n", "GET noslash HTTP/1.1\r\nHost: h\r\n\r\n"}) {
    RawConn c(ts.address());
    c.Send(bad);
    EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 400 ")) << bad;
    EXPECT_TRUE(c.ReadsEOF());
  }
}

TEST(ServerTest, ReadTimeoutClosesStalledConnection) {
  ServerOptions opts;
  opts.read_timeout = std::chrono::milliseconds(100);
  opts.idle_timeout = std::chrono::milliseconds(100);
  TestServer ts(Echo, opts);
  {
    RawConn c(ts.address());
    c.Send("GET / HTTP/1.1\r\nHost:");  // never finished
    EXPECT_TRUE(c.ReadsEOF());
  }
  {
    // Idle between kept-alive requests.
    RawConn c(ts.address());
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 200"));
    EXPECT_TRUE(c.ReadsEOF());
  }
}

TEST(ServerTest, LongPollSeesClientDisconnect) {
  Latch started;
  std::atomic<bool> cancelled{false};
  Latch finished;
  TestServer ts([&](Request& req) {
    started.Open();
    cancelled = WaitDone(req.ctx);
    finished.Open();
    return Response{};
  });
  RawConn c(ts.address());
  c.Send("GET /sync?timeout=30000 HTTP/1.1\r\nHost: h\r\n\r\n");
  started.Wait();
  c.Close();
  finished.Wait();
  EXPECT_TRUE(cancelled.load());
}

TEST(ServerTest, PipelinedDataDoesNotCancel) {
  Latch started, release;
  std::atomic<bool> done_early{false};
  TestServer ts([&](Request& req) {
    if (req.path == "/slow") {
      started.Open();
      release.Wait();
      done_early = req.ctx.Done();
    }
    return Echo(req);
  });
  RawConn c(ts.address());
  c.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  started.Wait();
  c.Send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  // The second request is on the wire before the first finishes; either
  // way the first request's context must still be live. Wait until the
  // bytes are surely at the server by round-tripping on another connection.
  RawConn other(ts.address());
  other.Send("GET /ping HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(other.ReadResponse().starts_with("HTTP/1.1 200"));
  release.Open();
  EXPECT_TRUE(c.ReadResponse().ends_with("GET /slow q= host=h body="));
  EXPECT_TRUE(c.ReadResponse().ends_with("GET /next q= host=h body="));
  EXPECT_FALSE(done_early.load());
}

TEST(ServerTest, ConcurrentConnectionsDoNotBlockEachOther) {
  Latch started, release;
  TestServer ts([&](Request& req) {
    if (req.path == "/block") {
      started.Open();
      release.Wait();
    }
    return Echo(req);
  });
  RawConn blocked(ts.address());
  blocked.Send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n");
  started.Wait();
  for (int i = 0; i < 3; i++) {
    RawConn c(ts.address());
    c.Send("GET /free HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(c.ReadResponse().ends_with("GET /free q= host=h body="));
  }
  release.Open();
  EXPECT_TRUE(blocked.ReadResponse().ends_with("GET /block q= host=h body="));
}

TEST(ServerTest, GracefulShutdown) {
  Latch started;
  std::atomic<bool> saw_cancel{false};
  auto ts = std::make_unique<TestServer>([&](Request& req) {
    if (req.path == "/poll") {
      started.Open();
      saw_cancel = WaitDone(req.ctx);
    }
    return Echo(req);
  });
  RawConn idle(ts->address());
  idle.Send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(idle.ReadResponse().starts_with("HTTP/1.1 200"));
  RawConn busy(ts->address());
  busy.Send("GET /poll HTTP/1.1\r\nHost: h\r\n\r\n");
  started.Wait();

  std::thread stopper([&] { EXPECT_FALSE(ts->server().Shutdown()); });
  // The request in flight ends with its answer, then the connection closes.
  std::string r = busy.ReadResponse();
  EXPECT_TRUE(r.ends_with("GET /poll q= host=h body=")) << r;
  EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(busy.ReadsEOF());
  EXPECT_TRUE(idle.ReadsEOF());
  stopper.join();
  EXPECT_TRUE(saw_cancel.load());
  ts->Stop();
  EXPECT_TRUE(Is(ts->serve_error(), ErrServerClosed));
  EXPECT_EQ(ts->server().ActiveConnections(), 0);
  // No new connections are accepted.
  EXPECT_FALSE(DialTCP(Context::Background(), ts->address()).ok());
}

TEST(ServerTest, HandlerFailureAnswers500AndContinues) {
  TestServer ts([](Request& req) -> Response {
    if (req.path == "/boom") throw std::runtime_error("boom");
    return Echo(req);
  });
  RawConn c(ts.address());
  c.Send("GET /boom HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 500 Internal Server Error\r\n"));
  c.Send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 200 "));
}

TEST(ServerTest, ExpectContinueAndHead) {
  TestServer ts(Echo);
  RawConn c(ts.address());
  c.Send("PUT /u HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.ReadResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("abc");
  EXPECT_TRUE(c.ReadResponse().ends_with("body=abc"));
  // HEAD: the length of the body a GET would get, and no body.
  c.Send("HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string head = c.ReadHead();
  EXPECT_NE(head.find("Content-Length: 23\r\n"), std::string::npos) << head;
  c.Send("GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 200 OK")) << "body bytes leaked after HEAD";
}

TEST(ServerTest, ServesAnyListener) {
  // A listener handing out streams from somewhere else (as the overlay
  // does): here, TCP streams accepted by a wrapped listener.
  class Wrapped : public StreamListener {
   public:
    explicit Wrapped(std::unique_ptr<TcpListener> l) : l_(std::move(l)) {}
    Result<std::unique_ptr<Stream>> Accept() override {
      accepted++;
      return l_->Accept();
    }
    void Close() override { l_->Close(); }
    std::string Address() const override { return l_->Address(); }
    std::atomic<int> accepted{0};

   private:
    std::unique_ptr<TcpListener> l_;
  };
  auto tcp = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(tcp.ok());
  auto wrapped = std::make_unique<Wrapped>(std::move(*tcp));
  Wrapped* raw = wrapped.get();
  TestServer ts(Echo, {}, std::move(wrapped));
  RawConn c(ts.address());
  c.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 200"));
  EXPECT_GE(raw->accepted.load(), 1);
}

TEST(ServerTest, OversizedHeaderFieldEndsOnlyItsConnection) {
  // Fields longer than the parser can hold, well within the header limit.
  const std::string big(65534, 'x');
  struct Case {
    std::string name, request, want;
  };
  const Case cases[] = {
      {"name", "GET / HTTP/1.1\r\nHost: h\r\n" + big + ": v\r\n\r\n", "HTTP/1.1 431 "},
      {"value", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + big + "\r\n\r\n", "HTTP/1.1 431 "},
      {"longer value", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + big + big + "\r\n\r\n", "HTTP/1.1 431 "},
      {"trailer",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-Big: " + big + "\r\n\r\n",
       "HTTP/1.1 431 "},
  };
  std::atomic<int> calls{0};
  TestServer ts([&](Request& req) {
    calls++;
    return Echo(req);
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn bad(ts.address());
    bad.Send(c.request);
    std::string r = bad.ReadResponse();
    EXPECT_TRUE(r.starts_with(c.want)) << r.substr(0, 80);
    EXPECT_TRUE(bad.ReadsEOF());
    // The server goes on serving.
    RawConn good(ts.address());
    good.Send("GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(good.ReadResponse().ends_with("GET /after q= host=h body="));
  }
  EXPECT_EQ(calls.load(), static_cast<int>(std::size(cases)));
}

// A router whose "/small/" routes take at most 16 bytes of body and answer
// a larger one themselves; other routes keep the server's limit.
struct LimitedRoutes {
  LimitedRoutes() {
    Router& small = router.PathPrefix("/small/").Subrouter();
    small.SetBodyLimit(16, [](Request&) {
      Response r;
      r.status = 413;
      r.headers.Set("Content-Type", "application/json");
      r.body = R"({"errcode":"M_TOO_LARGE","error":"The request body is too large"})";
      return r;
    });
    small.Handle("/put", [this](Request& req) { return Record(req); });
    router.Handle("/big", [this](Request& req) { return Record(req); });
  }
  Response Record(Request& req) {
    calls++;
    return Echo(req);
  }
  ServerOptions Options() {
    ServerOptions opts;
    opts.max_body_bytes = 1024;
    opts.body_limit = router.AsBodyLimit();
    return opts;
  }
  Router router;
  std::atomic<int> calls{0};
};

TEST(ServerTest, RouteBodyLimitAppliesWhileReading) {
  LimitedRoutes routes;
  TestServer ts(routes.router.AsHandler(), routes.Options());
  const std::string kRefusal = R"({"errcode":"M_TOO_LARGE","error":"The request body is too large"})";
  {
    // A declared gigabyte is refused with none of it sent: the server
    // reads nothing of a body its route would refuse.
    RawConn c(ts.address());
    c.Send("PUT /small/put HTTP/1.1\r\nHost: h\r\nContent-Length: 1073741824\r\n\r\n");
    std::string r = c.ReadResponse();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 413 ")) << r;
    EXPECT_TRUE(r.ends_with(kRefusal)) << r;
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << r;
    EXPECT_TRUE(c.ReadsEOF());
  }
  {
    // No 100 Continue for a body that will be refused.
    RawConn c(ts.address());
    c.Send("PUT /small/put HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 413 "));
  }
  {
    // A chunked body is cut off once a chunk would pass the limit: its
    // data is never sent and the refusal comes anyway.
    RawConn c(ts.address());
    c.Send("PUT /small/put HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\n");
    std::string r = c.ReadResponse();
    EXPECT_TRUE(r.ends_with(kRefusal)) << r;
    EXPECT_TRUE(c.ReadsEOF());
  }
  {
    // No route reads the body: the not-found answer, none of it read.
    RawConn c(ts.address());
    c.Send("POST /small/nothing HTTP/1.1\r\nHost: h\r\nContent-Length: 1073741824\r\n\r\n");
    EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 404 "));
    EXPECT_TRUE(c.ReadsEOF());
  }
  RawConn c(ts.address());
  // At the limit, and over the small limit on a route without one.
  c.Send("PUT /small/put HTTP/1.1\r\nHost: h\r\nContent-Length: 16\r\n\r\n0123456789abcdef");
  EXPECT_TRUE(c.ReadResponse().ends_with("body=0123456789abcdef"));
  c.Send(
      "PUT /small/put HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
      "chunked\r\n\r\n8\r\n01234567\r\n8\r\n89abcdef\r\n0\r\n\r\n");
  EXPECT_TRUE(c.ReadResponse().ends_with("body=0123456789abcdef"));
  const std::string body(100, 'b');
  c.Send("POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + body);
  EXPECT_TRUE(c.ReadResponse().ends_with("body=" + body));
  // The server's own limit still holds over every route.
  c.Send("POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 1025\r\n\r\n");
  EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 413 Request Entity Too Large\r\n"));
  EXPECT_EQ(routes.calls.load(), 3);
}

TEST(ServerTest, AtTheConnectionCapTheLongestIdleMakesRoom) {
  ServerOptions opts;
  opts.max_connections = 2;
  TestServer ts(Echo, opts);
  RawConn a(ts.address());
  a.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(a.ReadResponse().ends_with("GET /a q= host=h body="));
  RawConn b(ts.address());
  b.Send("GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(b.ReadResponse().ends_with("GET /b q= host=h body="));
  // A connection is idle once the server waits for its next request; b's
  // thread may mark it so only after its answer arrived here.
  while (ts.server().IdleConnections() < 2) std::this_thread::yield();
  a.Send("GET /a2 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(a.ReadResponse().ends_with("GET /a2 q= host=h body="));
  while (ts.server().IdleConnections() < 2) std::this_thread::yield();
  // Both idle, b the longest: a third connection closes b, not itself.
  RawConn c(ts.address());
  c.Send("GET /c HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(c.ReadResponse().ends_with("GET /c q= host=h body="));
  EXPECT_TRUE(b.ReadsEOF());
  a.Send("GET /a3 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(a.ReadResponse().ends_with("GET /a3 q= host=h body="));
}

// A wait for the next request that outlasts idle_release (here at once)
// gives the thread's allocator cache back and goes on: the connection
// still serves, still makes room at the cap, and still ends at the idle
// time-out.
TEST(ServerTest, WaitsPastTheCacheReleaseGoOn) {
  ServerOptions opts;
  opts.idle_release = Clock::duration::zero();
  opts.idle_timeout = std::chrono::milliseconds(200);
  opts.max_connections = 1;
  TestServer ts(Echo, opts);
  RawConn a(ts.address());
  for (const std::string path : {"/1", "/2", "/3"}) {
    a.Send("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(a.ReadResponse().ends_with("GET " + path + " q= host=h body="));
  }
  while (ts.server().IdleConnections() < 1) std::this_thread::yield();
  RawConn b(ts.address());
  b.Send("GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(b.ReadResponse().ends_with("GET /b q= host=h body="));
  EXPECT_TRUE(a.ReadsEOF());
  EXPECT_TRUE(b.ReadsEOF());
}

TEST(ServerTest, AtTheConnectionCapWithNoneIdleANewConnectionWaits) {
  Latch started, release;
  std::atomic<bool> blocked_done{false};
  std::atomic<bool> waited{false};
  ServerOptions opts;
  opts.max_connections = 1;
  TestServer ts(
      [&](Request& req) {
        if (req.path == "/block") {
          started.Open();
          release.Wait();
          blocked_done = true;
        } else {
          waited = blocked_done.load();
        }
        return Echo(req);
      },
      opts);
  RawConn busy(ts.address());
  busy.Send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n");
  started.Wait();
  RawConn next(ts.address());
  next.Send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  release.Open();
  EXPECT_TRUE(busy.ReadResponse().ends_with("GET /block q= host=h body="));
  // Once busy is idle it makes room.
  EXPECT_TRUE(next.ReadResponse().ends_with("GET /next q= host=h body="));
  EXPECT_TRUE(busy.ReadsEOF());
  EXPECT_TRUE(waited.load());
}

TEST(TcpListenerTest, Addresses) {
  auto l = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE((*l)->Address().starts_with("127.0.0.1:"));
  EXPECT_GT((*l)->Port(), 0);
  auto any = TcpListener::Listen(":0");
  ASSERT_TRUE(any.ok()) << any.error().Message();
  EXPECT_GT((*any)->Port(), 0);
  EXPECT_FALSE(TcpListener::Listen("127.0.0.1").ok());
  // Close wakes a blocked Accept.
  std::thread t([&] { EXPECT_TRUE(Is((*l)->Accept().error(), ErrClosed)); });
  (*l)->Close();
  t.join();
}

// Both ends of one connection to l: the dialled one and the accepted one.
struct TcpPair {
  std::unique_ptr<Stream> client, server;
};
TcpPair Connect(TcpListener& l) {
  auto client = DialTCP(Context::Background(), l.Address());
  auto server = l.Accept();
  EXPECT_TRUE(client.ok() && server.ok());
  if (!client.ok() || !server.ok()) return {};
  return {std::move(*client), std::move(*server)};
}

TEST(TcpStreamTest, DeadlineCloseAndPeerClose) {
  auto l = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  TcpPair pair = Connect(**l);
  ASSERT_TRUE(pair.client && pair.server);
  Stream* client = pair.client.get();
  Stream* server = pair.server.get();
  char buf[16];
  // A past deadline times out at once.
  server->SetReadDeadline(Clock::now());
  EXPECT_TRUE(Is(server->Read(buf, sizeof buf).error(), ErrTimeout));
  server->SetReadDeadline(std::nullopt);
  // Data does not fire the peer-close notice; the peer closing does.
  Latch fired;
  std::atomic<int> count{0};
  server->NotifyOnPeerClose([&] {
    count++;
    fired.Open();
  });
  EXPECT_FALSE(client->Write("x", 1));
  auto n = server->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(count.load(), 0);
  client->Close();
  fired.Wait();
  EXPECT_EQ(count.load(), 1);
  // Close wakes a blocked read.
  auto c2 = DialTCP(Context::Background(), (*l)->Address());
  ASSERT_TRUE(c2.ok());
  std::thread reader([&] { EXPECT_TRUE(Is((*c2)->Read(buf, sizeof buf).error(), ErrClosed)); });
  (*c2)->Close();
  reader.join();
  // A deadline set from another thread reaches a read already waiting
  // (or, if it comes first, the read sees it at once).
  auto c3 = DialTCP(Context::Background(), (*l)->Address());
  ASSERT_TRUE(c3.ok());
  Latch reading;
  std::thread timed([&] {
    char b[16];
    reading.Open();
    EXPECT_TRUE(Is((*c3)->Read(b, sizeof b).error(), ErrTimeout));
  });
  reading.Wait();
  (*c3)->SetReadDeadline(Clock::now());
  timed.join();
}

// ReadIdle waits in the socket under the deadline in force when it starts,
// whatever deadline an earlier call waited under; Close ends it.
TEST(TcpStreamTest, ReadIdleKeepsItsDeadline) {
  auto l = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  TcpPair pair = Connect(**l);
  ASSERT_TRUE(pair.client && pair.server);
  Stream* client = pair.client.get();
  Stream* server = pair.server.get();
  Stream& s = *server;
  char buf[16];
  // Run with a bound, so that a wait under a stale time-out fails the test
  // (and is then closed) instead of hanging it.
  auto within = [&s](auto f) {
    auto done = std::async(std::launch::async, f);
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "ReadIdle waited past its deadline";
      s.Close();
    }
    done.wait();
  };
  s.SetReadDeadline(Clock::now() + std::chrono::seconds(600));
  EXPECT_FALSE(client->Write("ab", 2));
  auto got = s.ReadIdle(buf, sizeof buf);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(std::string(buf, *got), "ab");
  // A shorter deadline than the last wait's.
  for (auto wait : {std::chrono::milliseconds(300), std::chrono::milliseconds(5)}) {
    auto deadline = Clock::now() + wait;
    s.SetReadDeadline(deadline);
    within([&] {
      EXPECT_TRUE(Is(s.ReadIdle(buf, sizeof buf).error(), ErrTimeout));
      EXPECT_GE(Clock::now(), deadline);
    });
  }
  // A deadline already past, then none at all: data still arrives.
  s.SetReadDeadline(Clock::now());
  EXPECT_TRUE(Is(s.ReadIdle(buf, sizeof buf).error(), ErrTimeout));
  s.SetReadDeadline(std::nullopt);
  EXPECT_FALSE(client->Write("c", 1));
  got = s.ReadIdle(buf, sizeof buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 1u);
  // Close from another thread ends a wait with no deadline.
  Latch reading;
  within([&] {
    std::thread closer([&] {
      reading.Wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      s.Close();
    });
    reading.Open();
    EXPECT_TRUE(Is(s.ReadIdle(buf, sizeof buf).error(), ErrClosed));
    closer.join();
  });
  // The peer closing is the end of the stream.
  auto other = Connect(**l);
  ASSERT_TRUE(other.client && other.server);
  other.client->Close();
  other.client.reset();
  got = other.server->ReadIdle(buf, sizeof buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 0u);
}

}  // namespace
}  // namespace korvalin::http
