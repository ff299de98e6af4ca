#include "internal/transactions/mutexbyroom.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "internal/task.h"

namespace korvalin::transactions {
namespace {

TEST(MutexByRoom, SameRoomWaits) {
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

TEST(MutexByRoom, DifferentRoomsRunTogether) {
  MutexByRoom m;
  // Each task holds its room until it has seen the other one inside:
  // this only finishes if the two rooms do not wait on each other.
  Channel<int> a_in(1), b_in(1);
  std::thread ta([&] {
    m.Lock("!a:hs");
    a_in.Send(1);
    b_in.Recv();
    m.Unlock("!a:hs");
  });
  m.Lock("!b:hs");
  a_in.Recv();
  b_in.Send(1);
  m.Unlock("!b:hs");
  ta.join();
}

TEST(MutexByRoom, UnlockBeforeLock) {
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
