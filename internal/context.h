#pragma once
// Request and task context: cancellation, deadline and request-scoped values,
// passed by value like Go's context.Context. Copies share one state.

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/errors.h"

namespace korvalin {

using Clock = std::chrono::steady_clock;

// Returned by Context::Err.
extern const Error& ErrCanceled;          // "context canceled"
extern const Error& ErrDeadlineExceeded;  // "context deadline exceeded"

// A key for context values; compare by address, so declare one static
// instance per kind of value.
struct ContextKey {
  std::string_view name;
};

class Context {
 public:
  struct State;
  using CallbackID = uint64_t;

  // A context that is never cancelled and has no values.
  static Context Background();

  // True once cancelled or past its deadline.
  bool Done() const;
  // nil until Done(), then ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // A value stored by WithValue on this context or a parent, or nullptr.
  template <class T>
  const T* Value(const ContextKey& key) const {
    const std::any* v = FindValue(&key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Runs cb once when the context is done (at once if it already is), on
  // the thread that ends it, with no lock held. The callback must not block. Returns an ID for RemoveCallback, which
  // also waits for the callback when it is already running: do not hold a
  // lock the callback takes while calling RemoveCallback.
  CallbackID OnDone(std::function<void()> cb) const;
  void RemoveCallback(CallbackID id) const;

  // Sleeps for d; false if the context ended first.
  bool SleepFor(Clock::duration d) const;

  // Waits on cv until pred() holds or the context ends. Returns pred().
  template <class Pred>
  bool Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred pred) const {
    // The lock is dropped to remove the wake-up, and another thread may
    // take what pred() saw meanwhile: then wait again.
    for (;;) {
      if (pred()) return true;
      std::mutex* m = lock.mutex();
      // OnDone runs the callback at once when the context has already ended,
      // so register without holding the lock the callback takes.
      lock.unlock();
      auto id = OnDone([m, &cv] {
        std::lock_guard<std::mutex> g(*m);
        cv.notify_all();
      });
      lock.lock();
      cv.wait(lock, [&] { return pred() || Done(); });
      lock.unlock();
      RemoveCallback(id);
      lock.lock();
      if (pred()) return true;
      if (Done()) return false;
    }
  }

  // As Wait, also giving up after timeout.
  template <class Pred>
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Clock::duration timeout,
               Pred pred) const {
    const Clock::time_point now = Clock::now();
    const Clock::time_point deadline =
        timeout >= Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout;
    for (;;) {  // as in Wait
      if (pred()) return true;
      std::mutex* m = lock.mutex();
      lock.unlock();
      auto id = OnDone([m, &cv] {
        std::lock_guard<std::mutex> g(*m);
        cv.notify_all();
      });
      lock.lock();
      cv.wait_until(lock, deadline, [&] { return pred() || Done(); });
      lock.unlock();
      RemoveCallback(id);
      lock.lock();
      if (pred()) return true;
      if (Done() || Clock::now() >= deadline) return false;
    }
  }

  const std::shared_ptr<State>& state() const { return state_; }

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  const std::any* FindValue(const ContextKey* key) const;

  std::shared_ptr<State> state_;

  friend std::pair<Context, std::function<void()>> WithCancel(Context parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(Context parent, Clock::time_point deadline);
  friend Context WithValue(Context parent, const ContextKey& key, std::any value);
  friend Context WithoutCancel(Context parent);
};

using CancelFunc = std::function<void()>;

// A child that ends when cancel() is called or the parent ends.
std::pair<Context, CancelFunc> WithCancel(Context parent);
std::pair<Context, CancelFunc> WithDeadline(Context parent, Clock::time_point deadline);
inline std::pair<Context, CancelFunc> WithTimeout(Context parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}
Context WithValue(Context parent, const ContextKey& key, std::any value);
// Keeps the parent's values but never ends: for work that must outlive the
// request that started it.
Context WithoutCancel(Context parent);

}  // namespace korvalin
