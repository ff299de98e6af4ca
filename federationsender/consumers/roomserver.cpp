/*
 * Turns records of the room server's output topic into store updates and outgoing events.
 * rsConsumer_ hands each record to onMessage, which parses it and picks the room event or the
 * inbound peek path. A room event first updates the joined hosts, and the hosts that update
 * returns, corrected by the event's state deltas, decide where the event is sent. Steps that touch
 * the store, the queues or the room server run through retried, so each must bear being run again.
 * Disabled federation travels beside that path as a value, because it is no failure to retry.
 */
#include "federationsender/consumers/roomserver.h"

#include <fmt/format.h>

#include <set>

#include "federationsender/consumers/topics.h"
#include "federationsender/types/json.h"
#include "internal/goformat.h"
#include "internal/log.h"

namespace korvalin::federationsender::consumers {

namespace rsapi = roomserver::api;

// The order of the four lists decides the result. With adds {A}, removes {B}, stateBeforeAdds {B}
// and stateBeforeRemoves {C}, B enters remove and is then cancelled by the third list, while C
// joins remove, which leaves Adds {A} and Removes {C}.
CombinedDeltas CombineDeltas(const std::vector<std::string>& adds, const std::vector<std::string>& removes,
                             const std::vector<std::string>& stateBeforeAdds,
                             const std::vector<std::string>& stateBeforeRemoves) {
  std::set<std::string> add, remove;
  // Each ID of a list cancels its opposite in the other set, or joins its
  // own set.
  auto apply = [](const std::vector<std::string>& ids, std::set<std::string>& cancels, std::set<std::string>& joins) {
    // The copy into a set drops repeats within one list. Without it, adds [A] with removes [A, A]
    // would cancel A on the first pass and put it into remove on the second.
    for (const std::string& id : std::set<std::string>(ids.begin(), ids.end())) {
      if (!cancels.erase(id)) joins.insert(id);
    }
  };
  for (const std::string& id : adds) add.insert(id);
  apply(removes, add, remove);
  apply(stateBeforeAdds, remove, add);
  apply(stateBeforeRemoves, add, remove);
  return {{add.begin(), add.end()}, {remove.begin(), remove.end()}};
}

// The server is taken from the state key, the user whose membership it is, not from the sender:
// "@x:remote.example" gives remote.example. One unreadable membership or malformed user ID fails
// the whole list, so no partial result reaches the store.
Result<std::vector<types::JoinedHost>> JoinedHostsFromEvents(const std::vector<hollowmere::Event>& events) {
  std::vector<types::JoinedHost> out;
  for (const hollowmere::Event& ev : events) {
    if (ev.Type() != "m.room.member" || !ev.StateKey()) continue;
    KV_ASSIGN_OR_RETURN(std::string membership, ev.Membership());
    if (membership != "join") continue;
    KV_ASSIGN_OR_RETURN(hollowmere::SplitIDResult user, hollowmere::SplitID('@', *ev.StateKey()));
    out.push_back({ev.EventID(), user.server});
  }
  return out;
}

OutputRoomEventConsumer::OutputRoomEventConsumer(process::ProcessContext& process, const config::FederationSender& cfg,
                                                 std::shared_ptr<::korvalin::consumers::LogConsumer> consumer,
                                                 queue::OutgoingQueues& queues, std::shared_ptr<storage::Database> db,
                                                 rsapi::RoomserverInternalAPI& rsAPI, RetryPolicy retry,
                                                 FatalFunc fatal)
    : process_(process),
      rsAPI_(rsAPI),
      db_(std::move(db)),
      queues_(queues),
      retry_(std::move(retry)),
      fatal_(std::move(fatal)) {
  rsConsumer_.Process = &process;
  rsConsumer_.ComponentName = "federationsender/roomserver";
  rsConsumer_.Topic = fmt::format("{}{}", cfg.Matrix->Kafka.TopicPrefix, kOutputRoomEventTopic);
  rsConsumer_.Consumer = std::move(consumer);
  // The consumer gets a plain pointer; the shared ownership that keeps the store alive stays in
  // db_.
  rsConsumer_.PartitionStore = db_.get();
  // The callback captures this, so the object must stay at its address and outlive the reading
  // that Start begins.
  rsConsumer_.ProcessMessage = [this](const ::korvalin::consumers::ConsumerRecord& msg) { return onMessage(msg); };
  if (!fatal_) {
    fatal_ = [](const Error& err) { Log().WithError(err).Panicf("roomserver output log: {}", err); };
  }
}

Error OutputRoomEventConsumer::Start() { return rsConsumer_.Start(); }

// The report has to come before fatal_, which is not expected to return; after it the event's
// details would never reach the log. Failures that are tried again are logged as warnings only.
Error OutputRoomEventConsumer::retried(const std::function<Error()>& step,
                                       const std::function<void(const Error&)>& report) {
  Error err = Retry(process_.Ctx(), retry_, step, [&](const Error& e) {
    Log().WithError(e).Warn("roomserver output log: processing failed, trying again");
  });
  if (err) {
    report(err);
    fatal_(err);
  }
  return err;
}

void OutputRoomEventConsumer::reportEventFailure(const rsapi::OutputNewRoomEvent& ore, const Error& err,
                                                 const char* message) {
  const hollowmere::Event& ev = ore.Event.EventRef();
  Log()
      .WithField("event_id", ev.EventID())
      .WithField("event", ev.JSON())
      .WithField("add", GoStrings(ore.AddsStateEventIDs))
      .WithField("del", GoStrings(ore.RemovesStateEventIDs))
      .WithError(err)
      .Error(LogFormat(message));
}

Error OutputRoomEventConsumer::onMessage(const ::korvalin::consumers::ConsumerRecord& msg) {
  auto value = types::ParseJSON(msg.Value);
  Result<rsapi::OutputEvent> output =
      value.ok() ? rsapi::OutputEvent::FromJSON(*value) : Result<rsapi::OutputEvent>(value.error());
  // A record that cannot be parsed counts as handled. Trying it again would fail on the same bytes
  // and hold up the records behind it.
  if (!output.ok()) {
    Log().WithError(output.error()).Error("roomserver output log: message parse failure");
    return {};
  }
  if (output->Type == rsapi::OutputTypeNewRoomEvent && output->NewRoomEvent) {
    const rsapi::OutputNewRoomEvent& ore = *output->NewRoomEvent;
    // The purge comes before processMessage so that the event's added state lands in an emptied
    // room; otherwise joins from the replaced state would stay among the joined hosts.
    if (ore.RewritesState) {
      Error err = retried(
          [&]() -> Error {
            if (Error e = db_->PurgeRoomState(Context::Background(), ore.Event.EventRef().RoomID())) {
              return Errorf("s.db.PurgeRoom: {}", e);
            }
            return {};
          },
          [&](const Error& err) { reportEventFailure(ore, err, "roomserver output log: purge room state failure"); });
      if (err) return err;
    }
    Error err = processMessage(ore);
    // Disabled federation is an expected setting, so it is logged at info level and the message is
    // done. The store update has already happened by then.
    if (const auto* disabled = As<queue::ErrorFederationDisabled>(err)) {
      Log().WithField("error", output->Type).Info(LogFormat(disabled->Message()));
      return {};
    }
    return {};
  }
  if (output->Type == rsapi::OutputTypeNewInboundPeek && output->NewInboundPeek) {
    const rsapi::OutputNewInboundPeek& peek = *output->NewInboundPeek;
    return retried(
        [&] {
          return db_->AddInboundPeek(Context::Background(), peek.ServerName, peek.RoomID, peek.PeekID,
                                     peek.RenewalInterval);
        },
        [&](const Error& err) {
          Log()
              .WithField("event", fmt::format("{{{} {} {} {} {}}}", peek.RoomID, peek.PeekID, peek.LatestEventID,
                                              peek.ServerName, peek.RenewalInterval))
              .WithError(err)
              .Error("roomserver output log: remote peek event failure");
        });
  }
  Log().WithField("type", output->Type).Debug("roomserver output log: ignoring unknown output type");
  return {};
}

// Takes one of two paths: without any state change it reads the hosts and sends in one step; with
// a change it updates the store in a first step and sends in a second, so a failed send does not
// repeat the update.
Error OutputRoomEventConsumer::processMessage(const rsapi::OutputNewRoomEvent& ore) {
  const hollowmere::Event& ev = ore.Event.EventRef();
  auto report = [&](const Error& err) {
    reportEventFailure(ore, err, "roomserver output log: write room event failure");
  };
  // An event that changes no state, on the state the room has (a
  // message), leaves the joined hosts as they are: only the servers are
  // read, with no write, and no member row is gathered for it.
  if (ore.AddsStateEventIDs.empty() && ore.RemovesStateEventIDs.empty() && ore.StateBeforeAddsEventIDs.empty() &&
      ore.StateBeforeRemovesEventIDs.empty()) {
    // With no server to send as, the event is not passed on, and nothing needs to be read from the
    // store either.
    if (ore.SendAsServer.empty()) return {};
    Error disabled;
    KV_TRY(retried(
        [&]() -> Error {
          KV_ASSIGN_OR_RETURN(std::vector<hollowmere::ServerName> servers,
                              db_->GetJoinedHostsForRooms(Context::Background(), {ev.RoomID()}));
          // The room's first events go nowhere.
          if (servers.empty()) return {};
          // The set merges joined and peeking servers, so a server that is both gets the event
          // once.
          std::set<hollowmere::ServerName> destinations(servers.begin(), servers.end());
          KV_ASSIGN_OR_RETURN(std::vector<types::InboundPeek> peeks,
                              db_->GetInboundPeeks(Context::Background(), ev.RoomID()));
          for (const types::InboundPeek& p : peeks) destinations.insert(p.ServerName);
          Error err = queues_.SendEvent(ore.Event, ore.SendAsServer, {destinations.begin(), destinations.end()});
          // Returned from the step, this error would be retried until the budget ran out and then
          // be fatal. It is kept in disabled instead, and the step ends as a success.
          if (As<queue::ErrorFederationDisabled>(err)) {
            disabled = err;
            return {};
          }
          return err;
        },
        report));
    return disabled;
  }
  // The hosts before the event are read once: a second try of the update
  // would see its own changes.
  std::vector<types::JoinedHost> oldHosts;
  KV_TRY(retried(
      [&]() -> Error {
        // Only joins become new hosts. When a user leaves, the leave event among the added state
        // is skipped here, and the join it replaces is named by ID in RemovesStateEventIDs.
        KV_ASSIGN_OR_RETURN(std::vector<types::JoinedHost> add,
                            JoinedHostsFromEvents(hollowmere::UnwrapEventHeaders(ore.AddsState())));
        KV_ASSIGN_OR_RETURN(oldHosts,
                            db_->UpdateRoom(Context::Background(), ev.RoomID(), add, ore.RemovesStateEventIDs));
        return {};
      },
      report));
  // The room's first events, and those that replace its state, go nowhere;
  // nor do those this server is not to pass on.
  if (oldHosts.empty() || ore.SendAsServer.empty()) return {};

  Error disabled;
  KV_TRY(retried(
      [&]() -> Error {
        // The hosts are worked out inside the step, so a failing room server query or peek read is
        // retried just like a failing send.
        KV_ASSIGN_OR_RETURN(std::vector<hollowmere::ServerName> destinations, joinedHostsAtEvent(ore, oldHosts));
        Error err = queues_.SendEvent(ore.Event, ore.SendAsServer, destinations);
        if (As<queue::ErrorFederationDisabled>(err)) {
          disabled = err;
          return {};
        }
        return err;
      },
      report));
  return disabled;
}

// Starts from the hosts before the event and applies the combined deltas. With old joins J1 on
// a.example and J2 on b.example, Removes {J1} and an added join from c.example, the result is
// b.example and c.example, plus the peeking servers.
Result<std::vector<hollowmere::ServerName>> OutputRoomEventConsumer::joinedHostsAtEvent(
    const rsapi::OutputNewRoomEvent& ore, const std::vector<types::JoinedHost>& oldHosts) {
  CombinedDeltas deltas = CombineDeltas(ore.AddsStateEventIDs, ore.RemovesStateEventIDs, ore.StateBeforeAddsEventIDs,
                                        ore.StateBeforeRemovesEventIDs);
  KV_ASSIGN_OR_RETURN(std::vector<hollowmere::Event> added, lookupStateEvents(deltas.Adds, ore.Event.EventRef()));
  KV_ASSIGN_OR_RETURN(std::vector<types::JoinedHost> addedHosts, JoinedHostsFromEvents(added));
  const std::set<std::string> removed(deltas.Removes.begin(), deltas.Removes.end());
  std::set<hollowmere::ServerName> servers;
  for (const types::JoinedHost& h : oldHosts) {
    // Removal goes by member event, not by server: a server with two joined users stays in the set
    // when only one of the two joins is removed.
    if (!removed.count(h.MemberEventID)) servers.insert(h.ServerName);
  }
  for (const types::JoinedHost& h : addedHosts) servers.insert(h.ServerName);
  KV_ASSIGN_OR_RETURN(std::vector<types::InboundPeek> peeks,
                      db_->GetInboundPeeks(Context::Background(), ore.Event.EventRef().RoomID()));
  for (const types::InboundPeek& p : peeks) servers.insert(p.ServerName);
  return std::vector<hollowmere::ServerName>(servers.begin(), servers.end());
}

// Returns the events for all the IDs or an error, never a part of them, since a missing join would
// silently drop its server from the destinations.
Result<std::vector<hollowmere::Event>> OutputRoomEventConsumer::lookupStateEvents(
    const std::vector<std::string>& eventIDs, const hollowmere::Event& event) {
  std::vector<hollowmere::Event> out;
  if (eventIDs.empty()) return out;
  // A state event that adds just itself is already at hand, so this case needs no call to the room
  // server.
  if (eventIDs.size() == 1 && eventIDs[0] == event.EventID()) {
    out.push_back(event);
    return out;
  }
  std::set<std::string> covered;
  std::vector<std::string> missing;
  for (const std::string& id : eventIDs) {
    // The event being processed is taken from the message even when other IDs have to be fetched.
    if (id == event.EventID()) {
      out.push_back(event);
      covered.insert(id);
    } else {
      missing.push_back(id);
    }
  }
  if (!missing.empty()) {
    rsapi::QueryEventsByIDRequest req;
    req.EventIDs = missing;
    rsapi::QueryEventsByIDResponse res;
    KV_TRY(rsAPI_.QueryEventsByID(Context::Background(), req, res));
    const std::set<std::string> asked(missing.begin(), missing.end());
    for (const hollowmere::HeaderedEvent& h : res.Events) {
      const std::string& id = h.EventRef().EventID();
      // The reply is not taken as it comes: events that were not asked for are passed over, and
      // covered.insert lets each ID through once.
      if (asked.count(id) && covered.insert(id).second) out.push_back(h.EventRef());
    }
  }
  size_t uncovered = 0;
  // With three IDs, one the event itself and one found by the query, uncovered is 1 and the lookup
  // fails. The caller's retried step then asks again.
  for (const std::string& id : eventIDs) uncovered += covered.count(id) ? 0 : 1;
  if (uncovered > 0) {
    return Errorf("missing {} state events IDs at event {}", uncovered, GoQuote(event.EventID()));
  }
  return out;
}

}  // namespace korvalin::federationsender::consumers
