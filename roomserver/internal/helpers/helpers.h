#pragma once
// Stateless answers about membership and history visibility from stored
// state, event loading by numeric ID, the backwards walk of the event graph
// for backfill and missing events, and the latest-events-and-state answer.
// Shared by the room server's queries, performers and input pipeline; the
// database is borrowed for the call.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "hollowmere/event.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "roomserver/api/output.h"
#include "roomserver/api/query.h"
#include "roomserver/state/lookups.h"
#include "roomserver/storage/storage.h"
#include "roomserver/types/types.h"

namespace korvalin::roomserver::helpers {

// The sorted lookups used by the authorisation checks.
using state::EventMap;
using state::stateEntryMap;

// The last valid history visibility among the m.room.history_visibility
// events of the list; "shared" when there is none. Content that cannot be
// read ends the search with what was found so far.
std::string HistoryVisibilityForRoom(const std::vector<hollowmere::Event>& authEvents);

// Whether a membership event of the list has that membership for a user of
// the server.
bool IsAnyUserOnServerWithMembership(std::string_view serverName, const std::vector<hollowmere::Event>& events,
                                     std::string_view wantMembership);

// Whether the server may see history given the relevant state at an event
// (its membership and history visibility events).
bool IsServerAllowed(std::string_view serverName, bool serverCurrentlyInRoom,
                     const std::vector<hollowmere::Event>& authEvents);

// Records the invite on the updater and, when it is new, appends a
// "new_invite_event" output message.
Result<std::vector<api::OutputEvent>> UpdateToInviteMembership(storage::MembershipUpdater& mu,
                                                               const hollowmere::Event& add,
                                                               std::vector<api::OutputEvent> updates,
                                                               const hollowmere::RoomVersion& roomVersion);

// Whether any user of the server is joined to the room; an empty server
// name asks about this server's own users.
Result<bool> IsServerCurrentlyInRoom(Context ctx, storage::Database& db, const std::string& serverName,
                                     const std::string& roomID);

struct PendingInvite {
  bool Pending = false;
  std::string SenderUserID;
  std::string EventID;
};
// Whether the user has an active invite to the room, by whom and which.
Result<PendingInvite> IsInvitePending(Context ctx, storage::Database& db, const std::string& roomID,
                                      const std::string& userID);

// The membership events among the state entries (only "join" ones when
// joinedOnly), ascending by event NID.
Result<std::vector<types::Event>> GetMembershipsAtState(Context ctx, storage::Database& db,
                                                        const std::vector<types::StateEntry>& stateEntries,
                                                        bool joinedOnly);

// The room state with the event's own entry applied when it is an accepted
// state event.
Result<std::vector<types::StateEntry>> StateBeforeEvent(Context ctx, storage::Database& db, const types::RoomInfo& info,
                                                        types::EventNID eventNID);

// The stored events among the NIDs, in the order the storage gives them.
Result<std::vector<hollowmere::Event>> LoadEvents(Context ctx, storage::Database& db,
                                                  const std::vector<types::EventNID>& eventNIDs);
Result<std::vector<hollowmere::Event>> LoadStateEvents(Context ctx, storage::Database& db,
                                                       const std::vector<types::StateEntry>& stateEntries);

// Whether the server may see the event under the room's history visibility
// at that event. An event without stored state is not visible.
Result<bool> CheckServerAllowedToSeeEvent(Context ctx, storage::Database& db, const types::RoomInfo& info,
                                          const std::string& eventID, const std::string& serverName,
                                          bool isServerInRoom);

// Walks breadth first from the front back along previous events and
// collects the NIDs of at most `limit` events the server may see (a
// negative limit counts as 0). Events in `visited` on entry are walked
// through but not returned; every previous event reached is added to it.
// A failing visibility check ends the walk with what was found.
Result<std::vector<types::EventNID>> ScanEventTree(Context ctx, storage::Database& db, const types::RoomInfo& info,
                                                   const std::vector<std::string>& front,
                                                   std::unordered_set<std::string>& visited, int64_t limit,
                                                   const std::string& serverName);

// The room's forward extremities, depth and current state (only the asked
// tuples when any are given). An unknown or stub room answers RoomExists
// false.
Error QueryLatestEventsAndState(Context ctx, storage::Database& db,
                                const api::QueryLatestEventsAndStateRequest& request,
                                api::QueryLatestEventsAndStateResponse& response);

}  // namespace korvalin::roomserver::helpers
