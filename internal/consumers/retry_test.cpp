/*
 * Drives Retry on a fake clock, so that the waits can be read back and compared exactly. A table
 * checks the calls, the outcome and the waits under different limits; a second test checks what
 * the two hooks are told and that a Result's value comes through. The last one cancels the context
 * during a wait, then retries on the context that has already ended.
 */
#include "internal/consumers/retry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/testing/clock.h"

namespace korvalin::consumers {
namespace {

using clocks::testing::FakeClock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::vector<int64_t> Millis(const std::vector<clocks::Duration>& ds) {
  std::vector<int64_t> out;
  for (auto d : ds) out.push_back(std::chrono::duration_cast<milliseconds>(d).count());
  return out;
}

RetryPolicy Policy(int attempts, std::optional<clocks::Duration> budget, clocks::Duration firstWait,
                   clocks::Duration maxWait) {
  RetryPolicy p;
  p.Attempts = attempts;
  p.Budget = budget;
  p.FirstWait = firstWait;
  p.MaxWait = maxWait;
  return p;
}

TEST(RetryTest, WaitsAndTriesAsThePolicySays) {
  constexpr auto kNone = std::nullopt;
  constexpr auto kUncapped = clocks::Duration::max();
  struct Case {
    const char* name;
    RetryPolicy policy;
    // A count above the tries the policy allows, such as 100 against four, means the step never
    // succeeds.
    int failures;  // before the step succeeds
    int wantCalls;
    bool wantOK;
    std::vector<int64_t> wantWaits;  // ms
  };
  // In the row with a spent budget, the first six waits add up to 6300 ms and four of 5000 make it
  // 26300, which leaves 3700 of the 30000 for the eleventh wait. A budget of zero is already used
  // up at the first check, so the step runs once.
  const std::vector<Case> cases = {
      {"succeeds at once", Policy(4, kNone, milliseconds(100), kUncapped), 0, 1, true, {}},
      {"attempts: succeeds on the third", Policy(4, kNone, milliseconds(100), kUncapped), 2, 3, true, {100, 200}},
      {"attempts: spent", Policy(4, kNone, milliseconds(100), kUncapped), 100, 4, false, {100, 200, 400}},
      {"one attempt", Policy(1, kNone, milliseconds(100), kUncapped), 100, 1, false, {}},
      {"no wait", Policy(3, kNone, milliseconds(0), kUncapped), 100, 3, false, {}},
      // The last wait is cut to the budget; the last try starts as it ends.
      {"budget: spent",
       Policy(0, seconds(30), milliseconds(100), milliseconds(5000)),
       1000,
       12,
       false,
       {100, 200, 400, 800, 1600, 3200, 5000, 5000, 5000, 5000, 3700}},
      {"budget of nothing", Policy(0, seconds(0), milliseconds(100), kUncapped), 1000, 1, false, {}},
      {"no limit: capped waits",
       Policy(0, kNone, milliseconds(100), milliseconds(10'000)),
       9,
       10,
       true,
       {100, 200, 400, 800, 1600, 3200, 6400, 10'000, 10'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<FakeClock>();
    // Needed before Retry: the waits run on this thread, so nobody else could move the clock on.
    clock->AdvanceOnWait();
    RetryPolicy policy = c.policy;
    policy.Clock = clock;
    int calls = 0;
    Error err = Retry(Context::Background(), policy, [&]() -> Error {
      // With failures at 2, calls 1 and 2 fail and call 3 returns the empty error.
      return ++calls <= c.failures ? NewError("busy " + std::to_string(calls)) : Error();
    });
    EXPECT_EQ(calls, c.wantCalls);
    EXPECT_EQ(!err, c.wantOK);
    if (err) {
      // The number in the message proves that the last failure came back, not the first.
      EXPECT_EQ(err.Message(), "busy " + std::to_string(calls));
    }
    // A wait of zero never reaches the clock, so the "no wait" row expects an empty list despite
    // its three calls.
    EXPECT_THAT(Millis(clock->Waits()), ElementsAreArray(c.wantWaits));
  }
}

TEST(RetryTest, HooksHearEachFailureAndEachRetry) {
  auto clock = std::make_shared<FakeClock>();
  clock->AdvanceOnWait();
  std::vector<std::pair<std::string, int>> failures, retries;
  RetryPolicy policy;
  policy.Attempts = 3;
  policy.Clock = clock;
  policy.OnFailure = [&](const Error& e, int attempt) { failures.emplace_back(e.Message(), attempt); };
  policy.BeforeRetry = [&](const Error& e, int attempt) { retries.emplace_back(e.Message(), attempt); };
  int calls = 0;
  Result<int> r = Retry(Context::Background(), policy, [&]() -> Result<int> {
    ++calls;
    if (calls < 3) return NewError("down " + std::to_string(calls));
    return 42;
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 42);
  // OnFailure gets the number of the try that failed, BeforeRetry that of the try about to start:
  // "down 1" comes with 1 here and with 2 below. The successful third call adds no failure.
  EXPECT_THAT(failures,
              ElementsAre(std::pair<std::string, int>{"down 1", 1}, std::pair<std::string, int>{"down 2", 2}));
  EXPECT_THAT(retries, ElementsAre(std::pair<std::string, int>{"down 1", 2}, std::pair<std::string, int>{"down 2", 3}));
}

TEST(RetryTest, AnEndedContextEndsTheRetries) {
  auto clock = std::make_shared<FakeClock>();
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  Error err;
  RetryPolicy policy;
  policy.Clock = clock;
  std::thread t([&, &c = ctx] {
    err = Retry(c, policy, [&]() -> Error { return NewError("down " + std::to_string(++calls)); });
  });
  // The first wait has begun: the clock never moves, so only the end of the
  // context can end it.
  ASSERT_TRUE(clock->WaitForWaiters(1));
  cancel();
  // The thread writes calls and err without a lock, so they may be read only after the join.
  t.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err.Message(), "down 1");

  // The first try comes before any look at the context, so the step still runs once; the policy
  // sets no limit on tries, which leaves the ended context as what stops it.
  calls = 0;
  Result<int> r = Retry(ctx, policy, [&]() -> Result<int> {
    ++calls;
    return NewError("late");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.error().Message(), "late");
}

}  // namespace
}  // namespace korvalin::consumers
