#include "internal/keyedworker.h"

namespace korvalin::keyed {

bool Signal::TrySend() {
  std::lock_guard lock(mu_);
  if (pending_ || closed_) return false;
  pending_ = true;
  cv_.notify_one();
  return true;
}

bool Signal::RecvFor(clocks::Clock& clock, clocks::Duration timeout) {
  std::unique_lock lock(mu_);
  // The wait checks the condition once more when the time is up, so a
  // value that arrived just then is taken rather than reported as idle.
  if (!clock.WaitFor(Context::Background(), lock, cv_, timeout, [&] { return pending_ || closed_; })) return false;
  pending_ = false;
  return true;
}

void Signal::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool Signal::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

}  // namespace korvalin::keyed
