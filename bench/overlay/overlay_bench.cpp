// Overlay streams and HTTP over one overlay link, beside the same over plain
// loopback TCP: the ratios are what the figures are for.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "cmd/korvalin-demo-yggdrasil/yggconn/node.h"
#include "internal/http/client.h"
#include "internal/http/server.h"
#include "internal/http/tcp.h"
#include "internal/log.h"
#include "tests/testutil/testutil.h"

namespace korvalin {
namespace {

using yggconn::Node;
using yggconn::NodeOptions;

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kPerIteration = 16 << 20;

// Two linked nodes.
struct Pair {
  testing::TempDir dir;
  std::unique_ptr<Node> a, b;

  Pair() {
    SetLogLevel(Level::Warn);
    auto start = [&](const std::string& name, const std::string& peer) {
      NodeOptions o;
      o.config_path = yggconn::NodeConfigPath(dir.path(), name);
      o.listen = "tcp://127.0.0.1:0";
      o.multicast = false;
      o.static_peer = peer;
      Result<std::unique_ptr<Node>> n = Node::Start(o);
      if (!n.ok()) Log().Fatalf("start: {}", n.error());
      return std::move(*n);
    };
    a = start("a", "");
    b = start("b", "tcp://127.0.0.1:" + std::to_string(a->LinkPort()));
    b->WaitForPeer(Context::Background(), a->DerivedServerName());
  }
};

// Writes kPerIteration bytes per iteration on out while a reader drains in.
void Throughput(benchmark::State& state, http::Stream& out, http::Stream& in) {
  std::atomic<uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  std::thread reader([&] {
    std::vector<char> buf(kChunk);
    for (;;) {
      Result<size_t> n = in.Read(buf.data(), buf.size());
      if (!n.ok() || *n == 0) break;
      received += *n;
      std::lock_guard<std::mutex> g(mu);
      cv.notify_all();
    }
  });
  std::string chunk(kChunk, 'x');
  uint64_t sent = 0;
  for (auto _ : state) {
    for (size_t off = 0; off < kPerIteration; off += kChunk) {
      if (out.Write(chunk.data(), chunk.size())) {
        state.SkipWithError("write failed");
        break;
      }
    }
    sent += kPerIteration;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return received.load() >= sent; });
  }
  state.SetBytesProcessed(static_cast<int64_t>(sent));
  stop = true;
  out.Close();
  reader.join();
  in.Close();
}

void BM_OverlayStreamThroughput(benchmark::State& state) {
  Pair p;
  auto listener = p.a->Listener();
  Result<std::unique_ptr<http::Stream>> out = p.b->Dial(Context::Background(), p.a->DerivedServerName());
  if (!out.ok() || (*out)->Write("s", 1)) return state.SkipWithError("dial failed");
  Result<std::unique_ptr<http::Stream>> in = listener->Accept();
  char c;
  if (!in.ok() || !(*in)->Read(&c, 1).ok()) return state.SkipWithError("accept failed");
  Throughput(state, **out, **in);
}
BENCHMARK(BM_OverlayStreamThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TCPStreamThroughput(benchmark::State& state) {
  Result<std::unique_ptr<http::TcpListener>> l = http::TcpListener::Listen("127.0.0.1:0");
  if (!l.ok()) return state.SkipWithError("listen failed");
  Result<std::unique_ptr<http::Stream>> out = http::DialTCP(Context::Background(), (*l)->Address());
  Result<std::unique_ptr<http::Stream>> in = (*l)->Accept();
  if (!out.ok() || !in.ok()) return state.SkipWithError("connect failed");
  Throughput(state, **out, **in);
}
BENCHMARK(BM_TCPStreamThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);

http::Response Small(http::Request&) {
  http::Response res;
  res.headers.Set("Content-Type", "application/json");
  res.body = R"({"server":{"name":"korvalin"}})";
  return res;
}

// Sequential small GETs over one kept-alive connection.
void Requests(benchmark::State& state, http::Client& client, const std::string& url) {
  http::Request req;
  req.method = "GET";
  req.target = url;
  for (auto _ : state) {
    Result<http::Response> res = client.Do(Context::Background(), req);
    if (!res.ok() || res->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(res->body);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_OverlayHTTPRequests(benchmark::State& state) {
  Pair p;
  auto listener = p.a->Listener();
  http::Server server(Small);
  std::thread serving([&] { (void)server.Serve(*listener); });
  {
    http::ClientOptions co;
    co.dialers["matrix"] = p.b->DialFunc();
    http::Client client(co);
    Requests(state, client, "matrix://" + p.a->DerivedServerName() + "/_matrix/federation/v1/version");
  }
  (void)server.Shutdown();
  serving.join();
}
BENCHMARK(BM_OverlayHTTPRequests)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TCPHTTPRequests(benchmark::State& state) {
  Result<std::unique_ptr<http::TcpListener>> l = http::TcpListener::Listen("127.0.0.1:0");
  if (!l.ok()) return state.SkipWithError("listen failed");
  http::Server server(Small);
  std::thread serving([&] { (void)server.Serve(**l); });
  {
    http::Client client;
    Requests(state, client, "http://" + (*l)->Address() + "/_matrix/federation/v1/version");
  }
  (void)server.Shutdown();
  serving.join();
}
BENCHMARK(BM_TCPHTTPRequests)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvalin
