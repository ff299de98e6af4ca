#pragma once
// Which events of a room's history a user may see, decided for each event
// from the room's history visibility and the user's own membership in the
// state at that event (the state after its previous events):
//   "world_readable": everyone;
//   "shared", and no visibility event: whoever was joined at the event, is
//     joined now, or joined at some point after it;
//   "invited": whoever was invited or joined at the event;
//   "joined", and any other value: whoever was joined at the event.
// The user's own membership event counts with the membership before it as
// well as the one it makes, so that a user sees their own join and their
// own leave: a member who left sees the history up to the leave.

#include <memory>
#include <string>
#include <vector>

#include "internal/context.h"
#include "internal/errors.h"
#include "roomserver/api/internal_api.h"
#include "syncapi/types/types.h"

namespace korvalin::syncapi::internal {

// What the rule found of the state after each user's latest event in each
// room, kept from one call to the next: a user woken by each new message
// of a room has the state before it (after the one before) without asking
// the room server. The state after an event never changes, so nothing here
// goes stale; the memo forgets everything past a bound.
class VisibilityMemo {
 public:
  explicit VisibilityMemo(size_t maxEntries = 200000);
  ~VisibilityMemo();
  struct Impl;

 private:
  friend Impl& MemoImpl(VisibilityMemo& memo);
  std::unique_ptr<Impl> impl_;
};

// The events of one room that userID may see, in their given order. The
// states at the events come from the room server, one query for each event
// that does not follow a single event of the list. membershipNow is the
// user's membership of the room now; when null it is asked for only if a
// decision needs it. A failed query fails the whole call. With a memo, the
// state after the user's last event of the room in an earlier call counts
// as known, and the state after this call's last one is kept.
Result<std::vector<types::StreamEvent>> FilterHistoryVisible(
    Context ctx, roomserver::api::RoomserverInternalAPI& rsAPI, const std::string& userID,
    std::vector<types::StreamEvent> events,
    const roomserver::api::QueryMembershipForUserResponse* membershipNow = nullptr, VisibilityMemo* memo = nullptr);

}  // namespace korvalin::syncapi::internal
