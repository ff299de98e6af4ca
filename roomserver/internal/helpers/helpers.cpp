/*
 * Answers questions about a room's state, its memberships and what another server may see of it,
 * working from the database passed in and keeping no state between calls. The longest path is the
 * backwards walk in ScanEventTree: it has each event checked by CheckServerAllowedToSeeEvent,
 * which loads the state at that event, narrows it to the asking server and leaves the decision to
 * IsServerAllowed. Store errors are mostly returned to the caller, but a failed visibility check
 * during the walk is logged and ends it with the events found so far.
 */
#include "roomserver/internal/helpers/helpers.h"

#include <algorithm>
#include <boost/json.hpp>
#include <map>

#include "hollowmere/identifiers.h"
#include "internal/goformat.h"
#include "internal/log.h"
#include "internal/sqlutil/sql.h"
#include "roomserver/state/state.h"

namespace korvalin::roomserver::helpers {

namespace {

constexpr std::string_view kJoin = "join";
constexpr std::string_view kInvite = "invite";

// Turns typed NID keys into plain integers for GoMap, which prints the map in an error text.
template <class K, class V>
std::map<int64_t, V> ByNumber(const std::map<K, V>& m) {
  std::map<int64_t, V> out;
  for (const auto& [k, v] : m) out.emplace(static_cast<int64_t>(k), v);
  return out;
}

// The counterpart for maps whose values are the NIDs.
template <class K, class V>
std::map<K, int64_t> ToNumbers(const std::map<K, V>& m) {
  std::map<K, int64_t> out;
  for (const auto& [k, v] : m) out.emplace(k, static_cast<int64_t>(v));
  return out;
}

}  // namespace

// The last recognised value wins, and with none the answer is "shared". An event with null
// content, a missing field or an unknown value is passed over, while broken content ends the scan
// with the value found so far. For example "joined", "foo", "invited" gives "invited", but with
// unparsable JSON in place of "foo" the answer is "joined".
std::string HistoryVisibilityForRoom(const std::vector<hollowmere::Event>& authEvents) {
  std::string visibility = "shared";
  for (const auto& ev : authEvents) {
    if (ev.Type() != "m.room.history_visibility") continue;
    // With an error code passed in, parse reports bad JSON through it instead of throwing.
    boost::system::error_code ec;
    boost::json::value content = boost::json::parse(ev.Content(), ec);
    if (ec) return visibility;
    if (content.is_null()) continue;
    if (!content.is_object()) return visibility;
    const auto* field = content.as_object().if_contains("history_visibility");
    if (field == nullptr || field->is_null()) continue;
    if (!field->is_string()) return visibility;
    std::string_view value = field->as_string();
    if (value == "invited" || value == "joined" || value == "shared" || value == "world_readable") {
      visibility = std::string(value);
    }
  }
  return visibility;
}

// Anything that cannot be read as a membership is skipped, not reported: the list may hold other
// kinds of state, such as the history visibility event. One matching user is enough.
bool IsAnyUserOnServerWithMembership(std::string_view serverName, const std::vector<hollowmere::Event>& events,
                                     std::string_view wantMembership) {
  for (const auto& ev : events) {
    auto membership = ev.Membership();
    if (!membership.ok() || *membership != wantMembership) continue;
    const auto& stateKey = ev.StateKey();
    if (!stateKey) continue;
    // The state key of a membership is the user's ID, so "@bob:test" counts for server "test". The
    // server part has to match exactly.
    auto split = hollowmere::SplitID('@', *stateKey);
    if (!split.ok()) continue;
    if (split->server == serverName) return true;
  }
  return false;
}

// A user joined in the given state admits the server under any visibility. Being in the room now
// helps only under "shared", and a mere invite only under "invited". So a server whose first user
// joined after the event sees it under "shared" but not under "joined".
bool IsServerAllowed(std::string_view serverName, bool serverCurrentlyInRoom,
                     const std::vector<hollowmere::Event>& authEvents) {
  std::string visibility = HistoryVisibilityForRoom(authEvents);
  if (visibility == "world_readable") return true;
  if (IsAnyUserOnServerWithMembership(serverName, authEvents, kJoin)) return true;
  if (visibility == "shared" && serverCurrentlyInRoom) return true;
  if (visibility == "invited" && IsAnyUserOnServerWithMembership(serverName, authEvents, kInvite)) return true;
  return false;
}

// The list is taken by value, extended and handed back, so a caller can thread one list through
// several updates. If the updater reports nothing inserted, the list comes back unchanged and no
// invite output is added.
Result<std::vector<api::OutputEvent>> UpdateToInviteMembership(storage::MembershipUpdater& mu,
                                                               const hollowmere::Event& add,
                                                               std::vector<api::OutputEvent> updates,
                                                               const hollowmere::RoomVersion& roomVersion) {
  KV_ASSIGN_OR_RETURN(bool inserted, mu.SetToInvite(add));
  if (inserted) {
    api::OutputEvent out;
    out.Type = api::OutputTypeNewInviteEvent;
    out.NewInviteEvent = api::OutputNewInviteEvent{roomVersion, add.Headered(roomVersion)};
    updates.push_back(std::move(out));
  }
  return updates;
}

Result<bool> IsServerCurrentlyInRoom(Context ctx, storage::Database& db, const std::string& serverName,
                                     const std::string& roomID) {
  auto info = db.RoomInfo(ctx, roomID);
  // Other failures pass through as they are; only a missing row is left for the next line, which
  // turns it into a readable error. An unknown room is therefore an error here and not a plain
  // false.
  if (!info.ok() && !Is(info.error(), sqlutil::ErrNoRows)) return info.error();
  if (!info.ok()) return Errorf("unknown room {}", roomID);
  // An empty name stands for the local server, for which the store has a direct answer and no
  // membership events need loading.
  if (serverName.empty()) return db.GetLocalServerInRoom(ctx, info->RoomNID);

  KV_ASSIGN_OR_RETURN(auto eventNIDs, db.GetMembershipEventNIDsForRoom(ctx, info->RoomNID, true, false));
  KV_ASSIGN_OR_RETURN(auto stored, db.Events(ctx, eventNIDs));
  std::vector<hollowmere::Event> events(stored.begin(), stored.end());
  return IsAnyUserOnServerWithMembership(serverName, events, kJoin);
}

// Goes from the room to the user's NID, to the invites, and to the sender's name. No invites gives
// an empty PendingInvite, but an unknown room, or a user the store has no NID for, is an error, so
// callers must not read every failure as "not invited".
Result<PendingInvite> IsInvitePending(Context ctx, storage::Database& db, const std::string& roomID,
                                      const std::string& userID) {
  auto info = db.RoomInfo(ctx, roomID);
  if (!info.ok() && Is(info.error(), sqlutil::ErrNoRows)) {
    return Errorf("cannot get RoomInfo: unknown room ID {}", roomID);
  }
  if (!info.ok()) return Errorf("r.DB.RoomInfo: {}", info.error());

  auto targetNIDs = db.EventStateKeyNIDs(ctx, {userID});
  if (!targetNIDs.ok()) return Errorf("r.DB.EventStateKeyNIDs: {}", targetNIDs.error());
  auto target = targetNIDs->find(userID);
  if (target == targetNIDs->end()) {
    return Errorf("missing NID for user {} ({})", GoQuote(userID), GoMap(ToNumbers(*targetNIDs)));
  }

  auto invites = db.GetInvitesForUser(ctx, info->RoomNID, target->second);
  if (!invites.ok()) return Errorf("r.DB.GetInvitesForUser: {}", invites.error());
  if (invites->SenderUserNIDs.empty()) return PendingInvite{};

  std::map<types::EventStateKeyNID, std::string> inviteBySender;
  // The two lists are parallel; taking the shorter length keeps the index inside both. If a sender
  // occurs twice the later event wins: senders 7, 9, 7 with events $a, $b, $c leave 7 with $c.
  size_t pairs = std::min(invites->SenderUserNIDs.size(), invites->EventIDs.size());
  for (size_t i = 0; i < pairs; ++i) inviteBySender[invites->SenderUserNIDs[i]] = invites->EventIDs[i];

  auto senders = db.EventStateKeys(ctx, invites->SenderUserNIDs);
  if (!senders.ok()) return Errorf("r.DB.EventStateKeys: {}", senders.error());
  if (senders->empty()) return NewError("no senderUsers");

  // Only the first sender is reported, even when several users have invited this one.
  types::EventStateKeyNID senderNID = invites->SenderUserNIDs.front();
  auto sender = senders->find(senderNID);
  if (sender == senders->end()) {
    return Errorf("missing user for NID {} ({})", static_cast<int64_t>(senderNID), GoMap(ByNumber(*senders)));
  }
  return PendingInvite{true, sender->second, inviteBySender[senderNID]};
}

// Entries are filtered by type NID before loading, so the rest of the room's state is never
// fetched. With joinedOnly an event whose membership cannot be read fails the whole call, unlike
// in IsAnyUserOnServerWithMembership, which skips it.
Result<std::vector<types::Event>> GetMembershipsAtState(Context ctx, storage::Database& db,
                                                        const std::vector<types::StateEntry>& stateEntries,
                                                        bool joinedOnly) {
  std::vector<types::EventNID> eventNIDs;
  for (const auto& entry : stateEntries) {
    if (entry.EventTypeNID == types::MRoomMemberNID) eventNIDs.push_back(entry.EventNID);
  }
  KV_ASSIGN_OR_RETURN(auto stateEvents, db.Events(ctx, eventNIDs));
  if (!joinedOnly) return stateEvents;

  std::vector<types::Event> joined;
  for (auto& ev : stateEvents) {
    KV_ASSIGN_OR_RETURN(std::string membership, ev.Membership());
    if (membership == kJoin) joined.push_back(std::move(ev));
  }
  return joined;
}

Result<std::vector<types::StateEntry>> StateBeforeEvent(Context ctx, storage::Database& db, const types::RoomInfo& info,
                                                        types::EventNID eventNID) {
  // The state lookup below goes by event ID, so the NID is translated first.
  KV_ASSIGN_OR_RETURN(auto eventIDs, db.EventIDs(ctx, {eventNID}));
  std::string eventID;
  if (auto it = eventIDs.find(eventNID); it != eventIDs.end()) eventID = it->second;
  KV_ASSIGN_OR_RETURN(auto prevState, db.StateAtEventIDs(ctx, {eventID}));
  auto roomState = state::NewStateResolution(db, info);
  return roomState.LoadCombinedStateAfterEvents(ctx, prevState);
}

Result<std::vector<hollowmere::Event>> LoadEvents(Context ctx, storage::Database& db,
                                                  const std::vector<types::EventNID>& eventNIDs) {
  KV_ASSIGN_OR_RETURN(auto stored, db.Events(ctx, eventNIDs));
  std::vector<hollowmere::Event> events;
  events.reserve(stored.size());
  // The cast picks the base part of the stored event, so it is moved out and the NID is dropped.
  // The stored list is not read again after this.
  for (auto& ev : stored) events.push_back(std::move(static_cast<hollowmere::Event&>(ev)));
  return events;
}

// Loads every entry it is given; narrowing the list beforehand is up to the caller, as
// CheckServerAllowedToSeeEvent does.
Result<std::vector<hollowmere::Event>> LoadStateEvents(Context ctx, storage::Database& db,
                                                       const std::vector<types::StateEntry>& stateEntries) {
  std::vector<types::EventNID> eventNIDs;
  eventNIDs.reserve(stateEntries.size());
  for (const auto& entry : stateEntries) eventNIDs.push_back(entry.EventNID);
  return LoadEvents(ctx, db, eventNIDs);
}

// False covers both a real refusal and an event whose state is not known; an error means that the
// store itself failed. ScanEventTree relies on the difference: it steps past the first and stops
// at the second.
Result<bool> CheckServerAllowedToSeeEvent(Context ctx, storage::Database& db, const types::RoomInfo& info,
                                          const std::string& eventID, const std::string& serverName,
                                          bool isServerInRoom) {
  // The snapshot is read here rather than through LoadStateAtEvent so that
  // an event stored without state (an outlier) answers "not allowed" like
  // an unknown one, instead of failing the caller's walk.
  auto snapshot = db.SnapshotNIDFromEventID(ctx, eventID);
  if (!snapshot.ok()) {
    if (Is(snapshot.error(), sqlutil::ErrNoRows)) return false;
    return Errorf("roomState.LoadStateAtEvent: {}", snapshot.error());
  }
  if (*snapshot == types::StateSnapshotNID{0}) return false;
  auto roomState = state::NewStateResolution(db, info);
  auto stateEntries = roomState.LoadStateAtSnapshot(ctx, *snapshot);
  if (!stateEntries.ok()) {
    // A snapshot whose rows are missing is treated like an event without state.
    if (Is(stateEntries.error(), sqlutil::ErrNoRows)) return false;
    return Errorf("roomState.LoadStateAtEvent: {}", stateEntries.error());
  }

  std::vector<types::EventStateKeyNID> stateKeyNIDs;
  stateKeyNIDs.reserve(stateEntries->size());
  for (const auto& entry : *stateEntries) stateKeyNIDs.push_back(entry.EventStateKeyNID);
  auto stateKeys = db.EventStateKeys(ctx, stateKeyNIDs);
  if (!stateKeys.ok()) return Errorf("db.EventStateKeys: {}", stateKeys.error());

  // Only that server's users and the room-wide state matter.
  const std::string suffix = ":" + serverName;
  std::vector<types::StateEntry> filtered;
  for (const auto& entry : *stateEntries) {
    auto key = stateKeys->find(entry.EventStateKeyNID);
    // An entry whose key has no string cannot be matched to a server, so it is left out.
    if (key == stateKeys->end()) continue;
    const std::string& k = key->second;
    // Empty keys hold room-wide state such as the history visibility, which the decision needs.
    // The colon in the suffix keeps whole names apart: for "b.test" it is ":b.test", which matches
    // "@u:b.test" but not "@u:ab.test". The length test comes first because the subtraction would
    // wrap around for a key shorter than the suffix.
    if (k.empty() || (k.size() >= suffix.size() && k.compare(k.size() - suffix.size(), suffix.size(), suffix) == 0)) {
      filtered.push_back(entry);
    }
  }
  // Needed before the decision: for an empty list IsServerAllowed would fall back to "shared" and
  // admit any server that is in the room now.
  if (filtered.empty()) return false;

  KV_ASSIGN_OR_RETURN(auto authEvents, LoadStateEvents(ctx, db, filtered));
  return IsServerAllowed(serverName, isServerInRoom, authEvents);
}

// Walks back from the front in rounds, each made of the parents found in the one before. The
// caller's visited set is extended on the way. Events already in it on entry are not returned,
// though front events among them are still followed to their parents.
Result<std::vector<types::EventNID>> ScanEventTree(Context ctx, storage::Database& db, const types::RoomInfo& info,
                                                   const std::vector<std::string>& front,
                                                   std::unordered_set<std::string>& visited, int64_t limit,
                                                   const std::string& serverName) {
  // The limit may come from another server: nothing is sized by it.
  std::vector<types::EventNID> resultNIDs;
  if (limit <= 0) return resultNIDs;
  // The cast is sound only after the check above; a negative limit would become a huge number.
  const auto max = static_cast<uint64_t>(limit);

  // Must be a copy from before the walk. Parents enter visited when they are queued, so testing
  // against the live set would drop every one of them when its own round came.
  const std::unordered_set<std::string> ignore = visited;
  const Logger logger = LoggerFromContext(ctx);
  bool checkedServerInRoom = false;
  bool isServerInRoom = false;
  bool firstRound = true;

  std::vector<std::string> current = front;
  while (!current.empty()) {
    std::vector<std::string> next;
    KV_ASSIGN_OR_RETURN(auto events, db.EventsFromIDs(ctx, current));

    // The room ID is taken from the first loaded event, so the question waits until there is one.
    // It is asked once: the flag is set after a failure too, and the walk then goes on with "not
    // in the room", the stricter answer.
    if (!checkedServerInRoom && !events.empty()) {
      auto inRoom = IsServerCurrentlyInRoom(ctx, db, serverName, events.front().RoomID());
      if (!inRoom.ok()) {
        logger.WithError(inRoom.error()).Error("Failed to check if server is currently in room, assuming not.");
      } else {
        isServerInRoom = *inRoom;
      }
      checkedServerInRoom = true;
    }

    for (const auto& ev : events) {
      // Tested before each event, so the result never grows past the limit: with limit 2 the third
      // event ends the walk before its parents are looked at.
      if (resultNIDs.size() >= max) return resultNIDs;

      if (!ignore.contains(ev.EventID())) {
        // Later rounds hold only events that already passed the check.
        bool allowed = true;
        if (firstRound) {
          auto ok = CheckServerAllowedToSeeEvent(ctx, db, info, ev.EventID(), serverName, isServerInRoom);
          if (!ok.ok()) {
            logger.WithField("server", serverName)
                .WithField("event_id", ev.EventID())
                .WithError(ok.error())
                .Error("Error checking if allowed to see event");
            // What was collected so far is returned as a success, so a short result does not prove
            // that the history ends there.
            return resultNIDs;
          }
          allowed = *ok;
          if (!allowed) {
            logger.WithField("server", serverName).WithField("event_id", ev.EventID()).Info("Not allowed to see event");
          }
        }
        if (allowed) resultNIDs.push_back(ev.EventNID);
      }

      // Also reached for a front event that was refused or ignored: its parents are judged on
      // their own state.
      for (const auto& prevEventID : ev.PrevEventIDs()) {
        if (visited.contains(prevEventID)) continue;
        // Marked before the check, so a parent shared by two events is checked and queued once,
        // and a refused one is not tried again through another child.
        visited.insert(prevEventID);
        auto ok = CheckServerAllowedToSeeEvent(ctx, db, info, prevEventID, serverName, isServerInRoom);
        if (!ok.ok()) {
          logger.WithField("server", serverName)
              .WithField("event_id", prevEventID)
              .WithError(ok.error())
              .Error("Error checking if allowed to see event");
          return resultNIDs;
        }
        // Only an allowed parent is queued. A refused one ends its branch, and what lies behind it
        // is reached only through other events.
        if (*ok) {
          next.push_back(prevEventID);
        } else {
          logger.WithField("server", serverName).WithField("event_id", prevEventID).Info("Not allowed to see event");
        }
      }
    }
    current = std::move(next);
    firstRound = false;
  }
  return resultNIDs;
}

Error QueryLatestEventsAndState(Context ctx, storage::Database& db,
                                const api::QueryLatestEventsAndStateRequest& request,
                                api::QueryLatestEventsAndStateResponse& response) {
  auto info = db.RoomInfo(ctx, request.RoomID);
  if (!info.ok() && !Is(info.error(), sqlutil::ErrNoRows)) return info.error();
  // A stub room counts as unknown. Both cases succeed with RoomExists false, so callers have to
  // test that field and not just the error.
  if (!info.ok() || info->IsStub) {
    response.RoomExists = false;
    return {};
  }
  response.RoomExists = true;
  response.RoomVersion = info->RoomVersion;

  KV_ASSIGN_OR_RETURN(auto latest, db.LatestEventIDs(ctx, info->RoomNID));
  // Only the references are moved out; the depth and the snapshot NID in latest are still used
  // below.
  response.LatestEvents = std::move(latest.References);
  response.Depth = latest.Depth;

  auto roomState = state::NewStateResolution(db, *info);
  std::vector<types::StateEntry> stateEntries;
  // An empty request means the whole current state; otherwise only the listed tuples are loaded.
  if (request.StateToFetch.empty()) {
    KV_ASSIGN_OR_RETURN(stateEntries, roomState.LoadStateAtSnapshot(ctx, latest.CurrentStateSnapshotNID));
  } else {
    KV_ASSIGN_OR_RETURN(stateEntries, roomState.LoadStateAtSnapshotForStringTuples(ctx, latest.CurrentStateSnapshotNID,
                                                                                   request.StateToFetch));
  }

  KV_ASSIGN_OR_RETURN(auto stateEvents, LoadStateEvents(ctx, db, stateEntries));
  // Events are appended, so a response that is used twice would keep those of the first call.
  for (const auto& ev : stateEvents) response.StateEvents.push_back(ev.Headered(info->RoomVersion));
  return {};
}

}  // namespace korvalin::roomserver::helpers
