#pragma once
// Checking events against the authorisation rules with state the room
// server has stored: against the auth events an event names (failing means
// it is stored as rejected) and against the room's current state or the
// state supplied with it (failing means it is soft-failed). The rules see
// the stored state through an auth event provider over numeric lookups.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hollowmere/auth.h"
#include "hollowmere/event.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "roomserver/state/lookups.h"
#include "roomserver/storage/storage.h"
#include "roomserver/types/types.h"

namespace korvalin::roomserver::auth {

using state::EventMap;

// The auth event NIDs of an event (one per tuple, by tuple, including
// named events the rules did not need), or why it may not be stored as
// accepted: a storage failure, an auth event ID that is not stored, or the
// rules' refusal, returned unchanged.
Result<std::vector<types::EventNID>> CheckAuthEvents(Context ctx, storage::Database& db,
                                                     const hollowmere::HeaderedEvent& event,
                                                     const std::vector<std::string>& authEventIDs);
// CheckAuthEvents with the state entries of the named auth events already
// read (as Database::StateEntriesForEventIDs gives them).
Result<std::vector<types::EventNID>> CheckAuthEventsWithEntries(Context ctx, storage::Database& db,
                                                                const hollowmere::HeaderedEvent& event,
                                                                std::vector<types::StateEntry> entries);

// Whether the event is not allowed by the room's current state, or by the
// supplied state when it has more than one event. Several failures also
// answer true, one answers false: look at the error before the flag.
// currentState, when set, is the room's current state where the store's
// is behind it (events of a batch before this one moved it).
std::pair<bool, Error> CheckForSoftFail(Context ctx, storage::Database& db, const hollowmere::HeaderedEvent& event,
                                        const std::vector<std::string>& stateEventIDs,
                                        std::optional<types::StateSnapshotNID> currentState = std::nullopt);

// Shows a sorted state list and the auth events loaded for it to the rules.
// A key, entry or event it does not hold reads as absent; it never fails.
class authEvents final : public hollowmere::AuthEventProvider {
 public:
  authEvents(std::map<std::string, types::EventStateKeyNID> stateKeyNIDMap, state::stateEntryMap state, EventMap events)
      : stateKeyNIDMap(std::move(stateKeyNIDMap)), state(std::move(state)), events(std::move(events)) {}

  Result<hollowmere::Event> Create() const override;
  Result<hollowmere::Event> JoinRules() const override;
  Result<hollowmere::Event> PowerLevels() const override;
  Result<hollowmere::Event> Member(std::string_view stateKey) const override;
  Result<hollowmere::Event> ThirdPartyInvite(std::string_view stateKey) const override;

 private:
  hollowmere::Event lookupEventWithEmptyStateKey(types::EventTypeNID typeNID) const;
  hollowmere::Event lookupEvent(types::EventTypeNID typeNID, std::string_view stateKey) const;
  hollowmere::Event lookup(const types::StateKeyTuple& tuple) const;

  // NIDs of the member user IDs and invite tokens the checked event needs,
  // as far as storage knows them.
  std::map<std::string, types::EventStateKeyNID> stateKeyNIDMap;
  state::stateEntryMap state;
  EventMap events;
};

// The provider for `needed` over a state list sorted by tuple: the needed
// events the state holds, loaded in one storage read.
Result<authEvents> loadAuthEvents(Context ctx, storage::Database& db, const hollowmere::StateNeeded& needed,
                                  std::vector<types::StateEntry> state);

}  // namespace korvalin::roomserver::auth
