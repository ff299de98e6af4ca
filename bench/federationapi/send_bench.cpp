// Inbound transactions beside the room server's own input. The same new
// m.room.message events of a remote server's user (signed ahead of the
// timed part, each naming the one before it in its room, so the forward
// extremity moves every time) reach the room server built as the process
// builds it, either put in directly, one event per request, or as signed
// PUT /send transactions of 50 PDUs through the federation routes (X-Matrix
// check, body parsing, each PDU's checks and signature, its room's input
// worker, the joined and missing-events queries, the input). One room, or
// 50 rooms with one PDU each per transaction; directly, by one caller, or
// in the 50-room case by 10 callers each owning 5 rooms (as the room
// server's own input benchmark feeds many rooms). PostgreSQL runs need
// KORVALIN_TEST_POSTGRES; run each engine in a process of its own
// (--benchmark_filter=postgres:0, postgres:1).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/roomserver/benchdb.h"
#include "bench/roomserver/chain.h"
#include "federationapi/routing/routing.h"
#include "federationsender/api/nofederation.h"
#include "hollowmere/client.h"
#include "hollowmere/keyring.h"
#include "hollowmere/testing/federation.h"
#include "roomserver/api/wrappers.h"
#include "roomserver/roomserver.h"
#include "setup/base.h"

namespace {

using namespace korvalin;
namespace api = korvalin::roomserver::api;
namespace json = boost::json;
using hollowmere::Event;

const Context kCtx = Context::Background();
constexpr const char* kVersion = "6";
constexpr const char* kLocal = "local.bench";
constexpr const char* kRemote = "remote.bench";
constexpr int kTransactions = 20;
constexpr int kPDUsPerTransaction = 50;
// Callers of the room server's own input in the 50-room case.
constexpr int kCallers = 10;

hollowmere::testing::TestServerKey& LocalKey() {
  static hollowmere::testing::TestServerKey k{kLocal};
  return k;
}
hollowmere::testing::TestServerKey& RemoteKey() {
  static hollowmere::testing::TestServerKey k{kRemote};
  return k;
}

// One room: made by a local user, joined by the remote user, whose
// messages follow one another.
struct Room : bench::RoomChain {
  Event create, pl, join;

  Event Next(const hollowmere::testing::TestServerKey& key, const std::string& sender, const std::string& type,
             std::optional<std::string> stateKey, const json::object& content, const std::vector<Event>& auth) {
    std::vector<std::string> authIDs;
    for (const auto& e : auth) authIDs.push_back(e.EventID());
    return RoomChain::Next(sender, type, std::move(stateKey), content, authIDs, key.Name, key.ID, key.Pair.private_key,
                           kVersion);
  }
  // The room up to the remote user's join.
  std::vector<Event> Start() {
    const std::string alice = "@alice:local.bench", bob = "@bob:remote.bench";
    std::vector<Event> evs;
    create = Next(LocalKey(), alice, "m.room.create", "", {{"creator", alice}, {"room_version", kVersion}}, {});
    evs.push_back(create);
    Event aliceJoin = Next(LocalKey(), alice, "m.room.member", alice, {{"membership", "join"}}, {create});
    evs.push_back(aliceJoin);
    pl = Next(LocalKey(), alice, "m.room.power_levels", "", {{"users", json::object{{alice, 100}}}},
              {create, aliceJoin});
    evs.push_back(pl);
    Event rules = Next(LocalKey(), alice, "m.room.join_rules", "", {{"join_rule", "public"}}, {create, pl, aliceJoin});
    evs.push_back(rules);
    join = Next(RemoteKey(), bob, "m.room.member", bob, {{"membership", "join"}}, {create, pl, rules});
    evs.push_back(join);
    return evs;
  }
  Event Message(int i) {
    return Next(RemoteKey(), "@bob:remote.bench", "m.room.message", std::nullopt,
                {{"msgtype", "m.text"}, {"body", fmt::format("message {}", i)}}, {create, pl, join});
  }
};

// This server as the process builds it: the room server over a fresh
// store and message log, and the federation routes over it.
struct Env {
  bench::BenchDatabase files;
  std::unique_ptr<setup::BaseKorvalin> base;
  std::unique_ptr<api::RoomserverInternalAPI> rs;
  std::shared_ptr<hollowmere::testing::StaticKeyDatabase> keyDB =
      std::make_shared<hollowmere::testing::StaticKeyDatabase>();
  std::shared_ptr<hollowmere::KeyRing> keyRing = hollowmere::testing::NewTestKeyRing(keyDB);
  std::unique_ptr<hollowmere::FederationClient> client;
  http::Router root;
  std::string error;

  explicit Env(bool pg) : files(pg, "korvalin_fedsend") {
    if (!files.error.empty()) {
      error = files.error;
      return;
    }
    // The process has one message log, made by its first base: it lives in
    // a store of its own that outlives every case (run each engine in its
    // own process, so that the log is on the engine measured).
    static auto* logFiles = new bench::BenchDatabase(pg, "korvalin_fedsend_log");
    if (!logFiles->error.empty()) {
      error = logFiles->error;
      return;
    }
    config::Korvalin cfg = config::Defaults();
    cfg.Global.ServerName = kLocal;
    cfg.Global.KeyID = LocalKey().ID;
    cfg.Global.PrivateKey = LocalKey().Pair.private_key;
    cfg.Global.Kafka.Database.ConnectionString = config::DataSource(logFiles->DSN("tolvane"));
    cfg.RoomServer.Database.ConnectionString = config::DataSource(files.DSN("roomserver"));
    auto b = setup::TryNewBaseKorvalin(std::move(cfg), "Monolith");
    if (!b.ok()) {
      error = b.error().Message();
      return;
    }
    base = std::move(*b);
    keyDB->Add(LocalKey());
    keyDB->Add(RemoteKey());
    rs = roomserver::NewInternalAPI(*base, keyRing.get());
    static auto* fs = new federationsender::api::NoFederation();
    rs->SetFederationSenderAPI(fs);
    client = std::make_unique<hollowmere::FederationClient>(kLocal, LocalKey().ID, LocalKey().Pair.private_key,
                                                            std::make_shared<http::Client>());
    http::Router& fed = root.PathPrefix("/_matrix/federation/").Subrouter();
    http::Router& key = root.PathPrefix("/_matrix/key/").Subrouter();
    federationapi::routing::Setup(fed, key, base->Cfg.FederationAPI, rs.get(), nullptr, fs, keyRing.get(),
                                  federationapi::routing::FederationClientFor(client.get()), nullptr, nullptr,
                                  base->Cfg.MSCs, nullptr, nullptr);
  }
};

// Args: postgres (0/1), rooms (1 or 50), path (0: the room server's own
// input, 1: inbound transactions).
void BM_InboundEvents(benchmark::State& state) {
  const bool pg = state.range(0) != 0;
  const int nRooms = static_cast<int>(state.range(1));
  const bool viaSend = state.range(2) != 0;

  Env env(pg);
  if (!env.error.empty()) return state.SkipWithError(env.error.c_str());
  std::vector<Room> rooms(nRooms);
  for (int i = 0; i < nRooms; ++i) {
    rooms[i].id = fmt::format("!r{}:local.bench", i);
    std::vector<hollowmere::HeaderedEvent> evs;
    for (const auto& e : rooms[i].Start()) evs.push_back(e.Headered(kVersion));
    if (Error e = api::SendEvents(kCtx, *env.rs, api::KindNew, evs, "", std::nullopt)) {
      return state.SkipWithError(("create room: " + e.Message()).c_str());
    }
  }

  // The events of each transaction, and its signed request.
  std::vector<std::vector<Event>> batches;
  for (int t = 0, n = 0; t < kTransactions; ++t) {
    std::vector<Event> batch;
    for (int k = 0; k < kPDUsPerTransaction; ++k, ++n) batch.push_back(rooms[k % nRooms].Message(n));
    batches.push_back(std::move(batch));
  }
  std::vector<http::Request> requests;
  if (viaSend) {
    for (int t = 0; t < kTransactions; ++t) {
      requests.push_back(hollowmere::testing::Incoming(hollowmere::testing::SignedRequest(
          RemoteKey(), kLocal, "PUT", fmt::format("/_matrix/federation/v1/send/{}", t),
          json::object{{"pdus", hollowmere::EventsJSON(batches[t])}})));
    }
  }

  for (auto _ : state) {
    std::string failure;
    for (int t = 0; t < kTransactions && failure.empty(); ++t) {
      if (viaSend) {
        http::Response res = env.root.Serve(requests[t]);
        if (res.status != 200 || res.body.find("error") != std::string::npos) failure = res.body;
        continue;
      }
      auto put = [&](const Event& e) {
        return api::SendEvents(kCtx, *env.rs, api::KindNew, {e.Headered(kVersion)}, "", std::nullopt);
      };
      if (nRooms == 1) {
        for (const auto& e : batches[t]) {
          if (Error err = put(e)) failure = err.Message();
        }
        continue;
      }
      // As the room server's own benchmark feeds many rooms: kCallers
      // callers, each owning a share of the rooms, one event a time.
      std::vector<std::string> errors(kCallers);
      std::vector<std::thread> callers;
      for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&, c] {
          for (size_t k = c; k < batches[t].size() && errors[c].empty(); k += kCallers) {
            if (Error err = put(batches[t][k])) errors[c] = err.Message();
          }
        });
      }
      for (auto& c : callers) c.join();
      for (const auto& e : errors) {
        if (!e.empty()) failure = e;
      }
    }
    if (!failure.empty()) state.SkipWithError(failure.c_str());
  }
  // Outside the timed loop: every room's front is its last message.
  for (const auto& r : rooms) {
    api::QueryLatestEventsAndStateResponse latest;
    if (env.rs->QueryLatestEventsAndState(kCtx, {r.id, {{"m.room.create", ""}}}, latest) ||
        latest.LatestEvents.size() != 1 || latest.LatestEvents[0].EventID != r.front.EventID()) {
      state.SkipWithError(("wrong forward extremity in " + r.id).c_str());
      break;
    }
  }
  const int64_t total = static_cast<int64_t>(kTransactions) * kPDUsPerTransaction;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * total);
  state.counters["us_per_event"] = benchmark::Counter(static_cast<double>(state.iterations()) * total / 1e6,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"postgres", "rooms", "send"});
  for (int pg : {0, 1}) {
    for (int rooms : {1, 50}) {
      for (int send : {0, 1}) b->Args({pg, rooms, send});
    }
  }
}

BENCHMARK(BM_InboundEvents)->Apply(Cases)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
