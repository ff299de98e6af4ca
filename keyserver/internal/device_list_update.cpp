/*
 * Turns incoming device list updates and manual refresh requests into stored device keys and
 * published key changes. Update applies an event directly or marks the user's list stale; for a
 * stale list notifyWorkers queues the user's server on the worker WorkerFor picks and waits on a
 * completion kept per user. runWorker hands each queued name to processServer, which asks the
 * database for that server's stale users, so the queue carries no user IDs. A failed pass leaves a
 * due time in the worker's retry map, and runRetries later sends the server through the same
 * queue.
 */
#include "keyserver/internal/device_list_update.h"

#include <fmt/format.h>

#include <tuple>

#include "federationsender/api/errors.h"
#include "hollowmere/identifiers.h"
#include "internal/json/json.h"
#include "internal/log.h"
#include "setup/config/config.h"
#include "util/json.h"

namespace korvalin::keyserver::internal {

namespace {

// A missing list and an empty one both print as "[]"; the IDs 4 and 5 print as "[4 5]".
std::string PrevIDsText(const std::optional<std::vector<int64_t>>& ids) {
  std::string out = "[";
  if (ids) {
    for (size_t i = 0; i < ids->size(); ++i) out += (i ? " " : "") + std::to_string((*ids)[i]);
  }
  return out + "]";
}

}  // namespace

Result<prometheus::Family<prometheus::Counter>*> RegisterDeviceListUpdateCounter(metrics::Registry& registry) {
  return registry.NewCounter({metrics::kNamespace, "keyserver", "device_list_update",
                              "Number of times we have attempted to update device lists from this server"});
}

Error emitDeviceKeyChanges(producers::KeyChangeProducer& producer, const std::vector<api::DeviceMessage>& existing,
                           const std::vector<api::DeviceMessage>& newKeys) {
  return emitDeviceKeyChanges(producer, existing, newKeys, false);
}

Error emitDeviceKeyChanges(producers::KeyChangeProducer& producer, const std::vector<api::DeviceMessage>& existing,
                           const std::vector<api::DeviceMessage>& newKeys, bool compareDisplayNames) {
  std::vector<api::DeviceMessage> changes;
  for (const auto& k : newKeys) {
    bool unchanged = false;
    for (const auto& e : existing) {
      // Only the key JSON decides, plus the display name on request; device and stream IDs are not
      // compared. A new stream ID over the same keys is therefore no change.
      if (e.HasKeys() && k.KeyJSON && *e.KeyJSON == *k.KeyJSON &&
          (!compareDisplayNames || e.DisplayName == k.DisplayName)) {
        unchanged = true;
        break;
      }
    }
    if (!unchanged) changes.push_back(k);
  }
  return producer.ProduceKeyChanges(changes);
}

DeviceListUpdater::DeviceListUpdater(std::shared_ptr<storage::DeviceListUpdaterDatabase> db,
                                     std::shared_ptr<producers::KeyChangeProducer> producer,
                                     std::shared_ptr<FederationClient> fedClient,
                                     prometheus::Family<prometheus::Counter>* counter,
                                     std::shared_ptr<clocks::Clock> clock)
    : db_(std::move(db)),
      producer_(std::move(producer)),
      fedClient_(std::move(fedClient)),
      counter_(counter),
      clock_(std::move(clock)) {
  std::tie(stopCtx_, stop_) = WithCancel(Context::Background());
  // The queues exist from the start, so an update that arrives while Start
  // is still running only waits for its worker.
  for (auto& w : workers_) w.queue = std::make_unique<Channel<hollowmere::ServerName>>(kDeviceListQueueSize);
}

DeviceListUpdater::~DeviceListUpdater() {
  // The flag is set before the queues close, so a worker that still receives a queued server
  // returns instead of starting a pass. Cancelling stopCtx_ cuts short the fetches of a pass
  // already running.
  stopping_ = true;
  stop_();
  for (auto& w : workers_) {
    w.queue->Close();
    // Holding retryMu here means a retry task has either not yet tested stopping_ or is already
    // waiting, so it cannot miss the notification.
    std::lock_guard<std::mutex> g(w.retryMu);
    w.retryCv.notify_all();
  }
  // The tasks use this object's members, which may only be destroyed after the last task is done.
  tasks_.Wait();
}

size_t DeviceListUpdater::WorkerFor(const hollowmere::ServerName& serverName) {
  uint32_t hash = 2166136261u;
  // The bytes are taken unsigned, since a sign-extended byte above 127 would change the hash. An
  // empty name keeps the start value 2166136261, which gives worker 5.
  for (unsigned char c : serverName) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash % kDeviceListWorkers;
}

std::optional<Clock::time_point> DeviceListUpdater::RetryAt(const hollowmere::ServerName& serverName) {
  worker& w = workers_[WorkerFor(serverName)];
  std::lock_guard<std::mutex> g(w.retryMu);
  auto it = w.retry.find(serverName);
  if (it == w.retry.end()) return std::nullopt;
  return it->second;
}

Error DeviceListUpdater::Start() {
  // The flag is set before the queues are inspected, while notifyWorkers sends first and reads the
  // flag afterwards. Whichever side comes second sees the other, so a queued server always gets
  // its worker. A repeated Start skips this block but queues the stale lists again.
  if (!started_.exchange(true)) {
    // Servers queued before the start; later ones start their worker.
    for (size_t i = 0; i < kDeviceListWorkers; ++i) {
      if (workers_[i].queue->Size() > 0) startWorker(i);
    }
  }
  // The empty server list asks for the stale users of all servers. Each notifyWorkers call below
  // can block for up to kNotifyWait, so Start may take that long per user.
  KV_ASSIGN_OR_RETURN(std::vector<std::string> stale, db_->StaleDeviceLists(Context::Background(), {}));
  for (const auto& userID : stale) notifyWorkers(userID);
  return {};
}

void DeviceListUpdater::startWorker(size_t i) {
  std::call_once(workers_[i].running, [this, i] {
    // Counted before the task is launched; otherwise the destructor's Wait could return while a
    // task is about to run.
    tasks_.Add(1);
    Go(fmt::format("keyserver-devicelist-{}", i), [this, i] {
      runWorker(i);
      tasks_.Done();
    });
  });
}

void DeviceListUpdater::startRetries(size_t i) {
  std::call_once(workers_[i].retrying, [this, i] {
    tasks_.Add(1);
    Go(fmt::format("keyserver-devicelist-retry-{}", i), [this, i] {
      runRetries(workers_[i]);
      tasks_.Done();
    });
  });
}

// mu_ guards only the map and is released before the caller locks the returned mutex, so slow work
// on one user does not hold up another. Entries stay in the map, which gives all callers for a
// user the same mutex.
std::shared_ptr<std::mutex> DeviceListUpdater::mutex(const std::string& userID) {
  std::lock_guard<std::mutex> g(mu_);
  auto& m = userIDToMutex_[userID];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

Error DeviceListUpdater::Update(Context ctx, const hollowmere::DeviceListUpdateEvent& event) {
  KV_ASSIGN_OR_RETURN(bool refresh, update(ctx, event));
  // update has released the user's mutex by now, so waiting for the pass does not block other
  // updates for that user.
  if (refresh) notifyWorkers(event.UserID);
  return {};
}

// Returns true when the whole list must be fetched and false when the event was applied. The
// user's mutex is held from the check of the previous IDs to the publishing, so two updates for
// one user cannot interleave.
Result<bool> DeviceListUpdater::update(Context ctx, const hollowmere::DeviceListUpdateEvent& event) {
  std::shared_ptr<std::mutex> m = mutex(event.UserID);
  std::lock_guard<std::mutex> g(*m);
  static const std::vector<int64_t> kNone;
  auto exists = db_->PrevIDsExists(ctx, event.UserID, event.PrevID ? *event.PrevID : kNone);
  if (!exists.ok()) {
    return Errorf("failed to check prev IDs exist for {} ({}): {}", event.UserID, event.DeviceID, exists.error());
  }
  // Without previous IDs nothing says which versions this one follows.
  bool known = *exists && event.PrevID && !event.PrevID->empty();
  util::GetLogger(ctx)
      .WithField("prev_ids_exist", known ? "true" : "false")
      .WithField("user_id", event.UserID)
      .WithField("device_id", event.DeviceID)
      .WithField("stream_id", event.StreamID)
      .WithField("prev_ids", PrevIDsText(event.PrevID))
      .WithField("display_name", event.DeviceDisplayName)
      .WithField("deleted", event.Deleted ? "true" : "false")
      .Info("DeviceListUpdater.Update");
  if (!known) {
    // The mark has to be stored before the server is queued, because the pass finds its users only
    // through StaleDeviceLists.
    if (Error err = db_->MarkDeviceListStale(ctx, event.UserID, true)) {
      return Errorf("failed to mark device list for {} as stale: {}", event.UserID, err);
    }
    return true;
  }
  api::DeviceMessage key;
  key.UserID = event.UserID;
  key.DeviceID = event.DeviceID;
  key.DisplayName = event.DeviceDisplayName;
  // A deletion leaves KeyJSON unset even if the event carries keys; that is how the store and the
  // consumers of the change recognise it.
  if (!event.Deleted) key.KeyJSON = event.Keys;
  key.StreamID = event.StreamID;
  std::vector<api::DeviceMessage> keys{key};
  if (Error err = db_->StoreRemoteDeviceKeys(ctx, keys, {})) {
    return Errorf("failed to store remote device keys for {} ({}): {}", event.UserID, event.DeviceID, err);
  }
  // Published after the store succeeded, so no change is announced that was not saved. If
  // publishing fails, the caller gets an error although the keys are already stored.
  if (Error err = producer_->ProduceKeyChanges(keys)) {
    return Errorf("failed to produce device key changes for {} ({}): {}", event.UserID, event.DeviceID, err);
  }
  return false;
}

Error DeviceListUpdater::ManualUpdate(Context ctx, const hollowmere::ServerName&, const std::string& userID) {
  {
    std::shared_ptr<std::mutex> m = mutex(userID);
    std::lock_guard<std::mutex> g(*m);
    if (Error err = db_->MarkDeviceListStale(ctx, userID, true)) {
      return Errorf("ManualUpdate: failed to mark device list for {} as stale: {}", userID, err);
    }
  }
  notifyWorkers(userID);
  return {};
}

void DeviceListUpdater::notifyWorkers(const std::string& userID) {
  auto split = hollowmere::SplitID('@', userID);
  // A user ID that does not split into a name and a server has no worker, so it is left without a
  // notification.
  if (!split.ok()) return;
  const size_t i = WorkerFor(split->server);
  worker& w = workers_[i];
  // Taken before the send: a quick pass could otherwise finish before the completion exists, and
  // this caller would wait out the full time.
  std::shared_ptr<completion> done = assignChannel(userID);
  // Started before the send, which may wait for room in the queue, and
  // again after it: Start may have looked at the queue in between.
  if (started_) startWorker(i);
  if (!w.queue->Send(split->server)) return;  // stopping
  if (started_) startWorker(i);
  std::unique_lock<std::mutex> lock(done->mu);
  // The result is ignored, so callers cannot tell a finished pass from a timeout. A completion
  // that fired before this point ends the wait at once.
  clock_->WaitFor(Context::Background(), lock, done->cv, kNotifyWait, [&] { return done->fired; });
}

// Callers waiting for the same user share one completion until it fires; the next caller after
// that gets a new one.
std::shared_ptr<DeviceListUpdater::completion> DeviceListUpdater::assignChannel(const std::string& userID) {
  std::lock_guard<std::mutex> g(userIDToChanMu_);
  auto& c = userIDToChan_[userID];
  if (!c) c = std::make_shared<completion>();
  return c;
}

void DeviceListUpdater::clearChannel(const std::string& userID) {
  std::shared_ptr<completion> c;
  {
    std::lock_guard<std::mutex> g(userIDToChanMu_);
    auto it = userIDToChan_.find(userID);
    if (it == userIDToChan_.end()) return;
    // Removed from the map before it fires, so later callers cannot pick up a spent completion.
    // The waiters' own shared pointers keep it alive.
    c = std::move(it->second);
    userIDToChan_.erase(it);
  }
  std::lock_guard<std::mutex> g(c->mu);
  c->fired = true;
  c->cv.notify_all();
}

void DeviceListUpdater::runWorker(size_t i) {
  worker& w = workers_[i];
  while (std::optional<hollowmere::ServerName> serverName = w.queue->Recv()) {
    if (stopping_) return;
    pass p = processServer(*serverName);
    if (p.retry) {
      {
        std::lock_guard<std::mutex> g(w.retryMu);
        // An earlier retry time stands.
        w.retry.emplace(*serverName, clock_->Steady() + p.wait);
      }
      startRetries(i);
    }
    // Released once the pass is over, retry time included.
    for (const auto& userID : p.users) clearChannel(userID);
  }
}

void DeviceListUpdater::runRetries(worker& w) {
  for (;;) {
    // Due servers are collected under the lock but sent after it is released. Send may block on a
    // full queue, and the worker that empties the queue needs retryMu to record a failed pass, so
    // sending under the lock could deadlock.
    std::vector<hollowmere::ServerName> due;
    {
      std::unique_lock<std::mutex> lock(w.retryMu);
      if (clock_->WaitFor(Context::Background(), lock, w.retryCv, kRetryTick, [&] { return stopping_.load(); })) {
        return;
      }
      Clock::time_point now = clock_->Steady();
      for (auto it = w.retry.begin(); it != w.retry.end();) {
        // The comparison is strict: an entry due at second 2 stays at a tick on second 2 and goes
        // out at the tick on second 3.
        if (it->second < now) {
          due.push_back(it->first);
          it = w.retry.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& serverName : due) {
      if (!w.queue->Send(std::move(serverName))) return;
    }
  }
}

DeviceListUpdater::pass DeviceListUpdater::processServer(const hollowmere::ServerName& serverName) {
  if (counter_ != nullptr) counter_->Add({{"server", serverName}}).Increment();
  Context ctx = Context::Background();
  CancelFunc cancel;
  // The deadline covers the whole pass, not each user, and deriving it from stopCtx_ lets the
  // destructor end it early.
  std::tie(ctx, cancel) = WithTimeout(stopCtx_, kServerPassDeadline);
  ScopeGuard endPass([&] { cancel(); });
  Logger logger = Log().WithField("server_name", serverName);

  auto stale = db_->StaleDeviceLists(ctx, {serverName});
  if (!stale.ok()) {
    logger.WithError(stale.error()).Error("failed to load stale device lists");
    // No users were loaded, so no waiter is released; they run into their own timeout unless a
    // later pass loads them.
    return {kDefaultRetryWait, true, {}};
  }
  Clock::duration wait = kDefaultRetryWait;
  int failures = 0;
  for (const auto& userID : *stale) {
    if (ctx.Done()) {
      // Counts as one failure however many users are left. They stay stale, and the retry loads
      // them again.
      ++failures;
      break;
    }
    auto res = fedClient_->GetUserDevices(ctx, serverName, userID);
    if (!res.ok()) {
      ++failures;
      if (const auto* fcerr = As<federationsender::api::FederationClientError>(res.error())) {
        // The last failure that sets a wait decides for the whole server: a blacklisted answer
        // followed by one with RetryAfter of 5 minutes gives 5 minutes, not 8 hours. A client
        // error with neither leaves the current value.
        if (fcerr->RetryAfter > std::chrono::nanoseconds::zero()) {
          wait = std::chrono::duration_cast<Clock::duration>(fcerr->RetryAfter);
        } else if (fcerr->Blacklisted) {
          wait = kBlacklistedRetryWait;
        }
      } else {
        wait = kUnknownErrorRetryWait;
        logger.WithError(res.error()).Warn("GetUserDevices returned unknown error type");
      }
      continue;
    }
    // An answer about someone else is not stored; the list stays stale.
    if (res->UserID != userID) continue;
    if (Error err = updateDeviceList(*res)) {
      logger.WithError(err).WithField("user_id", userID).Error("fetched device list but failed to store/emit it");
      ++failures;
    }
  }
  if (failures > 0) {
    logger.WithField("total", stale->size())
        .WithField("failed", failures)
        .WithField("wait", config::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(wait)))
        .Error("failed to query device keys for some users");
  }
  // The users include those whose fetch failed, so their waiters are released too instead of
  // sitting out the timeout.
  return {wait, failures > 0, std::move(*stale)};
}

Error DeviceListUpdater::updateDeviceList(const hollowmere::RespUserDevices& res) {
  std::vector<api::DeviceMessage> keys, existing;
  for (const auto& device : res.Devices) {
    auto keyJSON = json::Marshal(device.Keys.ToJSON());
    if (!keyJSON.ok()) {
      Log().WithField("keys", device.DeviceID).Error("failed to marshal keys, skipping device");
      continue;
    }
    api::DeviceMessage k;
    k.UserID = res.UserID;
    k.DeviceID = device.DeviceID;
    k.DisplayName = device.DisplayName;
    k.KeyJSON = std::move(*keyJSON);
    k.StreamID = res.StreamID;
    keys.push_back(std::move(k));
    api::DeviceMessage e;
    e.UserID = res.UserID;
    e.DeviceID = device.DeviceID;
    existing.push_back(std::move(e));
  }
  // A fresh context keeps the pass deadline from interrupting the writes after a successful fetch.
  Context ctx = Context::Background();
  // Fills the stored key JSON into existing, and must run before the store below, or the new keys
  // would be compared with themselves. On failure the work goes on, and entries left without key
  // JSON make their devices count as changed.
  if (Error err = db_->DeviceKeysJSON(ctx, existing)) {
    Log()
        .WithError(err)
        .WithField("user_id", res.UserID)
        .Error("failed to query device keys json for calculating diffs");
  }
  // Naming the user replaces the whole stored list, so devices absent from the answer disappear.
  if (Error err = db_->StoreRemoteDeviceKeys(ctx, keys, {res.UserID})) {
    return Errorf("failed to store remote device keys: {}", err);
  }
  // The stale mark is cleared only after the keys are stored; a failed store leaves the user for
  // the retry.
  if (Error err = db_->MarkDeviceListStale(ctx, res.UserID, false)) {
    return Errorf("failed to mark device list as fresh: {}", err);
  }
  // Display names are not compared here, so a mere rename is stored but not published.
  if (Error err = emitDeviceKeyChanges(*producer_, existing, keys)) {
    return Errorf("failed to emit key changes for fresh device list: {}", err);
  }
  return {};
}

}  // namespace korvalin::keyserver::internal
