#include "syncapi/internal/keychange.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "internal/goformat.h"
#include "internal/log.h"

namespace korvalin::syncapi::internal {

namespace rsapi = roomserver::api;

namespace {

bool membershipEventPresent(const std::vector<hollowmere::ClientEvent>& events, const std::string& userID) {
  return std::any_of(events.begin(), events.end(), [&](const hollowmere::ClientEvent& ev) {
    return ev.Type == "m.room.member" && ev.StateKey && *ev.StateKey == userID;
  });
}

// The rooms of the response whose state, or else timeline, holds a member
// event of the user: rooms the user has just joined.
std::vector<std::string> joinedRooms(const types::Response& res, const std::string& userID) {
  std::vector<std::string> out;
  for (const auto& [room, jr] : res.Rooms.Join) {
    if (membershipEventPresent(jr.State, userID) || membershipEventPresent(jr.Timeline.Events, userID)) {
      out.push_back(room);
    }
  }
  return out;
}

std::vector<std::string> leftRooms(const types::Response& res) {
  std::vector<std::string> out;
  for (const auto& [room, lr] : res.Rooms.Leave) out.push_back(room);
  return out;
}

// The membership a member event's content names ("" when unreadable).
std::string contentMembership(const hollowmere::ClientEvent& ev) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(ev.Content, ec);
  if (ec || !v.is_object()) return "";
  const boost::json::value* m = v.as_object().if_contains("membership");
  return m && m->is_string() ? std::string(m->as_string()) : "";
}

struct MembershipChanges {
  std::vector<std::string> Joiners;
  std::vector<std::string> Leavers;
};

// Who joined and who left or was banned in the timelines of the joined rooms.
MembershipChanges membershipEvents(const types::Response& res) {
  MembershipChanges out;
  for (const auto& [room, jr] : res.Rooms.Join) {
    for (const auto& ev : jr.Timeline.Events) {
      if (ev.Type != "m.room.member" || !ev.StateKey) continue;
      std::string membership = contentMembership(ev);
      if (membership == "join") {
        out.Joiners.push_back(*ev.StateKey);
      } else if (membership == "leave" || membership == "ban") {
        out.Leavers.push_back(*ev.StateKey);
      }
    }
  }
  return out;
}

// The changed users who share a room with the user, and the counts of
// shared rooms (none when the room server could not tell: then everyone
// passes and every count reads 0).
std::pair<std::map<std::string, int64_t>, std::vector<std::string>> filterSharedUsers(
    Context ctx, rsapi::RoomserverInternalAPI& rsAPI, const std::string& userID,
    const std::vector<std::string>& changed) {
  rsapi::QuerySharedUsersRequest req;
  req.UserID = userID;
  rsapi::QuerySharedUsersResponse res;
  if (Error err = rsAPI.QuerySharedUsers(ctx, req, res)) return {{}, changed};
  std::map<std::string, int64_t> counts = std::move(res.UserIDsToCount);
  counts[userID] = 1;
  std::vector<std::string> kept;
  for (const auto& u : changed) {
    auto it = counts.find(u);
    if (it != counts.end() && it->second > 0) kept.push_back(u);
  }
  return {std::move(counts), std::move(kept)};
}

// Appends to a list only what it does not hold yet, in order. A set of
// what it holds keeps that linear: a catch-up over the whole key-change log
// brings as many users as the node has.
class UniqueList {
 public:
  UniqueList(std::vector<std::string>& list, bool& changed)
      : list_(list), changed_(changed), seen_(list.begin(), list.end()) {}
  void Add(const std::string& item) {
    if (!seen_.insert(item).second) return;
    list_.push_back(item);
    changed_ = true;
  }

 private:
  std::vector<std::string>& list_;
  bool& changed_;
  std::set<std::string> seen_;
};

Result<rsapi::QueryBulkStateContentResponse> membersOf(Context ctx, rsapi::RoomserverInternalAPI& rsAPI,
                                                       const std::vector<std::string>& rooms) {
  rsapi::QueryBulkStateContentRequest req;
  req.RoomIDs = rooms;
  req.AllowWildcards = true;
  req.StateTuples = {{"m.room.member", "*"}};
  rsapi::QueryBulkStateContentResponse res;
  KV_TRY(rsAPI.QueryBulkStateContent(ctx, req, res));
  return res;
}

Result<rsapi::QuerySharedUsersResponse> sharedUsers(Context ctx, rsapi::RoomserverInternalAPI& rsAPI,
                                                    const std::string& userID, std::vector<std::string> include,
                                                    std::vector<std::string> exclude) {
  rsapi::QuerySharedUsersRequest req;
  req.UserID = userID;
  req.IncludeRoomIDs = std::move(include);
  req.ExcludeRoomIDs = std::move(exclude);
  rsapi::QuerySharedUsersResponse res;
  KV_TRY(rsAPI.QuerySharedUsers(ctx, req, res));
  return res;
}

}  // namespace

Result<TrackedUsers> TrackChangedUsers(Context ctx, rsapi::RoomserverInternalAPI& rsAPI, const std::string& userID,
                                       const std::vector<std::string>& newlyJoinedRooms,
                                       const std::vector<std::string>& newlyLeftRooms) {
  TrackedUsers out;
  KV_ASSIGN_OR_RETURN(rsapi::QuerySharedUsersResponse shared, sharedUsers(ctx, rsAPI, userID, newlyLeftRooms, {}));
  KV_ASSIGN_OR_RETURN(rsapi::QueryBulkStateContentResponse left, membersOf(ctx, rsAPI, newlyLeftRooms));
  for (const auto& [room, state] : left.Rooms) {
    for (const auto& [tuple, membership] : state) {
      if (membership == "join") shared.UserIDsToCount[tuple.StateKey]--;
    }
  }
  for (const auto& [user, count] : shared.UserIDsToCount) {
    if (count <= 0) out.Left.push_back(user);
  }

  KV_ASSIGN_OR_RETURN(rsapi::QuerySharedUsersResponse before, sharedUsers(ctx, rsAPI, userID, {}, newlyJoinedRooms));
  KV_ASSIGN_OR_RETURN(rsapi::QueryBulkStateContentResponse joined, membersOf(ctx, rsAPI, newlyJoinedRooms));
  for (const auto& [room, state] : joined.Rooms) {
    for (const auto& [tuple, membership] : state) {
      if (membership == "join" && !before.UserIDsToCount.contains(tuple.StateKey))
        out.Changed.push_back(tuple.StateKey);
    }
  }
  return out;
}

Result<CatchupResult> DeviceListCatchup(Context ctx, keyserver::api::KeyInternalAPI& keyAPI,
                                        rsapi::RoomserverInternalAPI& rsAPI, const std::string& userID,
                                        types::Response& res, types::LogPosition from, types::LogPosition to) {
  CatchupResult out;
  out.Position = to;
  std::vector<std::string> joined = joinedRooms(res, userID);
  std::vector<std::string> left = leftRooms(res);
  if (!joined.empty() || !left.empty()) {
    KV_ASSIGN_OR_RETURN(TrackedUsers tracked, TrackChangedUsers(ctx, rsAPI, userID, joined, left));
    res.DeviceLists.Changed = tracked.Changed;
    res.DeviceLists.Left = tracked.Left;
    out.HasNew = !tracked.Changed.empty() || !tracked.Left.empty();
  }

  keyserver::api::QueryKeyChangesRequest req;
  req.Partition = from.Partition;
  req.Offset = from.Offset;
  if (from.Offset == 0) {
    // From the oldest entry of the log.
    req.Partition = -1;
    req.Offset = -2;
  }
  req.ToOffset = to.Partition == from.Partition && to.Offset > 0 ? to.Offset : -1;
  keyserver::api::QueryKeyChangesResponse answer;
  if (from == to && !from.IsEmpty()) {
    // The log did not move since the request's position: the key server
    // would answer no user at that same position.
    answer.Partition = from.Partition;
    answer.Offset = from.Offset;
  } else {
    keyAPI.QueryKeyChanges(ctx, req, answer);
  }
  if (answer.Error) {
    LoggerFromContext(ctx).WithField("error", answer.Error->Err).Error("QueryKeyChanges failed");
    return out;
  }
  MembershipChanges changes = membershipEvents(res);
  // The shared rooms matter only for changed users and leavers. Without
  // either (most wake-ups) nothing reads the memberships of the user's
  // rooms, which costs as much as the rooms have members.
  std::map<std::string, int64_t> counts;
  std::vector<std::string> kept;
  if (!answer.UserIDs.empty() || !changes.Leavers.empty()) {
    std::tie(counts, kept) = filterSharedUsers(ctx, rsAPI, userID, answer.UserIDs);
  }
  LoggerFromContext(ctx).Debugf("QueryKeyChanges request p={},off={},to={} response p={} off={} uids={}", req.Partition,
                                req.Offset, req.ToOffset, answer.Partition, answer.Offset, GoStrings(kept));
  UniqueList changed(res.DeviceLists.Changed, out.HasNew);
  for (const auto& u : kept) changed.Add(u);
  for (const auto& u : changes.Joiners) changed.Add(u);
  UniqueList leftUsers(res.DeviceLists.Left, out.HasNew);
  for (const auto& u : changes.Leavers) {
    auto it = counts.find(u);
    if (it == counts.end() || it->second == 0) leftUsers.Add(u);
  }
  // A position before the log's first entry is the empty position: its
  // text form has no room for a negative offset.
  out.Position = types::LogPosition{answer.Partition, std::max<int64_t>(answer.Offset, 0)};
  return out;
}

Error DeviceOTKCounts(Context ctx, keyserver::api::KeyInternalAPI& keyAPI, const std::string& userID,
                      const std::string& deviceID, types::Response& res) {
  keyserver::api::QueryOneTimeKeysRequest req{userID, deviceID};
  keyserver::api::QueryOneTimeKeysResponse answer;
  keyAPI.QueryOneTimeKeys(ctx, req, answer);
  if (answer.Error) return NewError(answer.Error->Err);
  res.DeviceListsOTKCount.clear();
  for (const auto& [alg, n] : answer.Count.KeyCount) res.DeviceListsOTKCount[alg] = static_cast<int>(n);
  return {};
}

}  // namespace korvalin::syncapi::internal
