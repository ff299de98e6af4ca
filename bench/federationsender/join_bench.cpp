// Joining a big room through another server, as the joining server B does
// it: make_join, send_join, the check of the answer, and the hand-over of
// the room's state to B's real room server, which stores it. The resident
// server A is a loopback HTTP server that checks X-Matrix and answers from
// a room built before the timing: A's create, power levels and join rules,
// then the joins of `members` users of a third server C. Run one case per
// process for its peak RSS (the "peak_rss_mb" counter is the process's).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/roomserver/benchdb.h"
#include "federationsender/federationsender.h"
#include "federationsender/testing/fakeremote.h"
#include "roomserver/roomserver.h"
#include "setup/base.h"

namespace korvalin::federationsender {
namespace {

namespace json = boost::json;
using hollowmere::Event;
using hollowmere::testing::BuildTestEvent;
using hollowmere::testing::TestServerKey;

struct BigRoom {
  std::string RoomID;
  std::vector<Event> Events;
  json::array Auth;  // create, power levels, join rules
};

BigRoom MakeRoom(const TestServerKey& a, const TestServerKey& c, int members) {
  BigRoom r;
  r.RoomID = "!big:" + a.Name;
  const std::string creator = "@creator:" + a.Name;
  auto last = [&] { return json::array{json::string(r.Events.back().EventID())}; };
  auto depth = [&] { return static_cast<int64_t>(r.Events.size() + 1); };
  Event create = BuildTestEvent(a, r.RoomID, creator, "m.room.create", "",
                                json::object{{"creator", creator}, {"room_version", "6"}}, {}, {}, 1);
  r.Events.push_back(create);
  Event join = BuildTestEvent(a, r.RoomID, creator, "m.room.member", creator, json::object{{"membership", "join"}},
                              json::array{json::string(create.EventID())}, last(), depth());
  r.Events.push_back(join);
  Event pl = BuildTestEvent(a, r.RoomID, creator, "m.room.power_levels", "",
                            json::object{{"users", json::object{{creator, 100}}}},
                            json::array{json::string(create.EventID()), json::string(join.EventID())}, last(), depth());
  r.Events.push_back(pl);
  Event jr = BuildTestEvent(
      a, r.RoomID, creator, "m.room.join_rules", "", json::object{{"join_rule", "public"}},
      json::array{json::string(create.EventID()), json::string(join.EventID()), json::string(pl.EventID())}, last(),
      depth());
  r.Events.push_back(jr);
  r.Auth = json::array{json::string(create.EventID()), json::string(pl.EventID()), json::string(jr.EventID())};
  for (int i = 0; i < members; i++) {
    const std::string user = "@m" + std::to_string(i) + ":" + c.Name;
    r.Events.push_back(BuildTestEvent(c, r.RoomID, user, "m.room.member", user, json::object{{"membership", "join"}},
                                      r.Auth, last(), depth()));
  }
  return r;
}

// A's send_join answer: the room's state (every event: each is the latest
// of its state key) and its auth chain (the create event, the creator's
// join, the power levels and the join rules).
std::string SendJoinAnswer(const BigRoom& room) {
  auto list = [](auto begin, auto end) {
    std::string out = "[";
    for (auto it = begin; it != end; ++it) out += (it == begin ? "" : ",") + it->JSON();
    return out + "]";
  };
  return R"({"origin":"a.example","state":)" + list(room.Events.begin(), room.Events.end()) + R"(,"auth_chain":)" +
         list(room.Events.begin(), room.Events.begin() + 4) + "}";
}

double PeakRSSMB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// range(0): 1 for PostgreSQL; range(1): the room's members on C.
void BM_JoinBigRoom(benchmark::State& state) {
  const bool pg = state.range(0) == 1;
  const int members = static_cast<int>(state.range(1));
  // The message log is one per process, and so is the peak RSS.
  static bool ran = false;
  if (ran) {
    state.SkipWithError("one case per process: choose it with --benchmark_filter");
    return;
  }
  ran = true;
  // The components below keep tasks that outlive this function; they and
  // their databases are left for the process's exit.
  bench::BenchDatabase& bdb = *new bench::BenchDatabase(pg, "fsjoin");
  if (!bdb.error.empty()) {
    state.SkipWithError(bdb.error.c_str());
    return;
  }
  testing::FakeNetwork net("b.example");
  testing::FakeRemote& a = net.Add("a.example");
  TestServerKey c{"c.example"};
  net.Keys->Add(c);
  net.KeyRing->Parallelism = 0;  // B checks the answer on every core

  const BigRoom room = MakeRoom(a.Key, c, members);
  const std::string answer = SendJoinAnswer(room);
  const std::string tmpl =
      json::serialize(json::object{{"room_version", "6"},
                                   {"event",
                                    {{"type", "m.room.member"},
                                     {"room_id", room.RoomID},
                                     {"sender", "@bob:b.example"},
                                     {"state_key", "@bob:b.example"},
                                     {"content", {{"membership", "join"}}},
                                     {"auth_events", room.Auth},
                                     {"prev_events", json::array{json::string(room.Events.back().EventID())}},
                                     {"depth", static_cast<int64_t>(room.Events.size() + 1)}}}});
  a.Route("GET", "/_matrix/federation/v1/make_join/", [&](const http::Request&, const hollowmere::FederationRequest&) {
    return testing::FakeRemote::Answer(200, tmpl);
  });
  a.Route("PUT", "/_matrix/federation/v2/send_join/", [&](const http::Request&, const hollowmere::FederationRequest&) {
    return testing::FakeRemote::Answer(200, answer);
  });

  config::Korvalin cfg = config::Defaults();
  cfg.Global.ServerName = net.Me.Name;
  cfg.Global.KeyID = net.Me.ID;
  cfg.Global.PrivateKey = net.Me.Pair.private_key;
  cfg.Global.Kafka.Database.ConnectionString = config::DataSource(bdb.DSN("tolvane"));
  cfg.RoomServer.Database.ConnectionString = config::DataSource(bdb.DSN("roomserver"));
  cfg.FederationSender.Database.ConnectionString = config::DataSource(bdb.DSN("federationsender"));
  auto base = setup::TryNewBaseKorvalin(std::move(cfg), "Monolith");
  if (!base.ok()) {
    state.SkipWithError(base.error().Message().c_str());
    return;
  }
  auto rsAPI = roomserver::NewInternalAPI(**base, net.KeyRing.get());
  auto fsAPI = NewInternalAPI(**base, net.Client(), *rsAPI, *net.KeyRing, true);
  rsAPI->SetFederationSenderAPI(fsAPI.get());

  // Before B does anything: the room and the answer A holds, and the
  // components started.
  state.counters["setup_peak_rss_mb"] = PeakRSSMB();
  for (auto _ : state) {
    api::PerformJoinRequest req;
    req.RoomID = room.RoomID;
    req.UserID = "@bob:b.example";
    req.ServerNames = {"a.example"};
    api::PerformJoinResponse res;
    fsAPI->PerformJoin(Context::Background(), req, res);
    if (res.LastError) state.SkipWithError(res.LastError->Message.c_str());
  }
  state.counters["peak_rss_mb"] = PeakRSSMB();
  state.counters["state_events"] = static_cast<double>(room.Events.size());
  (*base)->ProcessContext.ShutdownKorvalin();
  (*base)->ProcessContext.WaitForComponentsToFinish();
  (void)fsAPI.release();
  (void)rsAPI.release();
  (void)base->release();
}
// The part of the join that is the answer's: reading it as B reads it off
// the wire, and checking it (no room server).
void BM_CheckBigRoomAnswer(benchmark::State& state) {
  const int members = static_cast<int>(state.range(0));
  testing::FakeNetwork net("b.example");
  testing::FakeRemote& a = net.Add("a.example");
  TestServerKey c{"c.example"};
  net.Keys->Add(c);
  net.KeyRing->Parallelism = 0;
  const BigRoom room = MakeRoom(a.Key, c, members);
  const std::string answer = SendJoinAnswer(room);
  hollowmere::EventBuilder b;
  b.Type = "m.room.member";
  b.RoomID = room.RoomID;
  b.Sender = b.StateKey.emplace("@bob:b.example");
  b.AuthEvents = room.Auth;
  b.PrevEvents = json::array{json::string(room.Events.back().EventID())};
  b.Depth = static_cast<int64_t>(room.Events.size() + 1);
  (void)b.SetContent(json::object{{"membership", "join"}});
  auto join = b.Build(std::chrono::system_clock::now(), net.Me.Name, net.Me.ID, net.Me.Pair.private_key, "6");
  if (!join.ok()) {
    state.SkipWithError(join.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto parsed = hollowmere::RespSendJoin::FromJSON(json::parse(answer), "6");
    if (!parsed.ok()) state.SkipWithError(parsed.error().Message().c_str());
    auto checked = parsed->Check(Context::Background(), *net.KeyRing, *join, nullptr);
    if (!checked.ok()) state.SkipWithError(checked.error().Message().c_str());
  }
  state.counters["peak_rss_mb"] = PeakRSSMB();
}
BENCHMARK(BM_CheckBigRoomAnswer)
    ->ArgNames({"members"})
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

BENCHMARK(BM_JoinBigRoom)
    ->ArgNames({"pg", "members"})
    ->Args({0, 1000})
    ->Args({0, 10000})
    ->Args({1, 1000})
    ->Args({1, 10000})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
}  // namespace korvalin::federationsender
