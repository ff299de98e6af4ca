/*
 * Gives the real clock, whose waits last for the time left until a wall-clock deadline.
 */
#include "federationsender/types/clock.h"

namespace korvalin::federationsender::types {

namespace {

class systemClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  bool WaitUntil(const Context& ctx, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline, const std::function<bool()>& wake) override {
    // Computed once, so later system clock changes don't move the wait. A deadline 5 s past gives
    // -5 s, raised to zero.
    auto left = deadline - std::chrono::system_clock::now();
    if (left < left.zero()) left = left.zero();
    return ctx.WaitFor(lock, cv, std::chrono::duration_cast<korvalin::Clock::duration>(left), wake);
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<systemClock>();
  return clock;
}

}  // namespace korvalin::federationsender::types
