#pragma once
// An answer given later. A handler that would wait long (a long-poll)
// returns at once with a Later in its answer and completes it from any
// thread when the answer is ready; the thread that called it goes on
// serving others meanwhile. The wrappers between the handler and the
// server add their post-processing as steps, so the late answer is what
// the direct one would have been.

#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace korvalin::http {

template <class T>
class Later {
 public:
  // Applied to the answer before it goes on, in the order added (the
  // innermost wrapper's first). Add steps before the owner's OnComplete.
  void Then(std::function<void(T&)> step) {
    std::lock_guard<std::mutex> g(mu_);
    steps_.push_back(std::move(step));
  }

  // Where the answer goes, once, after the steps: set by whoever returns
  // the answer last (the server, or a layer turning one kind of answer into
  // another). Runs at once when the answer is already there.
  void OnComplete(std::function<void(T)> sink) {
    std::unique_lock<std::mutex> lock(mu_);
    sink_ = std::move(sink);
    DeliverLocked(lock);
  }

  // Gives the answer; only the first call counts. True for that one.
  bool Complete(T value) {
    std::unique_lock<std::mutex> lock(mu_);
    if (completed_) return false;
    completed_ = true;
    value_.emplace(std::move(value));
    DeliverLocked(lock);
    return true;
  }

  bool Completed() {
    std::lock_guard<std::mutex> g(mu_);
    return completed_;
  }

 private:
  // Runs the steps and the sink, without the lock, once both the answer
  // and the sink are there.
  void DeliverLocked(std::unique_lock<std::mutex>& lock) {
    if (!value_ || !sink_) return;
    T value = std::move(*value_);
    value_.reset();
    auto steps = std::move(steps_);
    auto sink = std::move(sink_);
    sink_ = nullptr;
    lock.unlock();
    for (auto& step : steps) step(value);
    sink(std::move(value));
  }

  std::mutex mu_;
  std::vector<std::function<void(T&)>> steps_;  // guarded by mu_
  std::function<void(T)> sink_;                 // guarded by mu_
  std::optional<T> value_;                      // guarded by mu_
  bool completed_ = false;                      // guarded by mu_
};

}  // namespace korvalin::http
