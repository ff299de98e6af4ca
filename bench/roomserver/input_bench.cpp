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
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/roomserver/pipeline.h"
#include "bench/roomserver/raw_inserts.h"
#include "bench/roomserver/sqlite_hooks.h"
#include "roomserver/storage/shared/shared.h"

namespace {

using namespace korvalin;
using namespace korvalin::bench::rsinput;

// Messages per run, whatever the number of rooms.
constexpr int kEvents = 1000;
// Callers in the 100-room case.
constexpr int kSubmitters = 10;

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
    auto latest = info.ok() ? env.db->LatestEventIDs(kCtx, info->RoomNID)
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

// Input over the raw inserts of the same rows (raw_inserts.h), both in one
// run, each on a fresh database in the same folder with the same SQLite
// synchronous mode: kEvents chained messages in one room, one per request.
// A checkpoint's disk syncs land on a few events at random, so the run
// takes kRounds rounds of (raw, input) and compares their summed times:
// ratio = raw time / input time. Each round also times the raw rows
// followed by the output's row in the message log, in the log's own
// transaction (ratio_with_log_row). Arg: normal (0: FULL, 1: NORMAL).
constexpr int kRounds = 5;

void BM_InputOverRawInserts(benchmark::State& state) {
  const auto mode =
      state.range(0) != 0 ? bench::SQLiteHooks::Synchronous::Normal : bench::SQLiteHooks::Synchronous::Full;
  bench::SQLiteHooks hooks(mode);
  Room room;
  room.id = "!room:bench";
  const std::vector<hollowmere::Event> created = CreateRoom(room);
  std::vector<hollowmere::Event> messages;
  for (int i = 0; i < kEvents; ++i) messages.push_back(room.NextMessage(i));
  // What the input publishes for each message, near enough in size.
  std::vector<std::string> outputs;
  for (int i = 0; i < kEvents; ++i) {
    api::OutputEvent out;
    out.Type = api::OutputTypeNewRoomEvent;
    api::OutputNewRoomEvent nre;
    nre.Event = messages[i].Headered(kVersion);
    nre.LatestEventIDs = {messages[i].EventID()};
    nre.LastSentEventID = i == 0 ? created.back().EventID() : messages[i - 1].EventID();
    out.NewRoomEvent = std::move(nre);
    outputs.push_back(out.ToJSONText());
  }
  using Clock = std::chrono::steady_clock;
  auto micros = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count() / kEvents; };

  // CPU time of the whole process (every thread), in microseconds.
  auto cpu = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    return us(u.ru_utime) + us(u.ru_stime);
  };
  // One side of a round, per event.
  struct Round {
    double us = 0;
    double cpuUs = 0;
    double commits = 0;
  };
  struct Start {
    Clock::time_point at;
    double cpuUs;
    int64_t commits;
  };
  auto begin = [&] { return Start{Clock::now(), cpu(), bench::SQLiteHooks::Commits()}; };
  auto measured = [&](const Start& s) {
    return Round{micros(Clock::now() - s.at), (cpu() - s.cpuUs) / kEvents,
                 static_cast<double>(bench::SQLiteHooks::Commits() - s.commits) / kEvents};
  };
  auto raw = [&](bool logRow) -> Result<Round> {
    Env env(false);
    if (!env.error.empty()) return NewError(env.error);
    KV_ASSIGN_OR_RETURN(auto inserts, bench::RawInserts::Prepare(dynamic_cast<storage::shared::Database&>(*env.db)));
    const Start start = begin();
    for (int i = 0; i < kEvents; ++i) {
      KV_TRY(inserts->Insert(messages[i]));
      if (!logRow) continue;
      tolvane::Message m;
      m.Offset = i;
      m.Key = room.id;
      m.Value = outputs[i];
      m.Timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
      KV_TRY(env.log->StoreMessages(kCtx, "KorvalinOutputRoomEvent", {m}));
    }
    return measured(start);
  };
  auto input = [&]() -> Result<Round> {
    Env env(false);
    if (!env.error.empty()) return NewError(env.error);
    auto pipeline = std::make_unique<Pipeline>(env);
    api::InputRoomEventsRequest create;
    for (const auto& ev : created) create.InputRoomEvents.push_back(Input(ev));
    if (Error e = pipeline->Submit(create)) return Errorf("create room: {}", e);
    const Start start = begin();
    for (const auto& ev : messages) {
      api::InputRoomEventsRequest req;
      req.InputRoomEvents.push_back(Input(ev));
      KV_TRY(pipeline->Submit(req));
    }
    const Round round = measured(start);
    auto info = env.db->RoomInfo(kCtx, room.id);
    auto latest = info.ok() ? env.db->LatestEventIDs(kCtx, info->RoomNID)
                            : Result<storage::LatestEventIDsResult>(NewError("no room"));
    if (!latest.ok() || latest->References.size() != 1 || latest->References[0].EventID != room.front.EventID()) {
      return NewError("wrong forward extremity");
    }
    pipeline->WaitStopped({room}, false);
    return round;
  };

  double rawUs = 0, rawLogUs = 0, inputUs = 0, rawCommits = 0, inputCommits = 0, rawCPU = 0, inputCPU = 0;
  double lowest = 0, highest = 0;
  for (auto _ : state) {
    rawUs = rawLogUs = inputUs = rawCPU = inputCPU = 0;
    for (int r = 0; r < kRounds; ++r) {
      auto rawRound = raw(false);
      if (!rawRound.ok()) return state.SkipWithError(rawRound.error().Message().c_str());
      auto rawLogRound = raw(true);
      if (!rawLogRound.ok()) return state.SkipWithError(rawLogRound.error().Message().c_str());
      rawLogUs += rawLogRound->us / kRounds;
      auto inputRound = input();
      if (!inputRound.ok()) return state.SkipWithError(inputRound.error().Message().c_str());
      const double roundRatio = rawRound->us / inputRound->us;
      lowest = r == 0 ? roundRatio : std::min(lowest, roundRatio);
      highest = r == 0 ? roundRatio : std::max(highest, roundRatio);
      rawUs += rawRound->us / kRounds;
      inputUs += inputRound->us / kRounds;
      rawCPU += rawRound->cpuUs / kRounds;
      inputCPU += inputRound->cpuUs / kRounds;
      rawCommits = rawRound->commits;
      inputCommits = inputRound->commits;
    }
    state.SetIterationTime(inputUs * kEvents * kRounds / 1e6);
  }
  state.SetLabel(bench::SQLiteHooks::Name(mode));
  state.counters["raw_us_per_event"] = rawUs;
  state.counters["input_us_per_event"] = inputUs;
  state.counters["ratio"] = rawUs / inputUs;
  state.counters["raw_with_log_row_us_per_event"] = rawLogUs;
  state.counters["raw_cpu_us_per_event"] = rawCPU;
  state.counters["input_cpu_us_per_event"] = inputCPU;
  state.counters["ratio_with_log_row"] = rawLogUs / inputUs;
  state.counters["round_ratio_min"] = lowest;
  state.counters["round_ratio_max"] = highest;
  state.counters["raw_commits_per_event"] = rawCommits;
  state.counters["input_commits_per_event"] = inputCommits;
}

BENCHMARK(BM_InputOverRawInserts)
    ->ArgName("normal")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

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
