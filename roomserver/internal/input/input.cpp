/*
 * Turns a blocking request into queued work and back. InputRoomEvents wraps the events in tasks on
 * its own stack, hands them to keyed workers and waits on a counter; a worker runs the configured
 * processor, stores the outcome in the task and only then counts it done, after which the task may
 * no longer be touched. Neighbouring outliers are joined before queueing, new events only when a
 * worker finds them waiting. WriteOutputEvents is the separate outgoing path: it encodes all
 * updates, sends them in one call and then refreshes the ACL cache.
 */
#include "roomserver/internal/input/input.h"

#include <boost/json.hpp>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "hollowmere/auth.h"
#include "internal/hooks/hooks.h"
#include "internal/log.h"
#include "internal/metrics/metrics.h"
#include "internal/sentry/sentry.h"

namespace korvalin::roomserver::input {

namespace {

// The registration sits in the initialiser of a function-local static, so it runs once even when
// several threads make the first call together. Later calls return the same family.
prometheus::Family<prometheus::Gauge>& inputBackpressure() {
  static prometheus::Family<prometheus::Gauge>* family = [] {
    auto f = metrics::DefaultRegistry().NewGauge({.Namespace = metrics::kNamespace,
                                                  .Subsystem = "roomserver",
                                                  .Name = "input_backpressure",
                                                  .Help = "How many events are queued for input for a given room"});
    if (!f.ok()) Log().WithError(f.error()).Fatal("roomserver: registering the input gauge failed");
    return *f;
  }();
  return *family;
}

// Add returns the existing gauge when the label is already known, so raising and lowering for one
// room reach the same series.
prometheus::Gauge& backpressureOf(const std::string& roomID) { return inputBackpressure().Add({{"room_id", roomID}}); }

// Both the optional and the event reference inside it are checked; when either is missing the
// result is an empty room ID instead of an invalid access.
std::string roomIDOf(const api::InputRoomEvent& ev) {
  return ev.Event && ev.Event->EventRef() ? ev.Event->EventRef().RoomID() : std::string();
}

// The content key whose value the output log line shows, per event type.
std::optional<std::string_view> loggedContentKey(std::string_view eventType) {
  if (eventType == "m.room.join_rules") return "join_rule";
  if (eventType == "m.room.history_visibility") return "history_visibility";
  if (eventType == "m.room.member") return "membership";
  return std::nullopt;
}

// A content value as text: strings as they are, anything else as its JSON.
std::string valueText(const boost::json::value& v) {
  // The string "invite" is logged as invite, without the JSON quotes; the number 5 becomes 5 and
  // null becomes empty text.
  if (const auto* s = v.if_string()) return std::string(*s);
  if (v.is_null()) return std::string();
  return boost::json::serialize(v);
}

}  // namespace

// Registers the gauge at construction, so a registration failure shows up at start and not at the
// first event.
Inputer::Inputer() { inputBackpressure(); }

// Handlers call this from a worker, so workersMu must not be held while a task is being processed.
// The shared pointer stays valid after the lock is released.
std::shared_ptr<inputWorker> Inputer::Worker(const std::string& roomKey) {
  std::lock_guard lock(workersMu);
  return workers ? workers->Find(roomKey) : nullptr;
}

// The idle period and the idle callback are copied here at the first event, so later changes to
// them have no effect; MaxNewEventsPerBatch is read again for each task. The returned reference
// outlives the lock because workers is not replaced once set.
KeyedWorker<inputTask*>& Inputer::keyedWorkers() {
  std::lock_guard lock(workersMu);
  if (!workers) {
    keyed::Options options;
    options.name = "roomserver input worker";
    options.idleTimeout = Opts.IdlePeriod;
    options.onIdle = Opts.OnIdle;
    workers = std::make_unique<KeyedWorker<inputTask*>>(
        [this](inputTask*& task) {
          // New events of the room queued behind this one go in with it.
          if (batchable(*task) && Opts.MaxNewEventsPerBatch > 1) {
            const std::string roomID = roomIDOf(task->event);
            // Must pick the key the same way as InputRoomEvents, or the lookup below would reach
            // another queue than the one this task came from.
            const bool perRoom = DB != nullptr && DB->SupportsConcurrentRoomInputs();
            auto worker = Worker(perRoom ? roomID : std::string(kGlobalRoomKey));
            // The room is compared as well because under the global key the queue mixes rooms,
            // while ProcessNewEvents expects a single one.
            auto same = [&](inputTask* t) { return batchable(*t) && roomIDOf(t->event) == roomID; };
            if (auto next = worker ? worker->TakeNextIf(same) : std::nullopt) {
              std::vector<inputTask*> batch{task, *next};
              // Two tasks are already in the batch here. With the default bound of 16 and 20
              // matching events waiting in all, the first batch takes 16 and the next one 4.
              while (batch.size() < Opts.MaxNewEventsPerBatch) {
                auto more = worker->TakeNextIf(same);
                if (!more) break;
                batch.push_back(*more);
              }
              processTogether(batch, ProcessNewEvents);
              // Each task of a batch was submitted by itself and may belong to a different call,
              // so each is counted done on its own counter.
              for (inputTask* t : batch) {
                WaitGroup* wg = t->wg;
                if (wg) wg->Done();  // the submitter may free the task from here on
              }
              return;
            }
          }
          // A run of outliers passes here as one task and was added to the counter once, hence the
          // single Done. The pointer is read first, while the task is known to exist.
          WaitGroup* wg = task->wg;
          process(*task);
          if (wg) wg->Done();  // the submitter may free the task from here on
        },
        std::move(options));
  }
  return *workers;
}

// Runs fn once for the whole group and spreads the outcomes over the tasks by position. The list
// must not be empty, since the context of the first task serves for all of them.
void Inputer::processTogether(const std::vector<inputTask*>& tasks, const ProcessOutliersFunc& fn) {
  const bool hooksOn = hooks::Enabled();
  std::vector<const api::InputRoomEvent*> events;
  events.reserve(tasks.size());
  for (inputTask* task : tasks) {
    // Lowered before processing, so the gauge shows events still waiting, not those being worked
    // on.
    backpressureOf(roomIDOf(task->event)).Decrement();
    if (hooksOn && task->event.Event) hooks::Run(hooks::KindNewEventReceived, *task->event.Event);
    events.push_back(&task->event);
  }
  std::vector<Error> errs;
  try {
    errs = fn(tasks.front()->ctx, events);
  } catch (const std::exception& e) {
    // As for one event: the events fail, not the worker.
    errs.assign(tasks.size(), Errorf("roomserver: processing the events failed: {}", e.what()));
  }
  // Makes the outcomes match the tasks one to one: for three tasks and two outcomes the third task
  // fails with this error, and surplus outcomes are dropped.
  errs.resize(tasks.size(), NewError("roomserver: no outcome for the event"));
  for (size_t i = 0; i < tasks.size(); ++i) {
    inputTask& task = *tasks[i];
    task.err = errs[i];
    if (task.err) {
      if (auto hub = sentry::CurrentHub()) hub->CaptureException(task.err.Message());
    } else if (hooksOn && task.event.Event) {
      hooks::Run(hooks::KindNewEventPersisted, *task.event.Event);
    }
  }
}

// A single new event without full state qualifies. With ProcessNewEvents unset nothing does, which
// switches batching off.
bool Inputer::batchable(const inputTask& task) const {
  return ProcessNewEvents && task.run.size() == 1 && task.event.Kind == api::KindNew && !task.event.HasState &&
         task.event.Event && task.event.Event->EventRef();
}

void Inputer::process(inputTask& task) {
  // Longer runs are built only when ProcessOutliers is set, so it can be called here without a
  // check.
  if (task.run.size() > 1) {
    std::vector<inputTask*> run;
    for (inputTask& t : task.run) run.push_back(&t);
    processTogether(run, ProcessOutliers);
    return;
  }
  backpressureOf(roomIDOf(task.event)).Decrement();
  // Includes the presence of the event, which the two hook calls below rely on when they
  // dereference it.
  const bool hooksOn = hooks::Enabled() && task.event.Event.has_value();
  if (hooksOn) hooks::Run(hooks::KindNewEventReceived, *task.event.Event);
  try {
    task.err = ProcessRoomEvent ? ProcessRoomEvent(task.ctx, task.event) : NewError("roomserver: no event processor");
  } catch (const std::exception& e) {
    // A panic-level log line throws; it fails this event, not the worker
    // and the callers waiting on it.
    task.err = Errorf("roomserver: processing the event failed: {}", e.what());
  }
  if (task.err) {
    if (auto hub = sentry::CurrentHub()) hub->CaptureException(task.err.Message());
  } else if (hooksOn) {
    hooks::Run(hooks::KindNewEventPersisted, *task.event.Event);
  }
}

void Inputer::InputRoomEvents(Context, const api::InputRoomEventsRequest& req, api::InputRoomEventsResponse& res) {
  const auto& events = req.InputRoomEvents;
  // Returns before the worker collection is created and leaves res as it was.
  if (events.empty()) return;
  const bool perRoom = DB != nullptr && DB->SupportsConcurrentRoomInputs();

  WaitGroup wg;
  // Sized once: the workers hold pointers into it until they count done.
  std::vector<inputTask> tasks(events.size());
  // Holds the head of each run only; the other members are reached through the head's span.
  std::vector<inputTask*> submit;
  for (size_t i = 0; i < events.size(); ++i) {
    inputTask& task = tasks[i];
    task.ctx = Context::Background();
    task.event = events[i];
    task.wg = &wg;
    // Raised before the hand-over, so the worker's lowering never comes
    // first.
    backpressureOf(roomIDOf(task.event)).Increment();
    // Outliers one after another in one room go over as one run.
    inputTask* head = submit.empty() ? nullptr : submit.back();
    if (ProcessOutliers && head && task.event.Kind == api::KindOutlier && head->event.Kind == api::KindOutlier &&
        roomIDOf(head->event) == roomIDOf(task.event)) {
      // Members since the head are adjacent in tasks, so adding one to the length takes in this
      // task. For outliers a and b of one room followed by a new event c, a's run becomes {a, b}
      // and c starts its own.
      head->run = std::span<inputTask>(head, head->run.size() + 1);
      continue;
    }
    task.run = std::span<inputTask>(&task, 1);
    submit.push_back(&task);
  }
  // Counts runs, not events, and comes before the first Submit so that a fast worker cannot count
  // down before the total is set.
  wg.Add(static_cast<int>(submit.size()));
  for (inputTask* task : submit) {
    const std::string roomID = roomIDOf(task->event);
    keyedWorkers().Submit(perRoom ? roomID : std::string(kGlobalRoomKey), task);
  }
  wg.Wait();

  // Walks all tasks, not only the submitted heads, so a failure inside a run is found as well.
  for (const inputTask& task : tasks) {
    if (!task.err) continue;
    res.ErrMsg = task.err.Message();
    res.NotAllowed = hollowmere::IsNotAllowed(task.err);
    break;
  }
}

Error Inputer::WriteOutputEvents(const std::string& roomID, const std::vector<api::OutputEvent>& updates) {
  std::vector<consumers::ProducerRecord> messages;
  messages.reserve(updates.size());
  std::vector<hollowmere::Event> aclEvents;
  for (const api::OutputEvent& update : updates) {
    std::string value;
    try {
      // An encoding failure returns before anything is sent, so neither messages nor ACL updates
      // of this call take effect.
      value = update.ToJSONText();
    } catch (const std::exception& e) {
      return Errorf("json.Marshal: {}", e.what());
    }
    Logger logger = Log().WithField("room_id", roomID).WithField("type", update.Type);
    if (update.Type == api::OutputTypeNewRoomEvent && update.NewRoomEvent && update.NewRoomEvent->Event.EventRef()) {
      const api::OutputNewRoomEvent& nre = *update.NewRoomEvent;
      const hollowmere::Event& ev = nre.Event.EventRef();
      logger = logger.WithField("event_type", ev.Type())
                   .WithField("event_id", ev.EventID())
                   .WithField("adds_state", nre.AddsStateEventIDs.size())
                   .WithField("removes_state", nre.RemovesStateEventIDs.size())
                   .WithField("send_as_server", nre.SendAsServer)
                   .WithField("sender", ev.Sender());
      if (ev.StateKey()) logger = logger.WithField("state_key", *ev.StateKey());
      if (auto key = loggedContentKey(ev.Type())) {
        if (const auto* v = ev.ContentObject().if_contains(*key))
          logger = logger.WithField("content_value", valueText(*v));
      }
      if (ev.Type() == "m.room.server_acl" && ev.StateKeyEquals("")) aclEvents.push_back(ev);
    }
    logger.Infof("Producing to topic '{}'", OutputRoomEventTopic);
    consumers::ProducerRecord msg;
    msg.Topic = OutputRoomEventTopic;
    // Kafka puts messages with equal keys in the same partition, which keeps the output of one
    // room in order.
    msg.Key = consumers::Bytes(roomID);
    msg.Value = consumers::Bytes(std::move(value));
    messages.push_back(std::move(msg));
  }

  Error err = Producer->SendMessages(messages);
  if (const auto* failed = As<consumers::ProducerErrors>(err)) {
    for (const auto& m : failed->Messages()) {
      size_t bytes = 0;
      // The index comes from the producer, so it is checked before use; if the size cannot be
      // found, 0 is logged.
      if (m.Index < messages.size() && messages[m.Index].Value) {
        if (auto value = messages[m.Index].Value->Encode(); value.ok()) bytes = value->size();
      }
      Log().WithError(m.Err).WithField("message_bytes", bytes).Error("Write to kafka failed");
    }
  }
  // Only now that the messages announcing them have been handed over, and
  // in list order so that the latest ACL of a room wins.
  if (ACLs) {
    for (const hollowmere::Event& ev : aclEvents) ACLs->OnServerACLUpdate(ev);
  }
  return err;
}

}  // namespace korvalin::roomserver::input
