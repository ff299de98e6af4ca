// Room server input: new message events through Inputer::InputRoomEvents
// with the real processor and a tolvane broker on the same engine as the
// room server store. Each message names the one before it in its room, so
// the forward extremity moves with every event. One room fed by one
// caller, or 100 rooms fed round-robin by kSubmitters callers (each owning
// a tenth of the rooms, so a room's events still arrive in order); one
// event per request, or requests of 10. PostgreSQL runs need
// KORVALIN_TEST_POSTGRES (a base connection string; a database is created
// and dropped per run).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hollowmere/event.h"
#include "internal/caching/caching.h"
#include "bench/roomserver/benchdb.h"
#include "internal/crypto.h"
#include "roomserver/internal/input/input.h"
#include "roomserver/internal/input/process.h"
#include "roomserver/storage/storage.h"
#include "tolvane/storage/storage.h"
#include "tolvane/tolvane.h"

namespace {

using namespace korvalin;
namespace storage = korvalin::roomserver::storage;
namespace input = korvalin::roomserver::input;
namespace api = korvalin::roomserver::api;
namespace json = boost::json;

const Context kCtx = Context::Background();
constexpr const char* kVersion = "6";
constexpr const char* kAlice = "@alice:bench";
// Messages per run, whatever the number of rooms.
constexpr int kEvents = 1000;
// Callers in the 100-room case.
constexpr int kSubmitters = 10;

const crypto::Ed25519KeyPair& Key() {
  static const crypto::Ed25519KeyPair k = *crypto::Ed25519FromSeed(std::string(32, '\x0a'));
  return k;
}

// A fresh room server database and message log on one engine.
struct Env {
  bench::BenchDatabase files;
  std::shared_ptr<caching::Caches> caches;
  std::unique_ptr<storage::Database> db;
  std::shared_ptr<tolvane::Tolvane> broker;
  std::string error;

  explicit Env(bool pg) : files(pg, "korvalin_rsinput") {
    if (!files.error.empty()) {
      error = files.error;
      return;
    }
    // On PostgreSQL the log's tables sit beside the room server's.
    std::string dsn = files.DSN("roomserver"), logDSN = files.DSN("tolvane");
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
    auto logDB = tolvane::storage::NewDatabase(logDSN);
    if (!logDB.ok()) {
      error = logDB.error().Message();
      return;
    }
    auto b = tolvane::Tolvane::New(*logDB);
    if (!b.ok()) {
      error = b.error().Message();
      return;
    }
    broker = *b;
  }
  ~Env() {
    broker.reset();
    db.reset();
  }
};

// One room's events, built on its front.
struct Room {
  std::string id;
  hollowmere::Event front;
  std::vector<std::string> messageAuth;  // create, power levels, creator's join
  int64_t seq = 0;

  hollowmere::Event Next(const std::string& type, std::optional<std::string> stateKey, const json::object& content,
                         const std::vector<std::string>& authIDs) {
    hollowmere::EventBuilder b;
    b.Sender = kAlice;
    b.RoomID = id;
    b.Type = type;
    b.StateKey = std::move(stateKey);
    json::array p, a;
    if (front) p.emplace_back(front.EventID());
    for (const auto& x : authIDs) a.emplace_back(x);
    b.PrevEvents = p;
    b.AuthEvents = a;
    b.Depth = (front ? front.Depth() : 0) + 1;
    (void)b.SetContent(content);
    front = b.Build(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000 + ++seq)),
                    "bench", "ed25519:1", Key().private_key, kVersion)
                .value();
    return front;
  }
  hollowmere::Event NextMessage(int i) {
    return Next("m.room.message", std::nullopt, {{"msgtype", "m.text"}, {"body", fmt::format("message {}", i)}},
                messageAuth);
  }
};

api::InputRoomEvent Input(const hollowmere::Event& ev) {
  api::InputRoomEvent in;
  in.Kind = api::KindNew;
  in.Event = ev.Headered(kVersion);
  in.AuthEventIDs = ev.AuthEventIDs();
  return in;
}

// create, creator join, power levels, join rules.
std::vector<hollowmere::Event> CreateRoom(Room& r) {
  std::vector<hollowmere::Event> evs;
  auto create = r.Next("m.room.create", "", {{"creator", kAlice}, {"room_version", kVersion}}, {});
  evs.push_back(create);
  auto join = r.Next("m.room.member", kAlice, {{"membership", "join"}}, {create.EventID()});
  evs.push_back(join);
  auto pl =
      r.Next("m.room.power_levels", "", {{"users", json::object{{kAlice, 100}}}}, {create.EventID(), join.EventID()});
  evs.push_back(pl);
  evs.push_back(
      r.Next("m.room.join_rules", "", {{"join_rule", "public"}}, {create.EventID(), pl.EventID(), join.EventID()}));
  r.messageAuth = {create.EventID(), pl.EventID(), join.EventID()};
  return evs;
}

// The room server input path: the Inputer's workers run the processor,
// whose outputs go through the Inputer to the broker.
struct Pipeline {
  input::RoomEventProcessor proc;
  input::Inputer inputer;

  explicit Pipeline(Env& env) {
    proc.DB = env.db.get();
    proc.ServerName = "bench";
    proc.WriteOutputEvents = [this](const std::string& roomID, const std::vector<api::OutputEvent>& updates) {
      return inputer.WriteOutputEvents(roomID, updates);
    };
    inputer.DB = env.db.get();
    inputer.Producer = env.broker.get();
    inputer.ServerName = "bench";
    inputer.OutputRoomEventTopic = "KorvalinOutputRoomEvent";
    // Longer than any gap between one room's requests in a run, so no
    // worker stops and restarts while measured; short enough to wait out.
    inputer.Opts.IdlePeriod = std::chrono::seconds(1);
    inputer.ProcessRoomEvent = proc.ProcessRoomEventFunc();
  }
  Error Submit(const api::InputRoomEventsRequest& req) {
    api::InputRoomEventsResponse res;
    inputer.InputRoomEvents(kCtx, req, res);
    return res.Err();
  }
  // Every worker loop has ended (before the Inputer goes).
  void WaitStopped(const std::vector<Room>& rooms, bool concurrent) {
    if (!concurrent) {
      if (auto w = inputer.Worker(input::kGlobalRoomKey)) w->WaitStopped();
      return;
    }
    for (const auto& r : rooms) {
      if (auto w = inputer.Worker(r.id)) w->WaitStopped();
    }
  }
};

// Args: postgres (0/1), rooms, events per request.
void BM_InputRoomEvents(benchmark::State& state) {
  const bool pg = state.range(0) != 0;
  const int nRooms = static_cast<int>(state.range(1));
  const int perRequest = static_cast<int>(state.range(2));
  const int submitters = nRooms == 1 ? 1 : kSubmitters;

  Env env(pg);
  if (!env.error.empty()) return state.SkipWithError(env.error.c_str());
  auto pipeline = std::make_unique<Pipeline>(env);
  const bool concurrent = env.db->SupportsConcurrentRoomInputs();

  std::vector<Room> rooms(nRooms);
  for (int i = 0; i < nRooms; ++i) {
    rooms[i].id = fmt::format("!r{}:bench", i);
    api::InputRoomEventsRequest req;
    for (const auto& ev : CreateRoom(rooms[i])) req.InputRoomEvents.push_back(Input(ev));
    if (Error e = pipeline->Submit(req)) return state.SkipWithError(("create room: " + e.Message()).c_str());
  }

  // The requests, signed in advance: submitter s takes the rooms with
  // index % submitters == s in turn, perRequest chained messages a time.
  std::vector<std::vector<api::InputRoomEventsRequest>> work(submitters);
  const int perSubmitter = kEvents / submitters;
  for (int s = 0; s < submitters; ++s) {
    std::vector<int> mine;
    for (int i = s; i < nRooms; i += submitters) mine.push_back(i);
    for (int n = 0, turn = 0; n < perSubmitter; ++turn) {
      Room& r = rooms[mine[turn % mine.size()]];
      api::InputRoomEventsRequest req;
      for (int k = 0; k < perRequest && n < perSubmitter; ++k, ++n)
        req.InputRoomEvents.push_back(Input(r.NextMessage(n)));
      work[s].push_back(std::move(req));
    }
  }
  const int total = perSubmitter * submitters;

  for (auto _ : state) {
    std::vector<std::string> errors(submitters);
    auto run = [&](int s) {
      for (const auto& req : work[s]) {
        if (Error e = pipeline->Submit(req)) {
          errors[s] = e.Message();
          return;
        }
      }
    };
    if (submitters == 1) {
      run(0);
    } else {
      std::vector<std::thread> threads;
      for (int s = 0; s < submitters; ++s) threads.emplace_back(run, s);
      for (auto& t : threads) t.join();
    }
    for (const auto& e : errors) {
      if (!e.empty()) {
        state.SkipWithError(e.c_str());
        break;
      }
    }
  }
  // Outside the timed loop: every room's front is its last message.
  for (const auto& r : rooms) {
    auto info = env.db->RoomInfo(kCtx, r.id);
    auto latest = info.ok() && info->has_value() ? env.db->LatestEventIDs(kCtx, (*info)->RoomNID)
                                                 : Result<storage::LatestEventIDsResult>(NewError("no room"));
    if (!latest.ok() || latest->References.size() != 1 || latest->References[0].EventID != r.front.EventID()) {
      state.SkipWithError(("wrong forward extremity in " + r.id).c_str());
      break;
    }
  }
  pipeline->WaitStopped(rooms, concurrent);
  pipeline.reset();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * total);
  state.counters["us_per_event"] = benchmark::Counter(static_cast<double>(state.iterations()) * total / 1e6,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"postgres", "rooms", "per_request"});
  for (int pg : {0, 1}) {
    for (int rooms : {1, 100}) {
      for (int per : {1, 10}) b->Args({pg, rooms, per});
    }
  }
}

BENCHMARK(BM_InputRoomEvents)->Apply(Cases)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
