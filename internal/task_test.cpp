/*
 * Exercises the task helpers: a wait group counted down by eight tasks, a bounded channel that
 * refuses, blocks, closes and drains, and a scope guard that can be dismissed.
 */
#include "internal/task.h"

#include <gtest/gtest.h>

#include <atomic>

namespace korvalin {
namespace {

TEST(TaskTest, WaitGroupWaitsForTasks) {
  WaitGroup wg;
  std::atomic<int> n{0};
  for (int i = 0; i < 8; ++i) {
    wg.Add();
    Go("t", [&] {
      n.fetch_add(1);
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(n.load(), 8);
}

TEST(TaskTest, ChannelBoundedFifoAndClose) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(*ch.Recv(), 1);
  // The receive freed one of the two slots, so the buffer is 2, 3 when the channel closes.
  EXPECT_TRUE(ch.Send(3));
  ch.Close();
  EXPECT_FALSE(ch.Send(4));
  EXPECT_EQ(*ch.Recv(), 2);  // drained after close
  EXPECT_EQ(*ch.Recv(), 3);
  EXPECT_FALSE(ch.Recv().has_value());
}

TEST(TaskTest, ChannelSendBlocksUntilRoomOrCancel) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] { c(); });
  // The buffer is full and nobody receives, so only the cancelled context can end this Send.
  EXPECT_FALSE(ch.Send(2, ctx));
  t.join();
  std::thread r([&] { EXPECT_EQ(*ch.Recv(), 1); });
  // Waits until r has taken the 1, which leaves 2 as the sole value.
  EXPECT_TRUE(ch.Send(2));
  r.join();
  EXPECT_EQ(*ch.RecvFor(std::chrono::milliseconds(100)), 2);
}

TEST(TaskTest, ScopeGuard) {
  int n = 0;
  {
    ScopeGuard g([&] { ++n; });
  }
  {
    ScopeGuard g([&] { ++n; });
    g.Dismiss();
  }
  EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace korvalin
