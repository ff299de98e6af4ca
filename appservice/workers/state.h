#pragma once
// The state one application service's worker shares with the room event
// consumer: the consumer announces queued events, the worker waits for
// them.

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "internal/context.h"
#include "setup/config/appservice.h"

namespace korvalin::appservice::workers {

class ApplicationServiceWorkerState {
 public:
  explicit ApplicationServiceWorkerState(config::ApplicationService as) : AppService(std::move(as)) {}
  ApplicationServiceWorkerState(const ApplicationServiceWorkerState&) = delete;
  ApplicationServiceWorkerState& operator=(const ApplicationServiceWorkerState&) = delete;

  const config::ApplicationService AppService;
  // The exponent of the next back-off; the worker's alone.
  int Backoff = 0;

  // Sets EventsReady and wakes the worker; every call also counts as one
  // wake-up.
  void NotifyNewEvents() {
    std::lock_guard lock(mu_);
    eventsReady_ = true;
    ++wakeUps_;
    cond_.notify_all();
  }
  // The wake-ups so far; the worker reads it before it reads a batch.
  uint64_t WakeUps() {
    std::lock_guard lock(mu_);
    return wakeUps_;
  }
  // Clears EventsReady, unless a wake-up came after WakeUps gave seen: the
  // events it announced may not be in the batch just sent.
  void FinishEventProcessing(uint64_t seen) {
    std::lock_guard lock(mu_);
    if (wakeUps_ == seen) eventsReady_ = false;
  }
  // Returns at once while EventsReady is set, else waits for it; false
  // once ctx has ended.
  bool WaitForNewEvents(Context ctx) {
    std::unique_lock lock(mu_);
    return ctx.Wait(lock, cond_, [this] { return eventsReady_; }) && !ctx.Done();
  }
  bool EventsReady() {
    std::lock_guard lock(mu_);
    return eventsReady_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cond_;
  bool eventsReady_ = false;  // guarded by mu_
  uint64_t wakeUps_ = 0;      // guarded by mu_
};

}  // namespace korvalin::appservice::workers
