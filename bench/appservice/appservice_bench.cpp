// Application-service delivery beside room server input: new message
// events go through the room server's input path (Inputer and the real
// event processor, outputs to a tolvane broker), and the application-
// service component (room event consumer, store, one worker per service)
// delivers them to 0, 1 or 10 services on loopback, each interested in
// every event (its namespace holds the sender). The services answer 200 at
// once. Timed: from the first input to the last event received by every
// service. Counters: input_per_s (events the room server took per second
// of its own input time), delivered_per_s (events each service received
// per second of the whole run). Databases in the temporary directory of
// the working disk; PostgreSQL runs need KORVALIN_TEST_POSTGRES.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "appservice/appservice.h"
#include "bench/roomserver/pipeline.h"
#include "internal/http/server.h"
#include "internal/http/tcp.h"
#include "keyserver/api/fakeapi_test.h"
#include "roomserver/api/fakeapi_test.h"
#include "setup/base.h"
#include "userapi/storage/accounts/storage.h"
#include "userapi/userapi.h"

namespace {

using namespace korvalin;
using namespace korvalin::bench::rsinput;

// Messages per run.
constexpr int kEvents = 1000;
// Bounds a run that stalls; a run ends as soon as everything arrived.
constexpr auto kDeliveryLimit = std::chrono::minutes(5);

// A service that answers every transaction with 200 and counts its events.
class CountingService {
 public:
  CountingService() : server_([this](http::Request& r) { return Handle(r); }) {
    listener_ = std::move(*http::TcpListener::Listen("127.0.0.1:0"));
    thread_ = std::thread([this] { (void)server_.Serve(*listener_); });
  }
  ~CountingService() {
    (void)server_.Shutdown();
    thread_.join();
  }
  std::string URL() const { return "http://" + listener_->Address(); }
  // False when the limit passed first.
  bool WaitFor(int64_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeliveryLimit, [&] { return events_ >= n; });
  }

 private:
  http::Response Handle(http::Request& r) {
    boost::system::error_code ec;
    boost::json::value body = boost::json::parse(r.body, ec);
    size_t n = ec ? 0 : body.at("events").as_array().size();
    {
      std::lock_guard lock(mu_);
      events_ += static_cast<int64_t>(n);
    }
    cv_.notify_all();
    http::Response res;
    res.body = "{}";
    return res;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int64_t events_ = 0;  // guarded by mu_
  http::Server server_;
  std::unique_ptr<http::TcpListener> listener_;
  std::thread thread_;
};

// Args: postgres (0/1), services.
void BM_AppServiceDelivery(benchmark::State& state) {
  const bool pg = state.range(0) != 0;
  const int nServices = static_cast<int>(state.range(1));
  Env env(pg);
  if (!env.error.empty()) return state.SkipWithError(env.error.c_str());

  std::vector<std::unique_ptr<CountingService>> services;
  config::Korvalin cfg;
  cfg.Global.ServerName = "bench";
  cfg.AppServiceAPI.Database.ConnectionString = env.files.DSN("appservice");
  cfg.UserAPI.AccountDatabase.ConnectionString = env.files.DSN("account");
  cfg.UserAPI.DeviceDatabase.ConnectionString = env.files.DSN("device");
  for (int i = 0; i < nServices; ++i) {
    services.push_back(std::make_unique<CountingService>());
    auto as = config::ParseApplicationService(
        fmt::format("id: svc{0}\nurl: {1}\nas_token: at{0}\nhs_token: ht{0}\nsender_localpart: bot{0}\n"
                    "namespaces:\n  users:\n    - exclusive: true\n      regex: '@alice:bench'\n",
                    i, services.back()->URL()));
    cfg.Derived.ApplicationServices.push_back(*as);
  }
  auto base = setup::TryNewBaseKorvalin(cfg, "bench");
  if (!base.ok()) return state.SkipWithError(base.error().Message().c_str());
  auto accountDB = userapi::accounts::NewDatabase((*base)->Cfg.UserAPI.AccountDatabase, "bench", 4, 3600000);
  if (!accountDB.ok()) return state.SkipWithError(accountDB.error().Message().c_str());
  keyserver::api::testing::IgnoringKeyServer keys;
  auto userAPI =
      userapi::NewInternalAPI(*accountDB, (*base)->Cfg.UserAPI, (*base)->Cfg.Derived.ApplicationServices, &keys);
  roomserver::api::testing::FakeRoomserverAPI rs;  // never asked: every event interests by its sender
  appservice::Options opts;
  opts.Consumer = env.broker;
  auto asAPI = appservice::NewInternalAPI(**base, userAPI.get(), &rs, opts);

  auto pipeline = std::make_unique<Pipeline>(env);
  Room room;
  room.id = "!r:bench";
  api::InputRoomEventsRequest create;
  for (const auto& ev : CreateRoom(room)) create.InputRoomEvents.push_back(Input(ev));
  const int64_t before = static_cast<int64_t>(create.InputRoomEvents.size());
  if (Error e = pipeline->Submit(create)) return state.SkipWithError(e.Message().c_str());
  for (auto& s : services) {
    if (!s->WaitFor(before)) return state.SkipWithError("the room's first events did not arrive");
  }
  std::vector<api::InputRoomEventsRequest> work(kEvents);
  for (int i = 0; i < kEvents; ++i) work[i].InputRoomEvents.push_back(Input(room.NextMessage(i)));

  double inputSeconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (const auto& req : work) {
      if (Error e = pipeline->Submit(req)) return state.SkipWithError(e.Message().c_str());
    }
    inputSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& s : services) {
      if (!s->WaitFor(before + kEvents)) return state.SkipWithError("events did not arrive");
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["input_per_s"] = kEvents / inputSeconds;
  state.counters["delivered_per_s"] = benchmark::Counter(kEvents, benchmark::Counter::kIsIterationInvariantRate);
  pipeline->WaitStopped({room}, false);
  pipeline.reset();
  (*base)->ProcessContext.ShutdownKorvalin();
  (*base)->ProcessContext.WaitForComponentsToFinish();
  asAPI.reset();
}

void Cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"postgres", "services"});
  for (int pg : {0, 1}) {
    for (int n : {0, 1, 10}) b->Args({pg, n});
  }
}

BENCHMARK(BM_AppServiceDelivery)->Apply(Cases)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
