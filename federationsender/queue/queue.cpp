/*
 * Keeps the registry of one queue per remote server and feeds it. SendEvent and SendEDU pick the
 * queues, then handOver stores the item once and gives its receipt to each of them. A few seconds
 * after the start, hydrate wakes queues for servers with work left in the store. Locks are taken
 * in the order queuesMutex_, pendingMutex_, signalMutex_, and new code has to keep to it. Tasks
 * are started through spawn, so the destructor can wait for them.
 */
#include "federationsender/queue/queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <shared_mutex>

#include "federationsender/queue/destinationqueue.h"
#include "federationsender/types/json.h"
#include "internal/goformat.h"
#include "internal/log.h"
#include "roomserver/api/wrappers.h"

namespace korvalin::federationsender::queue {

namespace {

constexpr std::chrono::seconds kHydrationDelay{5};

Result<prometheus::Gauge*> NewGauge(metrics::Registry& registry, const char* name) {
  KV_ASSIGN_OR_RETURN(
      auto* family,
      registry.NewGauge({.Namespace = metrics::kNamespace, .Subsystem = "federationsender", .Name = name, .Help = ""}));
  // Adds the single, unlabelled gauge of the family and hands out its address.
  return &family->Add({});
}

}  // namespace

Result<QueueMetrics> NewQueueMetrics(metrics::Registry& registry) {
  QueueMetrics m;
  KV_ASSIGN_OR_RETURN(m.DestinationQueueTotal, NewGauge(registry, "destination_queues_total"));
  KV_ASSIGN_OR_RETURN(m.DestinationQueueRunning, NewGauge(registry, "destination_queues_running"));
  KV_ASSIGN_OR_RETURN(m.DestinationQueueBackingOff, NewGauge(registry, "destination_queues_backing_off"));
  return m;
}

QueueMetrics& DefaultQueueMetrics() {
  // Built on first use and shared by each OutgoingQueues that is given no metrics of its own.
  static QueueMetrics m = [] {
    auto made = NewQueueMetrics(metrics::DefaultRegistry());
    if (!made.ok()) Log().WithError(made.error()).Fatal("federation sender gauges");
    return *made;
  }();
  return m;
}

OutgoingQueues::OutgoingQueues(std::shared_ptr<storage::Database> db, process::ProcessContext& process, bool disabled,
                               ServerName origin, std::shared_ptr<hollowmere::FederationClient> client,
                               roomserver::api::RoomserverInternalAPI& rsAPI,
                               std::shared_ptr<statistics::Statistics> statistics, SigningInfo signing,
                               std::shared_ptr<clocks::Clock> clock, QueueMetrics* metrics)
    : db_(std::move(db)),
      process_(process),
      disabled_(disabled),
      origin_(std::move(origin)),
      client_(std::move(client)),
      rsAPI_(rsAPI),
      statistics_(std::move(statistics)),
      signing_(std::move(signing)),
      clock_(clock ? std::move(clock) : clocks::System()),
      metrics_(metrics ? *metrics : DefaultQueueMetrics()) {
  // A child of the process context: it ends with the process or when the destructor cancels it.
  auto [ctx, cancel] = WithCancel(process_.Ctx());
  ctx_ = ctx;
  cancel_ = cancel;
  // With federation disabled there is no hydration, and queuesFor and RetryServer stop early as
  // well.
  if (disabled_) return;
  // Fixed before the task starts, so a slow start of the task doesn't lengthen the delay.
  const clocks::WallTime due = clock_->Now() + kHydrationDelay;
  spawn("federation sender hydration", [this, due] {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mu);
    // The condition is never true, so the wait ends at the deadline or on cancellation; the check
    // below tells which.
    clock_->WaitUntil(ctx_, lock, cv, due, [] { return false; });
    lock.unlock();
    if (!ctx_.Done()) hydrate();
  });
}

OutgoingQueues::~OutgoingQueues() {
  // Cancelling first makes waiting tasks return. The wait must follow, because the tasks use this
  // object through a raw pointer.
  cancel_();
  tasks_.Wait();
}

void OutgoingQueues::spawn(std::string name, std::function<void()> fn) {
  // Counted before the task starts; counting inside it would let the destructor's wait miss a task
  // that hasn't run yet.
  tasks_.Add(1);
  Go(std::move(name), [this, fn = std::move(fn)] {
    ScopeGuard done([this] { tasks_.Done(); });
    fn();
  });
}

void OutgoingQueues::hydrate() {
  const Context ctx = Context::Background();
  // A set, so a server with both PDUs and EDUs pending is woken once. If one of the two reads
  // fails, the names from the other are still used.
  std::set<ServerName> names;
  auto pdus = db_->GetPendingPDUServerNames(ctx);
  if (!pdus.ok()) {
    Log().WithError(pdus.error()).Error("Failed to get PDU server names for destination queue hydration");
  } else {
    names.insert(pdus->begin(), pdus->end());
  }
  auto edus = db_->GetPendingEDUServerNames(ctx);
  if (!edus.ok()) {
    Log().WithError(edus.error()).Error("Failed to get EDU server names for destination queue hydration");
  } else {
    names.insert(edus->begin(), edus->end());
  }
  // A queue that is already backing off (traffic since the start failed)
  // keeps its back-off.
  for (const ServerName& name : names) {
    if (auto q = getQueue(name)) q->wakeQueueIfNeeded(false);
  }
}

// Returns the server's queue, creating it if needed, or null for a blacklisted server, so callers
// have to test the result. Back-off lives in the statistics object rather than in the queue.
std::shared_ptr<destinationQueue> OutgoingQueues::getQueue(const ServerName& destination) {
  auto stats = statistics_->ForServer(destination);
  if (stats->Blacklisted()) return nullptr;
  std::lock_guard<std::mutex> g(queuesMutex_);
  auto& slot = queues_[destination];
  if (!slot) {
    slot = std::make_shared<destinationQueue>(this, destination, std::move(stats));
    metrics_.DestinationQueueTotal->Increment();
  }
  return slot;
}

// Takes a queue out of the registry and returns true once it is out. Without force it refuses
// while there is work, and all the locks are held so that none can slip in between the check and
// the removal. The caller's task still owns the queue, so erasing the entry doesn't destroy it
// under its own lock.
bool OutgoingQueues::retire(destinationQueue* q, bool force) {
  std::lock_guard<std::mutex> g(queuesMutex_);
  std::unique_lock<std::shared_mutex> pending(q->pendingMutex_);
  // Returning here keeps the total gauge from being decremented twice for one queue.
  if (q->retired_) return true;
  if (!force) {
    std::lock_guard<std::mutex> s(q->signalMutex_);
    if (q->notified_ || !q->pendingPDUs_.empty() || !q->pendingEDUs_.empty() || q->overflowed_) return false;
  }
  q->retired_ = true;
  // The pointer comparison makes sure that another queue registered under the same name isn't
  // removed.
  if (auto it = queues_.find(q->destination_); it != queues_.end() && it->second.get() == q) queues_.erase(it);
  metrics_.DestinationQueueTotal->Decrement();
  return true;
}

size_t OutgoingQueues::QueueCount() {
  std::lock_guard<std::mutex> g(queuesMutex_);
  return queues_.size();
}

// Turns the destination list into queues. Duplicates and this server itself drop out: b, a, b and
// the own name give a and b. Servers banned from the room and blacklisted ones are left out too,
// so the result can be empty without being an error.
Result<std::vector<std::shared_ptr<destinationQueue>>> OutgoingQueues::queuesFor(
    const std::vector<ServerName>& destinations, const ServerName& origin, const std::string& roomID) {
  if (disabled_) return MakeError<ErrorFederationDisabled>("Federation disabled");
  if (origin != origin_) {
    return Errorf("sendevent: unexpected server to send as: got {} expected {}", GoQuote(origin), GoQuote(origin_));
  }
  std::set<ServerName> set(destinations.begin(), destinations.end());
  set.erase(origin_);
  std::vector<std::shared_ptr<destinationQueue>> out;
  for (const ServerName& d : set) {
    if (!roomID.empty() && roomserver::api::IsServerBannedFromRoom(Context::Background(), rsAPI_, roomID, d)) continue;
    if (auto q = getQueue(d)) out.push_back(std::move(q));
  }
  return out;
}

// Stores an item and places it in the queues as one step. All the queues stay locked from the
// retired check until the item is held, so no task can retire or refill in between; a refill after
// the store call would load the item and hold would then add it a second time.
Error OutgoingQueues::handOver(std::vector<std::shared_ptr<destinationQueue>> queues,
                               const std::function<Result<types::Receipt>(const std::vector<ServerName>&)>& store,
                               const std::function<void(destinationQueue&, const types::Receipt&)>& hold) {
  std::vector<std::unique_lock<std::shared_mutex>> locks;
  for (;;) {
    // One order for everyone who locks several queues.
    std::sort(queues.begin(), queues.end(),
              [](const auto& a, const auto& b) { return a->destination() < b->destination(); });
    locks.clear();
    bool retired = false;
    for (const auto& q : queues) {
      locks.emplace_back(q->pendingMutex_);
      retired = retired || q->retired_;
    }
    if (!retired) break;
    // A queue that has just ended: its successor takes the item.
    locks.clear();
    // The locks are released before getQueue takes queuesMutex_, since retire takes that mutex
    // first and a pendingMutex_ second; the opposite order could deadlock. A replacement may
    // itself retire, hence the loop.
    std::vector<std::shared_ptr<destinationQueue>> live;
    for (const auto& q : queues) {
      if (auto next = q->retired_ ? getQueue(q->destination()) : q) live.push_back(std::move(next));
    }
    queues = std::move(live);
  }
  // The servers may have been blacklisted while successors were looked up; nothing is stored then
  // and the call succeeds.
  if (queues.empty()) return {};
  std::vector<ServerName> names;
  names.reserve(queues.size());
  for (const auto& q : queues) names.push_back(q->destination());
  // Storing comes before holding, so memory never has an item without a receipt. On failure no
  // queue has been changed.
  auto receipt = store(names);
  if (!receipt.ok()) return Errorf("sendevent: oqs.db.StoreJSON: {}", receipt.error());
  for (const auto& q : queues) hold(*q, *receipt);
  locks.clear();
  // Called after the locks are released, so that a task woken here doesn't run straight into a
  // lock still held.
  for (const auto& q : queues) q->notify();
  return {};
}

Error OutgoingQueues::SendEvent(const hollowmere::HeaderedEvent& ev, const ServerName& origin,
                                const std::vector<ServerName>& destinations) {
  KV_ASSIGN_OR_RETURN(auto queues, queuesFor(destinations, origin, ev.EventRef().RoomID()));
  if (queues.empty()) return {};
  Log().WithField("destinations", queues.size()).WithField("event", ev.EventRef().EventID()).Info("Sending event");
  // Serialised once, before handOver takes any lock.
  const std::string json = ev.ToJSON();
  return handOver(
      std::move(queues),
      [&](const std::vector<ServerName>& names) {
        return db_->StorePDUForDestinations(Context::Background(), json, names);
      },
      [&](destinationQueue& q, const types::Receipt& r) { q.holdPDU(ev, r); });
}

Error OutgoingQueues::SendEDU(const hollowmere::EDU& e, const ServerName& origin,
                              const std::vector<ServerName>& destinations) {
  // Stays empty when the content can't be parsed, isn't an object or has no string room_id;
  // queuesFor then makes no ban check.
  std::string roomID;
  if (!e.Content.empty()) {
    if (auto content = types::ParseJSON(e.Content); content.ok() && content->is_object()) {
      if (const auto* id = content->as_object().if_contains("room_id"); id && id->is_string()) {
        roomID = std::string(id->as_string());
      }
    }
  }
  KV_ASSIGN_OR_RETURN(auto queues, queuesFor(destinations, origin, roomID));
  if (queues.empty()) return {};
  Log().WithField("destinations", queues.size()).WithField("edu_type", e.Type).Info("Sending EDU event");
  const std::string json = boost::json::serialize(e.ToJSON());
  return handOver(
      std::move(queues),
      [&](const std::vector<ServerName>& names) {
        return db_->StoreEDUForDestinations(Context::Background(), json, names);
      },
      [&](destinationQueue& q, const types::Receipt& r) { q.holdEDU(e, r); });
}

// Ends a back-off early. If the server had no queue, a new one starts with 1 interrupt against 0
// at the last attempt, so a back-off still recorded in the statistics is cut short as well.
// Blacklisted servers aren't woken.
void OutgoingQueues::RetryServer(const ServerName& srv) {
  if (disabled_) return;
  if (auto q = getQueue(srv)) q->wakeQueueIfNeeded(true);
}

}  // namespace korvalin::federationsender::queue
