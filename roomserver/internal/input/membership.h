#pragma once
// Pairing the state entries that left and entered a room's current state,
// and moving one user's membership row with the invite outputs that go with
// it. RoomEventProcessor::updateMemberships drives these.

#include <string>
#include <vector>

#include "hollowmere/event.h"
#include "hollowmere/roomversion.h"
#include "internal/errors.h"
#include "roomserver/api/output.h"
#include "roomserver/storage/storage.h"
#include "roomserver/types/types.h"

namespace korvalin::roomserver::input {

// What happened at one state key: the event that left the current state
// and the one that entered it (0 for none).
struct stateChange : types::StateKeyTuple {
  types::EventNID removedEventNID{0};
  types::EventNID addedEventNID{0};
};

// Every tuple of the entries once, with both sides, ordered by tuple.
std::vector<stateChange> pairUpChanges(const std::vector<types::StateEntry>& removed,
                                       const std::vector<types::StateEntry>& added);
// Only the changes of m.room.member.
std::vector<stateChange> membershipChanges(const std::vector<types::StateEntry>& removed,
                                           const std::vector<types::StateEntry>& added);

// Appends one "retire_invite_event" per invite the join retires.
Result<std::vector<api::OutputEvent>> updateToJoinMembership(storage::MembershipUpdater& mu,
                                                             const hollowmere::Event& add,
                                                             std::vector<api::OutputEvent> updates);
// newMembership is "leave" or "ban"; a row that is already leave is not
// touched.
Result<std::vector<api::OutputEvent>> updateToLeaveMembership(storage::MembershipUpdater& mu,
                                                              const hollowmere::Event& add,
                                                              const std::string& newMembership,
                                                              std::vector<api::OutputEvent> updates);

}  // namespace korvalin::roomserver::input
