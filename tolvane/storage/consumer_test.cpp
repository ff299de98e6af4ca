// ContinualConsumer over the stored log and a component's stored offsets,
// on both engines.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "internal/consumers/consumers.h"
#include "internal/sqlutil/migrate.h"
#include "tests/testutil/testutil.h"
#include "tolvane/storage/storage.h"

namespace korvalin::tolvane {
namespace {

using korvalin::testing::Engine;

constexpr const char* kTopic = "KorvalinOutputRoomEvent";
constexpr auto kWait = std::chrono::seconds(30);  // a safety net against hangs

// The component store's offsets, telling the test when one was written.
class WatchedStorer final : public consumers::PartitionStorer {
 public:
  // inner is borrowed and must outlive this object.
  explicit WatchedStorer(consumers::PartitionStorer* inner) : inner_(inner) {}
  Result<std::vector<consumers::PartitionOffset>> PartitionOffsets(Context ctx, const std::string& topic) override {
    return inner_->PartitionOffsets(ctx, topic);
  }
  Error SetPartitionOffset(Context ctx, const std::string& topic, int32_t partition, int64_t offset) override {
    // The inner write finishes before the lock is taken and the waiters are woken, so a test that
    // wakes can read the store straight away. last_ moves on whatever the write returned, which is
    // why tests also read the offset back.
    Error err = inner_->SetPartitionOffset(ctx, topic, partition, offset);
    std::lock_guard<std::mutex> g(mu_);
    last_ = offset;
    cv_.notify_all();
    return err;
  }
  bool WaitStored(int64_t offset) {
    std::unique_lock<std::mutex> lock(mu_);
    // Matches the latest offset exactly: one already overtaken by a later write is missed, so
    // tests wait for the last offset they expect.
    return cv_.wait_for(lock, kWait, [&] { return last_ == offset; });
  }

 private:
  consumers::PartitionStorer* inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t last_ = -1;
};

struct Handled {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> offsets;
  // Returns a copy made under the lock. After a timeout it holds fewer than n offsets, so the
  // caller's comparison fails instead of the test hanging.
  std::vector<int64_t> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, kWait, [&] { return offsets.size() >= n; });
    return offsets;
  }
};

class ConsumerStoreTest : public ::testing::TestWithParam<Engine> {
 protected:
  // Sets up two separate databases, one for the log behind broker and one for the component's
  // offsets, so a test can make the two disagree.
  void SetUp() override {
    auto store = storage::NewDatabase(korvalin::testing::NewDatabase(GetParam(), dir, "tolvane"));
    ASSERT_TRUE(store.ok()) << store.error().Message();
    auto b = Tolvane::New(*store);
    ASSERT_TRUE(b.ok());
    broker = *b;

    // What the loops use lives as long as the process, as a component's
    // store does.
    sqlutil::DatabaseOptions opts;
    opts.ConnectionString = sqlutil::DataSource(korvalin::testing::NewDatabase(GetParam(), dir, "syncapi"));
    auto db = sqlutil::Open(opts);
    ASSERT_TRUE(db.ok());
    sqlutil::Database* componentDB = &korvalin::testing::KeepUntilExit(std::move(*db));
    auto* statements = &korvalin::testing::MakeUntilExit<sqlutil::PartitionOffsetStatements>();
    // An Error converts to true when it holds a failure, hence ASSERT_FALSE for success.
    ASSERT_FALSE(statements->Prepare(componentDB, sqlutil::NewWriterFor(componentDB), "syncapi"));
    offsets = statements;
    // Both pointers reach the same table, but only writes through storer wake WaitStored; a test
    // seeds or checks through offsets without disturbing it.
    storer = &korvalin::testing::MakeUntilExit<WatchedStorer>(offsets);
  }

  // Sends n records as one batch. On the fresh log of each test they get offsets 0 to n - 1, so
  // Publish(45) ends at 44.
  void Publish(int n) {
    std::vector<consumers::ProducerRecord> recs(n);
    for (auto& r : recs) {
      r.Topic = kTopic;
      r.Value = consumers::Bytes("{}");
    }
    ASSERT_FALSE(broker->SendMessages(recs));
  }

  consumers::ContinualConsumer Make(std::function<Error(const consumers::ConsumerRecord&)> handler) {
    consumers::ContinualConsumer c;
    c.ComponentName = "syncapi/roomserver";
    c.Topic = kTopic;
    c.Consumer = broker;
    c.PartitionStore = storer;
    c.ProcessMessage = std::move(handler);
    return c;
  }

  std::function<Error(const consumers::ConsumerRecord&)> Recording(int64_t failAt = -1) {
    // Captures the handled pointer by value and not the fixture, because the consumer's loop may
    // still call this after the fixture is gone. The offset is noted before the result is chosen,
    // so a failing record is seen too; the default failAt of -1 matches no record.
    return [h = handled, failAt](const consumers::ConsumerRecord& r) {
      std::lock_guard<std::mutex> g(h->mu);
      h->offsets.push_back(r.Offset);
      h->cv.notify_all();
      return r.Offset == failAt ? NewError("cannot handle") : Error();
    };
  }

  korvalin::testing::TempDir dir;
  std::shared_ptr<Tolvane> broker;
  consumers::PartitionStorer* offsets = nullptr;
  WatchedStorer* storer = nullptr;
  // gtest builds a new fixture for each test, so every test starts with an empty list, and a loop
  // left over from an earlier test keeps writing to its own.
  Handled* handled = &korvalin::testing::MakeUntilExit<Handled>();
};

TEST_P(ConsumerStoreTest, NoStoredOffsetStartsAtTheFirstRecord) {
  Publish(3);
  ASSERT_FALSE(Make(Recording()).Start());
  EXPECT_EQ(handled->WaitFor(3), (std::vector<int64_t>{0, 1, 2}));
  // The handler notes a record before its offset is stored, so seeing all three handled is not
  // enough to read the store.
  ASSERT_TRUE(storer->WaitStored(2));
  EXPECT_EQ(*offsets->PartitionOffsets(Context::Background(), kTopic),
            (std::vector<consumers::PartitionOffset>{{0, 2}}));
}

TEST_P(ConsumerStoreTest, ResumesAfterTheStoredOffsetAndStoresFailedRecords) {
  Publish(45);
  // Must come before Start, which takes its position from the store: 41 stored means reading
  // begins at 42, leaving 42, 43 and 44 of the 45 records.
  ASSERT_FALSE(offsets->SetPartitionOffset(Context::Background(), kTopic, 0, 41));
  auto c = Make(Recording(43));
  auto stored = c.StartOffsets();
  ASSERT_TRUE(stored.ok());
  // StartOffsets gives the stored offset itself, 41, not the next one to read.
  EXPECT_EQ(*stored, (std::vector<consumers::PartitionOffset>{{0, 41}}));
  EXPECT_EQ(handled->WaitFor(3), (std::vector<int64_t>{42, 43, 44}));
  // Record 43 failed in the handler, yet the offset still reaches 44: a failure neither stops the
  // loop nor holds the offset back.
  ASSERT_TRUE(storer->WaitStored(44));
  EXPECT_EQ(*offsets->PartitionOffsets(Context::Background(), kTopic),
            (std::vector<consumers::PartitionOffset>{{0, 44}}));
}

using ConsumerStoreDeathTest = ConsumerStoreTest;

// The log's database was reset while the component kept its offset.
TEST_P(ConsumerStoreDeathTest, StoredOffsetPastTheEndExitsTheProcess) {
  // This style runs the test binary afresh for the child instead of carrying on from a bare fork,
  // which would copy only the calling thread and none of the loops.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Ten records put the end at 10, while a stored 49 asks for 50. Should the process not exit by
  // itself, WaitFor times out and _Exit(0) gives the wrong code, failing the test.
  EXPECT_EXIT(
      {
        Publish(10);
        ASSERT_FALSE(offsets->SetPartitionOffset(Context::Background(), kTopic, 0, 49));
        ASSERT_FALSE(Make(Recording()).Start());
        handled->WaitFor(1);  // nothing arrives: the process exits first
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1),
      "Corrupt database returned no messages between 50 and 10: topic \"KorvalinOutputRoomEvent\" ends at "
      "offset 10, but a consumer asked to start at offset 50 \\(stored offset 49\\)");
}

KV_ENGINE_SUITE(ConsumerStoreTest);
// The alias shares the fixture but is a suite of its own to gtest, so it needs its own
// instantiation.
KV_ENGINE_SUITE(ConsumerStoreDeathTest);

}  // namespace
}  // namespace korvalin::tolvane
