/*
 * Feeds hand-built records straight to the handlers of the room event, EDU and key change
 * consumers and checks what they leave in the store. The fixture joins all three to one set of
 * outgoing queues, one database, a scripted room server and a network whose remotes are down, so
 * that queued events and EDUs can be read back per server. Most tests join users first, because
 * the joined hosts decide where later records go. The fixture's tests are parameterised by
 * database engine; the delta test at the top needs no store.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "federationsender/consumers/eduserver.h"
#include "federationsender/consumers/roomserver.h"
#include "federationsender/testing/fakeremote.h"
#include "federationsender/testing/fakeroomserver.h"
#include "federationsender/testing/forwardingdb_test.h"
#include "internal/crypto.h"
#include "internal/sqlutil/fixture_test.h"
#include "internal/testing/clock.h"

namespace korvalin::federationsender::consumers {
namespace {

using clocks::testing::FakeClock;
using korvalin::testing::Engine;
using std::chrono::seconds;
using testing::FakeNetwork;
namespace rsapi = roomserver::api;
using Strings = std::vector<std::string>;

// The room server's answers: stored events by ID, and rooms by user.
class FakeRoomserver final : public testing::ACLRoomserver {
 public:
  // IDs that are not in Events are left out of the answer without an error, so the consumer itself
  // has to notice a short answer. The test with an unknown state event depends on this.
  Error QueryEventsByID(Context, const rsapi::QueryEventsByIDRequest& req,
                        rsapi::QueryEventsByIDResponse& res) override {
    // Counts calls, not IDs, so a test can tell one batched lookup from none.
    ++EventQueries;
    for (const auto& id : req.EventIDs) {
      if (auto it = Events.find(id); it != Events.end()) res.Events.push_back(it->second);
    }
    return {};
  }
  Error QueryRoomsForUser(Context, const rsapi::QueryRoomsForUserRequest& req,
                          rsapi::QueryRoomsForUserResponse& res) override {
    if (FailRooms) return NewError("room server down");
    // A user without an entry gets an empty list here, not an error; a failure has to be asked for
    // with FailRooms.
    res.RoomIDs = Rooms[req.UserID];
    return {};
  }
  std::map<std::string, hollowmere::HeaderedEvent> Events;
  std::map<std::string, Strings> Rooms;
  int EventQueries = 0;
  bool FailRooms = false;
};

// A store whose joined-host updates fail while Failures is above zero.
class FlakyDatabase final : public testing::ForwardingDatabase {
 public:
  using ForwardingDatabase::ForwardingDatabase;
  Result<std::vector<types::JoinedHost>> UpdateRoom(Context ctx, const std::string& roomID,
                                                    const std::vector<types::JoinedHost>& add,
                                                    const std::vector<std::string>& remove) override {
    // Counts attempts, failed ones included, before the call can return early.
    ++Updates;
    // Each failing call uses up one failure: with Failures at 3, three calls fail and the fourth
    // reaches the real store.
    if (Failures > 0) {
      --Failures;
      return NewError("database is locked");
    }
    return Inner->UpdateRoom(ctx, roomID, add, remove);
  }
  // What a message reads instead.
  Result<std::vector<hollowmere::ServerName>> GetJoinedHostsForRooms(Context ctx,
                                                                     const std::vector<std::string>& roomIDs) override {
    // Draws on the same counter as UpdateRoom, so the scripted failures hit whichever of the two
    // calls a record leads to. Updates stays as it is, which lets a test show that a message only
    // read the hosts.
    if (Failures > 0) {
      --Failures;
      return NewError("database is locked");
    }
    return Inner->GetJoinedHostsForRooms(ctx, roomIDs);
  }
  // Atomic because the retry test runs the handler on a second thread.
  std::atomic<int> Failures{0};
  std::atomic<int> Updates{0};
};

class ConsumerTest : public ::testing::TestWithParam<Engine> {
 protected:
  // Builds from the bottom up: store, configuration, remotes, statistics, metrics, queues, and the
  // consumers last, since each step takes objects made by the ones before it.
  void SetUp() override {
    dsn_ = korvalin::testing::NewDatabase(GetParam(), dir_, "federationsender");
    auto db = storage::NewDatabase(sqlutil::testing::OptionsFor(dsn_), nullptr, clock_);
    ASSERT_TRUE(db.ok()) << db.error();
    // The statistics, the queues and the consumers all share this wrapper, so failures set on it
    // can reach any of them.
    db_ = std::make_shared<FlakyDatabase>(*db);
    // Makes users of me.example the local ones; those of the three remotes below count as foreign.
    global_.ServerName = "me.example";
    cfg_.Matrix = &global_;
    keyCfg_.Matrix = &global_;
    // Every remote refuses streams, so what is queued stays in the store
    // where the tests read it.
    for (const char* r : {"a.example", "b.example", "c.example"}) {
      net_.Add(r);
      net_.SetDown(r, true);
    }
    stats_ = std::make_shared<statistics::Statistics>(db_, 16, clock_);
    auto m = queue::NewQueueMetrics(registry_);
    ASSERT_TRUE(m.ok());
    metrics_ = *m;
    queues_ = std::make_unique<queue::OutgoingQueues>(db_, process_, false, "me.example", net_.Client(), rs_, stats_,
                                                      queue::SigningInfo{}, clock_, &metrics_);
    // With no time to spend on retries, a failure reaches the fatal callback at once. Nothing
    // advances the fixture's fake clock, so a wait between tries on it would not end.
    RetryPolicy noRetries;
    noRetries.Clock = clock_;
    noRetries.Budget = seconds(0);
    // Fatal errors are collected in fatal_ for the tests to inspect.
    rooms_ = std::make_unique<OutputRoomEventConsumer>(process_, cfg_, nullptr, *queues_, db_, rs_, noRetries,
                                                       [this](const Error& err) { fatal_.push_back(err); });
    edus_ = std::make_unique<OutputEDUConsumer>(process_, cfg_, nullptr, *queues_, db_);
    keys_ = std::make_unique<KeyChangeConsumer>(process_, keyCfg_, nullptr, *queues_, db_, rs_);
  }
  // Ends the queues while everything they were given is still alive. The consumers were built on
  // them, so no handler may run after this.
  void TearDown() override { queues_.reset(); }

  // The state key carries the user whose membership changes, and that user's server becomes the
  // host. The sender is @u:me.example in every event, even in a remote user's join.
  hollowmere::HeaderedEvent Member(const std::string& user, const std::string& membership) {
    return Make("m.room.member", user, boost::json::object{{"membership", membership}});
  }
  hollowmere::HeaderedEvent Make(const std::string& type, std::optional<std::string> stateKey,
                                 boost::json::object content = {}) {
    // The running number makes events with the same type and state key differ, so that each has
    // its own ID and QueuedFor can tell them apart.
    content["n"] = ++n_;
    return hollowmere::testing::BuildTestEvent(net_.Me, room_, "@u:me.example", type, std::move(stateKey), content, {},
                                               {}, 1)
        .Headered("6");
  }
  // No state key at all makes this a message. An empty one, as m.room.create has, would still make
  // it a state event.
  hollowmere::HeaderedEvent Message() { return Make("m.room.message", std::nullopt); }

  // The parts of a room event record that tests vary. A default Delta is an event of this server
  // that changes no state. An empty sendAs stands for an event from elsewhere, which updates the
  // hosts but is not passed on.
  struct Delta {
    Strings adds = {}, removes = {}, stateBeforeAdds = {}, stateBeforeRemoves = {};
    std::vector<hollowmere::HeaderedEvent> addEvents = {};
    bool rewrites = false;
    std::string sendAs = "me.example";
  };
  ::korvalin::consumers::ConsumerRecord Record(const boost::json::value& v) {
    ::korvalin::consumers::ConsumerRecord r;
    r.Value = boost::json::serialize(v);
    return r;
  }
  ::korvalin::consumers::ConsumerRecord NewRoomEvent(const hollowmere::HeaderedEvent& ev, const Delta& d) {
    rsapi::OutputEvent out;
    out.Type = rsapi::OutputTypeNewRoomEvent;
    rsapi::OutputNewRoomEvent ore;
    ore.Event = ev;
    ore.RewritesState = d.rewrites;
    ore.AddsStateEventIDs = d.adds;
    // State events given whole here need no lookup. An added ID that is neither in this list nor
    // the event itself has to be fetched from the room server.
    ore.AddStateEvents = d.addEvents;
    ore.RemovesStateEventIDs = d.removes;
    ore.StateBeforeAddsEventIDs = d.stateBeforeAdds;
    ore.StateBeforeRemovesEventIDs = d.stateBeforeRemoves;
    ore.SendAsServer = d.sendAs;
    out.NewRoomEvent = ore;
    return Record(out.ToJSON());
  }
  // A state event that joins the room as it comes: added, and part of the
  // message's own additions.
  void Join(const hollowmere::HeaderedEvent& join, const std::string& sendAs = "me.example") {
    // A failed assertion in a helper ends only the helper, so the test would go on after it. A
    // false result also says little about processing: errors there go to fatal_ while onMessage
    // still returns false.
    ASSERT_FALSE(rooms_->onMessage(NewRoomEvent(join, {.adds = {join->EventID()}, .sendAs = sendAs})));
  }
  // Being a set, it shows a server once however many of its users are joined. A failed read comes
  // back as an empty set and looks like a room without hosts.
  std::set<std::string> Hosts() {
    std::set<std::string> out;
    for (const auto& h : db_->GetJoinedHosts(ctx_, room_).value_or({})) out.insert(h.ServerName);
    return out;
  }
  // The servers the last queued event went to.
  std::set<std::string> QueuedFor(const hollowmere::HeaderedEvent& ev) {
    // Searches the pending events of the three remotes for this event's ID. me.example is not
    // among them, so a test about this server must ask the store itself.
    std::set<std::string> out;
    for (const char* r : {"a.example", "b.example", "c.example"}) {
      auto pending = db_->GetPendingPDUs(ctx_, r, 1000);
      EXPECT_TRUE(pending.ok());
      for (const auto& [receipt, e] : *pending) {
        if (e->EventID() == ev->EventID()) out.insert(r);
      }
    }
    return out;
  }
  // The EDUs queued for a server, oldest first.
  std::vector<hollowmere::EDU> EDUsFor(const std::string& server) {
    std::vector<hollowmere::EDU> out;
    auto pending = db_->GetPendingEDUs(ctx_, server, 1000);
    EXPECT_TRUE(pending.ok());
    for (const auto& [r, e] : *pending) out.push_back(e);
    return out;
  }
  boost::json::object Content(const hollowmere::EDU& e) { return boost::json::parse(e.Content).as_object(); }

  Context ctx_ = Context::Background();
  // Lives longer than the queues, whose tasks log until they stop.
  LogCapture logs_;
  korvalin::testing::TempDir dir_;
  std::string dsn_;
  std::string room_ = "!r:me.example";
  int n_ = 0;
  FakeNetwork net_;
  config::Global global_;
  config::FederationSender cfg_;
  config::KeyServer keyCfg_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<FlakyDatabase> db_;
  std::shared_ptr<statistics::Statistics> stats_;
  metrics::Registry registry_;
  // The queues get its address, so it has to be filled before they are built and outlive them.
  queue::QueueMetrics metrics_;
  process::ProcessContext process_;
  FakeRoomserver rs_;
  // Declared after the store, network, room server and metrics it uses, and so destroyed before
  // them even without the reset in TearDown.
  std::unique_ptr<queue::OutgoingQueues> queues_;
  std::unique_ptr<OutputRoomEventConsumer> rooms_;
  std::unique_ptr<OutputEDUConsumer> edus_;
  std::unique_ptr<KeyChangeConsumer> keys_;
  // What the room event consumer gave up on. Tests that expect success check that it is empty,
  // because the handler's result does not show these errors.
  std::vector<Error> fatal_;
};

// The expected lists follow one rule: pool adds with before_adds and removes with before_removes,
// count each ID once, and drop those found in both pools. For the replaced member the pools are
// {$new, $old} and {$old, $new}, so nothing is left: the state before the event is the one already
// stored. For "only in state before adds" the second pool is empty, so $c stays as an addition.
TEST(CombineDeltasTest, AdditionsAndRemovalsOfOneEventCancel) {
  struct Case {
    std::string name;
    Strings adds, removes, before_adds, before_removes;
    Strings wantAdds, wantRemoves;
  } cases[] = {
      {"plain", {"$a"}, {"$b"}, {}, {}, {"$a"}, {"$b"}},
      {"added and removed before", {"$a"}, {}, {}, {"$a"}, {}, {}},
      {"removed and added before", {}, {"$b"}, {"$b"}, {}, {}, {}},
      {"only in state before adds", {}, {}, {"$c"}, {}, {"$c"}, {}},
      {"only in state before removes", {}, {}, {}, {"$d"}, {}, {"$d"}},
      {"repeats count once", {"$a", "$a"}, {"$a", "$a"}, {}, {}, {}, {}},
      {"a replaced member", {"$new"}, {"$old"}, {"$old"}, {"$new"}, {}, {}},
  };
  for (const auto& c : cases) {
    CombinedDeltas d = CombineDeltas(c.adds, c.removes, c.before_adds, c.before_removes);
    EXPECT_EQ(d.Adds, c.wantAdds) << c.name;
    EXPECT_EQ(d.Removes, c.wantRemoves) << c.name;
  }
}

TEST_P(ConsumerTest, TheFirstEventsOfARoomRecordHostsAndTheNextGoToThem) {
  auto a = Member("@x:a.example", "join");
  Join(a);
  EXPECT_EQ(Hosts(), (std::set<std::string>{"a.example"}));
  EXPECT_TRUE(QueuedFor(a).empty()) << "no hosts were known before it";

  auto b = Member("@y:b.example", "join");
  Join(b);
  // b.example gets its own join because the record does not list that join under
  // stateBeforeRemoves. The addition therefore does not cancel out, and b counts among the servers
  // of the state before the event.
  EXPECT_EQ(QueuedFor(b), (std::set<std::string>{"a.example", "b.example"}));
  auto msg = Message();
  ASSERT_FALSE(rooms_->onMessage(NewRoomEvent(msg, {})));
  EXPECT_EQ(QueuedFor(msg), (std::set<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(rs_.EventQueries, 0) << "the event itself is the only added state";

  // From another server: recorded, not passed on.
  auto c = Member("@z:c.example", "join");
  Join(c, "");
  EXPECT_EQ(Hosts(), (std::set<std::string>{"a.example", "b.example", "c.example"}));
  EXPECT_TRUE(QueuedFor(c).empty());
  EXPECT_TRUE(fatal_.empty());
}

TEST_P(ConsumerTest, AServerStaysWhileOneOfItsUsersIsJoined) {
  auto first = Member("@x1:a.example", "join");
  auto second = Member("@x2:a.example", "join");
  Join(Member("@me:me.example", "join"));
  Join(first);
  Join(second);
  // x1 leaves: its leave replaces its join in the current state.
  auto leave = Member("@x1:a.example", "leave");
  // The deltas cancel: leave and first are in the additions, first and leave in the removals. The
  // recipients are thus the hosts stored before the event, a.example among them.
  ASSERT_FALSE(rooms_->onMessage(NewRoomEvent(leave, {.adds = {leave->EventID()},
                                                      .removes = {first->EventID()},
                                                      .stateBeforeAdds = {first->EventID()},
                                                      .stateBeforeRemoves = {leave->EventID()}})));
  EXPECT_EQ(QueuedFor(leave), (std::set<std::string>{"a.example"})) << "the leaving server sees its own leave";
  auto msg = Message();
  ASSERT_FALSE(rooms_->onMessage(NewRoomEvent(msg, {})));
  // Only the entry for x1's join was removed. The one for x2's join still holds a.example in the
  // room.
  EXPECT_EQ(QueuedFor(msg), (std::set<std::string>{"a.example"}));

  auto leave2 = Member("@x2:a.example", "leave");
  // Takes away the last join from a.example, so the next message has no remote server left to go
  // to.
  ASSERT_FALSE(rooms_->onMessage(NewRoomEvent(leave2, {.adds = {leave2->EventID()}, .removes = {second->EventID()}})));
  auto after = Message();
  ASSERT_FALSE(rooms_->onMessage(NewRoomEvent(after, {})));
  EXPECT_TRUE(QueuedFor(after).empty());
  EXPECT_EQ(Hosts(), (std::set<std::string>{"me.example"}));
}

TEST_P(ConsumerTest, StateBeforeTheEventIsFetchedFromTheRoomServer) {
  // Gives the room a stored host. In a room with none, the first event goes to nobody, whatever
  // its deltas say.
  Join(Member("@me:me.example", "join"));
  auto c = Member("@z:c.example", "join");
  rs_.Events[c->EventID()] = c;
  auto msg = Message();
  // c is in the state before the event but not in the current state after it.
  ASSERT_FALSE(rooms_->onMessage(NewRoomEvent(msg, {.stateBeforeAdds = {c->EventID()}})));
  EXPECT_EQ(rs_.EventQueries, 1);
  EXPECT_EQ(QueuedFor(msg), (std::set<std::string>{"c.example"}));

  // An event the room server does not have fails the processing.
  auto msg2 = Message();
  // The handler returns false here too, and the failure shows only in fatal_. Of the two IDs asked
  // for, the room server has c and lacks $unknown, hence the count of 1 in the message.
  ASSERT_FALSE(rooms_->onMessage(NewRoomEvent(msg2, {.stateBeforeAdds = {"$unknown", c->EventID()}})));
  ASSERT_EQ(fatal_.size(), 1u);
  EXPECT_EQ(fatal_[0].Message(), "missing 1 state events IDs at event \"" + msg2->EventID() + "\"");
}

TEST_P(ConsumerTest, RewrittenStateReplacesTheHostsAndGoesNowhere) {
  Join(Member("@x:a.example", "join"));
  Join(Member("@y:b.example", "join"));
  auto c = Member("@z:c.example", "join");
  auto create = Make("m.room.create", "");
  // Neither a nor b is listed as removed; the rewrite alone drops them. c comes whole in
  // addEvents, so nothing needs fetching. sendAs keeps its default of me.example, so it is the
  // rewrite, not a foreign origin, that keeps the event out of the queues.
  ASSERT_FALSE(rooms_->onMessage(
      NewRoomEvent(create, {.adds = {create->EventID(), c->EventID()}, .addEvents = {c}, .rewrites = true})));
  EXPECT_EQ(Hosts(), (std::set<std::string>{"c.example"}));
  EXPECT_TRUE(QueuedFor(create).empty());
}

TEST_P(ConsumerTest, PeekingServersReceiveTheRoomsEvents) {
  Join(Member("@me:me.example", "join"));
  rsapi::OutputEvent peek;
  peek.Type = rsapi::OutputTypeNewInboundPeek;
  peek.NewInboundPeek = rsapi::OutputNewInboundPeek{room_, "peek1", "$latest", "b.example", 3600000};
  ASSERT_FALSE(rooms_->onMessage(Record(peek.ToJSON())));
  auto stored = db_->GetInboundPeek(ctx_, "b.example", room_, "peek1");
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(stored->RenewalInterval, 3600000);
  auto msg = Message();
  ASSERT_FALSE(rooms_->onMessage(NewRoomEvent(msg, {})));
  // No user of b.example is joined, so the peek alone makes it a recipient. me.example, the one
  // joined host, is this server.
  EXPECT_EQ(QueuedFor(msg), (std::set<std::string>{"b.example"}));
}

TEST_P(ConsumerTest, AMessageWritesNoHostsAndGoesNowhereInARoomOfThisServerAlone) {
  Join(Member("@me:me.example", "join"));
  Join(Member("@you:me.example", "join"));
  // Read after both joins, since those do write hosts; the message must leave the count where it
  // is.
  const int updates = db_->Updates.load();
  auto msg = Message();
  ASSERT_FALSE(rooms_->onMessage(NewRoomEvent(msg, {})));
  EXPECT_EQ(db_->Updates.load(), updates) << "a message changes no hosts";
  // QueuedFor does not look at me.example, so the store is asked directly whether this server
  // queued the message for itself.
  auto pending = db_->GetPendingPDUs(ctx_, "me.example", 1000);
  ASSERT_TRUE(pending.ok());
  EXPECT_TRUE(pending->empty());
  EXPECT_EQ(Hosts(), (std::set<std::string>{"me.example"}));
  // A remote server's join still goes through the hosts, and the next
  // message to it.
  auto a = Member("@x:a.example", "join");
  Join(a);
  EXPECT_GT(db_->Updates.load(), updates);
  auto next = Message();
  ASSERT_FALSE(rooms_->onMessage(NewRoomEvent(next, {})));
  EXPECT_EQ(QueuedFor(next), (std::set<std::string>{"a.example"}));
  EXPECT_TRUE(fatal_.empty());
}

TEST_P(ConsumerTest, OtherMessagesChangeNothing) {
  Join(Member("@x:a.example", "join"));
  const std::string others[] = {"new_invite_event", "retire_invite_event", "redacted_event", "old_room_event",
                                "new_peek",         "retire_peek",         "unheard_of"};
  for (const auto& type : others) {
    // The records carry a type and no body, so a handler that began to read details for one of
    // these types would find none.
    EXPECT_FALSE(rooms_->onMessage(Record(boost::json::object{{"type", type}}))) << type;
  }
  // An array is valid JSON but not a record, and the next value is not JSON at all. Both are
  // passed over without a fatal error, so one malformed record does not stop the consumer.
  EXPECT_FALSE(rooms_->onMessage(Record(boost::json::array{1, 2})));
  ::korvalin::consumers::ConsumerRecord junk;
  junk.Value = "not json";
  EXPECT_FALSE(rooms_->onMessage(junk));
  EXPECT_EQ(Hosts(), (std::set<std::string>{"a.example"}));
  EXPECT_TRUE(fatal_.empty());
}

TEST_P(ConsumerTest, AFailingStoreIsRetriedThenTheFailureIsFatal) {
  Join(Member("@x:a.example", "join"));
  // The waits between tries run on a clock of their own, so that only
  // they move it.
  auto retryClock = std::make_shared<FakeClock>();
  RetryPolicy policy = StoreRetryPolicy(retryClock);
  clocks::WallTime fatalAt{};
  // Replaces the fixture's consumer, which does not retry. The join above still went through the
  // old one. The callback also notes the time on the retry clock, so the length of the retrying
  // can be measured.
  rooms_ = std::make_unique<OutputRoomEventConsumer>(process_, cfg_, nullptr, *queues_, db_, rs_, policy,
                                                     [&](const Error& err) {
                                                       fatal_.push_back(err);
                                                       fatalAt = retryClock->Now();
                                                     });
  // Moves the clock along while the handler waits between tries.
  auto drive = [&](std::function<void()> handle) {
    // The handler blocks between tries, so it runs on a thread of its own while this one moves the
    // clock. The join at the end comes before the test reads fatal_ and fatalAt, which the
    // handler's thread may have written.
    std::atomic<bool> done{false};
    std::thread t([&] {
      handle();
      done = true;
    });
    while (!done) {
      // Asks without waiting, so the loop also sees a handler that finishes without another pause.
      // Jumping exactly to the next deadline keeps real time out of it: the clock advances by the
      // waits alone.
      if (retryClock->WaitForWaiters(1, seconds(0))) {
        retryClock->Advance(retryClock->NextDeadline() - retryClock->Now());
      }
      std::this_thread::yield();
    }
    t.join();
  };

  // A message reads the joined hosts and writes none, so it is that read which fails three times
  // and succeeds on the fourth try.
  db_->Failures = 3;
  auto msg = Message();
  drive([&] { EXPECT_FALSE(rooms_->onMessage(NewRoomEvent(msg, {}))); });
  EXPECT_TRUE(fatal_.empty());
  EXPECT_EQ(db_->Failures, 0);
  EXPECT_EQ(QueuedFor(msg), (std::set<std::string>{"a.example"}));

  // More failures than the policy has time for, so the handler gives up before the store recovers.
  db_->Failures = 1000;
  auto doomed = Message();
  const auto before = retryClock->Now();
  drive([&] { (void)rooms_->onMessage(NewRoomEvent(doomed, {})); });
  ASSERT_EQ(fatal_.size(), 1u);
  EXPECT_EQ(fatal_[0].Message(), "database is locked");
  // Bounds the retrying on both sides: giving up early would lose events over a short outage, and
  // running far past 30 seconds would hold up the consumer.
  EXPECT_GE(fatalAt - before, seconds(30));
  EXPECT_LE(fatalAt - before, seconds(31));
  bool logged = false;
  for (const auto& e : logs_.Entries()) {
    if (e.level == Level::Error && e.message == "roomserver output log: write room event failure") {
      // The log entry has to name the event that was given up on, not merely report a failure.
      logged = logs_.Field(e, "event_id") == doomed->EventID();
    }
  }
  EXPECT_TRUE(logged);
}

TEST_P(ConsumerTest, DisabledFederationStillRecordsHosts) {
  // Wired as in SetUp, but with the third argument true, which turns sending off. It is declared
  // before the consumer that uses it and so outlives it.
  queue::OutgoingQueues disabled(db_, process_, true, "me.example", net_.Client(), rs_, stats_, {}, clock_, &metrics_);
  OutputRoomEventConsumer c(process_, cfg_, nullptr, disabled, db_, rs_, {},
                            [this](const Error& err) { fatal_.push_back(err); });
  // This join goes through the fixture's consumer, with federation on; only b's goes through the
  // one under test. Both write to the same store, so both hosts show up below.
  Join(Member("@x:a.example", "join"));
  auto b = Member("@y:b.example", "join");
  EXPECT_FALSE(c.onMessage(NewRoomEvent(b, {.adds = {b->EventID()}})));
  EXPECT_EQ(Hosts(), (std::set<std::string>{"a.example", "b.example"}));
  EXPECT_TRUE(logs_.Contains(Level::Info, "Federation disabled"));
  EXPECT_TRUE(fatal_.empty());
}

TEST_P(ConsumerTest, TypingNoticesOfLocalUsersGoToTheRoomsServers) {
  Join(Member("@x:a.example", "join"));
  Join(Member("@y:b.example", "join"));
  auto typing = [&](const std::string& user, bool on) {
    return Record(
        boost::json::object{{"event", {{"type", "m.typing"}, {"room_id", room_}, {"user_id", user}, {"typing", on}}},
                            {"ExpireTime", nullptr}});
  };
  // A remote user's typing is for that user's own server to send. Passing it on from here would
  // deliver it twice.
  ASSERT_FALSE(edus_->onTypingEvent(typing("@x:a.example", true)));
  EXPECT_TRUE(EDUsFor("a.example").empty());
  EXPECT_TRUE(logs_.Contains(Level::Info, "Suppressing typing notif: originated elsewhere"));

  ASSERT_FALSE(edus_->onTypingEvent(typing("@u:me.example", true)));
  for (const char* server : {"a.example", "b.example"}) {
    auto got = EDUsFor(server);
    ASSERT_EQ(got.size(), 1u) << server;
    EXPECT_EQ(got[0].Type, "m.typing");
    // Typing notices are queued with no origin, unlike the receipts, to-device messages and key
    // changes in the tests below, which carry me.example.
    EXPECT_EQ(got[0].Origin, "");
    EXPECT_EQ(Content(got[0]),
              (boost::json::object{{"room_id", room_}, {"typing", true}, {"user_id", "@u:me.example"}}));
  }
}

TEST_P(ConsumerTest, ReceiptsGoOutAsReadReceipts) {
  Join(Member("@x:a.example", "join"));
  auto receipt = [&](const std::string& user, const std::string& type) {
    return Record(boost::json::object{
        {"user_id", user}, {"room_id", room_}, {"event_id", "$e"}, {"type", type}, {"timestamp", 1234}});
  };
  ASSERT_FALSE(edus_->onReceiptEvent(receipt("@x:a.example", "m.read")));
  EXPECT_TRUE(EDUsFor("a.example").empty());
  ASSERT_FALSE(edus_->onReceiptEvent(receipt("@u:me.example", "m.read.private")));
  auto got = EDUsFor("a.example");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type, "m.receipt");
  EXPECT_EQ(got[0].Origin, "me.example");
  // The content nests room, receipt type and user, in that order. room_ is spliced in as a key,
  // which works because it holds no character that JSON has to escape.
  EXPECT_EQ(Content(got[0]),
            boost::json::parse(R"({")" + room_ +
                               R"(":{"m.read":{"@u:me.example":{"data":{"ts":1234},"event_ids":["$e"]}}}})"));
}

TEST_P(ConsumerTest, SendToDeviceMessagesGoToTheRecipientsServerOnly) {
  Join(Member("@x:a.example", "join"));
  Join(Member("@y:b.example", "join"));
  auto message = [&](const std::string& sender, const std::string& recipient) {
    return Record(boost::json::object{{"user_id", recipient},
                                      {"device_id", "DEV"},
                                      {"sender", sender},
                                      {"type", "m.room_key"},
                                      {"content", {{"k", "v"}}}});
  };
  // Three directions in turn: remote to remote, local to local, and local to remote. Only the last
  // is queued. a.example shares the room and still gets nothing, because the recipient's server
  // decides the destination, not the joined hosts.
  ASSERT_FALSE(edus_->onSendToDeviceEvent(message("@x:a.example", "@y:b.example")));
  ASSERT_FALSE(edus_->onSendToDeviceEvent(message("@u:me.example", "@v:me.example")));
  ASSERT_FALSE(edus_->onSendToDeviceEvent(message("@u:me.example", "@y:b.example")));
  EXPECT_TRUE(EDUsFor("a.example").empty());
  auto got = EDUsFor("b.example");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type, "m.direct_to_device");
  EXPECT_EQ(got[0].Origin, "me.example");
  auto content = Content(got[0]);
  const std::string id(content.at("message_id").as_string());
  EXPECT_TRUE(std::regex_match(id, std::regex("[A-Za-z0-9]{32}"))) << id;
  // The ID is made afresh for each message, so its shape is checked first and it is then taken
  // out, leaving content that can be compared exactly.
  content.erase("message_id");
  EXPECT_EQ(content,
            boost::json::parse(
                R"({"sender":"@u:me.example","type":"m.room_key","messages":{"@y:b.example":{"DEV":{"k":"v"}}}})"));
}

TEST_P(ConsumerTest, KeyChangesOfLocalUsersGoToTheServersTheyShareRoomsWith) {
  Join(Member("@x:a.example", "join"));
  // The user's rooms come from the room server and the hosts of those rooms from the store. Both
  // have to be set up, or the change has nowhere to go.
  rs_.Rooms["@u:me.example"] = {room_};
  auto change = [&](const std::string& user, int64_t stream, std::optional<std::string> keys) {
    boost::json::object o{{"UserID", user}, {"DeviceID", "DEV"}, {"DisplayName", "phone"}, {"StreamID", stream}};
    // Records carry the key JSON in Base64, or null when there is none. Absent and empty keys are
    // separate inputs, and both mean a deleted device.
    o["KeyJSON"] = keys ? boost::json::value(crypto::Base64Encode(*keys)) : boost::json::value(nullptr);
    return Record(o);
  };
  // prev is the expected prev_id: null for stream 1, otherwise a list holding the stream ID less
  // one. Stream 7 gives [6] although the change sent before it was 1, so the value is worked out
  // from the record and not from what was last sent.
  struct Case {
    std::string name;
    int64_t stream;
    std::optional<std::string> keys;
    boost::json::value prev;
    bool deleted;
  } cases[] = {
      {"first change", 1, R"({"algorithms":["a"]})", nullptr, false},
      {"later change", 7, R"({"algorithms":["a"]})", boost::json::array{6}, false},
      {"deleted, no key JSON", 8, std::nullopt, boost::json::array{7}, true},
      {"deleted, empty key JSON", 9, "", boost::json::array{8}, true},
  };
  ASSERT_FALSE(keys_->onMessage(change("@x:a.example", 1, "{}")));
  EXPECT_TRUE(EDUsFor("a.example").empty()) << "remote users' changes are their server's to send";
  for (const auto& c : cases) {
    ASSERT_FALSE(keys_->onMessage(change("@u:me.example", c.stream, c.keys)));
  }
  auto got = EDUsFor("a.example");
  // The remote user's change queued nothing, so there is one EDU per case. They come back oldest
  // first, which lets got[i] be matched with cases[i].
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(got[i].Type, "m.device_list_update");
    EXPECT_EQ(got[i].Origin, "me.example");
    auto content = Content(got[i]);
    EXPECT_EQ(content.at("user_id"), "@u:me.example");
    EXPECT_EQ(content.at("device_id"), "DEV");
    EXPECT_EQ(content.at("device_display_name"), "phone");
    EXPECT_EQ(content.at("stream_id"), c.stream);
    EXPECT_EQ(content.at("prev_id"), c.prev);
    EXPECT_EQ(content.at("deleted"), c.deleted);
    if (c.deleted) {
      // A deleted device has keys present but null, for both ways of deleting it.
      EXPECT_TRUE(content.at("keys").is_null());
    } else {
      EXPECT_EQ(content.at("keys"), boost::json::parse(*c.keys));
    }
  }
  // A room server that cannot answer drops the change.
  rs_.FailRooms = true;
  // The handler reports no failure and the EDU count stays the same, so this change is lost to the
  // other servers rather than tried again.
  ASSERT_FALSE(keys_->onMessage(change("@u:me.example", 10, "{}")));
  EXPECT_EQ(EDUsFor("a.example").size(), std::size(cases));
}

// Supplies the engines for the parameterised tests above; without it they would have no parameter
// to run with.
KV_ENGINE_SUITE(ConsumerTest);

}  // namespace
}  // namespace korvalin::federationsender::consumers
