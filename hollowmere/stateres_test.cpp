#include "hollowmere/stateres.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "hollowmere/auth_fixture_test.h"
#include "internal/crypto.h"

namespace hollowmere {
namespace {

using testing::EventFields;
using testing::IDs;
using testing::MakeEvent;

// A room's events by short name, made for one room version. IDs are
// "$<name>:a" so that they suit every event format.
class Graph {
 public:
  explicit Graph(RoomVersion v) : v_(std::move(v)) {}

  Event Add(const std::string& name, const std::string& type, const std::string& sender, std::optional<std::string> key,
            const std::string& content, const std::vector<std::string>& auth, const std::vector<std::string>& prev,
            int64_t depth, uint64_t ts) {
    EventFields s;
    s.id = ID(name);
    s.type = type;
    s.sender = sender;
    s.state_key = std::move(key);
    s.content = content;
    for (const auto& a : auth) s.auth.push_back(ID(a));
    for (const auto& p : prev) s.prev.push_back(ID(p));
    s.depth = depth;
    s.ts = ts;
    Event e = MakeEvent(v_, s);
    events_[name] = e;
    return e;
  }

  static std::string ID(const std::string& name) { return "$" + name + ":a"; }
  const Event& operator[](const std::string& name) const { return events_.at(name); }
  std::vector<Event> List(const std::vector<std::string>& names) const {
    std::vector<Event> out;
    for (const auto& n : names) out.push_back(events_.at(n));
    return out;
  }
  std::vector<std::string> Sorted(const std::vector<std::string>& names) const {
    std::vector<std::string> ids;
    for (const auto& n : names) ids.push_back(ID(n));
    std::sort(ids.begin(), ids.end());
    return ids;
  }

 private:
  RoomVersion v_;
  std::map<std::string, Event> events_;
};

std::vector<std::string> SortedIDs(const std::vector<Event>& events) {
  auto ids = IDs(events);
  std::sort(ids.begin(), ids.end());
  return ids;
}

const char* kP1 = R"({"users":{"@alice:a":100,"@bob:a":50},"state_default":50})";
const char* kP2 = R"({"users":{"@alice:a":100,"@bob:a":0},"state_default":50})";

// The classic fork: alice demotes bob while bob sets a topic.
Graph WorkedExample(const RoomVersion& v) {
  Graph g(v);
  g.Add("C", "m.room.create", "@alice:a", "", R"({"creator":"@alice:a"})", {}, {}, 1, 100);
  g.Add("JA", "m.room.member", "@alice:a", "@alice:a", R"({"membership":"join"})", {"C"}, {"C"}, 2, 200);
  g.Add("P1", "m.room.power_levels", "@alice:a", "", kP1, {"C", "JA"}, {"JA"}, 3, 300);
  g.Add("JR", "m.room.join_rules", "@alice:a", "", R"({"join_rule":"public"})", {"C", "JA", "P1"}, {"P1"}, 4, 400);
  g.Add("JB", "m.room.member", "@bob:a", "@bob:a", R"({"membership":"join"})", {"C", "P1", "JR"}, {"JR"}, 5, 900);
  g.Add("P2", "m.room.power_levels", "@alice:a", "", kP2, {"C", "JA", "P1"}, {"JB"}, 6, 1000);
  g.Add("T", "m.room.topic", "@bob:a", "", R"({"topic":"bob's"})", {"C", "P1", "JB"}, {"JB"}, 6, 1001);
  return g;
}

TEST(StateResV2Test, WorkedExample) {
  for (const char* v : {"2", "6", "7"}) {
    SCOPED_TRACE(v);
    Graph g = WorkedExample(v);
    auto out = ResolveStateConflictsV2(g.List({"P1", "P2", "T"}), g.List({"C", "JA", "JR", "JB"}),
                                       g.List({"C", "JA", "P1", "JR", "JB"}), g.List({"JB"}));
    // The demotion wins and bob's concurrent topic is dropped.
    EXPECT_EQ(SortedIDs(out), g.Sorted({"C", "JA", "P2", "JR", "JB"}));
  }
}

TEST(StateResV1Test, WorkedExample) {
  Graph g = WorkedExample("1");
  // Only the power levels conflict in v1; the topic is plain state.
  auto chosen = ResolveStateConflicts(g.List({"P1", "P2"}), g.List({"C", "JA", "JR", "JB", "T"}));
  EXPECT_EQ(IDs(chosen), std::vector<std::string>{Graph::ID("P2")});

  auto all = ResolveConflicts("1", g.List({"C", "JA", "P2", "JR", "JB", "C", "JA", "P1", "JR", "JB", "T"}), {});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(SortedIDs(*all), g.Sorted({"C", "JA", "P2", "JR", "JB", "T"}));
}

// A room where alice (100), bob (50) and carol (0) are joined under P0.
Graph BaseRoom(const RoomVersion& v) {
  Graph g(v);
  g.Add("C", "m.room.create", "@alice:a", "", R"({"creator":"@alice:a"})", {}, {}, 1, 100);
  g.Add("JA", "m.room.member", "@alice:a", "@alice:a", R"({"membership":"join"})", {"C"}, {"C"}, 2, 200);
  g.Add("P0", "m.room.power_levels", "@alice:a", "",
        R"({"users":{"@alice:a":100,"@bob:a":50},"state_default":50,"kick":50,"ban":50,"redact":50})", {"C", "JA"},
        {"JA"}, 3, 300);
  g.Add("JR", "m.room.join_rules", "@alice:a", "", R"({"join_rule":"public"})", {"C", "JA", "P0"}, {"P0"}, 4, 400);
  g.Add("JB", "m.room.member", "@bob:a", "@bob:a", R"({"membership":"join"})", {"C", "P0", "JR"}, {"JR"}, 5, 500);
  g.Add("JC", "m.room.member", "@carol:a", "@carol:a", R"({"membership":"join"})", {"C", "P0", "JR"}, {"JB"}, 6, 600);
  return g;
}

const std::vector<std::string> kBase = {"C", "JA", "P0", "JR", "JB", "JC"};

std::vector<std::string> Plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(StateResV2Test, ConflictingPowerLevelsOrderedBySenderPower) {
  // Alice lowers the kick level; bob, concurrently and earlier, lowers the
  // redact level. Alice's event is ordered first for her higher power, so
  // bob's is checked on top of it and applies too: bob's wins. By time
  // alone alice's would have come last and won.
  for (const char* v : {"2", "6"}) {
    SCOPED_TRACE(v);
    Graph g = BaseRoom(v);
    g.Add("PA", "m.room.power_levels", "@alice:a", "",
          R"({"users":{"@alice:a":100,"@bob:a":50},"state_default":50,"kick":40,"ban":50,"redact":50})",
          {"C", "JA", "P0"}, {"JC"}, 7, 2000);
    g.Add("PB", "m.room.power_levels", "@bob:a", "",
          R"({"users":{"@alice:a":100,"@bob:a":50},"state_default":50,"kick":50,"ban":50,"redact":40})",
          {"C", "JB", "P0"}, {"JC"}, 7, 1000);
    // One fork holds PA, the other PB, over the same other state.
    auto out = ResolveConflicts(v, g.List({"C", "JA", "PA", "PB", "JR", "JB", "JC"}), g.List(kBase));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(SortedIDs(*out), g.Sorted({"C", "JA", "PB", "JR", "JB", "JC"}));
  }
}

TEST(StateResV2Test, BanBeatsConcurrentStateOfTheBanned) {
  for (const char* v : {"2", "6"}) {
    SCOPED_TRACE(v);
    Graph g = BaseRoom(v);
    g.Add("T0", "m.room.topic", "@alice:a", "", R"({"topic":"alice's"})", {"C", "JA", "P0"}, {"JC"}, 7, 700);
    g.Add("BAN", "m.room.member", "@alice:a", "@bob:a", R"({"membership":"ban"})", {"C", "JA", "P0", "JB"}, {"T0"}, 8,
          800);
    g.Add("T2", "m.room.topic", "@bob:a", "", R"({"topic":"bob's"})", {"C", "JB", "P0"}, {"JC"}, 7, 900);
    // One fork: topic T0 then the ban; the other: bob's topic.
    auto out = ResolveConflicts(v, g.List(Plus(kBase, {"T0", "BAN", "T2"})), g.List(kBase));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(SortedIDs(*out), g.Sorted({"C", "JA", "P0", "JR", "BAN", "JC", "T0"}));
  }
  // Version 1 gets there by depth: the ban is deeper than the join, and
  // bob's topic is refused once he is banned.
  Graph g = BaseRoom("1");
  g.Add("T0", "m.room.topic", "@alice:a", "", R"({"topic":"alice's"})", {"C", "JA", "P0"}, {"JC"}, 7, 700);
  g.Add("BAN", "m.room.member", "@alice:a", "@bob:a", R"({"membership":"ban"})", {"C", "JA", "P0", "JB"}, {"T0"}, 8,
        800);
  g.Add("T2", "m.room.topic", "@bob:a", "", R"({"topic":"bob's"})", {"C", "JB", "P0"}, {"JC"}, 9, 900);
  auto out = ResolveConflicts("1", g.List(Plus(kBase, {"T0", "BAN", "T2"})), g.List(kBase));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(SortedIDs(*out), g.Sorted({"C", "JA", "P0", "JR", "BAN", "JC", "T0"}));
}

TEST(StateResV2Test, JoinRuleChangeBeatsConcurrentJoin) {
  // Alice makes the room invite-only while dave joins under the public rule.
  Graph g = BaseRoom("6");
  g.Add("JR2", "m.room.join_rules", "@alice:a", "", R"({"join_rule":"invite"})", {"C", "JA", "P0"}, {"JC"}, 7, 700);
  g.Add("JD", "m.room.member", "@dave:a", "@dave:a", R"({"membership":"join"})", {"C", "P0", "JR"}, {"JC"}, 7, 650);
  auto out =
      ResolveStateConflictsV2(g.List({"JR", "JR2", "JD"}), g.List({"C", "JA", "P0", "JB", "JC"}), g.List(kBase), {});
  EXPECT_EQ(SortedIDs(out), g.Sorted({"C", "JA", "P0", "JR2", "JB", "JC"}));

  // Version 1 keeps the join: it is not a conflict there.
  Graph g1 = BaseRoom("1");
  g1.Add("JR2", "m.room.join_rules", "@alice:a", "", R"({"join_rule":"invite"})", {"C", "JA", "P0"}, {"JC"}, 7, 700);
  g1.Add("JD", "m.room.member", "@dave:a", "@dave:a", R"({"membership":"join"})", {"C", "P0", "JR"}, {"JC"}, 7, 650);
  auto v1 = ResolveConflicts("1", g1.List(Plus(kBase, {"JR2", "JD"})), {});
  ASSERT_TRUE(v1.ok());
  EXPECT_EQ(SortedIDs(*v1), g1.Sorted({"C", "JA", "P0", "JR2", "JB", "JC", "JD"}));
}

TEST(StateResV2Test, MainlineOrderingTieBreaks) {
  // Two topics by alice under the same power levels: the earlier timestamp
  // is applied first and the later one wins; with equal timestamps the
  // lower event ID goes first.
  struct Row {
    uint64_t tsX, tsY;
    std::string winner;
  };
  for (const Row& r : {Row{700, 800, "TY"}, Row{800, 700, "TX"}, Row{700, 700, "TY"}}) {
    Graph g = BaseRoom("6");
    g.Add("TX", "m.room.topic", "@alice:a", "", R"({"topic":"x"})", {"C", "JA", "P0"}, {"JC"}, 7, r.tsX);
    g.Add("TY", "m.room.topic", "@alice:a", "", R"({"topic":"y"})", {"C", "JA", "P0"}, {"JC"}, 7, r.tsY);
    auto out = ResolveConflicts("6", g.List(Plus(kBase, {"TX", "TY"})), g.List(kBase));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(SortedIDs(*out), g.Sorted(Plus(kBase, {r.winner}))) << r.tsX << " " << r.tsY;
  }
  // An event whose power-levels chain does not meet the mainline comes
  // before those that do, whatever its timestamp.
  Graph g = BaseRoom("6");
  g.Add("P1", "m.room.power_levels", "@alice:a", "",
        R"({"users":{"@alice:a":100,"@bob:a":50},"state_default":50,"kick":50,"ban":50,"redact":50,"invite":0})",
        {"C", "JA", "P0"}, {"JC"}, 7, 700);
  g.Add("TX", "m.room.topic", "@alice:a", "", R"({"topic":"x"})", {"C", "JA", "P1"}, {"P1"}, 8, 800);
  g.Add("TY", "m.room.topic", "@alice:a", "", R"({"topic":"y"})", {"C", "JA"}, {"JC"}, 7, 5000);
  auto out = ResolveStateConflictsV2(g.List({"TX", "TY"}), g.List({"C", "JA", "P1", "JR", "JB", "JC"}),
                                     g.List(Plus(kBase, {"P1"})), {});
  // TY (no power levels in its auth events: position infinity) first, so TX
  // is applied last and wins despite its earlier timestamp.
  EXPECT_EQ(SortedIDs(out), g.Sorted({"C", "JA", "P1", "JR", "JB", "JC", "TX"}));
}

TEST(StateResV2Test, ReverseTopologicalOrdering) {
  Graph g = BaseRoom("6");
  // A small DAG by prev events: B and A both follow JC, D follows both.
  g.Add("B", "m.room.message", "@bob:a", std::nullopt, "{}", {"C", "JB", "P0"}, {"JC"}, 7, 700);
  g.Add("A", "m.room.message", "@bob:a", std::nullopt, "{}", {"C", "JB", "P0"}, {"JC"}, 7, 700);
  g.Add("E", "m.room.message", "@bob:a", std::nullopt, "{}", {"C", "JB", "P0"}, {"JC"}, 7, 650);
  g.Add("D", "m.room.message", "@bob:a", std::nullopt, "{}", {"C", "JB", "P0"}, {"A", "B", "E"}, 8, 100);

  stateResolverV2 plain;
  auto byPrev = plain.reverseTopologicalOrdering(g.List({"D", "B", "JC", "A", "E"}), TopologicalOrderByPrevEvents);
  // No power levels known: timestamp, then event ID.
  EXPECT_EQ(IDs(byPrev), (std::vector<std::string>{"$JC:a", "$E:a", "$A:a", "$B:a", "$D:a"}));

  // By auth events with the auth events known: higher sender power first.
  g.Add("TA", "m.room.topic", "@alice:a", "", "{}", {"C", "JA", "P0"}, {"JC"}, 7, 5000);
  stateResolverV2 known(g.List(Plus(kBase, {"A", "B", "D", "E", "TA"})));
  auto byAuth = known.reverseTopologicalOrdering(g.List({"JC", "JB", "TA", "P0", "JR"}), TopologicalOrderByAuthEvents);
  // P0 comes before the events citing it; JR before those citing it. Among
  // the free ones the sender's power decides before the timestamp: alice's
  // late topic (100) before bob's join (50) before carol's (0).
  EXPECT_EQ(IDs(byAuth), (std::vector<std::string>{"$P0:a", "$JR:a", "$TA:a", "$JB:a", "$JC:a"}));
  EXPECT_EQ(known.SenderPower(g["JB"]), 50);
  EXPECT_EQ(known.SenderPower(g["JA"]), 100);  // no power levels: alice is the creator

  EXPECT_DEATH(plain.reverseTopologicalOrdering(g.List({"A"}), static_cast<TopologicalOrder>(3)),
               "hollowmere.reverseTopologicalOrdering unknown Ordering 3");
}

TEST(StateResV2Test, ReverseTopologicalOrderingKeepsCycles) {
  // Forged v1 IDs can name each other; such events are kept, last.
  Graph g("2");
  g.Add("X", "m.room.message", "@bob:a", std::nullopt, "{}", {}, {"Y"}, 1, 100);
  g.Add("Y", "m.room.message", "@bob:a", std::nullopt, "{}", {}, {"X"}, 1, 50);
  g.Add("Z", "m.room.message", "@bob:a", std::nullopt, "{}", {}, {}, 1, 900);
  auto out = stateResolverV2().reverseTopologicalOrdering(g.List({"X", "Y", "Z"}), TopologicalOrderByPrevEvents);
  EXPECT_EQ(IDs(out), (std::vector<std::string>{"$Z:a", "$Y:a", "$X:a"}));
}

TEST(StateResV1Test, TieBreaksBySHA1) {
  // Other keys: the deepest allowed event; at equal depth the lowest
  // SHA-1 of the event ID.
  Graph g = BaseRoom("1");
  g.Add("TX", "m.room.topic", "@alice:a", "", R"({"topic":"x"})", {"C", "JA", "P0"}, {"JC"}, 7, 700);
  g.Add("TY", "m.room.topic", "@alice:a", "", R"({"topic":"y"})", {"C", "JA", "P0"}, {"JC"}, 7, 700);
  g.Add("TZ", "m.room.topic", "@bob:a", "", R"({"topic":"z"})", {"C", "JB", "P0"}, {"JC"}, 9, 700);
  std::string lowest = korvalin::crypto::SHA1(Graph::ID("TX")) < korvalin::crypto::SHA1(Graph::ID("TY")) ? "TX" : "TY";
  auto chosen = ResolveStateConflicts(g.List({"TX", "TY"}), g.List(kBase));
  EXPECT_EQ(IDs(chosen), std::vector<std::string>{Graph::ID(lowest)});
  // The deepest wins when it is allowed ...
  chosen = ResolveStateConflicts(g.List({"TX", "TY", "TZ"}), g.List(kBase));
  EXPECT_EQ(IDs(chosen), std::vector<std::string>{Graph::ID("TZ")});
  // ... and is passed over when it is not (carol has no power for state).
  g.Add("TC", "m.room.topic", "@carol:a", "", R"({"topic":"c"})", {"C", "JC", "P0"}, {"JC"}, 10, 700);
  chosen = ResolveStateConflicts(g.List({"TX", "TY", "TC"}), g.List(kBase));
  EXPECT_EQ(IDs(chosen), std::vector<std::string>{Graph::ID(lowest)});

  // Power levels: oldest first with the highest SHA-1 first at equal depth,
  // then later ones while they are allowed.
  g.Add("PX", "m.room.power_levels", "@alice:a", "", R"({"users":{"@alice:a":100,"@bob:a":10}})", {"C", "JA", "P0"},
        {"JC"}, 7, 700);
  g.Add("PY", "m.room.power_levels", "@alice:a", "", R"({"users":{"@alice:a":100,"@bob:a":20}})", {"C", "JA", "P0"},
        {"JC"}, 7, 700);
  std::string highest = korvalin::crypto::SHA1(Graph::ID("PX")) > korvalin::crypto::SHA1(Graph::ID("PY")) ? "PX" : "PY";
  std::string other = highest == "PX" ? "PY" : "PX";
  chosen = ResolveStateConflicts(g.List({"PX", "PY"}), g.List({"C", "JA", "JR", "JB", "JC"}));
  // Both are allowed, so the one processed last holds the key.
  EXPECT_EQ(IDs(chosen), std::vector<std::string>{Graph::ID(other)});
}

TEST(ResolveConflictsTest, DeduplicatesAndReturnsOneEventPerKey) {
  Graph g = BaseRoom("6");
  g.Add("TX", "m.room.topic", "@alice:a", "", R"({"topic":"x"})", {"C", "JA", "P0"}, {"JC"}, 7, 700);
  g.Add("TY", "m.room.topic", "@alice:a", "", R"({"topic":"y"})", {"C", "JA", "P0"}, {"JC"}, 7, 800);
  g.Add("M", "m.room.message", "@alice:a", std::nullopt, "{}", {"C", "JA", "P0"}, {"JC"}, 7, 800);
  // Repeated events are one event: no conflict where only repeats differ.
  auto same = ResolveConflicts("6", g.List(Plus(Plus(kBase, kBase), {"TX", "TX", "M"})), {});
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(SortedIDs(*same), g.Sorted(Plus(kBase, {"TX"})));

  for (const char* v : {"1", "2", "6"}) {
    Graph gv = BaseRoom(v);
    gv.Add("TX", "m.room.topic", "@alice:a", "", R"({"topic":"x"})", {"C", "JA", "P0"}, {"JC"}, 7, 700);
    gv.Add("TY", "m.room.topic", "@alice:a", "", R"({"topic":"y"})", {"C", "JA", "P0"}, {"JC"}, 8, 800);
    auto out = ResolveConflicts(v, gv.List(Plus(kBase, {"TX", "TY", "TX"})), gv.List(kBase));
    ASSERT_TRUE(out.ok());
    std::map<StateKeyTuple, int> count;
    for (const Event& e : *out) ++count[{e.Type(), *e.StateKey()}];
    for (const auto& [key, n] : count) EXPECT_EQ(n, 1) << key.EventType << " " << key.StateKey;
    EXPECT_EQ(out->size(), kBase.size() + 1) << v;
  }

  auto bad = ResolveConflicts("99", g.List({"TX", "TY"}), {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "hollowmere: unsupported room version '99'");
}

}  // namespace
}  // namespace hollowmere
