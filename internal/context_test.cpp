#include "internal/context.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace korvalin {
namespace {

const ContextKey kKey{"test"};

TEST(ContextTest, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto valued = WithValue(child, kKey, std::string("v"));
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(valued.Done());
  EXPECT_FALSE(parent.Done());
  auto [child2, cancel2] = WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(child2.Done());
  EXPECT_TRUE(Is(child2.Err(), ErrCanceled));
  cancel2();
}

TEST(ContextTest, DeadlineEndsContext) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  EXPECT_FALSE(ctx.Wait(lock, cv, [] { return false; }));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));  // first reason stays
}

TEST(ContextTest, ValuesAndWithoutCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto v = WithValue(ctx, kKey, std::string("hello"));
  ASSERT_NE(v.Value<std::string>(kKey), nullptr);
  EXPECT_EQ(*v.Value<std::string>(kKey), "hello");
  EXPECT_EQ(ctx.Value<std::string>(kKey), nullptr);
  auto detached = WithoutCancel(v);
  cancel();
  EXPECT_TRUE(v.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(*detached.Value<std::string>(kKey), "hello");
}

TEST(ContextTest, OnDoneRunsOnceAndImmediatelyWhenDone) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  ctx.OnDone([&] { ++calls; });
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  ctx.OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

// The context ends between the first look at the condition and the
// registration of the wake-up: the wait must return, not deadlock.
TEST(ContextTest, WaitWhenTheContextEndsWhileStartingToWait) {
  for (bool timed : {false, true}) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mu);
    bool first = true;
    auto pred = [&, &cancel = cancel] {
      if (first) {
        first = false;
        cancel();
      }
      return false;
    };
    bool got = timed ? ctx.WaitFor(lock, cv, std::chrono::hours(1), pred) : ctx.Wait(lock, cv, pred);
    EXPECT_FALSE(got);
    EXPECT_TRUE(lock.owns_lock());
  }
}

// What the waiter was woken for is taken by another thread while the wait
// drops the lock on its way out (a pooled connection, say): the wait goes
// on while the context lives, and returns true once there is another.
TEST(ContextTest, WaitGoesOnWhenTheConditionIsTakenOnTheWayOut) {
  for (bool timed : {false, true}) {
    SCOPED_TRACE(timed);
    auto ctx = Context::Background();
    std::mutex mu;
    std::condition_variable cv, refill;
    int tokens = 0, calls = 0, seen = 0;
    bool stolen = false;
    // The second look that finds a token (the one after the lock came
    // back) finds it gone.
    auto pred = [&] {
      ++calls;
      if (tokens > 0 && !stolen && ++seen == 2) {
        tokens = 0;
        stolen = true;
      }
      refill.notify_all();
      return tokens > 0;
    };
    std::thread other([&] {
      std::unique_lock<std::mutex> l(mu);
      refill.wait(l, [&] { return calls > 0; });
      tokens = 1;
      cv.notify_all();
      refill.wait(l, [&] { return stolen; });
      tokens = 1;
      cv.notify_all();
    });
    bool got;
    {
      std::unique_lock<std::mutex> lock(mu);
      got = timed ? ctx.WaitFor(lock, cv, std::chrono::hours(1), pred) : ctx.Wait(lock, cv, pred);
      EXPECT_TRUE(lock.owns_lock());
    }
    other.join();
    EXPECT_TRUE(got);
    EXPECT_TRUE(stolen);
  }
}

// One thread's cancel runs a callback that takes a lock; another thread,
// holding that lock, cancels the same context. The second cancel finds the
// context done and returns at once: it must not wait for the first one's
// callbacks, which wait for its lock.
TEST(ContextTest, CancelDoesNotWaitForCallbacksAnotherCancelRuns) {
  struct Steps {
    std::mutex taken;  // what the callback takes
    std::mutex mu;
    std::condition_variable cv;
    bool holding = false, started = false, returned = false;
    void Set(bool Steps::*step) {
      std::lock_guard<std::mutex> g(mu);
      this->*step = true;
      cv.notify_all();
    }
    bool WaitFor(bool Steps::*step) {
      std::unique_lock<std::mutex> lock(mu);
      return cv.wait_for(lock, std::chrono::seconds(30), [&] { return this->*step; });  // a safety net
    }
  };
  // Shared: on failure the deadlocked threads are left behind.
  auto steps = std::make_shared<Steps>();
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx.OnDone([steps] {
    steps->Set(&Steps::started);
    std::lock_guard<std::mutex> g(steps->taken);
  });
  std::thread second([steps, cancel = cancel] {
    std::lock_guard<std::mutex> g(steps->taken);
    steps->Set(&Steps::holding);
    steps->WaitFor(&Steps::started);
    cancel();
    steps->Set(&Steps::returned);
  });
  ASSERT_TRUE(steps->WaitFor(&Steps::holding));
  std::thread first([cancel = cancel] { cancel(); });
  bool returned = steps->WaitFor(&Steps::returned);
  EXPECT_TRUE(returned) << "the second cancel waits for the first one's callbacks";
  if (returned) {
    second.join();
    first.join();
  } else {
    second.detach();
    first.detach();
  }
  EXPECT_TRUE(ctx.Done());
}

TEST(ContextTest, SleepForWakesOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] { c(); });
  EXPECT_FALSE(ctx.SleepFor(std::chrono::hours(1)));
  t.join();
}

}  // namespace
}  // namespace korvalin

namespace korvalin {
namespace {

// A waiter that returns as soon as the context is done must not leave a
// callback running against its destroyed locals.
TEST(ContextTest, WaitersSurviveConcurrentCancel) {
  for (int i = 0; i < 2000; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread t([c = cancel] { c(); });
    {
      std::mutex m;
      std::condition_variable cv;
      std::unique_lock<std::mutex> lock(m);
      ctx.Wait(lock, cv, [] { return false; });
    }
    t.join();
  }
}

}  // namespace
}  // namespace korvalin
