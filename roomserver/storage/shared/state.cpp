// State: snapshots, blocks and their entries, and reads of a room's current state.

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <set>
#include <string_view>
#include <utility>

#include "hollowmere/content.h"
#include "internal/json/json.h"
#include "internal/log.h"
#include "internal/task.h"
#include "roomserver/storage/shared/internal.h"

namespace korvalin::roomserver::storage::shared {

// ---------------------------------------------------------------------------
// State

Result<types::StateSnapshotNID> Database::AddState(Context ctx, types::RoomNID roomNID,
                                                   const std::vector<types::StateBlockNID>& stateBlockNIDsIn,
                                                   const std::vector<types::StateEntry>& stateIn) {
  // Local copies, since the entries get filtered below and the NID of a newly inserted block is
  // appended before the snapshot is written.
  types::StateBlockNIDs blocks(stateBlockNIDsIn.begin(), stateBlockNIDsIn.end());
  types::StateEntries state(stateIn.begin(), stateIn.end());
  // Drops entries whose event already sits in one of the given blocks, so the new block holds only
  // additions. With event 5 in a block and events 5 and 9 passed in, only 9 is written. With
  // either side empty there is nothing to compare and the read is skipped.
  if (!blocks.empty() && !state.empty()) {
    // The blocks' entries as kept (a big room's whole state is one of
    // them): only whether each new event is among them matters.
    auto lists = StateEntries(ctx, std::vector<types::StateBlockNID>(blocks.begin(), blocks.end()));
    if (!lists.ok()) return Errorf("d.StateBlockTable.BulkSelectStateBlockEntries: {}", lists.error());
    // Starts as the NIDs of all incoming events and loses those found in a block; what remains
    // decides which entries are kept.
    std::set<types::EventNID> fresh;
    for (const auto& e : state) fresh.insert(e.EventNID);
    for (const auto& l : *lists) {
      for (const auto& e : l.StateEntries) fresh.erase(e.EventNID);
    }
    types::StateEntries kept;
    for (const auto& e : state) {
      if (fresh.contains(e.EventNID)) kept.push_back(e);
    }
    state = std::move(kept);
  }
  types::StateSnapshotNID out{0};
  // Carries the inserted block out of the write callback, so that it is handed to keepBlock only
  // once the write has succeeded.
  std::optional<std::pair<types::StateBlockNID, types::StateEntries>> written;
  Error err = write(nullptr, [&](Txn* txn) -> Error {
    written.reset();
    // When every entry was filtered out, or none was given, no block is inserted and the snapshot
    // refers to the given blocks alone.
    if (!state.empty()) {
      auto block = StateBlockTable->BulkInsertStateData(ctx, txn, state);
      if (!block.ok()) return Errorf("d.StateBlockTable.BulkInsertStateData: {}", block.error());
      blocks.push_back(*block);
      // As the table holds it: each event once.
      types::StateEntries sorted = state;
      sorted.Sort();
      // std::unique removes only neighbouring duplicates, so the sort has to come first.
      sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
      written.emplace(*block, std::move(sorted));
    }
    auto snap = StateSnapshotTable->InsertState(ctx, txn, roomNID, blocks);
    if (!snap.ok()) return Errorf("d.StateSnapshotTable.InsertState: {}", snap.error());
    out = *snap;
    return {};
  });
  if (err) return Errorf("d.Writer.Do: {}", err);
  // Reached only after write returned no error: a failed insert must not leave a block behind for
  // StateEntries to serve.
  if (written) keepBlock(written->first, written->second);
  return out;
}

Error Database::SetState(Context ctx, types::EventNID eventNID, types::StateSnapshotNID stateNID) {
  return write(nullptr, [&](Txn* txn) -> Error { return EventsTable->UpdateEventState(ctx, txn, eventNID, stateNID); });
}

Result<std::vector<types::StateBlockNIDList>> Database::StateBlockNIDs(
    Context ctx, const std::vector<types::StateSnapshotNID>& stateNIDs) {
  // Served whole from the cache or read whole, so that the answer (in
  // ascending snapshot order; a repeated or missing snapshot fails) is the
  // table's.
  std::vector<types::StateBlockNIDList> out;
  out.reserve(stateNIDs.size());
  for (types::StateSnapshotNID nid : stateNIDs) {
    auto blocks = snapshotCache_.Get(nid);
    // One miss ends the lookup. That leaves out shorter than the request, which sends the whole
    // request to the table instead of merging cached and read rows.
    if (!blocks) break;
    out.push_back(types::StateBlockNIDList{nid, std::move(*blocks)});
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.StateSnapshotNID < b.StateSnapshotNID; });
  bool whole = out.size() == stateNIDs.size();
  // After the sort a repeated snapshot shows up as equal neighbours. For {7, 7} both lookups may
  // hit and the sizes agree, but whole turns false and the table answers. An empty request stays
  // whole and returns an empty list without a read.
  for (size_t i = 1; whole && i < out.size(); ++i) whole = out[i - 1].StateSnapshotNID != out[i].StateSnapshotNID;
  if (whole) return out;
  // Replaces whatever the cache had supplied so far, so no partial hits survive into the answer.
  KV_ASSIGN_OR_RETURN(out, StateSnapshotTable->BulkSelectStateBlockNIDs(ctx, stateNIDs));
  if (readsCommitted()) {
    for (const auto& l : out) snapshotCache_.Put(l.StateSnapshotNID, l.StateBlockNIDs, l.StateBlockNIDs.size());
  }
  return out;
}

namespace {
// Works in two steps: the block table gives each block's list of event NIDs, then the events table
// turns each list into full entries, with one query per block. It neither consults nor fills the
// block cache; StateEntries does that around it. Empty tuples are how StateEntries asks for whole
// blocks.
Result<std::vector<types::StateEntryList>> ReadBlocks(Context ctx, Database& d,
                                                      const std::vector<types::StateBlockNID>& blockNIDs,
                                                      const std::vector<types::StateKeyTuple>& tuples) {
  auto lists =
      d.StateBlockTable->BulkSelectStateBlockEntries(ctx, types::StateBlockNIDs(blockNIDs.begin(), blockNIDs.end()));
  if (!lists.ok()) return Errorf("d.StateBlockTable.BulkSelectStateBlockEntries: {}", lists.error());
  std::vector<types::StateEntryList> out;
  out.reserve(lists->size());
  for (size_t i = 0; i < lists->size(); ++i) {
    // A fresh copy for each block, so whatever the call does with its filter, the next block
    // starts from the caller's tuples again.
    std::vector<types::StateKeyTuple> filter = tuples;
    auto entries = d.EventsTable->BulkSelectStateEventByNID(ctx, (*lists)[i], filter);
    if (!entries.ok()) return Errorf("d.EventsTable.BulkSelectStateEventByNID: {}", entries.error());
    types::StateEntryList l;
    // The label is taken by position, not from the row. It names the right block only if blockNIDs
    // is ascending and every block came back.
    l.StateBlockNID = blockNIDs[i];
    l.StateEntries.assign(entries->begin(), entries->end());
    out.push_back(std::move(l));
  }
  return out;
}
}  // namespace

Result<std::vector<types::StateEntryList>> Database::StateEntries(
    Context ctx, const std::vector<types::StateBlockNID>& stateBlockNIDs) {
  // As ReadBlocks gives it: the blocks' entries in ascending block order,
  // the i-th labelled with the i-th NID asked for. Blocks never change once
  // written, so the cached ones are served and only the others read (a
  // room's snapshots share all their blocks but the newest); a repeated
  // block, or one the table does not hold, gets the table's own answer.
  std::vector<types::StateBlockNID> sorted = stateBlockNIDs;
  std::sort(sorted.begin(), sorted.end());
  // Sorting has put repeats side by side, so one pass finds them.
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    return ReadBlocks(ctx, *this, stateBlockNIDs, {});
  }
  std::vector<std::optional<types::StateEntries>> entries(sorted.size());
  std::vector<types::StateBlockNID> missing;
  const writeGroup* g = currentGroup();
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (g) {
      // Blocks held by the current write group are looked up ahead of blockCache_, and a hit there
      // is not counted as missing.
      if (auto it = g->blocks.find(sorted[i]); it != g->blocks.end()) {
        entries[i] = it->second;
        continue;
      }
    }
    entries[i] = blockCache_.Get(sorted[i]);
    // Since sorted is walked in order, missing is ascending too, which ReadBlocks needs for its
    // labels and the merge below needs for matching by position.
    if (!entries[i]) missing.push_back(sorted[i]);
  }
  if (!missing.empty()) {
    KV_ASSIGN_OR_RETURN(auto read, ReadBlocks(ctx, *this, missing, {}));
    // With fewer lists than blocks asked for, positions no longer tell which list belongs to which
    // block, so the original request is read again in full.
    if (read.size() != missing.size()) return ReadBlocks(ctx, *this, stateBlockNIDs, {});
    // i walks all the slots while r advances only at gaps. With blocks 3, 5 and 8 and only 5
    // cached, read[0] fills slot 0 and read[1] fills slot 2.
    for (size_t i = 0, r = 0; i < sorted.size(); ++i) {
      if (entries[i]) continue;
      // Must come before the move on the next line, which empties the list.
      keepBlock(sorted[i], read[r].StateEntries);
      entries[i] = std::move(read[r++].StateEntries);
    }
  }
  std::vector<types::StateEntryList> out;
  out.reserve(sorted.size());
  for (size_t i = 0; i < sorted.size(); ++i) {
    // Every slot is filled by now, from the group, the cache or the read, so the dereference is
    // valid.
    out.push_back(types::StateEntryList{stateBlockNIDs[i], std::move(*entries[i])});
  }
  return out;
}

Result<std::vector<types::StateEntryList>> Database::StateEntriesForTuples(
    Context ctx, const std::vector<types::StateBlockNID>& stateBlockNIDs,
    const std::vector<types::StateKeyTuple>& stateKeyTuples) {
  // Goes straight to ReadBlocks, because its lists are filtered and must not be stored as whole
  // blocks.
  KV_ASSIGN_OR_RETURN(auto lists, ReadBlocks(ctx, *this, stateBlockNIDs, stateKeyTuples));
  if (stateKeyTuples.empty()) return lists;
  // The table filters types and state keys separately; keep only the pairs
  // that were asked for.
  for (auto& l : lists) {
    auto& entries = l.StateEntries;
    // Asked for (type 1, key 2) and (type 3, key 4), the table may also return (1, 4), which is
    // removed here. A block left with no match stays in the result with an empty list.
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const types::StateEntry& e) {
                                   return std::find(stateKeyTuples.begin(), stateKeyTuples.end(), e.Tuple()) ==
                                          stateKeyTuples.end();
                                 }),
                  entries.end());
  }
  return lists;
}

Result<std::vector<types::StateEntry>> Database::StateEntriesForEventIDs(Context ctx,
                                                                         const std::vector<std::string>& eventIDs) {
  std::vector<types::StateEntry> out;
  out.reserve(eventIDs.size());
  // Holds views into eventIDs, which outlives it, so no strings are copied.
  std::set<std::string_view> seen;
  for (const auto& id : eventIDs) {
    // A name given twice is for the table to answer (it fails).
    auto e = seen.insert(id).second ? entryCache_.Get(id) : std::nullopt;
    // As in StateBlockNIDs, a single miss leaves out short and the table answers for all the IDs.
    if (!e) break;
    out.push_back(*e);
  }
  if (out.size() == eventIDs.size()) {
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.LessThan(b); });
    return out;
  }
  // Taken before the read, so the decision to cache reflects the state in which the rows were
  // requested.
  const bool committed = readsCommitted();
  KV_ASSIGN_OR_RETURN(out, EventsTable->BulkSelectStateEventByID(ctx, eventIDs));
  if (committed) {
    // The rows name no IDs: the NIDs of the IDs tell them apart.
    if (auto nids = EventsTable->BulkSelectEventNID(ctx, eventIDs); nids.ok()) {
      std::map<types::EventNID, const types::StateEntry*> byNID;
      // The pointers lead into out, so out must not grow or be reordered until the loop below is
      // done.
      for (const auto& e : out) byNID[e.EventNID] = &e;
      for (const auto& [id, nid] : *nids) {
        if (auto it = byNID.find(nid); it != byNID.end()) entryCache_.Put(id, *it->second, 1);
      }
    }
  }
  return out;
}

Result<std::vector<types::StateAtEvent>> Database::StateAtEventIDs(Context ctx,
                                                                   const std::vector<std::string>& eventIDs) {
  return EventsTable->BulkSelectStateAtEventByID(ctx, eventIDs);
}

Result<types::StateSnapshotNID> Database::SnapshotNIDFromEventID(Context ctx, const std::string& eventID) {
  KV_ASSIGN_OR_RETURN(auto ev, EventsTable->SelectEvent(ctx, nullptr, eventID));
  return ev.StateSnapshotNID;
}

Result<std::vector<types::StateEntry>> Database::loadStateAtSnapshot(Context ctx, types::StateSnapshotNID stateNID) {
  // A snapshot resolved earlier is returned directly, skipping the block reads and the merge.
  if (auto kept = KeptSnapshotState(stateNID)) return *kept;
  KV_ASSIGN_OR_RETURN(auto snapshots, StateSnapshotTable->BulkSelectStateBlockNIDs(ctx, {stateNID}));
  // A reference into snapshots, which has to stay alive and unchanged while the blocks are walked.
  // Taking element 0 relies on the table failing for a missing snapshot instead of returning no
  // rows.
  const auto& blocks = snapshots.at(0).StateBlockNIDs;
  KV_ASSIGN_OR_RETURN(auto lists, StateEntries(ctx, blocks));
  std::vector<types::StateEntry> all;
  for (types::StateBlockNID block : blocks) {
    // The binary search needs lists in ascending order of label.
    auto it =
        std::lower_bound(lists.begin(), lists.end(), block,
                         [](const types::StateEntryList& l, types::StateBlockNID b) { return l.StateBlockNID < b; });
    if (it == lists.end() || it->StateBlockNID != block) {
      // Control must not continue past this point, as the insert below dereferences the iterator.
      Log().Panicf("Corrupt DB: Missing state block numeric ID {}", static_cast<int64_t>(block));
    }
    all.insert(all.end(), it->StateEntries.begin(), it->StateEntries.end());
  }
  // The sort has to be stable: it compares tuples only, and entries with equal tuples must keep
  // their block order. If block 4 sets a tuple to event 10 and block 9 sets it to event 31, the
  // run reads 10, 31 and event 31 stays.
  std::stable_sort(all.begin(), all.end(), [](const types::StateEntry& a, const types::StateEntry& b) {
    return a.Tuple().LessThan(b.Tuple());
  });
  // Of each run with one tuple the last entry stays: later blocks win.
  std::vector<types::StateEntry> out;
  for (const auto& e : all) {
    if (!out.empty() && out.back().Tuple() == e.Tuple()) {
      out.back() = e;
    } else {
      out.push_back(e);
    }
  }
  // Stores a separate immutable copy, so callers may change the vector they receive without
  // affecting later reads.
  KeepSnapshotState(stateNID, std::make_shared<const std::vector<types::StateEntry>>(out));
  return out;
}

Result<hollowmere::HeaderedEvent> Database::GetStateEvent(Context ctx, const std::string& roomID,
                                                          const std::string& eventType, const std::string& stateKey) {
  KV_ASSIGN_OR_RETURN(auto info, RoomInfo(ctx, roomID));
  KV_ASSIGN_OR_RETURN(auto typeNID, EventTypesTable->SelectEventTypeNID(ctx, nullptr, eventType));
  KV_ASSIGN_OR_RETURN(auto keyNID, EventStateKeysTable->SelectEventStateKeyNID(ctx, nullptr, stateKey));
  // A room known only as a stub has no current state yet.
  if (info.StateSnapshotNID == types::StateSnapshotNID{0}) return ErrNoRows;
  KV_ASSIGN_OR_RETURN(auto entries, loadStateAtSnapshot(ctx, info.StateSnapshotNID));
  for (const auto& e : entries) {
    // loadStateAtSnapshot leaves one entry per tuple, so the first match is the only one.
    if (e.EventTypeNID != typeNID || e.EventStateKeyNID != keyNID) continue;
    std::string id;
    // A failed or empty ID lookup is not fatal: id stays empty and the event is still built from
    // its JSON.
    if (auto ids = EventsTable->BulkSelectEventID(ctx, {e.EventNID}); ids.ok() && ids->contains(e.EventNID)) {
      id = ids->at(e.EventNID);
    }
    KV_ASSIGN_OR_RETURN(auto jsons, EventJSONTable->BulkSelectEventJSON(ctx, {e.EventNID}));
    if (jsons.empty()) return Errorf("GetStateEvent: no json for event nid {}", static_cast<int64_t>(e.EventNID));
    KV_ASSIGN_OR_RETURN(hollowmere::Event ev, hollowmere::NewEventFromTrustedJSONWithEventID(id, jsons[0].EventJSON,
                                                                                             false, info.RoomVersion));
    return hollowmere::HeaderedEvent(std::move(ev), info.RoomVersion);
  }
  // The room's state has no entry for this tuple; callers get the same error as for a stub room.
  return ErrNoRows;
}

Result<std::vector<api::StrippedEvent>> Database::GetBulkStateContent(
    Context ctx, const std::vector<std::string>& roomIDs, const std::vector<hollowmere::StateKeyTuple>& tuples,
    bool allowWildcards) {
  std::vector<std::string> eventTypes;
  for (const auto& t : tuples) eventTypes.push_back(t.EventType);
  auto typeNIDs = EventTypesTable->BulkSelectEventTypeNID(ctx, eventTypes);
  if (!typeNIDs.ok()) return Errorf("GetBulkStateContent: failed to map event type nids: {}", typeNIDs.error());
  std::set<types::EventTypeNID> wantedTypes;
  // Types the table does not know are absent from the map, so they match nothing and raise no
  // error.
  for (const auto& [t, nid] : *typeNIDs) wantedTypes.insert(nid);
  std::set<types::EventTypeNID> wildcard;
  std::vector<std::string> stateKeys;
  for (const auto& t : tuples) {
    // Without allowWildcards a "*" is looked up as a literal state key.
    if (allowWildcards && t.StateKey == "*") {
      if (auto it = typeNIDs->find(t.EventType); it != typeNIDs->end()) wildcard.insert(it->second);
    } else {
      stateKeys.push_back(t.StateKey);
    }
  }
  auto keyNIDs = EventStateKeysTable->BulkSelectEventStateKeyNID(ctx, stateKeys);
  if (!keyNIDs.ok()) return Errorf("GetBulkStateContent: failed to map state key nids: {}", keyNIDs.error());
  std::set<types::EventStateKeyNID> wantedKeys;
  for (const auto& [k, nid] : *keyNIDs) wantedKeys.insert(nid);

  std::vector<types::EventNID> kept;
  std::map<types::EventNID, hollowmere::RoomVersion> versions;
  for (const auto& roomID : roomIDs) {
    auto info = RoomInfo(ctx, roomID);
    // Unknown rooms are skipped, as are stubs below, while any other error fails the whole call.
    if (!info.ok() && Is(info.error(), ErrNoRows)) continue;
    if (!info.ok())
      return Errorf("GetBulkStateContent: failed to load room info for room {} : {}", roomID, info.error());
    if (info->IsStub) continue;
    auto entries = loadStateAtSnapshot(ctx, info->StateSnapshotNID);
    if (!entries.ok())
      return Errorf("GetBulkStateContent: failed to load state for room {} : {}", roomID, entries.error());
    for (const auto& e : *entries) {
      if (!wantedTypes.contains(e.EventTypeNID)) continue;
      // An entry of a wanted type passes if that type was asked for with a wildcard or its state
      // key is among the wanted keys.
      if (!wildcard.contains(e.EventTypeNID) && !wantedKeys.contains(e.EventStateKeyNID)) continue;
      kept.push_back(e.EventNID);
      // The JSON rows identify events by NID only, so the room version needed to parse each one is
      // remembered here.
      versions[e.EventNID] = info->RoomVersion;
    }
  }
  std::map<types::EventNID, std::string> ids;
  if (auto r = EventsTable->BulkSelectEventID(ctx, kept); r.ok()) ids = std::move(*r);
  auto jsons = EventJSONTable->BulkSelectEventJSON(ctx, kept);
  if (!jsons.ok()) return Errorf("GetBulkStateContent: failed to load event JSON for event nids: {}", jsons.error());
  std::vector<api::StrippedEvent> out;
  // Results follow the order of the JSON rows, not of roomIDs; each carries its own RoomID so
  // callers can group them.
  for (const auto& pair : *jsons) {
    std::string id = ids.contains(pair.EventNID) ? ids[pair.EventNID] : std::string();
    auto ev = hollowmere::NewEventFromTrustedJSONWithEventID(id, pair.EventJSON, false, versions[pair.EventNID]);
    // One event that cannot be built fails the whole call, and the results gathered so far are
    // dropped.
    if (!ev.ok()) {
      return Errorf("GetBulkStateContent: failed to load event JSON for event NID {} : {}",
                    static_cast<int64_t>(pair.EventNID), ev.error());
    }
    api::StrippedEvent s;
    s.RoomID = ev->RoomID();
    s.EventType = ev->Type();
    s.StateKey = ev->StateKey().value_or("");
    s.ContentValue = ExtractContentValue(hollowmere::HeaderedEvent(*ev, versions[pair.EventNID]));
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<std::string>> Database::GetKnownRooms(Context ctx) { return RoomsTable->SelectRoomIDs(ctx); }

}  // namespace korvalin::roomserver::storage::shared

namespace korvalin::roomserver::storage {

std::string ExtractContentValue(const hollowmere::HeaderedEvent& ev) {
  // Maps an event type to the one content field that represents it. A type not listed here gives
  // an empty ContentValue in GetBulkStateContent.
  static const std::map<std::string, std::string> kKeys = {
      {"m.room.create", "creator"},
      {"m.room.canonical_alias", "alias"},
      {"m.room.history_visibility", "history_visibility"},
      {"m.room.join_rules", "join_rule"},
      {"m.room.member", "membership"},
      {"m.room.name", "name"},
      {"m.room.avatar", "url"},
      {"m.room.topic", "topic"},
      {"m.room.guest_access", "guest_access"},
  };
  const hollowmere::Event& e = ev.EventRef();
  if (!e) return "";
  auto key = kKeys.find(e.Type());
  if (key == kKeys.end()) return "";
  const auto* v = e.ContentObject().if_contains(key->second);
  // A field that is absent or not a string gives the same empty result as an unlisted type, so
  // callers cannot tell these cases apart.
  if (!v || !v->is_string()) return "";
  return std::string(v->as_string());
}

}  // namespace korvalin::roomserver::storage
