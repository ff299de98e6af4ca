// Outgoing transactions: events handed to the queues until a remote server
// has acknowledged them all, the remote an HTTP server on loopback that
// checks each request's X-Matrix signature.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/roomserver/benchdb.h"
#include "federationsender/queue/queue.h"
#include "federationsender/testing/fakeremote.h"
#include "federationsender/testing/fakeroomserver.h"

namespace korvalin::federationsender {
namespace {

using testing::FakeNetwork;

using OpenRoomserver = testing::ACLRoomserver;

// The store on the benchmark's database, or null (the run skipped).
std::shared_ptr<storage::Database> OpenStore(benchmark::State& state, const bench::BenchDatabase& bdb) {
  // SkipWithError only marks the run as failed and doesn't leave the function, so null is returned
  // as well to tell the caller to stop.
  if (!bdb.error.empty()) {
    state.SkipWithError(bdb.error.c_str());
    return nullptr;
  }
  config::DatabaseOptions opts;
  opts.ConnectionString = config::DataSource(bdb.DSN("federationsender"));
  opts.MaxOpenConnections = 10;
  auto db = storage::NewDatabase(opts, nullptr);
  if (!db.ok()) {
    state.SkipWithError(db.error().Message().c_str());
    return nullptr;
  }
  return *db;
}

// Events of the case (state.range(1)) handed to the queues for each of
// range(2) destinations, per iteration; range(0): 1 for PostgreSQL.
void BM_SendEvents(benchmark::State& state) {
  const bool pg = state.range(0) == 1;
  const int events = static_cast<int>(state.range(1));
  const int destinations = static_cast<int>(state.range(2));
  bench::BenchDatabase bdb(pg, "fsbench");
  auto db = OpenStore(state, bdb);
  if (!db) return;
  FakeNetwork net;
  std::vector<testing::FakeRemote*> remotes;
  std::vector<std::string> names;
  // The same names register the remotes and later address the events, so each destination given to
  // SendEvent has a server behind it: r0.example, r1.example and so on.
  for (int i = 0; i < destinations; i++) {
    names.push_back("r" + std::to_string(i) + ".example");
    remotes.push_back(&net.Add(names.back()));
  }
  metrics::Registry registry;
  auto m = queue::NewQueueMetrics(registry);
  process::ProcessContext process;
  OpenRoomserver rs;
  auto stats = std::make_shared<statistics::Statistics>(db, 16);
  {
    // Declared after everything it is given, and in a scope of its own, so the queues are
    // destroyed before the store, statistics and room server they use.
    queue::OutgoingQueues queues(db, process, false, net.Me.Name, net.Client(), rs, stats, {}, clocks::System(), &*m);
    std::vector<hollowmere::HeaderedEvent> batch;
    // Runs on across iterations. It numbers the message bodies, so that no two events are alike,
    // and is also the total each remote should have received.
    int64_t n = 0;
    size_t delivered = 0;
    // Adds up only the time inside the SendEvent loop, apart from the wait for delivery. It is
    // later divided by n alone, so an event for ten destinations still counts once.
    std::chrono::steady_clock::duration sending{};
    for (auto _ : state) {
      // Building and signing the batch is left out of the timing, so only queueing and delivery
      // are measured.
      state.PauseTiming();
      batch.clear();
      for (int i = 0; i < events; i++) {
        batch.push_back(hollowmere::testing::BuildTestEvent(net.Me, "!r:me.example", "@u:me.example", "m.room.message",
                                                            std::nullopt, boost::json::object{{"body", ++n}}, {}, {}, 1)
                            .Headered("6"));
      }
      state.ResumeTiming();
      const auto sendStart = std::chrono::steady_clock::now();
      for (const auto& ev : batch) {
        if (Error err = queues.SendEvent(ev, net.Me.Name, names)) state.SkipWithError(err.Message().c_str());
      }
      sending += std::chrono::steady_clock::now() - sendStart;
      // The remotes are waited for one after the other, but the total is that of the slowest,
      // since the others go on receiving meanwhile. The count is cumulative: with 500 events it is
      // 500 after the first iteration and 2,500 after the fifth.
      for (auto* r : remotes) {
        if (!r->WaitForDeliveredPDUs(static_cast<size_t>(n))) {
          state.SkipWithError("not delivered");
        }
      }
    }
    // Counts transactions, not events. One transaction can carry several events, so this rate can
    // be well below events_per_s.
    for (auto* r : remotes) delivered += r->Delivered().size();
    // An event counts once per destination: 5 iterations of 500 events to 10 remotes make 25,000.
    state.counters["events_per_s"] =
        benchmark::Counter(static_cast<double>(n) * destinations, benchmark::Counter::kIsRate);
    // Wall time per event spent in SendEvent itself (storing and queueing).
    state.counters["send_us_per_event"] =
        std::chrono::duration<double, std::micro>(sending).count() / (static_cast<double>(n));
    state.counters["transactions_per_s"] =
        benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
  }
}
BENCHMARK(BM_SendEvents)
    ->ArgNames({"pg", "events", "destinations"})
    ->Args({0, 500, 1})
    ->Args({0, 500, 10})
    ->Args({1, 500, 1})
    ->Args({1, 500, 10})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// The store's part of queueing one event for one destination: the blob,
// its row, and the clean-up after delivery.
void BM_StoreAssociateClean(benchmark::State& state) {
  const bool pg = state.range(0) == 1;
  bench::BenchDatabase bdb(pg, "fsbench");
  auto db = OpenStore(state, bdb);
  if (!db) return;
  hollowmere::testing::TestServerKey me{"me.example"};
  // Built once and stored again in each iteration, so signing and serialising stay out of the
  // measurement.
  const std::string json =
      hollowmere::testing::BuildTestEvent(me, "!r:me.example", "@u:me.example", "m.room.message", std::nullopt,
                                          boost::json::object{{"body", "x"}}, {}, {}, 1)
          .Headered("6")
          .ToJSON();
  const Context ctx = Context::Background();
  for (auto _ : state) {
    // The result identifies the stored blob; the next two calls use it to tie the blob to the
    // destination and then to clean it up.
    auto r = db->StoreJSON(ctx, json);
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
    if (Error err = db->AssociatePDUWithDestination(ctx, "", "r.example", *r)) {
      state.SkipWithError(err.Message().c_str());
    }
    // Cleaning up within the iteration keeps rows from piling up, so late iterations work on a
    // store of about the same size as early ones.
    if (Error err = db->CleanPDUs(ctx, "r.example", {*r})) state.SkipWithError(err.Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
// No iteration count is fixed here: a single round is short and leaves nothing behind for the
// next, so the library can choose how many to run.
BENCHMARK(BM_StoreAssociateClean)->ArgNames({"pg"})->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace korvalin::federationsender
