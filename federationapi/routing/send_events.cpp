// How one received PDU reaches the room server: directly when the room
// server holds everything before it, after fetching its missing auth
// events, or through the recovery of the gap before it.

#include <fmt/format.h>

#include <set>

#include "federationapi/routing/send.h"
#include "hollowmere/auth.h"
#include "internal/goformat.h"
#include "internal/log.h"
#include "roomserver/api/wrappers.h"

namespace korvalin::federationapi::routing {

namespace api = roomserver::api;

// On return, *work names the path taken; the metrics carry it as their "work" label. It stays
// empty when a query fails or the room is not joined. "missing_auth_events" survives only if
// fetching those fails, since success goes on to "direct" or "missing_prev_events", which
// overwrite it.
Error txnReq::processEvent(Context ctx, const hollowmere::Event& e, std::string* work) {
  Logger logger = util::GetLogger(ctx).WithField("event_id", e.EventID()).WithField("room_id", e.RoomID());
  *work = "";

  api::QueryServerJoinedToRoomRequest joinedReq;
  joinedReq.RoomID = e.RoomID();
  api::QueryServerJoinedToRoomResponse joinedRes;
  if (Error err = rsAPI->QueryServerJoinedToRoom(ctx, joinedReq, joinedRes)) {
    return Errorf("t.rsAPI.QueryServerJoinedToRoom: {}", err);
  }
  // An unknown room and a room this server has left produce the same typed error.
  if (!joinedRes.RoomExists || !joinedRes.IsInRoom) return MakeError<roomNotFoundError>(e.RoomID());

  api::QueryMissingAuthPrevEventsRequest missingReq{e.RoomID(), e.AuthEventIDs(), e.PrevEventIDs()};
  api::QueryMissingAuthPrevEventsResponse missing;
  if (Error err = rsAPI->QueryMissingAuthPrevEvents(ctx, missingReq, missing)) {
    return Errorf("t.rsAPI.QueryMissingAuthPrevEvents: {}", err);
  }
  // The order matters: all references are first reported as held, then the missing ones as not
  // held. With auth events A and B and B missing, B is reported true, then false; swapping the
  // passes would leave it true.
  for (const auto& id : e.AuthEventIDs()) hadEvent(id, true);
  for (const auto& id : e.PrevEventIDs()) hadEvent(id, true);
  for (const auto& id : missing.MissingAuthEventIDs) hadEvent(id, false);
  for (const auto& id : missing.MissingPrevEventIDs) hadEvent(id, false);

  // Everything the event lacks is fetched under one budget; once it is
  // spent, each further request fails at once, the event fails as any
  // failed fetch does, and the room's next event gets its turn.
  Context fetchCtx = ctx;
  // Stays empty when no budget is set, hence the test inside the guard. The guard releases the
  // timeout on every return below.
  CancelFunc cancelFetch;
  ScopeGuard releaseFetch([&] {
    if (cancelFetch) cancelFetch();
  });
  // A zero or negative budget sets no limit beyond ctx, and an event that lacks nothing needs no
  // timer.
  if (fetchBudget > Clock::duration::zero() &&
      (!missing.MissingAuthEventIDs.empty() || !missing.MissingPrevEventIDs.empty())) {
    std::tie(fetchCtx, cancelFetch) = WithTimeout(ctx, fetchBudget);
  }

  if (!missing.MissingAuthEventIDs.empty()) {
    *work = "missing_auth_events";
    logger.Infof("Event refers to {} unknown auth_events", missing.MissingAuthEventIDs.size());
    if (Error err = retrieveMissingAuthEvents(fetchCtx, e, missing)) {
      return Errorf("t.retrieveMissingAuthEvents: {}", err);
    }
  }

  // Reached only once any missing auth events have been stored, so the event can be submitted with
  // its references in place.
  if (missing.MissingPrevEventIDs.empty()) {
    *work = "direct";
    // A submission that has begun is never cut short by the limit.
    return api::SendEvents(WithoutCancel(ctx), *rsAPI, api::KindNew, {e.Headered(missing.RoomVersion)}, "",
                           std::nullopt);
  }

  *work = "missing_prev_events";
  logger.Infof("Event refers to {} unknown prev_events", missing.MissingPrevEventIDs.size());
  // Passes fetchCtx, not ctx, so the time spent on auth events counts: from a budget of 60 seconds
  // with 20 used, 40 remain for the gap.
  return processEventWithMissingState(fetchCtx, e, missing.RoomVersion);
}

// Tries the servers in order for each missing ID until one supplies an event that parses, verifies
// and is stored. Succeeds only when none is left over.
Error txnReq::retrieveMissingAuthEvents(Context ctx, const hollowmere::Event& e,
                                        const api::QueryMissingAuthPrevEventsResponse& missing) {
  Logger logger = util::GetLogger(ctx).WithField("event_id", e.EventID()).WithField("room_id", e.RoomID());
  std::set<std::string> missingAuthEvents(missing.MissingAuthEventIDs.begin(), missing.MissingAuthEventIDs.end());
  // The loop runs over this copy because it erases from missingAuthEvents; erasing the current
  // element of the set being iterated would invalidate the iterator.
  const std::set<std::string> wanted = missingAuthEvents;
  const std::vector<hollowmere::ServerName> servers = getServers(ctx, e.RoomID(), &e);

  for (const std::string& missingAuthEventID : wanted) {
    for (const hollowmere::ServerName& server : servers) {
      logger.Infof("Retrieving missing auth event {} from {}", GoQuote(missingAuthEventID), GoQuote(server));
      fetchFailure failure;
      auto ev = fetchEvent(ctx, server, missingAuthEventID, missing.RoomVersion, &failure);
      if (failure == fetchFailure::parse) {
        logger.WithError(ev.error()).Warnf("Failed to unmarshal auth event {}", GoQuote(missingAuthEventID));
        continue;
      }
      if (!ev.ok()) {
        logger.WithError(ev.error()).Warnf("Failed to retrieve auth event {}", GoQuote(missingAuthEventID));
        // Once the deadline has passed, asking further servers would fail as well, so the whole
        // retrieval ends. Other failures move on to the next server.
        if (failure == fetchFailure::request && Is(ev.error(), ErrDeadlineExceeded)) return ev.error();
        continue;
      }
      // Must come before storing: a copy with a bad signature is skipped, and another server may
      // still supply a good one.
      if (Error err = hollowmere::VerifyAllEventSignatures(ctx, {*ev}, *keys)) {
        logger.WithError(err).Warnf("Transaction: Couldn't validate signature of event {}", GoQuote(ev->EventID()));
        continue;
      }
      api::InputRoomEvent in;
      // An outlier is kept for reference by other events without being placed in the room's
      // timeline.
      in.Kind = api::KindOutlier;
      in.Event = ev->Headered(missing.RoomVersion);
      in.AuthEventIDs = ev->AuthEventIDs();
      // WithoutCancel keeps a spent fetch budget from interrupting the store. A failure here ends
      // the retrieval instead of moving to the next server.
      if (Error err = api::SendInputRoomEvents(WithoutCancel(ctx), *rsAPI, {in})) {
        return Errorf("api.SendEvents: {}", err);
      }
      // Reported as held only after the room server has accepted it.
      hadEvent(ev->EventID(), true);
      cacheAndReturn(*in.Event);
      missingAuthEvents.erase(missingAuthEventID);
      break;
    }
  }

  // Whatever is still in the set was obtained from no server.
  if (!missingAuthEvents.empty()) {
    return Errorf("Event refers to {} auth_events which we failed to fetch", missingAuthEvents.size());
  }
  return Error();
}

// Judges the event against the given state alone. An event that cannot be added ends the check
// with that error, before the auth rules are run.
Error checkAllowedByState(const hollowmere::Event& e, const std::vector<hollowmere::Event>& stateEvents) {
  hollowmere::AuthEvents authUsingState;
  for (const hollowmere::Event& ev : stateEvents) KV_TRY(authUsingState.AddEvent(ev));
  return hollowmere::Allowed(e, authUsingState);
}

}  // namespace korvalin::federationapi::routing
