#pragma once
// The time source of the remote device list updater: its retry times, its
// one-second retry ticks and the ten seconds a notified caller waits. Tests
// drive it by hand.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/context.h"

namespace korvalin::keyserver::internal {

class UpdaterClock {
 public:
  virtual ~UpdaterClock() = default;
  virtual Clock::time_point Now() = 0;
  // Waits on cv, lock held on entry and on return, until pred() holds or d
  // has passed on this clock; returns pred().
  virtual bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Clock::duration d,
                       const std::function<bool()>& pred) = 0;
};

// The steady clock.
std::shared_ptr<UpdaterClock> SteadyUpdaterClock();

}  // namespace korvalin::keyserver::internal
