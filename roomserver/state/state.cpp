/*
 * Works out which event holds each state tuple of a room, at a stored snapshot or after a list of
 * events, and can store the result as a new snapshot. A snapshot is an ordered list of blocks of
 * entries; loading it joins the blocks and lets the later entry of a tuple win. For several events
 * their states are merged, and tuples on which they disagree go through the resolution algorithm
 * of the room version. Whole snapshot states are kept through the database object and loaded
 * events in the resolver, so later calls can reuse them. The binary searches rely on sorted lists.
 */
#include "roomserver/state/state.h"

#include <fmt/format.h>
#include <prometheus/summary.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "hollowmere/stateres.h"
#include "internal/goformat.h"
#include "internal/log.h"
#include "internal/metrics/metrics.h"
#include "util/util.h"

namespace korvalin::roomserver::state {

namespace {

types::StateEntry MakeEntry(const types::StateKeyTuple& tuple, types::EventNID nid) {
  types::StateEntry e;
  e.EventTypeNID = tuple.EventTypeNID;
  e.EventStateKeyNID = tuple.EventStateKeyNID;
  e.EventNID = nid;
  return e;
}

// Drops exact repeats only. stateEntrySorter orders by tuple and then event NID, so identical
// entries end up side by side, while two events at one tuple both stay: (1,1)->5, (1,1)->9,
// (1,1)->5 becomes (1,1)->5, (1,1)->9. findDuplicateStateKeys relies on that to see a conflict.
void SortByEntryUnique(std::vector<types::StateEntry>& entries) {
  stateEntrySorter s(entries);
  entries.resize(util::SortAndUnique(s));
}

void SortByEntry(std::vector<types::StateEntry>& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const types::StateEntry& a, const types::StateEntry& b) { return a.LessThan(b); });
}

// Every entry of a tuple that occurs more than once; `sorted` is sorted by
// entry.
std::vector<types::StateEntry> findDuplicateStateKeys(const std::vector<types::StateEntry>& sorted) {
  std::vector<types::StateEntry> out;
  size_t runStart = 0;
  // i runs one past the last element so that the final run is closed too. For tuples A A B C C the
  // runs end at i = 2, 3 and 5; those of length 2 are copied and B, with length 1, is not, which
  // leaves A A C C. An empty list does not enter the loop.
  for (size_t i = 1; i <= sorted.size(); ++i) {
    if (i < sorted.size() && sorted[i].Tuple() == sorted[runStart].Tuple()) continue;
    if (i - runStart > 1) out.insert(out.end(), sorted.begin() + runStart, sorted.begin() + i);
    runStart = i;
  }
  return out;
}

// The state key texts an auth state needs: member user IDs, then invite
// tokens.
std::vector<std::string> NeededStateKeys(const hollowmere::StateNeeded& needed) {
  std::vector<std::string> keys = needed.Member;
  keys.insert(keys.end(), needed.ThirdPartyInvite.begin(), needed.ThirdPartyInvite.end());
  return keys;
}

// The entries of the needed tuples that the state holds, in tuple order.
std::vector<types::StateEntry> EntriesForTuples(const stateEntryMap& state,
                                                const std::vector<types::StateKeyTuple>& tuples) {
  std::vector<types::StateEntry> out;
  for (const auto& t : tuples) {
    if (auto nid = state.lookup(t)) out.push_back(MakeEntry(t, *nid));
  }
  return out;
}

// The entry of the tuple in a state sorted by tuple with one entry per
// tuple, or null.
const types::StateEntry* lookupSorted(const std::vector<types::StateEntry>& state, const types::StateKeyTuple& t) {
  auto it =
      std::lower_bound(state.begin(), state.end(), t,
                       [](const types::StateEntry& e, const types::StateKeyTuple& k) { return e.Tuple().LessThan(k); });
  // lower_bound gives the first entry not below the tuple, which may belong to a later tuple, so
  // equality has to be checked before it counts as a match.
  if (it == state.end() || !(it->Tuple() == t)) return nullptr;
  return &*it;
}

// The sorted state with the entry at its tuple.
std::shared_ptr<const std::vector<types::StateEntry>> withEntry(const std::vector<types::StateEntry>& state,
                                                                const types::StateEntry& entry) {
  // Works on a copy, since the state passed in can be a kept one that others share. Replacing or
  // inserting at the lower bound keeps one entry per tuple in sorted order, which lookupSorted
  // needs once the result is kept.
  auto out = std::make_shared<std::vector<types::StateEntry>>(state);
  auto it =
      std::lower_bound(out->begin(), out->end(), entry.Tuple(),
                       [](const types::StateEntry& e, const types::StateKeyTuple& k) { return e.Tuple().LessThan(k); });
  if (it != out->end() && it->Tuple() == entry.Tuple()) {
    *it = entry;
  } else {
    out->insert(it, entry);
  }
  return out;
}

// Replaces the holder of the event's tuple by the event, or appends it,
// when that tuple was asked for (no tuples: every one). A rejected event
// changes no state.
void ApplyOwnEntry(std::vector<types::StateEntry>& state, const types::StateAtEvent& prev,
                   const std::vector<types::StateKeyTuple>& asked) {
  if (!prev.IsStateEvent() || prev.IsRejected) return;
  // Without this test a caller that asked for a few tuples would also get the event's own tuple.
  if (!asked.empty() && std::find(asked.begin(), asked.end(), prev.Tuple()) == asked.end()) return;
  bool found = false;
  for (auto& e : state) {
    if (e.Tuple() == prev.Tuple()) {
      e = prev.Entry();
      found = true;
    }
  }
  // The entry goes at the end, so the list may no longer be sorted by tuple afterwards.
  if (!found) state.push_back(prev.Entry());
}

// The four summaries of the state calculation, registered when the process
// starts.
struct Summaries {
  prometheus::Family<prometheus::Summary>* duration;
  prometheus::Family<prometheus::Summary>* prevEventLength;
  prometheus::Family<prometheus::Summary>* fullStateLength;
  prometheus::Family<prometheus::Summary>* conflictStateLength;
};

Summaries RegisterSummaries() {
  auto make = [](const char* name, const char* help) {
    auto f = metrics::DefaultRegistry().NewSummary({.Subsystem = "roomserver", .Name = name, .Help = help});
    if (!f.ok()) Log().WithError(f.error()).Fatalf("Failed to register the {} summary", name);
    return *f;
  };
  Summaries s;
  s.duration =
      make("calculate_state_duration_microseconds", "How long it takes to calculate the state after a list of events");
  s.prevEventLength =
      make("calculate_state_prev_event_length", "The length of the list of events to calculate the state after");
  s.fullStateLength = make("calculate_state_full_state_length", "The length of the full room state.");
  s.conflictStateLength = make("calculate_state_conflict_state_length", "The length of the conflicted room state.");
  return s;
}

const Summaries& CalculateStateSummaries() {
  // A function-local static is initialised once, even when several threads get here first, so the
  // summaries are registered a single time.
  static const Summaries s = RegisterSummaries();
  return s;
}

// Initialising this reference runs the registration during static initialisation, so the summaries
// exist before the first calculation rather than from it on.
[[maybe_unused]] const Summaries& kRegisteredAtStart = CalculateStateSummaries();

}  // namespace

// The measurement of one run of CalculateAndStoreStateAfterEvents.
struct calculateStateMetrics {
  // Names the route the calculation took and becomes a metric label. Names with a leading
  // underscore mark the step that failed, such as _load_combined_state; a failure in AddState
  // keeps the name of the route, so success and failure are told apart by the outcome label.
  std::string algorithm;
  std::chrono::steady_clock::time_point startTime;
  size_t prevEventLength = 0;
  size_t fullStateLength = 0;
  size_t conflictLength = 0;

  // Records the four measurements and hands the result back unchanged, so each exit can be written
  // as return metrics.stop(...). The time is converted from nanoseconds: 2500 ns is observed as
  // 2.5 microseconds. Lengths that the run did not reach are observed as 0.
  Result<types::StateSnapshotNID> stop(Result<types::StateSnapshotNID> result) const {
    const Observers& o = ObserversFor(algorithm, result.ok());
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - startTime);
    o.duration->Observe(static_cast<double>(elapsed.count()) / 1000);
    o.prevEventLength->Observe(static_cast<double>(prevEventLength));
    o.fullStateLength->Observe(static_cast<double>(fullStateLength));
    o.conflictStateLength->Observe(static_cast<double>(conflictLength));
    return result;
  }

 private:
  struct Observers {
    prometheus::Summary* duration;
    prometheus::Summary* prevEventLength;
    prometheus::Summary* fullStateLength;
    prometheus::Summary* conflictStateLength;
  };
  // The summaries of one label set, looked up once: the library builds a
  // whole summary on every look-up only to drop it when the set exists.
  static const Observers& ObserversFor(const std::string& algorithm, bool ok) {
    static std::mutex mu;
    static std::map<std::pair<std::string, bool>, Observers> known;
    // Guards the map for both the look-up and the insertion. The reference returned stays valid
    // after the lock is released because std::map nodes do not move and no entry is erased or
    // changed once it is filled.
    std::lock_guard<std::mutex> g(mu);
    auto [it, added] = known.try_emplace({algorithm, ok});
    if (added) {
      const Summaries& s = CalculateStateSummaries();
      std::map<std::string, std::string> labels = {{"algorithm", algorithm}, {"outcome", ok ? "success" : "failure"}};
      it->second = Observers{
          &metrics::CountAndSum(*s.duration, labels), &metrics::CountAndSum(*s.prevEventLength, labels),
          &metrics::CountAndSum(*s.fullStateLength, labels), &metrics::CountAndSum(*s.conflictStateLength, labels)};
    }
    return it->second;
  }
};

void SortByTupleKeepingLast(std::vector<types::StateEntry>& entries) {
  // The sort has to be stable: list order among entries of one tuple says which one counts. With
  // (1,1)->10, (2,1)->11, (1,1)->15 it gives (1,1)->10, (1,1)->15, (2,1)->11, and Unique then
  // leaves (1,1)->15, (2,1)->11. std::sort could swap the first two and let the earlier entry win.
  std::stable_sort(entries.begin(), entries.end(), [](const types::StateEntry& a, const types::StateEntry& b) {
    return a.Tuple().LessThan(b.Tuple());
  });
  stateEntryByStateKeySorter s(entries);
  entries.resize(util::Unique(s));
}

// Create, power levels and join rules live under the empty state key, so they need no look-up.
// Members and invites whose key is missing from the map are skipped: with create and the members
// @a and @b needed, and only @a mapped, to 7, the result is the create tuple and (member, 7).
std::vector<types::StateKeyTuple> stateKeyTuplesNeeded(
    const std::map<std::string, types::EventStateKeyNID>& stateKeyNIDMap, const hollowmere::StateNeeded& needed) {
  std::vector<types::StateKeyTuple> out;
  if (needed.Create) out.push_back({types::MRoomCreateNID, types::EmptyStateKeyNID});
  if (needed.PowerLevels) out.push_back({types::MRoomPowerLevelsNID, types::EmptyStateKeyNID});
  if (needed.JoinRules) out.push_back({types::MRoomJoinRulesNID, types::EmptyStateKeyNID});
  for (const auto& user : needed.Member) {
    auto it = stateKeyNIDMap.find(user);
    if (it != stateKeyNIDMap.end()) out.push_back({types::MRoomMemberNID, it->second});
  }
  for (const auto& token : needed.ThirdPartyInvite) {
    auto it = stateKeyNIDMap.find(token);
    if (it != stateKeyNIDMap.end()) out.push_back({types::MRoomThirdPartyInviteNID, it->second});
  }
  return out;
}

std::vector<types::StateSnapshotNID> UniqueStateSnapshotNIDs(std::vector<types::StateSnapshotNID> nids) {
  stateNIDSorter s(nids);
  nids.resize(util::SortAndUnique(s));
  return nids;
}

std::vector<types::StateBlockNID> uniqueStateBlockNIDs(std::vector<types::StateBlockNID> nids) {
  stateBlockNIDSorter s(nids);
  nids.resize(util::SortAndUnique(s));
  return nids;
}

// Keeps a pointer to db, so the database has to outlive the resolver. The room version in roomInfo
// picks the resolution algorithm, and its RoomNID is the room under which snapshots are stored.
StateResolution::StateResolution(storage::Database& db, types::RoomInfo roomInfo)
    : db(&db), roomInfo(std::move(roomInfo)) {}

// ---------------------------------------------------------------------------
// Loading stored state

Result<std::vector<types::StateEntry>> StateResolution::LoadStateAtSnapshot(Context ctx,
                                                                            types::StateSnapshotNID stateNID) {
  KV_ASSIGN_OR_RETURN(SharedState state, sharedStateAtSnapshot(ctx, stateNID));
  return *state;
}

// Loads a whole state, sorted by tuple with one entry per tuple. A kept state is returned at once;
// otherwise the snapshot gives the block NIDs, the blocks give their entries, and the merged list
// is kept for later calls. A missing snapshot or block row panics, while a failed query is
// returned as an error.
Result<StateResolution::SharedState> StateResolution::sharedStateAtSnapshot(Context ctx,
                                                                            types::StateSnapshotNID stateNID) {
  if (SharedState kept = db->KeptSnapshotState(stateNID)) return kept;
  KV_ASSIGN_OR_RETURN(auto snapshots, db->StateBlockNIDs(ctx, {stateNID}));
  stateBlockNIDListMap snapshotMap(std::move(snapshots));
  const types::StateBlockNIDs* blocks = snapshotMap.lookup(stateNID);
  if (!blocks) Log().Panicf("Corrupt DB: Missing state snapshot numeric ID {}", static_cast<int64_t>(stateNID));
  KV_ASSIGN_OR_RETURN(auto lists,
                      db->StateEntries(ctx, std::vector<types::StateBlockNID>(blocks->begin(), blocks->end())));
  stateEntryListMap blockMap(std::move(lists));
  std::vector<types::StateEntry> full;
  // Follows the snapshot's own block order, not the order in which storage returned the lists,
  // because a later block overrides an earlier one. If block 3 holds (1,1)->10 and block 8 after
  // it holds (1,1)->15, the state has event 15.
  for (types::StateBlockNID block : *blocks) {
    const types::StateEntries* entries = blockMap.lookup(block);
    if (!entries) Log().Panicf("Corrupt DB: Missing state block numeric ID {}", static_cast<int64_t>(block));
    full.insert(full.end(), entries->begin(), entries->end());
  }
  SortByTupleKeepingLast(full);
  auto shared = std::make_shared<const std::vector<types::StateEntry>>(std::move(full));
  db->KeepSnapshotState(stateNID, shared);
  return shared;
}

Result<std::vector<types::StateEntry>> StateResolution::LoadStateAtEvent(Context ctx, const std::string& eventID) {
  auto snapshot = db->SnapshotNIDFromEventID(ctx, eventID);
  if (!snapshot.ok()) {
    // The cause stays in the chain so that callers can still tell a
    // missing row from other failures.
    return Errorf("LoadStateAtEvent.SnapshotNIDFromEventID failed for event {} : {}", eventID, snapshot.error());
  }
  // NID 0 stands for no snapshot, so it is answered with an error here instead of going on to the
  // load, where a missing snapshot row panics.
  if (*snapshot == types::StateSnapshotNID{0}) {
    return NewError(
        fmt::format("LoadStateAtEvent.SnapshotNIDFromEventID({}) returned 0 NID, was this event stored?", eventID));
  }
  return LoadStateAtSnapshot(ctx, *snapshot);
}

// Gives the full state after each previous event, one after another in a single list. The states
// overlap: a tuple that three events' states hold occurs three times, and the caller has to sort
// and compare to find agreement or conflict. Blocks and entries are fetched with one storage call
// each, however many events there are.
Result<std::vector<types::StateEntry>> StateResolution::LoadCombinedStateAfterEvents(
    Context ctx, const std::vector<types::StateAtEvent>& prevStates) {
  std::vector<types::StateSnapshotNID> snapshotNIDs;
  snapshotNIDs.reserve(prevStates.size());
  for (const auto& p : prevStates) snapshotNIDs.push_back(p.BeforeStateSnapshotNID);
  snapshotNIDs = UniqueStateSnapshotNIDs(std::move(snapshotNIDs));

  auto blockLists = db->StateBlockNIDs(ctx, snapshotNIDs);
  if (!blockLists.ok()) return Errorf("v.db.StateBlockNIDs: {}", blockLists.error());
  std::vector<types::StateBlockNID> blockNIDs;
  for (const auto& l : *blockLists) blockNIDs.insert(blockNIDs.end(), l.StateBlockNIDs.begin(), l.StateBlockNIDs.end());
  blockNIDs = uniqueStateBlockNIDs(std::move(blockNIDs));

  auto entryLists = db->StateEntries(ctx, blockNIDs);
  if (!entryLists.ok()) return Errorf("v.db.StateEntries: {}", entryLists.error());
  stateBlockNIDListMap snapshotMap(std::move(blockLists).value());
  stateEntryListMap blockMap(std::move(entryLists).value());

  std::vector<types::StateEntry> combined;
  for (const auto& p : prevStates) {
    const types::StateBlockNIDs* blocks = snapshotMap.lookup(p.BeforeStateSnapshotNID);
    if (!blocks) {
      Log().Panicf("Corrupt DB: Missing state snapshot numeric ID {}", static_cast<int64_t>(p.BeforeStateSnapshotNID));
    }
    std::vector<types::StateEntry> full;
    for (types::StateBlockNID block : *blocks) {
      const types::StateEntries* entries = blockMap.lookup(block);
      if (!entries) Log().Panicf("Corrupt DB: Missing state block numeric ID {}", static_cast<int64_t>(block));
      full.insert(full.end(), entries->begin(), entries->end());
    }
    // The state after an accepted state event holds that event at its
    // tuple; rejected and message events change nothing.
    if (p.IsStateEvent() && !p.IsRejected) full.push_back(p.Entry());
    // The event was added after the blocks, so it wins its tuple here over the entry it replaces.
    SortByTupleKeepingLast(full);
    combined.insert(combined.end(), full.begin(), full.end());
  }
  return combined;
}

// Compares two states and lists the entries that went and those that came; a tuple whose event
// changed appears in both lists. NID 0 counts as an empty state, so going from 0 to a snapshot
// puts all its entries in Added. If the two snapshots share leading blocks, only the tuples of the
// other blocks are compared; otherwise the two sorted lists are merged.
Result<StateDifference> StateResolution::DifferenceBetweeenStateSnapshots(Context ctx,
                                                                          types::StateSnapshotNID oldStateNID,
                                                                          types::StateSnapshotNID newStateNID) {
  StateDifference out;
  if (oldStateNID == newStateNID) return out;
  static const std::vector<types::StateEntry> kNone;
  SharedState oldState, newState;
  if (oldStateNID != types::StateSnapshotNID{0}) {
    KV_ASSIGN_OR_RETURN(oldState, sharedStateAtSnapshot(ctx, oldStateNID));
  }
  if (newStateNID != types::StateSnapshotNID{0}) {
    KV_ASSIGN_OR_RETURN(newState, sharedStateAtSnapshot(ctx, newStateNID));
  }
  const std::vector<types::StateEntry>& oldEntries = oldState ? *oldState : kNone;
  const std::vector<types::StateEntry>& newEntries = newState ? *newState : kNone;
  if (oldState && newState) {
    KV_ASSIGN_OR_RETURN(auto changed, changedTuples(ctx, oldStateNID, newStateNID));
    if (changed) {
      // Only the tuples of the blocks the two do not share can differ.
      for (const types::StateKeyTuple& t : *changed) {
        const types::StateEntry* o = lookupSorted(oldEntries, t);
        const types::StateEntry* n = lookupSorted(newEntries, t);
        if (o && n && *o == *n) continue;
        if (o) out.Removed.push_back(*o);
        if (n) out.Added.push_back(*n);
      }
      SortByEntry(out.Removed);
      SortByEntry(out.Added);
      return out;
    }
  }
  // A merge over both lists, sorted by tuple and then event NID. With old (1,1)->5, (2,1)->6 and
  // new (1,1)->5, (2,1)->8 the first pair is equal, then 6 sorts below 8 and goes to Removed, the
  // old list ends, and the rest of the new one, 8, goes to Added.
  size_t o = 0, n = 0;
  while (true) {
    if (o == oldEntries.size()) {
      out.Added.insert(out.Added.end(), newEntries.begin() + n, newEntries.end());
      break;
    }
    if (n == newEntries.size()) {
      out.Removed.insert(out.Removed.end(), oldEntries.begin() + o, oldEntries.end());
      break;
    }
    if (oldEntries[o] == newEntries[n]) {
      ++o;
      ++n;
    } else if (oldEntries[o].LessThan(newEntries[n])) {
      out.Removed.push_back(oldEntries[o++]);
    } else {
      out.Added.push_back(newEntries[n++]);
    }
  }
  return out;
}

// Finds the tuples at which two snapshots may differ from their block lists. No value means that
// nothing can be ruled out and the caller has to compare everything; an empty list means that no
// tuple differs. The listed tuples are candidates: the two states can still agree on one, which
// the caller checks.
Result<std::optional<std::vector<types::StateKeyTuple>>> StateResolution::changedTuples(Context ctx,
                                                                                        types::StateSnapshotNID a,
                                                                                        types::StateSnapshotNID b) {
  using Out = std::optional<std::vector<types::StateKeyTuple>>;
  KV_ASSIGN_OR_RETURN(auto lists, db->StateBlockNIDs(ctx, UniqueStateSnapshotNIDs({a, b})));
  stateBlockNIDListMap snapshots(std::move(lists));
  const types::StateBlockNIDs* ba = snapshots.lookup(a);
  const types::StateBlockNIDs* bb = snapshots.lookup(b);
  if (!ba || !bb) return Out();
  size_t common = 0;
  while (common < ba->size() && common < bb->size() && (*ba)[common] == (*bb)[common]) ++common;
  // Nothing shared: every tuple may differ.
  if (common == 0) return Out();
  // Blocks before the first difference set the same entries in both snapshots. For a = [1, 2, 3]
  // and b = [1, 2, 5, 6] common is 2 and rest becomes [3, 5, 6], so a tuple found only in blocks 1
  // and 2 has the same event on both sides.
  std::vector<types::StateBlockNID> rest(ba->begin() + common, ba->end());
  rest.insert(rest.end(), bb->begin() + common, bb->end());
  std::vector<types::StateKeyTuple> tuples;
  if (rest.empty()) return Out(std::move(tuples));
  KV_ASSIGN_OR_RETURN(auto entries, db->StateEntries(ctx, uniqueStateBlockNIDs(std::move(rest))));
  for (const auto& l : entries) {
    for (const auto& e : l.StateEntries) tuples.push_back(e.Tuple());
  }
  std::sort(tuples.begin(), tuples.end(), [](const auto& x, const auto& y) { return x.LessThan(y); });
  // Blocks can repeat a tuple, and without this step the caller would report its change more than
  // once.
  tuples.erase(std::unique(tuples.begin(), tuples.end()), tuples.end());
  return Out(std::move(tuples));
}

// Translates tuples in the order asked for. Types and keys are each looked up in one call over
// their distinct values, and a pair with an unknown half is dropped, so the result can be shorter
// than the input or empty. Callers have to tell an empty result from an empty request.
Result<std::vector<types::StateKeyTuple>> StateResolution::stringTuplesToNumericTuples(
    Context ctx, const std::vector<hollowmere::StateKeyTuple>& stringTuples) {
  std::vector<std::string> eventTypes, stateKeys;
  eventTypes.reserve(stringTuples.size());
  stateKeys.reserve(stringTuples.size());
  for (const auto& t : stringTuples) {
    eventTypes.push_back(t.EventType);
    stateKeys.push_back(t.StateKey);
  }
  util::SortAndUniqueVector(eventTypes);
  util::SortAndUniqueVector(stateKeys);
  KV_ASSIGN_OR_RETURN(auto typeNIDs, db->EventTypeNIDs(ctx, eventTypes));
  KV_ASSIGN_OR_RETURN(auto keyNIDs, db->EventStateKeyNIDs(ctx, stateKeys));
  std::vector<types::StateKeyTuple> out;
  for (const auto& t : stringTuples) {
    auto type = typeNIDs.find(t.EventType);
    auto key = keyNIDs.find(t.StateKey);
    // A type or key that was never stored cannot be part of any state.
    if (type == typeNIDs.end() || key == keyNIDs.end()) continue;
    out.push_back({type->second, key->second});
  }
  return out;
}

Result<std::vector<types::StateEntry>> StateResolution::LoadStateAtSnapshotForStringTuples(
    Context ctx, types::StateSnapshotNID stateNID, const std::vector<hollowmere::StateKeyTuple>& tuples) {
  KV_ASSIGN_OR_RETURN(auto numeric, stringTuplesToNumericTuples(ctx, tuples));
  // Nothing that was asked for can be in the state; an empty numeric list
  // would match everything.
  if (!tuples.empty() && numeric.empty()) return std::vector<types::StateEntry>{};
  return loadStateAtSnapshotForNumericTuples(ctx, stateNID, numeric);
}

// An empty tuple list asks for the whole state. A kept state answers by binary search per tuple;
// otherwise storage filters the blocks by tuple and the matching entries are merged in block
// order. The filtered state is not kept, since it would later pass for the whole snapshot.
Result<std::vector<types::StateEntry>> StateResolution::loadStateAtSnapshotForNumericTuples(
    Context ctx, types::StateSnapshotNID stateNID, const std::vector<types::StateKeyTuple>& stateKeyTuples) {
  if (SharedState kept = db->KeptSnapshotState(stateNID)) {
    if (stateKeyTuples.empty()) return *kept;
    std::vector<types::StateEntry> out;
    for (const auto& t : stateKeyTuples) {
      if (const types::StateEntry* e = lookupSorted(*kept, t)) out.push_back(*e);
    }
    // Tuples may be asked for in any order or twice, so this gives the same sorted, unique form as
    // the storage path below.
    SortByTupleKeepingLast(out);
    return out;
  }
  KV_ASSIGN_OR_RETURN(auto snapshots, db->StateBlockNIDs(ctx, {stateNID}));
  stateBlockNIDListMap snapshotMap(std::move(snapshots));
  const types::StateBlockNIDs* blocks = snapshotMap.lookup(stateNID);
  if (!blocks) Log().Panicf("Corrupt DB: Missing state snapshot numeric ID {}", static_cast<int64_t>(stateNID));
  KV_ASSIGN_OR_RETURN(auto lists,
                      db->StateEntriesForTuples(ctx, std::vector<types::StateBlockNID>(blocks->begin(), blocks->end()),
                                                stateKeyTuples));
  stateEntryListMap blockMap(std::move(lists));
  std::vector<types::StateEntry> full;
  for (types::StateBlockNID block : *blocks) {
    // A block without matching entries may have no record at all.
    if (const types::StateEntries* entries = blockMap.lookup(block)) {
      full.insert(full.end(), entries->begin(), entries->end());
    }
  }
  SortByTupleKeepingLast(full);
  return full;
}

// ---------------------------------------------------------------------------
// State after events

Result<types::StateSnapshotNID> StateResolution::CalculateAndStoreStateBeforeEvent(Context ctx,
                                                                                   const hollowmere::Event& event,
                                                                                   bool /*isRejected*/) {
  // The state before an event depends only on its previous events.
  KV_ASSIGN_OR_RETURN(auto prevStates, db->StateAtEventIDs(ctx, event.PrevEventIDs()));
  return CalculateAndStoreStateAfterEvents(ctx, prevStates);
}

// Picks a route by the number and kind of previous events and returns the snapshot NID. No events
// store an empty snapshot; one event that changes nothing reuses its own snapshot; one state event
// stores the old block list and a single new entry; the rest goes through the full calculation.
// Each return passes through metrics.stop, so the algorithm name has to be set before it.
Result<types::StateSnapshotNID> StateResolution::CalculateAndStoreStateAfterEvents(
    Context ctx, const std::vector<types::StateAtEvent>& prevStates) {
  calculateStateMetrics metrics;
  metrics.startTime = std::chrono::steady_clock::now();
  metrics.prevEventLength = prevStates.size();

  if (prevStates.empty()) {
    metrics.algorithm = "empty_state";
    auto nid = db->AddState(ctx, roomInfo.RoomNID, {}, {});
    if (!nid.ok()) return metrics.stop(Errorf("v.db.AddState: {}", nid.error()));
    return metrics.stop(*nid);
  }

  if (prevStates.size() == 1) {
    const types::StateAtEvent& prev = prevStates[0];
    if (!prev.IsStateEvent() || prev.IsRejected) {
      metrics.algorithm = "no_change";
      return metrics.stop(prev.BeforeStateSnapshotNID);
    }
    auto lists = db->StateBlockNIDs(ctx, {prev.BeforeStateSnapshotNID});
    if (!lists.ok()) {
      metrics.algorithm = "_load_state_blocks";
      return metrics.stop(Errorf("v.db.StateBlockNIDs: {}", lists.error()));
    }
    stateBlockNIDListMap snapshotMap(std::move(lists).value());
    const types::StateBlockNIDs* blocks = snapshotMap.lookup(prev.BeforeStateSnapshotNID);
    if (!blocks) {
      Log().Panicf("Corrupt DB: Missing state snapshot numeric ID {}",
                   static_cast<int64_t>(prev.BeforeStateSnapshotNID));
    }
    // Each delta leaves more blocks to load, so a list that has reached maxStateBlockNIDs falls
    // through. The full calculation then stores the state after this one event as a fresh list of
    // entries without reusing blocks.
    if (blocks->size() < maxStateBlockNIDs) {
      metrics.algorithm = "single_delta";
      auto nid = db->AddState(ctx, roomInfo.RoomNID, std::vector<types::StateBlockNID>(blocks->begin(), blocks->end()),
                              {prev.Entry()});
      if (!nid.ok()) return metrics.stop(Errorf("v.db.AddState: {}", nid.error()));
      // The new snapshot's state is the kept one with the event applied.
      if (SharedState before = db->KeptSnapshotState(prev.BeforeStateSnapshotNID)) {
        db->KeepSnapshotState(*nid, withEntry(*before, prev.Entry()));
      }
      return metrics.stop(*nid);
    }
  }

  // The argument is evaluated before the body of stop runs, so the algorithm and lengths that the
  // call writes into metrics are there to be recorded.
  return metrics.stop(calculateAndStoreStateAfterManyEvents(ctx, prevStates, metrics));
}

Result<types::StateSnapshotNID> StateResolution::calculateAndStoreStateAfterManyEvents(
    Context ctx, const std::vector<types::StateAtEvent>& prevStates, calculateStateMetrics& metrics) {
  calculatedState calc = calculateStateAfterManyEvents(ctx, roomInfo.RoomVersion, prevStates);
  metrics.algorithm = calc.algorithm;
  Error err;
  if (calc.err) {
    err = Errorf("v.calculateStateAfterManyEvents: {}", calc.err);
  } else {
    // Set on success only: a failed resolution is recorded with conflict and full lengths of 0.
    metrics.conflictLength = calc.conflictLength;
    metrics.fullStateLength = calc.state.size();
    auto nid = db->AddState(ctx, roomInfo.RoomNID, {}, calc.state);
    if (nid.ok()) {
      SortByTupleKeepingLast(calc.state);
      db->KeepSnapshotState(*nid, std::make_shared<const std::vector<types::StateEntry>>(std::move(calc.state)));
      return *nid;
    }
    err = nid.error();
  }
  return Errorf("v.calculateAndStoreStateAfterManyEvents: {}", err);
}

Result<std::vector<types::StateEntry>> StateResolution::LoadStateAfterEventsForStringTuples(
    Context ctx, const std::vector<types::StateAtEvent>& prevStates,
    const std::vector<hollowmere::StateKeyTuple>& stateKeyTuples) {
  KV_ASSIGN_OR_RETURN(auto numeric, stringTuplesToNumericTuples(ctx, stateKeyTuples));
  if (prevStates.size() == 1 && !stateKeyTuples.empty() && numeric.empty()) {
    // Nothing asked for is known, so nothing of the state can match (the
    // event's own tuple, stored, would be known).
    return std::vector<types::StateEntry>{};
  }
  return loadStateAfterEventsForNumericTuples(ctx, prevStates, numeric);
}

Result<std::vector<types::StateEntry>> StateResolution::loadStateAfterEventsForNumericTuples(
    Context ctx, const std::vector<types::StateAtEvent>& prevStates,
    const std::vector<types::StateKeyTuple>& stateKeyTuples) {
  if (prevStates.size() == 1) {
    const types::StateAtEvent& prev = prevStates[0];
    KV_ASSIGN_OR_RETURN(auto state,
                        loadStateAtSnapshotForNumericTuples(ctx, prev.BeforeStateSnapshotNID, stateKeyTuples));
    ApplyOwnEntry(state, prev, stateKeyTuples);
    return state;
  }

  calculatedState calc = calculateStateAfterManyEvents(ctx, roomInfo.RoomVersion, prevStates);
  if (calc.err) return calc.err;
  SortByEntry(calc.state);
  stateEntryMap fullState(std::move(calc.state));
  std::vector<types::StateEntry> result;
  for (const auto& t : stateKeyTuples) {
    if (auto nid = fullState.lookup(t)) result.push_back(MakeEntry(t, *nid));
  }
  SortByEntry(result);
  return result;
}

// ---------------------------------------------------------------------------
// Conflict resolution

StateResolution::calculatedState StateResolution::calculateStateAfterManyEvents(
    Context ctx, const hollowmere::RoomVersion& roomVersion, const std::vector<types::StateAtEvent>& prevStates) {
  calculatedState out;
  auto combined = LoadCombinedStateAfterEvents(ctx, prevStates);
  if (!combined.ok()) {
    out.err = Errorf("v.LoadCombinedStateAfterEvents: {}", combined.error());
    out.algorithm = "_load_combined_state";
    return out;
  }
  std::vector<types::StateEntry> state = std::move(combined).value();
  // What several events' states share counts once.
  SortByEntryUnique(state);

  // With exact repeats gone, a tuple that still occurs twice has different events in different
  // states. If two events' states are (1,1)->5, (2,1)->6 and (1,1)->5, (2,1)->9, then (1,1) is
  // agreed while (2,1)->6 and (2,1)->9 conflict, which makes conflictLength 2: it counts entries,
  // not tuples.
  std::vector<types::StateEntry> conflicted = findDuplicateStateKeys(state);
  if (conflicted.empty()) {
    out.state = std::move(state);
    out.algorithm = "full_state_no_conflicts";
    return out;
  }
  out.conflictLength = conflicted.size();

  stateEntryMap conflictedMap(conflicted);
  std::vector<types::StateEntry> notConflicted;
  for (const auto& e : state) {
    if (!conflictedMap.lookup(e.Tuple())) notConflicted.push_back(e);
  }

  auto resolved = resolveConflicts(ctx, roomVersion, std::move(notConflicted), conflicted);
  if (!resolved.ok()) {
    out.err = Errorf("v.resolveConflits: {}", resolved.error());
    out.algorithm = "_resolve_conflicts";
    return out;
  }
  out.state = std::move(resolved).value();
  // The version 2 path can add an entry that is already in the list; this leaves one of each.
  SortByEntryUnique(out.state);
  out.algorithm = "full_state_with_conflicts";
  return out;
}

Result<std::vector<types::StateEntry>> StateResolution::resolveConflicts(
    Context ctx, const hollowmere::RoomVersion& version, std::vector<types::StateEntry> notConflicted,
    const std::vector<types::StateEntry>& conflicted) {
  KV_ASSIGN_OR_RETURN(auto algorithm, version.StateResAlgorithm());
  switch (algorithm) {
    case hollowmere::StateResAlgorithmVersion::V1:
      return resolveConflictsV1(ctx, std::move(notConflicted), conflicted);
    case hollowmere::StateResAlgorithmVersion::V2:
      return resolveConflictsV2(ctx, std::move(notConflicted), conflicted);
  }
  return NewError(fmt::format("unsupported state resolution algorithm {}", static_cast<int>(algorithm)));
}

// Loads the events of the entries and a map from event ID back to entry, which the resolvers need
// since the library works on events. Events that this resolver has loaded before come from its own
// cache and stand first in the list, so the order of the result can differ from that of entries.
Result<StateResolution::loadedStateEvents> StateResolution::loadStateEvents(
    Context ctx, const std::vector<types::StateEntry>& entries) {
  loadedStateEvents out;
  std::vector<types::EventNID> missing;
  std::vector<types::StateEntry> missingEntries;
  for (const auto& e : entries) {
    auto cached = events.find(e.EventNID);
    if (cached != events.end()) {
      out.events.push_back(cached->second);
      // Also for cached events, so that a resolver reused within one
      // operation can map every event it was handed back to its entry.
      out.eventIDMap.emplace(cached->second.EventID(), e);
    } else {
      missing.push_back(e.EventNID);
      missingEntries.push_back(e);
    }
  }
  if (missing.empty()) return out;
  KV_ASSIGN_OR_RETURN(auto loaded, db->Events(ctx, missing));
  EventMap loadedMap(std::move(loaded));
  for (const auto& e : missingEntries) {
    const types::Event* ev = loadedMap.Lookup(e.EventNID);
    if (!ev) Log().Panicf("Corrupt DB: Missing event numeric ID {}", static_cast<int64_t>(e.EventNID));
    out.events.push_back(*ev);
    out.eventIDMap.emplace(ev->EventID(), e);
    events.emplace(e.EventNID, *ev);
  }
  return out;
}

// Replaces the conflicted entries by the winners. The library sees only the conflicted events and
// the auth events found in the agreed state; what it returns is mapped back to entries and added
// to notConflicted. A returned event that was not among the conflicted ones panics, because no
// entry is known for it.
Result<std::vector<types::StateEntry>> StateResolution::resolveConflictsV1(
    Context ctx, std::vector<types::StateEntry> notConflicted, const std::vector<types::StateEntry>& conflicted) {
  KV_ASSIGN_OR_RETURN(auto conflictedEvents, loadStateEvents(ctx, conflicted));

  // The auth events all conflicted events need, from the unconflicted state
  // only.
  hollowmere::StateNeeded needed = hollowmere::StateNeededForAuth(conflictedEvents.events);
  KV_ASSIGN_OR_RETURN(auto stateKeyNIDs, db->EventStateKeyNIDs(ctx, NeededStateKeys(needed)));
  stateEntryMap notConflictedMap(notConflicted);
  auto authEntries = EntriesForTuples(notConflictedMap, stateKeyTuplesNeeded(stateKeyNIDs, needed));
  KV_ASSIGN_OR_RETURN(auto authEvents, loadStateEvents(ctx, authEntries));

  std::vector<hollowmere::Event> resolved =
      hollowmere::ResolveStateConflicts(conflictedEvents.events, authEvents.events);
  for (const auto& ev : resolved) {
    auto it = conflictedEvents.eventIDMap.find(ev.EventID());
    if (it == conflictedEvents.eventIDMap.end()) {
      Log().Panicf("Missing state entry for event ID {}", GoQuote(ev.EventID()));
    }
    notConflicted.push_back(it->second);
  }
  SortByEntry(notConflicted);
  return notConflicted;
}

// Collects the auth events of every conflicted event and, among them, those that are not shared by
// all. They are looked up in the agreed state, so a needed tuple that is itself in conflict
// contributes nothing. An event needed several times is in authEvents as often.
Result<StateResolution::v2AuthEvents> StateResolution::authEventsForV2(
    Context ctx, const std::vector<hollowmere::Event>& conflictedEvents,
    const std::vector<types::StateEntry>& notConflicted) {
  v2AuthEvents out;
  stateEntryMap notConflictedMap(notConflicted);
  for (const auto& ev : conflictedEvents) {
    hollowmere::StateNeeded needed = hollowmere::StateNeededForAuth({ev});
    KV_ASSIGN_OR_RETURN(auto stateKeyNIDs, db->EventStateKeyNIDs(ctx, NeededStateKeys(needed)));
    auto authEntries = EntriesForTuples(notConflictedMap, stateKeyTuplesNeeded(stateKeyNIDs, needed));
    KV_ASSIGN_OR_RETURN(auto authEvents, loadStateEvents(ctx, authEntries));
    out.authEvents.insert(out.authEvents.end(), authEvents.events.begin(), authEvents.events.end());
    out.authSets[ev.EventID()] = std::move(authEvents.events);
  }
  auto isInAuthList = [](const std::vector<hollowmere::Event>& set, const hollowmere::Event& ev) {
    return std::any_of(set.begin(), set.end(), [&](const hollowmere::Event& a) { return a.EventID() == ev.EventID(); });
  };
  // An event is in the difference if at least one set lacks it. If X needs C and P, and Y needs C
  // and J, authEvents is C P C J; C is in both sets, so authDifference is P J.
  for (const auto& ev : out.authEvents) {
    bool inEverySet = std::all_of(out.authSets.begin(), out.authSets.end(),
                                  [&](const auto& kv) { return isInAuthList(kv.second, ev); });
    if (!inEverySet) out.authDifference.push_back(ev);
  }
  return out;
}

Result<std::vector<types::StateEntry>> StateResolution::resolveConflictsV2(
    Context ctx, std::vector<types::StateEntry> notConflicted, const std::vector<types::StateEntry>& conflicted) {
  KV_ASSIGN_OR_RETURN(auto conflictedEvents, loadStateEvents(ctx, conflicted));
  KV_ASSIGN_OR_RETURN(auto notConflictedEvents, loadStateEvents(ctx, notConflicted));
  std::map<std::string, types::StateEntry> eventIDMap = conflictedEvents.eventIDMap;
  // Agreed events are handed to the library too, so one that it returns has to be found again as
  // well.
  eventIDMap.insert(notConflictedEvents.eventIDMap.begin(), notConflictedEvents.eventIDMap.end());

  KV_ASSIGN_OR_RETURN(auto auth, authEventsForV2(ctx, conflictedEvents.events, notConflicted));
  std::vector<hollowmere::Event> resolved = hollowmere::ResolveStateConflictsV2(
      conflictedEvents.events, notConflictedEvents.events, auth.authEvents, auth.authDifference);
  for (const auto& ev : resolved) {
    auto it = eventIDMap.find(ev.EventID());
    if (it == eventIDMap.end()) Log().Panicf("Missing state entry for event ID {}", GoQuote(ev.EventID()));
    notConflicted.push_back(it->second);
  }
  // Sorting keeps repeats, so an agreed event that the library returns again stays twice until the
  // caller removes it.
  SortByEntry(notConflicted);
  return notConflicted;
}

}  // namespace korvalin::roomserver::state
