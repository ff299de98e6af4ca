/*
 * Admits takers to a shared byte count in ticket order. Take queues a ticket, sleeps until that
 * ticket is at the front and its bytes fit, and returns a Share whose destruction calls Give. One
 * mutex guards the count and the queue; a ticket leaving or bytes coming back wakes the sleepers
 * to check again.
 */
#include "mediaapi/thumbnailer/budget.h"

#include <algorithm>
#include <utility>

namespace korvalin::mediaapi::thumbnailer {

MemoryBudget::MemoryBudget(int64_t bytes) : total_(std::max<int64_t>(bytes, 1)) {}

MemoryBudget::Share::Share(Share&& o) noexcept
    : budget_(std::exchange(o.budget_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}

MemoryBudget::Share& MemoryBudget::Share::operator=(Share&& o) noexcept {
  if (this != &o) {
    if (budget_ != nullptr) budget_->Give(bytes_);
    budget_ = std::exchange(o.budget_, nullptr);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

MemoryBudget::Share::~Share() {
  if (budget_ != nullptr) budget_->Give(bytes_);
}

Result<MemoryBudget::Share> MemoryBudget::Take(Context ctx, int64_t bytes) {
  // A request above the total is cut to it, so that it can be admitted once nothing is held: with
  // a total of 100, 1000 becomes 100.
  bytes = std::clamp<int64_t>(bytes, 0, total_);
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t ticket = nextTicket_++;
  queue_.push_back(ticket);
  const bool admitted = ctx.Wait(lock, cv_, [&] { return queue_.front() == ticket && held_ + bytes <= total_; });
  queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
  // The next in line may fit now, or may be first now.
  cv_.notify_all();
  if (!admitted) return ctx.Err();
  held_ += bytes;
  return Share(this, bytes);
}

int64_t MemoryBudget::Held() const {
  std::lock_guard<std::mutex> g(mu_);
  return held_;
}

size_t MemoryBudget::Waiting() const {
  std::lock_guard<std::mutex> g(mu_);
  return queue_.size();
}

void MemoryBudget::Give(int64_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  held_ -= bytes;
  cv_.notify_all();
}

}  // namespace korvalin::mediaapi::thumbnailer
