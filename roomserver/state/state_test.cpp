/*
 * Checks how room state is loaded, compared, stored and resolved, by running StateResolution
 * against a store that each test fills itself. The fixture stores a room's create event first;
 * tests then store further events, group their entries into snapshots and hand "state after these
 * events" requests to a fresh resolver. Results are compared as entry lists, block counts and
 * error texts. The path a calculation took is read back from the process-wide metrics, so
 * measurements are differences taken around a call. The last two tests need no store and check
 * pure functions on hand-written numbers.
 */
#include "roomserver/state/state.h"

#include <gtest/gtest.h>

#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "hollowmere/roomversion.h"
#include "internal/metrics/metrics.h"
#include "roomserver/storage/fixture_test.h"

namespace korvalin::roomserver::state {
namespace {

namespace json = boost::json;
using storage::testing::kCtx;
using types::EventNID;
using types::StateAtEvent;
using types::StateBlockNID;
using types::StateEntry;
using types::StateSnapshotNID;

// The internal steps, for the tests that look at them directly.
class InspectedStateResolution : public StateResolution {
 public:
  using StateResolution::authEventsForV2;
  using StateResolution::calculateStateAfterManyEvents;
  using StateResolution::StateResolution;
};

// Count and sum of one summary series.
struct Observed {
  // Both stay 0 for a series that does not exist yet, so a difference taken across its first
  // observation comes out right.
  uint64_t count = 0;
  double sum = 0;
};

// Finds the series that carries both label values, whatever the order of its labels, and returns
// zeros when there is none. The caller passes the name without the common prefix, which is added
// here.
Observed Summary(const std::string& name, const std::string& algorithm, const std::string& outcome) {
  for (const auto& fam : metrics::DefaultRegistry().Collect()) {
    if (fam.name != "korvalin_roomserver_" + name) continue;
    for (const auto& m : fam.metric) {
      // Reset for each series: both labels must match on the same one, not one label here and the
      // other on a later series.
      bool a = false, o = false;
      for (const auto& l : m.label) {
        a = a || (l.name == "algorithm" && l.value == algorithm);
        o = o || (l.name == "outcome" && l.value == outcome);
      }
      if (a && o) return {m.summary.sample_count, m.summary.sample_sum};
    }
  }
  return {};
}

// Adds the counts of one summary over every label combination. A test can thus show that nothing
// at all was measured, without naming the algorithm or outcome that a stray measurement would have
// carried.
uint64_t TotalCount(const std::string& name) {
  uint64_t n = 0;
  for (const auto& fam : metrics::DefaultRegistry().Collect()) {
    if (fam.name != "korvalin_roomserver_" + name) continue;
    for (const auto& m : fam.metric) n += m.summary.sample_count;
  }
  return n;
}

// The change that one calculation made to the series of its labels.
struct Measured {
  uint64_t count = 0;  // of every summary, which must agree
  double prevEventLength = 0;
  double fullStateLength = 0;
  double conflictLength = 0;
};

// Runs the callable once between two readings of the four summaries and returns the differences
// for one pair of labels. The registry outlives a single test and other tests add to the same
// series, so absolute values would depend on which tests ran before. The sum of the durations is
// left out of the result because it varies from run to run.
template <class F>
Measured Measure(const std::string& algorithm, const std::string& outcome, F&& run) {
  const std::vector<std::string> names = {"calculate_state_duration_microseconds", "calculate_state_prev_event_length",
                                          "calculate_state_full_state_length", "calculate_state_conflict_state_length"};
  std::vector<Observed> before;
  for (const auto& n : names) before.push_back(Summary(n, algorithm, outcome));
  run();
  std::vector<Observed> after;
  for (const auto& n : names) after.push_back(Summary(n, algorithm, outcome));
  Measured m;
  // Index 1 is the previous-event summary; the loop below holds the other three to the same count,
  // so a calculation that fed some summaries and not others fails here.
  m.count = after[1].count - before[1].count;
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(after[i].count - before[i].count, m.count) << names[i];
  m.prevEventLength = after[1].sum - before[1].sum;
  m.fullStateLength = after[2].sum - before[2].sum;
  m.conflictLength = after[3].sum - before[3].sum;
  return m;
}

// Builds an entry from bare numbers, for tests that never touch storage.
StateEntry Entry(int64_t type, int64_t key, int64_t event) {
  StateEntry e;
  e.EventTypeNID = types::EventTypeNID{type};
  e.EventStateKeyNID = types::EventStateKeyNID{key};
  e.EventNID = EventNID{event};
  return e;
}

// Gives each test a room whose create event is already stored. The helpers that return a value
// report trouble with EXPECT and hand back an empty or zero result, since gtest's ASSERT macros
// work only in functions returning void. A failed helper therefore lets the test run on, and later
// failures may just follow from the first one.
class StoredStateTest : public storage::testing::StoreTest {
 protected:
  static constexpr const char* kRoom = "!a:test";

  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion in the base SetUp merely returns from that function, so without this check
    // the lines below would go on to use a store that may not have been opened.
    if (HasFatalFailure()) return;
    create_ = Create(kRoom);
    createEntry_ = Stored(create_);
    // Must come after Stored(create_), which fills stored_; the room's NID is known only from that
    // result.
    room_ = stored_.RoomNID;
  }

  // Stores the event and returns its own entry (not yet with a before-state).
  StateAtEvent Stored(const hollowmere::Event& ev, bool rejected = false) {
    // Overwritten by each call: stored_ describes the latest event stored, and a test that needs
    // its NID must read it before storing another.
    stored_ = Store(ev, std::nullopt, rejected);
    StateAtEvent s = stored_.StateAtEvent;
    // Set on the returned copy, because the calculation looks at this flag of the entry it is
    // handed; stored_ keeps what the store answered.
    s.IsRejected = rejected;
    return s;
  }
  // Builds a state event on top of the create event without storing it. Tests call it twice with
  // the same arguments and count on getting two different events, as with topic1 and topic2.
  hollowmere::Event StateEv(const std::string& type, const std::string& key, const std::string& sender = "@alice:test",
                            json::object content = {{"v", 1}}) {
    return Build(kRoom, type, key, content, {create_}, "", sender);
  }
  // Stores a snapshot made of the given base blocks followed by a new block for the entries. With
  // no base the snapshot stands alone; with Blocks(x) as base it extends x, and its entries win
  // over x's for the same tuple.
  StateSnapshotNID Snapshot(const std::vector<StateEntry>& entries, const std::vector<StateBlockNID>& base = {}) {
    auto s = db_->AddState(kCtx, room_, base, entries);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? *s : StateSnapshotNID{0};
  }
  // The block NIDs of one snapshot in their stored order, ready to be passed as the base of
  // another. An empty answer can mean a snapshot without blocks or a failed read; the latter also
  // fails the test.
  std::vector<StateBlockNID> Blocks(StateSnapshotNID s) {
    auto b = db_->StateBlockNIDs(kCtx, {s});
    EXPECT_TRUE(b.ok()) << b.error().Message();
    if (!b.ok() || b->empty()) return {};
    return {(*b)[0].StateBlockNIDs.begin(), (*b)[0].StateBlockNIDs.end()};
  }
  // Fills in just the room NID and the version; the version picks the algorithm when conflicts are
  // resolved.
  types::RoomInfo Info(const hollowmere::RoomVersion& version = storage::testing::kVersion) {
    types::RoomInfo info;
    info.RoomNID = room_;
    info.RoomVersion = version;
    return info;
  }
  // Each call makes a new resolver with an empty event cache, so a check cannot pass on events
  // that an earlier one loaded.
  InspectedStateResolution Resolver(const hollowmere::RoomVersion& version = storage::testing::kVersion) {
    return InspectedStateResolution(*db_, Info(version));
  }
  std::vector<StateEntry> Load(StateSnapshotNID s) {
    auto r = Resolver().LoadStateAtSnapshot(kCtx, s);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : std::vector<StateEntry>{};
  }
  // Works on a copy, so that one stored event can be placed on several snapshots in the same test
  // while the caller's entry stays as it was.
  static StateAtEvent At(StateAtEvent s, StateSnapshotNID before) {
    s.BeforeStateSnapshotNID = before;
    return s;
  }
  // A message event whose before-state is `before` (its NID does not
  // matter to the calculation).
  static StateAtEvent MessageAt(StateSnapshotNID before) {
    // The state key NID is left at its default, so the calculation takes this for a message and
    // passes its before-state on unchanged.
    StateAtEvent s;
    s.EventTypeNID = types::EventTypeNID{99};
    s.EventNID = EventNID{100000};
    s.BeforeStateSnapshotNID = before;
    return s;
  }
  // The state after two forward extremities whose states disagree only on
  // the topic.
  std::vector<StateAtEvent> ConflictingExtremities() {
    std::vector<StateEntry> base = RoomBase();
    StateAtEvent topicA = Stored(StateEv("m.room.topic", "", "@alice:test", {{"topic", "a"}}));
    StateAtEvent topicB = Stored(StateEv("m.room.topic", "", "@alice:test", {{"topic", "b"}}));
    // Kept in the fixture so that the test can tell afterwards which of the two topics won.
    topicA_ = topicA.Entry();
    topicB_ = topicB.Entry();
    std::vector<StateEntry> a = base, b = base;
    a.push_back(topicA_);
    b.push_back(topicB_);
    // Each snapshot is written whole, with no base, so the two share their entries but are not
    // built one on the other.
    return {MessageAt(Snapshot(a)), MessageAt(Snapshot(b))};
  }
  // Create, power levels and alice's join: enough for alice's events to be
  // allowed when the conflicts are resolved.
  std::vector<StateEntry> RoomBase() {
    // Alice needs this level for her topics to pass the auth checks: once a power levels event
    // exists, sending state takes level 50 by default, and 100 is above it.
    StateAtEvent pl =
        Stored(StateEv("m.room.power_levels", "", "@alice:test", {{"users", json::object{{"@alice:test", 100}}}}));
    StateAtEvent alice = Stored(Member(kRoom, "@alice:test", "join", {create_}));
    return {createEntry_, pl, alice};
  }

  hollowmere::Event create_;
  StateAtEvent createEntry_;
  // What the most recent call of Stored got back from the store.
  storage::StoredEvent stored_;
  types::RoomNID room_{0};
  StateEntry topicA_, topicB_;
};

TEST_P(StoredStateTest, LoadingSnapshotsAndEvents) {
  StateAtEvent join = Stored(Member(kRoom, "@alice:test", "join", {create_}));
  // Same type and state key as the join above, but another event: the display name makes the
  // content differ.
  StateAtEvent rejoin = Stored(Build(kRoom, "m.room.member", "@alice:test",
                                     json::object{{"membership", "join"}, {"displayname", "A"}}, {create_}));
  // A base block and a delta block for the same tuple: the later block wins.
  StateSnapshotNID base = Snapshot({createEntry_, join});
  StateSnapshotNID delta = Snapshot({rejoin}, Blocks(base));
  ASSERT_EQ(Blocks(delta).size(), 2u);
  EXPECT_EQ(Load(delta), (std::vector<StateEntry>{createEntry_, rejoin.Entry()}));

  // The state before an event.
  hollowmere::Event msg = Message(kRoom, {create_});
  Stored(msg);
  // One resolver serves the reads before and after SetState, which shows that it looks up an
  // event's snapshot anew each time and does not remember the earlier failure.
  StateResolution v = Resolver();
  auto r = v.LoadStateAtEvent(kCtx, msg.EventID());
  // The event is stored but has no before-state yet, so its snapshot NID is 0. That must be an
  // error, since an empty list would look like a room without state.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "LoadStateAtEvent.SnapshotNIDFromEventID(" + msg.EventID() + ") returned 0 NID, was this event stored?");
  ASSERT_FALSE(db_->SetState(kCtx, stored_.StateAtEvent.EventNID, delta));
  r = v.LoadStateAtEvent(kCtx, msg.EventID());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, (std::vector<StateEntry>{createEntry_, rejoin.Entry()}));
  r = v.LoadStateAtEvent(kCtx, "$unknown");
  ASSERT_FALSE(r.ok());
  // Only the beginning is compared, as the rest of the text comes from storage. Calling rfind with
  // position 0 can match nowhere but at the start, so a result of 0 means "starts with".
  EXPECT_EQ(r.error().Message().rfind("LoadStateAtEvent.SnapshotNIDFromEventID failed for event $unknown : ", 0), 0u)
      << r.error().Message();
  EXPECT_TRUE(Is(r.error(), sqlutil::ErrNoRows)) << "the cause stays visible to callers";

  // A snapshot storage does not hold: storage's failure, unchanged.
  auto missing = v.LoadStateAtSnapshot(kCtx, StateSnapshotNID{99999});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message().rfind("storage: state NIDs missing from the database", 0), 0u)
      << missing.error().Message();

  EXPECT_EQ(UniqueStateSnapshotNIDs({StateSnapshotNID{5}, StateSnapshotNID{3}, StateSnapshotNID{5}}),
            (std::vector<StateSnapshotNID>{StateSnapshotNID{3}, StateSnapshotNID{5}}));
}

TEST_P(StoredStateTest, CombinedStateAfterEventsKeepsEachEventsState) {
  StateAtEvent topic1 = Stored(StateEv("m.room.topic", ""));
  StateAtEvent topic2 = Stored(StateEv("m.room.topic", ""));
  StateSnapshotNID s = Snapshot({createEntry_, topic1});
  const std::vector<StateEntry> before = {createEntry_, topic1.Entry()};

  // The message passes on s as it is, while topic2 replaces topic1 in its own list. The two lists
  // are joined without merging, so the create entry appears twice and both topics survive; finding
  // conflicts relies on seeing them all.
  auto combined = Resolver().LoadCombinedStateAfterEvents(kCtx, {MessageAt(s), At(topic2, s)});
  ASSERT_TRUE(combined.ok()) << combined.error().Message();
  EXPECT_EQ(*combined, (std::vector<StateEntry>{createEntry_, topic1.Entry(), createEntry_, topic2.Entry()}));

  // The same topic event on the same snapshot, now rejected: its entry must not be applied, so the
  // second list keeps topic1.
  StateAtEvent rejected = At(topic2, s);
  rejected.IsRejected = true;
  combined = Resolver().LoadCombinedStateAfterEvents(kCtx, {MessageAt(s), rejected});
  ASSERT_TRUE(combined.ok());
  EXPECT_EQ(*combined, (std::vector<StateEntry>{createEntry_, topic1.Entry(), createEntry_, topic1.Entry()}));

  // Snapshot 0 names nothing stored.
  combined = Resolver().LoadCombinedStateAfterEvents(kCtx, {MessageAt(StateSnapshotNID{0})});
  ASSERT_FALSE(combined.ok());
  EXPECT_EQ(combined.error().Message().rfind("v.db.StateBlockNIDs: storage: state NIDs missing", 0), 0u)
      << combined.error().Message();
}

TEST_P(StoredStateTest, DifferenceBetweenSnapshots) {
  StateAtEvent m40 = Stored(Member(kRoom, "@alice:test", "join", {create_}));
  // Takes the tuple of m40 with a new event, so the change must show on both sides: m40 removed
  // and m77 added. Bob's m80 has no counterpart in the old snapshot and is just added.
  StateAtEvent m77 = Stored(Build(kRoom, "m.room.member", "@alice:test",
                                  json::object{{"membership", "join"}, {"displayname", "A"}}, {create_}));
  StateAtEvent m80 = Stored(Member(kRoom, "@bob:test", "join", {create_}));
  StateSnapshotNID oldNID = Snapshot({createEntry_, m40});
  StateSnapshotNID newNID = Snapshot({createEntry_, m77, m80});

  StateResolution v = Resolver();
  auto d = v.DifferenceBetweeenStateSnapshots(kCtx, oldNID, newNID);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->Removed, (std::vector<StateEntry>{m40.Entry()}));
  EXPECT_EQ(d->Added, (std::vector<StateEntry>{m77.Entry(), m80.Entry()}));

  // Equal NIDs read nothing: not even a snapshot that does not exist.
  d = v.DifferenceBetweeenStateSnapshots(kCtx, StateSnapshotNID{99999}, StateSnapshotNID{99999});
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->Removed.empty());
  EXPECT_TRUE(d->Added.empty());

  // For a difference, snapshot 0 stands for "no state": everything in the other snapshot is added,
  // or removed in the opposite direction. Loading the state after events treats 0 as an error
  // instead.
  d = v.DifferenceBetweeenStateSnapshots(kCtx, StateSnapshotNID{0}, newNID);
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->Removed.empty());
  EXPECT_EQ(d->Added, Load(newNID));
  d = v.DifferenceBetweeenStateSnapshots(kCtx, newNID, StateSnapshotNID{0});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Removed, Load(newNID));
  EXPECT_TRUE(d->Added.empty());
}

// Compares the difference with one worked out from the two full states. Snapshots that begin with
// the same block may be compared through the tuples of their remaining blocks, and that shorter
// way must lose nothing.
TEST_P(StoredStateTest, DifferenceByChangedBlocksIsTheWholeDifference) {
  StateAtEvent m40 = Stored(Member(kRoom, "@alice:test", "join", {create_}));
  StateAtEvent m77 = Stored(Build(kRoom, "m.room.member", "@alice:test",
                                  json::object{{"membership", "join"}, {"displayname", "A"}}, {create_}));
  StateAtEvent m80 = Stored(Member(kRoom, "@bob:test", "join", {create_}));
  StateAtEvent topic = Stored(StateEv("m.room.topic", ""));
  StateSnapshotNID base = Snapshot({createEntry_, m40, m80});
  // Snapshots that begin with base's block and add one of their own.
  StateSnapshotNID renamed = Snapshot({m77}, Blocks(base));
  StateSnapshotNID topical = Snapshot({topic}, Blocks(base));
  // Blocks are base's, then m77, then topic: two steps past base, so more than one trailing block
  // has to be looked at.
  StateSnapshotNID both = Snapshot({topic}, Blocks(renamed));
  // One block of its own, sharing none with the others.
  StateSnapshotNID whole = Snapshot({createEntry_, m77, topic});
  ASSERT_EQ(Blocks(renamed).size(), 2u);
  ASSERT_EQ(Blocks(both).size(), 3u);

  // The whole difference, from the two states merged.
  auto expected = [&](StateSnapshotNID a, StateSnapshotNID b) {
    StateDifference out;
    std::vector<StateEntry> x = Load(a), y = Load(b);
    std::set_difference(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(out.Removed),
                        [](const StateEntry& l, const StateEntry& r) { return l.LessThan(r); });
    std::set_difference(y.begin(), y.end(), x.begin(), x.end(), std::back_inserter(out.Added),
                        [](const StateEntry& l, const StateEntry& r) { return l.LessThan(r); });
    return out;
  };
  struct Case {
    const char* name;
    StateSnapshotNID from, to;
  };
  // In "one block for another", renamed ends in m77 and topical in topic. Removed is m77; added
  // are topic and also m40, which lies in the shared first block and shows again once m77 no
  // longer covers it. The answer for a changed tuple must therefore come from the whole snapshot
  // and not from the differing blocks alone.
  const std::vector<Case> cases = {
      {"a block added", base, renamed},
      {"a block taken away", renamed, base},
      {"one block for another", renamed, topical},
      {"two blocks added", base, both},
      {"no block shared", both, whole},
      {"no block shared, back", whole, topical},
  };
  // Both when the states are kept from earlier reads and when they are not.
  for (bool kept : {false, true}) {
    for (const auto& c : cases) {
      if (!kept) Reopen();
      StateDifference want = expected(c.from, c.to);
      // Needed a second time because expected() has just loaded both states, which would leave
      // them kept for the call under test.
      if (!kept) Reopen();
      auto got = Resolver().DifferenceBetweeenStateSnapshots(kCtx, c.from, c.to);
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->Removed, want.Removed) << c.name << (kept ? " (kept)" : "");
      EXPECT_EQ(got->Added, want.Added) << c.name << (kept ? " (kept)" : "");
    }
  }
}

// A write group sees the states it has derived at once, but other threads must not see them before
// the group commits, since until then the snapshot they belong to is not theirs to read.
TEST_P(StoredStateTest, KeptStatesOfAGroupReachOthersOnlyOnceCommitted) {
  StateAtEvent m40 = Stored(Member(kRoom, "@alice:test", "join", {create_}));
  StateSnapshotNID base = Snapshot({createEntry_});
  // Asks from a new thread, because the answer depends on who asks. The async launch policy rules
  // out running it on the calling thread, and get() waits, so the captured references stay valid.
  auto othersKeep = [&](StateSnapshotNID nid) {
    return std::async(std::launch::async, [&] { return db_->KeptSnapshotState(nid) != nullptr; }).get();
  };
  StateSnapshotNID made{0};
  // Both start at the opposite of what is expected, so the checks fail if the lambda never gets
  // that far.
  bool insideKept = false, othersBefore = true;
  Error err = db_->GroupWrites(kCtx, [&]() -> Error {
    // A state event on base: the new snapshot's state is derived and kept.
    StateResolution v = Resolver();
    (void)v.LoadStateAtSnapshot(kCtx, base);
    KV_ASSIGN_OR_RETURN(made, v.CalculateAndStoreStateAfterEvents(kCtx, {At(m40, base)}));
    insideKept = db_->KeptSnapshotState(made) != nullptr;
    othersBefore = othersKeep(made);
    return {};
  });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(insideKept);
  EXPECT_FALSE(othersBefore);
  // Has to be fatal: the next check dereferences the kept state.
  ASSERT_TRUE(othersKeep(made));
  EXPECT_EQ(*db_->KeptSnapshotState(made), (std::vector<StateEntry>{createEntry_, m40.Entry()}));
  // What is kept is what the tables give.
  Reopen();
  // After reopening, the state has to be read from the tables, which shows that the derived one
  // agreed with them.
  EXPECT_EQ(Load(made), (std::vector<StateEntry>{createEntry_, m40.Entry()}));
}

TEST_P(StoredStateTest, SnapshotRestrictedToStringTuples) {
  StateAtEvent alice = Stored(Member(kRoom, "@alice:test", "join", {create_}));
  // Its type belongs to one asked tuple and its key to another.
  StateAtEvent crossed = Stored(StateEv("x.state", "@alice:test"));
  StateAtEvent topic = Stored(StateEv("m.room.topic", ""));
  StateSnapshotNID s = Snapshot({createEntry_, alice, crossed, topic});

  struct Case {
    const char* name;
    std::vector<hollowmere::StateKeyTuple> tuples;
    std::vector<StateEntry> want;
  };
  // The second and fourth cases must not be confused. Leaving out unknown tuples turns a request
  // for one unknown member into an empty numeric list, and for the numeric step an empty list
  // means the whole state; so "nothing known" has to be answered before that step is reached.
  const std::vector<Case> cases = {
      {"unknown member left out", {{"m.room.member", "@unknown:test"}, {"m.room.create", ""}}, {createEntry_}},
      {"nothing known: nothing", {{"m.room.member", "@unknown:test"}}, {}},
      {"exact pairs only", {{"m.room.member", "@alice:test"}, {"x.state", ""}}, {alice}},
      {"everything when nothing asked", {}, {createEntry_, alice, crossed, topic}},
  };
  std::vector<StateEntry> all = Load(s);
  for (const auto& c : cases) {
    auto r = Resolver().LoadStateAtSnapshotForStringTuples(kCtx, s, c.tuples);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    std::vector<StateEntry> want = c.want;
    // The answer comes in tuple order, which depends on the NIDs that storage gave to types and
    // keys, so the expected list is sorted the same way and not written out by hand.
    SortByTupleKeepingLast(want);
    EXPECT_EQ(*r, want) << c.name;
  }
  EXPECT_EQ(all.size(), 4u);
}

// Walks through each way of calculating the state after a list of events and checks the label
// under which it was measured. Several steps build on earlier ones: afterTopic comes from the
// single delta and feeds the step with two events.
TEST_P(StoredStateTest, StateAfterEventsPaths) {
  StateAtEvent topic = Stored(StateEv("m.room.topic", ""));
  StateSnapshotNID s = Snapshot({createEntry_});
  StateResolution v = Resolver();

  // No events: an empty snapshot.
  Result<StateSnapshotNID> nid = StateSnapshotNID{0};
  Measured m = Measure("empty_state", "success", [&] { nid = v.CalculateAndStoreStateAfterEvents(kCtx, {}); });
  ASSERT_TRUE(nid.ok()) << nid.error().Message();
  EXPECT_EQ(m.count, 1u);
  EXPECT_TRUE(Blocks(*nid).empty());
  EXPECT_TRUE(Load(*nid).empty());

  // A message event or a rejected event: its before-state, nothing read
  // (there is no snapshot 12) or stored.
  StateAtEvent rejectedTopic = At(topic, StateSnapshotNID{12});
  rejectedTopic.IsRejected = true;
  // Counted beforehand to show that a path which changes nothing also writes no snapshot row.
  const int64_t snapshots = QueryInt("SELECT COUNT(*) FROM roomserver_state_snapshots");
  for (const StateAtEvent& e : {MessageAt(StateSnapshotNID{12}), rejectedTopic}) {
    m = Measure("no_change", "success", [&] { nid = v.CalculateAndStoreStateAfterEvents(kCtx, {e}); });
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM roomserver_state_snapshots"), snapshots);
    ASSERT_TRUE(nid.ok()) << nid.error().Message();
    EXPECT_EQ(*nid, StateSnapshotNID{12});
    EXPECT_EQ(m.count, 1u);
    EXPECT_EQ(m.prevEventLength, 1);
  }

  // One accepted state event: one delta block on its before-snapshot.
  m = Measure("single_delta", "success", [&] { nid = v.CalculateAndStoreStateAfterEvents(kCtx, {At(topic, s)}); });
  ASSERT_TRUE(nid.ok()) << nid.error().Message();
  EXPECT_EQ(m.count, 1u);
  // The create block of s and one new block for the topic.
  EXPECT_EQ(Blocks(*nid).size(), 2u);
  EXPECT_EQ(Load(*nid), (std::vector<StateEntry>{createEntry_, topic.Entry()}));
  StateSnapshotNID afterTopic = *nid;

  // Its before-snapshot cannot be read.
  m = Measure("_load_state_blocks", "failure",
              [&] { nid = v.CalculateAndStoreStateAfterEvents(kCtx, {At(topic, StateSnapshotNID{99999})}); });
  ASSERT_FALSE(nid.ok());
  EXPECT_EQ(nid.error().Message().rfind("v.db.StateBlockNIDs: storage: state NIDs missing", 0), 0u)
      << nid.error().Message();
  EXPECT_EQ(m.count, 1u);

  // Two message events on one snapshot: recalculated as one block.
  m = Measure("full_state_no_conflicts", "success", [&] {
    nid = v.CalculateAndStoreStateAfterEvents(kCtx, {MessageAt(afterTopic), MessageAt(afterTopic)});
  });
  ASSERT_TRUE(nid.ok()) << nid.error().Message();
  EXPECT_EQ(m.count, 1u);
  // Two events went in, yet the full state counts 2 for create and topic: equal entries from both
  // lists collapse to one and make no conflict. The result is stored as a single block although
  // afterTopic had two.
  EXPECT_EQ(m.prevEventLength, 2);
  EXPECT_EQ(m.fullStateLength, 2);
  EXPECT_EQ(m.conflictLength, 0);
  EXPECT_EQ(Blocks(*nid).size(), 1u);
  EXPECT_EQ(Load(*nid), (std::vector<StateEntry>{createEntry_, topic.Entry()}));

  // The events' states cannot be loaded.
  m = Measure("_load_combined_state", "failure", [&] {
    nid = v.CalculateAndStoreStateAfterEvents(kCtx, {MessageAt(StateSnapshotNID{0}), MessageAt(afterTopic)});
  });
  ASSERT_FALSE(nid.ok());
  // Each layer puts its own name in front of the message, so the order of the prefixes shows the
  // path that the failure took.
  EXPECT_EQ(nid.error().Message().rfind("v.calculateAndStoreStateAfterManyEvents: v.calculateStateAfterManyEvents: "
                                        "v.LoadCombinedStateAfterEvents: v.db.StateBlockNIDs: ",
                                        0),
            0u)
      << nid.error().Message();
  EXPECT_EQ(m.count, 1u);
  // The four summaries as the process exposes them.
  const std::string text = metrics::DefaultRegistry().Serialize();
  // The sample line stops before its number, because other tests in the same process may have
  // added to that series.
  for (const char* line : {
           "# HELP korvalin_roomserver_calculate_state_duration_microseconds How long it takes to calculate the state "
           "after a list of events\n# TYPE korvalin_roomserver_calculate_state_duration_microseconds summary\n",
           "# HELP korvalin_roomserver_calculate_state_prev_event_length The length of the list of events to calculate "
           "the state after\n",
           "# HELP korvalin_roomserver_calculate_state_full_state_length The length of the full room state.\n",
           "# HELP korvalin_roomserver_calculate_state_conflict_state_length The length of the conflicted room "
           "state.\n",
           "korvalin_roomserver_calculate_state_prev_event_length_count{algorithm=\"no_change\",outcome=\"success\"} ",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

TEST_P(StoredStateTest, SixtyFourBlocksTriggerAFullRecalculation) {
  // A snapshot of 63 blocks, grown one state event at a time.
  std::vector<StateEntry> state = {createEntry_};
  StateSnapshotNID s = Snapshot({createEntry_});
  // Block 1 holds the create event and the 62 rounds add one block each, which makes 63. Each
  // round uses a new state key, so no entry covers another and the state also grows to 63 entries.
  for (int i = 1; i < 63; ++i) {
    StateAtEvent e = Stored(StateEv("x.state", "k" + std::to_string(i)));
    state.push_back(e.Entry());
    s = Snapshot({e.Entry()}, Blocks(s));
  }
  ASSERT_EQ(Blocks(s).size(), 63u);

  StateAtEvent topic = Stored(StateEv("m.room.topic", ""));
  state.push_back(topic.Entry());
  SortByTupleKeepingLast(state);
  StateResolution v = Resolver();
  Result<StateSnapshotNID> nid = StateSnapshotNID{0};
  Measured m =
      Measure("single_delta", "success", [&] { nid = v.CalculateAndStoreStateAfterEvents(kCtx, {At(topic, s)}); });
  ASSERT_TRUE(nid.ok()) << nid.error().Message();
  EXPECT_EQ(m.count, 1u);
  StateSnapshotNID s64 = *nid;
  // The limit is compared with the blocks of the before-snapshot: 63 is below 64, so one more
  // delta is allowed and the result holds 64. The next event finds 64 and causes the
  // recalculation.
  ASSERT_EQ(Blocks(s64).size(), 64u);
  EXPECT_EQ(Load(s64), state);

  StateAtEvent topic2 = Stored(StateEv("m.room.topic", ""));
  // Swaps the topic in place. The number of entries stays 64, and the list stays sorted because
  // its order goes by tuple.
  for (auto& e : state) {
    if (e.Tuple() == topic2.Tuple()) e = topic2.Entry();
  }
  m = Measure("full_state_no_conflicts", "success",
              [&] { nid = v.CalculateAndStoreStateAfterEvents(kCtx, {At(topic2, s64)}); });
  ASSERT_TRUE(nid.ok()) << nid.error().Message();
  EXPECT_EQ(m.count, 1u);
  EXPECT_EQ(m.fullStateLength, static_cast<double>(state.size()));
  // All 64 blocks are folded into one, so the next events can be added as deltas again.
  EXPECT_EQ(Blocks(*nid).size(), 1u);
  EXPECT_EQ(Load(*nid), state);
}

TEST_P(StoredStateTest, ConflictsAreResolved) {
  std::vector<StateAtEvent> extremities = ConflictingExtremities();
  // Version 6 resolves by v2, version 1 by v1; both pick one of the two.
  for (const char* version : {"6", "1"}) {
    SCOPED_TRACE(version);
    StateResolution v = Resolver(version);
    Result<StateSnapshotNID> nid = StateSnapshotNID{0};
    Measured m = Measure("full_state_with_conflicts", "success",
                         [&] { nid = v.CalculateAndStoreStateAfterEvents(kCtx, extremities); });
    ASSERT_TRUE(nid.ok()) << nid.error().Message();
    EXPECT_EQ(m.count, 1u);
    // The conflicted entries are the two topics. The full state is 4: create, power levels,
    // alice's join and the one topic that won.
    EXPECT_EQ(m.conflictLength, 2);
    EXPECT_EQ(m.fullStateLength, 4);
    std::vector<StateEntry> state = Load(*nid);
    ASSERT_EQ(state.size(), 4u);
    EXPECT_EQ(state[0], createEntry_.Entry());
    // Which topic wins is left open, since that depends on the events themselves and on the
    // algorithm. The topic comes last because its type sorts after the other three.
    EXPECT_TRUE(state[3] == topicA_ || state[3] == topicB_);
  }

  // A version the table does not hold.
  StateResolution v = Resolver("999");
  Result<StateSnapshotNID> nid = StateSnapshotNID{0};
  Measured m =
      Measure("_resolve_conflicts", "failure", [&] { nid = v.CalculateAndStoreStateAfterEvents(kCtx, extremities); });
  ASSERT_FALSE(nid.ok());
  EXPECT_EQ(nid.error().Message(),
            "v.calculateAndStoreStateAfterManyEvents: v.calculateStateAfterManyEvents: v.resolveConflits: "
            "hollowmere: unsupported room version '999'");
  // The typed error must stay reachable through all the prefixes, so that callers can test for it
  // without reading the text.
  EXPECT_NE(As<hollowmere::UnsupportedRoomVersionError>(nid.error()), nullptr);
  EXPECT_EQ(m.count, 1u);
  EXPECT_EQ(m.conflictLength, 0) << "the lengths stay 0 on failure";
}

// Calls the calculation directly, without storing anything, to see the path and the number of
// conflicted entries that it reports.
TEST_P(StoredStateTest, FindingConflicts) {
  StateAtEvent t40 = Stored(StateEv("m.room.topic", ""));
  StateAtEvent t77 = Stored(StateEv("m.room.topic", ""));
  StateAtEvent name = Stored(StateEv("m.room.name", ""));
  std::vector<StateEntry> base = RoomBase();
  base.push_back(name);
  std::vector<StateEntry> a = base, b = base;
  a.push_back(t40);
  b.push_back(t77);
  StateSnapshotNID with40 = Snapshot(a);
  StateSnapshotNID with77 = Snapshot(b);

  struct Case {
    const char* name;
    std::vector<StateSnapshotNID> befores;
    std::string algorithm;
    size_t conflictLength;
  };
  // In the third case the three lists bring topic entries t40, t77 and t40. Distinct entries are
  // counted, so the conflict length is 2 and not 3; the other four tuples agree everywhere and do
  // not count.
  const std::vector<Case> cases = {
      {"three identical states", {with40, with40, with40}, "full_state_no_conflicts", 0},
      {"two states disagree on the topic", {with40, with77}, "full_state_with_conflicts", 2},
      {"40 twice and 77 once: each once", {with40, with77, with40}, "full_state_with_conflicts", 2},
  };
  for (const auto& c : cases) {
    std::vector<StateAtEvent> prevs;
    for (StateSnapshotNID b : c.befores) prevs.push_back(MessageAt(b));
    auto v = Resolver();
    auto calc = v.calculateStateAfterManyEvents(kCtx, storage::testing::kVersion, prevs);
    ASSERT_FALSE(calc.err) << c.name << ": " << calc.err;
    EXPECT_EQ(calc.algorithm, c.algorithm) << c.name;
    EXPECT_EQ(calc.conflictLength, c.conflictLength) << c.name;
    // Three entries from RoomBase, the name and one topic. Whatever the conflict, exactly one
    // entry per tuple is left.
    ASSERT_EQ(calc.state.size(), 5u) << c.name;
    EXPECT_EQ(calc.state[0], createEntry_.Entry());
  }
}

TEST_P(StoredStateTest, StateAfterEventsForStringTuples) {
  StateAtEvent topic = Stored(StateEv("m.room.topic", ""));
  StateAtEvent rejectedTopic = Stored(StateEv("m.room.topic", "", "@alice:test", {{"v", 2}}), true);
  StateAtEvent bobLeave = Stored(StateEv("m.room.member", "@bob:test", "@bob:test", {{"membership", "leave"}}));
  (void)Stored(StateEv("m.room.member", "@alice:test", "@alice:test", {{"membership", "join"}}));
  // Holds the create entry alone. Alice's member event is stored, so her tuple is known to
  // storage, yet no entry for it exists here; asking for it must simply give nothing.
  StateSnapshotNID s = Snapshot({createEntry_});
  using Tuples = std::vector<hollowmere::StateKeyTuple>;
  const Tuples create = {{"m.room.create", ""}};
  const Tuples topicAndCreate = {{"m.room.topic", ""}, {"m.room.create", ""}};
  struct Case {
    const char* name;
    std::vector<StateAtEvent> after;
    Tuples asked;
    std::vector<StateEntry> want;
  };
  // The expected lists are written in tuple order, create before topic, even where the topic is
  // asked for first: the order of the request has no effect on the answer.
  const Case cases[] = {
      // One event: its own entry only when its tuple was asked for.
      {"own tuple not asked", {At(topic, s)}, create, {createEntry_}},
      {"own tuple asked", {At(topic, s)}, topicAndCreate, {createEntry_, topic.Entry()}},
      {"nothing asked is known", {At(topic, s)}, {{"m.room.member", "@unknown:test"}}, {}},
      {"another member's event",
       {At(bobLeave, s)},
       {{"m.room.member", "@alice:test"}, {"m.room.create", ""}},
       {createEntry_}},
      // A rejected event is no state.
      {"rejected", {At(rejectedTopic, s)}, topicAndCreate, {createEntry_}},
      // Two events: only what was asked for.
      {"two events", {At(topic, s), MessageAt(s)}, create, {createEntry_}},
      {"two events, own tuple asked", {At(topic, s), MessageAt(s)}, topicAndCreate, {createEntry_, topic.Entry()}},
  };
  for (const Case& c : cases) {
    auto r = Resolver().LoadStateAfterEventsForStringTuples(kCtx, c.after, c.asked);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

TEST_P(StoredStateTest, StateBeforeANewEvent) {
  hollowmere::Event topicEv = StateEv("m.room.topic", "");
  StateAtEvent topic = Stored(topicEv);
  StateSnapshotNID s = Snapshot({createEntry_});
  // The state before the next event starts from the topic's own before-state, so the topic has to
  // be given one first.
  ASSERT_FALSE(db_->SetState(kCtx, topic.EventNID, s));

  // Never stored itself: its state is worked out from its previous event alone, as s with the
  // topic applied.
  hollowmere::Event next = Message(kRoom, {topicEv});
  auto nid = Resolver().CalculateAndStoreStateBeforeEvent(kCtx, next, false);
  ASSERT_TRUE(nid.ok()) << nid.error().Message();
  EXPECT_EQ(Load(*nid), (std::vector<StateEntry>{createEntry_, topic.Entry()}));

  // A previous event that is not stored: storage's failure, nothing measured.
  hollowmere::Event orphan = Message(kRoom, {Message(kRoom, {topicEv})});
  // Totals over all labels, because a failure this early would have no known algorithm label to
  // look under.
  uint64_t measured = TotalCount("calculate_state_prev_event_length");
  const int64_t snapshots = QueryInt("SELECT COUNT(*) FROM roomserver_state_snapshots");
  nid = Resolver().CalculateAndStoreStateBeforeEvent(kCtx, orphan, false);
  ASSERT_FALSE(nid.ok());
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM roomserver_state_snapshots"), snapshots);
  // The error keeps its type, so a caller can tell that a previous event is absent from other
  // storage failures.
  EXPECT_NE(As<types::MissingEventError>(nid.error()), nullptr) << nid.error().Message();
  EXPECT_EQ(TotalCount("calculate_state_prev_event_length"), measured);
}

TEST_P(StoredStateTest, AuthDifferenceOfV2) {
  hollowmere::Event pl =
      StateEv("m.room.power_levels", "", "@alice:test", {{"users", json::object{{"@alice:test", 100}}}});
  hollowmere::Event aliceJoin = Member(kRoom, "@alice:test", "join", {create_});
  StateAtEvent plEntry = Stored(pl);
  StateAtEvent aliceEntry = Stored(aliceJoin);
  std::vector<StateEntry> unconflicted = {createEntry_, plEntry, aliceEntry};
  // Brings the entries into tuple order, the order in which a loaded state would arrive.
  SortByTupleKeepingLast(unconflicted);

  // Bob's member event is not in the unconflicted state.
  hollowmere::Event byAlice = StateEv("m.room.topic", "", "@alice:test");
  // Neither topic is stored: conflicted events are handed over as events, and only their auth
  // events are looked up through the unconflicted entries.
  hollowmere::Event byBob = StateEv("m.room.topic", "", "@bob:test");
  // Compares by event ID and keeps order and repeats, both of which matter for authEvents.
  auto ids = [](const std::vector<hollowmere::Event>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) out.push_back(e.EventID());
    return out;
  };
  auto v = Resolver();
  auto auth = v.authEventsForV2(kCtx, {byAlice, byBob}, unconflicted);
  ASSERT_TRUE(auth.ok()) << auth.error().Message();
  // Alice's event needs create, power levels and her own membership. Bob's yields just the first
  // two, as he has no member entry. The repeats of create and power levels are kept.
  EXPECT_EQ(ids(auth->authEvents), (std::vector<std::string>{create_.EventID(), pl.EventID(), aliceJoin.EventID(),
                                                             create_.EventID(), pl.EventID()}));
  // Create and power levels are in both auth sets, so they drop out; alice's join is in one of the
  // two and remains.
  EXPECT_EQ(ids(auth->authDifference), (std::vector<std::string>{aliceJoin.EventID()}));
  EXPECT_EQ(ids(auth->authSets[byBob.EventID()]), (std::vector<std::string>{create_.EventID(), pl.EventID()}));

  // A create event needs no state: its auth set is empty, so every auth
  // event of the others is in the difference.
  hollowmere::Event otherCreate = Build(kRoom, "m.room.create", "", json::object{{"creator", "@alice:test"}}, {});
  auth = v.authEventsForV2(kCtx, {otherCreate, byAlice}, unconflicted);
  ASSERT_TRUE(auth.ok()) << auth.error().Message();
  EXPECT_TRUE(auth->authSets[otherCreate.EventID()].empty());
  EXPECT_EQ(ids(auth->authDifference),
            (std::vector<std::string>{create_.EventID(), pl.EventID(), aliceJoin.EventID()}));
}

// Tests written with TEST_P run only once they are instantiated, which happens here for the
// fixture; the plain tests below run without it.
KV_ENGINE_SUITE(StoredStateTest);

// The map holds no entry for the empty state key, yet create, power levels and join rules still
// come out with key NID 1, so these tuples are preset and not looked up. "@b:test" is absent from
// the map and is left out, while "@a:test" becomes the pair 5, 9.
TEST(StateKeyTuplesNeededTest, PresetTuplesThenKnownKeys) {
  hollowmere::StateNeeded needed;
  needed.Create = needed.JoinRules = needed.PowerLevels = true;
  needed.Member = {"@a:test", "@b:test"};
  std::map<std::string, types::EventStateKeyNID> nids = {{"@a:test", types::EventStateKeyNID{9}}};
  std::vector<types::StateKeyTuple> want = {
      {types::EventTypeNID{1}, types::EventStateKeyNID{1}},
      {types::EventTypeNID{2}, types::EventStateKeyNID{1}},
      {types::EventTypeNID{3}, types::EventStateKeyNID{1}},
      {types::EventTypeNID{5}, types::EventStateKeyNID{9}},
  };
  EXPECT_EQ(stateKeyTuplesNeeded(nids, needed), want);
}

TEST(LookupsTest, BinarySearchesOverSortedLists) {
  // Must be handed over sorted by tuple, as the binary search relies on that order.
  stateEntryMap m({Entry(1, 1, 1), Entry(5, 9, 40), Entry(5, 10, 80)});
  EXPECT_EQ(m.lookup({types::EventTypeNID{5}, types::EventStateKeyNID{9}}), EventNID{40});
  // Key 11 lies past the last entry and the pair 0, 0 below lies before the first, so a miss at
  // either end must not run off the list.
  EXPECT_EQ(m.lookup({types::EventTypeNID{5}, types::EventStateKeyNID{11}}), std::nullopt);
  EXPECT_EQ(m.lookup({types::EventTypeNID{0}, types::EventStateKeyNID{0}}), std::nullopt);

  std::vector<types::Event> evs;
  // The events themselves are empty; the lookup goes by NID alone, in ascending order here.
  for (int64_t n : {3, 8, 12}) evs.emplace_back(EventNID{n}, hollowmere::Event());
  EventMap events(evs);
  for (int64_t n : {3, 8, 12}) {
    ASSERT_NE(events.Lookup(EventNID{n}), nullptr) << n;
    EXPECT_EQ(events.Lookup(EventNID{n})->EventNID, EventNID{n});
  }
  // One miss before the first NID, one between 8 and 12, and one after the last.
  for (int64_t n : {2, 9, 13}) EXPECT_EQ(events.Lookup(EventNID{n}), nullptr) << n;

  // Of several entries of one tuple the later in the list stays.
  std::vector<StateEntry> list = {Entry(5, 9, 77), Entry(1, 1, 1), Entry(5, 9, 40)};
  // Event 40 replaces 77 although its NID is lower: the position in the list decides. Entries of
  // one tuple must therefore keep their order while being sorted, which is also what lets a later
  // block win over an earlier one.
  SortByTupleKeepingLast(list);
  EXPECT_EQ(list, (std::vector<StateEntry>{Entry(1, 1, 1), Entry(5, 9, 40)}));
}

}  // namespace
}  // namespace korvalin::roomserver::state
