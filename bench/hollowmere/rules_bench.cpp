// Costs of the room rules: the authorisation check of one message event,
// and state resolution v2 over 1,000 conflicted state events.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "hollowmere/auth.h"
#include "hollowmere/event.h"
#include "hollowmere/stateres.h"

namespace {

namespace json = boost::json;
using namespace hollowmere;

const RoomVersion kVersion = "6";
const char* kRoom = "!bench:bench.example.org";

Event Make(const std::string& id, const std::string& type, const std::string& sender,
           std::optional<std::string> stateKey, json::object content, std::vector<std::string> auth, int64_t depth,
           uint64_t ts) {
  json::object o{{"room_id", kRoom},
                 {"sender", sender},
                 {"type", type},
                 {"content", std::move(content)},
                 {"depth", depth},
                 {"origin_server_ts", ts},
                 {"origin", "bench.example.org"},
                 {"prev_events", json::array{}},
                 {"hashes", json::object{{"sha256", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU"}}},
                 {"signatures", json::object{}}};
  if (stateKey) o["state_key"] = *stateKey;
  json::array a;
  for (auto& x : auth) a.push_back(json::value(x));
  o["auth_events"] = std::move(a);
  return *NewEventFromTrustedJSONWithEventID(id, json::serialize(o), false, kVersion);
}

std::string User(int i) { return "@user" + std::to_string(i) + ":bench.example.org"; }
const std::string kAlice = "@alice:bench.example.org";
const std::string kBob = "@bob:bench.example.org";

// A room with 250 joined users at level 0 and alice (100) and bob (50).
struct Room {
  std::vector<Event> state;
  Event create, aliceJoin, pl, joinRules, bobJoin;

  Room() {
    create = Make("$create", "m.room.create", kAlice, "", {{"creator", kAlice}}, {}, 1, 1);
    aliceJoin = Make("$ja", "m.room.member", kAlice, kAlice, {{"membership", "join"}}, {"$create"}, 2, 2);
    json::object users{{kAlice, 100}, {kBob, 50}};
    pl = Make("$pl", "m.room.power_levels", kAlice, "",
              {{"users", users},
               {"state_default", 50},
               {"ban", 50},
               {"kick", 50},
               {"events_default", 0},
               {"events", json::object{{"m.room.name", 50}, {"m.room.power_levels", 100}}}},
              {"$create", "$ja"}, 3, 3);
    joinRules =
        Make("$jr", "m.room.join_rules", kAlice, "", {{"join_rule", "public"}}, {"$create", "$ja", "$pl"}, 4, 4);
    bobJoin = Make("$jb", "m.room.member", kBob, kBob, {{"membership", "join"}}, {"$create", "$pl", "$jr"}, 5, 5);
    state = {create, aliceJoin, pl, joinRules, bobJoin};
    for (int i = 0; i < 250; i++) {
      state.push_back(Make("$j" + std::to_string(i), "m.room.member", User(i), User(i), {{"membership", "join"}},
                           {"$create", "$pl", "$jr"}, 6, 100 + i));
    }
  }
};

void BM_AllowedMessage(benchmark::State& st) {
  Room room;
  AuthEvents authEvents = NewAuthEvents(room.state);
  Event msg = Make("$msg", "m.room.message", User(7), std::nullopt, {{"msgtype", "m.text"}, {"body", "hello there"}},
                   {"$create", "$pl", "$j7"}, 7, 1000);
  if (Error err = Allowed(msg, authEvents)) {
    st.SkipWithError(err.Message().c_str());
    return;
  }
  for (auto _ : st) {
    Error err = Allowed(msg, authEvents);
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_AllowedMessage);

// 1,000 conflicted state events over 500 keys: 250 users whom one fork has
// banned while the other has them set a profile (join to join), and 250
// custom state keys written by alice in one fork and bob in the other.
struct Conflict {
  std::vector<Event> conflicted, unconflicted, all;
  Conflict() {
    Room room;
    for (const Event& e : room.state) {
      const std::string& key = *e.StateKey();
      if (e.Type() == "m.room.member" && key.starts_with("@user")) continue;
      unconflicted.push_back(e);
    }
    for (int i = 0; i < 250; i++) {
      std::string n = std::to_string(i);
      conflicted.push_back(Make("$profile" + n, "m.room.member", User(i), User(i),
                                {{"membership", "join"}, {"displayname", "user " + n}},
                                {"$create", "$pl", "$jr", "$j" + n}, 7, 2000 + i));
      conflicted.push_back(Make("$ban" + n, "m.room.member", kAlice, User(i), {{"membership", "ban"}},
                                {"$create", "$pl", "$ja", "$j" + n}, 7, 3000 + i));
    }
    for (int i = 0; i < 250; i++) {
      std::string n = std::to_string(i);
      conflicted.push_back(
          Make("$sa" + n, "m.custom", kAlice, "k" + n, {{"v", i}}, {"$create", "$pl", "$ja"}, 7, 4000 + i));
      conflicted.push_back(
          Make("$sb" + n, "m.custom", kBob, "k" + n, {{"v", -i}}, {"$create", "$pl", "$jb"}, 7, 4000 + i));
    }
    all = room.state;
    all.insert(all.end(), conflicted.begin(), conflicted.end());
  }
};

// Whether a resolved state is the expected one: every ban holds, and bob's
// custom state (applied after alice's: same time, higher event ID).
bool Expected(const std::vector<Event>& out) {
  int bans = 0, bobs = 0;
  for (const Event& e : out) {
    bans += e.EventID().starts_with("$ban");
    bobs += e.EventID().starts_with("$sb");
  }
  return bans == 250 && bobs == 250 && out.size() == 505;
}

void BM_ResolveStateConflictsV2_1000(benchmark::State& st) {
  Conflict c;
  // The members' earlier joins are the auth events not every conflicted
  // event shares.
  std::vector<Event> difference;
  for (const Event& e : c.all) {
    if (e.EventID().starts_with("$j") && e.EventID() != "$ja" && e.EventID() != "$jb" && e.EventID() != "$jr") {
      difference.push_back(e);
    }
  }
  if (!Expected(ResolveStateConflictsV2(c.conflicted, c.unconflicted, c.all, difference))) {
    st.SkipWithError("unexpected resolved state");
    return;
  }
  for (auto _ : st) {
    auto out = ResolveStateConflictsV2(c.conflicted, c.unconflicted, c.all, difference);
    benchmark::DoNotOptimize(out);
  }
  st.counters["conflicted"] = static_cast<double>(c.conflicted.size());
}
BENCHMARK(BM_ResolveStateConflictsV2_1000)->Unit(benchmark::kMillisecond);

// The same through ResolveConflicts, which also splits the state and works
// out the auth difference from the auth chains.
void BM_ResolveConflictsV2_1000(benchmark::State& st) {
  Conflict c;
  std::vector<Event> state = c.unconflicted;
  state.insert(state.end(), c.conflicted.begin(), c.conflicted.end());
  auto check = ResolveConflicts(kVersion, state, c.all);
  if (!check.ok() || !Expected(*check)) {
    st.SkipWithError("unexpected resolved state");
    return;
  }
  for (auto _ : st) {
    auto out = ResolveConflicts(kVersion, state, c.all);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ResolveConflictsV2_1000)->Unit(benchmark::kMillisecond);

}  // namespace
