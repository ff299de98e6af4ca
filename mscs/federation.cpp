/*
 * Answers which servers are joined to a room and carries two kinds of request to another server,
 * in two interchangeable ways. DirectFederation works out the joined servers from the room
 * server's membership events and calls out through its client, while SenderFederation forwards
 * everything to the federation sender. Both pass their remote calls through Bounded, and the room
 * queries run under the caller's context alone.
 */
#include "mscs/federation.h"

#include <algorithm>

namespace korvalin::mscs {

Error DirectFederation::QueryJoinedHostServerNamesInRoom(Context ctx,
                                                         const QueryJoinedHostServerNamesInRoomRequest& req,
                                                         QueryJoinedHostServerNamesInRoomResponse& res) {
  roomserver::api::QueryMembershipsForRoomRequest q;
  q.JoinedOnly = true;
  q.RoomID = req.RoomID;
  roomserver::api::QueryMembershipsForRoomResponse members;
  if (Error err = rsAPI_->QueryMembershipsForRoom(ctx, q, members)) {
    return Errorf("QueryMembershipsForRoom: {}", err);
  }
  // Cleared only once the query has succeeded, so on an error the caller's list stays as it was.
  res.ServerNames.clear();
  for (const auto& ev : members.JoinEvents) {
    if (!ev.StateKey) continue;
    // The state key of a membership event is the user ID, so "@bob:hs1" yields the server "hs1". A
    // key that does not parse is skipped and does not fail the whole query.
    auto split = hollowmere::SplitID('@', *ev.StateKey);
    if (!split.ok()) continue;
    // A linear search keeps first-seen order: members on a, b, a give a, b.
    if (std::find(res.ServerNames.begin(), res.ServerNames.end(), split->server) == res.ServerNames.end()) {
      res.ServerNames.push_back(split->server);
    }
  }
  return {};
}

namespace {

// One call to another server, bounded by kFederationCallTimeout.
template <class Call>
auto Bounded(Context ctx, Call call) {
  auto [bounded, cancel] = WithTimeout(ctx, kFederationCallTimeout);
  auto res = call(bounded);
  // Cancelled only after the call has returned, since cancelling sooner would abort it.
  cancel();
  return res;
}

}  // namespace

Result<hollowmere::MSC2836EventRelationshipsResponse> DirectFederation::MSC2836EventRelationships(
    Context ctx, const hollowmere::ServerName& destination, const hollowmere::MSC2836EventRelationshipsRequest& r,
    const hollowmere::RoomVersion& roomVersion) {
  // The lambda must use c, not ctx, or the deadline is lost. Capturing by reference works because
  // Bounded runs the call before it returns.
  return Bounded(ctx, [&](Context c) { return client_->MSC2836EventRelationships(c, destination, r, roomVersion); });
}

Result<hollowmere::MSC2946SpacesResponse> DirectFederation::MSC2946Spaces(Context ctx,
                                                                          const hollowmere::ServerName& destination,
                                                                          const std::string& roomID,
                                                                          const hollowmere::MSC2946SpacesRequest& r) {
  return Bounded(ctx, [&](Context c) { return client_->MSC2946Spaces(c, destination, roomID, r); });
}

Error SenderFederation::QueryJoinedHostServerNamesInRoom(Context ctx,
                                                         const QueryJoinedHostServerNamesInRoomRequest& req,
                                                         QueryJoinedHostServerNamesInRoomResponse& res) {
  // The error is returned as it comes, without the prefix DirectFederation adds.
  return fsAPI_->QueryJoinedHostServerNamesInRoom(ctx, req, res);
}

Result<hollowmere::MSC2836EventRelationshipsResponse> SenderFederation::MSC2836EventRelationships(
    Context ctx, const hollowmere::ServerName& destination, const hollowmere::MSC2836EventRelationshipsRequest& r,
    const hollowmere::RoomVersion& roomVersion) {
  return Bounded(ctx, [&](Context c) { return fsAPI_->MSC2836EventRelationships(c, destination, r, roomVersion); });
}

Result<hollowmere::MSC2946SpacesResponse> SenderFederation::MSC2946Spaces(Context ctx,
                                                                          const hollowmere::ServerName& destination,
                                                                          const std::string& roomID,
                                                                          const hollowmere::MSC2946SpacesRequest& r) {
  return Bounded(ctx, [&](Context c) { return fsAPI_->MSC2946Spaces(c, destination, roomID, r); });
}

}  // namespace korvalin::mscs
