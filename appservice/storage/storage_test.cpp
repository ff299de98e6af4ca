// The queue store on both engines: batches, transaction numbering, the
// counter across reopening, and the bounds of updates and deletes.

#include "appservice/storage/storage.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "appservice/testing/events_test.h"
#include "internal/sqlutil/fixture_test.h"
#include "internal/testing/clock.h"
#include "tests/testutil/testutil.h"

namespace korvalin::appservice::storage {
namespace {

using korvalin::testing::Engine;
using testing::MakeEvent;

// Never cancelled, so no store call in these tests ends early because of its context.
const Context kCtx = Context::Background();

// Each test starts with a new database on the engine GetParam() names, and reaches it through the
// public store interface except where a row has to be malformed.
class StoreTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    dsn_ = korvalin::testing::NewDatabase(GetParam(), dir_);
    ASSERT_FALSE(dsn_.empty());
    Reopen();
  }
  // Closes the old store before opening the next on the same dsn_, so whatever a test finds
  // afterwards came from the database and not from memory.
  void Reopen() {
    db_.reset();
    auto db = NewDatabase(sqlutil::testing::OptionsFor(dsn_), clock_);
    ASSERT_TRUE(db.ok()) << db.error();
    db_ = std::move(db).value();
  }
  // n events for the service; their event IDs in order.
  std::vector<std::string> Queue(const std::string& as, int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      auto ev = MakeEvent("!r:hs.test", "@u:hs.test");
      // An Error that is set converts to true, so EXPECT_FALSE means the call succeeded.
      EXPECT_FALSE(db_->StoreEvent(kCtx, as, ev));
      ids.push_back(ev->EventID());
    }
    return ids;
  }
  EventsBatch Batch(const std::string& as, int limit) {
    auto b = db_->GetEventsWithAppServiceID(kCtx, as, limit);
    EXPECT_TRUE(b.ok()) << b.error();
    // After a failed read the caller gets an empty batch, so the test goes on to its own checks
    // instead of dereferencing an error.
    return b.ok() ? *b : EventsBatch{};
  }
  static std::vector<std::string> IDs(const EventsBatch& b) {
    std::vector<std::string> out;
    for (const auto& e : b.Events) out.push_back(e->EventID());
    return out;
  }
  // Numbers the service's next batch as a worker does; the new ID.
  int64_t Number(const std::string& as, int limit) {
    // The batch is read first because its MaxID bounds the update: only rows up to the last one
    // read get the new ID, and rows behind the limit keep -1.
    EventsBatch b = Batch(as, limit);
    auto txn = db_->GetLatestTxnID(kCtx);
    EXPECT_TRUE(txn.ok());
    EXPECT_FALSE(db_->UpdateTxnIDForEvents(kCtx, as, b.MaxID, *txn));
    return *txn;
  }

  // Declared first and destroyed last, so the store in db_ is closed before the directory object
  // goes.
  korvalin::testing::TempDir dir_;
  std::string dsn_;
  // Stands one minute after the first event's timestamp and moves only when a test sets it, so
  // ages are exact.
  std::shared_ptr<clocks::testing::FakeClock> clock_ = std::make_shared<clocks::testing::FakeClock>(
      clocks::WallTime(std::chrono::milliseconds(testing::kFirstTS + 60'000)));
  std::unique_ptr<Database> db_;
};

TEST_P(StoreTest, BatchesOfWaitingRows) {
  struct Case {
    const char* name;
    int queued, limit;
    size_t want;
    bool remaining;
  };
  // The 50-of-50 row guards the boundary: a full batch alone must not report more rows. Only a
  // 51st row may do that, as in the 120 case.
  const Case cases[] = {
      {"empty queue", 0, 50, 0, false},
      {"more than the limit", 120, 50, 50, true},
      {"exactly the limit", 50, 50, 50, false},
      {"fewer than the limit", 20, 50, 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A service of its own for each case, since all cases share one database and would otherwise
    // count each other's rows.
    std::string as = std::string("as-") + c.name;
    std::vector<std::string> ids = Queue(as, c.queued);
    EventsBatch b = Batch(as, c.limit);
    EXPECT_EQ(IDs(b), std::vector<std::string>(ids.begin(), ids.begin() + c.want));
    EXPECT_EQ(b.TxnID, c.queued == 0 ? 0 : -1);
    EXPECT_EQ(b.EventsRemaining, c.remaining);
    if (c.queued == 0) EXPECT_EQ(b.MaxID, 0);
    auto count = db_->CountEventsWithAppServiceID(kCtx, as);
    ASSERT_TRUE(count.ok());
    EXPECT_EQ(*count, c.queued);
  }
}

TEST_P(StoreTest, NumberedTransactionComesFirstWhateverTheLimit) {
  std::vector<std::string> first = Queue("as", 3);
  int64_t txn = Number("as", 50);
  std::vector<std::string> later = Queue("as", 2);

  // Limit 1 must still return all three numbered rows, because the limit applies to waiting rows
  // only. A read that stopped after limit + 1 = 2 rows would cut the transaction short.
  for (int limit : {1, 50}) {
    EventsBatch b = Batch("as", limit);
    EXPECT_EQ(b.TxnID, txn);
    EXPECT_EQ(IDs(b), first) << limit;
    EXPECT_TRUE(b.EventsRemaining);
  }
  // Accepted: the numbered rows go, the later ones wait under no
  // transaction.
  EXPECT_FALSE(db_->RemoveEventsBeforeAndIncludingID(kCtx, "as", Batch("as", 50).MaxID));
  EventsBatch rest = Batch("as", 50);
  EXPECT_EQ(rest.TxnID, -1);
  EXPECT_EQ(IDs(rest), later);
  EXPECT_FALSE(rest.EventsRemaining);

  // A numbered transaction alone has nothing behind it.
  Number("as", 50);
  EXPECT_FALSE(Batch("as", 50).EventsRemaining);
}

// Row IDs come from one table shared by all services, so a bound on the ID alone would reach into
// another service's queue; both statements must also match the service.
TEST_P(StoreTest, UpdatesAndDeletesTouchOnlyTheServiceUpToTheBound) {
  Queue("a", 3);
  Queue("b", 3);
  EventsBatch a = Batch("a", 2);  // the first two rows of "a"
  ASSERT_EQ(a.Events.size(), 2u);
  // The 9 is chosen here and not drawn from the counter: the update writes whatever ID it is
  // given.
  EXPECT_FALSE(db_->UpdateTxnIDForEvents(kCtx, "a", a.MaxID, 9));
  // The third row of "a" still waits under -1, so the batch ends where the transaction changes and
  // holds the same two events as before.
  EventsBatch numbered = Batch("a", 50);
  EXPECT_EQ(numbered.TxnID, 9);
  EXPECT_EQ(IDs(numbered), IDs(a));
  EXPECT_EQ(Batch("b", 50).TxnID, -1);
  EXPECT_EQ(Batch("b", 50).Events.size(), 3u);

  // A bound past every row of both services deletes "a"'s rows only.
  EXPECT_FALSE(db_->RemoveEventsBeforeAndIncludingID(kCtx, "a", Batch("b", 50).MaxID));
  EXPECT_EQ(*db_->CountEventsWithAppServiceID(kCtx, "a"), 0);
  EXPECT_EQ(*db_->CountEventsWithAppServiceID(kCtx, "b"), 3);
}

TEST_P(StoreTest, OneEventForTwoServicesIsTwoRows) {
  auto ev = MakeEvent("!r:hs.test", "@u:hs.test");
  ASSERT_FALSE(db_->StoreEvents(kCtx, {{"a", ev}, {"b", ev}}));
  EventsBatch a = Batch("a", 50), b = Batch("b", 50);
  ASSERT_EQ(a.Events.size(), 1u);
  ASSERT_EQ(b.Events.size(), 1u);
  EXPECT_EQ(a.Events[0]->EventID(), b.Events[0]->EventID());
  // The event is the same but the rows are not: each service can be numbered and emptied without
  // touching the other's copy.
  EXPECT_NE(a.MaxID, b.MaxID);
}

TEST_P(StoreTest, AgesAreTakenAtEveryRead) {
  auto ev = MakeEvent("!r:hs.test", "@u:hs.test");
  ASSERT_FALSE(db_->StoreEvent(kCtx, "as", ev));
  const int64_t ts = static_cast<int64_t>(ev->OriginServerTS());
  for (int64_t later : {0, 5000}) {
    // The clock is set to 1000 ms and then 6000 ms after the event's timestamp, and the same
    // stored row must give those two ages. An age fixed when the event was stored would fail the
    // second round.
    clock_->Set(clocks::WallTime(std::chrono::milliseconds(ts + 1000 + later)));
    EventsBatch b = Batch("as", 50);
    ASSERT_EQ(b.Events.size(), 1u);
    auto unsignedJSON = boost::json::parse(b.Events[0]->Unsigned());
    EXPECT_EQ(unsignedJSON.at("age").as_int64(), 1000 + later);
  }
}

TEST_P(StoreTest, CounterHandsOutEachIDOnceAcrossReopening) {
  std::vector<int64_t> got;
  for (int i = 0; i < 2; ++i) got.push_back(*db_->GetLatestTxnID(kCtx));
  // Opening runs the schema again, which must leave an existing counter alone. On SQLite the
  // counter starts at 1, two calls hand out 1 and 2 and leave 3, and INSERT OR IGNORE keeps that 3
  // for the next call.
  Reopen();
  got.push_back(*db_->GetLatestTxnID(kCtx));
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 3}));
}

TEST_P(StoreTest, ReadPositionsLiveInTheStore) {
  // Partition 0 at offset 41; the same pair must come back from a newly opened store.
  ASSERT_FALSE(db_->SetPartitionOffset(kCtx, "KorvalinOutputRoomEvent", 0, 41));
  Reopen();
  auto offsets = db_->PartitionOffsets(kCtx, "KorvalinOutputRoomEvent");
  ASSERT_TRUE(offsets.ok());
  EXPECT_EQ(*offsets, (std::vector<consumers::PartitionOffset>{{0, 41}}));
}

// A row that no longer reads as an event stops the process whenever its
// service's queue is read: nothing is skipped silently.
TEST_P(StoreTest, UnreadableRowStopsTheProcess) {
  // A second connection writes the row directly, because StoreEvent takes only a built event and
  // could not queue text that is not JSON.
  auto raw = sqlutil::Open(sqlutil::testing::OptionsFor(dsn_));
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE((*raw)
                  ->Exec(kCtx, "INSERT INTO appservice_events(as_id, headered_event_json, txn_id) VALUES ($1, $2, -1)",
                         "as", "{not an event")
                  .ok());
  // In this style the death test's child process runs the test again from its start, set-up
  // included, instead of continuing from a fork, which is unreliable once threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)db_->GetEventsWithAppServiceID(kCtx, "as", 50), "appservice unable to select new events to send");
}

KV_ENGINE_SUITE(StoreTest);

}  // namespace
}  // namespace korvalin::appservice::storage
