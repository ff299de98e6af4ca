#pragma once
// The room event consumer: follows the room server's output topic, judges
// for every registered application service whether each new event
// interests it, queues the event for each service that it interests and
// wakes that service's worker.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appservice/storage/storage.h"
#include "appservice/workers/transaction_scheduler.h"
#include "hollowmere/event.h"
#include "internal/consumers/consumers.h"
#include "internal/consumers/log.h"
#include "internal/consumers/retry.h"
#include "roomserver/api/internal_api.h"
#include "setup/config/config.h"
#include "setup/process/process.h"

namespace korvalin::appservice::consumers {

class OutputRoomEventConsumer {
 public:
  // Reads nothing yet. Everything given must outlive the consumer.
  OutputRoomEventConsumer(process::ProcessContext& process, const config::Korvalin& cfg,
                          std::shared_ptr<korvalin::consumers::LogConsumer> consumer, storage::Database* asDB,
                          roomserver::api::RoomserverInternalAPI* rsAPI, workers::States workerStates,
                          std::shared_ptr<clocks::Clock> clock = nullptr);

  // Starts the loop from the stored read positions, in a task of its own
  // registered with the process context.
  Error Start();

  // One message of the topic; what the loop calls.
  Error OnMessage(const korvalin::consumers::ConsumerRecord& msg);

 private:
  Error filterRoomserverEvents(Context ctx, const std::vector<hollowmere::HeaderedEvent>& events);
  bool appserviceIsInterestedInEvent(Context ctx, const hollowmere::Event& event, const config::ApplicationService& as);
  bool appserviceJoinedAtEvent(Context ctx, const hollowmere::Event& event, const config::ApplicationService& as);

  process::ProcessContext& process_;
  korvalin::consumers::ContinualConsumer roomServerConsumer_;
  storage::Database* asDB_;
  roomserver::api::RoomserverInternalAPI* rsAPI_;
  workers::States workerStates_;
  korvalin::consumers::RetryPolicy storeRetry_;
};

}  // namespace korvalin::appservice::consumers
