#pragma once
// Free functions beside the room server's interface through which other
// components submit events and ask common questions. Each builds one
// request, calls one operation and turns the answer into what the caller
// wants. They keep no state.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hollowmere/clientevent.h"
#include "hollowmere/event.h"
#include "hollowmere/federationtypes.h"
#include "hollowmere/identifiers.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "roomserver/api/internal_api.h"

namespace korvalin::roomserver::api {

// Submits the events with their own auth events, all under one
// transaction and send-as server.
Error SendEvents(Context ctx, RoomserverInternalAPI& rsAPI, api::Kind kind,
                 const std::vector<hollowmere::HeaderedEvent>& events, const hollowmere::ServerName& sendAsServer,
                 const std::optional<api::TransactionID>& txnID);

// Submits the state and auth chain events not yet held as outliers, in auth
// order, then the event with that state, in one call. Fails without
// submitting anything when the auth events form a cycle.
Error SendEventWithState(Context ctx, RoomserverInternalAPI& rsAPI, api::Kind kind, const hollowmere::RespState& state,
                         const hollowmere::HeaderedEvent& event, const std::set<std::string>& haveEventIDs);

// One InputRoomEvents call; the response's failure as an error value.
Error SendInputRoomEvents(Context ctx, RoomserverInternalAPI& rsAPI, std::vector<InputRoomEvent> ires);

// PerformInvite; a refusal comes back as the PerformError itself
// (FindPerformError finds it).
Error SendInvite(Context ctx, RoomserverInternalAPI& rsAPI, const hollowmere::HeaderedEvent& inviteEvent,
                 std::vector<hollowmere::InviteV2StrippedState> inviteRoomState,
                 const hollowmere::ServerName& sendAsServer, const std::optional<api::TransactionID>& txnID);

// The event, or absent when unknown or when the query fails (logged).
std::optional<hollowmere::HeaderedEvent> GetEvent(Context ctx, RoomserverInternalAPI& rsAPI,
                                                  const std::string& eventID);

// The room's current state event of that tuple, or absent when there is
// none or the query fails (logged).
std::optional<hollowmere::HeaderedEvent> GetStateEvent(Context ctx, RoomserverInternalAPI& rsAPI,
                                                       const std::string& roomID,
                                                       const hollowmere::StateKeyTuple& tuple);

// Whether the room's server ACL bans the server. A failed check counts as
// banned.
bool IsServerBannedFromRoom(Context ctx, RoomserverInternalAPI& rsAPI, const std::string& roomID,
                            const hollowmere::ServerName& serverName);

// Directory entries for the rooms, from their current state. Rooms without
// any of the state asked for are left out.
Result<std::vector<hollowmere::PublicRoom>> PopulatePublicRooms(Context ctx, const std::vector<std::string>& roomIDs,
                                                                RoomserverInternalAPI& rsAPI);

}  // namespace korvalin::roomserver::api
