// A PDU after a gap: the events between the room's front and the PDU are
// fetched, the state before the earliest of them (the backwards
// extremity) is worked out from the states after its prev events, and the
// room server takes the extremity with that state, then the other fetched
// events and the PDU as new events at the room's front.

#include <fmt/format.h>

#include <set>

#include "federationapi/routing/send.h"
#include "hollowmere/auth.h"
#include "hollowmere/stateres.h"
#include "internal/goformat.h"
#include "internal/log.h"
#include "roomserver/api/wrappers.h"

namespace korvalin::federationapi::routing {

namespace api = roomserver::api;

// Turns a PDU whose ancestors are absent into two room server submissions: one old event stored
// with an explicit state, then a batch of new events. processEventWithMissingState gets one state
// per prev event from lookupStateAfterEvent, which tries the room server first and a lookup by
// state IDs second, and merges them through resolveStatesAndCheck unless a single local answer
// suffices. Events loaded here pass through cacheAndReturn, which keeps the first copy under each
// ID in haveEvents and returns it by value, so callers hold no reference into the map once the
// lock is gone. hadEvents marks the IDs the room server supplied.
hollowmere::HeaderedEvent txnReq::cacheAndReturn(const hollowmere::HeaderedEvent& ev) {
  std::lock_guard<std::mutex> g(haveEventsMutex);
  auto [it, inserted] = haveEvents.try_emplace(ev.EventRef().EventID(), ev);
  return it->second;
}

Error txnReq::processEventWithMissingState(Context ctx, const hollowmere::Event& e,
                                           const hollowmere::RoomVersion& roomVersion) {
  Logger logger = util::GetLogger(ctx).WithField("event_id", e.EventID()).WithField("room_id", e.RoomID());
  KV_ASSIGN_OR_RETURN(std::vector<hollowmere::Event> newEvents, getMissingEvents(ctx, e, roomVersion));
  // front() needs a non-empty list that starts with the earliest event. With A, B, C fetched for a
  // PDU D, A becomes the extremity, and B and C stay in newEvents to be sent ahead of D.
  hollowmere::Event backwardsExtremity = newEvents.front();
  newEvents.erase(newEvents.begin());

  std::vector<respState> states;
  for (const std::string& prevEventID : backwardsExtremity.PrevEventIDs()) {
    auto st = lookupStateAfterEvent(ctx, roomVersion, backwardsExtremity.RoomID(), prevEventID);
    if (!st.ok()) {
      logger.WithError(st.error()).Errorf("Failed to lookup state after prev_event: {}", prevEventID);
      return st.error();
    }
    states.push_back(std::move(*st));
  }

  RespState resolvedState;
  // The loop above returns on the first failed lookup, so no states means no prev events. That is
  // accepted only for the room's create event, which is stored with an empty state.
  if (states.empty()) {
    if (backwardsExtremity.Type() != "m.room.create" || !backwardsExtremity.StateKeyEquals("")) {
      logger.Error("Failed to lookup any state after prev_events");
      return Errorf("expected {} states but got {}", backwardsExtremity.PrevEventIDs().size(), states.size());
    }
  } else if (states.size() == 1 && states.front().trustworthy) {
    // A lone answer from the room server is used unresolved. A lone answer with trustworthy false
    // still takes the branch below, so that the extremity is checked against it.
    resolvedState = states.front().state;
  } else {
    Result<RespState> resolved = NewError("not resolved");
    {
      // The room's lock covers only the resolution: the inner block releases it before the room
      // server is called. resolved is declared outside that block so that the outcome outlives the
      // guard.
      roomsMu->Lock(e.RoomID());
      ScopeGuard unlock([&] { roomsMu->Unlock(e.RoomID()); });
      resolved = resolveStatesAndCheck(ctx, roomVersion, states, backwardsExtremity);
    }
    if (!resolved.ok()) {
      logger.WithError(resolved.error())
          .Errorf("Failed to resolve state conflicts for event {}", backwardsExtremity.EventID());
      return resolved.error();
    }
    resolvedState = std::move(*resolved);
  }

  std::set<std::string> had;
  {
    std::lock_guard<std::mutex> g(hadEventsMutex);
    for (const auto& [id, was] : hadEvents) {
      if (was) had.insert(id);
    }
  }

  // Submissions run to their end whatever the limit.
  Context submitCtx = WithoutCancel(ctx);
  if (Error err = api::SendEventWithState(submitCtx, *rsAPI, api::KindOld, resolvedState,
                                          backwardsExtremity.Headered(roomVersion), had)) {
    return Errorf("api.SendEventWithState: {}", err);
  }

  // The newer events and the PDU come after the extremity, now stored with
  // its state: as new events they become the room's front.
  std::vector<hollowmere::HeaderedEvent> headered;
  headered.reserve(newEvents.size() + 1);
  for (const hollowmere::Event& ev : newEvents) headered.push_back(ev.Headered(roomVersion));
  headered.push_back(e.Headered(roomVersion));
  if (Error err = api::SendEvents(submitCtx, *rsAPI, api::KindNew, headered, "", std::nullopt)) {
    return Errorf("api.SendEvents: {}", err);
  }
  return Error();
}

Result<respState> txnReq::lookupStateAfterEvent(Context ctx, const hollowmere::RoomVersion& roomVersion,
                                                const std::string& roomID, const std::string& eventID) {
  if (std::optional<RespState> local = lookupStateAfterEventLocally(ctx, roomID, eventID)) {
    return respState{true, std::move(*local)};
  }

  // This gives the state before the event, while the caller needs the state after it, so the event
  // itself is applied further down.
  auto before = lookupMissingStateViaStateIDs(ctx, roomID, eventID, roomVersion);
  if (!before.ok()) return Errorf("t.lookupStateBeforeEvent: {}", before.error());
  respState out{false, std::move(*before)};

  auto h = lookupEvent(ctx, roomVersion, roomID, eventID);
  if (!h.ok()) {
    // An event whose signature does not verify is not applied: the state before it is returned as
    // the state after it. Other failures end the whole lookup.
    if (As<verifySigError>(h.error())) return out;
    return Errorf("t.lookupEvent: {}", h.error());
  }
  hollowmere::HeaderedEvent cached = cacheAndReturn(*h);
  const hollowmere::Event& ev = cached.EventRef();
  // A state event displaces the entry with the same type and state key. If the state holds name
  // event X, a name event Y under the same key takes X's slot, while a topic event with no
  // counterpart is appended. Other events leave the state as it was.
  if (ev.StateKey()) {
    bool replaced = false;
    for (hollowmere::Event& s : out.state.StateEvents) {
      if (s.Type() == ev.Type() && s.StateKeyEquals(*ev.StateKey())) {
        s = ev;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.state.StateEvents.push_back(ev);
  }
  return out;
}

std::optional<RespState> txnReq::lookupStateAfterEventLocally(Context ctx, const std::string& roomID,
                                                              const std::string& eventID) {
  api::QueryStateAfterEventsRequest req;
  req.RoomID = roomID;
  req.PrevEventIDs = {eventID};
  api::QueryStateAfterEventsResponse res;
  Error err = rsAPI->QueryStateAfterEvents(ctx, req, res);
  // Returning nothing makes lookupStateAfterEvent fall back to the state ID lookup. An unknown
  // prev event counts the same as a failed query.
  if (err || !res.PrevEventsExist) {
    util::GetLogger(ctx)
        .WithField("room_id", roomID)
        .WithError(err)
        .Warnf("failed to query state after {} locally, prev exists={}", eventID, res.PrevEventsExist);
    return std::nullopt;
  }

  RespState out;
  for (const hollowmere::HeaderedEvent& h : res.StateEvents) {
    hollowmere::HeaderedEvent cached = cacheAndReturn(h);
    out.StateEvents.push_back(cached.EventRef());
    hadEvent(cached.EventRef().EventID(), true);
  }

  std::set<std::string> missingAuthEvents;
  for (const hollowmere::Event& ev : out.StateEvents) {
    // haveEventsMutex is not recursive and cacheAndReturn takes it too, so this loop just notes
    // the IDs that are not cached; they are fetched once the lock is released. The set names a
    // missing ID once even when many state events cite it.
    std::lock_guard<std::mutex> g(haveEventsMutex);
    for (const std::string& authID : ev.AuthEventIDs()) {
      auto it = haveEvents.find(authID);
      if (it != haveEvents.end()) {
        out.AuthEvents.push_back(it->second.EventRef());
      } else {
        missingAuthEvents.insert(authID);
      }
    }
  }

  if (!missingAuthEvents.empty()) {
    util::GetLogger(ctx).WithField("count", missingAuthEvents.size()).Info("Fetching missing auth events");
    api::QueryEventsByIDRequest byID;
    byID.EventIDs.assign(missingAuthEvents.begin(), missingAuthEvents.end());
    api::QueryEventsByIDResponse found;
    if (rsAPI->QueryEventsByID(ctx, byID, found)) return std::nullopt;
    for (const hollowmere::HeaderedEvent& h : found.Events) {
      hollowmere::HeaderedEvent cached = cacheAndReturn(h);
      out.AuthEvents.push_back(cached.EventRef());
      hadEvent(cached.EventRef().EventID(), true);
    }
  }
  return out;
}

Result<RespState> txnReq::resolveStatesAndCheck(Context ctx, const hollowmere::RoomVersion& roomVersion,
                                                const std::vector<respState>& states,
                                                const hollowmere::Event& backwardsExtremity) {
  std::vector<hollowmere::Event> authEventList, stateEventList;
  for (const respState& st : states) {
    authEventList.insert(authEventList.end(), st.state.AuthEvents.begin(), st.state.AuthEvents.end());
    stateEventList.insert(stateEventList.end(), st.state.StateEvents.begin(), st.state.StateEvents.end());
  }
  KV_ASSIGN_OR_RETURN(std::vector<hollowmere::Event> resolved,
                      hollowmere::ResolveConflicts(roomVersion, stateEventList, authEventList));
  // The merged state is returned only if it permits the extremity; otherwise the error travels up
  // and nothing is submitted.
  KV_TRY(checkAllowedByState(backwardsExtremity, resolved));
  return RespState{std::move(resolved), std::move(authEventList)};
}

}  // namespace korvalin::federationapi::routing
