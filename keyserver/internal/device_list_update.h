#pragma once
// Keeps the stored copies of remote users' device lists current. A
// received "m.device_list_update" whose previous stream IDs the store
// holds is applied directly; otherwise the user's list is marked stale and
// one of 8 workers (chosen by the server name, so a server is only ever
// handled by one task) fetches the whole list from the user's server,
// replaces the stored copy and publishes what changed. A pass with
// failures brings the server back after a wait. Callers that notify the
// workers wait for the pass over their server, at most 10 s. A worker's
// task starts with its first server, its retry task with its first failed
// pass: a node that never hears of a stale list runs none.

#include <prometheus/counter.h>
#include <prometheus/family.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hollowmere/devicetypes.h"
#include "internal/clock.h"
#include "internal/context.h"
#include "internal/metrics/metrics.h"
#include "internal/task.h"
#include "keyserver/api/api.h"
#include "keyserver/internal/fedclient.h"
#include "keyserver/producers/keychange.h"
#include "keyserver/storage/storage.h"

namespace korvalin::keyserver::internal {

inline constexpr size_t kDeviceListWorkers = 8;
inline constexpr size_t kDeviceListQueueSize = 10;
// How long a notified caller waits for the pass over its server.
inline constexpr std::chrono::seconds kNotifyWait{10};
// The deadline of the fetches of one pass over a server.
inline constexpr std::chrono::seconds kServerPassDeadline{30};
inline constexpr std::chrono::seconds kRetryTick{1};
// Waits before a server whose pass failed is processed again.
inline constexpr std::chrono::seconds kDefaultRetryWait{2};
inline constexpr std::chrono::hours kBlacklistedRetryWait{8};
inline constexpr std::chrono::hours kUnknownErrorRetryWait{1};

// The counter "korvalin_keyserver_device_list_update" (label "server") of
// the passes over each server's stale lists.
Result<prometheus::Family<prometheus::Counter>*> RegisterDeviceListUpdateCounter(metrics::Registry& registry);

// Publishes every new entry whose key JSON no existing entry holds (byte for
// byte, non-empty); an entry without key JSON is always a change. The list
// of changes is handed over also when it is empty.
Error emitDeviceKeyChanges(producers::KeyChangeProducer& producer, const std::vector<api::DeviceMessage>& existing,
                           const std::vector<api::DeviceMessage>& newKeys);
// The same, where an entry whose display name differs from that of the
// existing entry holding its key JSON is a change too (renames).
Error emitDeviceKeyChanges(producers::KeyChangeProducer& producer, const std::vector<api::DeviceMessage>& existing,
                           const std::vector<api::DeviceMessage>& newKeys, bool compareDisplayNames);

class DeviceListUpdater {
 public:
  // counter may be null.
  DeviceListUpdater(std::shared_ptr<storage::DeviceListUpdaterDatabase> db,
                    std::shared_ptr<producers::KeyChangeProducer> producer, std::shared_ptr<FederationClient> fedClient,
                    prometheus::Family<prometheus::Counter>* counter,
                    std::shared_ptr<clocks::Clock> clock = clocks::System());
  // Stops the workers and their retry tasks and waits for them; a running
  // pass finishes first. Nothing may call the updater any more.
  ~DeviceListUpdater();
  DeviceListUpdater(const DeviceListUpdater&) = delete;
  DeviceListUpdater& operator=(const DeviceListUpdater&) = delete;

  // Starts the workers, then queues every list that is stale, one user
  // after another.
  Error Start();
  // Applies a received device list update.
  Error Update(Context ctx, const hollowmere::DeviceListUpdateEvent& event);
  // Marks the user's list stale and waits for its server's next pass
  // (at most 10 s). The worker follows the user ID's server.
  Error ManualUpdate(Context ctx, const hollowmere::ServerName& serverName, const std::string& userID);

  // The worker that handles a server: 32-bit FNV-1a of its name, mod 8.
  static size_t WorkerFor(const hollowmere::ServerName& serverName);
  // When the server is due again after a failed pass; none when it is not.
  std::optional<Clock::time_point> RetryAt(const hollowmere::ServerName& serverName);

 private:
  // One-shot: every waiter is released when it fires.
  struct completion {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  struct worker {
    std::unique_ptr<Channel<hollowmere::ServerName>> queue;
    std::mutex retryMu;
    std::condition_variable retryCv;
    std::map<hollowmere::ServerName, Clock::time_point> retry;
    std::once_flag running, retrying;  // its task and its retry task were started
  };

  std::shared_ptr<std::mutex> mutex(const std::string& userID);
  Result<bool> update(Context ctx, const hollowmere::DeviceListUpdateEvent& event);
  void notifyWorkers(const std::string& userID);
  std::shared_ptr<completion> assignChannel(const std::string& userID);
  void clearChannel(const std::string& userID);
  // Start worker i's task, once; the first retry starts its retry task.
  void startWorker(size_t i);
  void startRetries(size_t i);
  void runWorker(size_t i);
  void runRetries(worker& w);
  struct pass {
    Clock::duration wait;            // before the server is due again
    bool retry = false;              // whether it must be
    std::vector<std::string> users;  // the stale users loaded, whose waiters it releases
  };
  pass processServer(const hollowmere::ServerName& serverName);
  Error updateDeviceList(const hollowmere::RespUserDevices& res);

  std::map<std::string, std::shared_ptr<std::mutex>> userIDToMutex_;
  std::mutex mu_;
  std::shared_ptr<storage::DeviceListUpdaterDatabase> db_;
  std::shared_ptr<producers::KeyChangeProducer> producer_;
  std::shared_ptr<FederationClient> fedClient_;
  std::array<worker, kDeviceListWorkers> workers_;
  std::map<std::string, std::shared_ptr<completion>> userIDToChan_;
  std::mutex userIDToChanMu_;

  prometheus::Family<prometheus::Counter>* counter_;
  std::shared_ptr<clocks::Clock> clock_;
  // Ends the fetches of a running pass when the updater stops.
  Context stopCtx_ = Context::Background();
  CancelFunc stop_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
  WaitGroup tasks_;
};

}  // namespace korvalin::keyserver::internal
