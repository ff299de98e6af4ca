/*
 * Turns messages of the room server's output topic into queued rows for the application services.
 * OnMessage decodes a message and collects its events, filterRoomserverEvents pairs them with the
 * services they interest, stores the pairs in one write and then wakes the workers through the
 * shared states. Interest is judged from the event first and from room server queries only when
 * that gives no match. The same store also keeps the read positions of the loop.
 */
#include "appservice/consumers/roomserver.h"

#include <algorithm>
#include <boost/json.hpp>

#include "hollowmere/content.h"
#include "internal/log.h"
#include "roomserver/api/output.h"

namespace korvalin::appservice::consumers {

namespace {

// A failing store is tried again until it succeeds (the loop moves past
// the message whatever the handler returns, so giving up would lose the
// events) or the process stops (the message then stays unread for the next
// start): 100 ms before the first retry, doubling to 10 s at most.
korvalin::consumers::RetryPolicy StoreRetryPolicy(std::shared_ptr<clocks::Clock> clock) {
  korvalin::consumers::RetryPolicy p;
  p.FirstWait = std::chrono::milliseconds(100);
  p.MaxWait = std::chrono::milliseconds(10'000);
  p.Clock = std::move(clock);
  p.OnFailure = [](const Error& err, int) {
    Log().WithError(err).Warn("failed to insert incoming event into appservices database");
  };
  return p;
}

}  // namespace

OutputRoomEventConsumer::OutputRoomEventConsumer(process::ProcessContext& process, const config::Korvalin& cfg,
                                                 std::shared_ptr<korvalin::consumers::LogConsumer> consumer,
                                                 storage::Database* asDB, roomserver::api::RoomserverInternalAPI* rsAPI,
                                                 workers::States workerStates, std::shared_ptr<clocks::Clock> clock)
    : process_(process),
      asDB_(asDB),
      rsAPI_(rsAPI),
      workerStates_(std::move(workerStates)),
      storeRetry_(StoreRetryPolicy(std::move(clock))) {
  // The loop calls back through the captured this, so the object must stay at its address for as
  // long as the loop runs.
  roomServerConsumer_.Process = &process;
  roomServerConsumer_.ComponentName = "appservice/roomserver";
  roomServerConsumer_.Topic = cfg.Global.Kafka.TopicFor("OutputRoomEvent");
  roomServerConsumer_.Consumer = std::move(consumer);
  roomServerConsumer_.PartitionStore = asDB;
  roomServerConsumer_.ProcessMessage = [this](const korvalin::consumers::ConsumerRecord& msg) {
    return OnMessage(msg);
  };
}

Error OutputRoomEventConsumer::Start() { return roomServerConsumer_.Start(); }

Error OutputRoomEventConsumer::OnMessage(const korvalin::consumers::ConsumerRecord& msg) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(msg.Value, ec);
  Result<roomserver::api::OutputEvent> output =
      ec ? Result<roomserver::api::OutputEvent>(Errorf("{}", ec.message())) : roomserver::api::OutputEvent::FromJSON(v);
  if (!output.ok()) {
    // Returns no error, as a message that cannot be decoded would fail the same way on another
    // try; it is logged and passed over.
    Log().WithError(output.error()).Error("roomserver output log: message parse failure");
    return Error();
  }
  // Other types, and a new-room message without its payload, are passed over silently.
  if (output->Type != roomserver::api::OutputTypeNewRoomEvent || !output->NewRoomEvent) return Error();
  std::vector<hollowmere::HeaderedEvent> events;
  events.reserve(1 + output->NewRoomEvent->AddStateEvents.size());
  // The new event goes first and the added state after it; this order carries through to each
  // service's queue.
  events.push_back(output->NewRoomEvent->Event);
  for (const auto& e : output->NewRoomEvent->AddStateEvents) events.push_back(e);
  // The background context keeps a shutdown from cutting off a query or a write already under way;
  // the process context ends only the retrying.
  return filterRoomserverEvents(Context::Background(), events);
}

// The rows of one message go into the store in one write, retried until
// it succeeds (StoreRetryPolicy).
Error OutputRoomEventConsumer::filterRoomserverEvents(Context ctx,
                                                      const std::vector<hollowmere::HeaderedEvent>& events) {
  std::vector<storage::QueuedEvent> rows;
  std::vector<workers::ApplicationServiceWorkerState*> woken;
  // Services are the outer loop, so rows are grouped by service: events A and B for services one
  // and two give one/A, one/B, two/A, two/B. woken gets an entry per row, so a service with two
  // matching events is notified twice.
  for (const auto& state : workerStates_) {
    for (const auto& ev : events) {
      if (!appserviceIsInterestedInEvent(ctx, ev.Unwrap(), state->AppService)) continue;
      rows.push_back({state->AppService.ID, ev});
      woken.push_back(state.get());
    }
  }
  if (rows.empty()) return Error();
  // Ends with an error only when the process stops. The early return then leaves the workers
  // alone, as nothing was stored.
  if (Error err =
          korvalin::consumers::Retry(process_.Ctx(), storeRetry_, [&] { return asDB_->StoreEvents(ctx, rows); })) {
    return err;
  }
  // Only after the write: a worker woken earlier could look into the store, find nothing and go
  // back to waiting.
  for (auto* state : woken) state->NotifyNewEvents();
  return Error();
}

// The checks run from cheap to costly: sender, room ID and state key come from the event itself,
// while aliases and members each need a room server query. The first match ends the search.
bool OutputRoomEventConsumer::appserviceIsInterestedInEvent(Context ctx, const hollowmere::Event& event,
                                                            const config::ApplicationService& as) {
  if (as.URL.empty()) return false;
  if (as.IsInterestedInUserID(event.Sender())) return true;
  if (as.IsInterestedInRoomID(event.RoomID())) return true;
  // Only a membership event names a user in its state key. When @carol invites @member_x, a
  // service that covers @member_x is interested although the sender is not its own.
  if (event.Type() == "m.room.member" && event.StateKey() && as.IsInterestedInUserID(*event.StateKey())) return true;

  roomserver::api::GetAliasesForRoomIDRequest req{event.RoomID()};
  roomserver::api::GetAliasesForRoomIDResponse res;
  // A failed alias query does not settle the matter; the joined members are still checked below.
  if (Error err = rsAPI_->GetAliasesForRoomID(ctx, req, res)) {
    Log().WithField("room_id", event.RoomID()).WithError(err).Error("Unable to get aliases for room");
  } else {
    for (const auto& alias : res.Aliases) {
      if (as.IsInterestedInRoomAlias(alias)) return true;
    }
  }
  return appserviceJoinedAtEvent(ctx, event, as);
}

// Judged by the members joined now, not those joined at the event.
bool OutputRoomEventConsumer::appserviceJoinedAtEvent(Context ctx, const hollowmere::Event& event,
                                                      const config::ApplicationService& as) {
  roomserver::api::QueryMembershipsForRoomRequest req;
  req.JoinedOnly = true;
  req.RoomID = event.RoomID();
  roomserver::api::QueryMembershipsForRoomResponse res;
  if (Error err = rsAPI_->QueryMembershipsForRoom(ctx, req, res)) {
    Log().WithField("room_id", event.RoomID()).WithError(err).Error("Unable to get membership for room");
    // A failed query counts as no match.
    return false;
  }
  for (const auto& ev : res.JoinEvents) {
    boost::system::error_code ec;
    boost::json::value content = boost::json::parse(ev.Content, ec);
    // Skips a member whose content is not valid JSON or not a membership object, such as "[]", and
    // goes on with the next one.
    if (ec || !hollowmere::MemberContent::FromJSON(content).ok()) continue;
    if (!ev.StateKey) continue;
    if (as.IsInterestedInUserID(*ev.StateKey)) return true;
  }
  return false;
}

}  // namespace korvalin::appservice::consumers
