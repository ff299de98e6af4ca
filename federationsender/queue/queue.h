#pragma once
// The one door through which outgoing events and EDUs leave: each item is
// stored once and handed to one queue per remote server, which sends it in
// transactions from a task of its own (destinationqueue.h).

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "federationsender/statistics/statistics.h"
#include "federationsender/storage/storage.h"
#include "hollowmere/client.h"
#include "hollowmere/event.h"
#include "hollowmere/federationtypes.h"
#include "hollowmere/signing.h"
#include "internal/clock.h"
#include "internal/context.h"
#include "internal/metrics/metrics.h"
#include "internal/task.h"
#include "roomserver/api/internal_api.h"
#include "setup/process/process.h"

namespace korvalin::federationsender::queue {

using hollowmere::ServerName;

class destinationQueue;

// This server's signing identity, handed to every queue.
using hollowmere::SigningInfo;

// What SendEvent and SendEDU answer while federation is disabled.
class ErrorFederationDisabled final : public ErrorInfo {
 public:
  explicit ErrorFederationDisabled(std::string message) : Message_(std::move(message)) {}
  std::string Message() const override { return Message_; }

 private:
  std::string Message_;
};

// The gauges of the queues: "destination_queues_total",
// "destination_queues_running" and "destination_queues_backing_off" under
// "korvalin_federationsender".
struct QueueMetrics {
  prometheus::Gauge* DestinationQueueTotal = nullptr;
  prometheus::Gauge* DestinationQueueRunning = nullptr;
  prometheus::Gauge* DestinationQueueBackingOff = nullptr;
};
// The process's gauges, registered on the default registry on first use.
QueueMetrics& DefaultQueueMetrics();
// Gauges of their own on registry (tests).
Result<QueueMetrics> NewQueueMetrics(metrics::Registry& registry);

class OutgoingQueues {
 public:
  // Unless disabled, arms the refill of every destination with stored work
  // 5 s from now.
  OutgoingQueues(std::shared_ptr<storage::Database> db, process::ProcessContext& process, bool disabled,
                 ServerName origin, std::shared_ptr<hollowmere::FederationClient> client,
                 roomserver::api::RoomserverInternalAPI& rsAPI, std::shared_ptr<statistics::Statistics> statistics,
                 SigningInfo signing, std::shared_ptr<clocks::Clock> clock = clocks::System(),
                 QueueMetrics* metrics = nullptr);
  // Stops every task of the queues and waits for them.
  ~OutgoingQueues();
  OutgoingQueues(const OutgoingQueues&) = delete;
  OutgoingQueues& operator=(const OutgoingQueues&) = delete;

  // Stores the event once and queues it for each destination but this
  // server, those barred by the room's server ACLs and blacklisted ones.
  Error SendEvent(const hollowmere::HeaderedEvent& ev, const ServerName& origin,
                  const std::vector<ServerName>& destinations);
  // The same for an EDU; the ACLs apply when its content names a room.
  Error SendEDU(const hollowmere::EDU& e, const ServerName& origin, const std::vector<ServerName>& destinations);
  // Wakes the server's queue: a back-off ends at once, and a queue without
  // a task gets one.
  void RetryServer(const ServerName& srv);

  // The number of registered queues (tests).
  size_t QueueCount();

 private:
  friend class destinationQueue;

  std::shared_ptr<destinationQueue> getQueue(const ServerName& destination);
  // Removes q from the registry if nothing is left for it to do (or in
  // any case with force), after which it accepts nothing more.
  bool retire(destinationQueue* q, bool force);
  void hydrate();
  // Stores an item for the queues' destinations and hands it to them.
  // Each queue's pending lists are locked from before the store write until
  // the item is held, so a refill never sees the stored row without the
  // held copy.
  Error handOver(std::vector<std::shared_ptr<destinationQueue>> queues,
                 const std::function<Result<types::Receipt>(const std::vector<ServerName>&)>& store,
                 const std::function<void(destinationQueue&, const types::Receipt&)>& hold);
  // Starts a task counted by tasks_.
  void spawn(std::string name, std::function<void()> fn);
  // The queues the item goes to: the destinations less this server, barred
  // and blacklisted ones.
  Result<std::vector<std::shared_ptr<destinationQueue>>> queuesFor(const std::vector<ServerName>& destinations,
                                                                   const ServerName& origin, const std::string& roomID);

  std::shared_ptr<storage::Database> db_;
  process::ProcessContext& process_;
  const bool disabled_;
  const ServerName origin_;
  std::shared_ptr<hollowmere::FederationClient> client_;
  roomserver::api::RoomserverInternalAPI& rsAPI_;
  std::shared_ptr<statistics::Statistics> statistics_;
  const SigningInfo signing_;
  std::shared_ptr<clocks::Clock> clock_;
  QueueMetrics metrics_;
  // Ends every task of the queues: at shutdown, or when this goes.
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  WaitGroup tasks_;

  std::mutex queuesMutex_;
  std::map<ServerName, std::shared_ptr<destinationQueue>> queues_;
};

}  // namespace korvalin::federationsender::queue
