#pragma once
// The federation sender's time: back-off deadlines, transaction IDs, idle
// queues, the start-up refill and stored timestamps all read it, so tests
// can move it by hand.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/context.h"

namespace korvalin::federationsender::types {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // With lock held on the mutex cv is notified under: waits until wake()
  // holds, the deadline passes or ctx ends. Returns wake().
  virtual bool WaitUntil(const Context& ctx, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         TimePoint deadline, const std::function<bool()>& wake) = 0;

  // Milliseconds since the epoch.
  int64_t NowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
  }
};

// The system clock; deadlines are waited for on the steady clock.
std::shared_ptr<Clock> SystemClock();

}  // namespace korvalin::federationsender::types
