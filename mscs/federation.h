#pragma once
// What the experimental features ask of the federation sender: the servers
// joined to a room, and their two calls to another server. The process
// hands them the federation sender (SenderFederation); DirectFederation
// serves where there is none, as in tests of one feature.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "federationsender/api/api.h"
#include "hollowmere/client.h"
#include "hollowmere/identifiers.h"
#include "hollowmere/msctypes.h"
#include "hollowmere/roomversion.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "roomserver/api/internal_api.h"

namespace korvalin::mscs {

using federationsender::api::QueryJoinedHostServerNamesInRoomRequest;
using federationsender::api::QueryJoinedHostServerNamesInRoomResponse;

class FederationAPI {
 public:
  virtual ~FederationAPI() = default;

  // The names of the servers joined to the room.
  virtual Error QueryJoinedHostServerNamesInRoom(Context ctx, const QueryJoinedHostServerNamesInRoomRequest& req,
                                                 QueryJoinedHostServerNamesInRoomResponse& res) = 0;
  // POST /_matrix/federation/unstable/event_relationships on destination,
  // the answer read for the room version.
  virtual Result<hollowmere::MSC2836EventRelationshipsResponse> MSC2836EventRelationships(
      Context ctx, const hollowmere::ServerName& destination, const hollowmere::MSC2836EventRelationshipsRequest& r,
      const hollowmere::RoomVersion& roomVersion) = 0;
  // POST /_matrix/federation/unstable/org.matrix.msc2946/spaces/{roomID} on
  // destination.
  virtual Result<hollowmere::MSC2946SpacesResponse> MSC2946Spaces(Context ctx,
                                                                  const hollowmere::ServerName& destination,
                                                                  const std::string& roomID,
                                                                  const hollowmere::MSC2946SpacesRequest& r) = 0;
};

// How long one call to another server may take.
inline constexpr std::chrono::seconds kFederationCallTimeout{60};

// The calls made directly through the signing federation client, each
// within kFederationCallTimeout; the joined servers are those of the room's
// joined members as the room server holds them, in the order of their
// membership events, each once. Both must outlive it.
class DirectFederation final : public FederationAPI {
 public:
  DirectFederation(hollowmere::FederationClient* client, roomserver::api::RoomserverInternalAPI* rsAPI)
      : client_(client), rsAPI_(rsAPI) {}

  Error QueryJoinedHostServerNamesInRoom(Context ctx, const QueryJoinedHostServerNamesInRoomRequest& req,
                                         QueryJoinedHostServerNamesInRoomResponse& res) override;
  Result<hollowmere::MSC2836EventRelationshipsResponse> MSC2836EventRelationships(
      Context ctx, const hollowmere::ServerName& destination, const hollowmere::MSC2836EventRelationshipsRequest& r,
      const hollowmere::RoomVersion& roomVersion) override;
  Result<hollowmere::MSC2946SpacesResponse> MSC2946Spaces(Context ctx, const hollowmere::ServerName& destination,
                                                          const std::string& roomID,
                                                          const hollowmere::MSC2946SpacesRequest& r) override;

 private:
  hollowmere::FederationClient* client_;
  roomserver::api::RoomserverInternalAPI* rsAPI_;
};

// The federation sender's joined hosts and its calls, which its back-off
// gates; each call within kFederationCallTimeout. It must outlive this.
class SenderFederation final : public FederationAPI {
 public:
  explicit SenderFederation(federationsender::api::FederationSenderInternalAPI* fsAPI) : fsAPI_(fsAPI) {}

  Error QueryJoinedHostServerNamesInRoom(Context ctx, const QueryJoinedHostServerNamesInRoomRequest& req,
                                         QueryJoinedHostServerNamesInRoomResponse& res) override;
  Result<hollowmere::MSC2836EventRelationshipsResponse> MSC2836EventRelationships(
      Context ctx, const hollowmere::ServerName& destination, const hollowmere::MSC2836EventRelationshipsRequest& r,
      const hollowmere::RoomVersion& roomVersion) override;
  Result<hollowmere::MSC2946SpacesResponse> MSC2946Spaces(Context ctx, const hollowmere::ServerName& destination,
                                                          const std::string& roomID,
                                                          const hollowmere::MSC2946SpacesRequest& r) override;

 private:
  federationsender::api::FederationSenderInternalAPI* fsAPI_;
};

}  // namespace korvalin::mscs
