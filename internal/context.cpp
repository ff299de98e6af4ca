#include "internal/context.h"

#include <atomic>
#include <map>
#include <queue>
#include <thread>
#include <vector>

namespace korvalin {

const Error& ErrCanceled = *new Error(NewError("context canceled"));
const Error& ErrDeadlineExceeded = *new Error(NewError("context deadline exceeded"));

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::shared_ptr<State> parent;
  // Values: only set on value nodes.
  const ContextKey* key = nullptr;
  std::any value;

  // Cancellation: only meaningful on cancellable nodes; value nodes delegate
  // to the nearest cancellable ancestor.
  bool cancellable = false;
  bool detached = false;  // WithoutCancel: parents' deadlines do not apply
  std::optional<Clock::time_point> deadline;
  std::mutex mu;
  // While the batch of callbacks runs, on which thread, so that
  // RemoveCallback can wait for a callback that already started (its
  // captures may be about to go away); a callback may remove callbacks
  // itself. No lock is held while they run: a callback may take a lock
  // whose holder is cancelling this context too.
  bool running = false;         // guarded by mu
  std::thread::id runner;       // guarded by mu
  std::condition_variable ran;  // notified when the batch has run
  Error err;                    // guarded by mu
  std::atomic<bool> done{false};
  std::map<CallbackID, std::function<void()>> callbacks;  // guarded by mu
  CallbackID next_id = 1;                                 // guarded by mu
  // Registration on the parent, removed when this node ends.
  std::shared_ptr<State> parent_cancel;
  CallbackID parent_cb = 0;

  void Cancel(const Error& why);
};

namespace {

// The nearest ancestor (or self) that carries cancellation.
Context::State* CancelNode(Context::State* s) {
  while (s && !s->cancellable) s = s->parent.get();
  return s;
}

// One timer thread cancels contexts at their deadlines.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static auto* t = new DeadlineTimer();  // never destroyed: used until exit
    return *t;
  }
  void Add(Clock::time_point when, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard<std::mutex> g(mu_);
      q_.push(Item{when, std::move(s)});
    }
    cv_.notify_one();
  }

 private:
  struct Item {
    Clock::time_point when;
    std::weak_ptr<Context::State> s;
    bool operator>(const Item& o) const { return when > o.when; }
  };
  DeadlineTimer() {
    std::thread([this] { Run(); }).detach();
  }
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = q_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto item = q_.top();
      q_.pop();
      lock.unlock();
      if (auto s = item.s.lock()) s->Cancel(ErrDeadlineExceeded);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> q_;
};

}  // namespace

void Context::State::Cancel(const Error& why) {
  std::map<CallbackID, std::function<void()>> cbs;
  std::shared_ptr<State> pc;
  CallbackID pid = 0;
  {
    std::lock_guard<std::mutex> g(mu);
    // Already done: return at once, without waiting for the callbacks
    // another thread may be running.
    if (done.load()) return;
    err = why;
    done.store(true);
    cbs.swap(callbacks);
    running = true;
    runner = std::this_thread::get_id();
    pc = std::move(parent_cancel);
    pid = parent_cb;
  }
  for (auto& [id, cb] : cbs) cb();
  {
    std::lock_guard<std::mutex> g(mu);
    running = false;
    ran.notify_all();
  }
  if (pc && pid) {
    std::lock_guard<std::mutex> g(pc->mu);
    pc->callbacks.erase(pid);
  }
}

Context Context::Background() {
  // Owned by no control block (it lives until exit), so copies of it touch
  // no shared counter: every request starts from it, on every thread.
  static const std::shared_ptr<State> bg(std::shared_ptr<State>(), new State());
  return Context(bg);
}

bool Context::Done() const {
  State* c = CancelNode(state_.get());
  return c && c->done.load();
}

Error Context::Err() const {
  State* c = CancelNode(state_.get());
  if (!c || !c->done.load()) return Error();
  std::lock_guard<std::mutex> g(c->mu);
  return c->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> best;
  for (State* s = state_.get(); s; s = s->parent.get()) {
    if (s->deadline && (!best || *s->deadline < *best)) best = s->deadline;
    if (s->detached) break;
  }
  return best;
}

const std::any* Context::FindValue(const ContextKey* key) const {
  for (State* s = state_.get(); s; s = s->parent.get()) {
    if (s->key == key) return &s->value;
  }
  return nullptr;
}

Context::CallbackID Context::OnDone(std::function<void()> cb) const {
  State* c = CancelNode(state_.get());
  if (!c) return 0;  // never ends
  {
    std::lock_guard<std::mutex> g(c->mu);
    if (!c->done.load()) {
      // Per node: a shared counter was one more cache line that every
      // request's context bounced between the cores.
      CallbackID id = c->next_id++;
      c->callbacks.emplace(id, std::move(cb));
      return id;
    }
  }
  cb();
  return 0;
}

void Context::RemoveCallback(CallbackID id) const {
  if (id == 0) return;
  State* c = CancelNode(state_.get());
  if (!c) return;
  std::unique_lock<std::mutex> lock(c->mu);
  if (c->callbacks.erase(id) > 0) return;
  // Not pending any more: it may be running right now; wait for the batch,
  // unless this thread is running it.
  const auto self = std::this_thread::get_id();
  c->ran.wait(lock, [&] { return !c->running || c->runner == self; });
}

bool Context::SleepFor(Clock::duration d) const {
  std::mutex m;
  std::condition_variable cv;
  auto until = Clock::now() + d;
  // Registered before taking the lock: OnDone runs the callback at once
  // when the context has already ended.
  auto id = OnDone([&] {
    std::lock_guard<std::mutex> g(m);
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  cv.wait_until(lock, until, [&] { return Done(); });
  lock.unlock();
  RemoveCallback(id);
  return !Done();
}

static std::shared_ptr<Context::State> NewCancelNode(Context parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.state();
  s->cancellable = true;
  return s;
}

static void LinkToParent(const std::shared_ptr<Context::State>& s, Context parent) {
  Context::State* pc = CancelNode(parent.state().get());
  if (!pc) return;
  std::weak_ptr<Context::State> weak = s;
  Context p = parent;
  auto id = p.OnDone([weak, pc] {
    if (auto child = weak.lock()) {
      Error why;
      {
        std::lock_guard<std::mutex> g(pc->mu);
        why = pc->err;
      }
      child->Cancel(why ? why : ErrCanceled);
    }
  });
  if (id != 0) {
    std::lock_guard<std::mutex> g(s->mu);
    // Find the owning shared_ptr of pc via the parent chain.
    for (auto q = parent.state(); q; q = q->parent) {
      if (q.get() == pc) {
        s->parent_cancel = q;
        break;
      }
    }
    s->parent_cb = id;
  }
}

std::pair<Context, CancelFunc> WithCancel(Context parent) {
  auto s = NewCancelNode(parent);
  LinkToParent(s, parent);
  std::weak_ptr<Context::State> weak = s;
  return {Context(s), [weak] {
            if (auto st = weak.lock()) st->Cancel(ErrCanceled);
          }};
}

std::pair<Context, CancelFunc> WithDeadline(Context parent, Clock::time_point deadline) {
  auto s = NewCancelNode(parent);
  s->deadline = deadline;
  LinkToParent(s, parent);
  if (Clock::now() >= deadline) {
    s->Cancel(ErrDeadlineExceeded);
  } else {
    DeadlineTimer::Get().Add(deadline, s);
  }
  std::weak_ptr<Context::State> weak = s;
  return {Context(s), [weak] {
            if (auto st = weak.lock()) st->Cancel(ErrCanceled);
          }};
}

Context WithValue(Context parent, const ContextKey& key, std::any value) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.state();
  s->key = &key;
  s->value = std::move(value);
  return Context(s);
}

Context WithoutCancel(Context parent) {
  // A cancellable node that is never cancelled stops the search for an
  // ancestor's cancellation while values are still found through parent.
  auto s = std::make_shared<Context::State>();
  s->parent = parent.state();
  s->cancellable = true;
  s->detached = true;
  return Context(s);
}

}  // namespace korvalin
