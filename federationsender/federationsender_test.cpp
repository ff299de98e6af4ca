// The federation sender built from the process base, fed through the
// process's message log, on both engines.

#include "federationsender/federationsender.h"

#include <gtest/gtest.h>

#include "federationsender/storage/storage.h"
#include "federationsender/testing/fakeremote.h"
#include "federationsender/testing/fakeroomserver.h"
#include "federationsender/types/fakeclock_test.h"
#include "internal/caching/caching.h"
#include "internal/sqlutil/fixture_test.h"
#include "roomserver/api/output.h"
#include "setup/kafka/kafka.h"

namespace korvalin::federationsender {
namespace {

using korvalin::testing::Engine;
using std::chrono::seconds;
using testing::Eventually;
using testing::FakeNetwork;
namespace rsapi = roomserver::api;

using Roomserver = testing::ACLRoomserver;

// Runs each test once per database engine, against a sender built as the process builds it, with a
// fake network, room server and clock. A test calls Start itself, so it can put rows into the
// database beforehand.
class ComponentTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    dsn_ = korvalin::testing::NewDatabase(GetParam(), dir_, "federationsender");
    auto m = queue::NewQueueMetrics(registry_);
    ASSERT_TRUE(m.ok());
    // metrics_ is a reference into deps_, so this assignment fills the object that Stop keeps
    // alive.
    metrics_ = *m;
  }
  void TearDown() override { Stop(); }

  config::Korvalin Config(bool disabled = false) {
    config::Korvalin cfg = config::Defaults();
    cfg.Global.ServerName = net_.Me.Name;
    cfg.Global.KeyID = net_.Me.ID;
    cfg.Global.PrivateKey = net_.Me.Pair.private_key;
    cfg.Global.DisableFederation = disabled;
    // One message log per process; each run of a test has topics of its own.
    static korvalin::testing::TempDir logDir;
    static int runs = 0;
    // The counter gives FS1, FS2 and so on, so records that one run leaves in the shared log are
    // on topics a later run does not read.
    cfg.Global.Kafka.TopicPrefix = "FS" + std::to_string(++runs);
    cfg.Global.Kafka.Database.ConnectionString = config::DataSource("file:" + logDir.File("tolvane.db"));
    // The same dsn_ serves OpenStore, which lets a test prepare or inspect the very database the
    // sender uses.
    cfg.FederationSender.Database.ConnectionString = config::DataSource(dsn_);
    return cfg;
  }
  void Start(bool disabled = false, int sendMaxRetries = 16) {
    config::Korvalin cfg = Config(disabled);
    cfg.FederationSender.SendMaxRetries = sendMaxRetries;
    auto base = setup::TryNewBaseKorvalin(std::move(cfg), "Monolith");
    ASSERT_TRUE(base.ok()) << base.error();
    base_ = std::move(*base);
    // resetBlacklist is true here, so servers blacklisted before Start are free again once it
    // returns.
    fs_ = NewInternalAPI(*base_, net_.Client(), rs_, *net_.KeyRing, true, Options{clock_, &metrics_});
  }
  void Stop() {
    // Covers a test that never got as far as Start, and a second call after base_ has been moved
    // away.
    if (!base_) return;
    // Shutdown is asked for and waited on while fs_ and base_ still exist, because running
    // components use both.
    base_->ProcessContext.ShutdownKorvalin();
    base_->ProcessContext.WaitForComponentsToFinish();
    // A consumer loop may still be storing the offset of its last record
    // (the message log's loops end with the process), so what it uses
    // lives as long as the process.
    korvalin::testing::KeepUntilExit(std::shared_ptr<void>(std::move(fs_)));
    korvalin::testing::KeepUntilExit(std::shared_ptr<void>(std::move(base_)));
    korvalin::testing::KeepUntilExit(std::shared_ptr<void>(deps_));
  }
  // Plays the room server's part: writes one new room event to the log. With adds empty the
  // consumer takes its path for events that change no state; SendAsServer is set so that the event
  // is meant to go out.
  void Publish(const hollowmere::HeaderedEvent& ev, std::vector<std::string> adds) {
    rsapi::OutputEvent out;
    out.Type = rsapi::OutputTypeNewRoomEvent;
    rsapi::OutputNewRoomEvent ore;
    ore.Event = ev;
    ore.AddsStateEventIDs = std::move(adds);
    ore.SendAsServer = net_.Me.Name;
    out.NewRoomEvent = ore;
    // Built from the same Kafka settings as the sender's consumer, so both ends work on one log.
    auto producer = kafka::SetupConsumerProducer(base_->Cfg.Global.Kafka).Producer;
    ::korvalin::consumers::ProducerRecord rec;
    rec.Topic = base_->Cfg.Global.Kafka.TopicFor("OutputRoomEvent");
    rec.Key = ::korvalin::consumers::Bytes(ev.EventRef().RoomID());
    rec.Value = ::korvalin::consumers::Bytes(boost::json::serialize(out.ToJSON()));
    ASSERT_TRUE(producer->SendMessage(rec).ok());
  }
  hollowmere::HeaderedEvent Event(const std::string& type, std::optional<std::string> stateKey,
                                  boost::json::object content) {
    // The running number keeps two events with the same type and body from being identical.
    content["n"] = ++n_;
    return hollowmere::testing::BuildTestEvent(net_.Me, "!r:me.example", "@u:me.example", type, std::move(stateKey),
                                               content, {}, {}, 1)
        .Headered("6");
  }
  // Opens a second store on the test's database. It gets no cache, so what a test does through it
  // leaves the process's cache untouched.
  std::shared_ptr<storage::Database> OpenStore() {
    auto db = storage::NewDatabase(sqlutil::testing::OptionsFor(dsn_), nullptr, clock_);
    EXPECT_TRUE(db.ok()) << db.error();
    return db.ok() ? *db : nullptr;
  }

  korvalin::testing::TempDir dir_;
  std::string dsn_;
  int n_ = 0;
  // What the components were given lives as long as they do.
  struct Deps {
    FakeNetwork net;
    metrics::Registry registry;
    queue::QueueMetrics metrics;
    Roomserver rs;
  };
  // Must be declared before the references below, which are bound to its members during
  // construction.
  std::shared_ptr<Deps> deps_ = std::make_shared<Deps>();
  FakeNetwork& net_ = deps_->net;
  testing::FakeRemote& remote_ = net_.Add("remote.example");
  std::shared_ptr<types::FakeClock> clock_ = std::make_shared<types::FakeClock>();
  metrics::Registry& registry_ = deps_->registry;
  queue::QueueMetrics& metrics_ = deps_->metrics;
  Roomserver& rs_ = deps_->rs;
  std::unique_ptr<setup::BaseKorvalin> base_;
  std::unique_ptr<api::FederationSenderInternalAPI> fs_;
};

// The join finds no earlier hosts in the room, so it is stored but sent nowhere. The message that
// follows finds remote.example joined, which is why the first delivery holds the message alone.
TEST_P(ComponentTest, EventsOnTheRoomServersTopicReachTheRoomsServers) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto join = Event("m.room.member", "@x:remote.example", {{"membership", "join"}});
  // The join names itself as added state, which is what makes the consumer record its server.
  Publish(join, {join->EventID()});
  auto msg = Event("m.room.message", std::nullopt, {{"body", "hello"}});
  Publish(msg, {});
  ASSERT_TRUE(remote_.WaitForDelivered(1));
  auto t = remote_.Delivered()[0];
  ASSERT_EQ(t.PDUs.size(), 1u);
  EXPECT_EQ(t.PDUs[0], msg->JSON());
  api::QueryJoinedHostServerNamesInRoomResponse hosts;
  ASSERT_FALSE(fs_->QueryJoinedHostServerNamesInRoom(Context::Background(), {"!r:me.example"}, hosts));
  EXPECT_EQ(hosts.ServerNames, std::vector<std::string>{"remote.example"});
}

// Both servers have a queued event and a blacklist entry before the start, so a delivery to each
// shows that the queue was picked up and the blacklist emptied.
TEST_P(ComponentTest, WorkLeftByAnEarlierRunGoesOutAfterStartAndTheBlacklistIsForgotten) {
  {
    auto db = OpenStore();
    ASSERT_NE(db, nullptr);
    for (const char* dest : {"remote.example", "other.example"}) {
      auto r = db->StoreJSON(Context::Background(), Event("m.room.message", std::nullopt, {}).ToJSON());
      ASSERT_TRUE(r.ok());
      ASSERT_FALSE(db->AssociatePDUWithDestination(Context::Background(), "", dest, *r));
      ASSERT_FALSE(db->AddServerToBlacklist(dest));
    }
  }
  auto& other = net_.Add("other.example");
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_TRUE(remote_.Requests().empty());
  // The clock may only move once something waits on it; advanced earlier, the wait would begin
  // after the jump and need another advance to end.
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  clock_->Advance(seconds(5));
  ASSERT_TRUE(remote_.WaitForDelivered(1));
  ASSERT_TRUE(other.WaitForDelivered(1));
}

// The queue's reads of a queued event go through the process's cache: once
// read, the event comes from there, so a destination's next queue sends it
// even though its stored copy can no longer be read.
TEST_P(ComponentTest, ASecondReadOfAQueuedEventComesFromTheProcessCache) {
  auto ev = Event("m.room.message", std::nullopt, {{"body", "cached"}});
  // Kept from the stored row to look the event up in the process's cache later.
  int64_t nid = 0;
  {
    auto db = OpenStore();
    ASSERT_NE(db, nullptr);
    auto r = db->StoreJSON(Context::Background(), ev.ToJSON());
    ASSERT_TRUE(r.ok());
    nid = r->NID();
    ASSERT_FALSE(db->AssociatePDUWithDestination(Context::Background(), "", "remote.example", *r));
  }
  // One failure blacklists the server, which ends its queue.
  remote_.SetSendStatus(500);
  ASSERT_NO_FATAL_FAILURE(Start(false, /*sendMaxRetries=*/1));
  ASSERT_NE(base_->Caches, nullptr);
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  clock_->Advance(seconds(5));
  // Counts attempts, including the one answered with 500. That attempt is not a delivery, so the
  // later Delivered()[0] is the resend.
  ASSERT_TRUE(remote_.WaitForTransactions(1));
  EXPECT_TRUE(base_->Caches->GetFederationSenderQueuedPDU(nid).has_value()) << "the first read fills the cache";
  // The old queue has to be gone before the next step, or the resend could come from the event it
  // still held in memory rather than from a new read.
  ASSERT_TRUE(Eventually([&] { return metrics_.DestinationQueueTotal->Value() == 0; })) << "the queue ends";

  {
    auto pool = sqlutil::Open(sqlutil::testing::OptionsFor(dsn_));
    ASSERT_TRUE(pool.ok()) << pool.error();
    // Every stored copy is spoilt, so the original JSON arriving at the end can only have come
    // from the cache.
    ASSERT_TRUE(
        (*pool)->Exec(Context::Background(), "UPDATE federationsender_queue_json SET json_body = '{not json'").ok());
  }
  remote_.SetSendStatus(200);
  api::PerformServersAliveResponse alive;
  // Reporting the server alive starts its sending again, with no further move of the clock.
  ASSERT_FALSE(fs_->PerformServersAlive(Context::Background(), {{"remote.example"}}, alive));
  ASSERT_TRUE(remote_.WaitForDelivered(1));
  ASSERT_EQ(remote_.Delivered()[0].PDUs.size(), 1u);
  EXPECT_EQ(remote_.Delivered()[0].PDUs[0], ev->JSON());
}

// The event queued before the start is what could wrongly go out; the join published later shows
// that the consumer still keeps the joined hosts.
TEST_P(ComponentTest, DisabledFederationStillFollowsTheRooms) {
  auto db = OpenStore();
  ASSERT_NE(db, nullptr);
  auto r = db->StoreJSON(Context::Background(), Event("m.room.message", std::nullopt, {}).ToJSON());
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(db->AssociatePDUWithDestination(Context::Background(), "", "remote.example", *r));
  ASSERT_NO_FATAL_FAILURE(Start(/*disabled=*/true));
  // The zero timeout makes this a check of the present moment: after Start returns, nothing is
  // waiting on the clock.
  EXPECT_FALSE(clock_->WaitForWaiters(1, seconds(0))) << "no start-up refill";
  auto join = Event("m.room.member", "@x:remote.example", {{"membership", "join"}});
  Publish(join, {join->EventID()});
  // The consumer works on its own, so the query is repeated until the join has reached the store.
  ASSERT_TRUE(Eventually([&] {
    api::QueryJoinedHostServerNamesInRoomResponse hosts;
    return !fs_->QueryJoinedHostServerNamesInRoom(Context::Background(), {"!r:me.example"}, hosts) &&
           !hosts.ServerNames.empty();
  }));
  // Checked only after the join is visible, when the sender has demonstrably been at work.
  EXPECT_TRUE(remote_.Requests().empty());
}

KV_ENGINE_SUITE(ComponentTest);

}  // namespace
}  // namespace korvalin::federationsender
