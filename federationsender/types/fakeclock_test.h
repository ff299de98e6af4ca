#pragma once
// A clock that moves only when told to, for tests: waits end when Advance
// passes their deadline, and a test can wait until a task has begun one.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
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
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard<std::mutex> g(mu_);
      now_ += std::chrono::duration_cast<TimePoint::duration>(d);
      waiters = waiters_;
      for (const auto& w : waiters) ++w->notifying;
    }
    for (const auto& w : waiters) {
      {
        std::lock_guard<std::mutex> g(*w->mu);
        w->cv->notify_all();
      }
      std::lock_guard<std::mutex> g(mu_);
      --w->notifying;
      changed_.notify_all();
    }
  }

  bool WaitUntil(const Context& ctx, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline, const std::function<bool()>& wake) override {
    if (wake()) return true;
    auto self = std::make_shared<Waiter>(Waiter{lock.mutex(), &cv, deadline, 0});
    {
      std::lock_guard<std::mutex> g(mu_);
      waiters_.push_back(self);
      changed_.notify_all();
    }
    ctx.Wait(lock, cv, [&] { return wake() || Now() >= deadline; });
    // The mutex and the condition may go once this returns: wait for an
    // Advance still notifying them, without holding the mutex it takes.
    lock.unlock();
    {
      std::unique_lock<std::mutex> g(mu_);
      changed_.wait(g, [&] { return self->notifying == 0; });
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), self));
      changed_.notify_all();
    }
    lock.lock();
    return wake();
  }

  // Blocks until n waits are in progress whose deadlines lie ahead (or the
  // safety time-out passes); false on the time-out.
  bool WaitForWaiters(size_t n, std::chrono::seconds safety = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, safety, [&] {
      return static_cast<size_t>(std::count_if(waiters_.begin(), waiters_.end(),
                                               [&](const auto& w) { return w->deadline > now_; })) >= n;
    });
  }

  // The deadline of the earliest wait in progress, or the present time.
  TimePoint NextDeadline() {
    std::lock_guard<std::mutex> g(mu_);
    TimePoint next = TimePoint::max();
    for (const auto& w : waiters_) next = std::min(next, w->deadline);
    return next == TimePoint::max() ? now_ : next;
  }

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable* cv;
    TimePoint deadline;
    int notifying;  // Advances notifying it now
  };
  std::mutex mu_;
  std::condition_variable changed_;
  TimePoint now_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace korvalin::federationsender::types
