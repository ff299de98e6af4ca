// Fetching what a received PDU needs from other servers: the events
// between the room's front and the PDU, the state before an event from the
// transaction's origin (by IDs with single fetches, or whole), and single
// events, each checked before it is used.

#include <fmt/format.h>

#include <set>

#include "federationapi/routing/send.h"
#include "hollowmere/auth.h"
#include "hollowmere/stateres.h"
#include "internal/goformat.h"
#include "internal/log.h"
#include "internal/task.h"

namespace korvalin::federationapi::routing {

namespace api = roomserver::api;

// The order is the order in which callers try the servers: the transaction's origin first, then
// the event's origin if it differs, then whatever the optional provider knows. The list is never
// empty, since the origin is put in unconditionally.
std::vector<hollowmere::ServerName> txnReq::getServers(Context ctx, const std::string& roomID,
                                                       const hollowmere::Event* event) {
  std::vector<hollowmere::ServerName> servers{Origin()};
  if (event && event->Origin() != Origin()) servers.push_back(event->Origin());
  // The local vector hides the member of the same name, hence the explicit this.
  if (this->servers) {
    for (auto& s : this->servers->GetServersForRoom(ctx, roomID, event)) servers.push_back(std::move(s));
  }
  return servers;
}

// Asks one server after another for the events between the room's front and e, keeps those that
// belong to the room and verify, and returns them ordered by their prev_events links. Fails with
// missingPrevEventsError if no server answers or if none of e's direct prev events is among those
// kept.
Result<std::vector<hollowmere::Event>> txnReq::getMissingEvents(Context ctx, const hollowmere::Event& e,
                                                                const hollowmere::RoomVersion& roomVersion) {
  Logger logger = util::GetLogger(ctx).WithField("event_id", e.EventID()).WithField("room_id", e.RoomID());
  // Narrows the state query to what authorising e needs; only the latest event IDs are read from
  // the response here.
  hollowmere::StateNeeded needed = hollowmere::StateNeededForAuth({e});
  api::QueryLatestEventsAndStateRequest latestReq{e.RoomID(), needed.Tuples()};
  api::QueryLatestEventsAndStateResponse latest;
  if (Error err = rsAPI->QueryLatestEventsAndState(ctx, latestReq, latest)) {
    logger.WithError(err).Warn("Failed to query latest events");
    return err;
  }
  std::vector<std::string> latestEvents;
  for (const hollowmere::EventReference& ref : latest.LatestEvents) {
    latestEvents.push_back(ref.EventID);
    hadEvent(ref.EventID, true);
  }

  const std::vector<hollowmere::ServerName> servers = getServers(ctx, e.RoomID(), &e);
  std::optional<hollowmere::RespMissingEvents> missingResp;
  Error lastErr;
  for (const hollowmere::ServerName& server : servers) {
    // The two ends of the gap: EarliestEvents is what this server already has, LatestEvents the
    // event that was pushed. MinDepth 0 sets no lower bound by depth, so Limit is what caps the
    // answer.
    hollowmere::MissingEvents body;
    body.Limit = kMissingEventsLimit;
    body.MinDepth = 0;
    body.EarliestEvents = latestEvents;
    body.LatestEvents = {e.EventID()};
    auto m = federation->LookupMissingEvents(ctx, server, e.RoomID(), body, roomVersion);
    if (m.ok()) {
      missingResp = std::move(*m);
      // The first server that answers settles it, even if its answer turns out to be incomplete;
      // the rest are not asked.
      break;
    }
    lastErr = m.error();
    logger.WithError(lastErr).Errorf("{} pushed us an event but {} did not respond to /get_missing_events", Origin(),
                                     GoQuote(server));
    // Other errors move on to the next server, but an expired deadline ends the attempts.
    if (Is(lastErr, ErrDeadlineExceeded)) break;
  }
  if (!missingResp) {
    logger.WithError(lastErr).Errorf(
        "{} pushed us an event but {} server(s) couldn't give us details about prev_events via /get_missing_events - "
        "dropping this event until it can",
        Origin(), servers.size());
    return MakeError<missingPrevEventsError>(e.EventID(), lastErr);
  }
  logger.Infof("get_missing_events returned {} events", missingResp->Events.size());

  std::vector<hollowmere::Event> newEvents;
  for (const hollowmere::Event& ev : missingResp->Events) {
    // Events of other rooms are not the gap of this one.
    if (ev.RoomID() != e.RoomID()) {
      logger.WithField("got_room_id", ev.RoomID())
          .Warnf("Transaction: /get_missing_events returned event {} of another room", GoQuote(ev.EventID()));
      continue;
    }
    // Events are verified one at a time, so a bad signature drops that event alone and not the
    // whole batch.
    if (Error err = hollowmere::VerifyAllEventSignatures(ctx, {ev}, *keys)) {
      logger.WithError(err).Warnf("Transaction: Couldn't validate signature of event {}", GoQuote(ev.EventID()));
      continue;
    }
    newEvents.push_back(cacheAndReturn(ev.Headered(roomVersion)).EventRef());
  }

  // The order the server sent them in is not relied on; the events are arranged by their
  // prev_events links.
  newEvents = hollowmere::stateResolverV2(newEvents).reverseTopologicalOrdering(
      newEvents, hollowmere::TopologicalOrderByPrevEvents);

  std::set<std::string> fetched;
  for (const hollowmere::Event& ev : newEvents) fetched.insert(ev.EventID());
  bool haveAPrev = false;
  // One prev event is enough. If e has prev events A and B and only B came back, the result is
  // accepted; with neither, it is an error. The set is built after filtering, so an event dropped
  // for its room or signature does not count.
  for (const std::string& id : e.PrevEventIDs()) {
    if (fetched.count(id)) {
      haveAPrev = true;
      break;
    }
  }
  if (!haveAPrev) {
    Error err = Errorf("called /get_missing_events but server {} didn't return any prev_events with IDs {}", Origin(),
                       GoStrings(e.PrevEventIDs()));
    logger.WithError(err).Errorf(
        "{} pushed us an event but couldn't give us details about prev_events via /get_missing_events - dropping "
        "this event until it can",
        Origin());
    return MakeError<missingPrevEventsError>(e.EventID(), err);
  }
  return newEvents;
}

// Gets the state before an event by fetching only the IDs, then looks for the events in three
// places: those this transaction already holds, the room server, and other servers one event at a
// time. If too much is missing, it fetches the state whole instead.
Result<RespState> txnReq::lookupMissingStateViaStateIDs(Context ctx, const std::string& roomID,
                                                        const std::string& eventID,
                                                        const hollowmere::RoomVersion& roomVersion) {
  Logger logger = util::GetLogger(ctx).WithField("room_id", roomID);
  logger.Infof("lookupMissingStateViaStateIDs {}", eventID);
  KV_ASSIGN_OR_RETURN(hollowmere::RespStateIDs stateIDs, federation->LookupStateIDs(ctx, Origin(), roomID, eventID));

  std::vector<std::string> wantIDs = stateIDs.StateEventIDs;
  wantIDs.insert(wantIDs.end(), stateIDs.AuthEventIDs.begin(), stateIDs.AuthEventIDs.end());
  std::vector<std::string> missingList;
  std::set<std::string> missing;
  {
    // Held for this scan only. It has to be released before createRespStateFromStateIDs, which
    // locks the same mutex, and before the slow lookups below.
    std::lock_guard<std::mutex> g(haveEventsMutex);
    for (const std::string& id : wantIDs) {
      // The set also removes duplicates, so an ID in both the state and the auth list is asked for
      // once.
      if (!haveEvents.count(id) && missing.insert(id).second) missingList.push_back(id);
    }
  }

  if (!missingList.empty()) {
    api::QueryEventsByIDRequest req;
    req.EventIDs = missingList;
    api::QueryEventsByIDResponse res;
    KV_TRY(rsAPI->QueryEventsByID(ctx, req, res));
    for (const hollowmere::HeaderedEvent& h : res.Events) {
      hollowmere::HeaderedEvent cached = cacheAndReturn(h);
      hadEvent(cached.EventRef().EventID(), true);
      // What remains in missing after this loop is what the room server does not have either.
      missing.erase(cached.EventRef().EventID());
    }
  }

  const size_t total = wantIDs.size();
  logger.WithField("event_id", eventID)
      .Infof("lookupMissingStateViaStateIDs missing {}/{} events", missing.size(), total);

  // Fetching whole takes both conditions: more events missing than can be fetched at once, and
  // more than half of the total. With a total of 101, total / 2 is 50, so 51 missing events meet
  // the second condition and 50 do not.
  if (missing.size() > kStateFetchConcurrency && total / 2 < missing.size()) {
    logger.WithField("missing", missing.size())
        .WithField("event_id", eventID)
        .WithField("total_state", stateIDs.StateEventIDs.size())
        .WithField("total_auth_events", stateIDs.AuthEventIDs.size())
        .Info("Fetching all state at event");
    return lookupMissingStateViaState(ctx, roomID, eventID, roomVersion);
  }

  if (!missing.empty()) {
    const size_t workers = std::min(missing.size(), kStateFetchConcurrency);
    logger.WithField("missing", missing.size())
        .WithField("event_id", eventID)
        .WithField("total_state", stateIDs.StateEventIDs.size())
        .WithField("total_auth_events", stateIDs.AuthEventIDs.size())
        .WithField("concurrent_requests", kStateFetchConcurrency)
        .Info("Fetching missing state at event");
    // The channel has room for every ID, so TrySend never finds it full. All IDs are queued and
    // the channel closed before a worker starts, so an empty channel means the work is done and
    // TryRecv ends the loop.
    auto pending = std::make_shared<Channel<std::string>>(missing.size());
    for (const std::string& id : missing) pending->TrySend(id);
    pending->Close();
    WaitGroup wg;
    wg.Add(static_cast<int>(workers));
    // Each worker holds a shared pointer, which keeps this object alive while it runs. The wait
    // group is captured by reference and lives in this frame, so the Wait below must stay.
    std::shared_ptr<txnReq> self = shared_from_this();
    for (size_t i = 0; i < workers; i++) {
      Go("federation-state-fetch", [self, pending, &wg, ctx, roomVersion, roomID] {
        while (std::optional<std::string> id = pending->TryRecv()) {
          // The event is not used here: lookupEvent keeps it through cacheAndReturn, and the state
          // is put together from haveEvents afterwards. A failure does not stop the worker; bad
          // signatures are not logged again because lookupEvent has done so.
          auto h = self->lookupEvent(ctx, roomVersion, roomID, *id);
          if (!h.ok() && !As<verifySigError>(h.error())) {
            util::GetLogger(ctx)
                .WithField("event_id", *id)
                .WithField("room_id", roomID)
                .WithError(h.error())
                .Info("Failed to fetch missing event");
          }
        }
        wg.Done();
      });
    }
    wg.Wait();
  }
  // Events that could not be fetched are left out with a warning, so the returned state may be
  // partial even though the call succeeds.
  return createRespStateFromStateIDs(stateIDs);
}

// Fetches full state and auth events from the transaction's origin in one request. Events enter
// the cache only after Check has passed, and from then on only its result is used, not the raw
// response.
Result<RespState> txnReq::lookupMissingStateViaState(Context ctx, const std::string& roomID, const std::string& eventID,
                                                     const hollowmere::RoomVersion& roomVersion) {
  KV_ASSIGN_OR_RETURN(RespState state, federation->LookupState(ctx, Origin(), roomID, eventID, roomVersion));
  KV_ASSIGN_OR_RETURN(RespState checked, state.Check(ctx, *keys, nullptr));
  for (hollowmere::Event& ev : checked.AuthEvents) ev = cacheAndReturn(ev.Headered(roomVersion)).EventRef();
  for (hollowmere::Event& ev : checked.StateEvents) ev = cacheAndReturn(ev.Headered(roomVersion)).EventRef();
  return checked;
}

// Follows the order of the ID lists and skips IDs that haveEvents does not hold. Takes
// haveEventsMutex itself, so the caller must not hold it: the mutex is not recursive.
RespState txnReq::createRespStateFromStateIDs(const hollowmere::RespStateIDs& stateIDs) {
  std::lock_guard<std::mutex> g(haveEventsMutex);
  RespState out;
  for (const std::string& id : stateIDs.StateEventIDs) {
    auto it = haveEvents.find(id);
    if (it == haveEvents.end()) {
      Log().Warnf("Missing state event in createRespStateFromStateIDs: {}", id);
      continue;
    }
    out.StateEvents.push_back(it->second.EventRef());
  }
  for (const std::string& id : stateIDs.AuthEventIDs) {
    auto it = haveEvents.find(id);
    if (it == haveEvents.end()) {
      Log().Warnf("Missing auth event in createRespStateFromStateIDs: {}", id);
      continue;
    }
    out.AuthEvents.push_back(it->second.EventRef());
  }
  return out;
}

// Tries the servers in turn until one gives the requested event, then verifies its signatures and
// caches it. The workers of lookupMissingStateViaStateIDs run this side by side on the same
// object.
Result<hollowmere::HeaderedEvent> txnReq::lookupEvent(Context ctx, const hollowmere::RoomVersion& roomVersion,
                                                      const std::string& roomID, const std::string& eventID) {
  Logger logger = util::GetLogger(ctx).WithField("event_id", eventID);
  const std::vector<hollowmere::ServerName> servers = getServers(ctx, roomID, nullptr);
  // Stays empty until a server delivers; the test after the loop takes an empty event to mean that
  // none did.
  hollowmere::Event event;
  for (const hollowmere::ServerName& server : servers) {
    fetchFailure failure;
    auto ev = fetchEvent(ctx, server, eventID, roomVersion, &failure);
    if (failure == fetchFailure::parse) {
      logger.WithError(ev.error()).Warn("Transaction: Failed to parse event JSON of event");
      continue;
    }
    if (!ev.ok()) {
      logger.WithError(ev.error()).Warn("Failed to get missing /event for event ID");
      // Only a request that ran out of time ends the search. An unreadable answer or a different
      // event says something about that one server, so the next is tried.
      if (failure == fetchFailure::request && Is(ev.error(), ErrDeadlineExceeded)) break;
      continue;
    }
    event = std::move(*ev);
    break;
  }
  if (!event) {
    logger.Warnf("Failed to get missing /event for event ID from {} server(s)", servers.size());
    return Errorf("wasn't able to find event via {} server(s)", servers.size());
  }
  if (Error err = hollowmere::VerifyAllEventSignatures(ctx, {event}, *keys)) {
    logger.WithError(err).Warnf("Transaction: Couldn't validate signature of event {}", GoQuote(event.EventID()));
    // A distinct error type, so that callers can tell an event that was found but did not verify
    // from one that no server had.
    return MakeError<verifySigError>(event.EventID(), err);
  }
  return cacheAndReturn(event.Headered(roomVersion));
}

// Sets failure to the stage about to run before each step, because the macros return early on an
// error and the caller then reads which stage failed. The pointer must not be null; it is written
// on every path.
Result<hollowmere::Event> txnReq::fetchEvent(Context ctx, const hollowmere::ServerName& server,
                                             const std::string& eventID, const hollowmere::RoomVersion& roomVersion,
                                             fetchFailure* failure) {
  *failure = fetchFailure::request;
  KV_ASSIGN_OR_RETURN(hollowmere::Transaction tx, federation->GetEvent(ctx, server, eventID));
  // An answer without events is counted as a request failure, as the stage has not yet moved on to
  // parsing.
  if (tx.PDUs.empty()) return NewError("the answer holds no event");
  *failure = fetchFailure::parse;
  KV_ASSIGN_OR_RETURN(hollowmere::Event ev, hollowmere::NewEventFromUntrustedJSON(tx.PDUs.front(), roomVersion));
  // Only the first PDU is read, and the server chose it. Without this comparison, a different
  // event could be handed back as the one that was asked for.
  if (ev.EventID() != eventID) {
    *failure = fetchFailure::otherEvent;
    return Errorf("the server answered with another event, {}", GoQuote(ev.EventID()));
  }
  *failure = fetchFailure::none;
  return ev;
}

}  // namespace korvalin::federationapi::routing
