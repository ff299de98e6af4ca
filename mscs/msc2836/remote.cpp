// The parts of a request that reach other servers: an unknown start event,
// events whose children this server does not all know, and the injection
// of what comes back into the room server.

#include <algorithm>

#include "hollowmere/federationtypes.h"
#include "mscs/msc2836/walk.h"
#include "roomserver/api/wrappers.h"

namespace korvalin::mscs::msc2836 {

namespace {

// At most this many servers are asked about one event.
constexpr size_t kMaxServersAsked = 5;

// The first servers of the room to ask, leaving out this one: it has
// nothing more to give.
std::vector<hollowmere::ServerName> FirstServers(std::vector<hollowmere::ServerName> names,
                                                 const hollowmere::ServerName& thisServer) {
  // Leaving this server out before the cut keeps it from using up a place: of six names that
  // include it, the other five are all asked.
  names.erase(std::remove(names.begin(), names.end(), thisServer), names.end());
  if (names.size() > kMaxServersAsked) names.resize(kMaxServersAsked);
  return names;
}

// The form that asks a server for the direct children of an event.
hollowmere::MSC2836EventRelationshipsRequest ChildrenFetch(const std::string& parentID) {
  // The bounds are set here and not taken from the caller's request, so a walk with a small
  // breadth still asks for up to 100 children of the event.
  hollowmere::MSC2836EventRelationshipsRequest r;
  r.EventID = parentID;
  r.MaxDepth = 1;
  r.MaxBreadth = -1;
  r.Limit = 100;
  r.DepthFirst = false;
  r.RecentFirst = true;
  r.Direction = "down";
  return r;
}

}  // namespace

// Weighs the child count and hash stored for the event against what getChildMetadata gives for it
// on this server. True means that a fetch from other servers may bring in children missing here.
bool ReqCtx::hasUnexploredChildren(const std::string& eventID) {
  // A request that came from another server is answered from local data alone. Without this,
  // servers could set off requests to one another in a chain.
  if (isFederatedRequest_) return false;
  auto stored = store_.ChildMetadata(ctx_, eventID);
  if (!stored.ok()) {
    util::GetLogger(ctx_)
        .WithError(stored.error())
        .WithField("event_id", eventID)
        .Warn("failed to get ChildMetadata from db");
    // A failed lookup counts as nothing to fetch, so it costs the caller possible extra children
    // but not the answer.
    return false;
  }
  if (stored->Count == 0 || stored->Explored) return false;
  ChildMetadata local = getChildMetadata(eventID);
  // With 3 stored and 5 found locally, this server already knows more than was claimed, so there
  // is nothing to ask for. With 5 stored and 3 found, at least two are missing.
  if (stored->Count < local.Count) return false;
  if (stored->Count > local.Count) return true;
  // Equal counts can still hide different children: three stored and three local with unlike
  // hashes are not the same three.
  return stored->Hash != local.Hash;
}

// The servers come from the request's room, and the event ID serves the log lines alone. Both
// req_.RoomID and roomVersion_ must be set before the call. Each failure gives an empty list, so a
// caller that loops over the result simply asks nobody.
std::vector<hollowmere::ServerName> ReqCtx::getServersForEventID(const std::string& eventID) {
  auto log = util::GetLogger(ctx_).WithField("event_id", eventID);
  if (req_.RoomID.empty()) {
    log.Error("getServersForEventID: event exists in unknown room");
    return {};
  }
  if (roomVersion_.empty()) {
    log.Errorf("getServersForEventID: event exists in {} with unknown room version", req_.RoomID);
    return {};
  }
  QueryJoinedHostServerNamesInRoomResponse hosts;
  if (Error err = deps_.FSAPI->QueryJoinedHostServerNamesInRoom(ctx_, {req_.RoomID}, hosts)) {
    util::GetLogger(ctx_).WithError(err).Error("getServersForEventID: failed to QueryJoinedHostServerNamesInRoom");
    return {};
  }
  return FirstServers(std::move(hosts.ServerNames), deps_.ThisServer);
}

// Makes one call to one server and filters the answer. A failed call or a failed verification run
// is an error, while a single event with a bad signature is only left out, so a successful answer
// can hold fewer events than were sent, or none.
Result<ReqCtx::Response> ReqCtx::MSC2836EventRelationships(const hollowmere::MSC2836EventRelationshipsRequest& r,
                                                           const hollowmere::ServerName& server,
                                                           const hollowmere::RoomVersion& roomVersion) {
  auto res = deps_.FSAPI->MSC2836EventRelationships(ctx_, server, r, roomVersion);
  if (!res.ok()) {
    util::GetLogger(ctx_).WithError(res.error()).Error("Failed to call MSC2836EventRelationships");
    return res.error();
  }
  // Nothing of the answer is used before its signatures are checked; what
  // does not verify is dropped.
  std::vector<hollowmere::Event> all = res->Events;
  // Events and auth chain are verified as one list, so the results follow that joined order. With
  // 3 events and 2 auth events, the auth results sit at positions 3 and 4.
  all.insert(all.end(), res->AuthChain.begin(), res->AuthChain.end());
  auto verified = hollowmere::VerifyEventSignatures(ctx_, all, *deps_.KeyRing);
  if (!verified.ok()) {
    util::GetLogger(ctx_).WithError(verified.error()).Error("Failed to verify MSC2836EventRelationships response");
    return Errorf("VerifyEventSignatures: {}", verified.error());
  }
  // Rebuilds one list from the events that verified, in their old order. The offset is where that
  // list began in the joined one.
  auto keep = [&](std::vector<hollowmere::Event>& list, size_t offset) {
    std::vector<hollowmere::Event> out;
    for (size_t i = 0; i < list.size(); ++i) {
      if (Error err = (*verified)[offset + i]) {
        util::GetLogger(ctx_)
            .WithError(err)
            .WithField("event_id", list[i].EventID())
            .Warn("dropping event with a bad signature from MSC2836EventRelationships response");
        continue;
      }
      out.push_back(std::move(list[i]));
    }
    list = std::move(out);
  };
  // The count is taken before the first keep can shrink Events. If one of 3 events were dropped
  // and the size read afterwards, the auth chain would be matched from position 2 instead of 3,
  // against the wrong results.
  const size_t events = res->Events.size();
  keep(res->Events, 0);
  keep(res->AuthChain, events);
  return res;
}

// Asks the servers one after another and returns the first answer that does not fail, even one
// with no events left in it. Nothing is injected here, unlike in fetchUnknownEvent and
// fetchChildren, so that remains for the caller to do.
std::optional<ReqCtx::Response> ReqCtx::remoteEventRelationships(const std::string& eventID) {
  if (isFederatedRequest_) return std::nullopt;
  for (const auto& server : getServersForEventID(eventID)) {
    auto res = MSC2836EventRelationships(req_.Forwarded(eventID), server, roomVersion_);
    if (!res.ok()) {
      util::GetLogger(ctx_)
          .WithError(res.error())
          .WithField("server", server)
          .Error("remoteEventRelationships: failed to call MSC2836EventRelationships");
      continue;
    }
    return std::move(*res);
  }
  return std::nullopt;
}

// Finds an event this server does not have, in a room the caller must name, since an unknown event
// cannot tell its own. The room version and the user's membership are settled first, and no server
// is asked if either query fails or the user is not in the room.
std::optional<hollowmere::HeaderedEvent> ReqCtx::fetchUnknownEvent(const std::string& eventID,
                                                                   const std::string& roomID) {
  if (isFederatedRequest_ || roomID.empty()) return std::nullopt;
  auto log = util::GetLogger(ctx_).WithField("room_id", roomID);

  roomserver::api::QueryRoomVersionForRoomResponse version;
  if (Error err = deps_.RSAPI->QueryRoomVersionForRoom(ctx_, {roomID}, version)) {
    log.WithError(err).Warn("failed to query room version for room, does this room exist?");
    return std::nullopt;
  }
  roomserver::api::QueryMembershipForUserRequest mq;
  mq.RoomID = roomID;
  mq.UserID = userID_;
  roomserver::api::QueryMembershipForUserResponse membership;
  if (Error err = deps_.RSAPI->QueryMembershipForUser(ctx_, mq, membership)) {
    log.WithError(err).Warn("failed to query membership for user in room");
    return std::nullopt;
  }
  if (!membership.IsInRoom) return std::nullopt;

  QueryJoinedHostServerNamesInRoomResponse hosts;
  if (Error err = deps_.FSAPI->QueryJoinedHostServerNamesInRoom(ctx_, {roomID}, hosts)) {
    log.WithError(err).Error("failed to QueryJoinedHostServerNamesInRoom");
    return std::nullopt;
  }
  std::vector<hollowmere::ServerName> servers = FirstServers(std::move(hosts.ServerNames), deps_.ThisServer);
  for (const auto& server : servers) {
    auto res = MSC2836EventRelationships(req_.Forwarded(eventID), server, version.RoomVersion);
    // The call has already logged its error, so the loop just moves on to the next server.
    if (!res.ok()) continue;
    // The whole answer is injected before the wanted event is looked for. An answer without that
    // event still adds to what this server knows, and the next server is then asked.
    injectResponseToRoomserver(*res);
    for (const auto& ev : res->Events) {
      // The event is taken from the answer and not read back from the room server, so it is
      // returned even when the injection failed, which is only logged.
      if (ev.EventID() == eventID) return ev.Headered(version.RoomVersion);
    }
  }
  std::string tried;
  for (const auto& s : servers) tried += (tried.empty() ? "" : " ") + s;
  log.WithField("servers", "[" + tried + "]").Warn("failed to query event relationships");
  return std::nullopt;
}

// Stops at the first server that answers, even if it sent no children. Nothing is returned: what
// was found is handed to the room server, and a caller has to read the store again to see it.
void ReqCtx::fetchChildren(const std::string& parentID) {
  for (const auto& server : getServersForEventID(parentID)) {
    auto res = MSC2836EventRelationships(ChildrenFetch(parentID), server, roomVersion_);
    if (!res.ok()) {
      util::GetLogger(ctx_)
          .WithError(res.error())
          .WithField("server", server)
          .Error("includeChildren: failed to call MSC2836EventRelationships");
      continue;
    }
    injectResponseToRoomserver(*res);
    return;
  }
}

// Sends state and auth events ahead of the rest, then records what each event claims about its own
// children. Errors are logged and not returned, so callers cannot tell whether the injection
// worked.
void ReqCtx::injectResponseToRoomserver(const Response& res) {
  hollowmere::RespState state;
  std::vector<hollowmere::Event> others;
  for (const auto& ev : res.Events) {
    if (ev.StateKey()) {
      state.StateEvents.push_back(ev);
    } else {
      others.push_back(ev);
    }
  }
  state.AuthEvents = res.AuthChain;
  auto ordered = state.Events();
  if (!ordered.ok()) {
    util::GetLogger(ctx_)
        .WithError(ordered.error())
        .Error("failed to calculate order to send events in MSC2836EventRelationshipsResponse");
    // Without an order nothing is sent, the non-state events included, and the store is left as it
    // was.
    return;
  }
  std::vector<hollowmere::Event> events = std::move(*ordered);
  events.insert(events.end(), others.begin(), others.end());

  std::vector<roomserver::api::InputRoomEvent> ires;
  ires.reserve(events.size());
  for (const auto& ev : events) {
    roomserver::api::InputRoomEvent in;
    // Outliers are held apart from the room's timeline. These events were found through their
    // relationships and not by following the room's history, so they have no place in it yet.
    in.Kind = roomserver::api::KindOutlier;
    in.Event = ev.Headered(res.RoomVersion);
    in.AuthEventIDs = ev.AuthEventIDs();
    ires.push_back(std::move(in));
  }
  // What comes back is kept even when the caller has gone.
  const Context background = Context::Background();
  // A failure here does not end the method: the store is still told to forget, and the child
  // metadata is still updated.
  if (Error err = roomserver::api::SendInputRoomEvents(background, *deps_.RSAPI, ires)) {
    util::GetLogger(ctx_).WithError(err).Error(
        "failed to inject MSC2836EventRelationshipsResponse into the roomserver");
  }
  // What came in may be the children of events already read.
  store_.Forget();
  for (const auto& in : ires) {
    // Each event is updated by itself, so one failure does not keep the later ones from being
    // recorded.
    if (Error err = store_.UpdateChildMetadata(background, *in.Event)) {
      util::GetLogger(ctx_)
          .WithError(err)
          .WithField("event_id", in.Event->EventRef().EventID())
          .Warn("failed to update child metadata for event");
    }
  }
}

}  // namespace korvalin::mscs::msc2836
