// An internal API query round trip over loopback HTTP (kept-alive
// connection, room server client -> server side -> implementation) beside
// the same query called in-process. Reports p50 and p99 per call.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "internal/caching/caching.h"
#include "internal/http/client.h"
#include "internal/http/router.h"
#include "internal/http/server.h"
#include "internal/httputil/internalapi.h"
#include "roomserver/api/fakeapi_test.h"
#include "roomserver/inthttp/client.h"
#include "roomserver/inthttp/server.h"

namespace korvalin {
namespace {

using namespace roomserver;

// Answers the membership query at once, as a warm store would.
class MembershipAPI final : public api::testing::FakeRoomserverAPI {
 public:
  Error QueryMembershipForUser(Context, const api::QueryMembershipForUserRequest& req,
                               api::QueryMembershipForUserResponse& res) override {
    // Built from the request, so "!room:a" gives "$member:!room:a" and the room ID has to survive
    // the trip over HTTP.
    res.EventID = "$member:" + req.RoomID;
    res.HasBeenInRoom = true;
    res.IsInRoom = true;
    res.Membership = "join";
    return Error();
  }
};

// The server side on 127.0.0.1 with its own thread.
class LoopbackServer {
 public:
  explicit LoopbackServer(api::RoomserverInternalAPI& impl)
      : api_(root_.PathPrefix("/api/").Subrouter()), server_(root_.AsHandler()) {
    // Routes go in before the thread starts, so no request can meet a half-filled router.
    inthttp::AddRoutes(api_, impl);
    auto l = httputil::ListenInternalAPI("127.0.0.1:0");
    if (!l.ok()) std::abort();
    listener_ = std::move(*l);
    connect_ = "http://" + listener_->Address();
    // Started last, since the thread reads server_ and listener_ through this.
    thread_ = std::thread([this] { (void)server_.Serve(*listener_); });
  }
  // Shutdown comes before join because join waits for Serve to return.
  ~LoopbackServer() {
    (void)server_.Shutdown();
    thread_.join();
  }
  const std::string& Connect() const { return connect_; }

 private:
  http::Router root_;
  // Refers into root_, so root_ must stay declared above it.
  http::Router& api_;
  http::Server server_;
  std::unique_ptr<http::StreamListener> listener_;
  std::string connect_;
  std::thread thread_;
};

// Both benchmarks share this loop, so their figures differ only by the target behind the
// interface.
void Query(benchmark::State& state, api::RoomserverInternalAPI& target) {
  api::QueryMembershipForUserRequest req{"!room:a", "@alice:a"};
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // Built inside the timed span, so each sample includes constructing the response.
    api::QueryMembershipForUserResponse res;
    Error err = target.QueryMembershipForUser(Context::Background(), req, res);
    auto end = std::chrono::steady_clock::now();
    if (err || !res.IsInRoom) state.SkipWithError("query failed");
    us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(us.begin(), us.end());
  // With no samples both indexes would read past the end. Otherwise they stay below size: 1000
  // samples give us[500] and us[990], and a single one gives us[0] twice.
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
}

void BM_InProcess_QueryMembershipForUser(benchmark::State& state) {
  MembershipAPI impl;
  Query(state, impl);
}
BENCHMARK(BM_InProcess_QueryMembershipForUser);

void BM_HTTP_QueryMembershipForUser(benchmark::State& state) {
  MembershipAPI impl;
  // Declared after impl, so it is destroyed first and its thread is joined while impl still
  // exists.
  LoopbackServer server(impl);
  http::ClientOptions opts;
  opts.timeout = std::chrono::seconds(600);
  http::Client httpClient(opts);
  auto caches = caching::NewInMemoryLRUCache(false);
  if (!caches.ok()) std::abort();
  auto client = inthttp::NewRoomserverClient(server.Connect(), httpClient, **caches);
  Query(state, *client);
}
// The server side runs on another thread, whose work the calling thread's CPU time would miss, so
// wall time sets the iteration count.
BENCHMARK(BM_HTTP_QueryMembershipForUser)->UseRealTime();

}  // namespace
}  // namespace korvalin
