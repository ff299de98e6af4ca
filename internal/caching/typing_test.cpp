/*
 * Checks how EDUCache counts changes and expires typing users, then how SystemTimers runs real
 * timers. The cache tests share a fixture whose cache reads its time from timers moved by hand, so
 * an expiry happens during Advance, or when a test calls the callback it took, and nothing sleeps.
 * Expected positions follow from counting the changes made so far in the whole cache, not in one
 * room. The last test uses the system clock and the timers' own task, hence its mutex and
 * condition variable.
 */
#include "internal/caching/typing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <tuple>

#include "internal/caching/timers_test.h"

namespace korvalin::caching {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class EDUCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::ManualTimers> timers = std::make_shared<testing::ManualTimers>();
  // Members are initialised in declaration order, so timers must stay above cache.
  EDUCache cache{timers};
  std::vector<std::tuple<std::string, std::string, int64_t>> expired;
  void SetUp() override {
    cache.SetTimeoutCallback(
        [this](const std::string& u, const std::string& r, int64_t p) { expired.emplace_back(u, r, p); });
  }
};

TEST_F(EDUCacheTest, NewCacheHasNothing) {
  EXPECT_EQ(cache.GetLatestSyncPosition(), 0);
  EXPECT_TRUE(cache.GetTypingUsers("!r:a").empty());
  EXPECT_FALSE(cache.GetTypingUsersIfUpdatedAfter("!r:a", 0));
}

TEST_F(EDUCacheTest, UserWithoutExpiryGoesAfterTenSeconds) {
  EXPECT_EQ(cache.AddTypingUser("@u:a", "!r:a", std::nullopt), 1);
  EXPECT_THAT(cache.GetTypingUsers("!r:a"), ElementsAre("@u:a"));
  // 9999 ms is the last millisecond before the default 10 s are over; one more reaches the expiry
  // itself.
  timers->Advance(milliseconds(9999));
  EXPECT_THAT(cache.GetTypingUsers("!r:a"), ElementsAre("@u:a"));
  timers->Advance(milliseconds(1));
  EXPECT_TRUE(cache.GetTypingUsers("!r:a").empty());
  // The expiry is a change of its own: 1 for the add, 2 for the removal by the timer.
  EXPECT_EQ(cache.GetLatestSyncPosition(), 2);
  EXPECT_THAT(expired, ElementsAre(std::make_tuple("@u:a", "!r:a", 2)));
}

TEST_F(EDUCacheTest, PastExpiryChangesNothing) {
  // Moves the counter to 1 through another room, so the 1 returned below is recognisably the
  // current position and not a fresh cache's 0.
  cache.AddTypingUser("@v:a", "!other:a", std::nullopt);
  EXPECT_EQ(cache.AddTypingUser("@u:a", "!r:a", timers->Now() - seconds(1)), 1);
  // An expiry equal to the present moment already counts as past.
  EXPECT_EQ(cache.AddTypingUser("@u:a", "!r:a", timers->Now()), 1);
  EXPECT_TRUE(cache.GetTypingUsers("!r:a").empty());
  EXPECT_FALSE(cache.GetTypingUsersIfUpdatedAfter("!r:a", 0));
}

TEST_F(EDUCacheTest, AddingAgainReplacesTheExpiry) {
  EXPECT_EQ(cache.AddTypingUser("@u:a", "!r:a", timers->Now() + seconds(5)), 1);
  EXPECT_EQ(cache.AddTypingUser("@u:a", "!r:a", timers->Now() + seconds(20)), 2);
  EXPECT_EQ(timers->Armed(), 1u);  // the first timer was stopped
  // At 10 s the first expiry (5 s) is over and the second (20 s) is not, so the user stays only if
  // the second replaced the first.
  timers->Advance(seconds(10));
  EXPECT_THAT(cache.GetTypingUsers("!r:a"), ElementsAre("@u:a"));
  EXPECT_TRUE(expired.empty());
  timers->Advance(seconds(10));
  EXPECT_TRUE(cache.GetTypingUsers("!r:a").empty());
  // Add, re-add and one expiry make 3; a first timer still alive would have added another change.
  EXPECT_EQ(cache.GetLatestSyncPosition(), 3);
  EXPECT_EQ(expired.size(), 1u);
}

TEST_F(EDUCacheTest, RemovingSomeoneNotTypingKeepsThePosition) {
  cache.AddTypingUser("@u:a", "!r:a", std::nullopt);
  EXPECT_EQ(cache.RemoveUser("@v:a", "!r:a"), 1);
  EXPECT_EQ(cache.RemoveUser("@u:a", "!unknown:a"), 1);
  EXPECT_EQ(cache.RemoveUser("@u:a", "!r:a"), 2);
  EXPECT_EQ(timers->Armed(), 0u);
  timers->Advance(seconds(20));
  EXPECT_TRUE(expired.empty());  // removal stopped the timer
}

TEST_F(EDUCacheTest, EmptiedRoomStillReportsItsChange) {
  cache.AddTypingUser("@u:a", "!r:a", std::nullopt);
  cache.AddTypingUser("@v:a", "!r:a", std::nullopt);
  cache.AddTypingUser("@w:a", "!s:a", std::nullopt);
  // The three adds take positions 1, 2 and 3, so !r:a last changed at 2 although the cache stands
  // at 3.
  EXPECT_THAT(*cache.GetTypingUsersIfUpdatedAfter("!r:a", 0), UnorderedElementsAre("@u:a", "@v:a"));
  // The room's position jumps over the other room's change.
  EXPECT_FALSE(cache.GetTypingUsersIfUpdatedAfter("!r:a", 2));
  cache.RemoveUser("@u:a", "!r:a");
  int64_t p = cache.RemoveUser("@v:a", "!r:a");
  EXPECT_EQ(p, 5);
  // The removals take 4 and 5. Asking after 4 must give an empty list rather than nothing, or a
  // reader would go on showing the last user as typing.
  auto users = cache.GetTypingUsersIfUpdatedAfter("!r:a", p - 1);
  ASSERT_TRUE(users);
  EXPECT_TRUE(users->empty());
  EXPECT_FALSE(cache.GetTypingUsersIfUpdatedAfter("!r:a", p));
}

// The old timer was already taken off to run when the user typed again: its
// expiry must not remove the new entry.
TEST_F(EDUCacheTest, ExpiryRacingAReAddKeepsTheUser) {
  cache.AddTypingUser("@u:a", "!r:a", timers->Now() + seconds(1));
  // Holding the callback and calling it after the re-add plays the race in a fixed order on one
  // thread.
  std::function<void()> oldExpiry = timers->TakeDue(seconds(1));
  ASSERT_TRUE(oldExpiry);
  int64_t readded = cache.AddTypingUser("@u:a", "!r:a", timers->Now() + seconds(10));
  oldExpiry();
  EXPECT_THAT(cache.GetTypingUsers("!r:a"), ElementsAre("@u:a"));
  // The stale expiry must not advance the counter either, as readers would see a change that never
  // happened.
  EXPECT_EQ(cache.GetLatestSyncPosition(), readded);
  EXPECT_TRUE(expired.empty());
  timers->Advance(seconds(10));
  EXPECT_TRUE(cache.GetTypingUsers("!r:a").empty());
  EXPECT_EQ(expired.size(), 1u);
}

TEST(SystemTimersTest, DueTimerRunsAndStoppedOneDoesNot) {
  SystemTimers timers;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> ran;
  auto record = [&](int n) {
    return [&, n] {
      // The callbacks run on the timers' task while the test reads ran, so both sides take mu.
      std::lock_guard<std::mutex> g(mu);
      ran.push_back(n);
      cv.notify_all();
    };
  };
  uint64_t stopped = timers.Arm(timers.Now() + std::chrono::hours(1), record(1));
  timers.Stop(stopped);
  timers.Arm(timers.Now(), record(2));
  timers.Arm(timers.Now() + milliseconds(1), record(3));
  uint64_t last = timers.Arm(timers.Now() + milliseconds(2), record(4));
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return ran.size() == 3; });
  // Timers run by due time: now, then 1 ms and 2 ms later.
  EXPECT_THAT(ran, ElementsAre(2, 3, 4));
  timers.Stop(last);  // already run: nothing to stop
}

}  // namespace
}  // namespace korvalin::caching
