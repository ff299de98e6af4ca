#pragma once
// Tasks and channels: the goroutine-style building blocks used across the
// server. A task is a thread; a Channel<T> is a bounded, closable queue; a
// WaitGroup waits for a set of tasks.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "internal/context.h"

namespace korvalin {

// Starts fn on its own detached thread. Code that must wait for it uses a
// WaitGroup. Exceptions escaping fn are logged and end the process: a task
// has nobody to report to.
void Go(std::string name, std::function<void()> fn);

class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard<std::mutex> g(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }
  // False if the time-out passed first.
  bool WaitFor(Clock::duration d) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, d, [&] { return count_ <= 0; });
  }
  int Count() {
    std::lock_guard<std::mutex> g(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// A bounded FIFO channel. capacity 0 is treated as 1.
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}

  // Blocks while full. False if the channel is closed or ctx ended.
  bool Send(T v, Context ctx = Context::Background()) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!ctx.Wait(lock, not_full_, [&] { return closed_ || q_.size() < cap_; })) return false;
    if (closed_) return false;
    q_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }
  // Never blocks; false when full or closed.
  bool TrySend(T v) {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }
  // Blocks until a value, close (empty optional once drained) or ctx end.
  std::optional<T> Recv(Context ctx = Context::Background()) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!ctx.Wait(lock, not_empty_, [&] { return closed_ || !q_.empty(); })) return std::nullopt;
    return PopLocked();
  }
  std::optional<T> RecvFor(Clock::duration timeout, Context ctx = Context::Background()) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!ctx.WaitFor(lock, not_empty_, timeout, [&] { return closed_ || !q_.empty(); })) return std::nullopt;
    return PopLocked();
  }
  std::optional<T> TryRecv() {
    std::lock_guard<std::mutex> g(mu_);
    return PopLocked();
  }
  void Close() {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  bool Closed() {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }
  size_t Size() {
    std::lock_guard<std::mutex> g(mu_);
    return q_.size();
  }
  size_t Capacity() const { return cap_; }

 private:
  std::optional<T> PopLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> q_;
  bool closed_ = false;
};

// Calls a function on scope exit unless dismissed: used to roll back
// updaters and transactions on every error path.
template <class F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (active_) f_();
  }
  void Dismiss() { active_ = false; }

 private:
  F f_;
  bool active_ = true;
};

}  // namespace korvalin
