#pragma once
// A clock that moves only when told to, for tests: waits end when Advance
// passes their deadline, and a test can wait until a task has begun one.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/clock.h"

namespace korvalin::clocks::testing {

// 2023-11-14T22:13:20Z.
inline constexpr WallTime kFakeClockStart{std::chrono::seconds(1700000000)};

class FakeClock final : public Clock {
 public:
  // The monotonic clock starts at the same count as the wall clock.
  explicit FakeClock(WallTime start = kFakeClockStart) : now_(start) {}
  // A copy starts at the same time (fixtures that copy their event clock
  // with them), with no waits of its own.
  FakeClock(const FakeClock& other) : now_(other.time()) {}
  FakeClock& operator=(const FakeClock& other) {
    if (this != &other) Set(other.time());
    return *this;
  }

  WallTime Now() override {
    std::lock_guard<std::mutex> g(mu_);
    return now_;
  }
  SteadyTime Steady() override {
    std::lock_guard<std::mutex> g(mu_);
    return SteadyTime(std::chrono::duration_cast<Duration>(now_.time_since_epoch()));
  }

  // The present time, then moves on by step: successive calls hand out
  // distinct times in order (event timestamps).
  WallTime Next(Duration step = std::chrono::milliseconds(1)) {
    const WallTime t = Now();
    Advance(step);
    return t;
  }

  // Moves the clock to t (back too), as Advance.
  void Set(WallTime t) { Advance(std::chrono::duration_cast<Duration>(t - Now())); }

  void Advance(Duration d) {
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard<std::mutex> g(mu_);
      now_ += std::chrono::duration_cast<WallTime::duration>(d);
      ++generation_;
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

  // From now on every wait that has to wait moves the clock to its
  // deadline at once and is recorded (Waits): a sleeper that never sleeps.
  void AdvanceOnWait() {
    std::lock_guard<std::mutex> g(mu_);
    advanceOnWait_ = true;
  }
  // The lengths of the waits AdvanceOnWait ran through, in order.
  std::vector<Duration> Waits() {
    std::lock_guard<std::mutex> g(mu_);
    return waits_;
  }

  bool WaitUntil(Context ctx, std::unique_lock<std::mutex>& lock, std::condition_variable& cv, WallTime deadline,
                 const std::function<bool()>& wake) override {
    if (wake()) return true;
    if (skipWait(lock, deadline)) return wake();
    std::shared_ptr<Waiter> self;
    {
      std::lock_guard<std::mutex> g(mu_);
      self = std::make_shared<Waiter>(
          Waiter{lock.mutex(), &cv, deadline, std::chrono::duration_cast<Duration>(deadline - now_), generation_, 0});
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

  bool WaitFor(Context ctx, std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
               const std::function<bool()>& wake) override {
    if (d <= Duration::zero()) return wake();
    return WaitUntil(ctx, lock, cv, Now() + std::chrono::duration_cast<WallTime::duration>(d), wake);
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

  // Blocks until at least n waits of exactly d are in progress, each begun
  // since the clock last moved.
  void AwaitWaiters(Duration d, size_t n = 1) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] {
      return static_cast<size_t>(std::count_if(waiters_.begin(), waiters_.end(), [&](const auto& w) {
               return w->length == d && w->generation == generation_;
             })) >= n;
    });
  }

  // The deadline of the earliest wait in progress, or the present time.
  WallTime NextDeadline() {
    std::lock_guard<std::mutex> g(mu_);
    WallTime next = WallTime::max();
    for (const auto& w : waiters_) next = std::min(next, w->deadline);
    return next == WallTime::max() ? now_ : next;
  }

 private:
  WallTime time() const {
    std::lock_guard<std::mutex> g(mu_);
    return now_;
  }
  bool skipWait(std::unique_lock<std::mutex>& lock, WallTime deadline) {
    Duration left;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!advanceOnWait_) return false;
      left = std::chrono::duration_cast<Duration>(deadline - now_);
      waits_.push_back(left);
    }
    if (left > Duration::zero()) {
      // Advance takes the mutexes of other waits, which may be this one's.
      lock.unlock();
      Advance(left);
      lock.lock();
    }
    return true;
  }

  struct Waiter {
    std::mutex* mu;
    std::condition_variable* cv;
    WallTime deadline;
    Duration length;      // from its start to its deadline
    uint64_t generation;  // Advances before it began
    int notifying;        // Advances notifying it now
  };
  mutable std::mutex mu_;
  std::condition_variable changed_;
  WallTime now_;
  uint64_t generation_ = 0;
  std::vector<std::shared_ptr<Waiter>> waiters_;
  bool advanceOnWait_ = false;
  std::vector<Duration> waits_;
};

}  // namespace korvalin::clocks::testing
