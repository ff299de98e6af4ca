/*
 * Checks that shutdown and the component count work together: tasks block on the process context,
 * shutdown releases them, and the wait returns once each has reported finished. A second test
 * checks that a context derived from the process context ends with it.
 */
#include "setup/process/process.h"

#include <gtest/gtest.h>

#include <atomic>

namespace korvalin::process {
namespace {

TEST(ProcessContextTest, CountsComponentsUntilTheyFinish) {
  ProcessContext pc;
  EXPECT_FALSE(pc.ShuttingDown());
  EXPECT_EQ(pc.RunningComponents(), 0);
  EXPECT_TRUE(pc.WaitForComponentsToFinishFor(std::chrono::seconds(0)));

  constexpr int kComponents = 3;
  std::atomic<int> stopped{0};
  for (int i = 0; i < kComponents; ++i) {
    // Counted here and not inside the task, so the count is 3 below even if no task has run yet.
    pc.ComponentStarted();
    Go("component", [&pc, &stopped] {
      // A component runs until shutdown begins, then reports finished.
      std::mutex mu;
      std::condition_variable cv;
      std::unique_lock<std::mutex> lock(mu);
      pc.WaitForShutdown().Wait(lock, cv, [] { return false; });
      stopped.fetch_add(1);
      pc.ComponentFinished();
    });
  }
  EXPECT_EQ(pc.RunningComponents(), kComponents);
  EXPECT_FALSE(pc.WaitForComponentsToFinishFor(std::chrono::milliseconds(1)));

  pc.ShutdownKorvalin();
  EXPECT_TRUE(pc.ShuttingDown());
  EXPECT_TRUE(pc.Ctx().Done());
  EXPECT_TRUE(Is(pc.Ctx().Err(), ErrCanceled));
  pc.WaitForComponentsToFinish();
  // Each task adds to stopped before it reports finished, so the wait above guarantees the full
  // count.
  EXPECT_EQ(stopped.load(), kComponents);
  EXPECT_EQ(pc.RunningComponents(), 0);
}

TEST(ProcessContextTest, ChildContextsEndAtShutdown) {
  ProcessContext pc;
  auto [child, cancel] = WithCancel(pc.Ctx());
  EXPECT_FALSE(child.Done());
  pc.ShutdownKorvalin();
  EXPECT_TRUE(child.Done());
  cancel();
}

}  // namespace
}  // namespace korvalin::process
