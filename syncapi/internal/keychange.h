#pragma once
// Device-list changes for clients: whose device lists changed ("changed")
// and with whom the user no longer shares a room ("left"), read from the
// key server's key-change log and from the rooms a sync response joins or
// leaves; and the one-time key counts of the user's own device.

#include <map>
#include <string>
#include <vector>

#include "internal/context.h"
#include "internal/errors.h"
#include "keyserver/api/api.h"
#include "roomserver/api/internal_api.h"
#include "syncapi/types/types.h"

namespace korvalin::syncapi::internal {

struct CatchupResult {
  types::LogPosition Position;
  bool HasNew = false;
};

// Fills res's device lists from the rooms it joins and leaves and from the
// key-change log between from and to. A failure of the room server ends it
// with an error; a failure of the key server is logged and keeps to.
Result<CatchupResult> DeviceListCatchup(Context ctx, keyserver::api::KeyInternalAPI& keyAPI,
                                        roomserver::api::RoomserverInternalAPI& rsAPI, const std::string& userID,
                                        types::Response& res, types::LogPosition from, types::LogPosition to);

// res's one-time key counts from the key server.
Error DeviceOTKCounts(Context ctx, keyserver::api::KeyInternalAPI& keyAPI, const std::string& userID,
                      const std::string& deviceID, types::Response& res);

struct TrackedUsers {
  std::vector<std::string> Changed;
  std::vector<std::string> Left;
};

// The users who share a room with the user for the first time because of
// the newly joined rooms (changed), and those who no longer share any room
// after the newly left ones (left).
Result<TrackedUsers> TrackChangedUsers(Context ctx, roomserver::api::RoomserverInternalAPI& rsAPI,
                                       const std::string& userID, const std::vector<std::string>& newlyJoinedRooms,
                                       const std::vector<std::string>& newlyLeftRooms);

}  // namespace korvalin::syncapi::internal
