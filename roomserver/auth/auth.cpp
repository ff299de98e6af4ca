/*
 * Decides whether an event passes the authorisation rules against stored state, once for the auth
 * events it names and once for the room's current or supplied state. Both checks reduce their
 * source to a list of state entries, work out which tuples the rules need for the event, and give
 * both to loadAuthEvents. That function turns string state keys into numeric ones, finds the
 * matching entries and reads their events. The authEvents object it returns is what
 * hollowmere::Allowed queries, and it answers from memory, so a storage failure shows up before
 * the rules run and not in the middle of them.
 */
#include "roomserver/auth/auth.h"

#include "roomserver/state/state.h"

namespace korvalin::roomserver::auth {

Result<std::vector<types::EventNID>> CheckAuthEvents(Context ctx, storage::Database& db,
                                                     const hollowmere::HeaderedEvent& event,
                                                     const std::vector<std::string>& authEventIDs) {
  auto entries = db.StateEntriesForEventIDs(ctx, authEventIDs);
  // The prefix does not hide the cause: As still finds a types::MissingEventError inside the
  // wrapped error.
  if (!entries.ok()) return Errorf("db.StateEntriesForEventIDs: {}", entries.error());
  return CheckAuthEventsWithEntries(ctx, db, event, std::move(entries).value());
}

Result<std::vector<types::EventNID>> CheckAuthEventsWithEntries(Context ctx, storage::Database& db,
                                                                const hollowmere::HeaderedEvent& event,
                                                                std::vector<types::StateEntry> entries) {
  // Of several named events of one tuple, the latest stored counts.
  std::vector<types::StateEntry> authState = types::DeduplicateStateEntries(std::move(entries));

  const hollowmere::Event& ev = event.Unwrap();
  hollowmere::StateNeeded needed = hollowmere::StateNeededForAuth({ev});
  // authState is copied into the call, not moved, because the loop at the end still reads it for
  // the returned NIDs.
  auto provider = loadAuthEvents(ctx, db, needed, authState);
  if (!provider.ok()) return Errorf("loadAuthEvents: {}", provider.error());
  if (Error err = hollowmere::Allowed(ev, *provider)) return err;

  // Built from the deduplicated list, not from the events the provider loaded. Create, power
  // levels, a leave and a later rejoin of one user, and a topic are five entries but give four
  // NIDs: the leave drops out, the unneeded topic stays.
  std::vector<types::EventNID> nids;
  nids.reserve(authState.size());
  for (const auto& e : authState) nids.push_back(e.EventNID);
  return nids;
}

namespace {
// The tuples of the state the rules need.
std::vector<hollowmere::StateKeyTuple> authTuples(const hollowmere::StateNeeded& needed) {
  std::vector<hollowmere::StateKeyTuple> out;
  // The room-wide types have an empty state key; members and invites are keyed by user ID and
  // token. Create, PowerLevels and one member "@bob:test" give three tuples.
  if (needed.Create) out.push_back({"m.room.create", ""});
  if (needed.PowerLevels) out.push_back({"m.room.power_levels", ""});
  if (needed.JoinRules) out.push_back({"m.room.join_rules", ""});
  for (const auto& user : needed.Member) out.push_back({"m.room.member", user});
  for (const auto& token : needed.ThirdPartyInvite) out.push_back({"m.room.third_party_invite", token});
  return out;
}
}  // namespace

std::pair<bool, Error> CheckForSoftFail(Context ctx, storage::Database& db, const hollowmere::HeaderedEvent& event,
                                        const std::vector<std::string>& stateEventIDs,
                                        std::optional<types::StateSnapshotNID> currentState) {
  const hollowmere::Event& ev = event.Unwrap();
  std::vector<types::StateEntry> authState;
  // A single ID is treated like none: {} and {create} both go to the current state below, while
  // {create, power levels} is checked here as supplied state.
  if (stateEventIDs.size() > 1) {
    // The event rewrites the room's state: check it against that state.
    auto entries = db.StateEntriesForEventIDs(ctx, stateEventIDs);
    if (!entries.ok()) return {true, Errorf("StateEntriesForEventIDs failed: {}", entries.error())};
    authState = std::move(entries).value();
  } else {
    // Read even when currentState is given, since the resolver below needs the rest of the room's
    // info as well as the snapshot.
    auto info = db.RoomInfo(ctx, ev.RoomID());
    // No current state to judge against yet.
    if (!info.ok() && Is(info.error(), sqlutil::ErrNoRows)) return {false, Error()};
    if (!info.ok()) return {false, Errorf("db.RoomNID: {}", info.error())};
    if (currentState) {
      // Both fields have to change together. A room the store still marks as a stub may already
      // have state from this batch, and with IsStub left true the next check would let the event
      // through unjudged.
      info->StateSnapshotNID = *currentState;
      info->IsStub = false;
    }
    if (info->IsStub) return {false, Error()};
    state::StateResolution roomState = state::NewStateResolution(db, *info);
    // Whether the room has any state at all decides for a create event;
    // the rules read only these tuples of the current state otherwise, so
    // a big room's whole state is not gathered for them.
    Result<std::vector<types::StateEntry>> current =
        ev.Type() == "m.room.create"
            ? roomState.LoadStateAtSnapshot(ctx, info->StateSnapshotNID)
            : roomState.LoadStateAtSnapshotForStringTuples(ctx, info->StateSnapshotNID,
                                                           authTuples(hollowmere::StateNeededForAuth({ev})));
    if (!current.ok()) return {true, Errorf("roomState.LoadStateAtSnapshot: {}", current.error())};
    authState = std::move(current).value();
  }

  // A room's first create event.
  if (authState.empty() && ev.Type() == "m.room.create") return {false, Error()};

  // An empty list gets this far for any type but create. The provider then has no create event to
  // show, and the rules refuse the event, as for a message in a room with empty state.
  hollowmere::StateNeeded needed = hollowmere::StateNeededForAuth({ev});
  auto provider = loadAuthEvents(ctx, db, needed, std::move(authState));
  if (!provider.ok()) return {true, Errorf("loadAuthEvents: {}", provider.error())};
  if (Error err = hollowmere::Allowed(ev, *provider)) return {true, err};
  return {false, Error()};
}

Result<authEvents> loadAuthEvents(Context ctx, storage::Database& db, const hollowmere::StateNeeded& needed,
                                  std::vector<types::StateEntry> state) {
  // User IDs and invite tokens are both state keys, so one query resolves them together. A string
  // in both lists does no harm, because the event type in the tuple keeps the two apart.
  std::vector<std::string> keys = needed.Member;
  keys.insert(keys.end(), needed.ThirdPartyInvite.begin(), needed.ThirdPartyInvite.end());
  KV_ASSIGN_OR_RETURN(auto stateKeyNIDs, db.EventStateKeyNIDs(ctx, keys));

  state::stateEntryMap stateMap(std::move(state));
  std::vector<types::EventNID> eventNIDs;
  for (const auto& tuple : state::stateKeyTuplesNeeded(stateKeyNIDs, needed)) {
    // Needed tuples that the state lacks are left out here, so eventNIDs may be shorter than the
    // list of needs, or empty; the rules later see those as absent events.
    if (auto nid = stateMap.lookup(tuple)) eventNIDs.push_back(*nid);
  }
  KV_ASSIGN_OR_RETURN(auto loaded, db.Events(ctx, eventNIDs));
  return authEvents(std::move(stateKeyNIDs), std::move(stateMap), EventMap(std::move(loaded)));
}

// The lookup helpers return a plain Event, which becomes a successful Result here. A missing
// create event is therefore an empty Event for the rules to judge, not an error.
Result<hollowmere::Event> authEvents::Create() const { return lookupEventWithEmptyStateKey(types::MRoomCreateNID); }

Result<hollowmere::Event> authEvents::JoinRules() const {
  return lookupEventWithEmptyStateKey(types::MRoomJoinRulesNID);
}

Result<hollowmere::Event> authEvents::PowerLevels() const {
  return lookupEventWithEmptyStateKey(types::MRoomPowerLevelsNID);
}

Result<hollowmere::Event> authEvents::Member(std::string_view stateKey) const {
  return lookupEvent(types::MRoomMemberNID, stateKey);
}

Result<hollowmere::Event> authEvents::ThirdPartyInvite(std::string_view stateKey) const {
  return lookupEvent(types::MRoomThirdPartyInviteNID, stateKey);
}

// The empty key has a fixed NID, so these types bypass stateKeyNIDMap, which loadAuthEvents fills
// only from member IDs and invite tokens.
hollowmere::Event authEvents::lookupEventWithEmptyStateKey(types::EventTypeNID typeNID) const {
  return lookup({typeNID, types::EmptyStateKeyNID});
}

hollowmere::Event authEvents::lookupEvent(types::EventTypeNID typeNID, std::string_view stateKey) const {
  // The map compares by std::string alone, so the view has to be copied into one for the search.
  auto it = stateKeyNIDMap.find(std::string(stateKey));
  // A key storage has never seen is in no state.
  if (it == stateKeyNIDMap.end()) return hollowmere::Event();
  return lookup({typeNID, it->second});
}

hollowmere::Event authEvents::lookup(const types::StateKeyTuple& tuple) const {
  auto nid = state.lookup(tuple);
  if (!nid) return hollowmere::Event();
  const types::Event* ev = events.Lookup(*nid);
  // An entry can be in the state without its event being loaded: join rules that were not among
  // the needs have a NID here but no event.
  if (!ev) return hollowmere::Event();
  return *ev;
}

}  // namespace korvalin::roomserver::auth
