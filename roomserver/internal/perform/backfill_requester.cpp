/*
 * Serves one federated backfill: it chooses the servers to ask, passes the federation library's
 * requests to the federation sender or the database, and keeps the state before the events it
 * sees. ServersAtEvent has to run first, because StateIDsBeforeEvent and StateBeforeEvent ask the
 * servers it leaves in servers_. Two maps carry knowledge from one event to the next: eventIDMap_
 * holds events seen, eventIDToBeforeStateIDs_ the state IDs before them. Fed oldest event first,
 * StateIDsBeforeEvent can build a list from the previous event's and spare a remote lookup.
 */
#include "roomserver/internal/perform/backfill_requester.h"

#include <algorithm>
#include <utility>

#include "internal/goformat.h"
#include "internal/log.h"
#include "roomserver/internal/helpers/helpers.h"

namespace korvalin::roomserver::perform {

namespace {

// At most this many servers are asked during one backfill.
constexpr size_t kMaxServers = 5;

// The provider holds only a pointer to the client and must not outlive it. Callers here build one
// for a single call, from the requester's own stateClient_.
hollowmere::FederatedStateProvider stateProviderFor(fsStateClient& client, const hollowmere::ServerName& server) {
  hollowmere::FederatedStateProvider p;
  p.FedClient = &client;
  p.Server = server;
  p.RememberAuthEvents = false;
  return p;
}

}  // namespace

Result<hollowmere::RespStateIDs> fsStateClient::LookupStateIDs(Context ctx, const hollowmere::ServerName& s,
                                                               const std::string& roomID, const std::string& eventID) {
  return fsAPI_.LookupStateIDs(std::move(ctx), s, roomID, eventID);
}

Result<hollowmere::RespState> fsStateClient::LookupState(Context ctx, const hollowmere::ServerName& s,
                                                         const std::string& roomID, const std::string& eventID,
                                                         const hollowmere::RoomVersion& roomVersion) {
  return fsAPI_.LookupState(std::move(ctx), s, roomID, eventID, roomVersion);
}

// The preferred servers go into a set, so their order and any repeats are lost: {"s6", "s3"} later
// puts s3 ahead of s6. The database and fsAPI are kept as references and have to outlive the
// requester.
backfillRequester::backfillRequester(storage::Database& db, federationsender::api::FederationSenderInternalAPI& fsAPI,
                                     hollowmere::ServerName thisServer,
                                     std::map<std::string, std::vector<std::string>> bwExtrems,
                                     const std::vector<hollowmere::ServerName>& preferServers)
    : db_(db),
      fsAPI_(fsAPI),
      stateClient_(fsAPI),
      thisServer_(std::move(thisServer)),
      preferServer_(preferServers.begin(), preferServers.end()),
      bwExtrems_(std::move(bwExtrems)) {}

Result<hollowmere::Transaction> backfillRequester::Backfill(Context ctx, const hollowmere::ServerName& server,
                                                            const std::string& roomID, int limit,
                                                            const std::vector<std::string>& fromEventIDs) {
  return fsAPI_.Backfill(std::move(ctx), server, roomID, limit, fromEventIDs);
}

// Goes from event IDs to numeric IDs to events. An ID without a number drops out at the first
// step, so the result can be shorter than the request; match it by event ID, not by position.
Result<std::vector<hollowmere::Event>> backfillRequester::ProvideEvents(const hollowmere::RoomVersion&,
                                                                        const std::vector<std::string>& eventIDs) {
  // The library calls this without a context of its own.
  const Context ctx = Context::Background();
  auto nids = db_.EventNIDs(ctx, eventIDs);
  if (!nids.ok()) {
    Log().WithError(nids.error()).WithField("event_ids", GoStrings(eventIDs)).Error("Failed to find events");
    return nids.error();
  }
  std::vector<types::EventNID> eventNIDs;
  eventNIDs.reserve(nids->size());
  for (const auto& [id, nid] : *nids) eventNIDs.push_back(nid);
  auto stored = db_.Events(ctx, eventNIDs);
  if (!stored.ok()) {
    std::vector<std::string> nidTexts;
    for (types::EventNID nid : eventNIDs) nidTexts.push_back(std::to_string(static_cast<int64_t>(nid)));
    Log().WithError(stored.error()).WithField("event_nids", GoStrings(nidTexts)).Error("Failed to load events");
    return stored.error();
  }
  std::vector<hollowmere::Event> events;
  events.reserve(stored->size());
  for (auto& ev : *stored) events.push_back(std::move(static_cast<hollowmere::Event&>(ev)));
  return events;
}

// Finds the stored event that follows the missing one, loads the state before it and collects the
// origins of the membership events there, adding the current members' when
// joinEventsFromHistoryVisibility returns them. servers_ is set only in the last step.
std::vector<hollowmere::ServerName> backfillRequester::ServersAtEvent(Context ctx, const std::string& roomID,
                                                                      const std::string& eventID) {
  const Logger logger = LoggerFromContext(ctx);

  // The state before the successor is the room as it stood after the
  // missing event.
  const std::string* successor = nullptr;
  // Searches in order of successor ID and stops at the first hit: if both $a and $b name the
  // event, the state before $a is used.
  for (const auto& [succ, prevs] : bwExtrems_) {
    if (std::find(prevs.begin(), prevs.end(), eventID) != prevs.end()) {
      successor = &succ;
      break;
    }
  }
  if (successor == nullptr) {
    logger.WithField("event_id", eventID)
        .Error("ServersAtEvent: failed to find successor of this event to determine room state");
    return {};
  }

  auto nids = db_.EventNIDs(ctx, {*successor});
  Error nidErr = nids.ok() ? Error() : nids.error();
  // The lookup can succeed without knowing the ID. Turning that into an error here keeps the at()
  // below from throwing.
  if (!nidErr && !nids->contains(*successor)) nidErr = Errorf("event {} is not stored", *successor);
  if (nidErr) {
    logger.WithField("event_id", *successor)
        .WithError(nidErr)
        .Error("ServersAtEvent: failed to get event NID for event");
    return {};
  }
  const types::EventNID successorNID = nids->at(*successor);

  auto info = db_.RoomInfo(ctx, roomID);
  // No rows is not a database failure: it falls through to the next check, which treats an unknown
  // room and a stub alike.
  if (!info.ok() && !Is(info.error(), sqlutil::ErrNoRows)) {
    logger.WithError(info.error())
        .WithField("room_id", roomID)
        .Error("ServersAtEvent: failed to get RoomInfo for room");
    return {};
  }
  if (!info.ok() || info->IsStub) {
    logger.WithField("room_id", roomID).Error("ServersAtEvent: failed to get RoomInfo for room, room is missing");
    return {};
  }

  auto stateEntries = helpers::StateBeforeEvent(ctx, db_, *info, successorNID);
  if (!stateEntries.ok()) {
    logger.WithField("event_id", *successor)
        .WithError(stateEntries.error())
        .Error("ServersAtEvent: failed to load state before event");
    return {};
  }

  auto currentMembers = joinEventsFromHistoryVisibility(ctx, db_, roomID, *stateEntries, thisServer_);
  if (!currentMembers.ok()) {
    logger.WithError(currentMembers.error())
        .Error("ServersAtEvent: failed calculate servers from history visibility rules");
    return {};
  }
  logger.Infof("ServersAtEvent including {} current events from history visibility", currentMembers->size());

  auto membersBefore = helpers::GetMembershipsAtState(ctx, db_, *stateEntries, true);
  if (!membersBefore.ok()) {
    logger.WithField("event_id", *successor)
        .WithError(membersBefore.error())
        .Error("ServersAtEvent: failed to get memberships before event");
    return {};
  }

  // The set drops repeats, since several members can share a server, and sorts by name, so the
  // same members give the same choice.
  std::set<hollowmere::ServerName> origins;
  for (const auto* events : {&*membersBefore, &*currentMembers}) {
    for (const auto& ev : *events) {
      if (!ev.Origin().empty()) origins.insert(ev.Origin());
    }
  }
  std::vector<hollowmere::ServerName> preferred, others;
  for (const auto& server : origins) {
    if (server == thisServer_) continue;
    (preferServer_.contains(server) ? preferred : others).push_back(server);
  }
  preferred.insert(preferred.end(), others.begin(), others.end());
  // Cuts from the end, so other servers are dropped before preferred ones. With origins s1 to s7
  // and s3 and s6 preferred, the list s3 s6 s1 s2 s4 s5 s7 becomes s3 s6 s1 s2 s4.
  if (preferred.size() > kMaxServers) preferred.resize(kMaxServers);
  servers_ = std::move(preferred);
  return servers_;
}

// Tries the cheapest source first: the list already kept, the create event, the single previous
// event, then the servers. A list found is kept under the event's ID, so a repeated call asks
// nobody and the next event can build on it.
Result<std::vector<std::string>> backfillRequester::StateIDsBeforeEvent(Context ctx, const hollowmere::Event& event) {
  const std::string& id = event.EventID();
  // Recorded before the early return below, because calculateNewStateIDs needs the event itself,
  // not only its list, when a later event follows it.
  eventIDMap_.insert_or_assign(id, event);
  if (auto it = eventIDToBeforeStateIDs_.find(id); it != eventIDToBeforeStateIDs_.end()) return it->second;

  const Logger logger = LoggerFromContext(ctx);
  if (event.PrevEventIDs().empty() && event.Type() == "m.room.create" && event.StateKeyEquals("")) {
    logger.WithField("room_id", event.RoomID()).Info("Backfilled to the beginning of the room");
    // Keeps an empty list instead of nothing, so StateIDsBefore can tell a known empty state from
    // an unknown one.
    eventIDToBeforeStateIDs_[id] = {};
    return std::vector<std::string>{};
  }

  // With several previous events their states would have to be merged, which is not done here;
  // such events go to the servers.
  if (event.PrevEventIDs().size() == 1) {
    const std::string& prevID = event.PrevEventIDs().front();
    auto prev = eventIDMap_.find(prevID);
    auto prevList = eventIDToBeforeStateIDs_.find(prevID);
    if (prev != eventIDMap_.end() && prevList != eventIDToBeforeStateIDs_.end()) {
      const std::vector<std::string> prevIDs = prevList->second;
      if (auto ids = calculateNewStateIDs(event, prev->second, prevIDs)) return *ids;
    }
  }

  logger.WithField("event_id", id).Info("Requesting /state_ids at event");
  std::vector<std::string> ids;
  Error lastErr;
  bool answered = servers_.empty();
  // The first server to answer wins and the rest are not asked. An error only moves on to the next
  // server.
  for (const auto& server : servers_) {
    auto res = stateProviderFor(stateClient_, server).StateIDsBeforeEvent(ctx, event);
    if (res.ok()) {
      ids = std::move(res).value();
      answered = true;
      break;
    }
    lastErr = res.error();
  }
  // Leaves the map untouched on failure, so a later call for the same event asks again.
  if (!answered) return lastErr;
  eventIDToBeforeStateIDs_[id] = ids;
  return ids;
}

// Applies prev to a copy of the state before it and files the result under target. From [create,
// join, other], a leave by the user of join gives [create, leave, other], while a first topic
// gives [create, join, other, topic].
std::optional<std::vector<std::string>> backfillRequester::calculateNewStateIDs(
    const hollowmere::Event& target, const hollowmere::Event& prev, const std::vector<std::string>& prevIDs) {
  std::vector<std::string> newIDs = prevIDs;
  // An event without a state key changes no state, so the list passes through even when it holds
  // unseen IDs.
  if (prev.StateKey()) {
    bool missing = false;
    bool replaced = false;
    for (auto& id : newIDs) {
      auto known = eventIDMap_.find(id);
      if (known == eventIDMap_.end()) {
        // Keep looking: a known entry further on may still match, and then the unseen one does not
        // matter, as state has one entry per type and state key.
        missing = true;
        continue;
      }
      if (known->second.Type() == prev.Type() && known->second.StateKey() == prev.StateKey()) {
        id = prev.EventID();
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      // An unseen ID may be the entry prev replaces: only a server can say.
      if (missing) return std::nullopt;
      newIDs.push_back(prev.EventID());
    }
  }
  eventIDToBeforeStateIDs_[target.EventID()] = newIDs;
  return newIDs;
}

// Uses the database only if it has every event asked for; a partial find is discarded and the
// server is asked for the whole set. Either way the events enter eventIDMap_, which later lets
// calculateNewStateIDs compare their type and state key.
Result<std::map<std::string, hollowmere::Event>> backfillRequester::StateBeforeEvent(
    Context ctx, const hollowmere::RoomVersion& roomVersion, const hollowmere::Event& event,
    const std::vector<std::string>& eventIDs) {
  const Logger logger = LoggerFromContext(ctx);
  auto local = ProvideEvents(roomVersion, eventIDs);
  if (!local.ok()) {
    logger.WithError(local.error()).Info("Failed to fetch events");
  } else {
    logger.Infof("Fetched {}/{} events from the database", local->size(), eventIDs.size());
    std::map<std::string, hollowmere::Event> found;
    for (const auto& ev : *local) found.emplace(ev.EventID(), ev);
    // Checks each ID instead of comparing sizes, so a repeat does no harm: [$a, $a] finds one
    // event and still counts as complete. An empty request is complete too and gives an empty map.
    const bool all =
        std::all_of(eventIDs.begin(), eventIDs.end(), [&](const std::string& id) { return found.contains(id); });
    if (all) {
      for (const auto& [id, ev] : found) eventIDMap_.insert_or_assign(id, ev);
      return found;
    }
  }

  if (servers_.empty()) return NewError("no server to ask for the state before the event");
  // An error returns at once: nothing is recorded and, unlike in StateIDsBeforeEvent, no second
  // server is tried.
  KV_ASSIGN_OR_RETURN(
      auto remote,
      stateProviderFor(stateClient_, servers_.front()).StateBeforeEvent(ctx, roomVersion, event, eventIDs));
  for (const auto& [id, ev] : remote) eventIDMap_.insert_or_assign(id, ev);
  return remote;
}

// The pointer leads into the requester's own map, so it must not be used after the requester is
// gone.
const std::vector<std::string>* backfillRequester::StateIDsBefore(const std::string& eventID) const {
  auto it = eventIDToBeforeStateIDs_.find(eventID);
  return it == eventIDToBeforeStateIDs_.end() ? nullptr : &it->second;
}

// Reads the visibility from the given state, which ServersAtEvent takes from before the successor,
// but lists the members of the room as it is now. That is how servers that joined after the gap
// get into the choice.
Result<std::vector<types::Event>> joinEventsFromHistoryVisibility(Context ctx, storage::Database& db,
                                                                  const std::string& roomID,
                                                                  const std::vector<types::StateEntry>& stateEntries,
                                                                  const hollowmere::ServerName& thisServer) {
  std::vector<hollowmere::Event> visibility;
  // State has one entry at most for this type with the empty state key, so a single event is
  // loaded. Without one, visibility stays empty and IsServerAllowed decides on that.
  for (const auto& entry : stateEntries) {
    if (entry.EventTypeNID != types::MRoomHistoryVisibilityNID || entry.EventStateKeyNID != types::EmptyStateKeyNID) {
      continue;
    }
    KV_ASSIGN_OR_RETURN(auto loaded, helpers::LoadEvents(ctx, db, {entry.EventNID}));
    visibility = std::move(loaded);
    break;
  }
  // With no membership events given, only the visibility decides: those
  // that let a server in the room see history let us ask its members.
  if (!helpers::IsServerAllowed(thisServer, true, visibility)) {
    LoggerFromContext(ctx).Infof("ServersAtEvent history not visible to us: {}",
                                 helpers::HistoryVisibilityForRoom(visibility));
    return std::vector<types::Event>{};
  }
  auto info = db.RoomInfo(ctx, roomID);
  if (!info.ok() && !Is(info.error(), sqlutil::ErrNoRows)) return info.error();
  if (!info.ok()) return Errorf("unknown room {}", roomID);
  KV_ASSIGN_OR_RETURN(auto nids, db.GetMembershipEventNIDsForRoom(ctx, info->RoomNID, true, false));
  return db.Events(ctx, nids);
}

}  // namespace korvalin::roomserver::perform
