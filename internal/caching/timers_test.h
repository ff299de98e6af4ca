#pragma once
// Timers on a clock that a test moves by hand: due timers run in the
// caller's task, in deadline order, when the clock is advanced.

#include <map>
#include <mutex>
#include <utility>

#include "internal/caching/typing.h"

namespace korvalin::caching::testing {

class ManualTimers final : public Timers {
 public:
  TimePoint Now() override {
    std::lock_guard<std::mutex> g(mu_);
    return now_;
  }
  uint64_t Arm(TimePoint at, std::function<void()> fn) override {
    std::lock_guard<std::mutex> g(mu_);
    uint64_t id = next_++;
    armed_[id] = {at, std::move(fn)};
    return id;
  }
  void Stop(uint64_t id) override {
    std::lock_guard<std::mutex> g(mu_);
    armed_.erase(id);
  }
  // Moves the clock and runs every timer due by then.
  void Advance(std::chrono::milliseconds d) {
    TimePoint until;
    {
      std::lock_guard<std::mutex> g(mu_);
      now_ += d;
      until = now_;
    }
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> g(mu_);
        auto due = armed_.end();
        for (auto it = armed_.begin(); it != armed_.end(); ++it) {
          if (it->second.first <= until && (due == armed_.end() || it->second.first < due->second.first)) due = it;
        }
        if (due == armed_.end()) return;
        fn = std::move(due->second.second);
        armed_.erase(due);
      }
      fn();
    }
  }
  // Takes a due timer out without running it, as the timers' task does just
  // before it runs one; the caller runs it when it likes.
  std::function<void()> TakeDue(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> g(mu_);
    now_ += d;
    for (auto it = armed_.begin(); it != armed_.end(); ++it) {
      if (it->second.first <= now_) {
        std::function<void()> fn = std::move(it->second.second);
        armed_.erase(it);
        return fn;
      }
    }
    return nullptr;
  }
  size_t Armed() {
    std::lock_guard<std::mutex> g(mu_);
    return armed_.size();
  }

 private:
  std::mutex mu_;
  TimePoint now_ = TimePoint(std::chrono::seconds(1'700'000'000));
  uint64_t next_ = 1;
  std::map<uint64_t, std::pair<TimePoint, std::function<void()>>> armed_;
};

}  // namespace korvalin::caching::testing
