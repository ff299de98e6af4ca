#include "internal/transactions/mutexbyroom.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "internal/task.h"

namespace korvalin::transactions {
namespace {

TEST(MutexByRoomTest, SameRoomWaits) {
  MutexByRoom m;
  m.Lock("!a:hs");
  std::atomic<bool> second_in{false};
  std::thread t([&] {
    m.Lock("!a:hs");
    second_in = true;
    m.Unlock("!a:hs");
  });
  // Another room is free while !a:hs is held.
  m.Lock("!b:hs");
  m.Unlock("!b:hs");
  EXPECT_FALSE(second_in.load());
  m.Unlock("!a:hs");
  t.join();
  EXPECT_TRUE(second_in.load());
}

TEST(MutexByRoomTest, DifferentRoomsRunTogether) {
  MutexByRoom m;
  // Each task holds its room until it has seen the other one inside. If
  // the rooms waited on each other, one side would time out and let go,
  // so the test fails with a message instead of hanging.
  constexpr auto kWait = std::chrono::seconds(10);
  Channel<int> a_in(1), b_in(1);
  bool aSawB = false;
  std::thread ta([&] {
    m.Lock("!a:hs");
    a_in.Send(1);
    aSawB = b_in.RecvFor(kWait).has_value();
    m.Unlock("!a:hs");
  });
  m.Lock("!b:hs");
  bool bSawA = a_in.RecvFor(kWait).has_value();
  b_in.Send(1);
  m.Unlock("!b:hs");
  ta.join();
  EXPECT_TRUE(aSawB) << "!a:hs was held, but !b:hs was not taken alongside it";
  EXPECT_TRUE(bSawA) << "!b:hs was held, but !a:hs was not taken alongside it";
}

TEST(MutexByRoomTest, UnlockBeforeLock) {
  MutexByRoom m;
  for (int round = 0; round < 2; ++round) {
    try {
      m.Unlock("!a:hs");
      FAIL() << "no error";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "MutexByRoom: Unlock before Lock");
    }
    m.Lock("!a:hs");
    m.Unlock("!a:hs");  // the room is known now but not held
  }
}

}  // namespace
}  // namespace korvalin::transactions
