// Checking a join's answer: the signatures of a 5,000-event send_join
// answer on every core beside one core, and the whole RespSendJoin check.

#include <benchmark/benchmark.h>
#include <sched.h>

#include "hollowmere/federationtypes.h"
#include "hollowmere/testing/federation.h"

namespace hollowmere {
namespace {

// Builds one signed 5,000-event room and its send_join answer, then times three stages of handling
// that answer: verifying event signatures, the whole check, and reading the JSON text. The
// benchmarks share a single fixture, fetched through Answer() before any pinning, so its cost
// stays out of the timed loops. Each benchmark runs twice, with argument 0 on all the cores the
// process may use and with 1 on a single core, and the "cores" counter records which.
constexpr int kEvents = 5000;

// Members initialise in declaration order, and later ones use earlier ones: ring takes keys, and
// room is signed by resident. Keep that order when adding fields.
struct JoinAnswer {
  testing::TestServerKey resident{"resident.example"};
  testing::TestServerKey joiner{"joiner.example"};
  std::shared_ptr<testing::StaticKeyDatabase> keys = std::make_shared<testing::StaticKeyDatabase>();
  std::shared_ptr<KeyRing> ring = testing::NewTestKeyRing(keys);
  testing::TestRoom room = testing::BuildTestRoom(resident, kEvents - 4);
  RespSendJoin answer;
  Event join;
  JoinAnswer() {
    keys->Add(resident);
    keys->Add(joiner);
    // As the joining server reads it off the wire.
    boost::json::array state = EventsJSON(room.Events);
    // The auth chain is left empty, so the answer's events all arrive as state.
    answer = *RespSendJoin::FromJSON(
        boost::json::object{{"state", state}, {"auth_chain", boost::json::array()}, {"origin", resident.Name}}, "6");
    join = testing::BuildTestEvent(joiner, room.RoomID, "@j:joiner.example", "m.room.member", "@j:joiner.example",
                                   boost::json::object{{"membership", "join"}}, room.BaseAuth(),
                                   boost::json::array{room.Events.back().EventID().c_str()}, kEvents + 1);
  }
};

// Built on the first call and kept until exit, so the benchmarks must leave it unchanged for one
// another.
JoinAnswer& Answer() {
  static JoinAnswer a;
  return a;
}

// Runs the body with the calling thread (and the threads it starts) on all
// its cores, or pinned to the first of them.
class Cores {
 public:
  explicit Cores(bool one) {
    sched_getaffinity(0, sizeof all_, &all_);
    if (!one) return;
    cpu_set_t first;
    CPU_ZERO(&first);
    // Takes the lowest-numbered CPU the thread is allowed, which need not be 0: a mask of {2, 3}
    // pins to 2.
    for (int c = 0; c < CPU_SETSIZE; c++) {
      if (CPU_ISSET(c, &all_)) {
        CPU_SET(c, &first);
        break;
      }
    }
    sched_setaffinity(0, sizeof first, &first);
  }
  // Without this restore, a pinned run would leave the thread on one core for the benchmarks after
  // it.
  ~Cores() { sched_setaffinity(0, sizeof all_, &all_); }
  // Reads the mask in force now, so call it once a Cores object exists: it gives 1 when pinned.
  static int Count() {
    cpu_set_t s;
    sched_getaffinity(0, sizeof s, &s);
    return CPU_COUNT(&s);
  }

 private:
  cpu_set_t all_;
};

void BM_VerifySendJoinSignatures(benchmark::State& state) {
  JoinAnswer& a = Answer();
  std::vector<Event> events = a.answer.StateEvents;
  Cores cores(state.range(0) == 1);
  state.counters["cores"] = Cores::Count();
  for (auto _ : state) {
    auto slots = VerifyEventSignatures(korvalin::Context::Background(), events, *a.ring);
    if (!slots.ok() || (*slots)[0]) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(slots);
  }
  state.SetItemsProcessed(state.iterations() * events.size());
}
// Real time is used because the calling thread's CPU time would miss work done on other threads.
BENCHMARK(BM_VerifySendJoinSignatures)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("one_core")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_CheckSendJoin(benchmark::State& state) {
  JoinAnswer& a = Answer();
  Cores cores(state.range(0) == 1);
  state.counters["cores"] = Cores::Count();
  for (auto _ : state) {
    auto checked = a.answer.Check(korvalin::Context::Background(), *a.ring, a.join, nullptr);
    if (!checked.ok()) state.SkipWithError(checked.error().Message().c_str());
    benchmark::DoNotOptimize(checked);
  }
  state.SetItemsProcessed(state.iterations() * a.answer.StateEvents.size());
}
BENCHMARK(BM_CheckSendJoin)->Arg(0)->Arg(1)->ArgName("one_core")->Unit(benchmark::kMillisecond)->UseRealTime();

// Reading the answer off the wire (parse, content hashes, event IDs).
void BM_ReadSendJoin(benchmark::State& state) {
  JoinAnswer& a = Answer();
  // Serialised once outside the loop, so only parsing and FromJSON are timed.
  std::string wire = boost::json::serialize(a.answer.ToJSON());
  Cores cores(state.range(0) == 1);
  state.counters["cores"] = Cores::Count();
  for (auto _ : state) {
    auto v = boost::json::parse(wire);
    auto read = RespSendJoin::FromJSON(v, "6");
    if (!read.ok()) state.SkipWithError(read.error().Message().c_str());
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(state.iterations() * wire.size());
}
BENCHMARK(BM_ReadSendJoin)->Arg(0)->Arg(1)->ArgName("one_core")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace hollowmere
