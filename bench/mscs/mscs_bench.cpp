// A walk of a 1,000-event thread (a root, ten replies, a hundred replies
// to those, 889 below them) through the client route, in-process (no
// sockets on the client side), SQLite stores in a temporary directory:
//   BM_WalkLocal        every event on this server;
//   BM_WalkHalfRemote   half of the tree (five of the ten branches) only on
//                       another server on its own overlay node in the same
//                       process: the walk fetches each of those branches
//                       over the overlay and hands it to the room server.
//                       Each run starts the walking server afresh, outside
//                       the timing.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "hollowmere/testing/federation.h"
#include "internal/log.h"
#include "mscs/testing/assembly.h"
#include "roomserver/api/wrappers.h"
#include "tests/testutil/testutil.h"

namespace korvalin::mscs {
namespace {

namespace json = boost::json;
using testing::ReplyTo;

constexpr int kEvents = 1000;
constexpr int kFanOut = 10;

// Event 0 is the root; the children of k are k*10+1 .. k*10+10.
int ParentOf(int i) { return (i - 1) / kFanOut; }
// The reply to the root that event i (i > 0) is under.
int Branch(int i) {
  while (ParentOf(i) != 0) i = ParentOf(i);
  return i;
}

std::string WalkBody(const std::string& root) {
  return json::serialize(
      json::object{{"event_id", root}, {"max_depth", 3}, {"max_breadth", kFanOut}, {"limit", kEvents}});
}
constexpr const char* kPath = "/_matrix/client/unstable/event_relationships";

// The walk; aborts the run when the answer is not the whole thread.
void Walk(testing::Node& n, const std::string& token, const std::string& body) {
  http::Response res = n.Do("POST", kPath, token, body);
  if (res.status != 200) Log().Fatalf("walk: {} {}", res.status, res.body);
  size_t events = json::parse(res.body).at("events").as_array().size();
  if (events != kEvents) Log().Fatalf("walk: {} events", events);
}

Error Input(testing::Node& n, const std::vector<hollowmere::Event>& events) {
  std::vector<hollowmere::HeaderedEvent> headered;
  for (const auto& e : events) headered.push_back(e.Headered("6"));
  return roomserver::api::SendEvents(Context::Background(), *n.RS, roomserver::api::KindNew, headered, "",
                                     std::nullopt);
}

struct LocalThread {
  LocalThread() {
    SetLogLevel(Level::Warn);
    keys->Add(key);
    testing::NodeOptions o;
    o.Dir = dir.path();
    o.Name = key.Name;
    o.PrivateKey = key.Pair.private_key;
    o.Keys = keys;
    o.Federation = &fed;
    auto started = testing::Node::Start(std::move(o));
    if (!started.ok()) Log().Fatalf("start: {}", started.error().Message());
    node = std::move(*started);
    SetLogLevel(Level::Warn);
    fed.SetRoomserver(node->RS.get());
    const testing::Signer by{key.Name, key.ID, key.Pair.private_key};
    const std::string alice = "@alice:" + key.Name;
    testing::RoomBuilder room("!thread:" + key.Name);
    if (Error err = room.Create(by, alice, {node->RS.get()})) Log().Fatalf("room: {}", err.Message());
    std::vector<std::string> ids;
    for (int i = 0; i < kEvents; ++i) {
      json::value content =
          i == 0 ? json::value(json::object{{"body", "root"}}) : json::value(ReplyTo(ids[ParentOf(i)]));
      auto ev = room.Send(by, alice, "m.room.message", std::nullopt, content, {node->RS.get()});
      if (!ev.ok()) Log().Fatalf("event {}: {}", i, ev.error().Message());
      ids.push_back(ev->EventID());
    }
    body = WalkBody(ids[0]);
    token = node->Tokens->Add(alice);
  }

  korvalin::testing::TempDir dir;
  hollowmere::testing::TestServerKey key{"bench.local"};
  std::shared_ptr<hollowmere::testing::StaticKeyDatabase> keys =
      std::make_shared<hollowmere::testing::StaticKeyDatabase>();
  testing::ScriptedFederation fed;
  std::unique_ptr<testing::Node> node;
  std::string body, token;
};

void BM_WalkLocal(benchmark::State& state) {
  // Built once; its directory goes at exit.
  static LocalThread t;
  for (auto _ : state) Walk(*t.node, t.token, t.body);
  state.counters["events"] = kEvents;
}
BENCHMARK(BM_WalkLocal)->Unit(benchmark::kMillisecond)->UseRealTime();

// A holds the root, the ten replies and the five odd branches; B (started
// afresh for each run, with the same overlay key) the root, the replies,
// claiming their children, and the five even branches.
struct HalfRemote {
  HalfRemote() {
    SetLogLevel(Level::Warn);
    a = StartNode(dirA, "", "");
    b = StartNode(dirB, a->LinkAddress(), "0");
    const testing::Signer byA = a->Key(), byB = b->Key();
    alice = "@alice:" + a->Name();
    bob = "@bob:" + b->Name();

    testing::RoomBuilder room("!thread:" + a->Name());
    auto shared = [&](const testing::Signer& by, const std::string& sender, const std::string& type,
                      std::optional<std::string> key, json::value content) {
      auto ev = room.Make(by, sender, type, std::move(key), content);
      if (!ev.ok()) Log().Fatalf("make: {}", ev.error().Message());
      (void)room.Submit(*ev, {});
      forA.push_back(*ev);
      forB.push_back(*ev);
      return *ev;
    };
    const std::string creator = alice;
    shared(byA, creator, "m.room.create", "", json::object{{"creator", creator}, {"room_version", "6"}});
    shared(byA, creator, "m.room.member", creator, json::object{{"membership", "join"}});
    shared(byA, creator, "m.room.power_levels", "", json::object{{"users", json::object{{creator, 100}}}});
    shared(byA, creator, "m.room.join_rules", "", json::object{{"join_rule", "public"}});
    shared(byB, bob, "m.room.member", bob, json::object{{"membership", "join"}});

    std::vector<std::string> ids;
    ids.push_back(shared(byA, alice, "m.room.message", std::nullopt, json::object{{"body", "root"}}).EventID());
    for (int i = 1; i <= kFanOut; ++i) {
      hollowmere::Event ev = shared(byA, alice, "m.room.message", std::nullopt, ReplyTo(ids[0]));
      ids.push_back(ev.EventID());
      if (i % 2 == 1) {
        // B learnt of this reply with the count of its children.
        auto copy = hollowmere::NewEventFromTrustedJSON(ev.JSON(), false, "6");
        auto claimed = copy->SetUnsigned(json::object{{"children", json::object{{"m.reference", kFanOut}}}});
        forB.back() = *claimed;
      }
    }
    testing::RoomBuilder onA = room, onB = room;
    for (int i = kFanOut + 1; i < kEvents; ++i) {
      const bool remote = Branch(i) % 2 == 1;
      testing::RoomBuilder& r = remote ? onA : onB;
      auto ev =
          r.Make(remote ? byA : byB, remote ? alice : bob, "m.room.message", std::nullopt, ReplyTo(ids[ParentOf(i)]));
      if (!ev.ok()) Log().Fatalf("make: {}", ev.error().Message());
      (void)r.Submit(*ev, {});
      (remote ? forA : forB).push_back(*ev);
      ids.push_back(ev->EventID());
    }
    if (Error err = Input(*a, forA)) Log().Fatalf("input on A: {}", err.Message());
    body = WalkBody(ids[0]);
  }

  static std::unique_ptr<testing::Node> StartNode(korvalin::testing::TempDir& dir, const std::string& peer,
                                                  const std::string& run) {
    testing::NodeOptions o;
    o.Dir = dir.path();
    o.Overlay = true;
    o.Peer = peer;
    if (!run.empty()) {
      o.RoomServerDSN = "file:" + dir.File("roomserver-" + run + ".db");
      o.MSCsDSN = "file:" + dir.File("mscs-" + run + ".db");
    }
    auto n = testing::Node::Start(std::move(o));
    if (!n.ok()) Log().Fatalf("start: {}", n.error().Message());
    // The process base sets the level from its configuration.
    SetLogLevel(Level::Warn);
    return std::move(*n);
  }

  // A fresh B holding its share, linked to A.
  void RestartB() {
    b.reset();
    b = StartNode(dirB, a->LinkAddress(), std::to_string(++runs));
    if (Error err = Input(*b, forB)) Log().Fatalf("input on B: {}", err.Message());
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    if (!b->Overlay->WaitForPeer(ctx, a->Name()) || !a->Overlay->WaitForPeer(ctx, b->Name())) {
      Log().Fatal("the nodes did not link");
    }
    cancel();
    token = b->Tokens->Add(bob);
  }

  korvalin::testing::TempDir dirA, dirB;
  std::unique_ptr<testing::Node> a, b;
  std::string alice, bob, body, token;
  std::vector<hollowmere::Event> forA, forB;
  int runs = 0;
};

void BM_WalkHalfRemote(benchmark::State& state) {
  static HalfRemote t;
  for (auto _ : state) {
    state.PauseTiming();
    t.RestartB();
    state.ResumeTiming();
    Walk(*t.b, t.token, t.body);
  }
  state.counters["events"] = kEvents;
}
BENCHMARK(BM_WalkHalfRemote)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace korvalin::mscs
