/*
 * Runs OutgoingQueues against a fake network, a fake room server and a database of the engine
 * under test, with time moved by hand through a FakeClock. The fixture builds the queues, lets the
 * start-up refill pass and supplies events, EDUs and stored rows; a test then sends, and compares
 * what the remotes recorded with the rows left in the store and with the gauges. Sending happens
 * on tasks of the queues, so outcomes are polled with Eventually or the remotes' wait calls.
 * Before time is moved, a test first waits for a sign that something is already waiting on the
 * clock, be it a registered waiter or the back-off gauge.
 */
#include "federationsender/queue/queue.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "federationsender/queue/destinationqueue.h"
#include "federationsender/testing/fakeremote.h"
#include "federationsender/testing/fakeroomserver.h"
#include "internal/sqlutil/fixture_test.h"
#include "internal/testing/clock.h"

namespace korvalin::federationsender::queue {
namespace {

using clocks::testing::FakeClock;
using korvalin::testing::Engine;
using std::chrono::seconds;
using testing::Eventually;
using testing::FakeNetwork;
using testing::FakeRemote;

using testing::ACLRoomserver;

// Members are destroyed in reverse order of declaration, and the order below relies on it: queues_
// comes last because OutgoingQueues keeps plain references to process_ and rs_ and works on gauges
// registered in registry_.
class QueueTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    dsn_ = korvalin::testing::NewDatabase(GetParam(), dir_, "federationsender");
    auto db = storage::NewDatabase(sqlutil::testing::OptionsFor(dsn_), nullptr, clock_);
    ASSERT_TRUE(db.ok()) << db.error();
    db_ = *db;
    // A registry per test keeps the gauges apart from the process-wide ones, so a test can compare
    // them with exact values such as 0 or 2.
    auto m = NewQueueMetrics(registry_);
    ASSERT_TRUE(m.ok());
    metrics_ = *m;
  }
  // Destroying the queues stops their tasks and waits for them, so none is still running when the
  // rest of the fixture goes.
  void TearDown() override { queues_.reset(); }

  // Builds the queues; with stored work, the refill comes once the clock
  // passes 5 s.
  OutgoingQueues& Start(bool disabled = false, uint32_t threshold = 16) {
    // The queues, the store and the statistics share one clock, so a deadline set by Failure() is
    // reached by advancing clock_. The threshold is the number of counted failures that blacklists
    // a server; 16 leaves room for tests that fail once or twice.
    stats_ = std::make_shared<statistics::Statistics>(db_, threshold, clock_);
    queues_ = std::make_unique<OutgoingQueues>(db_, process_, disabled, net_.Me.Name, net_.Client(), rs_, stats_,
                                               SigningInfo{net_.Me.Name, net_.Me.ID, net_.Me.Pair.private_key}, clock_,
                                               &metrics_);
    return *queues_;
  }
  // Starts the queues and lets the start-up refill pass.
  OutgoingQueues& StartAndHydrate(uint32_t threshold = 16) {
    Start(false, threshold);
    // The refill timer has to be waiting before time jumps. If the clock moved first, the 5 s
    // would be counted from the later time and the refill would not come.
    EXPECT_TRUE(clock_->WaitForWaiters(1));
    clock_->Advance(seconds(5));
    return *queues_;
  }
  // The number goes into the body, so different numbers give different event IDs; the tests that
  // look for lost or repeated events depend on that.
  hollowmere::HeaderedEvent Event(int i) {
    return hollowmere::testing::BuildTestEvent(net_.Me, "!r:me.example", "@u:me.example", "m.room.message",
                                               std::nullopt, boost::json::object{{"body", i}}, {}, {}, 1)
        .Headered("6");
  }
  // The content names a room, which makes the EDU subject to that room's server ACLs.
  hollowmere::EDU TypingEDU(int i, const std::string& room = "!r:me.example") {
    return hollowmere::EDU{
        "m.typing", "", "",
        "{\"room_id\":\"" + room + "\",\"typing\":true,\"user_id\":\"@u" + std::to_string(i) + ":me.example\"}"};
  }
  // Stores work for a destination as a previous run would have left it.
  void Seed(const std::string& destination, int pdus, int edus) {
    // Each row takes two steps: the JSON is stored once, then its receipt is tied to the
    // destination. Call this before Start, so that the refill finds the rows.
    for (int i = 0; i < pdus; i++) {
      auto r = db_->StoreJSON(ctx_, Event(i).ToJSON());
      ASSERT_TRUE(r.ok());
      ASSERT_FALSE(db_->AssociatePDUWithDestination(ctx_, "", destination, *r));
    }
    for (int i = 0; i < edus; i++) {
      auto r = db_->StoreJSON(ctx_, boost::json::serialize(TypingEDU(i).ToJSON()));
      ASSERT_TRUE(r.ok());
      ASSERT_FALSE(db_->AssociateEDUWithDestination(ctx_, destination, *r));
    }
  }
  int64_t Pending(const std::string& destination) {
    return db_->GetPendingPDUCount(ctx_, destination).value_or(-1) +
           db_->GetPendingEDUCount(ctx_, destination).value_or(-1);
  }
  double Total() { return metrics_.DestinationQueueTotal->Value(); }
  double Running() { return metrics_.DestinationQueueRunning->Value(); }
  double BackingOff() { return metrics_.DestinationQueueBackingOff->Value(); }
  // Lets the idle queues end. The start-up refill can run late on a busy
  // machine and make a queue again for work sent since, which then waits
  // idle in turn: each wait is passed until no queue is left.
  void IdleOut() {
    ASSERT_TRUE(clock_->WaitForWaiters(1));
    // Checks the gauge as well as the registry, since a queue that has left the registry may still
    // have a task finishing.
    ASSERT_TRUE(Eventually([&] {
      // A wait of zero only looks whether a waiter exists, so the clock moves only when something
      // is there to time out.
      if (clock_->WaitForWaiters(1, seconds(0))) clock_->Advance(kQueueIdleTimeout);
      return queues_->QueueCount() == 0 && Running() == 0;
    }));
  }

  Context ctx_ = Context::Background();
  korvalin::testing::TempDir dir_;
  std::string dsn_;
  FakeNetwork net_;
  // Refers into net_, which therefore has to be declared first.
  FakeRemote& a_ = net_.Add("a.example");
  FakeRemote& b_ = net_.Add("b.example");
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<storage::Database> db_;
  std::shared_ptr<statistics::Statistics> stats_;
  metrics::Registry registry_;
  QueueMetrics metrics_;
  process::ProcessContext process_;
  ACLRoomserver rs_;
  std::unique_ptr<OutgoingQueues> queues_;
};

TEST_P(QueueTest, AnEventGoesOnceToEachRemoteServerTheACLsAllow) {
  rs_.Banned = {"banned.example"};
  net_.Add("banned.example");
  OutgoingQueues& q = StartAndHydrate();
  hollowmere::HeaderedEvent ev = Event(1);
  // Six names leave two queues: this server and the barred one drop out, and the three mentions of
  // a.example count once.
  ASSERT_FALSE(q.SendEvent(ev, net_.Me.Name,
                           {"me.example", "a.example", "b.example", "a.example", "a.example", "banned.example"}));
  for (FakeRemote* r : {&a_, &b_}) {
    ASSERT_TRUE(r->WaitForDelivered(1));
    auto seen = r->Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].verified);
    auto t = r->Delivered()[0];
    EXPECT_EQ(seen[0].path, "/_matrix/federation/v1/send/" + t.TransactionID);
    // The clock has stood still since the refill, so the millisecond part can be computed here.
    // Both remotes expect the suffix 0, so the number does not run on from one destination to the
    // next.
    EXPECT_EQ(t.TransactionID, std::to_string(clock_->NowMillis()) + "-0");
    EXPECT_EQ(t.Origin, "me.example");
    EXPECT_EQ(t.Destination, r->Name());
    ASSERT_EQ(t.PDUs.size(), 1u);
    EXPECT_EQ(t.PDUs[0], ev->JSON());
    auto body = boost::json::parse(seen[0].body).as_object();
    // An empty EDU list is left out of the body altogether, unlike an empty PDU list, which is
    // still sent.
    EXPECT_FALSE(body.contains("edus"));
  }
  // The barred server was added to the network, so a request to it would have been recorded here.
  EXPECT_TRUE(net_.Remote("banned.example").Requests().empty());
  EXPECT_EQ(q.QueueCount(), 2u);
  EXPECT_EQ(Total(), 2);
  // Delivered everywhere: nothing left stored.
  ASSERT_TRUE(Eventually([&] { return Pending("a.example") == 0 && Pending("b.example") == 0; }));
}

TEST_P(QueueTest, NothingIsStoredWhenNoDestinationRemains) {
  rs_.Banned = {"banned.example"};
  OutgoingQueues& q = StartAndHydrate();
  struct Case {
    std::string name;
    std::vector<std::string> destinations;
  } cases[] = {{"only this server", {"me.example"}}, {"only barred", {"banned.example"}}, {"none", {}}};
  for (const auto& c : cases) {
    // Having nobody to send to counts as success, not as an error.
    EXPECT_FALSE(q.SendEvent(Event(1), net_.Me.Name, c.destinations)) << c.name;
    EXPECT_FALSE(q.SendEDU(TypingEDU(1), net_.Me.Name, c.destinations)) << c.name;
  }
  auto raw = sqlutil::Open(sqlutil::testing::OptionsFor(dsn_));
  ASSERT_TRUE(raw.ok());
  int64_t blobs = -1;
  // Counts the stored JSON directly, because a row without a destination would not show in the
  // counts per destination. Starting from -1 keeps a scan that wrote nothing from passing as zero.
  ASSERT_FALSE((*raw)->QueryRow(ctx_, "SELECT COUNT(*) FROM federationsender_queue_json").Scan(blobs));
  EXPECT_EQ(blobs, 0);
  EXPECT_EQ(q.QueueCount(), 0u);
}

TEST_P(QueueTest, EDUsFollowTheACLsOnlyWhenTheyNameARoom) {
  rs_.Banned = {"a.example"};
  OutgoingQueues& q = StartAndHydrate();
  // Only b.example gets this one, as a.example is barred from the room. The device list update
  // below names no room and reaches a.example all the same, so it is the first transaction seen
  // there.
  ASSERT_FALSE(q.SendEDU(TypingEDU(1), net_.Me.Name, {"a.example", "b.example"}));
  hollowmere::EDU device{"m.device_list_update", "me.example", "", R"({"user_id":"@u:me.example"})"};
  ASSERT_FALSE(q.SendEDU(device, net_.Me.Name, {"a.example"}));
  ASSERT_TRUE(a_.WaitForDelivered(1));
  ASSERT_TRUE(b_.WaitForDelivered(1));
  auto t = a_.Delivered()[0];
  ASSERT_EQ(t.EDUs.size(), 1u);
  EXPECT_EQ(t.EDUs[0], device);
  EXPECT_TRUE(t.PDUs.empty());
  auto body = boost::json::parse(a_.Requests()[0].body).as_object();
  ASSERT_TRUE(body.at("pdus").is_array()) << "a transaction of EDUs only still carries its PDU list";
  EXPECT_TRUE(body.at("pdus").as_array().empty());
  EXPECT_EQ(b_.Delivered()[0].EDUs[0], TypingEDU(1));
}

TEST_P(QueueTest, StoredWorkIsSentAfterStartInFullTransactionsWithoutNewTraffic) {
  Seed("a.example", 120, 70);
  Seed("b.example", 1, 0);
  Start();
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  EXPECT_TRUE(a_.Requests().empty());
  clock_->Advance(seconds(5));
  ASSERT_TRUE(a_.WaitForDelivered(3));
  ASSERT_TRUE(b_.WaitForDelivered(1));
  auto got = a_.Delivered();
  ASSERT_EQ(got.size(), 3u);
  std::vector<std::pair<size_t, size_t>> sizes;
  for (const auto& t : got) sizes.emplace_back(t.PDUs.size(), t.EDUs.size());
  // 120 PDUs go out as 50, 50 and 20, and 70 EDUs as 50, 20 and none, sharing the same three
  // transactions.
  EXPECT_EQ(sizes, (std::vector<std::pair<size_t, size_t>>{{50, 50}, {50, 20}, {20, 0}}));
  std::set<std::string> ids;
  for (const auto& t : got) ids.insert(t.TransactionID);
  // Time does not move between the three transactions, so the millisecond part alone could not
  // tell their IDs apart.
  EXPECT_EQ(ids.size(), 3u);
  ASSERT_TRUE(Eventually([&] { return Pending("a.example") == 0; }));
}

TEST_P(QueueTest, OverflowIsReloadedFromTheStoreWithoutDuplicates) {
  OutgoingQueues& q = StartAndHydrate();
  a_.SetSendStatus(500);
  std::vector<std::string> sent;
  for (int i = 0; i < 200; i++) {
    hollowmere::HeaderedEvent ev = Event(i);
    sent.push_back(ev->EventID());
    ASSERT_FALSE(q.SendEvent(ev, net_.Me.Name, {"a.example"}));
  }
  ASSERT_TRUE(a_.WaitForTransactions(1));
  a_.SetSendStatus(200);
  ASSERT_TRUE(Eventually([&] { return BackingOff() == 1; }));
  // The first failure sets the count to 1 and the wait to 1 << 1 = 2 s, so this lands exactly on
  // the deadline. The remote already answers 200 by then, so the retry succeeds.
  clock_->Advance(seconds(2));
  ASSERT_TRUE(Eventually([&] { return Pending("a.example") == 0; }));
  std::vector<std::string> got = a_.DeliveredEventIDs();
  // The size finds repeats and the set comparison below finds losses; neither would do alone.
  EXPECT_EQ(got.size(), 200u);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), std::set<std::string>(sent.begin(), sent.end()));
  for (const auto& t : a_.Delivered()) EXPECT_LE(t.PDUs.size(), kMaxPDUsPerTransaction);
}

TEST_P(QueueTest, AFailedTransactionIsRetriedUnchangedAfterTheBackoff) {
  OutgoingQueues& q = StartAndHydrate();
  a_.SetSendStatus(503);
  ASSERT_FALSE(q.SendEvent(Event(1), net_.Me.Name, {"a.example"}));
  ASSERT_TRUE(a_.WaitForTransactions(1));
  ASSERT_TRUE(Eventually([&] { return BackingOff() == 1; }));
  // New work does not cut the back-off short.
  ASSERT_FALSE(q.SendEvent(Event(2), net_.Me.Name, {"a.example"}));
  ASSERT_FALSE(q.SendEDU(TypingEDU(2), net_.Me.Name, {"a.example"}));
  // Only the failed attempt has been made: both new items are held until the back-off ends.
  EXPECT_EQ(a_.Transactions().size(), 1u);

  a_.SetSendStatus(200);
  clock_->Advance(seconds(2));
  ASSERT_TRUE(a_.WaitForDelivered(2));
  auto all = a_.Transactions();
  // Three attempts, two of them accepted: the failed one, its repeat, then one transaction with
  // the event and the EDU that arrived meanwhile. The repeat must not take these in, since it goes
  // out under the same ID and has to carry the same content.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].TransactionID, all[0].TransactionID);
  EXPECT_EQ(boost::json::serialize(all[1].ToJSON()), boost::json::serialize(all[0].ToJSON()));
  EXPECT_NE(all[2].TransactionID, all[0].TransactionID);
  EXPECT_EQ(all[2].PDUs.size(), 1u);
  EXPECT_EQ(all[2].EDUs.size(), 1u);
  EXPECT_EQ(BackingOff(), 0);
}

TEST_P(QueueTest, FailureStatusesAndUnreachableServersBothBackOff) {
  OutgoingQueues& q = StartAndHydrate();
  struct Case {
    std::string name;
    std::function<void()> breakIt, mendIt;
  } cases[] = {
      {"500", [&] { a_.SetSendStatus(500); }, [&] { a_.SetSendStatus(200); }},
      {"refused", [&] { net_.SetDown("a.example", true); }, [&] { net_.SetDown("a.example", false); }},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.breakIt();
    const auto before = clock_->Now();
    ASSERT_FALSE(q.SendEvent(Event(++i), net_.Me.Name, {"a.example"}));
    ASSERT_TRUE(Eventually([&] { return BackingOff() == 1; }));
    auto [until, blacklisted] = stats_->ForServer("a.example")->BackoffInfo();
    ASSERT_TRUE(until.has_value());
    // Two seconds in both rounds: the delivery that ended the first round cleared the failure
    // count. Had it been kept, the second round would wait 1 << 2 = 4 s.
    EXPECT_EQ(*until - before, seconds(2));
    c.mendIt();
    clock_->Advance(seconds(2));
    ASSERT_TRUE(Eventually([&] { return Pending("a.example") == 0; }));
  }
}

TEST_P(QueueTest, AWakeUpEndsTheBackoffAtOnce) {
  OutgoingQueues& q = StartAndHydrate();
  a_.SetSendStatus(500);
  ASSERT_FALSE(q.SendEvent(Event(1), net_.Me.Name, {"a.example"}));
  ASSERT_TRUE(a_.WaitForTransactions(1));
  ASSERT_TRUE(Eventually([&] { return BackingOff() == 1; }));
  a_.SetSendStatus(200);
  // The clock is not advanced in this test after the start, so the second attempt can only come
  // from this call.
  q.RetryServer("a.example");
  ASSERT_TRUE(a_.WaitForDelivered(1));
  EXPECT_EQ(a_.Transactions().size(), 2u);
}

// The peer says it is back while the attempt that will fail is still out:
// the back-off that failure starts ends at once, with no time passing.
TEST_P(QueueTest, AWakeUpDuringAFailingAttemptEndsItsBackoff) {
  OutgoingQueues& q = StartAndHydrate();
  a_.SetSendStatus(500);
  // Holds back the answer, so that the wake-up below arrives while the attempt is still under way
  // and no back-off exists yet. It has to be remembered until the failure is known.
  a_.HoldTransactions(true);
  ASSERT_FALSE(q.SendEvent(Event(1), net_.Me.Name, {"a.example"}));
  ASSERT_TRUE(a_.WaitForTransactions(1));
  q.RetryServer("a.example");
  a_.HoldTransactions(false);
  ASSERT_TRUE(a_.WaitForTransactions(2));
  // The second failure is waited out as usual.
  ASSERT_TRUE(Eventually([&] { return BackingOff() == 1; }));
  EXPECT_EQ(a_.Transactions().size(), 2u);
}

TEST_P(QueueTest, ABlacklistedDestinationIsDroppedFromMemoryButKeptInTheStore) {
  // With a threshold of 2, the first failure backs off for 2 s, as 1 < 2; the second brings the
  // count to 2 and blacklists the server.
  OutgoingQueues& q = StartAndHydrate(/*threshold=*/2);
  a_.SetSendStatus(500);
  ASSERT_FALSE(q.SendEvent(Event(1), net_.Me.Name, {"a.example"}));
  ASSERT_TRUE(a_.WaitForTransactions(1));
  ASSERT_TRUE(Eventually([&] { return BackingOff() == 1; }));
  clock_->Advance(seconds(2));
  ASSERT_TRUE(a_.WaitForTransactions(2));
  ASSERT_TRUE(Eventually([&] { return q.QueueCount() == 0 && Running() == 0; }));
  EXPECT_EQ(Total(), 0);
  // The undelivered event keeps its row although its queue is gone.
  EXPECT_EQ(Pending("a.example"), 1);
  EXPECT_TRUE(db_->IsServerBlacklisted("a.example").value_or(false));
  // Skipped while blacklisted; a wake-up does nothing for it.
  ASSERT_FALSE(q.SendEvent(Event(2), net_.Me.Name, {"a.example"}));
  q.RetryServer("a.example");
  EXPECT_EQ(q.QueueCount(), 0u);
  // Still 1: the second event was not stored for the blacklisted server.
  EXPECT_EQ(Pending("a.example"), 1);
}

TEST_P(QueueTest, AnIdleQueueEndsAndTheNextTrafficMakesANewOne) {
  OutgoingQueues& q = StartAndHydrate();
  ASSERT_FALSE(q.SendEvent(Event(1), net_.Me.Name, {"a.example"}));
  ASSERT_FALSE(q.SendEvent(Event(2), net_.Me.Name, {"a.example"}));
  ASSERT_TRUE(Eventually([&] { return Pending("a.example") == 0; }));
  // With its work done, the queue stays registered and its task keeps running until the idle
  // timeout passes.
  EXPECT_EQ(q.QueueCount(), 1u);
  EXPECT_EQ(Total(), 1);
  EXPECT_EQ(Running(), 1);
  IdleOut();
  EXPECT_EQ(Total(), 0);

  ASSERT_FALSE(q.SendEvent(Event(3), net_.Me.Name, {"a.example"}));
  ASSERT_TRUE(Eventually([&] { return Pending("a.example") == 0; }));
  EXPECT_EQ(Total(), 1);
  // Three in all, so the new queue did not send the first two events again.
  EXPECT_EQ(a_.DeliveredEventIDs().size(), 3u);
}

TEST_P(QueueTest, QueuesEndingWhileTrafficArrivesLoseAndRepeatNothing) {
  OutgoingQueues& q = StartAndHydrate();
  std::vector<std::string> sent;
  std::atomic<bool> done{false};
  // Idle queues end while new events keep coming for their destination.
  std::thread idler([&] {
    // Moves time by a whole idle timeout whenever something waits on the clock, so queues keep
    // ending just as SendEvent hands over new work.
    while (!done) {
      if (clock_->WaitForWaiters(1, seconds(0))) clock_->Advance(kQueueIdleTimeout);
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 200; i++) {
    hollowmere::HeaderedEvent ev = Event(i);
    sent.push_back(ev->EventID());
    ASSERT_FALSE(q.SendEvent(ev, net_.Me.Name, {"a.example"}));
    // A successor for the same destination must not run beside the queue it replaces.
    EXPECT_LE(Running(), 1);
  }
  // Waits for at least the expected number, so that a repeated event ends the wait and is then
  // reported by the exact comparison below.
  ASSERT_TRUE(Eventually([&] { return a_.DeliveredEventIDs().size() >= sent.size(); }));
  done = true;
  idler.join();
  std::vector<std::string> got = a_.DeliveredEventIDs();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), std::set<std::string>(sent.begin(), sent.end()));
  // The last queue may or may not have timed out before the thread stopped, so both 0 and 1 are
  // right.
  EXPECT_LE(Total(), 1);
  EXPECT_LE(q.QueueCount(), 1u);
}

TEST_P(QueueTest, DisabledFederationSendsNothing) {
  Seed("a.example", 1, 0);
  OutgoingQueues& q = Start(/*disabled=*/true);
  // Both calls are made while the list is built, before the first check runs.
  for (Error err :
       {q.SendEvent(Event(1), net_.Me.Name, {"a.example"}), q.SendEDU(TypingEDU(1), net_.Me.Name, {"a.example"})}) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "Federation disabled");
    EXPECT_NE(As<ErrorFederationDisabled>(err), nullptr);
  }
  q.RetryServer("a.example");
  EXPECT_FALSE(clock_->WaitForWaiters(1, seconds(0))) << "no start-up refill";
  EXPECT_EQ(q.QueueCount(), 0u);
  // Just the seeded row: it was not sent, and the refused event and EDU were not stored.
  EXPECT_EQ(Pending("a.example"), 1);
}

TEST_P(QueueTest, TheWrongOriginIsRefused) {
  OutgoingQueues& q = StartAndHydrate();
  // The origin has to equal the name the queues were built with; otherwise the event is refused
  // with an error that gives both names.
  Error err = q.SendEvent(Event(1), "other.example", {"a.example"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "sendevent: unexpected server to send as: got \"other.example\" expected \"me.example\"");
}

KV_ENGINE_SUITE(QueueTest);

}  // namespace
}  // namespace korvalin::federationsender::queue
