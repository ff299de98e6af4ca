// Overlay streams and HTTP over 1, 2 and 4 hops (nodes in a line, streams
// encrypted end to end and relayed by the nodes between), beside a bare
// link (one TLS link, streams straight on it, no end-to-end layer: what a
// stream was before the mesh) and beside plain loopback TCP. The ratios are
// what the figures are for.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "internal/http/client.h"
#include "internal/http/server.h"
#include "internal/http/tcp.h"
#include "internal/log.h"
#include "internal/task.h"
#include "overlay/yggconn/link.h"
#include "overlay/yggconn/node.h"
#include "overlay/yggconn/tls.h"
#include "tests/testutil/testutil.h"

namespace korvalin {
namespace {

using yggconn::Node;
using yggconn::NodeOptions;

// Runs two measurements, bulk bytes on one stream and small GETs on one client, over three
// carriers: a line of overlay nodes, a single bare link and loopback TCP. Each benchmark builds
// its own carrier, then hands it to the shared loop, Throughput or Requests, which keeps the
// figures comparable. Set-up happens before the timed loop and is not measured. The loops end
// their streams or server themselves, and the carrier is torn down after that, when the benchmark
// function returns.
constexpr size_t kChunk = 64 * 1024;
// 16 MiB, which is 256 writes of kChunk. Keep it a multiple of kChunk: the write loop sends whole
// chunks, while the count of sent bytes grows by exactly this value.
constexpr size_t kPerIteration = 16 << 20;

// Nodes in a line, each linked to the next: streams from the last to the
// first cross `hops` links.
struct Line {
  // Declared before nodes and so destroyed after them, since their configuration paths lie inside
  // it.
  testing::TempDir dir;
  std::vector<std::unique_ptr<Node>> nodes;

  explicit Line(int hops) {
    SetLogLevel(Level::Warn);
    // One node more than there are links: 4 hops need n0 to n4.
    for (int i = 0; i <= hops; ++i) {
      NodeOptions o;
      o.config_path = yggconn::NodeConfigPath(dir.path(), "n" + std::to_string(i));
      o.listen = "tcp://127.0.0.1:0";
      o.multicast = false;
      Result<std::unique_ptr<Node>> n = Node::Start(o);
      if (!n.ok()) Log().Fatalf("start: {}", n.error());
      nodes.push_back(std::move(*n));
    }
    // Each node dials the one before it, so 2 hops give n2 to n1 to n0. A direct link between the
    // ends would make the hop count meaningless.
    for (int i = 1; i <= hops; ++i) {
      std::string peer = "tcp://127.0.0.1:" + std::to_string(nodes[i - 1]->LinkPort());
      if (Error e = nodes[i]->ConnectPeer(Context::Background(), peer)) Log().Fatalf("link: {}", e);
    }
    // ConnectPeer deals with neighbours only; the last node must also know the first before a
    // stream can be dialled across the line.
    if (!last().WaitForPeer(Context::Background(), first().DerivedServerName())) Log().Fatal("no route");
  }
  Node& first() { return *nodes.front(); }
  Node& last() { return *nodes.back(); }
};

// Accepted streams handed over through a channel, as a listener.
class ChannelListener final : public http::StreamListener {
 public:
  explicit ChannelListener(std::shared_ptr<Channel<std::unique_ptr<http::Stream>>> ch) : ch_(std::move(ch)) {}
  Result<std::unique_ptr<http::Stream>> Accept() override {
    std::optional<std::unique_ptr<http::Stream>> s = ch_->Recv();
    if (!s) return http::ErrClosed;
    return std::move(*s);
  }
  // The channel is shared with the BareLink, so closing the listener closes it for the link's
  // on_stream callback too.
  void Close() override { ch_->Close(); }
  std::string Address() const override { return "link"; }

 private:
  std::shared_ptr<Channel<std::unique_ptr<http::Stream>>> ch_;
};

// One TLS link over loopback between two keys, streams straight on it.
struct BareLink {
  std::shared_ptr<yggconn::Link> near, far;
  std::shared_ptr<Channel<std::unique_ptr<http::Stream>>> accepted =
      std::make_shared<Channel<std::unique_ptr<http::Stream>>>(16);
  std::thread near_task, far_task;

  BareLink() {
    SetLogLevel(Level::Warn);
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // Port 0 lets the kernel choose a free port, and getsockname writes the choice back into sa
    // for the connect below.
    if (::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l, 1) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      Log().Fatal("listen failed");
    }
    // A non-blocking connect may return before the connection stands, so its result is not used;
    // the listening socket is blocking, and accept4 waits there for the connection.
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ::close(l);
    // Without TCP_NODELAY small writes could be held back for an acknowledgement, which would
    // distort the request timings.
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    crypto::Ed25519KeyPair kn = crypto::Ed25519Generate(), kf = crypto::Ed25519Generate();
    auto idn = yggconn::TLSIdentity::New(kn.private_key), idf = yggconn::TLSIdentity::New(kf.private_key);
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    Result<yggconn::HandshakeResult> hf = NewError("not run");
    // Each side of the handshake waits for messages from the other, so the two need separate
    // threads. hf is written by the thread and may be read only after the join.
    std::thread t([&] { hf = yggconn::Handshake(**idf, s, true, deadline, -1); });
    Result<yggconn::HandshakeResult> hn = yggconn::Handshake(**idn, c, false, deadline, -1);
    t.join();
    if (!hn.ok() || !hf.ok()) Log().Fatal("TLS handshake failed");
    yggconn::Link::Callbacks cbs;
    // The callback holds its own reference to the channel and does not capture this.
    auto ch = accepted;
    cbs.on_stream = [ch](std::unique_ptr<http::Stream> st, const yggconn::StreamInfo&) {
      return ch->TrySend(std::move(st)) ? std::string() : std::string("refused");
    };
    // The flag here is not the one given to Handshake: near passed false there and passes true
    // here, and far the reverse. Streams are opened from near only, so it gets no callbacks.
    near = std::make_shared<yggconn::Link>(c, std::move(hn->ssl), kn.public_key, kf.public_key, true,
                                           yggconn::LinkOptions{}, yggconn::Link::Callbacks{});
    far = std::make_shared<yggconn::Link>(s, std::move(hf->ssl), kf.public_key, kn.public_key, false,
                                          yggconn::LinkOptions{}, cbs);
    // Run occupies a thread for as long as the link lives; the captured shared_ptr keeps the Link
    // alive for that time.
    near_task = std::thread([l = near] { l->Run(); });
    far_task = std::thread([l = far] { l->Run(); });
  }
  ~BareLink() {
    // Both links are closed before either join, because the joins wait for Run to return.
    // Destroying a thread that is still joinable would terminate the process.
    accepted->Close();
    near->Close();
    far->Close();
    near_task.join();
    far_task.join();
  }
};

// Writes kPerIteration bytes per iteration on out while a reader drains in.
void Throughput(benchmark::State& state, http::Stream& out, http::Stream& in) {
  std::atomic<uint64_t> received{0};
  std::mutex mu;
  std::condition_variable cv;
  std::thread reader([&] {
    std::vector<char> buf(kChunk);
    for (;;) {
      Result<size_t> n = in.Read(buf.data(), buf.size());
      if (!n.ok() || *n == 0) break;
      received += *n;
      // received changes outside the mutex, but taking the mutex before notifying closes the gap
      // between the writer's check of the count and its going to sleep; otherwise a wake-up could
      // be lost there.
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
    // An iteration ends when the reader has the bytes, not when Write has taken them, so data
    // still in buffers is not counted as delivered. Both counts run over the whole benchmark: the
    // second iteration waits for 32 MiB.
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return received.load() >= sent; });
  }
  state.SetBytesProcessed(static_cast<int64_t>(sent));
  // Closing out ends the reader's loop, and in is closed only after the join because the reader is
  // still using it until then.
  out.Close();
  reader.join();
  in.Close();
}

// A stream from the last node of the line to the first, once it carried a
// byte.
bool StreamPair(Line& line, http::StreamListener& listener, std::unique_ptr<http::Stream>& out,
                std::unique_ptr<http::Stream>& in) {
  // One thread plays both ends, so the dial and the first write must return before Accept is
  // called. Reading that byte here also keeps it out of the count in Throughput.
  Result<std::unique_ptr<http::Stream>> o = line.last().Dial(Context::Background(), line.first().DerivedServerName());
  if (!o.ok() || (*o)->Write("s", 1)) return false;
  Result<std::unique_ptr<http::Stream>> i = listener.Accept();
  char c;
  if (!i.ok() || !(*i)->Read(&c, 1).ok()) return false;
  // The caller's pointers are set only once every step has worked.
  out = std::move(*o);
  in = std::move(*i);
  return true;
}

void BM_OverlayStreamThroughput(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count, and
  // each call builds a new line. Declared first, the line outlives the listener and the streams on
  // it.
  Line line(static_cast<int>(state.range(0)));
  auto listener = line.first().Listener();
  std::unique_ptr<http::Stream> out, in;
  if (!StreamPair(line, *listener, out, in)) return state.SkipWithError("dial failed");
  Throughput(state, *out, *in);
}
BENCHMARK(BM_OverlayStreamThroughput)
    ->ArgName("hops")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_BareLinkStreamThroughput(benchmark::State& state) {
  BareLink link;
  Result<std::unique_ptr<http::Stream>> out = link.near->OpenStream();
  // The same one-byte exchange as in StreamPair, so that the stream is known to work at both ends
  // before timing starts.
  if (!out.ok() || (*out)->Write("s", 1)) return state.SkipWithError("open failed");
  std::optional<std::unique_ptr<http::Stream>> in = link.accepted->Recv();
  char c;
  if (!in || !(*in)->Read(&c, 1).ok()) return state.SkipWithError("accept failed");
  Throughput(state, **out, **in);
}
BENCHMARK(BM_BareLinkStreamThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TCPStreamThroughput(benchmark::State& state) {
  Result<std::unique_ptr<http::TcpListener>> l = http::TcpListener::Listen("127.0.0.1:0");
  if (!l.ok()) return state.SkipWithError("listen failed");
  // Dialling before Accept on one thread works because the kernel completes the connection from
  // the listen backlog.
  Result<std::unique_ptr<http::Stream>> out = http::DialTCP(Context::Background(), (*l)->Address());
  Result<std::unique_ptr<http::Stream>> in = (*l)->Accept();
  if (!out.ok() || !in.ok()) return state.SkipWithError("connect failed");
  Throughput(state, **out, **in);
}
BENCHMARK(BM_TCPStreamThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);

// A fixed answer with no work behind it, which leaves the transport and the HTTP layer as the main
// cost.
http::Response Small(http::Request&) {
  http::Response res;
  res.headers.Set("Content-Type", "application/json");
  res.body = R"({"server":{"name":"korvalin"}})";
  return res;
}

// Sequential small GETs over one kept-alive connection, served from
// listener.
void Requests(benchmark::State& state, http::StreamListener& listener, http::ClientOptions co, const std::string& url) {
  http::Server server(Small);
  // Serve holds its thread until the server is shut down, so it cannot run on the benchmark's own
  // thread.
  std::thread serving([&] { (void)server.Serve(listener); });
  {
    // The inner block destroys the client, and with it the kept-alive connection, before Shutdown
    // is called.
    http::Client client(co);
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
  (void)server.Shutdown();
  serving.join();
}

void BM_OverlayHTTPRequests(benchmark::State& state) {
  Line line(static_cast<int>(state.range(0)));
  auto listener = line.first().Listener();
  http::ClientOptions co;
  co.dialers["matrix"] = line.last().DialFunc();
  Requests(state, *listener, co, "matrix://" + line.first().DerivedServerName() + "/_matrix/federation/v1/version");
}
BENCHMARK(BM_OverlayHTTPRequests)
    ->ArgName("hops")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_BareLinkHTTPRequests(benchmark::State& state) {
  BareLink link;
  ChannelListener listener(link.accepted);
  http::ClientOptions co;
  // The address is ignored, as the link has just one far end; the host in the URL is only a label.
  // The lambda refers to the local link, which outlives the client made inside Requests.
  co.dialers["matrix"] = [&](Context, const std::string&) { return link.near->OpenStream(); };
  Requests(state, listener, co, "matrix://link/_matrix/federation/v1/version");
}
BENCHMARK(BM_BareLinkHTTPRequests)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TCPHTTPRequests(benchmark::State& state) {
  Result<std::unique_ptr<http::TcpListener>> l = http::TcpListener::Listen("127.0.0.1:0");
  if (!l.ok()) return state.SkipWithError("listen failed");
  // Default client options suffice here, because plain http needs no dialer of its own.
  Requests(state, **l, {}, "http://" + (*l)->Address() + "/_matrix/federation/v1/version");
}
BENCHMARK(BM_TCPHTTPRequests)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvalin
