#include "syncapi/sync/requestpool.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <thread>

#include "hollowmere/identifiers.h"
#include "internal/allocator.h"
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
                                                         "syncapi wake-up worker")) {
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

RequestPool::~RequestPool() { lastseen_->updates.Wait(); }

int RequestPool::WakeWorkers() {
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cpus > 0 ? 2 * cpus : 8, 4, 64);
}

util::JSONResponse RequestPool::OnIncomingSyncRequest(http::Request& req, const userapi::api::Device& device) {
  types::SyncRequest syncReq;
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
