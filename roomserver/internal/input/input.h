#pragma once
// The input side of the room server: InputRoomEvents queues each event on
// the worker of its room key and waits for the whole batch; WriteOutputEvents
// publishes the room server's output messages and keeps the server ACL cache
// current. Processing one event is a function object the room event
// processor supplies.

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/consumers/log.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "internal/keyedworker.h"
#include "internal/task.h"
#include "roomserver/acls/acls.h"
#include "roomserver/api/input.h"
#include "roomserver/api/output.h"
#include "roomserver/storage/storage.h"

namespace korvalin::roomserver::input {

// One event queued for processing.
struct inputTask {
  // Processing runs under this (a background context), not the caller's.
  Context ctx = Context::Background();
  api::InputRoomEvent event;
  // The submitting call's counter; the worker counts the task done on it.
  WaitGroup* wg = nullptr;
  // The outcome, set by the worker before it counts the task done.
  Error err;
  // Set on the first task of a run of outliers of one room handed over
  // together (the run's tasks, this one first); the worker counts the run
  // done once.
  std::span<inputTask> run;
};

// The worker of one room key: its tasks one at a time, in queue order.
using inputWorker = keyed::Worker<inputTask*>;

// The room key shared by every room when the database takes room input one
// event at a time.
inline constexpr const char* kGlobalRoomKey = "global";

class Inputer {
 public:
  // Processes one event under ctx; the error is the event's outcome.
  using ProcessRoomEventFunc = std::function<Error(Context ctx, const api::InputRoomEvent& event)>;

  struct Options {
    // How long a room key's worker waits for work before its loop ends.
    Clock::duration IdlePeriod = std::chrono::seconds(5);
    // Passed to every worker (see keyed::Options::onIdle).
    std::function<void()> OnIdle;
    // The most queued new events of a room that a worker takes together.
    size_t MaxNewEventsPerBatch = 16;
  };

  // The room server database; SupportsConcurrentRoomInputs chooses the
  // room keys.
  storage::Database* DB = nullptr;
  consumers::LogProducer* Producer = nullptr;
  std::string ServerName;
  acls::ServerACLs* ACLs = nullptr;
  // The configured topic prefix followed by "OutputRoomEvent".
  std::string OutputRoomEventTopic;
  ProcessRoomEventFunc ProcessRoomEvent;
  // Processes a run of outliers of one room in order, one outcome per
  // event; when unset each is processed alone.
  using ProcessOutliersFunc =
      std::function<std::vector<Error>(Context ctx, const std::vector<const api::InputRoomEvent*>& events)>;
  ProcessOutliersFunc ProcessOutliers;
  // Processes new events of one room that were queued together, in
  // order, one outcome per event; when unset each is processed alone.
  ProcessOutliersFunc ProcessNewEvents;
  Options Opts;

  // Registers the input gauge with the process's metrics registry.
  Inputer();
  Inputer(const Inputer&) = delete;
  Inputer& operator=(const Inputer&) = delete;

  // Returns once every event of the request has been processed, whatever
  // becomes of ctx. The first failure in request order is in res.
  void InputRoomEvents(Context ctx, const api::InputRoomEventsRequest& req, api::InputRoomEventsResponse& res);

  // Publishes the updates, keyed by the room ID, in one hand-over to the
  // producer. Returns the encoding or the producer's error.
  Error WriteOutputEvents(const std::string& roomID, const std::vector<api::OutputEvent>& updates);

  // The worker of a room key, or nullptr before its first event.
  std::shared_ptr<inputWorker> Worker(const std::string& roomKey);

 private:
  KeyedWorker<inputTask*>& keyedWorkers();
  void process(inputTask& task);
  // Outliers of one run, or new events of one batch: fn processes them in
  // order, one outcome each.
  void processTogether(const std::vector<inputTask*>& tasks, const ProcessOutliersFunc& fn);
  // Whether the task may go in a batch of new events.
  bool batchable(const inputTask& task) const;

  std::mutex workersMu;
  // Made at the first event, when Opts are set; a room key's worker is
  // added on first use and never removed.
  std::unique_ptr<KeyedWorker<inputTask*>> workers;
};

}  // namespace korvalin::roomserver::input
