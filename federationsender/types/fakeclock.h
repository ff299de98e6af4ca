#pragma once
// A clock that moves only when told to, for tests: waits end when Advance
// passes their deadline, and a test can wait until a task has begun one.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "federationsender/types/clock.h"

namespace korvalin::federationsender::types {

class FakeClock final : public Clock {
 public:
  // Starts at 2023-11-14T22:13:20Z.
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1700000000))) : now_(start) {}

  TimePoint Now() override {
    std::lock_guard<std::mutex> g(mu_);
    return now_;
  }

  void Advance(std::chrono::nanoseconds d) {
    std::vector<Waiter> waiters;
    {
      std::lock_guard<std::mutex> g(mu_);
      now_ += std::chrono::duration_cast<TimePoint::duration>(d);
      waiters = waiters_;
    }
    for (const Waiter& w : waiters) {
      std::lock_guard<std::mutex> g(*w.mu);
      w.cv->notify_all();
    }
  }

  bool WaitUntil(const Context& ctx, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline, const std::function<bool()>& wake) override {
    if (wake()) return true;
    {
      std::lock_guard<std::mutex> g(mu_);
      waiters_.push_back({lock.mutex(), &cv, deadline});
      changed_.notify_all();
    }
    ctx.Wait(lock, cv, [&] { return wake() || Now() >= deadline; });
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.cv == &cv; });
      if (it != waiters_.end()) waiters_.erase(it);
      changed_.notify_all();
    }
    return wake();
  }

  // Blocks until n waits are in progress whose deadlines lie ahead (or the
  // safety time-out passes); false on the time-out.
  bool WaitForWaiters(size_t n, std::chrono::seconds safety = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, safety, [&] {
      return static_cast<size_t>(std::count_if(waiters_.begin(), waiters_.end(),
                                               [&](const Waiter& w) { return w.deadline > now_; })) >= n;
    });
  }

  // The deadline of the earliest wait in progress, or the present time.
  TimePoint NextDeadline() {
    std::lock_guard<std::mutex> g(mu_);
    TimePoint next = TimePoint::max();
    for (const Waiter& w : waiters_) next = std::min(next, w.deadline);
    return next == TimePoint::max() ? now_ : next;
  }

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable* cv;
    TimePoint deadline;
  };
  std::mutex mu_;
  std::condition_variable changed_;
  TimePoint now_;
  std::vector<Waiter> waiters_;
};

}  // namespace korvalin::federationsender::types
