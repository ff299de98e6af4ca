// Room server storage: storing a message event (numeric IDs, JSON,
// previous events, forward-extremity update) beside raw inserts of the
// same rows, and reading the full state of a room with 10,000 members
// from its snapshot. PostgreSQL runs need KORVALIN_TEST_POSTGRES (a base
// connection string; a database is created and dropped per run).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/roomserver/benchdb.h"
#include "bench/roomserver/raw_inserts.h"
#include "hollowmere/event.h"
#include "internal/caching/caching.h"
#include "internal/crypto.h"
#include "roomserver/storage/shared/shared.h"
#include "roomserver/storage/storage.h"

namespace {

using namespace korvalin;
namespace storage = korvalin::roomserver::storage;
namespace types = korvalin::roomserver::types;
namespace json = boost::json;

const Context kCtx = Context::Background();

// The static is built on the first call and then shared, and the fixed seed gives the same key in
// every run.
const crypto::Ed25519KeyPair& Key() {
  static const crypto::Ed25519KeyPair k = *crypto::Ed25519FromSeed(std::string(32, '\x09'));
  return k;
}

// Depth is one more than the deepest of prevs, so an event without any gets depth 1. In Chain the
// create event has depth 1 and message i, which names only its predecessor, depth i + 1. seq is
// added in milliseconds to a fixed base time, so timestamps follow the caller's numbering, not the
// clock.
hollowmere::Event Build(const std::string& type, std::optional<std::string> stateKey, const json::object& content,
                        const std::vector<hollowmere::Event>& prevs, int64_t seq) {
  hollowmere::EventBuilder b;
  b.Sender = "@alice:bench";
  b.RoomID = "!room:bench";
  b.Type = type;
  b.StateKey = std::move(stateKey);
  json::array p;
  int64_t depth = 0;
  for (const auto& e : prevs) {
    p.emplace_back(e.EventID());
    depth = std::max(depth, e.Depth());
  }
  b.PrevEvents = p;
  // No auth events are named; the raw inserts likewise write an empty auth_event_nids.
  b.AuthEvents = json::array();
  b.Depth = depth + 1;
  (void)b.SetContent(content);
  return b
      .Build(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000 + seq)), "bench",
             "ed25519:1", Key().private_key, "6")
      .value();
}

// A fresh database on one engine for one benchmark run.
struct Store {
  // Declared first so that it is destroyed last: its destructor removes the files or drops the
  // database, and db must be closed by then.
  bench::BenchDatabase files;
  std::shared_ptr<caching::Caches> caches;
  std::unique_ptr<storage::Database> db;
  // Non-empty when the constructor gave up early, which leaves db null; callers check it before
  // they touch db.
  std::string error;

  explicit Store(bool pg) : files(pg, "korvalin_rsbench") {
    if (!files.error.empty()) {
      error = files.error;
      return;
    }
    std::string dsn = files.DSN("roomserver");
    caches = *caching::NewInMemoryLRUCache(false, std::chrono::milliseconds(0));
    config::DatabaseOptions o;
    o.ConnectionString = config::DataSource(dsn);
    o.MaxOpenConnections = 10;
    auto d = storage::Open(o, caches);
    if (!d.ok()) {
      error = d.error().Message();
      return;
    }
    db = std::move(d).value();
  }
  ~Store() { db.reset(); }
  // The concrete store, for RawInserts and loadStateAtSnapshot. The reference cast throws
  // std::bad_cast if db is of another type.
  storage::shared::Database& d() { return dynamic_cast<storage::shared::Database&>(*db); }
};

// Both the length of the chain and the fixed iteration count of the two insert benchmarks. They
// index evs from 1 to kMessages without a bounds check, so the two uses must stay equal.
constexpr int kMessages = 1000;

// A room and a chain of messages, each naming the one before.
std::vector<hollowmere::Event> Chain(int n) {
  // Ends with n + 1 events: the create event at index 0 and message i at index i.
  std::vector<hollowmere::Event> evs;
  evs.push_back(Build("m.room.create", "", {{"creator", "@alice:bench"}, {"room_version", "6"}}, {}, 0));
  for (int i = 1; i <= n; ++i) {
    evs.push_back(Build("m.room.message", std::nullopt, {{"body", fmt::format("message {}", i)}}, {evs.back()}, i));
  }
  return evs;
}

void BM_StoreMessageEvent(benchmark::State& state) {
  Store s(state.range(0) != 0);
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  // Static, so the signing is done once per process, outside the timed loop, and both engines
  // store the same events.
  static const std::vector<hollowmere::Event> evs = Chain(kMessages);
  auto created = s.db->StoreEvent(kCtx, evs[0], std::nullopt, {}, false);
  if (!created.ok()) return state.SkipWithError(created.error().Message().c_str());
  size_t i = 1;
  for (auto _ : state) {
    const hollowmere::Event& ev = evs[i++];
    auto stored = s.db->StoreEvent(kCtx, ev, std::nullopt, {}, false);
    if (!stored.ok()) return state.SkipWithError(stored.error().Message().c_str());
    auto info = s.db->RoomInfo(kCtx, ev.RoomID());
    auto u = s.db->GetLatestEventsForUpdate(kCtx, *info);
    if (!u.ok()) return state.SkipWithError(u.error().Message().c_str());
    // The entry joins two halves: the numeric IDs that StoreEvent assigned, and the event's ID and
    // hash. It becomes the room's only forward extremity, and the same event is recorded as the
    // last one sent.
    types::StateAtEventAndReference latest;
    static_cast<types::StateAtEvent&>(latest) = stored->StateAtEvent;
    static_cast<hollowmere::EventReference&>(latest) = ev.EventReference();
    Error e =
        (*u)->SetLatestEvents(stored->RoomNID, {latest}, stored->StateAtEvent.EventNID, types::StateSnapshotNID{0});
    if (!e) e = (*u)->Commit();
    if (e) return state.SkipWithError(e.Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// The same rows written by hand (raw_inserts.h).
void BM_RawInsertsOfTheSameRows(benchmark::State& state) {
  Store s(state.range(0) != 0);
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  static const std::vector<hollowmere::Event> evs = Chain(kMessages);
  auto raw = bench::RawInserts::Prepare(s.d());
  if (!raw.ok()) return state.SkipWithError(raw.error().Message().c_str());
  // Starts past the create event, which has no previous event: Insert calls PrevEvents().at(0) and
  // would throw. The room row it needs comes from Prepare.
  size_t i = 1;
  for (auto _ : state) {
    if (Error e = (*raw)->Insert(evs[i++])) return state.SkipWithError(e.Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// One snapshot of one block holding the create event and 10,000 members.
void BM_ReadFullStateOf10000Members(benchmark::State& state) {
  Store s(state.range(0) != 0);
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  std::vector<types::StateEntry> entries;
  auto create = Build("m.room.create", "", {{"creator", "@alice:bench"}, {"room_version", "6"}}, {}, 0);
  auto stored = s.db->StoreEvent(kCtx, create, std::nullopt, {}, false);
  if (!stored.ok()) return state.SkipWithError(stored.error().Message().c_str());
  entries.push_back(stored->StateAtEvent.Entry());
  for (int i = 0; i < 10000; ++i) {
    // Each member has its own state key, so no entry replaces another in the snapshot.
    auto m = Build("m.room.member", fmt::format("@user{}:bench", i), {{"membership", "join"}}, {}, i + 1);
    auto r = s.db->StoreEvent(kCtx, m, std::nullopt, {}, false);
    if (!r.ok()) return state.SkipWithError(r.error().Message().c_str());
    entries.push_back(r->StateAtEvent.Entry());
  }
  auto snap = s.db->AddState(kCtx, stored->RoomNID, {}, entries);
  if (!snap.ok()) return state.SkipWithError(snap.error().Message().c_str());
  for (auto _ : state) {
    auto st = s.d().loadStateAtSnapshot(kCtx, *snap);
    // 10,000 members plus the create event.
    if (!st.ok() || st->size() != 10001) return state.SkipWithError("wrong state");
    benchmark::DoNotOptimize(st);
  }
  // An item here is one read of the whole state, not one member.
  state.SetItemsProcessed(state.iterations());
}

// 0 runs on SQLite, 1 on PostgreSQL; without KORVALIN_TEST_POSTGRES the latter is skipped with an
// error.
void Engines(benchmark::internal::Benchmark* b) { b->ArgName("postgres")->Arg(0)->Arg(1); }

// Wall time is used because the main thread's CPU time would leave out waits for the disk, the
// server or another thread.
BENCHMARK(BM_StoreMessageEvent)->Apply(Engines)->Iterations(kMessages)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RawInsertsOfTheSameRows)
    ->Apply(Engines)
    ->Iterations(kMessages)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
// No fixed iteration count: every pass reads the same snapshot, so the library may choose how many
// to run.
BENCHMARK(BM_ReadFullStateOf10000Members)->Apply(Engines)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
