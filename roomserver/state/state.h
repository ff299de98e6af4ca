#pragma once
// The state of one room as the room server stores it: loading snapshots
// back into state lists, the state after a list of events (stored as a new
// snapshot, or read restricted to some tuples), and conflict resolution of
// numeric state through the room version's algorithm.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hollowmere/auth.h"
#include "hollowmere/event.h"
#include "hollowmere/identifiers.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "roomserver/state/lookups.h"
#include "roomserver/storage/storage.h"
#include "roomserver/types/types.h"

namespace korvalin::roomserver::state {

// A snapshot growing by single deltas is recalculated as one block once
// it holds this many blocks.
inline constexpr size_t maxStateBlockNIDs = 64;

// What changed from one snapshot to another, each list in entry order. A
// tuple whose event changed is in both.
struct StateDifference {
  std::vector<types::StateEntry> Removed;
  std::vector<types::StateEntry> Added;
};

// The numeric tuples of the auth state that `needed` asks for, in the order
// create, power levels, join rules, members, third-party invites. Keys the
// map lacks are left out: no state can hold them.
std::vector<types::StateKeyTuple> stateKeyTuplesNeeded(
    const std::map<std::string, types::EventStateKeyNID>& stateKeyNIDMap, const hollowmere::StateNeeded& needed);

// The snapshot NIDs sorted ascending without repeats.
std::vector<types::StateSnapshotNID> UniqueStateSnapshotNIDs(std::vector<types::StateSnapshotNID> nids);

// The measurement of one state calculation (state.cpp).
struct calculateStateMetrics;

// Reads, resolves and stores the state of one room. Made afresh for each
// operation (one event input, one query, one check) with the room's
// RoomInfo as read at that moment, used from one task, then dropped: its
// event cache only grows. The database is borrowed and must outlive it.
class StateResolution {
 public:
  StateResolution(storage::Database& db, types::RoomInfo roomInfo);

  // The state at a snapshot: sorted by tuple, one entry per tuple.
  Result<std::vector<types::StateEntry>> LoadStateAtSnapshot(Context ctx, types::StateSnapshotNID stateNID);
  // The state before the event.
  Result<std::vector<types::StateEntry>> LoadStateAtEvent(Context ctx, const std::string& eventID);
  // The state after each event (its own entry applied when it is an
  // accepted state event), one list per event, concatenated in order.
  Result<std::vector<types::StateEntry>> LoadCombinedStateAfterEvents(
      Context ctx, const std::vector<types::StateAtEvent>& prevStates);
  Result<StateDifference> DifferenceBetweeenStateSnapshots(Context ctx, types::StateSnapshotNID oldStateNID,
                                                           types::StateSnapshotNID newStateNID);
  // The state at a snapshot restricted to exactly the given tuples. Tuples
  // whose type or key was never stored are left out; when all are, the
  // answer is empty. No tuples at all ask for the whole state.
  Result<std::vector<types::StateEntry>> LoadStateAtSnapshotForStringTuples(
      Context ctx, types::StateSnapshotNID stateNID, const std::vector<hollowmere::StateKeyTuple>& tuples);

  // Stores the state before a new event: the state after its previous
  // events.
  Result<types::StateSnapshotNID> CalculateAndStoreStateBeforeEvent(Context ctx, const hollowmere::Event& event,
                                                                    bool isRejected);
  // Stores the state after the events and returns its snapshot.
  Result<types::StateSnapshotNID> CalculateAndStoreStateAfterEvents(Context ctx,
                                                                    const std::vector<types::StateAtEvent>& prevStates);
  // The state after the events restricted to the tuples; stores nothing.
  // A rejected event changes no state, and an event's own entry is
  // returned only when its tuple was asked for.
  Result<std::vector<types::StateEntry>> LoadStateAfterEventsForStringTuples(
      Context ctx, const std::vector<types::StateAtEvent>& prevStates,
      const std::vector<hollowmere::StateKeyTuple>& stateKeyTuples);

 protected:
  // The steps below are internal; tests reach them through a subclass.

  using SharedState = std::shared_ptr<const std::vector<types::StateEntry>>;
  // LoadStateAtSnapshot's answer, kept by the store between operations.
  Result<SharedState> sharedStateAtSnapshot(Context ctx, types::StateSnapshotNID stateNID);
  // The tuples of the blocks that one snapshot holds and the other does
  // not, past the blocks both begin with; none when they begin with no
  // block in common.
  Result<std::optional<std::vector<types::StateKeyTuple>>> changedTuples(Context ctx, types::StateSnapshotNID a,
                                                                         types::StateSnapshotNID b);

  // The resolved state after several events, with the path taken (the
  // "algorithm" label of the state metrics) and the number of conflicted
  // entries, which are meaningful also on failure.
  struct calculatedState {
    std::vector<types::StateEntry> state;
    std::string algorithm;
    size_t conflictLength = 0;
    Error err;
  };
  calculatedState calculateStateAfterManyEvents(Context ctx, const hollowmere::RoomVersion& roomVersion,
                                                const std::vector<types::StateAtEvent>& prevStates);
  Result<types::StateSnapshotNID> calculateAndStoreStateAfterManyEvents(
      Context ctx, const std::vector<types::StateAtEvent>& prevStates, calculateStateMetrics& metrics);

  Result<std::vector<types::StateEntry>> resolveConflicts(Context ctx, const hollowmere::RoomVersion& version,
                                                          std::vector<types::StateEntry> notConflicted,
                                                          const std::vector<types::StateEntry>& conflicted);
  Result<std::vector<types::StateEntry>> resolveConflictsV1(Context ctx, std::vector<types::StateEntry> notConflicted,
                                                            const std::vector<types::StateEntry>& conflicted);
  Result<std::vector<types::StateEntry>> resolveConflictsV2(Context ctx, std::vector<types::StateEntry> notConflicted,
                                                            const std::vector<types::StateEntry>& conflicted);

  // What state resolution v2 is handed beside the conflicted and
  // unconflicted events.
  struct v2AuthEvents {
    // Per conflicted event ID, its auth events as the unconflicted state
    // holds them.
    std::map<std::string, std::vector<hollowmere::Event>> authSets;
    // Every conflicted event's auth events one after another, repeats kept.
    std::vector<hollowmere::Event> authEvents;
    // Those of authEvents that not every auth set holds.
    std::vector<hollowmere::Event> authDifference;
  };
  Result<v2AuthEvents> authEventsForV2(Context ctx, const std::vector<hollowmere::Event>& conflictedEvents,
                                       const std::vector<types::StateEntry>& notConflicted);

  // The events of the entries, from the cache or else in one storage read;
  // the map holds the entry of every event this call read from storage.
  struct loadedStateEvents {
    std::vector<hollowmere::Event> events;
    std::map<std::string, types::StateEntry> eventIDMap;
  };
  Result<loadedStateEvents> loadStateEvents(Context ctx, const std::vector<types::StateEntry>& entries);

  // Numeric tuples of the text tuples that storage knows, in order.
  Result<std::vector<types::StateKeyTuple>> stringTuplesToNumericTuples(
      Context ctx, const std::vector<hollowmere::StateKeyTuple>& stringTuples);
  // An empty tuple list matches the whole state.
  Result<std::vector<types::StateEntry>> loadStateAtSnapshotForNumericTuples(
      Context ctx, types::StateSnapshotNID stateNID, const std::vector<types::StateKeyTuple>& stateKeyTuples);
  Result<std::vector<types::StateEntry>> loadStateAfterEventsForNumericTuples(
      Context ctx, const std::vector<types::StateAtEvent>& prevStates,
      const std::vector<types::StateKeyTuple>& stateKeyTuples);

  storage::Database* db;
  types::RoomInfo roomInfo;
  // Events loaded for state resolution during this operation.
  std::map<types::EventNID, hollowmere::Event> events;
};

inline StateResolution NewStateResolution(storage::Database& db, types::RoomInfo roomInfo) {
  return StateResolution(db, std::move(roomInfo));
}

// The block NIDs sorted ascending without repeats.
std::vector<types::StateBlockNID> uniqueStateBlockNIDs(std::vector<types::StateBlockNID> nids);

}  // namespace korvalin::roomserver::state
