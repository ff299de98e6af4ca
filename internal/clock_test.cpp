/*
 * Tests the system clocks against real time, then the hand-moved FakeClock that other tests rely
 * on. The threaded test follows a fixed order: start a waiter, make sure it is waiting, then move
 * the clock or set the condition, and join before reading the result.
 */
#include "internal/clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/testing/clock.h"

namespace korvalin::clocks {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeClock;

TEST(SystemClockTest, SleepEndsWithTheContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_TRUE(System()->SleepFor(ctx, milliseconds(1)));
  cancel();
  // Far longer than any test may take: only the cancellation ends it.
  EXPECT_FALSE(System()->SleepFor(ctx, std::chrono::hours(1)));
}

TEST(SystemClockTest, APassedDeadlineEndsTheWaitAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  EXPECT_FALSE(
      System()->WaitUntil(Context::Background(), lock, cv, System()->Now() - seconds(5), [] { return false; }));
  // The condition holds from the start, so the hour is never waited and the result is true.
  EXPECT_TRUE(System()->WaitFor(Context::Background(), lock, cv, std::chrono::hours(1), [] { return true; }));
}

TEST(FakeClockTest, WallAndMonotonicTimeMoveTogether) {
  FakeClock clock;
  EXPECT_EQ(clock.Now(), testing::kFakeClockStart);
  const SteadyTime steady = clock.Steady();
  clock.Advance(seconds(3));
  EXPECT_EQ(clock.Now(), testing::kFakeClockStart + seconds(3));
  EXPECT_EQ(clock.Steady() - steady, seconds(3));
  // The start is 1'700'000'000'000 ms, and the 3 s advance adds 3'000.
  EXPECT_EQ(clock.NowMillis(), 1'700'000'003'000);
  // Next hands out successive times.
  EXPECT_EQ(clock.Next(), testing::kFakeClockStart + seconds(3));
  // The first call returned the present time, the second 1 ms more.
  EXPECT_EQ(clock.Next(), testing::kFakeClockStart + seconds(3) + milliseconds(1));
}

TEST(FakeClockTest, AWaitEndsWhenTheClockPassesItsDeadline) {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  std::optional<bool> result;
  std::thread t([&] {
    std::unique_lock<std::mutex> lock(mu);
    result = clock.WaitFor(Context::Background(), lock, cv, seconds(10), [&] { return woken; });
  });
  // The waiter must be in place before the clock moves: a wait begun after Advance would count its
  // 10 s from the later time and not end at 9 + 1.
  clock.AwaitWaiters(seconds(10));
  EXPECT_EQ(clock.NextDeadline(), testing::kFakeClockStart + seconds(10));
  clock.Advance(seconds(9));
  // Not yet at its deadline: still waiting.
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(seconds(1));
  t.join();
  // woken is still false, so the wait reports that time ran out.
  EXPECT_EQ(result, false);

  // The condition ends it too.
  result.reset();
  std::thread u([&] {
    std::unique_lock<std::mutex> lock(mu);
    result = clock.WaitUntil(Context::Background(), lock, cv, clock.Now() + seconds(10), [&] { return woken; });
  });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  {
    // The flag changes under the waiter's mutex, so the change can't fall between its check and
    // its sleep and be missed.
    std::lock_guard<std::mutex> g(mu);
    woken = true;
  }
  cv.notify_all();
  u.join();
  EXPECT_EQ(result, true);
}

TEST(FakeClockTest, AdvanceOnWaitRunsThroughWaitsAndRecordsThem) {
  FakeClock clock;
  clock.AdvanceOnWait();
  EXPECT_TRUE(clock.SleepFor(Context::Background(), milliseconds(100)));
  EXPECT_TRUE(clock.SleepFor(Context::Background(), milliseconds(250)));
  // Each sleep moves the clock by its own length: 100 + 250 = 350 ms.
  EXPECT_EQ(clock.Now(), testing::kFakeClockStart + milliseconds(350));
  EXPECT_EQ(clock.Waits(), (std::vector<Duration>{milliseconds(100), milliseconds(250)}));
}

}  // namespace
}  // namespace korvalin::clocks
