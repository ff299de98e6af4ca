// The room event consumer over a real store and a room server fake: which
// services an event interests, what is queued and woken, and that a busy
// store loses nothing.

#include "appservice/consumers/roomserver.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "appservice/testing/events_test.h"
#include "appservice/testing/fakeservice_test.h"
#include "internal/sqlutil/fixture_test.h"
#include "internal/testing/clock.h"
#include "roomserver/api/fakeapi_test.h"
#include "roomserver/api/output.h"
#include "tests/testutil/testutil.h"

namespace korvalin::appservice::consumers {
namespace {

using testing::MakeEvent;
using testing::Registration;
namespace rsapi = roomserver::api;

const Context kCtx = Context::Background();

// Aliases and joined members per room, as the test sets them; a room
// listed in failAliases fails the alias query.
class FakeRoomserver final : public rsapi::testing::FakeRoomserverAPI {
 public:
  // A room the test never set up gets an empty list from the map's operator[], so it has no
  // aliases and no members rather than an error.
  Error GetAliasesForRoomID(Context, const rsapi::GetAliasesForRoomIDRequest& req,
                            rsapi::GetAliasesForRoomIDResponse& res) override {
    if (failAliases.count(req.RoomID)) return NewError("aliases unavailable");
    res.Aliases = aliases[req.RoomID];
    return {};
  }
  Error QueryMembershipsForRoom(Context, const rsapi::QueryMembershipsForRoomRequest& req,
                                rsapi::QueryMembershipsForRoomResponse& res) override {
    // The consumer must ask for joined members only, since it does not look at the membership
    // value of what comes back.
    EXPECT_TRUE(req.JoinedOnly);
    res.JoinEvents = joined[req.RoomID];
    return {};
  }
  // A joined member's event as the room server lists it.
  void Join(const std::string& roomID, const std::string& userID,
            const std::string& content = R"({"membership":"join"})") {
    // Sender and state key are the same user, as when someone joins on their own. The content can
    // be replaced to list a malformed member.
    hollowmere::ClientEvent e;
    e.RoomID = roomID;
    e.Type = "m.room.member";
    e.StateKey = userID;
    e.Sender = userID;
    e.Content = content;
    joined[roomID].push_back(e);
  }

  std::map<std::string, std::vector<std::string>> aliases;
  std::map<std::string, std::vector<hollowmere::ClientEvent>> joined;
  std::set<std::string> failAliases;
};

// The real store, failing the first `failures` writes of queued events.
class BusyStore final : public storage::Database {
 public:
  // Takes over the real store and passes everything through to it, apart from the failures it
  // injects into StoreEvents.
  explicit BusyStore(std::unique_ptr<storage::Database> real) : real_(std::move(real)) {}
  int failures = 0;
  int storeCalls = 0;

  Result<int64_t> CountEventsWithAppServiceID(Context ctx, const std::string& id) override {
    return real_->CountEventsWithAppServiceID(ctx, id);
  }
  Result<storage::EventsBatch> GetEventsWithAppServiceID(Context ctx, const std::string& id, int limit) override {
    return real_->GetEventsWithAppServiceID(ctx, id, limit);
  }
  Result<int64_t> GetLatestTxnID(Context ctx) override { return real_->GetLatestTxnID(ctx); }
  Result<std::vector<korvalin::consumers::PartitionOffset>> PartitionOffsets(Context ctx,
                                                                             const std::string& topic) override {
    return real_->PartitionOffsets(ctx, topic);
  }
  Error RemoveEventsBeforeAndIncludingID(Context ctx, const std::string& id, int64_t max) override {
    return real_->RemoveEventsBeforeAndIncludingID(ctx, id, max);
  }
  Error SetPartitionOffset(Context ctx, const std::string& topic, int32_t p, int64_t o) override {
    return real_->SetPartitionOffset(ctx, topic, p, o);
  }
  Error StoreEvent(Context ctx, const std::string& id, const hollowmere::HeaderedEvent& ev) override {
    // Goes through this class's own StoreEvents, so single writes are counted and can fail as
    // well.
    return StoreEvents(ctx, {{id, ev}});
  }
  Error StoreEvents(Context ctx, const std::vector<storage::QueuedEvent>& events) override {
    // Failed tries count too: with failures at 3, the fourth call is the first to reach the real
    // store. A failed try returns before that store is touched, so it leaves no rows behind.
    ++storeCalls;
    if (failures > 0) {
      --failures;
      return NewError("database is locked");
    }
    return real_->StoreEvents(ctx, events);
  }
  Error UpdateTxnIDForEvents(Context ctx, const std::string& id, int64_t max, int64_t txn) override {
    return real_->UpdateTxnIDForEvents(ctx, id, max, txn);
  }

 private:
  std::unique_ptr<storage::Database> real_;
};

// Registration YAML with a single namespace entry of the given kind (users, rooms or aliases). The
// regex has to be quoted, because YAML gives a leading @, ! or # a meaning of its own. The bot's
// localpart is derived from the ID, so services in one test do not share a bot.
std::string Service(const std::string& id, const std::string& kind, const std::string& regex,
                    const std::string& url = "http://127.0.0.1:1") {
  return "id: " + id + "\nurl: " + (url.empty() ? "''" : url) +
         "\nas_token: at\nhs_token: ht\nsender_localpart: " + id + "_bot\nnamespaces:\n  " + kind +
         ":\n    - exclusive: true\n      regex: '" + regex + "'\n";
}

// Fills only the value, which is all that OnMessage reads from a record.
korvalin::consumers::ConsumerRecord Message(const rsapi::OutputEvent& out) {
  korvalin::consumers::ConsumerRecord r;
  r.Value = boost::json::serialize(out.ToJSON());
  return r;
}

// Wraps an event, and optionally the state events it adds, in the form the room server publishes.
korvalin::consumers::ConsumerRecord NewRoomEvent(const hollowmere::HeaderedEvent& ev,
                                                 std::vector<hollowmere::HeaderedEvent> addsState = {}) {
  rsapi::OutputEvent out;
  out.Type = rsapi::OutputTypeNewRoomEvent;
  out.NewRoomEvent.emplace();
  out.NewRoomEvent->Event = ev;
  out.NewRoomEvent->AddStateEvents = std::move(addsState);
  return Message(out);
}

// Hands messages straight to OnMessage and never calls Start, so no loop runs and the results can
// be checked as soon as the call returns.
class ConsumerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::NewDatabase(
        sqlutil::testing::OptionsFor(korvalin::testing::NewDatabase(korvalin::testing::Engine::SQLite, dir_)));
    ASSERT_TRUE(db.ok()) << db.error();
    store_ = std::make_unique<BusyStore>(std::move(db).value());
  }
  // Call once per test and before any message. The fixture and the consumer hold the same state
  // objects, which is how WakeUps sees the consumer's notifications. The log consumer may be null
  // here because nothing is read from a log.
  void Services(const std::vector<std::string>& yamls) {
    for (const auto& y : yamls) {
      states_.push_back(std::make_shared<workers::ApplicationServiceWorkerState>(Registration(y)));
    }
    consumer_ = std::make_unique<OutputRoomEventConsumer>(process_, cfg_, nullptr, store_.get(), &rs_, states_, clock_);
  }
  // The event IDs queued for a service, in queue order.
  std::vector<std::string> Queued(const std::string& id) {
    // The limit is far above what a test queues, so the list is complete.
    auto b = store_->GetEventsWithAppServiceID(kCtx, id, 1000);
    std::vector<std::string> out;
    for (const auto& e : b->Events) out.push_back(e->EventID());
    return out;
  }
  // An unknown ID gives 0, just like a service that was never woken, so a mistyped ID would pass a
  // check for zero.
  uint64_t WakeUps(const std::string& id) {
    for (const auto& s : states_) {
      if (s->AppService.ID == id) return s->WakeUps();
    }
    return 0;
  }

  // The consumer keeps plain pointers and references to process_, rs_ and store_. They are
  // declared before it and so are destroyed after it.
  korvalin::testing::TempDir dir_;
  config::Korvalin cfg_;
  process::ProcessContext process_;
  FakeRoomserver rs_;
  std::unique_ptr<BusyStore> store_;
  workers::States states_;
  std::unique_ptr<OutputRoomEventConsumer> consumer_;
  // Runs through the waits between tries and records them.
  std::shared_ptr<clocks::testing::FakeClock> clock_ = [] {
    auto c = std::make_shared<clocks::testing::FakeClock>();
    c->AdvanceOnWait();
    return c;
  }();
  // The recorded waits in milliseconds, in the order they were asked for.
  std::vector<int> Sleeps() {
    std::vector<int> out;
    for (auto d : clock_->Waits()) {
      out.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    }
    return out;
  }
};

// Each service but the last has one namespace that a single rule can match, so the set of services
// that queue an event shows which rule applied. The last covers every user but has no URL and must
// stay out of every case.
TEST_F(ConsumerTest, EachRuleOfInterest) {
  Services({
      Service("sender", "users", "@bridge_.*"),
      Service("room", "rooms", "!bridged:.*"),
      Service("alias", "aliases", "#bridged_.*"),
      Service("member", "users", "@member_.*"),
      Service("nourl", "users", ".*", ""),
  });
  // The matching alias comes second, so the search has to go past the first one. The members of
  // !joined are ordered the same way.
  rs_.aliases["!aliased:hs.test"] = {"#plain:hs.test", "#bridged_a:hs.test"};
  rs_.Join("!joined:hs.test", "@carol:hs.test");
  rs_.Join("!joined:hs.test", "@member_y:hs.test");
  // This room fails the alias query but has a matching member, so an event for "member" proves
  // that the judging went on after the failure.
  rs_.failAliases.insert("!noaliases:hs.test");
  rs_.Join("!noaliases:hs.test", "@member_z:hs.test");
  // @member_q would match the namespace; only the content, valid JSON but not an object, keeps it
  // from counting.
  rs_.Join("!badmember:hs.test", "@member_q:hs.test", "[]");

  struct Case {
    const char* name;
    hollowmere::HeaderedEvent ev;
    std::set<std::string> want;
  };
  // Most cases use @carol, whom no namespace covers except that of "nourl", and !x, a room with no
  // aliases or members, so that only the rule under test can match. In the topic case the state
  // key looks like a covered user, but the event is no membership.
  const Case cases[] = {
      {"sender in a user namespace", MakeEvent("!x:hs.test", "@bridge_a:hs.test"), {"sender"}},
      {"room in a room namespace", MakeEvent("!bridged:hs.test", "@carol:hs.test"), {"room"}},
      {"membership of a user in a user namespace",
       MakeEvent("!x:hs.test", "@carol:hs.test", "m.room.member", "@member_x:hs.test", {{"membership", "invite"}}),
       {"member"}},
      {"state key of another type does not count",
       MakeEvent("!x:hs.test", "@carol:hs.test", "m.room.topic", "@member_x:hs.test", {{"topic", "t"}}),
       {}},
      {"an alias of the room in an alias namespace", MakeEvent("!aliased:hs.test", "@carol:hs.test"), {"alias"}},
      {"a joined member in a user namespace", MakeEvent("!joined:hs.test", "@carol:hs.test"), {"member"}},
      {"a failed alias query leaves the joined members", MakeEvent("!noaliases:hs.test", "@carol:hs.test"), {"member"}},
      {"a member whose content is no object is skipped", MakeEvent("!badmember:hs.test", "@carol:hs.test"), {}},
      {"nothing matches", MakeEvent("!x:hs.test", "@carol:hs.test"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, size_t> before;
    // The store keeps the rows of earlier cases, so the queue lengths are noted before each
    // message.
    for (const auto& s : states_) before[s->AppService.ID] = Queued(s->AppService.ID).size();
    ASSERT_FALSE(consumer_->OnMessage(NewRoomEvent(c.ev)));
    for (const auto& s : states_) {
      const std::string& id = s->AppService.ID;
      std::vector<std::string> q = Queued(id);
      // The queue must have grown and must end with this event. After the first case "sender"
      // holds 1 row; in the second it still holds 1, and 1 > 1 is false, so the old row does not
      // count.
      bool queued = q.size() > before[id] && q.back() == c.ev->EventID();
      EXPECT_EQ(queued, c.want.count(id) == 1) << id;
    }
  }
  EXPECT_TRUE(Queued("nourl").empty());
  EXPECT_EQ(WakeUps("nourl"), 0u);
}

// Both services cover the room, so the three events of the message make six rows in one write.
TEST_F(ConsumerTest, EveryEventOfAMessageForEveryServiceInConfigurationOrder) {
  Services({Service("one", "rooms", "!r:.*"), Service("two", "rooms", "!r:.*")});
  auto ev = MakeEvent("!r:hs.test", "@carol:hs.test");
  auto s1 = MakeEvent("!r:hs.test", "@carol:hs.test", "m.room.name", "", {{"name", "n"}});
  auto s2 = MakeEvent("!r:hs.test", "@carol:hs.test", "m.room.topic", "", {{"topic", "t"}});
  // If the six rows get IDs 1 to 6, grouping by service gives "one" 1 to 3 and "two" 4 to 6, and
  // the check below holds as 3 < 6 - 2. Alternating rows would give "one" a highest ID of 5, and 5
  // < 4 fails.
  ASSERT_FALSE(consumer_->OnMessage(NewRoomEvent(ev, {s1, s2})));
  const std::vector<std::string> want = {ev->EventID(), s1->EventID(), s2->EventID()};
  EXPECT_EQ(Queued("one"), want);
  EXPECT_EQ(Queued("two"), want);
  // The first service's rows come first.
  EXPECT_LT(store_->GetEventsWithAppServiceID(kCtx, "one", 50)->MaxID,
            store_->GetEventsWithAppServiceID(kCtx, "two", 50)->MaxID - 2);
  // One wake-up per stored row, not per message.
  EXPECT_EQ(WakeUps("one"), 3u);
  EXPECT_EQ(WakeUps("two"), 3u);
}

// Neither an invite nor a value that is not JSON may queue anything, and both must return without
// an error.
TEST_F(ConsumerTest, OtherMessagesQueueNothing) {
  testing::CapturedLog log;
  Services({Service("all", "users", ".*")});
  // The service covers every user, so the sender and the invited user would both match; the type
  // of the message alone keeps the invite out.
  rsapi::OutputEvent invite;
  invite.Type = rsapi::OutputTypeNewInviteEvent;
  invite.NewInviteEvent.emplace();
  invite.NewInviteEvent->RoomVersion = testing::kVersion;
  invite.NewInviteEvent->Event =
      MakeEvent("!r:hs.test", "@carol:hs.test", "m.room.member", "@bob:hs.test", {{"membership", "invite"}});
  korvalin::consumers::ConsumerRecord garbage;
  garbage.Value = "{not json";
  for (const auto& msg : {Message(invite), garbage}) EXPECT_FALSE(consumer_->OnMessage(msg));
  EXPECT_TRUE(Queued("all").empty());
  EXPECT_TRUE(log.Has("roomserver output log: message parse failure"));
}

// A failed store is tried again, with growing waits, until it goes
// through; each event is queued once.
TEST_F(ConsumerTest, BusyStoreLosesNothingAndDuplicatesNothing) {
  Services({Service("one", "rooms", "!r:.*"), Service("two", "rooms", "!r:.*")});
  // Three failures and then a success make four calls with three waits between them. The waits
  // double from 100 ms and stay well below the 10 s limit.
  store_->failures = 3;
  auto ev = MakeEvent("!r:hs.test", "@carol:hs.test");
  ASSERT_FALSE(consumer_->OnMessage(NewRoomEvent(ev)));
  EXPECT_EQ(store_->storeCalls, 4);
  EXPECT_EQ(Sleeps(), (std::vector<int>{100, 200, 400}));
  // One row per service shows that the retries repeated the write as a whole and added nothing
  // twice.
  EXPECT_EQ(Queued("one"), std::vector<std::string>{ev->EventID()});
  EXPECT_EQ(Queued("two"), std::vector<std::string>{ev->EventID()});
}

}  // namespace
}  // namespace korvalin::appservice::consumers
