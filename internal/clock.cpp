/*
 * Implements the system's clocks on top of Context's timed wait, and SleepFor for any Clock as a
 * wait that nothing wakes.
 */
#include "internal/clock.h"

namespace korvalin::clocks {

bool Clock::SleepFor(Context ctx, Duration d) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  // With wake fixed at false, only the elapsed time or the end of ctx finishes this wait.
  WaitFor(ctx, lock, cv, d, [] { return false; });
  return !ctx.Done();
}

namespace {

class systemClock final : public Clock {
 public:
  WallTime Now() override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() override { return korvalin::Clock::now(); }
  bool WaitUntil(Context ctx, std::unique_lock<std::mutex>& lock, std::condition_variable& cv, WallTime deadline,
                 const std::function<bool()>& wake) override {
    // The span is taken once, on entry, so later jumps of the wall clock don't move the wait. A
    // deadline 5 s ago gives -5 s, raised to 0 below.
    auto left = deadline - std::chrono::system_clock::now();
    if (left < left.zero()) left = left.zero();
    return ctx.WaitFor(lock, cv, std::chrono::duration_cast<Duration>(left), wake);
  }
  bool WaitFor(Context ctx, std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
               const std::function<bool()>& wake) override {
    return ctx.WaitFor(lock, cv, d, wake);
  }
};

}  // namespace

std::shared_ptr<Clock> System() {
  static const std::shared_ptr<Clock> clock = std::make_shared<systemClock>();
  return clock;
}

}  // namespace korvalin::clocks
