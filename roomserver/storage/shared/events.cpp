// Numeric IDs, loading events, storing them and their redactions.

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
// Numeric IDs and event loading

Result<std::map<std::string, types::EventTypeNID>> Database::EventTypeNIDs(Context ctx,
                                                                           const std::vector<std::string>& eventTypes) {
  // Cached types are answered at once and the rest go out in one query. A type with no number yet
  // is left out of the result; none is assigned here.
  std::map<std::string, types::EventTypeNID> out;
  std::vector<std::string> remaining;
  for (const auto& t : eventTypes) {
    if (auto nid = Cache->GetRoomServerEventTypeNID(t)) {
      out[t] = *nid;
    } else {
      remaining.push_back(t);
    }
  }
  if (!remaining.empty()) {
    KV_ASSIGN_OR_RETURN(auto found, EventTypesTable->BulkSelectEventTypeNID(ctx, remaining));
    for (const auto& [t, nid] : found) {
      out[t] = nid;
      keepTypeNID(t, nid);
    }
  }
  return out;
}

// Works as EventTypeNIDs does: cache first, then one read, and keys without a number stay absent.
// AssignStateKeyNIDs relies on the read to fill the cache.
Result<std::map<std::string, types::EventStateKeyNID>> Database::EventStateKeyNIDs(
    Context ctx, const std::vector<std::string>& stateKeys) {
  std::map<std::string, types::EventStateKeyNID> out;
  std::vector<std::string> remaining;
  for (const auto& k : stateKeys) {
    if (auto nid = Cache->GetRoomServerStateKeyNID(k)) {
      out[k] = *nid;
    } else {
      remaining.push_back(k);
    }
  }
  if (!remaining.empty()) {
    KV_ASSIGN_OR_RETURN(auto found, EventStateKeysTable->BulkSelectEventStateKeyNID(ctx, remaining));
    for (const auto& [k, nid] : found) {
      out[k] = nid;
      keepStateKeyNID(k, nid);
    }
  }
  return out;
}

// Gives numbers to the keys that lack one, in one insert followed by one read, instead of the up
// to three statements per key that assignStateKeyNID needs.
Error Database::AssignStateKeyNIDs(Context ctx, const std::vector<std::string>& stateKeys) {
  std::vector<std::string> missing;
  // The views point into stateKeys, which outlives the set. They keep a repeated key out of the
  // insert: "@a", "@b", "@a" gives at most two entries.
  std::set<std::string_view> seen;
  for (const auto& k : stateKeys) {
    if (seen.insert(k).second && !Cache->GetRoomServerStateKeyNID(k)) missing.push_back(k);
  }
  if (missing.empty()) return {};
  KV_TRY(write(nullptr,
               [&](Txn* txn) -> Error { return EventStateKeysTable->BulkInsertEventStateKeyNID(ctx, txn, missing); }));
  // Cached as assignStateKeyNID caches what it assigns.
  return EventStateKeyNIDs(ctx, missing).error();
}

Result<std::map<types::EventStateKeyNID, std::string>> Database::EventStateKeys(
    Context ctx, const std::vector<types::EventStateKeyNID>& nids) {
  return stateKeysOf(ctx, nids);
}

// Looks in stateKeyCache_ first and reads the rest together. NIDs that are not stored are missing
// from the map.
Result<std::map<types::EventStateKeyNID, std::string>> Database::stateKeysOf(
    Context ctx, const std::vector<types::EventStateKeyNID>& nids) {
  std::map<types::EventStateKeyNID, std::string> out;
  std::vector<types::EventStateKeyNID> missing;
  for (types::EventStateKeyNID nid : nids) {
    if (out.contains(nid)) continue;
    if (auto key = stateKeyCache_.Get(nid)) {
      out.emplace(nid, std::move(*key));
    } else {
      missing.push_back(nid);
    }
  }
  if (missing.empty()) return out;
  // When this is false the keys are still returned but not cached, since the cache outlives the
  // call and a row not yet committed might be rolled back.
  const bool committed = readsCommitted();
  KV_ASSIGN_OR_RETURN(auto read, EventStateKeysTable->BulkSelectEventStateKey(ctx, missing));
  for (auto& [nid, key] : read) {
    if (committed) stateKeyCache_.Put(nid, key, 1);
    out.emplace(nid, std::move(key));
  }
  return out;
}

Result<std::map<std::string, types::EventNID>> Database::EventNIDs(Context ctx,
                                                                   const std::vector<std::string>& eventIDs) {
  return EventsTable->BulkSelectEventNID(ctx, eventIDs);
}

Result<std::map<types::EventNID, std::string>> Database::EventIDs(Context ctx,
                                                                  const std::vector<types::EventNID>& eventNIDs) {
  return EventsTable->BulkSelectEventID(ctx, eventNIDs);
}

// Looks for an event in the open group's own events, then in eventCache_, then in the database.
// What is found further out is copied into the group, so a later read in it sees the same event. A
// bound group skips all this and reads directly.
Result<std::vector<types::Event>> Database::Events(Context ctx, const std::vector<types::EventNID>& eventNIDs) {
  writeGroup* g = currentGroup();
  if (g && g->bound) return loadEvents(ctx, eventNIDs);
  std::map<types::EventNID, types::Event> found;
  std::vector<types::EventNID> missing;
  for (types::EventNID nid : eventNIDs) {
    if (found.contains(nid)) continue;
    if (g) {
      if (auto it = g->events.find(nid); it != g->events.end()) {
        found.insert_or_assign(nid, it->second);
        continue;
      }
    }
    // Each caller gets a copy of its own: events are changed in place.
    if (auto ev = eventCache_.Get(nid)) {
      types::Event copy(nid, ev->Clone());
      if (g) g->events.insert_or_assign(nid, copy);
      found.insert_or_assign(nid, std::move(copy));
      continue;
    }
    missing.push_back(nid);
  }
  if (!missing.empty()) {
    // Both are asked before the read, so they describe the state the read began in. A value taken
    // afterwards could miss a change made while the rows were loading.
    const uint64_t generation = eventCache_.Generation();
    const bool committed = readsCommitted();
    KV_ASSIGN_OR_RETURN(auto loaded, loadEvents(ctx, missing));
    for (auto& ev : loaded) {
      if (committed) eventCache_.PutRead(generation, ev.EventNID, ev.Clone(), ev.JSON().size());
      if (g) g->events.insert_or_assign(ev.EventNID, ev);
      found.insert_or_assign(ev.EventNID, std::move(ev));
    }
  }
  // Ascending NIDs, each once, those not stored left out: as one read.
  std::vector<types::Event> out;
  out.reserve(found.size());
  for (auto& [nid, ev] : found) out.push_back(std::move(ev));
  return out;
}

// Puts events together from three reads, JSON, event IDs and room numbers, plus the room versions
// that parsing needs. The JSON read decides which events come back; an NID without JSON gives none
// and is no error.
Result<std::vector<types::Event>> Database::loadEvents(Context ctx, const std::vector<types::EventNID>& eventNIDs) {
  KV_ASSIGN_OR_RETURN(auto jsons, EventJSONTable->BulkSelectEventJSON(ctx, eventNIDs));
  // Without the IDs the events are parsed without a known ID.
  std::map<types::EventNID, std::string> ids;
  if (auto r = EventsTable->BulkSelectEventID(ctx, eventNIDs); r.ok()) ids = std::move(*r);
  KV_ASSIGN_OR_RETURN(auto roomNIDs, EventsTable->SelectRoomNIDsForEventNIDs(ctx, eventNIDs));

  std::map<types::RoomNID, hollowmere::RoomVersion> versions;
  std::vector<types::RoomNID> missing;
  std::set<types::RoomNID> seen;
  for (const auto& [nid, room] : roomNIDs) {
    // A room is looked up once, however many of its events are asked for. The cached version needs
    // both the room ID and the room info; lacking either, the room goes to the query.
    if (!seen.insert(room).second) continue;
    if (auto roomID = Cache->GetRoomServerRoomID(room)) {
      if (auto info = Cache->GetRoomInfo(*roomID)) {
        versions[room] = info->RoomVersion;
        continue;
      }
    }
    missing.push_back(room);
  }
  if (!missing.empty()) {
    KV_ASSIGN_OR_RETURN(auto found, RoomsTable->SelectRoomVersionsForRoomNIDs(ctx, missing));
    for (auto& [room, v] : found) versions[room] = v;
  }

  std::vector<types::Event> out;
  out.reserve(jsons.size());
  for (const auto& pair : jsons) {
    hollowmere::RoomVersion version;
    if (auto r = roomNIDs.find(pair.EventNID); r != roomNIDs.end()) {
      if (auto v = versions.find(r->second); v != versions.end()) version = v->second;
    }
    std::string id;
    if (auto i = ids.find(pair.EventNID); i != ids.end()) id = i->second;
    // One event that fails to parse fails the whole call, so callers don't get a list with a
    // silent gap for it.
    KV_ASSIGN_OR_RETURN(hollowmere::Event ev,
                        hollowmere::NewEventFromTrustedJSONWithEventID(id, pair.EventJSON, false, version));
    out.emplace_back(pair.EventNID, std::move(ev));
  }
  return out;
}

Result<std::set<types::EventNID>> Database::RejectedEventNIDs(Context ctx,
                                                              const std::vector<types::EventNID>& eventNIDs) {
  return EventsTable->BulkSelectRejectedEventNID(ctx, eventNIDs);
}

// The result is in order of event NID, not of eventIDs, and unknown IDs are left out, so callers
// must match by ID rather than by position.
Result<std::vector<types::Event>> Database::EventsFromIDs(Context ctx, const std::vector<std::string>& eventIDs) {
  KV_ASSIGN_OR_RETURN(auto nids, EventsTable->BulkSelectEventNID(ctx, eventIDs));
  std::vector<types::EventNID> list;
  list.reserve(nids.size());
  for (const auto& [id, nid] : nids) list.push_back(nid);
  return Events(ctx, list);
}

// A room that is not stored comes back as an error, ErrNoRows, which StoreEvent tests for.
// Failures are not cached, so a room created later is found.
Result<types::RoomInfo> Database::RoomInfo(Context ctx, const std::string& roomID) {
  if (auto cached = Cache->GetRoomInfo(roomID)) return *cached;
  KV_ASSIGN_OR_RETURN(types::RoomInfo info, RoomsTable->SelectRoomInfo(ctx, roomID));
  keepRoomInfo(roomID, info);
  return info;
}

// Select, insert, select: the insert returns no row if another transaction stored the room after
// the first select, and the second select then fetches its number. Trying the select first also
// saves sequence numbers, as PostgreSQL uses one up even for an insert that conflicts. roomVersion
// is used just for a new room; a known one keeps its own.
Result<types::RoomNID> Database::assignRoomNID(Context ctx, Txn* txn, const std::string& roomID,
                                               const hollowmere::RoomVersion& roomVersion) {
  if (auto cached = Cache->GetRoomInfo(roomID)) return cached->RoomNID;
  auto nid = RoomsTable->SelectRoomNID(ctx, txn, roomID);
  if (nid.ok() || !Is(nid.error(), ErrNoRows)) return nid;
  nid = RoomsTable->InsertRoomNID(ctx, txn, roomID, roomVersion);
  if (!nid.ok() && Is(nid.error(), ErrNoRows)) return RoomsTable->SelectRoomNID(ctx, txn, roomID);
  return nid;
}

// Same three steps as assignRoomNID; the number is then cached through keepTypeNID, whichever step
// gave it.
Result<types::EventTypeNID> Database::assignEventTypeNID(Context ctx, Txn* txn, const std::string& eventType) {
  if (auto cached = Cache->GetRoomServerEventTypeNID(eventType)) return *cached;
  auto nid = EventTypesTable->SelectEventTypeNID(ctx, txn, eventType);
  if (!nid.ok() && Is(nid.error(), ErrNoRows)) {
    nid = EventTypesTable->InsertEventTypeNID(ctx, txn, eventType);
    if (!nid.ok() && Is(nid.error(), ErrNoRows)) nid = EventTypesTable->SelectEventTypeNID(ctx, txn, eventType);
  }
  if (nid.ok()) keepTypeNID(eventType, *nid);
  return nid;
}

Result<types::EventStateKeyNID> Database::assignStateKeyNID(Context ctx, Txn* txn, const std::string& stateKey) {
  if (auto cached = Cache->GetRoomServerStateKeyNID(stateKey)) return *cached;
  auto nid = EventStateKeysTable->SelectEventStateKeyNID(ctx, txn, stateKey);
  if (!nid.ok() && Is(nid.error(), ErrNoRows)) {
    nid = EventStateKeysTable->InsertEventStateKeyNID(ctx, txn, stateKey);
    if (!nid.ok() && Is(nid.error(), ErrNoRows)) nid = EventStateKeysTable->SelectEventStateKeyNID(ctx, txn, stateKey);
  }
  if (nid.ok()) keepStateKeyNID(stateKey, *nid);
  return nid;
}

// A failed read and an event that is not stored both give nullopt. handleRedactions treats either
// as the other half not being there yet and applies nothing.
std::optional<types::Event> Database::loadEvent(Context ctx, const std::string& eventID) {
  auto nids = EventsTable->BulkSelectEventNID(ctx, {eventID});
  if (!nids.ok()) return std::nullopt;
  auto it = nids->find(eventID);
  if (it == nids->end()) return std::nullopt;
  auto evs = Events(ctx, {it->second});
  if (!evs.ok() || evs->size() != 1) return std::nullopt;
  return std::move((*evs)[0]);
}

// ---------------------------------------------------------------------------
// Storing events and redactions

Result<hollowmere::RoomVersion> extractRoomVersionFromCreateEvent(const hollowmere::Event& event) {
  // Events other than the create event give a default version without an error, so StoreEvent can
  // call this whatever the event's type.
  if (event.Type() != "m.room.create") return hollowmere::RoomVersion();
  boost::system::error_code ec;
  boost::json::value content = boost::json::parse(event.Content(), ec);
  if (ec) return Errorf("{}", ec.message());
  KV_ASSIGN_OR_RETURN(hollowmere::CreateContent c, hollowmere::CreateContent::FromJSON(content));
  // A create event without room_version belongs to a version 1 room, as the Matrix specification
  // lays down.
  if (!c.RoomVersion) return hollowmere::RoomVersion("1");
  return hollowmere::RoomVersion(*c.RoomVersion);
}

// The two sides of one redaction. Either may be empty when that event is not stored yet, and both
// are when no redaction is recorded.
struct Database::RedactionPair {
  std::optional<types::Event> RedactionEvent;
  std::optional<types::Event> RedactedEvent;
  bool Validated = false;
};

namespace {
// A redaction is not a state event; one that carries a state key is treated as an ordinary event.
bool IsRedaction(const hollowmere::Event& ev) { return ev.Type() == "m.room.redaction" && !ev.StateKey(); }

// Whether the JSON stored for nid is the form a redaction rewrote it into.
Result<bool> StoredRedacted(Context ctx, Database& d, types::EventNID nid) {
  // Recognises the redacted form by the redacted_because field that handleRedactions adds under
  // unsigned. No event, no unsigned part or one that doesn't parse as an object counts as not
  // redacted.
  KV_ASSIGN_OR_RETURN(auto evs, d.Events(ctx, {nid}));
  if (evs.empty() || evs[0].Unsigned().empty()) return false;
  boost::system::error_code ec;
  boost::json::value u = boost::json::parse(evs[0].Unsigned(), ec);
  return !ec && u.is_object() && u.as_object().contains("redacted_because");
}
}  // namespace

// Fills in the given event as one side and loads the other through the redactions table. The
// search goes by the ID of the redacted event in both cases: Redacts() for a redaction, the
// event's own ID otherwise.
Result<Database::RedactionPair> Database::loadRedactionPair(Context ctx, Txn* txn, types::EventNID eventNID,
                                                            const hollowmere::Event& event) {
  RedactionPair pair;
  bool redaction = IsRedaction(event);
  std::string lookup;
  if (redaction) {
    pair.RedactionEvent = types::Event(eventNID, event);
    lookup = event.Redacts();
  } else {
    pair.RedactedEvent = types::Event(eventNID, event);
    lookup = event.EventID();
  }
  auto info = RedactionsTable->SelectRedactionInfoByEventBeingRedacted(ctx, txn, lookup);
  if (!info.ok() && Is(info.error(), ErrNoRows)) return RedactionPair{};
  KV_TRY(info.error());
  if (redaction) {
    pair.RedactedEvent = loadEvent(ctx, info->RedactsEventID);
  } else {
    pair.RedactionEvent = loadEvent(ctx, info->RedactionEventID);
  }
  pair.Validated = info->Validated;
  return pair;
}

// Works in whichever order the two events arrive. If a redaction comes before its target, a row is
// stored and nothing is applied, as the target can't be loaded; when the target is stored later,
// the lookup finds that row and the target is rewritten then. The result is empty unless a
// redaction was applied in this call.
Result<Database::Redaction> Database::handleRedactions(Context ctx, Txn* txn, types::EventNID eventNID,
                                                       const hollowmere::Event& event,
                                                       std::vector<types::EventNID>* held) {
  if (IsRedaction(event)) {
    // An event that redacts itself is not even recorded.
    if (event.Redacts() == event.EventID()) return Redaction{};
    if (Error e = RedactionsTable->InsertRedaction(ctx, txn,
                                                   tables::RedactionInfo{false, event.Redacts(), event.EventID()})) {
      return Errorf("d.RedactionsTable.InsertRedaction: {}", e);
    }
  }
  auto pair = loadRedactionPair(ctx, txn, eventNID, event);
  if (!pair.ok()) return Errorf("d.loadRedactionPair: {}", pair.error());
  if (pair->Validated || !pair->RedactionEvent || !pair->RedactedEvent) return Redaction{};
  // A redaction has no effect across rooms: its row stays, unvalidated, and the target keeps its
  // content.
  if (pair->RedactionEvent->RoomID() != pair->RedactedEvent->RoomID()) return Redaction{};

  hollowmere::Event redacted = pair->RedactedEvent->Redact();
  boost::system::error_code ec;
  boost::json::value because = boost::json::parse(pair->RedactionEvent->JSON(), ec);
  if (ec) return Errorf("redactedEvent.SetUnsignedField: {}", ec.message());
  // This field is also the mark by which StoredRedacted later knows the rewritten JSON.
  if (Error e = redacted.SetUnsignedField("redacted_because", because)) {
    return Errorf("redactedEvent.SetUnsignedField: {}", e);
  }
  // Comes before the JSON changes; the NID goes into held, which StoreEvent hands to
  // releaseEventJSON after its write.
  holdEventJSON(pair->RedactedEvent->EventNID, held);
  if (Error e = EventJSONTable->InsertEventJSON(ctx, txn, pair->RedactedEvent->EventNID, redacted.JSON())) {
    return Errorf("d.EventJSONTable.InsertEventJSON: {}", e);
  }
  // Uses the same txn as the JSON write, so that the flag and the rewritten event are committed or
  // rolled back together.
  if (Error e = RedactionsTable->MarkRedactionValidated(ctx, txn, pair->RedactionEvent->EventID(), true)) {
    return Errorf("d.RedactionsTable.MarkRedactionValidated: {}", e);
  }
  Redaction out;
  out.RedactionEvent = static_cast<const hollowmere::Event&>(*pair->RedactionEvent);
  out.RedactedEventID = pair->RedactedEvent->EventID();
  return out;
}

// Stores an event with its transaction ID, numbers, JSON and redaction in one write, then the
// references to its predecessors in a second step. Storing the same event again is allowed and
// returns the numbers it already has.
Result<StoredEvent> Database::StoreEvent(Context ctx, const hollowmere::Event& event,
                                         const std::optional<api::TransactionID>& txnAndSessionID,
                                         const std::vector<types::EventNID>& authEventNIDs, bool isRejected) {
  // Set inside the write and read after it. keyNID stays 0 for an event that has no state key, the
  // value the events table uses for such events.
  types::RoomNID roomNID{0};
  types::EventTypeNID typeNID{0};
  types::EventStateKeyNID keyNID{0};
  tables::InsertedEvent inserted;
  Redaction redaction;
  std::vector<types::EventNID> held;
  Error err = write(nullptr, [&](Txn* txn) -> Error {
    if (txnAndSessionID) {
      if (Error e = TransactionsTable->InsertTransaction(ctx, txn, txnAndSessionID->TransactionID,
                                                         txnAndSessionID->SessionID, event.Sender(), event.EventID())) {
        return Errorf("d.TransactionsTable.InsertTransaction: {}", e);
      }
    }
    auto version = extractRoomVersionFromCreateEvent(event);
    if (!version.ok()) return Errorf("extractRoomVersionFromCreateEvent: {}", version.error());
    auto room = assignRoomNID(ctx, txn, event.RoomID(), *version);
    if (!room.ok()) return Errorf("d.assignRoomNID: {}", room.error());
    roomNID = *room;
    auto type = assignEventTypeNID(ctx, txn, event.Type());
    if (!type.ok()) return Errorf("d.assignEventTypeNID: {}", type.error());
    typeNID = *type;
    if (const auto& sk = event.StateKey()) {
      auto key = assignStateKeyNID(ctx, txn, *sk);
      if (!key.ok()) return Errorf("d.assignStateKeyNID: {}", key.error());
      keyNID = *key;
    }
    auto ins = EventsTable->InsertEvent(ctx, txn, roomNID, typeNID, keyNID, event.EventID(),
                                        event.EventReference().EventSHA256, authEventNIDs, event.Depth(), isRejected);
    const bool storedBefore = !ins.ok() && Is(ins.error(), ErrNoRows);
    if (storedBefore) ins = EventsTable->SelectEvent(ctx, txn, event.EventID());
    if (!ins.ok()) return Errorf("d.EventsTable.SelectEvent: {}", ins.error());
    inserted = *ins;
    // Storing an event again replaces its JSON, but never the form an
    // applied redaction left: that redaction is not applied again, and the
    // content it removed would come back.
    bool keep = false;
    if (storedBefore) {
      auto r = StoredRedacted(ctx, *this, inserted.EventNID);
      if (!r.ok()) return Errorf("d.Events: {}", r.error());
      keep = *r;
    }
    if (!keep) {
      holdEventJSON(inserted.EventNID, &held);
      if (Error e = EventJSONTable->InsertEventJSON(ctx, txn, inserted.EventNID, event.JSON())) {
        return Errorf("d.EventJSONTable.InsertEventJSON: {}", e);
      }
    }
    // A rejected event neither records nor applies a redaction.
    if (!isRejected) {
      auto r = handleRedactions(ctx, txn, inserted.EventNID, event, &held);
      if (!r.ok()) return Errorf("d.handleRedactions: {}", r.error());
      redaction = std::move(*r);
    }
    return {};
  });
  // Outside a group the write's transaction has ended here.
  releaseEventJSON(held);
  // Checked after the release, so a failed write lets go of its held events too.
  if (err) return Errorf("d.Writer.Do: {}", err);

  if (!event.PrevEventIDs().empty()) {
    // The write above has created the room if it was new, so a missing room here is an error and
    // not a normal case.
    auto info = RoomInfo(ctx, event.RoomID());
    if (!info.ok() && Is(info.error(), ErrNoRows)) {
      return Errorf("expected room {} to exist", json::GoQuote(event.RoomID()));
    }
    if (!info.ok()) return Errorf("d.RoomInfo: {}", info.error());
    if (writeGroup* g = currentGroup(); GetLatestEventsForUpdateFn || g) {
      // An updater without a transaction holds no lock, and nothing else
      // of it is used: the references go in without opening one. A group
      // on PostgreSQL locks the room as the updater would, on its own
      // transaction, until it commits.
      bool locked = false;
      KV_TRY(write(nullptr, [&](Txn* txn) -> Error {
        // One lock per room and group is enough, as it lasts until the group's transaction ends;
        // g->locked remembers the rooms that have one.
        if (g && DB->IsPostgres() && !g->bound && txn && !g->locked.contains(roomNID)) {
          auto latest = RoomsTable->SelectLatestEventsNIDsForUpdate(ctx, txn, roomNID);
          if (!latest.ok()) return Errorf("d.RoomsTable.SelectLatestEventsNIDsForUpdate: {}", latest.error());
          locked = true;
        }
        if (Error e = storePreviousEvents(ctx, *this, txn, inserted.EventNID, event.PrevEvents())) {
          return Errorf("updater.StorePreviousEvents: {}", e);
        }
        return {};
      }));
      // Only a write that stays keeps its lock.
      if (locked) g->locked.insert(roomNID);
    } else {
      KV_TRY(storePreviousEventsLocked(ctx, *info, inserted.EventNID, event.PrevEvents()));
    }
  }

  StoredEvent out;
  out.RoomNID = roomNID;
  out.StateAtEvent.EventTypeNID = typeNID;
  out.StateAtEvent.EventStateKeyNID = keyNID;
  out.StateAtEvent.EventNID = inserted.EventNID;
  // 0 for an event stored for the first time; for one stored before, the snapshot its row holds by
  // now.
  out.StateAtEvent.BeforeStateSnapshotNID = inserted.StateSnapshotNID;
  out.RedactionEvent = std::move(redaction.RedactionEvent);
  out.RedactedEventID = std::move(redaction.RedactedEventID);
  return out;
}

Result<std::string> Database::GetTransactionEventID(Context ctx, const std::string& transactionID, int64_t sessionID,
                                                    const std::string& userID) {
  auto id = TransactionsTable->SelectTransactionEventID(ctx, transactionID, sessionID, userID);
  // An unknown transaction is the normal case for a first request, so it gives an empty string
  // instead of an error.
  if (!id.ok() && Is(id.error(), ErrNoRows)) return std::string();
  return id;
}

}  // namespace korvalin::roomserver::storage::shared
