#include "roomserver/internal/input/fifo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace korvalin::roomserver::input {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(FifoQueueTest, PopsInPushOrderAndEmptiesCleanly) {
  fifoQueue q(std::make_shared<Signal>());
  auto [none, ok] = q.pop();
  EXPECT_FALSE(ok);
  EXPECT_EQ(none, nullptr);

  inputTask a, b, c;
  q.push(&a);
  q.push(&b);
  q.push(&c);
  EXPECT_EQ(q.count(), 3u);
  EXPECT_EQ(q.pop().first, &a);
  EXPECT_EQ(q.pop().first, &b);
  q.push(&a);
  EXPECT_EQ(q.pop().first, &c);
  EXPECT_EQ(q.pop().first, &a);
  EXPECT_EQ(q.count(), 0u);
  EXPECT_FALSE(q.pop().second);
}

TEST(FifoQueueTest, SignalsCoalesceAndWaitNeverHidesATask) {
  auto notifs = std::make_shared<Signal>();
  fifoQueue q(notifs);
  inputTask a, b, c;
  q.push(&a);
  q.push(&b);
  q.push(&c);
  // Three pushes, one pending signal, and wait hands out the queue's own.
  EXPECT_TRUE(notifs->Pending());
  EXPECT_EQ(q.wait(), notifs);
  EXPECT_TRUE(notifs->RecvFor(seconds(0)));
  EXPECT_FALSE(notifs->Pending());
  EXPECT_EQ(q.pop().first, &a);

  // Two tasks remain with no signal pending: a fresh, already-ready one.
  auto ready = q.wait();
  EXPECT_NE(ready, notifs);
  EXPECT_TRUE(ready->RecvFor(seconds(0)));
  EXPECT_TRUE(ready->RecvFor(seconds(0)));
  EXPECT_FALSE(notifs->Pending());

  q.pop();
  q.pop();
  // Empty and nothing pending: the queue's signal, ready at the next push.
  auto idle = q.wait();
  EXPECT_EQ(idle, notifs);
  EXPECT_FALSE(idle->RecvFor(milliseconds(1)));
  std::thread pusher([&] { q.push(&a); });
  EXPECT_TRUE(idle->RecvFor(seconds(30)));
  pusher.join();
  EXPECT_EQ(q.pop().first, &a);
}

TEST(SignalTest, ValueAndCloseAtTimeout) {
  Signal s;
  EXPECT_TRUE(s.TrySend());
  EXPECT_FALSE(s.TrySend());
  // A pending value wins over a time-out that has already run out.
  EXPECT_TRUE(s.RecvFor(seconds(0)));
  EXPECT_FALSE(s.RecvFor(seconds(0)));
  s.Close();
  EXPECT_TRUE(s.RecvFor(seconds(0)));
  EXPECT_FALSE(s.TrySend());
}

}  // namespace
}  // namespace korvalin::roomserver::input
