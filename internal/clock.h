#pragma once
// The time a component reads and waits on, passed in so that tests can move
// it by hand (internal/testing/clock.h). Code that only needs deadlines on
// the monotonic clock (Context, WithTimeout) keeps korvalin::Clock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/context.h"

namespace korvalin::clocks {

using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = korvalin::Clock::time_point;
using Duration = korvalin::Clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall clock: stored timestamps, expiry times shown to others.
  virtual WallTime Now() = 0;
  // The monotonic clock: spans and deadlines that must not jump.
  virtual SteadyTime Steady() = 0;
  // With lock held on the mutex cv is notified under: waits until wake()
  // holds, the deadline passes on this clock or ctx ends. Returns wake().
  virtual bool WaitUntil(Context ctx, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         WallTime deadline, const std::function<bool()>& wake) = 0;
  // As WaitUntil, for d from now.
  virtual bool WaitFor(Context ctx, std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
                       const std::function<bool()>& wake) = 0;

  // Milliseconds since the epoch on the wall clock.
  int64_t NowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
  }
  // Waits d on this clock; false when ctx ended first.
  bool SleepFor(Context ctx, Duration d);
};

// The system's clocks; waits run on the monotonic one. Shared by everyone.
std::shared_ptr<Clock> System();

// c, or the system's clocks when c is null.
inline std::shared_ptr<Clock> OrSystem(std::shared_ptr<Clock> c) { return c ? std::move(c) : System(); }

}  // namespace korvalin::clocks
