#include "syncapi/sync/requestpool.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>

#include "hollowmere/identifiers.h"
#include "internal/allocator.h"
#include "internal/http/later.h"
#include "internal/log.h"
#include "internal/metrics/metrics.h"
#include "internal/task.h"
#include "syncapi/internal/keychange.h"
#include "util/jsonerror.h"

namespace korvalin::syncapi::sync {

namespace bj = boost::json;

namespace {

prometheus::Gauge& gauge(const char* name, const char* help) {
  auto f = metrics::DefaultRegistry().NewGauge(
      {.Namespace = metrics::kNamespace, .Subsystem = "syncapi", .Name = name, .Help = help});
  if (!f.ok()) Log().WithError(f.error()).Fatal("syncapi: registering a gauge failed");
  return (*f)->Add({});
}

prometheus::Gauge& activeSyncRequests() {
  static prometheus::Gauge& g = gauge("active_sync_requests", "The number of sync requests that are active right now");
  return g;
}

prometheus::Gauge& waitingSyncRequests() {
  static prometheus::Gauge& g =
      gauge("waiting_sync_requests", "The number of sync requests that are waiting to be woken by a notifier");
  return g;
}

// Raises a gauge for the life of a scope.
class Raised {
 public:
  explicit Raised(prometheus::Gauge& g) : g_(g) { g_.Increment(); }
  ~Raised() { g_.Decrement(); }
  Raised(const Raised&) = delete;
  Raised& operator=(const Raised&) = delete;

 private:
  prometheus::Gauge& g_;
};

// Callbacks at deadlines, run by one thread for all of them: a long-poll's
// time-out costs an entry here, not a thread.
class Deadlines {
 public:
  using Key = std::pair<Clock::time_point, uint64_t>;

  ~Deadlines() { Stop(); }

  Key Add(Clock::time_point at, std::function<void()> fn) {
    std::lock_guard<std::mutex> g(mu_);
    Key k{at, next_++};
    const bool earliest = due_.empty() || k < due_.begin()->first;
    due_.emplace(k, std::move(fn));
    if (!started_ && !stopped_) {
      started_ = true;
      running_ = true;
      Go("syncapi long-poll time-outs", [this] { Run(); });
    }
    if (earliest) cv_.notify_one();
    return k;
  }

  // Forgets one that has not run; one that is running is not waited for.
  void Cancel(const Key& k) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard<std::mutex> g(mu_);
    auto it = due_.find(k);
    if (it == due_.end()) return;
    dropped = std::move(it->second);
    due_.erase(it);
  }

  // Ends the thread, after the callback it runs; the pending ones are
  // dropped (their owners settle what they stood for).
  void Stop() {
    std::map<Key, std::function<void()>> dropped;
    std::unique_lock<std::mutex> lock(mu_);
    stopped_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !running_; });
    dropped.swap(due_);
    lock.unlock();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopped_) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      // A copy: the entry may be cancelled during the wait.
      const Clock::time_point at = first->first.first;
      if (Clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      due_.erase(first);
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
    running_ = false;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> due_;  // guarded by mu_
  uint64_t next_ = 0;                         // guarded by mu_
  bool started_ = false;                      // guarded by mu_
  bool stopped_ = false;                      // guarded by mu_
  bool running_ = false;                      // guarded by mu_
};

// now + d, without passing the end of the clock.
Clock::time_point after(Clock::duration d) {
  const Clock::time_point now = Clock::now();
  return d >= Clock::time_point::max() - now ? Clock::time_point::max() : now + d;
}

std::string first(const http::Request& req, std::string_view name) { return req.QueryParam(name).value_or(""); }

bool parseInt64(const std::string& s, int64_t& out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && ptr == s.data() + s.size();
}

bool isIP(const std::string& s) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// A stored filter means what the same JSON means inline: it is read over
// the default filter, so that what it leaves out keeps the default (a
// stored filter keeps no zero limit, and the state limit of an empty one
// would be 0). Its timeline limit is always the stored one: storing fills
// in 20 when the JSON has none, so one absent in the store was an explicit 0.
Result<hollowmere::Filter> overDefaultFilter(const hollowmere::Filter& stored) {
  hollowmere::Filter f = hollowmere::DefaultFilter();
  KV_TRY(f.UpdateFromJSON(stored.ToJSON()));
  f.Room.Timeline.Limit = stored.Room.Timeline.Limit;
  return f;
}

bj::value textsOrNull(const std::vector<std::string>& items) {
  if (items.empty()) return nullptr;
  bj::array a;
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

}  // namespace

Error NewSyncRequest(const http::Request& req, const userapi::api::Device& device, storage::Database& db,
                     types::SyncRequest& out) {
  int64_t timeoutMS = 0;
  if (!parseInt64(first(req, "timeout"), timeoutMS) || timeoutMS < 0) timeoutMS = 0;
  const std::string fullState = first(req, "full_state");
  out.WantFullState = !fullState.empty() && fullState != "false";
  const std::string since = first(req, "since");
  if (!since.empty()) {
    KV_ASSIGN_OR_RETURN(out.Since, types::NewStreamTokenFromString(since));
  }
  out.Filter = hollowmere::DefaultFilter();
  const std::string filter = first(req, "filter");
  if (!filter.empty() && filter[0] == '{') {
    boost::system::error_code ec;
    bj::value v = bj::parse(filter, ec);
    if (ec) return Errorf("json.Unmarshal: {}", ec.message());
    if (Error err = out.Filter.UpdateFromJSON(v)) return Errorf("json.Unmarshal: {}", err);
  } else if (!filter.empty()) {
    auto local = hollowmere::SplitID('@', device.UserID);
    if (!local.ok()) {
      LoggerFromContext(req.ctx).WithError(local.error()).Error("hollowmere.SplitID failed");
      return Errorf("hollowmere.SplitID: {}", local.error());
    }
    auto stored = db.GetFilter(req.ctx, local->localpart, filter);
    if (!stored.ok()) {
      LoggerFromContext(req.ctx).WithError(stored.error()).Error("syncDB.GetFilter failed");
      return Errorf("syncDB.GetFilter: {}", stored.error());
    }
    KV_ASSIGN_OR_RETURN(out.Filter, overDefaultFilter(*stored));
  }
  out.Context = req.ctx;
  out.Device = device;
  out.Timeout = std::chrono::milliseconds(timeoutMS);
  out.Log = LoggerFromContext(req.ctx)
                .WithField("user_id", device.UserID)
                .WithField("device_id", device.ID)
                .WithField("since", since)
                .WithField("timeout", std::to_string(timeoutMS) + "ms")
                .WithField("limit", out.Filter.Room.Timeline.Limit);
  return {};
}

// A request waiting without a thread.
struct RequestPool::Waiter {
  types::SyncRequest syncReq;
  notifier::UserDeviceStreamListener listener;
  std::shared_ptr<notifier::Signal> signal;
  types::StreamingToken current;
  std::shared_ptr<http::Later<util::JSONResponse>> later = std::make_shared<http::Later<util::JSONResponse>>();
  // Raised while it waits without a thread.
  std::optional<Raised> active, waiting;
  // The first of the wake-up, the time-out and the end takes it.
  std::atomic<bool> settled{false};

  // What to undo once settled; a registration made after that is undone
  // by whoever made it.
  std::mutex mu;
  bool unregistered = false;                           // guarded by mu
  std::optional<Deadlines::Key> timeout;               // guarded by mu
  Context::CallbackID onDone = 0;                      // guarded by mu
  std::optional<notifier::Signal::CallbackID> onFire;  // guarded by mu
};

// The waiters of the pool: their time-outs, the woken ones waiting for a
// worker, and those not answered yet (answered empty when the pool goes).
struct RequestPool::Waiting {
  Deadlines deadlines;
  std::mutex mu;
  std::condition_variable idle;               // draining or pending reached 0
  std::condition_variable work;               // a waiter was woken, or the pool goes
  std::deque<std::shared_ptr<Waiter>> woken;  // guarded by mu
  int draining = 0;                           // workers running; guarded by mu
  int parked = 0;                             // workers waiting for work; guarded by mu
  std::set<std::shared_ptr<Waiter>> pending;  // guarded by mu
  bool closed = false;                        // guarded by mu
};

namespace {

// Undoes the registrations of a settled waiter.
template <class W, class D>
void unregister(W& w, D& deadlines) {
  std::optional<Deadlines::Key> timeout;
  Context::CallbackID onDone = 0;
  std::optional<notifier::Signal::CallbackID> onFire;
  {
    std::lock_guard<std::mutex> g(w.mu);
    w.unregistered = true;
    timeout = w.timeout;
    onDone = w.onDone;
    onFire = w.onFire;
  }
  if (timeout) deadlines.Cancel(*timeout);
  if (onDone) w.syncReq.Context.RemoveCallback(onDone);
  if (onFire) w.signal->RemoveOnFire(*onFire);
}

}  // namespace

RequestPool::RequestPool(storage::Database* db, const config::SyncAPI* cfg, userapi::api::UserInternalAPI* userAPI,
                         keyserver::api::KeyInternalAPI* keyAPI, roomserver::api::RoomserverInternalAPI* rsAPI,
                         streams::Streams* streams, notifier::Notifier* notifier, Context lifetime,
                         Clock::duration lastSeenPeriod)
    : lifetime_(std::move(lifetime)),
      lastSeenPeriod_(lastSeenPeriod),
      db_(db),
      cfg_(cfg),
      userAPI_(userAPI),
      keyAPI_(keyAPI),
      rsAPI_(rsAPI),
      streams_(streams),
      notifier_(notifier),
      wakeWorkers_(std::make_unique<streams::WorkerPool>(WakeWorkers(), 1024, std::chrono::seconds(10),
                                                         "syncapi wake-up worker")),
      waiting_(std::make_unique<Waiting>()) {
  activeSyncRequests();
  waitingSyncRequests();
}

void RequestPool::startCleanUp() {
  // With the first update: until then there is nothing to forget. The first
  // pass waits a period: one at once could only race the first requests and
  // let a device be recorded twice in one period.
  std::call_once(lastseen_->cleaning, [seen = lastseen_, lifetime = lifetime_, period = lastSeenPeriod_] {
    Go("syncapi last-seen clean-up", [seen, lifetime, period] {
      while (lifetime.SleepFor(period)) {
        std::lock_guard<std::mutex> g(seen->mu);
        seen->devices.clear();
      }
    });
  });
}

void RequestPool::CleanLastSeen() {
  std::lock_guard<std::mutex> g(lastseen_->mu);
  lastseen_->devices.clear();
}

void RequestPool::updateLastSeen(const http::Request& req, const userapi::api::Device& device) {
  const std::string key = device.UserID + device.ID;
  {
    std::lock_guard<std::mutex> g(lastseen_->mu);
    if (lastseen_->devices.contains(key)) return;
    lastseen_->devices[key] = Clock::time_point{};
  }
  startCleanUp();
  std::string remoteAddr = req.remote_addr;
  if (cfg_ && !cfg_->RealIPHeader.empty()) {
    std::string header = req.headers.Get(cfg_->RealIPHeader);
    std::string firstAddr = header.substr(0, header.find(','));
    if (!header.empty() && isIP(firstAddr)) remoteAddr = firstAddr;
  }
  userapi::api::PerformLastSeenUpdateRequest lsreq{device.UserID, device.ID, remoteAddr};
  // Not cut short when the request ends first.
  Context ctx = WithoutCancel(req.ctx);
  lastseen_->updates.Add(1);
  Go("syncapi last-seen update", [userAPI = userAPI_, seen = lastseen_, ctx, lsreq, key] {
    userapi::api::PerformLastSeenUpdateResponse lsres;
    (void)userAPI->PerformLastSeenUpdate(ctx, lsreq, lsres);
    {
      std::lock_guard<std::mutex> g(seen->mu);
      if (auto it = seen->devices.find(key); it != seen->devices.end()) it->second = Clock::now();
    }
    seen->updates.Done();
  });
}

RequestPool::~RequestPool() {
  // Those still waiting are answered empty, as at their time-out, and the
  // woken ones are filled first.
  waiting_->deadlines.Stop();
  std::set<std::shared_ptr<Waiter>> pending;
  {
    std::lock_guard<std::mutex> g(waiting_->mu);
    waiting_->closed = true;
    waiting_->work.notify_all();
    pending = waiting_->pending;
  }
  for (const auto& w : pending) giveUp(w);
  {
    std::unique_lock<std::mutex> lock(waiting_->mu);
    waiting_->idle.wait(lock, [&] { return waiting_->draining == 0 && waiting_->pending.empty(); });
  }
  lastseen_->updates.Wait();
}

int RequestPool::WakeWorkers() {
  // Read once: each read asks the kernel (/sys), and the wake asks for
  // every waiter it wakes.
  static const int workers = [] {
    const int cpus = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cpus > 0 ? 2 * cpus : 8, 4, 64);
  }();
  return workers;
}

util::JSONResponse RequestPool::OnIncomingSyncRequest(http::Request& req, const userapi::api::Device& device) {
  // Held from the start by what may wait for it without a thread.
  auto held = std::make_shared<Waiter>();
  types::SyncRequest& syncReq = held->syncReq;
  if (Error err = NewSyncRequest(req, device, *db_, syncReq))
    return jsonerror::Respond(400, "M_UNKNOWN", err.Message());
  Raised active(activeSyncRequests());
  updateLastSeen(req, device);
  Raised waiting(waitingSyncRequests());

  types::StreamingToken current = notifier_->CurrentPosition();
  bool woken = false;
  if (syncReq.Timeout.count() == 0 || syncReq.WantFullState) {
    syncReq.Log.Debug("Responding to sync immediately");
  } else {
    // The device's own stream tells whether there is news for it: it moves
    // only with what concerns the device. The sync API's position moves with
    // every user's news, and answering at once on it gave an empty answer
    // to each request that came in just after someone else's.
    notifier::UserDeviceStreamListener listener = notifier_->GetListener(syncReq);
    std::shared_ptr<notifier::Signal> signal = listener.GetNotifyChannel(syncReq.Since);
    if (signal->Fired()) {
      syncReq.Log.Debug("Responding to sync immediately");
    } else if (req.suspendable) {
      return suspend(held, std::move(listener), signal, current);
    } else {
      // A long wait: the thread gives its allocator cache back first.
      allocator::MarkThreadIdle();
      if (signal->Wait(req.ctx, syncReq.Timeout) != notifier::Signal::Outcome::Fired) {
        syncReq.Response.NextBatch = syncReq.Since;
        return util::JSONResponse{200, syncReq.Response.ToJSON(), {}};
      }
      syncReq.Log.Debug("Responding to sync after wake-up");
      woken = true;
    }
    current.ApplyUpdates(listener.GetSyncPosition());
  }
  if (!woken) return respond(syncReq, current);

  util::JSONResponse res;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  wakeWorkers_->Queue([&] {
    if (syncReq.Context.Done()) {
      // Gone or shutting down while queued: answered as a wait that ended.
      syncReq.Response.NextBatch = syncReq.Since;
      res = util::JSONResponse{200, syncReq.Response.ToJSON(), {}};
    } else {
      res = respond(syncReq, current);
    }
    // Under the lock: the waiting task owns mu and cv and may go once done.
    std::lock_guard<std::mutex> g(mu);
    done = true;
    cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return done; });
  return res;
}

util::JSONResponse RequestPool::suspend(const std::shared_ptr<Waiter>& w, notifier::UserDeviceStreamListener&& listener,
                                        const std::shared_ptr<notifier::Signal>& signal,
                                        const types::StreamingToken& current) {
  w->active.emplace(activeSyncRequests());
  w->waiting.emplace(waitingSyncRequests());
  w->listener = std::move(listener);
  w->signal = signal;
  w->current = current;
  util::JSONResponse res;
  res.Code = 200;
  res.Later = w->later;
  {
    std::lock_guard<std::mutex> g(waiting_->mu);
    if (waiting_->closed) {
      w->syncReq.Response.NextBatch = w->syncReq.Since;
      return util::JSONResponse{200, w->syncReq.Response.ToJSON(), {}};
    }
    waiting_->pending.insert(w);
  }
  // Each callback may run before its registration is stored (at once,
  // even): a registration stored after the waiter settled is undone here.
  auto stored = [&w](auto store, auto undo) {
    bool late;
    {
      std::lock_guard<std::mutex> g(w->mu);
      late = w->unregistered;
      if (!late) store();
    }
    if (late) undo();
  };
  Deadlines::Key timeout = waiting_->deadlines.Add(after(w->syncReq.Timeout), [this, w] { giveUp(w); });
  stored([&] { w->timeout = timeout; }, [&] { waiting_->deadlines.Cancel(timeout); });
  Context::CallbackID onDone = w->syncReq.Context.OnDone([this, w] { giveUp(w); });
  stored([&] { w->onDone = onDone; }, [&] { w->syncReq.Context.RemoveCallback(onDone); });
  notifier::Signal::CallbackID onFire = signal->OnFire([this, w] { woken(w); });
  stored([&] { w->onFire = onFire; }, [&] { signal->RemoveOnFire(onFire); });
  return res;
}

void RequestPool::woken(const std::shared_ptr<Waiter>& w) {
  // Runs on the thread that fires a wake of thousands: only queues the
  // waiter.
  if (w->settled.exchange(true)) return;
  bool start = false;
  {
    std::lock_guard<std::mutex> g(waiting_->mu);
    waiting_->woken.push_back(w);
    if (waiting_->parked > 0) {
      waiting_->work.notify_one();
    } else if (waiting_->draining < WakeWorkers()) {
      waiting_->draining++;
      start = true;
    }
  }
  if (!start) return;
  // A worker stays a while after the queue empties: each message wakes the
  // room's waiters again.
  Go("syncapi wake-up worker", [this] {
    for (;;) {
      std::shared_ptr<Waiter> next;
      {
        std::unique_lock<std::mutex> lock(waiting_->mu);
        waiting_->parked++;
        const bool got = waiting_->work.wait_for(lock, std::chrono::seconds(10),
                                                 [&] { return !waiting_->woken.empty() || waiting_->closed; });
        waiting_->parked--;
        if (!got || waiting_->woken.empty()) {
          waiting_->draining--;
          waiting_->idle.notify_all();
          return;
        }
        next = std::move(waiting_->woken.front());
        waiting_->woken.pop_front();
      }
      fill(next);
    }
  });
}

void RequestPool::fill(const std::shared_ptr<Waiter>& w) {
  unregister(*w, waiting_->deadlines);
  types::SyncRequest& syncReq = w->syncReq;
  util::JSONResponse res;
  try {
    if (syncReq.Context.Done()) {
      // Gone or shutting down while queued: answered as a wait that ended.
      syncReq.Response.NextBatch = syncReq.Since;
      res = util::JSONResponse{200, syncReq.Response.ToJSON(), {}};
    } else {
      syncReq.Log.Debug("Responding to sync after wake-up");
      w->current.ApplyUpdates(w->listener.GetSyncPosition());
      res = respond(syncReq, w->current);
    }
  } catch (const std::exception& e) {
    syncReq.Log.Errorf("syncapi: answering a woken sync failed: {}", e.what());
    res = util::InternalServerError();
  }
  finish(w, std::move(res));
}

void RequestPool::giveUp(const std::shared_ptr<Waiter>& w) {
  if (w->settled.exchange(true)) return;
  unregister(*w, waiting_->deadlines);
  w->syncReq.Response.NextBatch = w->syncReq.Since;
  finish(w, util::JSONResponse{200, w->syncReq.Response.ToJSON(), {}});
}

void RequestPool::finish(const std::shared_ptr<Waiter>& w, util::JSONResponse res) {
  w->listener.Close();
  w->waiting.reset();
  w->active.reset();
  {
    std::lock_guard<std::mutex> g(waiting_->mu);
    waiting_->pending.erase(w);
    if (waiting_->pending.empty()) waiting_->idle.notify_all();
  }
  w->later->Complete(std::move(res));
}

util::JSONResponse RequestPool::respond(types::SyncRequest& syncReq, const types::StreamingToken& current) {
  Context ctx = syncReq.Context;
  types::StreamingToken& next = syncReq.Response.NextBatch;
  const types::StreamingToken& since = syncReq.Since;
  if (since.IsEmpty()) {
    next.PDUPosition = streams_->PDUStreamProvider->CompleteSync(ctx, syncReq);
    next.TypingPosition = streams_->TypingStreamProvider->CompleteSync(ctx, syncReq);
    next.ReceiptPosition = streams_->ReceiptStreamProvider->CompleteSync(ctx, syncReq);
    next.InvitePosition = streams_->InviteStreamProvider->CompleteSync(ctx, syncReq);
    next.SendToDevicePosition = streams_->SendToDeviceStreamProvider->CompleteSync(ctx, syncReq);
    next.AccountDataPosition = streams_->AccountDataStreamProvider->CompleteSync(ctx, syncReq);
    next.DeviceListPosition = streams_->DeviceListStreamProvider->CompleteSync(ctx, syncReq);
  } else {
    next.PDUPosition =
        streams_->PDUStreamProvider->IncrementalSync(ctx, syncReq, since.PDUPosition, current.PDUPosition);
    next.TypingPosition =
        streams_->TypingStreamProvider->IncrementalSync(ctx, syncReq, since.TypingPosition, current.TypingPosition);
    next.ReceiptPosition =
        streams_->ReceiptStreamProvider->IncrementalSync(ctx, syncReq, since.ReceiptPosition, current.ReceiptPosition);
    next.InvitePosition =
        streams_->InviteStreamProvider->IncrementalSync(ctx, syncReq, since.InvitePosition, current.InvitePosition);
    next.SendToDevicePosition = streams_->SendToDeviceStreamProvider->IncrementalSync(
        ctx, syncReq, since.SendToDevicePosition, current.SendToDevicePosition);
    next.AccountDataPosition = streams_->AccountDataStreamProvider->IncrementalSync(
        ctx, syncReq, since.AccountDataPosition, current.AccountDataPosition);
    next.DeviceListPosition = streams_->DeviceListStreamProvider->IncrementalSync(
        ctx, syncReq, since.DeviceListPosition, current.DeviceListPosition);
  }
  return util::JSONResponse{200, syncReq.Response.ToJSON(), {}};
}

util::JSONResponse RequestPool::OnIncomingKeyChangeRequest(http::Request& req, const userapi::api::Device& device) {
  const std::string fromText = first(req, "from");
  const std::string toText = first(req, "to");
  if (fromText.empty() || toText.empty()) {
    return jsonerror::Respond(400, "M_INVALID_ARGUMENT_VALUE", "missing ?from= or ?to=");
  }
  auto from = types::NewStreamTokenFromString(fromText);
  if (!from.ok()) return jsonerror::Respond(400, "M_INVALID_ARGUMENT_VALUE", "bad 'from' value");
  auto to = types::NewStreamTokenFromString(toText);
  if (!to.ok()) return jsonerror::Respond(400, "M_INVALID_ARGUMENT_VALUE", "bad 'to' value");
  types::SyncRequest syncReq;
  if (Error err = NewSyncRequest(req, device, *db_, syncReq)) {
    LoggerFromContext(req.ctx).WithError(err).Error("newSyncRequest failed");
    return jsonerror::Respond(500, "M_UNKNOWN", "Internal Server Error");
  }
  // The rooms joined and left in the range.
  (void)streams_->PDUStreamProvider->IncrementalSync(req.ctx, syncReq, from->PDUPosition, to->PDUPosition);
  auto caught = internal::DeviceListCatchup(req.ctx, *keyAPI_, *rsAPI_, device.UserID, syncReq.Response,
                                            from->DeviceListPosition, to->DeviceListPosition);
  if (!caught.ok()) {
    LoggerFromContext(req.ctx).WithError(caught.error()).Error("Failed to DeviceListCatchup info");
    return jsonerror::Respond(500, "M_UNKNOWN", "Internal Server Error");
  }
  return util::JSONResponse{200,
                            bj::object{{"changed", textsOrNull(syncReq.Response.DeviceLists.Changed)},
                                       {"left", textsOrNull(syncReq.Response.DeviceLists.Left)}},
                            {}};
}

}  // namespace korvalin::syncapi::sync
