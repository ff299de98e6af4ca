/*
 * Checks URL parsing, then drives the HTTP client over loopback sockets and compares what comes
 * back. Most client tests start a TestServer with a handler, send requests through Client::Do and
 * match the body the handler built; CannedPeer stands in where the answer must be malformed or cut
 * short. Failures come back as results, so a test asserts ok() before it reads a response and
 * matches the message when it expects an error. State that handlers share with the test body is
 * captured by reference and declared ahead of the server.
 */
#include "internal/http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "internal/http/testserver_test.h"
#include "internal/http/tls.h"

namespace korvalin::http {
namespace {

using testing::MakeSelfSigned;
using testing::TestCert;
using testing::TestServer;

Request Get(std::string url) {
  Request r;
  r.method = "GET";
  r.target = std::move(url);
  return r;
}

// Folds the request into one body string, so a single comparison checks what the server received.
// The separators are written even when a part is empty: with no X-Test and no body, a TLS request
// ends in three spaces and then "tls".
Response Echo(Request& req) {
  Response r;
  r.status = req.path == "/created" ? 201 : 200;
  r.headers.Set("Content-Type", "text/plain");
  r.headers.Add("X-Multi", "1");
  r.headers.Add("X-Multi", "2");
  r.body = req.method + " " + req.path + "?" + req.raw_query + " " + req.headers.Get("X-Test") + " " + req.body +
           (req.tls ? " tls" : "");
  return r;
}

TEST(URLTest, Parse) {
  struct Case {
    std::string in, scheme, host, path, query, address;
  };
  // The rows pin the normalising rules: the scheme is lowercased, an empty path becomes "/", a
  // fragment is dropped and the query stays encoded. Address() adds 80 or 443 only when the URL
  // has no port, and adds nothing for matrix, which has no default.
  const Case cases[] = {
      {"http://example.org", "http", "example.org", "/", "", "example.org:80"},
      {"HTTPS://example.org:8448/_matrix/key/v2/server?x=%21", "https", "example.org:8448", "/_matrix/key/v2/server",
       "x=%21", "example.org:8448"},
      {"https://[::1]/a#frag", "https", "[::1]", "/a", "", "[::1]:443"},
      {"matrix://0123abcd/_matrix/federation/v1/version", "matrix", "0123abcd", "/_matrix/federation/v1/version", "",
       "0123abcd"},
      {"http://h?q", "http", "h", "/", "q", "h:80"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_query, c.query) << c.in;
    EXPECT_EQ(u->Address(), c.address) << c.in;
  }
  // In turn: no scheme and no host, an empty host, no scheme before a dotted name, and a space
  // inside the host.
  for (std::string_view bad : {"/relative", "http://", "no-scheme.org/x", "http://a b/"}) {
    EXPECT_FALSE(ParseURL(bad).ok()) << bad;
  }
}

TEST(ClientTest, PlainRequestsReuseOneConnection) {
  std::mutex mu;
  std::set<std::string> remotes;
  TestServer ts([&](Request& req) {
    std::lock_guard<std::mutex> g(mu);
    // A second connection would come from another local port, so one entry after all four requests
    // shows that they shared a connection.
    remotes.insert(req.remote_addr);
    return Echo(req);
  });
  Client client;
  for (int i = 0; i < 3; i++) {
    Request req = Get(ts.URL("/a%2Fb?x=1&y=%20"));
    req.headers.Set("X-Test", "t" + std::to_string(i));
    auto res = client.Do(Context::Background(), req);
    ASSERT_TRUE(res.ok()) << res.error().Message();
    EXPECT_EQ(res->status, 200);
    // The trailing space is the separator before the empty body. The path and query must arrive
    // still encoded, so %2F is not turned into a slash.
    EXPECT_EQ(res->body, "GET /a%2Fb?x=1&y=%20 t" + std::to_string(i) + " ");
    EXPECT_EQ(res->headers.Values("x-multi"), (std::vector<std::string>{"1", "2"}));
  }
  Request post;
  post.method = "POST";
  post.target = ts.URL("/created");
  post.body = R"({"a":1})";
  auto res = client.Do(Context::Background(), post);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, R"(POST /created?  {"a":1})");
  EXPECT_EQ(remotes.size(), 1u);
}

TEST(ClientTest, RecoversWhenServerDropsIdleConnection) {
  ServerOptions opts;
  // With so short a limit the server may close the kept connection between two requests. Whether
  // it does is a matter of timing, so several rounds run and each must succeed either way.
  opts.idle_timeout = std::chrono::milliseconds(1);
  TestServer ts(Echo, opts);
  Client client;
  for (int i = 0; i < 5; i++) {
    auto res = client.Do(Context::Background(), Get(ts.URL("/x")));
    ASSERT_TRUE(res.ok()) << i << ": " << res.error().Message();
  }
}

TEST(ClientTest, Errors) {
  Client client;
  auto bad_scheme = client.Do(Context::Background(), Get("ftp://example.org/x"));
  ASSERT_FALSE(bad_scheme.ok());
  EXPECT_EQ(bad_scheme.error().Message(), R"(Get "ftp://example.org/x": unsupported protocol scheme "ftp")");
  // A port nothing listens on.
  auto l = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // Read while the listener still exists. Port 0 made the system choose a free port, and the reset
  // then closes it, so the dial below is refused.
  std::string addr = (*l)->Address();
  l->reset();
  auto refused = client.Do(Context::Background(), Get("http://" + addr + "/"));
  ASSERT_FALSE(refused.ok());
  // Only the start is compared, since the rest of the message is the system's own wording.
  EXPECT_TRUE(refused.error().Message().starts_with("Get \"http://" + addr + "/\": dial tcp " + addr))
      << refused.error().Message();
}

TEST(ClientTest, TLS) {
  TestCert cert = MakeSelfSigned();
  auto server_cfg = TlsConfig::Server(cert.cert_pem, cert.key_pem);
  ASSERT_TRUE(server_cfg.ok()) << server_cfg.error().Message();
  auto tcp = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(tcp.ok());
  TestServer ts(Echo, {}, std::make_unique<TlsListener>(std::move(*tcp), *server_cfg));

  ClientOptions trusting;
  // A self-signed certificate is its own issuer, so giving it as the CA is enough for the chain to
  // verify.
  trusting.ca_pem = cert.cert_pem;
  Client client(trusting);
  for (int i = 0; i < 2; i++) {
    auto res = client.Do(Context::Background(), Get(ts.URL("/secure?x=1", "https")));
    ASSERT_TRUE(res.ok()) << res.error().Message();
    EXPECT_EQ(res->body, "GET /secure?x=1   tls");
  }
  // The system store does not know the certificate.
  Client strict;
  auto refused = strict.Do(Context::Background(), Get(ts.URL("/", "https")));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("certificate verify failed"), std::string::npos)
      << refused.error().Message();
  // The right CA but the wrong name.
  auto port = ts.address().substr(ts.address().rfind(':'));
  ClientOptions wrong_name = trusting;
  // Connects to the test server whatever address is asked for, so other.example is never looked
  // up. The certificate is still checked against the name in the URL, which is what must fail.
  wrong_name.dialers["https"] = [&](Context ctx, const std::string&) { return DialTCP(ctx, ts.address()); };
  auto mismatch = Client(wrong_name).Do(Context::Background(), Get("https://other.example" + port + "/"));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_NE(mismatch.error().Message().find("certificate verify failed"), std::string::npos)
      << mismatch.error().Message();
  // Verification off.
  ClientOptions insecure;
  // No CA is given here either, so this differs from the strict client only in the switched-off
  // check.
  insecure.tls_verify = false;
  auto res = Client(insecure).Do(Context::Background(), Get(ts.URL("/", "https")));
  ASSERT_TRUE(res.ok()) << res.error().Message();
}

TEST(ClientTest, CancellationAndTimeout) {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::atomic<int> server_saw_cancel{0};
  TestServer ts([&](Request& req) {
    {
      // The inner block gives mu back before the long wait. Held any longer, it would keep the
      // canceller from seeing started change, and the request would never be cancelled.
      std::lock_guard<std::mutex> g(mu);
      started++;
      cv.notify_all();
    }
    std::mutex m;
    std::condition_variable c;
    std::unique_lock<std::mutex> lock(m);
    // Nobody notifies c and the predicate is never true, so the wait can end only through the
    // request's context. Getting past this line therefore means that the server noticed the client
    // leaving.
    req.ctx.Wait(lock, c, [] { return false; });
    std::lock_guard<std::mutex> g(mu);
    server_saw_cancel++;
    cv.notify_all();
    return Response{};
  });
  Client client;
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Do blocks the test's thread, so the cancel has to come from another one. It waits until the
    // handler has started, so that the cancel hits a request in flight and not one still being
    // sent.
    std::thread canceller([&, cancel = cancel] {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return started >= 1; });
      cancel();
    });
    auto res = client.Do(ctx, Get(ts.URL("/poll")));
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the process.
    canceller.join();
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(Is(res.error(), ErrCanceled)) << res.error().Message();
    EXPECT_EQ(res.error().Message(), "Get \"" + ts.URL("/poll") + "\": context canceled");
  }
  {
    ClientOptions opts;
    opts.timeout = std::chrono::milliseconds(50);
    Client timed(opts);
    auto res = timed.Do(Context::Background(), Get(ts.URL("/poll")));
    ASSERT_FALSE(res.ok());
    // A client's own timeout must be told apart from a cancel by the caller, hence a different
    // error from the block above.
    EXPECT_TRUE(Is(res.error(), ErrDeadlineExceeded)) << res.error().Message();
  }
  // Both server-side requests see their client go away.
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return server_saw_cancel.load() == 2; });
}

TEST(ClientTest, CustomDialFunc) {
  TestServer ts([](Request& req) {
    Response r;
    r.body = req.host + " " + req.path;
    return r;
  });
  std::vector<std::string> dialed;
  ClientOptions opts;
  opts.dialers["matrix"] = [&](Context ctx, const std::string& address) {
    // The dialer is chosen by scheme and gets the URL's host as the address, with no port added.
    // The handler still sees that host, not the address really connected to.
    dialed.push_back(address);
    return DialTCP(ctx, ts.address());
  };
  Client client(opts);
  for (int i = 0; i < 2; i++) {
    auto res = client.Do(Context::Background(), Get("matrix://0a1b2c3d/_matrix/federation/v1/version"));
    ASSERT_TRUE(res.ok()) << res.error().Message();
    EXPECT_EQ(res->body, "0a1b2c3d /_matrix/federation/v1/version");
  }
  // Dialed once: the second request reused the connection.
  EXPECT_EQ(dialed, (std::vector<std::string>{"0a1b2c3d"}));
}

}  // namespace
}  // namespace korvalin::http

namespace korvalin::http {
namespace {

// A peer that answers each connection with fixed bytes, then closes.
class CannedPeer {
 public:
  // Starts the thread last, once the answer and the listener it uses are in place. The check is an
  // EXPECT because a fatal assertion cannot be used in a constructor.
  explicit CannedPeer(std::string answer) : answer_(std::move(answer)) {
    auto l = TcpListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    listener_ = std::move(*l);
    thread_ = std::thread([this] {
      for (;;) {
        auto s = listener_->Accept();
        if (!s.ok()) return;
        // One read takes in the request before the close. Closing a TCP socket with unread input
        // can send a reset, which might cost the client the answer.
        char buf[4096];
        (void)(*s)->Read(buf, sizeof buf);
        (void)(*s)->Write(answer_.data(), answer_.size());
        (*s)->Close();
      }
    });
  }
  // The close makes the pending Accept fail, which is the loop's only way out. Joining first would
  // wait forever.
  ~CannedPeer() {
    listener_->Close();
    thread_.join();
  }
  std::string URL() const { return "http://" + listener_->Address() + "/"; }

 private:
  std::string answer_;
  std::unique_ptr<TcpListener> listener_;
  std::thread thread_;
};

TEST(ClientTest, BadPeersGiveErrors) {
  struct Case {
    std::string answer, error_part;
    uint64_t limit = 1 << 20;
  };
  // The third row promises 10 bytes and sends 3. The last sends its 11 bytes in full but exceeds
  // its own limit of 10; the other rows keep the default of 1048576.
  const Case cases[] = {
      {"HELLO\r\n\r\n", "malformed HTTP response"},
      {"", "EOF"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n01234567890", "response body too large", 10},
  };
  for (const auto& c : cases) {
    CannedPeer peer(c.answer);
    ClientOptions opts;
    opts.max_response_body_bytes = c.limit;
    auto res = Client(opts).Do(Context::Background(), Get(peer.URL()));
    ASSERT_FALSE(res.ok()) << c.answer;
    EXPECT_NE(res.error().Message().find(c.error_part), std::string::npos) << res.error().Message();
  }
  // A body read up to the end of the stream (no length given) is fine.
  CannedPeer eof_body("HTTP/1.1 200 OK\r\n\r\nuntil the end");
  auto res = Client().Do(Context::Background(), Get(eof_body.URL()));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->body, "until the end");
}

TEST(ServerTest, PlainClientOnTLSPortIsRefusedQuietly) {
  TestCert cert = MakeSelfSigned();
  auto cfg = TlsConfig::Server(cert.cert_pem, cert.key_pem);
  ASSERT_TRUE(cfg.ok());
  auto tcp = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(tcp.ok());
  std::atomic<int> calls{0};
  TestServer ts(
      [&](Request&) {
        calls++;
        return Response{};
      },
      {}, std::make_unique<TlsListener>(std::move(*tcp), *cfg));
  // Sends plain text where the server expects a TLS handshake, so no request should ever reach the
  // handler.
  testing::RawConn c(ts.address());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // The server hangs up (a reset is as good as an end here).
  char buf[256];
  // Reads until the server has closed, dropping anything it sends first, so that calls is looked
  // at only after the server is done with the connection.
  for (;;) {
    auto r = c.stream().Read(buf, sizeof buf);
    if (!r.ok() || *r == 0) break;
  }
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace korvalin::http
