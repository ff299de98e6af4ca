#pragma once
// Work that must run one item at a time per key (a room), in the order it
// was submitted, while different keys run side by side. Each key has an
// unbounded first-in first-out queue and at most one task draining it; a
// submission starts that task when none is running, and the task ends once
// its queue has stayed empty for the idle time. A key's record stays for
// the life of its KeyedWorker, so a restart finds the same queue.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/clock.h"
#include "internal/task.h"

namespace korvalin::keyed {

// A channel of empty values with room for one, which can also be closed
// (then every receive succeeds at once).
class Signal {
 public:
  // Offers one value without blocking; false when one is already pending
  // (the offers coalesce).
  bool TrySend();
  // Takes the pending value, or succeeds at once when closed. False when
  // timeout passed first on clock; a value that is there when the time
  // runs out is still taken.
  bool RecvFor(clocks::Clock& clock, clocks::Duration timeout);
  void Close();
  bool Pending() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool closed_ = false;
};

// The hand-over between submitters and the draining task of one key, for
// many pushing and one popping.
template <class T>
class Queue {
 public:
  // notifs is the queue's own wake-up signal; it is never closed.
  explicit Queue(std::shared_ptr<Signal> n) : notifs(std::move(n)) {}

  // Appends the item and offers a wake-up signal. Never blocks.
  void push(T item) {
    std::lock_guard lock(mutex);
    items.push_back(std::move(item));
    notifs->TrySend();
  }
  // The oldest item, or nothing when the queue is empty.
  std::optional<T> pop() {
    std::lock_guard lock(mutex);
    if (items.empty()) return std::nullopt;
    T item = std::move(items.front());
    items.pop_front();
    // Give the storage back once the queue drains.
    if (items.empty()) std::deque<T>().swap(items);
    return item;
  }
  // A signal that is ready whenever an item may be waiting: the queue's
  // own signal, or, when items are queued but no signal is pending, a fresh
  // closed one.
  std::shared_ptr<Signal> wait() {
    std::lock_guard lock(mutex);
    if (!items.empty() && !notifs->Pending()) {
      auto ready = std::make_shared<Signal>();
      ready->Close();
      return ready;
    }
    return notifs;
  }
  // The oldest item when there is one and accept takes it.
  template <class Pred>
  std::optional<T> popIf(Pred&& accept) {
    std::lock_guard lock(mutex);
    if (items.empty() || !accept(std::as_const(items.front()))) return std::nullopt;
    T item = std::move(items.front());
    items.pop_front();
    if (items.empty()) std::deque<T>().swap(items);
    return item;
  }
  size_t count() const {
    std::lock_guard lock(mutex);
    return items.size();
  }

 private:
  mutable std::mutex mutex;
  std::deque<T> items;
  const std::shared_ptr<Signal> notifs;
};

// How a key's task runs.
struct Options {
  // The name its task runs under.
  std::string name = "keyed worker";
  // The task ends after this long without an item; zero ends it as soon
  // as the queue is empty.
  clocks::Duration idleTimeout{0};
  // The clock the idle time runs on; null for the system's.
  std::shared_ptr<clocks::Clock> clock;
  // Called when the idle time has run out, before the task gives up its
  // flag; tests use it to submit into that window.
  std::function<void()> onIdle;
};

// The queue of one key and the task draining it.
template <class T>
class Worker : public std::enable_shared_from_this<Worker<T>> {
 public:
  // Processes one item; the item's outcome is the handler's to record.
  using Handler = std::function<void(T& item)>;

  static std::shared_ptr<Worker> New(Handler handler, Options options = {}) {
    return std::make_shared<Worker>(std::move(handler), std::move(options));
  }

  Worker(Handler h, Options o)
      : handler(std::move(h)),
        options(std::move(o)),
        clock(clocks::OrSystem(options.clock)),
        input(std::make_shared<Signal>()) {}

  // Queues the item and makes sure a task will process it. Never waits
  // for processing.
  void Submit(T item) {
    // Queue first, then claim: a task that is just ending either sees this
    // item when it looks at the queue after giving up its flag, or has
    // given the flag up already, and then this claim succeeds.
    input.push(std::move(item));
    if (!claim()) return;
    starts.fetch_add(1);
    loops.Add(1);
    Go(options.name, [self = this->shared_from_this()] {
      self->drain();
      self->loops.Done();
    });
  }

  bool Running() const { return running.load(); }
  // How many tasks have been started over the worker's life.
  int64_t Starts() const { return starts.load(); }
  size_t Queued() const { return input.count(); }
  // For the handler, while it runs: the next queued item, taken out of the
  // queue, when accept takes it; a handler may so take several items in
  // one go. The handler processes it as one it was given.
  template <class Pred>
  std::optional<T> TakeNextIf(Pred&& accept) {
    return input.popIf(std::forward<Pred>(accept));
  }
  // Blocks until no task is live (for shutdown and tests).
  void WaitStopped() { loops.Wait(); }

 private:
  bool claim() {
    bool expected = false;
    return running.compare_exchange_strong(expected, true);
  }

  void drain() {
    ScopeGuard release([&] { running.store(false); });
    for (;;) {
      std::shared_ptr<Signal> ready = input.wait();
      if (!ready->RecvFor(*clock, options.idleTimeout)) {
        if (options.onIdle) options.onIdle();
        running.store(false);
        // An item pushed while the flag was still held has no task unless
        // we take the flag back; if a submitter took it first, its task
        // goes on.
        if (input.count() == 0 || !claim()) {
          release.Dismiss();
          return;
        }
        continue;
      }
      std::optional<T> item = input.pop();
      if (!item) continue;  // a signal that outlived its item
      handler(*item);
    }
  }

  const Handler handler;
  const Options options;
  const std::shared_ptr<clocks::Clock> clock;
  // A task is active; only the task holding it pops items.
  std::atomic<bool> running{false};
  std::atomic<int64_t> starts{0};
  WaitGroup loops;
  Queue<T> input;
};

}  // namespace korvalin::keyed

namespace korvalin {

// The workers of all keys, each made on first use with the same handler
// and options and never removed: an idle one is its record and an empty
// queue, with no task running.
template <class T>
class KeyedWorker {
 public:
  using Worker = keyed::Worker<T>;
  using Handler = typename Worker::Handler;

  KeyedWorker(Handler h, keyed::Options o) : handler(std::move(h)), options(std::move(o)) {}
  KeyedWorker(const KeyedWorker&) = delete;
  KeyedWorker& operator=(const KeyedWorker&) = delete;

  // Queues the item on the key's worker. Never waits for processing.
  void Submit(const std::string& key, T item) { For(key)->Submit(std::move(item)); }

  // The worker of key, made when it has none yet.
  std::shared_ptr<Worker> For(const std::string& key) {
    std::lock_guard lock(mu);
    auto& w = workers[key];
    if (!w) w = Worker::New(handler, options);
    return w;
  }
  // The worker of key, or nullptr before its first item.
  std::shared_ptr<Worker> Find(const std::string& key) const {
    std::lock_guard lock(mu);
    auto it = workers.find(key);
    return it == workers.end() ? nullptr : it->second;
  }
  size_t Keys() const {
    std::lock_guard lock(mu);
    return workers.size();
  }

 private:
  const Handler handler;
  const keyed::Options options;
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<Worker>> workers;
};

}  // namespace korvalin
