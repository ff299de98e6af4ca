// Requests per second for a trivial JSON route over keep-alive connections:
// the HTTP layer (Server + Router with a full-size route table) beside a
// bare synchronous Beast loop serving the same answer, so the framework's
// overhead reads as a ratio. Both are driven by the same minimal client.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/http/minimal_beast.h"
#include "internal/http/router.h"
#include "internal/http/server.h"
#include "internal/http/tcp.h"

namespace {

namespace http = korvalin::http;

constexpr std::string_view kBody = R"({"versions":["r0.5.0","r0.6.1"],"unstable_features":{}})";
constexpr std::string_view kTarget = "/_matrix/client/r0/bench/abc";

http::Response Json(http::Request&) {
  http::Response r;
  r.headers.Set("Content-Type", "application/json");
  r.body = std::string(kBody);
  return r;
}

// About the size of the client, federation and media tables together; the
// benchmarked route is registered last, so every lookup walks them all.
void AddRoutes(http::Router& root) {
  http::Router& r0 = root.PathPrefix("/_matrix/client/r0").Subrouter();
  const char* room_routes[] = {"join",  "leave",   "unpeek",         "ban",          "invite", "kick",       "unban",
                               "state", "members", "joined_members", "read_markers", "forget", "initialSync"};
  for (const char* r : room_routes) r0.Handle(std::string("/rooms/{roomID}/") + r, Json).Methods("POST", "OPTIONS");
  r0.Handle("/rooms/{roomID}/send/{eventType}", Json).Methods("POST", "OPTIONS");
  r0.Handle("/rooms/{roomID}/send/{eventType}/{txnID}", Json).Methods("PUT", "OPTIONS");
  r0.Handle("/rooms/{roomID}/state/{type:[^/]+/?}", Json).Methods("GET", "OPTIONS");
  r0.Handle("/rooms/{roomID}/state/{type}/{stateKey}", Json).Methods("GET", "OPTIONS");
  r0.Handle("/{path:(?:account/3pid|register)}/email/requestToken", Json).Methods("POST", "OPTIONS");
  for (int i = 0; i < 60; i++) r0.Handle("/route" + std::to_string(i) + "/{a}/{b}", Json).Methods("GET");
  http::Router& fed = root.PathPrefix("/_matrix/federation").Subrouter();
  for (int i = 0; i < 40; i++) fed.Handle("/v1/fedroute" + std::to_string(i) + "/{roomID}", Json).Methods("GET");
  http::Router& media = root.PathPrefix("/_matrix/media").Subrouter();
  for (int i = 0; i < 10; i++) media.Handle("/r0/m" + std::to_string(i) + "/{serverName}/{mediaId}", Json);
  for (int i = 0; i < 20; i++) r0.Handle("/late" + std::to_string(i) + "/{x}", Json).Methods("GET");
  r0.Handle("/bench/{id}", Json).Methods("GET");
}

struct FrameworkServer {
  http::Router router;
  std::unique_ptr<http::Server> server;
  std::unique_ptr<http::TcpListener> listener;
  std::string address;
  FrameworkServer() {
    AddRoutes(router);
    server = std::make_unique<http::Server>(router.AsHandler());
    listener = std::move(*http::TcpListener::Listen("127.0.0.1:0"));
    address = listener->Address();
    std::thread([this] { (void)server->Serve(*listener); }).detach();
  }
};

// The bare loop (minimal_beast.h), in this process.
struct BeastServer {
  korvalin::bench::MinimalBeastServer server{"127.0.0.1", 0, {}, std::string(kBody)};
  std::string address = server.Address();
  BeastServer() {
    std::thread([this] { server.Serve(); }).detach();
  }
};

// A blocking keep-alive client: one request in flight, the answer read up
// to its Content-Length.
class LoadClient {
 public:
  explicit LoadClient(const std::string& address) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(std::stoi(address.substr(address.rfind(':') + 1)));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) abort();
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    request_ = "GET " + std::string(kTarget) + " HTTP/1.1\r\nHost: bench\r\nUser-Agent: bench\r\n\r\n";
  }
  ~LoadClient() { close(fd_); }
  bool RoundTrip() {
    if (send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request_.size()))
      return false;
    buf_.clear();
    for (;;) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t cl = buf_.find("ontent-Length: ");
        if (cl == std::string::npos) cl = buf_.find("ontent-length: ");
        size_t len = cl == std::string::npos ? 0 : std::stoul(buf_.substr(cl + 15));
        if (buf_.size() >= end + 4 + len) return true;
      }
      char tmp[8192];
      ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string request_;
  std::string buf_;
};

template <class S>
S& Instance() {
  static S* s = new S();  // lives until exit
  return *s;
}

// Wall-clock span of one multi-threaded run: from the first request of any
// thread to the last answer of any thread. Each thread runs the same number
// of iterations but not at the same pace, so the mean of the threads' own
// times (what items_per_second divides by) can be far shorter than the run:
// with threads that finish early it counts more requests per second than
// were served.
struct WallSpan {
  using Clock = std::chrono::steady_clock;
  explicit WallSpan(int threads) : first(threads), last(threads) {}
  // Written by thread i only, read by thread 0 after the run's closing
  // barrier.
  std::vector<Clock::time_point> first, last;
  double Seconds() const {
    auto from = *std::min_element(first.begin(), first.end());
    auto to = *std::max_element(last.begin(), last.end());
    return std::chrono::duration<double>(to - from).count();
  }
};

template <class S>
void BM_JSONRoute(benchmark::State& state) {
  static WallSpan* span = nullptr;
  // Before the run's opening barrier; the previous run's is left (a few bytes).
  if (state.thread_index() == 0) span = new WallSpan(state.threads());
  LoadClient client(Instance<S>().address);
  const auto me = static_cast<size_t>(state.thread_index());
  bool started = false;
  for (auto _ : state) {
    if (!started) {
      span->first[me] = WallSpan::Clock::now();
      started = true;
    }
    if (!client.RoundTrip()) {
      state.SkipWithError("request failed");
      break;
    }
    span->last[me] = WallSpan::Clock::now();
  }
  state.SetItemsProcessed(state.iterations());
  // Every thread's requests over the wall-clock span, set by one thread:
  // counters add up across threads.
  state.counters["wall_requests_per_s"] =
      me == 0 ? static_cast<double>(state.iterations()) * state.threads() / span->Seconds() : 0;
}

void BM_Framework_JSON(benchmark::State& state) { BM_JSONRoute<FrameworkServer>(state); }
void BM_BareBeast_JSON(benchmark::State& state) { BM_JSONRoute<BeastServer>(state); }

BENCHMARK(BM_Framework_JSON)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_BareBeast_JSON)->Threads(1)->Threads(16)->UseRealTime();

// Route lookup alone, without the network, for the last of ~150 routes.
void BM_RouterLookup(benchmark::State& state) {
  http::Router router;
  AddRoutes(router);
  http::Request req;
  req.method = "GET";
  req.path = std::string(kTarget);
  for (auto _ : state) {
    http::Response res = router.Serve(req);
    benchmark::DoNotOptimize(res);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouterLookup);

}  // namespace
