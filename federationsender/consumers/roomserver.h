#pragma once
// The reader of the room server's output topic. For every new room event
// it keeps the room's joined hosts in the store, and when this server is
// to pass the event on it works out the servers in the room at the event,
// adds the servers peeking into the room, and hands the event to the
// outgoing queues. It also records the inbound peeks the room server
// announces.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "federationsender/queue/queue.h"
#include "federationsender/storage/storage.h"
#include "internal/consumers/consumers.h"
#include "internal/consumers/log.h"
#include "internal/consumers/retry.h"
#include "roomserver/api/internal_api.h"
#include "roomserver/api/output.h"
#include "setup/config/config.h"
#include "setup/process/process.h"

namespace korvalin::federationsender::consumers {

// Called with the failure of a message that could not be processed; it
// must not return (the default logs at panic level, which ends the
// process before the message's read position is stored).
using FatalFunc = std::function<void(const Error& err)>;

using RetryPolicy = ::korvalin::consumers::RetryPolicy;

// How a message rides out a store or room server that fails for a while:
// its failing step is tried again for 30 s after the first failure, 100 ms
// before the first retry, doubling to 5 s at most; then the failure is
// fatal. clock runs the waits; the system's when null.
RetryPolicy StoreRetryPolicy(std::shared_ptr<clocks::Clock> clock = nullptr);

// The added and removed state of an event after additions and removals of
// the same event cancel (adds, removes, state before adds, state before
// removes, applied in that order).
struct CombinedDeltas {
  std::vector<std::string> Adds, Removes;
};
CombinedDeltas CombineDeltas(const std::vector<std::string>& adds, const std::vector<std::string>& removes,
                             const std::vector<std::string>& stateBeforeAdds,
                             const std::vector<std::string>& stateBeforeRemoves);

// The (event ID, server) of every join membership event among events.
Result<std::vector<types::JoinedHost>> JoinedHostsFromEvents(const std::vector<hollowmere::Event>& events);

class OutputRoomEventConsumer {
 public:
  OutputRoomEventConsumer(process::ProcessContext& process, const config::FederationSender& cfg,
                          std::shared_ptr<::korvalin::consumers::LogConsumer> consumer, queue::OutgoingQueues& queues,
                          std::shared_ptr<storage::Database> db, roomserver::api::RoomserverInternalAPI& rsAPI,
                          RetryPolicy retry = StoreRetryPolicy(), FatalFunc fatal = nullptr);

  // Reads the topic from the stored position.
  Error Start();
  // Handles one message of the topic.
  Error onMessage(const ::korvalin::consumers::ConsumerRecord& msg);

 private:
  Error processMessage(const roomserver::api::OutputNewRoomEvent& ore);
  Result<std::vector<hollowmere::ServerName>> joinedHostsAtEvent(const roomserver::api::OutputNewRoomEvent& ore,
                                                                 const std::vector<types::JoinedHost>& oldHosts);
  Result<std::vector<hollowmere::Event>> lookupStateEvents(const std::vector<std::string>& eventIDs,
                                                           const hollowmere::Event& event);
  // Logs a failure to process ore, with the event.
  static void reportEventFailure(const roomserver::api::OutputNewRoomEvent& ore, const Error& err, const char* message);
  // Runs step with retries; a failure that outlasts them is fatal.
  Error retried(const std::function<Error()>& step, const std::function<void(const Error&)>& report);

  process::ProcessContext& process_;
  roomserver::api::RoomserverInternalAPI& rsAPI_;
  ::korvalin::consumers::ContinualConsumer rsConsumer_;
  std::shared_ptr<storage::Database> db_;
  queue::OutgoingQueues& queues_;
  RetryPolicy retry_;
  FatalFunc fatal_;
};

}  // namespace korvalin::federationsender::consumers
