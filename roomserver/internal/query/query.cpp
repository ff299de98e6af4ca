/*
 * Answers read queries about events and room state: state after given events, auth chains, missing
 * events, current state and room versions. QueryStateAfterEvents shows the usual path: room info,
 * state entries, events, then conflict resolution where it applies, with RoomExists and
 * PrevEventsExist set as the stages pass. A success with one of those flags unset therefore means
 * that it stopped early. Auth chains come from GetAuthChain, which gets its starting IDs from
 * AuthEventIDsOf or the request and its events through eventsFromIDs. Room versions are looked up
 * through Cache when there is one.
 */
#include "roomserver/internal/query/query.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "hollowmere/stateres.h"
#include "internal/log.h"
#include "internal/sqlutil/sql.h"
#include "roomserver/internal/helpers/helpers.h"
#include "roomserver/state/state.h"

namespace korvalin::roomserver::query {

namespace {

// The most events one missing-events request may ask for.
constexpr int64_t kMaxMissingEvents = 100;

// std::unique removes just neighbouring duplicates, so the sort has to come first: b, a, b becomes
// a, b, b and then a, b.
std::vector<std::string> SortedUnique(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Gathers the direct auth references of the events, one level deep, on top of any IDs passed in.
// GetAuthChain follows them further back.
std::vector<std::string> AuthEventIDsOf(const std::vector<hollowmere::Event>& events,
                                        std::vector<std::string> ids = {}) {
  for (const auto& ev : events) {
    const auto& auth = ev.AuthEventIDs();
    ids.insert(ids.end(), auth.begin(), auth.end());
  }
  return SortedUnique(std::move(ids));
}

}  // namespace

// Walks the auth references backwards in rounds: fetch a batch, queue the references not found
// yet, repeat until nothing is queued. From a message citing create and join, where join cites
// create, the result holds three events, because the starting events are part of it. IDs for which
// fn returns no event are left out without an error.
Result<std::vector<hollowmere::Event>> GetAuthChain(Context ctx, const getEventsFunc& fn,
                                                    const std::vector<std::string>& authEventIDs) {
  // Keyed by event ID, so an event reached along several paths, or fetched twice, ends up in the
  // result once.
  std::unordered_map<std::string, hollowmere::Event> eventsFound;
  std::vector<std::string> eventsToFetch = authEventIDs;
  while (!eventsToFetch.empty()) {
    KV_ASSIGN_OR_RETURN(auto events, fn(ctx, eventsToFetch));
    eventsToFetch.clear();
    for (auto& ev : events) {
      for (const auto& authID : ev.AuthEventIDs()) {
        if (!eventsFound.contains(authID)) eventsToFetch.push_back(authID);
      }
      // The ID is copied and the auth references are read before the move on the next line, which
      // may leave ev without its contents.
      std::string id = ev.EventID();
      eventsFound[id] = std::move(static_cast<hollowmere::Event&>(ev));
    }
  }
  std::vector<hollowmere::Event> out;
  out.reserve(eventsFound.size());
  // The order is that of a hash map, so callers must not expect the chain to be sorted in any way.
  for (auto& [id, ev] : eventsFound) out.push_back(std::move(ev));
  return out;
}

// The lambda copies the DB pointer rather than capturing this, so it doesn't depend on the Queryer
// staying alive, but the database must outlive it.
getEventsFunc Queryer::eventsFromIDs() {
  storage::Database* db = DB;
  return [db](Context ctx, const std::vector<std::string>& ids) { return db->EventsFromIDs(ctx, ids); };
}

Error Queryer::QueryLatestEventsAndState(Context ctx, const api::QueryLatestEventsAndStateRequest& request,
                                         api::QueryLatestEventsAndStateResponse& response) {
  return helpers::QueryLatestEventsAndState(ctx, *DB, request, response);
}

// Returns the tuples asked for, or the full state when StateToFetch is empty, as it stands after
// PrevEventIDs. An unknown room and missing previous events are both reported through the flags,
// not as errors.
Error Queryer::QueryStateAfterEvents(Context ctx, const api::QueryStateAfterEventsRequest& request,
                                     api::QueryStateAfterEventsResponse& response) {
  auto info = DB->RoomInfo(ctx, request.RoomID);
  if (!info.ok() && !Is(info.error(), sqlutil::ErrNoRows)) return info.error();
  if (!info.ok() || info->IsStub) return {};
  response.RoomExists = true;
  response.RoomVersion = info->RoomVersion;

  auto prevStates = DB->StateAtEventIDs(ctx, request.PrevEventIDs);
  if (!prevStates.ok()) {
    // A missing previous event is an expected answer, so it is logged and PrevEventsExist is not
    // set. Other storage errors go to the caller.
    if (const auto* missing = As<types::MissingEventError>(prevStates.error())) {
      LoggerFromContext(ctx).Errorf("QueryStateAfterEvents: MissingEventError: {}", missing->Error());
      return {};
    }
    return prevStates.error();
  }
  response.PrevEventsExist = true;

  auto roomState = state::NewStateResolution(*DB, *info);
  std::vector<types::StateEntry> stateEntries;
  if (!request.StateToFetch.empty()) {
    KV_ASSIGN_OR_RETURN(stateEntries,
                        roomState.LoadStateAfterEventsForStringTuples(ctx, *prevStates, request.StateToFetch));
  } else {
    KV_ASSIGN_OR_RETURN(stateEntries, roomState.LoadCombinedStateAfterEvents(ctx, *prevStates));
  }
  KV_ASSIGN_OR_RETURN(auto stateEvents, helpers::LoadStateEvents(ctx, *DB, stateEntries));

  // Resolution needs several previous events and the full state. With a single event, or a request
  // for chosen tuples, the events are returned as loaded.
  if (request.PrevEventIDs.size() > 1 && request.StateToFetch.empty()) {
    auto authChain = GetAuthChain(ctx, eventsFromIDs(), AuthEventIDsOf(stateEvents));
    if (!authChain.ok()) return Errorf("getAuthChain: {}", authChain.error());
    auto resolved = hollowmere::ResolveConflicts(info->RoomVersion, stateEvents, *authChain);
    if (!resolved.ok()) return Errorf("state.ResolveConflictsAdhoc: {}", resolved.error());
    stateEvents = std::move(resolved).value();
  }
  for (const auto& ev : stateEvents) response.StateEvents.push_back(ev.Headered(info->RoomVersion));
  return {};
}

// Reports which of the given auth and previous events this server still lacks. Unlike
// QueryStateAfterEvents, it treats an unknown room as an error, while for a stub it sets
// RoomExists to false and still checks the events.
Error Queryer::QueryMissingAuthPrevEvents(Context ctx, const api::QueryMissingAuthPrevEventsRequest& request,
                                          api::QueryMissingAuthPrevEventsResponse& response) {
  auto info = DB->RoomInfo(ctx, request.RoomID);
  if (!info.ok() && !Is(info.error(), sqlutil::ErrNoRows)) return info.error();
  if (!info.ok()) return NewError("room doesn't exist");
  response.RoomExists = !info->IsStub;
  response.RoomVersion = info->RoomVersion;

  // IDs are looked up one by one so that a failed or empty result can be tied to a particular ID.
  for (const auto& authEventID : request.AuthEventIDs) {
    auto nids = DB->EventNIDs(ctx, {authEventID});
    if (!nids.ok() || nids->empty()) response.MissingAuthEventIDs.push_back(authEventID);
  }
  for (const auto& prevEventID : request.PrevEventIDs) {
    // Previous events are tested by their state, not just by having an event NID as the auth
    // events are, because new state is built on top of them.
    auto states = DB->StateAtEventIDs(ctx, {prevEventID});
    if (!states.ok() || states->empty()) response.MissingPrevEventIDs.push_back(prevEventID);
  }
  return {};
}

Error Queryer::QueryEventsByID(Context ctx, const api::QueryEventsByIDRequest& request,
                               api::QueryEventsByIDResponse& response) {
  KV_ASSIGN_OR_RETURN(auto eventNIDMap, DB->EventNIDs(ctx, request.EventIDs));
  std::vector<types::EventNID> eventNIDs;
  eventNIDs.reserve(eventNIDMap.size());
  // The NIDs follow the order of the map, not of request.EventIDs, so callers should match the
  // events by ID.
  for (const auto& [id, nid] : eventNIDMap) eventNIDs.push_back(nid);
  // The check for an empty list saves a database call that would have nothing to look up.
  if (request.ExcludeRejected && !eventNIDs.empty()) {
    KV_ASSIGN_OR_RETURN(auto rejected, DB->RejectedEventNIDs(ctx, eventNIDs));
    std::erase_if(eventNIDs, [&](types::EventNID nid) { return rejected.contains(nid); });
  }
  KV_ASSIGN_OR_RETURN(auto events, helpers::LoadEvents(ctx, *DB, eventNIDs));
  for (const auto& ev : events) {
    // The version is looked up per event, since the requested IDs may belong to different rooms.
    KV_ASSIGN_OR_RETURN(auto version, roomVersion(ev.RoomID()));
    response.Events.push_back(ev.Headered(version));
  }
  return {};
}

// Walks back from LatestEvents towards EarliestEvents and returns the events in between. The
// requested limit is held between 0 and 100: 500 becomes 100 and -3 becomes 0.
Error Queryer::QueryMissingEvents(Context ctx, const api::QueryMissingEventsRequest& request,
                                  api::QueryMissingEventsResponse& response) {
  // The limit comes from another server.
  const int64_t limit = std::clamp<int64_t>(request.Limit, 0, kMaxMissingEvents);

  // Seeding visited with the earliest events marks where the walk has to stop. It also drops a
  // latest event that is an earliest one too.
  std::unordered_set<std::string> visited(request.EarliestEvents.begin(), request.EarliestEvents.end());
  std::vector<std::string> front;
  std::unordered_set<std::string> filter;
  for (const auto& id : request.LatestEvents) {
    if (visited.contains(id)) continue;
    front.push_back(id);
    filter.insert(id);
  }

  KV_ASSIGN_OR_RETURN(auto events, DB->EventsFromIDs(ctx, front));
  // None of the latest events is stored here, so there is no room to look up and nothing to
  // return.
  if (events.empty()) return {};
  // The first event found decides the room whose info is used for the scan.
  const std::string& roomID = events.front().RoomID();
  auto info = DB->RoomInfo(ctx, roomID);
  if (!info.ok() && !Is(info.error(), sqlutil::ErrNoRows)) return info.error();
  if (!info.ok() || info->IsStub) return Errorf("missing RoomInfo for room {}", roomID);

  KV_ASSIGN_OR_RETURN(auto resultNIDs,
                      helpers::ScanEventTree(ctx, *DB, *info, front, visited, limit, request.ServerName));
  KV_ASSIGN_OR_RETURN(auto loaded, helpers::LoadEvents(ctx, *DB, resultNIDs));
  for (const auto& ev : loaded) {
    // The asking side named the latest events itself, so they are not sent back. The response can
    // therefore hold fewer events than the scan returned.
    if (filter.contains(ev.EventID())) continue;
    KV_ASSIGN_OR_RETURN(auto version, roomVersion(ev.RoomID()));
    response.Events.push_back(ev.Headered(version));
  }
  return {};
}

// Loads the full state after the given events and leaves conflicts alone; QueryStateAndAuthChain
// resolves them if asked to.
Result<std::vector<hollowmere::Event>> Queryer::loadStateAtEventIDs(Context ctx, const types::RoomInfo& info,
                                                                    const std::vector<std::string>& eventIDs) {
  auto prevStates = DB->StateAtEventIDs(ctx, eventIDs);
  if (!prevStates.ok()) {
    if (As<types::MissingEventError>(prevStates.error())) return std::vector<hollowmere::Event>{};
    return prevStates.error();
  }
  auto roomState = state::NewStateResolution(*DB, info);
  KV_ASSIGN_OR_RETURN(auto stateEntries, roomState.LoadCombinedStateAfterEvents(ctx, *prevStates));
  return helpers::LoadStateEvents(ctx, *DB, stateEntries);
}

Error Queryer::QueryStateAndAuthChain(Context ctx, const api::QueryStateAndAuthChainRequest& request,
                                      api::QueryStateAndAuthChainResponse& response) {
  auto info = DB->RoomInfo(ctx, request.RoomID);
  if (!info.ok() && !Is(info.error(), sqlutil::ErrNoRows)) return info.error();
  if (!info.ok() || info->IsStub) return {};
  response.RoomExists = true;
  response.RoomVersion = info->RoomVersion;

  KV_ASSIGN_OR_RETURN(auto stateEvents, loadStateAtEventIDs(ctx, *info, request.PrevEventIDs));
  response.PrevEventsExist = true;

  // The chain starts from the auth references of the state together with the AuthEventIDs of the
  // request. It is built before resolution, which takes it as input, so it also covers state
  // events that resolution then discards.
  KV_ASSIGN_OR_RETURN(auto authEvents,
                      GetAuthChain(ctx, eventsFromIDs(), AuthEventIDsOf(stateEvents, request.AuthEventIDs)));
  if (request.ResolveState) {
    KV_ASSIGN_OR_RETURN(stateEvents, hollowmere::ResolveConflicts(info->RoomVersion, stateEvents, authEvents));
  }
  for (const auto& ev : stateEvents) response.StateEvents.push_back(ev.Headered(info->RoomVersion));
  for (const auto& ev : authEvents) response.AuthChainEvents.push_back(ev.Headered(info->RoomVersion));
  return {};
}

Error Queryer::QueryCurrentState(Context ctx, const api::QueryCurrentStateRequest& request,
                                 api::QueryCurrentStateResponse& response) {
  // Tuples are looked up one at a time, and those without an event are left out of the map. If a
  // lookup fails, the entries found so far stay in the response.
  for (const auto& tuple : request.StateTuples) {
    auto ev = DB->GetStateEvent(ctx, request.RoomID, tuple.EventType, tuple.StateKey);
    if (!ev.ok()) {
      // A state key never stored anywhere has no state event either.
      if (Is(ev.error(), sqlutil::ErrNoRows)) continue;
      return ev.error();
    }
    response.StateEvents[tuple] = std::move(*ev);
  }
  return {};
}

Error Queryer::QueryBulkStateContent(Context ctx, const api::QueryBulkStateContentRequest& request,
                                     api::QueryBulkStateContentResponse& response) {
  KV_ASSIGN_OR_RETURN(auto events,
                      DB->GetBulkStateContent(ctx, request.RoomIDs, request.StateTuples, request.AllowWildcards));
  for (auto& ev : events) {
    // Both levels of the map are created on demand, so a room without matching state has no entry
    // at all.
    response.Rooms[ev.RoomID][hollowmere::StateKeyTuple{ev.EventType, ev.StateKey}] = std::move(ev.ContentValue);
  }
  return {};
}

// Returns the requested events along with everything they refer to, since GetAuthChain includes
// its starting points.
Error Queryer::QueryAuthChain(Context ctx, const api::QueryAuthChainRequest& request,
                              api::QueryAuthChainResponse& response) {
  KV_ASSIGN_OR_RETURN(auto chain, GetAuthChain(ctx, eventsFromIDs(), request.EventIDs));
  std::vector<hollowmere::HeaderedEvent> out;
  out.reserve(chain.size());
  // Each event supplies its own version, because the request names no room from which one could be
  // looked up.
  for (const auto& ev : chain) out.push_back(ev.Headered(ev.Version()));
  response.AuthChain = std::move(out);
  return {};
}

Error Queryer::QueryRoomVersionForRoom(Context ctx, const api::QueryRoomVersionForRoomRequest& request,
                                       api::QueryRoomVersionForRoomResponse& response) {
  // The cache is optional. A hit answers without touching the database.
  if (Cache) {
    if (auto cached = Cache->GetRoomVersion(request.RoomID)) {
      response.RoomVersion = *cached;
      return {};
    }
  }
  auto info = DB->RoomInfo(ctx, request.RoomID);
  if (!info.ok() && !Is(info.error(), sqlutil::ErrNoRows)) return info.error();
  // An unknown room is an error and is not cached, so a room stored later will be found by the
  // next call.
  if (!info.ok()) return Errorf("QueryRoomVersionForRoom: missing room info for room {}", request.RoomID);
  response.RoomVersion = info->RoomVersion;
  // A room's version never changes, so the entry never goes stale.
  if (Cache) (void)Cache->StoreRoomVersion(request.RoomID, response.RoomVersion);
  return {};
}

// Wraps QueryRoomVersionForRoom for callers that hold just a room ID. It uses a background
// context, so cancelling the caller's request does not stop this lookup.
Result<hollowmere::RoomVersion> Queryer::roomVersion(const std::string& roomID) {
  api::QueryRoomVersionForRoomResponse res;
  KV_TRY(QueryRoomVersionForRoom(Context::Background(), api::QueryRoomVersionForRoomRequest{roomID}, res));
  return res.RoomVersion;
}

}  // namespace korvalin::roomserver::query
