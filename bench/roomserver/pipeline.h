#pragma once
// The room server's input path for benchmarks: a fresh room server store
// and tolvane broker on one engine, rooms built on their front and signed
// ahead of time, and the Inputer with the real event processor whose
// outputs go to the broker.

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/roomserver/benchdb.h"
#include "bench/roomserver/chain.h"
#include "hollowmere/event.h"
#include "internal/caching/caching.h"
#include "internal/crypto.h"
#include "roomserver/internal/input/input.h"
#include "roomserver/internal/input/process.h"
#include "roomserver/storage/storage.h"
#include "tolvane/storage/storage.h"
#include "tolvane/tolvane.h"

namespace korvalin::bench::rsinput {

namespace storage = korvalin::roomserver::storage;
namespace input = korvalin::roomserver::input;
namespace api = korvalin::roomserver::api;
namespace json = boost::json;

inline const Context kCtx = Context::Background();
inline constexpr const char* kVersion = "6";
inline constexpr const char* kAlice = "@alice:bench";

inline const crypto::Ed25519KeyPair& Key() {
  static const crypto::Ed25519KeyPair k = *crypto::Ed25519FromSeed(std::string(32, '\x0a'));
  return k;
}

// A fresh room server database and message log on one engine.
struct Env {
  // The log has a store of its own: components that share one PostgreSQL
  // database share its migration versions, and the room server's run past
  // the log's.
  bench::BenchDatabase files, logFiles;
  std::shared_ptr<caching::Caches> caches;
  std::unique_ptr<storage::Database> db;
  std::shared_ptr<tolvane::Database> log;  // the broker's store
  std::shared_ptr<tolvane::Tolvane> broker;
  std::string error;

  explicit Env(bool pg) : files(pg, "korvalin_rsinput"), logFiles(pg, "korvalin_rsinput_log") {
    for (const auto* f : {&files, &logFiles}) {
      if (!f->error.empty()) {
        error = f->error;
        return;
      }
    }
    std::string dsn = files.DSN("roomserver"), logDSN = logFiles.DSN("tolvane");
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
    log = *logDB;
    auto b = tolvane::Tolvane::New(log);
    if (!b.ok()) {
      error = b.error().Message();
      return;
    }
    broker = *b;
  }
  ~Env() {
    broker.reset();
    log.reset();
    db.reset();
  }
};

// One room's events, built on its front.
struct Room : bench::RoomChain {
  std::vector<std::string> messageAuth;  // create, power levels, creator's join

  hollowmere::Event Next(const std::string& type, std::optional<std::string> stateKey, const json::object& content,
                         const std::vector<std::string>& authIDs) {
    return RoomChain::Next(kAlice, type, std::move(stateKey), content, authIDs, "bench", "ed25519:1", Key().private_key,
                           kVersion);
  }
  hollowmere::Event NextMessage(int i) {
    return Next("m.room.message", std::nullopt, {{"msgtype", "m.text"}, {"body", fmt::format("message {}", i)}},
                messageAuth);
  }
};

inline api::InputRoomEvent Input(const hollowmere::Event& ev) {
  api::InputRoomEvent in;
  in.Kind = api::KindNew;
  in.Event = ev.Headered(kVersion);
  in.AuthEventIDs = ev.AuthEventIDs();
  return in;
}

// create, creator join, power levels, join rules.
inline std::vector<hollowmere::Event> CreateRoom(Room& r) {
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
    // As the node has it: a room's new events queued together go in as
    // one batch.
    inputer.ProcessNewEvents = proc.ProcessNewEventsFunc();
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

}  // namespace korvalin::bench::rsinput
