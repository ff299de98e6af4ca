/*
 * Answers backfill requests by one of two routes, chosen by whether the request carries this
 * server's own name. A request from another server walks the stored event graph and loads what the
 * walk found. The federated route requests events, stores them, attaches state snapshots and then
 * filters what it returns. Storing comes before the snapshots, because these are attached by the
 * numeric IDs that storing yields. The requester lives through the whole federated route, since
 * its state IDs and server list are still read after the events have arrived.
 */
#include "roomserver/internal/perform/backfill.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include "hollowmere/eventsloader.h"
#include "internal/eventutil/eventutil.h"
#include "internal/goformat.h"
#include "internal/log.h"
#include "roomserver/internal/helpers/helpers.h"
#include "roomserver/internal/perform/backfill_requester.h"

namespace korvalin::roomserver::perform {

namespace {

struct storedEvent {
  types::EventNID EventNID{0};
  // The event already had its state before this backfill stored it.
  bool HadState = false;
};

// What persistEvents reports to its caller, so that snapshots can be attached and the answer
// filtered without asking the store about each event again.
struct persisted {
  // Of the last event stored; 0 when none was.
  types::RoomNID RoomNID{0};
  // Keyed by event ID. An event whose storing or redacting failed has no entry.
  std::map<std::string, storedEvent> Events;
  // Stored, but a stored redaction names them and redacting failed.
  std::unordered_set<std::string> Unredacted;
};

// Stores each event straight away (no input pipeline: no forward
// extremities move and nothing is output). An event that a stored redaction
// names is replaced in the list by its redacted form. Failures are logged
// and the event skipped.
persisted persistEvents(Context ctx, storage::Database& db, std::vector<hollowmere::HeaderedEvent>& events) {
  const Logger logger = LoggerFromContext(ctx);
  persisted out;
  for (auto& headered : events) {
    const hollowmere::Event ev = headered.Unwrap();
    auto authNIDs = db.EventNIDs(ctx, ev.AuthEventIDs());
    if (!authNIDs.ok()) {
      logger.WithError(authNIDs.error())
          .WithField("auth_events", GoStrings(ev.AuthEventIDs()))
          .Error("Failed to find one or more auth events");
      continue;
    }
    std::vector<types::EventNID> nids;
    nids.reserve(authNIDs->size());
    for (const auto& [id, nid] : *authNIDs) nids.push_back(nid);

    auto stored = db.StoreEvent(ctx, ev, std::nullopt, nids, false);
    if (!stored.ok()) {
      logger.WithError(stored.error()).WithField("event_id", ev.EventID()).Error("Failed to persist event");
      continue;
    }
    // The redacted ID must be this event's own: a result that names another event leaves this one
    // as it is.
    if (stored->RedactedEventID == ev.EventID() && stored->RedactionEvent) {
      auto redacted = eventutil::RedactEvent(*stored->RedactionEvent, ev);
      if (!redacted.ok()) {
        logger.WithError(redacted.error()).WithField("event_id", ev.EventID()).Error("Failed to redact event");
        // The event is already stored here, but the continue keeps it out of Events. This entry is
        // what lets backfillViaFederation drop it from the answer.
        out.Unredacted.insert(ev.EventID());
        continue;
      }
      headered = redacted->Headered(headered.RoomVersion);
    }
    // Snapshot 0 means the event has no state yet, so 0 gives HadState false and 12 gives true. It
    // has to be read now, before the caller attaches any snapshot.
    out.Events[ev.EventID()] = storedEvent{stored->StateAtEvent.EventNID,
                                           stored->StateAtEvent.BeforeStateSnapshotNID != types::StateSnapshotNID{0}};
    out.RoomNID = stored->RoomNID;
  }
  return out;
}

// The load results as one log text: each event ID, and why it failed.
std::string describeResults(const std::vector<hollowmere::EventLoadResult>& results) {
  std::string out = "[";
  for (const auto& r : results) {
    // The text is longer than the opening bracket only once an entry was added, so the first entry
    // gets no space. A loaded event $a followed by a result without an event that failed with
    // "bad" reads [$a ?(bad)].
    if (out.size() > 1) out += ' ';
    out += r.Event ? r.Event.EventID() : std::string("?");
    if (r.Error) out += "(" + r.Error.Message() + ")";
  }
  out += ']';
  return out;
}

}  // namespace

Error Backfiller::PerformBackfill(Context ctx, const api::PerformBackfillRequest& req,
                                  api::PerformBackfillResponse& res) {
  if (req.ServerName == ServerName) return backfillViaFederation(ctx, req, res);

  // The limit comes from another server: nothing is sized by more.
  const int64_t limit = std::clamp<int64_t>(req.Limit, 0, kMaxBackfillEvents);
  std::unordered_set<std::string> visited;
  // The clamp bounds this allocation and keeps the cast from seeing a negative number: a limit of
  // -5 reserves 0 and one of 5000 reserves 100.
  visited.reserve(static_cast<size_t>(limit));
  const std::vector<std::string> front = req.PrevEventIDs();

  auto info = DB->RoomInfo(ctx, req.RoomID);
  // A missing row is let through here so that an unknown room and a stub share the error below.
  // Other database errors are returned unchanged.
  if (!info.ok() && !Is(info.error(), sqlutil::ErrNoRows)) return info.error();
  if (!info.ok() || info->IsStub) return Errorf("PerformBackfill: missing room info for room {}", req.RoomID);

  KV_ASSIGN_OR_RETURN(auto nids, helpers::ScanEventTree(ctx, *DB, *info, front, visited, limit, req.ServerName));
  KV_ASSIGN_OR_RETURN(auto events, helpers::LoadEvents(ctx, *DB, nids));
  for (const auto& ev : events) {
    // Event IDs of another room get nothing of it into this room's answer.
    if (ev.RoomID() != req.RoomID) continue;
    res.Events.push_back(ev.Headered(info->RoomVersion));
  }
  return {};
}

Error Backfiller::backfillViaFederation(Context ctx, const api::PerformBackfillRequest& req,
                                        api::PerformBackfillResponse& res) {
  const Logger logger = LoggerFromContext(ctx);
  auto info = DB->RoomInfo(ctx, req.RoomID);
  if (!info.ok() && !Is(info.error(), sqlutil::ErrNoRows)) return info.error();
  if (!info.ok() || info->IsStub) return Errorf("backfillViaFederation: missing room info for room {}", req.RoomID);
  // Checked before anything is requested, because the key ring is dereferenced in the call below.
  if (KeyRing == nullptr) return NewError("backfillViaFederation: no key ring to verify events from other servers");

  backfillRequester requester(*DB, *FSAPI, ServerName, req.BackwardsExtremities, PreferServers);
  KV_ASSIGN_OR_RETURN(auto events, hollowmere::RequestBackfill(ctx, requester, *KeyRing, req.RoomID, info->RoomVersion,
                                                               req.PrevEventIDs(), kMaxBackfillEvents));
  logger.WithField("room_id", req.RoomID).Infof("backfilled {} events", events.size());

  // Takes the list by reference: redacted events are swapped in place, so the final loop hands out
  // the redacted form.
  persisted stored = persistEvents(ctx, *DB, events);

  for (const auto& [eventID, ev] : stored.Events) {
    const Logger eventLogger = logger.WithField("event_id", eventID);
    const std::vector<std::string>* stateIDs = requester.StateIDsBefore(eventID);
    // The continue skips only the snapshot. The event stays stored and still reaches the final
    // loop.
    if (stateIDs == nullptr) {
      eventLogger.Error("backfillViaFederation: failed to find state IDs for event which passed auth checks");
      continue;
    }
    // An event stored before with its state keeps that state: what another
    // server says now does not replace what this server worked out.
    if (ev.HadState) continue;
    // The list came from another server: a repeated ID must not fail the
    // lookup.
    std::vector<std::string> ids = *stateIDs;
    // Sorting must come first, as std::unique drops only adjacent repeats: b, a, b becomes a, b, b
    // and then a, b.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

    auto entries = DB->StateEntriesForEventIDs(ctx, ids);
    // Any failure here is treated as state events not being stored yet: they are fetched and the
    // same lookup runs once more. A second failure ends the backfill with an error, though the
    // events persisted above remain stored.
    if (!entries.ok()) {
      fetchAndStoreMissingEvents(ctx, req.RoomID, info->RoomVersion, requester, ids);
      entries = DB->StateEntriesForEventIDs(ctx, ids);
      if (!entries.ok()) {
        eventLogger.WithError(entries.error()).Error("backfillViaFederation: failed to get state entries for event");
        return entries.error();
      }
    }
    // The room number is set whenever this loop has an entry, since persistEvents records both
    // together.
    auto snapshot = DB->AddState(ctx, stored.RoomNID, {}, *entries);
    if (!snapshot.ok()) {
      eventLogger.WithError(snapshot.error())
          .Error("backfillViaFederation: failed to persist state entries to get snapshot nid");
      return snapshot.error();
    }
    if (Error err = DB->SetState(ctx, ev.EventNID, *snapshot)) {
      eventLogger.WithError(err).Error("backfillViaFederation: failed to persist snapshot nid");
    }
  }

  // An event this server holds as rejected goes to no client, whoever
  // sends it again.
  std::vector<types::EventNID> nids;
  for (const auto& [eventID, ev] : stored.Events) nids.push_back(ev.EventNID);
  std::set<types::EventNID> rejected;
  // With nothing stored the query is skipped and the rejected set stays empty.
  if (!nids.empty()) {
    KV_ASSIGN_OR_RETURN(rejected, DB->RejectedEventNIDs(ctx, nids));
  }
  // Goes through the list in the order RequestBackfill gave it, not in the ID order of the stored
  // map.
  for (auto& ev : events) {
    const std::string& eventID = ev.Unwrap().EventID();
    // Never hand out an event in the form its redaction removed.
    if (stored.Unredacted.contains(eventID)) continue;
    if (auto it = stored.Events.find(eventID); it != stored.Events.end() && rejected.contains(it->second.EventNID)) {
      continue;
    }
    res.Events.push_back(std::move(ev));
  }
  return {};
}

// Returns nothing, so the caller learns the outcome by repeating its own state lookup. If the
// stored IDs cannot be queried, no server is asked.
void Backfiller::fetchAndStoreMissingEvents(Context ctx, const std::string& roomID,
                                            const hollowmere::RoomVersion& roomVersion, backfillRequester& requester,
                                            const std::vector<std::string>& stateEventIDs) {
  const Logger logger = LoggerFromContext(ctx);
  auto nids = DB->EventNIDs(ctx, stateEventIDs);
  if (!nids.ok()) {
    logger.WithError(nids.error()).Warn("cannot query missing events");
    return;
  }
  std::set<std::string> missing;
  for (const auto& id : stateEventIDs) {
    // Only IDs without a stored number are requested from other servers.
    if (!nids->contains(id)) missing.insert(id);
  }
  const std::vector<hollowmere::ServerName>& servers = requester.Servers();
  logger.Infof("Fetching {} missing state events (from {} possible servers)", missing.size(), servers.size());

  hollowmere::EventsLoader loader;
  loader.RoomVersion = roomVersion;
  loader.KeyRing = KeyRing;
  // Holds the requester by reference, which is fine because the loader is local and the caller's
  // requester outlives this call.
  loader.Provider = [&requester](const hollowmere::RoomVersion& v, const std::vector<std::string>& ids) {
    return requester.ProvideEvents(v, ids);
  };
  loader.StateProvider = &requester;
  loader.PerformSoftFailCheck = false;

  std::map<std::string, hollowmere::HeaderedEvent> fetched;
  // Servers form the outer loop, so one server is asked for everything still missing before the
  // next gets its turn. With x and y missing, if the first server yields only x, the second is
  // asked only for y.
  for (const auto& server : servers) {
    for (const auto& id : missing) {
      if (fetched.contains(id)) continue;
      const Logger l = logger.WithField("server", server).WithField("event_id", id);
      auto txn = FSAPI->GetEvent(ctx, server, id);
      if (!txn.ok()) {
        l.WithError(txn.error()).Warn("failed to get event from server");
        // A failed request leaves the ID out of fetched, so the next server is asked for it.
        continue;
      }
      auto results = loader.LoadAndVerify(ctx, txn->PDUs, hollowmere::TopologicalOrderByPrevEvents);
      if (!results.ok()) {
        l.WithError(results.error()).Warn("failed to load and verify event");
        continue;
      }
      l.Infof("returned {} PDUs which made events {}", txn->PDUs.size(), describeResults(*results));
      for (const auto& r : *results) {
        if (r.Error) {
          l.WithError(r.Error).Warn("event failed PDU checks");
          continue;
        }
        // Only the event asked for: anything else is that server's failure.
        if (r.Event.EventID() != id || r.Event.RoomID() != roomID) {
          l.WithField("returned_event_id", r.Event.EventID())
              .WithField("returned_room_id", r.Event.RoomID())
              .Warn("server returned another event than the one asked for");
          continue;
        }
        // The check above has shown that the requested ID is the event's own. If one answer holds
        // the event twice, the later result replaces the earlier.
        fetched.insert_or_assign(id, r.Event.Headered(roomVersion));
      }
    }
  }

  logger.Infof("Persisting {} new events", fetched.size());
  // persistEvents needs a vector it may rewrite, so the map's values are moved into one. That
  // vector is dropped afterwards, as only what was stored matters to the caller.
  std::vector<hollowmere::HeaderedEvent> events;
  events.reserve(fetched.size());
  for (auto& [id, ev] : fetched) events.push_back(std::move(ev));
  (void)persistEvents(ctx, *DB, events);
}

}  // namespace korvalin::roomserver::perform
