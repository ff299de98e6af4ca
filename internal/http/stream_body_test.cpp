// Bodies read and written piece by piece: routes that stream their request
// body, responses sent from a reader, and the client's unread answers.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "internal/http/body.h"
#include "internal/http/client.h"
#include "internal/http/router.h"
#include "internal/http/testserver_test.h"
#include "internal/task.h"
#include "tests/testutil/testutil.h"

namespace korvalin::http {
namespace {

using korvalin::testing::Gate;

using testing::RawConn;
using testing::TestServer;

// Reads the whole of a body through pieces of at most piece bytes.
Result<std::string> ReadAll(BodyReader& r, size_t piece = 7) {
  std::string out;
  std::string buf(piece, '\0');
  for (;;) {
    KV_ASSIGN_OR_RETURN(size_t n, r.Read(buf.data(), buf.size()));
    if (n == 0) return out;
    out.append(buf.data(), n);
  }
}

// "/stream" reads its body through the reader, "/stream/part" reads at
// most 4 bytes of it, "/stream/none" reads nothing; "/plain" is an ordinary
// route. The streaming routes sit under a limit of 64 bytes.
struct StreamRoutes {
  StreamRoutes() {
    Router& limited = router.PathPrefix("/stream").Subrouter();
    limited.SetBodyLimit(64);
    limited.Handle("", [this](Request& req) { return Read(req, SIZE_MAX); }).StreamBody();
    limited.Handle("/part", [this](Request& req) { return Read(req, 4); }).StreamBody();
    limited.Handle("/none", [](Request&) { return Answer(200, "not read"); }).StreamBody();
    router.Handle("/plain", [](Request& req) { return Answer(200, "plain=" + req.body); });
  }
  static Response Answer(int status, std::string body) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  Response Read(Request& req, size_t most) {
    calls++;
    if (!req.body.empty()) return Answer(500, "body read by the server");
    if (!req.body_reader) return Answer(200, "no body");
    std::string got;
    char buf[5];
    while (got.size() < most) {
      auto n = req.body_reader->Read(buf, std::min(sizeof buf, most - got.size()));
      if (!n.ok()) return Answer(Is(n.error(), ErrBodyTooLarge) ? 413 : 400, n.error().Message());
      if (*n == 0) break;
      got.append(buf, *n);
    }
    return Answer(200, "got=" + got);
  }
  ServerOptions Options() {
    ServerOptions opts;
    opts.max_body_bytes = 16;  // a bound on memory; streamed bodies pass it
    opts.body_limit = router.AsBodyLimit();
    return opts;
  }
  Router router;
  std::atomic<int> calls{0};
};

TEST(StreamedRequestBodyTest, HandlerReadsTheBodyAsItArrives) {
  StreamRoutes routes;
  TestServer ts(routes.router.AsHandler(), routes.Options());
  const std::string body40(40, 'x');
  RawConn c(ts.address());
  // Past the server's in-memory limit, under the route's own; a declared
  // length and chunks alike, the connection kept for the next request.
  c.Send("POST /stream HTTP/1.1\r\nHost: h\r\nContent-Length: 40\r\n\r\n" + body40);
  EXPECT_TRUE(c.ReadResponse().ends_with("got=" + body40));
  c.Send("POST /stream HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n14\r\n" +
         std::string(20, 'd') + "\r\n0\r\n\r\n");
  EXPECT_TRUE(c.ReadResponse().ends_with("got=abc" + std::string(20, 'd')));
  c.Send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(c.ReadResponse().ends_with("no body"));
  // The ordinary route still holds the server's limit.
  c.Send("POST /plain HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n");
  EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 413 "));
  EXPECT_EQ(routes.calls.load(), 3);
}

TEST(StreamedRequestBodyTest, LimitsAndUnreadBodies) {
  StreamRoutes routes;
  TestServer ts(routes.router.AsHandler(), routes.Options());
  {
    // A declared length over the route's limit never reaches the handler.
    RawConn c(ts.address());
    c.Send("POST /stream HTTP/1.1\r\nHost: h\r\nContent-Length: 65\r\n\r\n");
    EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 413 "));
    EXPECT_EQ(routes.calls.load(), 0);
  }
  {
    // Chunks past it fail the handler's read.
    RawConn c(ts.address());
    c.Send("POST /stream HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n41\r\n" + std::string(65, 'y') +
           "\r\n0\r\n\r\n");
    std::string r = c.ReadResponse();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 413 ")) << r;
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << r;
    EXPECT_TRUE(c.ReadsEOF());
  }
  {
    // A body read only in part: the answer arrives, then the connection
    // ends, since the rest of the body is still on it.
    RawConn c(ts.address());
    c.Send("POST /stream/part HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789");
    std::string r = c.ReadResponse();
    EXPECT_TRUE(r.ends_with("got=0123")) << r;
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << r;
    EXPECT_TRUE(c.ReadsEOF());
  }
  {
    // 100 Continue goes out only once the handler reads: a handler that
    // answers without reading gets the client's body never sent.
    RawConn c(ts.address());
    c.Send("POST /stream/none HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
    std::string r = c.ReadResponse();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 ")) << r;
    EXPECT_TRUE(r.ends_with("not read")) << r;
    RawConn d(ts.address());
    d.Send("POST /stream HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_TRUE(d.ReadHead().starts_with("HTTP/1.1 100 Continue"));
    d.Send("abc");
    EXPECT_TRUE(d.ReadResponse().ends_with("got=abc"));
  }
  {
    // A client gone in the middle of its body fails the read.
    RawConn c(ts.address());
    c.Send("POST /stream HTTP/1.1\r\nHost: h\r\nContent-Length: 30\r\n\r\nabc");
    c.stream().CloseWrite();
    std::string r = c.ReadResponse();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 400 ")) << r;
  }
}

// A reader over fixed text that may claim a longer length than it holds.
class TextBody final : public BodyReader {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, text_.size() - pos_);
    std::copy_n(text_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

TEST(StreamedResponseTest, ServerSendsTheReaderAsTheBody) {
  korvalin::testing::TempDir dir;
  const std::string big(700 * 1024 + 3, 'f');  // several pieces
  korvalin::testing::WriteFile(dir.File("f"), big);
  Router router;
  router.Handle("/file", [&](Request&) {
    Response r;
    int fd = ::open(dir.File("f").c_str(), O_RDONLY | O_CLOEXEC);
    r.body_stream = std::make_shared<FileBody>(fd);
    r.body_stream_length = static_cast<int64_t>(big.size());
    r.headers.Set("Content-Length", "1");  // the stream's length wins
    return r;
  });
  router.Handle("/short", [](Request&) {
    Response r;
    r.body_stream = std::make_shared<TextBody>("abc");
    r.body_stream_length = 10;
    return r;
  });
  TestServer ts(router.AsHandler());
  Client client;
  Request get;
  get.target = ts.URL("/file");
  auto res = client.Do(Context::Background(), get);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->headers.Get("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(res->body, big);
  Request head = get;
  head.method = "HEAD";
  res = client.Do(Context::Background(), head);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->headers.Get("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(res->body, "");
  // A reader that ends before its length cuts the connection: the client
  // sees a short body as a failure, never as a complete answer.
  get.target = ts.URL("/short");
  EXPECT_FALSE(client.Do(Context::Background(), get).ok());
}

// "abc", then the rest once the gate opens.
class GatedBody final : public BodyReader {
 public:
  explicit GatedBody(Gate& g) : gate_(g) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (sent_ == 1) gate_.Wait();
    if (sent_ == 2 || n < 3) return size_t{0};
    std::copy_n(sent_ == 0 ? "abc" : "def", 3, buf);
    sent_++;
    return size_t{3};
  }

 private:
  Gate& gate_;
  int sent_ = 0;
};

TEST(ClientDoStreamTest, BodyIsReadFromTheConnection) {
  const std::string big(300 * 1024, 'g');
  Gate released;
  Router router;
  router.Handle("/slow", [&](Request&) {
    Response r;
    r.body_stream = std::make_shared<GatedBody>(released);
    r.body_stream_length = 6;
    return r;
  });
  router.Handle("/big", [&](Request&) { return StreamRoutes::Answer(200, big); });
  router.Handle("/missing", [](Request&) { return StreamRoutes::Answer(404, "nope"); });
  router.Handle("/encoded", [](Request&) {
    Response r;
    r.headers.Set("Content-Encoding", "gzip");  // passed on, never decoded
    r.body = "not gzip";
    return r;
  });
  TestServer ts(router.AsHandler());
  ScopeGuard release([&] { released.Open(); });  // before the server stops
  ClientOptions opts;
  opts.max_response_body_bytes = 1024;  // streamed bodies are the caller's to bound
  Client client(opts);
  Request req;
  req.target = ts.URL("/big");
  auto res = client.DoStream(Context::Background(), req);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body_stream_length, static_cast<int64_t>(big.size()));
  ASSERT_TRUE(res->body_stream);
  auto got = ReadAll(*res->body_stream, 10000);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, big);

  req.target = ts.URL("/missing");
  res = client.DoStream(Context::Background(), req);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(*ReadAll(*res->body_stream), "nope");

  req.target = ts.URL("/encoded");
  res = client.DoStream(Context::Background(), req);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(*ReadAll(*res->body_stream), "not gzip");

  // The context still ends the exchange while the body is read: "/slow"
  // holds back the rest of its body until released.
  auto [ctx, cancel] = WithCancel(Context::Background());
  req.target = ts.URL("/slow");
  res = client.DoStream(ctx, req);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  char buf[16];
  auto first = res->body_stream->Read(buf, sizeof buf);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(std::string(buf, *first), "abc");
  cancel();
  EXPECT_FALSE(res->body_stream->Read(buf, sizeof buf).ok());

  req.target = "http://127.0.0.1:1/none";
  EXPECT_FALSE(client.DoStream(Context::Background(), req).ok());
}

// A server that sends part of a body and then nothing: an idle limit ends
// the read however long the caller's context would wait, while a body that
// keeps coming is not cut by it.
TEST(ClientDoStreamTest, IdleLimitEndsAStalledBody) {
  Gate released;
  Router router;
  router.Handle("/stalls", [&](Request&) {
    Response r;
    r.body_stream = std::make_shared<GatedBody>(released);
    r.body_stream_length = 6;
    return r;
  });
  const std::string big(300 * 1024, 'g');
  router.Handle("/big", [&](Request&) { return StreamRoutes::Answer(200, big); });
  TestServer ts(router.AsHandler());
  ScopeGuard release([&] { released.Open(); });
  Client client;
  Request req;
  req.target = ts.URL("/stalls");
  auto res = client.DoStream(Context::Background(), req, std::chrono::milliseconds(50));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  char buf[16];
  auto first = res->body_stream->Read(buf, sizeof buf);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(std::string(buf, *first), "abc");
  EXPECT_FALSE(res->body_stream->Read(buf, sizeof buf).ok());

  req.target = ts.URL("/big");
  res = client.DoStream(Context::Background(), req, std::chrono::seconds(30));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  auto got = ReadAll(*res->body_stream, 10000);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, big);
}

}  // namespace
}  // namespace korvalin::http
