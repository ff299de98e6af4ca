#include "syncapi/streams/streams.h"

#include <gtest/gtest.h>

#include <atomic>

#include "syncapi/testing/fakes.h"

namespace korvalin::syncapi::streams {
namespace {

struct Provider : DefaultStreamProvider {
  using DefaultStreamProvider::DefaultStreamProvider;
  StreamPosition CompleteSync(Context, SyncRequest&) override { return 0; }
  StreamPosition IncrementalSync(Context, SyncRequest&, StreamPosition, StreamPosition) override { return 0; }
};
struct Partitioned : DefaultPartitionedStreamProvider {
  using DefaultPartitionedStreamProvider::DefaultPartitionedStreamProvider;
  LogPosition CompleteSync(Context, SyncRequest&) override { return {}; }
  LogPosition IncrementalSync(Context, SyncRequest&, LogPosition, LogPosition) override { return {}; }
};

TEST(StreamProviderTest, AdvanceOnlyRaises) {
  Provider p(nullptr);
  p.Advance(5);
  p.Advance(3);
  EXPECT_EQ(p.LatestPosition(Context::Background()), 5);
  Partitioned d(nullptr);
  d.Advance({0, 7});
  d.Advance({1, 99});  // another partition
  d.Advance({0, 6});
  EXPECT_EQ(d.LatestPosition(Context::Background()), (types::LogPosition{0, 7}));
}

// After a restart the device lists start where the key-change log stands,
// not at its start (from where the next sync would tell of every user who
// ever changed keys); a key server that cannot tell leaves the start.
TEST(DeviceListStreamProviderTest, StartsAtTheLatestKeyChange) {
  testing::FakeKeys keys;
  keys.changed = {"@bob:test", "@carol:test"};
  keys.offset = 7;
  DeviceListStreamProvider p(nullptr, nullptr, &keys);
  p.Setup();
  EXPECT_EQ(keys.asked.Offset, -2);
  EXPECT_EQ(p.LatestPosition(Context::Background()), (LogPosition{0, 7}));
  keys.fail = true;
  DeviceListStreamProvider down(nullptr, nullptr, &keys);
  down.Setup();
  EXPECT_EQ(down.LatestPosition(Context::Background()), LogPosition{});
}

TEST(WorkerPoolTest, RunsEveryItemWithFewWorkers) {
  WorkerPool pool(2, 4, std::chrono::milliseconds(1));
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  constexpr int kItems = 200;
  for (int i = 0; i < kItems; ++i) {
    pool.Queue([&] {
      std::lock_guard<std::mutex> g(mu);
      ++done;
      cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return done == kItems; });
  EXPECT_EQ(done, kItems);
}

}  // namespace
}  // namespace korvalin::syncapi::streams
