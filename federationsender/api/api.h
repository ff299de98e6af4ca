#pragma once
// The federation sender's internal API: the outgoing federation calls
// other components make through one gate that honours each server's
// back-off and blacklist, the remote joins, leaves, invites and peeks of
// the room server, alias lookups on other servers, marking servers alive,
// the wake-up broadcast, and the joined hosts and notary keys it keeps.

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "federationsender/api/errors.h"
#include "hollowmere/clientevent.h"
#include "hollowmere/devicetypes.h"
#include "hollowmere/event.h"
#include "hollowmere/federationtypes.h"
#include "hollowmere/identifiers.h"
#include "hollowmere/keys.h"
#include "hollowmere/msctypes.h"
#include "hollowmere/roomversion.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "internal/eventutil/recordjson.h"
#include "lindquay/errors.h"

namespace korvalin::federationsender::api {

using hollowmere::ServerName;

// The outgoing federation calls, with plain arguments. The federation
// client answers them directly; the component adds the gate.
class FederationClient {
 public:
  virtual ~FederationClient() = default;

  // GET /backfill/{roomID}?limit=…&v=…
  virtual Result<hollowmere::Transaction> Backfill(Context ctx, const ServerName& destination,
                                                   const std::string& roomID, int limit,
                                                   const std::vector<std::string>& eventIDs) = 0;
  // POST /user/keys/claim; user ID -> device ID -> key algorithm.
  virtual Result<hollowmere::RespClaimKeys> ClaimKeys(
      Context ctx, const ServerName& destination,
      const std::map<std::string, std::map<std::string, std::string>>& oneTimeKeys) = 0;
  // GET /event/{eventID}.
  virtual Result<hollowmere::Transaction> GetEvent(Context ctx, const ServerName& destination,
                                                   const std::string& eventID) = 0;
  // GET /user/devices/{userID}.
  virtual Result<hollowmere::RespUserDevices> GetUserDevices(Context ctx, const ServerName& destination,
                                                             const std::string& userID) = 0;
  // POST /_matrix/key/v2/query.
  virtual Result<std::vector<hollowmere::ServerKeys>> LookupServerKeys(
      Context ctx, const ServerName& destination, const hollowmere::KeyLookupRequests& keyRequests) = 0;
  // GET /state/{roomID}?event_id=…, read for the room version.
  virtual Result<hollowmere::RespState> LookupState(Context ctx, const ServerName& destination,
                                                    const std::string& roomID, const std::string& eventID,
                                                    const hollowmere::RoomVersion& roomVersion) = 0;
  // GET /state_ids/{roomID}?event_id=…
  virtual Result<hollowmere::RespStateIDs> LookupStateIDs(Context ctx, const ServerName& destination,
                                                          const std::string& roomID, const std::string& eventID) = 0;
  // POST /_matrix/federation/unstable/event_relationships.
  virtual Result<hollowmere::MSC2836EventRelationshipsResponse> MSC2836EventRelationships(
      Context ctx, const ServerName& destination, const hollowmere::MSC2836EventRelationshipsRequest& r,
      const hollowmere::RoomVersion& roomVersion) = 0;
  // POST /_matrix/federation/unstable/org.matrix.msc2946/spaces/{roomID}.
  virtual Result<hollowmere::MSC2946SpacesResponse> MSC2946Spaces(Context ctx, const ServerName& destination,
                                                                  const std::string& roomID,
                                                                  const hollowmere::MSC2946SpacesRequest& r) = 0;
  // POST /user/keys/query; user ID -> device IDs (empty for all).
  virtual Result<hollowmere::RespQueryKeys> QueryKeys(Context ctx, const ServerName& destination,
                                                      const std::map<std::string, std::vector<std::string>>& keys) = 0;
};

struct PerformDirectoryLookupRequest {
  std::string RoomAlias;              // "room_alias"
  hollowmere::ServerName ServerName;  // "server_name"
  static auto JSONFields() {
    using R = PerformDirectoryLookupRequest;
    using eventutil::Field;
    return std::tuple{Field("room_alias", &R::RoomAlias), Field("server_name", &R::ServerName)};
  }
};
struct PerformDirectoryLookupResponse {
  std::string RoomID;                               // "room_id"
  std::vector<hollowmere::ServerName> ServerNames;  // "server_names"
  static auto JSONFields() {
    using R = PerformDirectoryLookupResponse;
    using eventutil::Field;
    return std::tuple{Field("room_id", &R::RoomID), Field("server_names", &R::ServerNames)};
  }
};

struct PerformInviteRequest {
  hollowmere::RoomVersion RoomVersion;  // "room_version"
  // The signed invite.
  hollowmere::HeaderedEvent Event;                                 // "event"
  std::vector<hollowmere::InviteV2StrippedState> InviteRoomState;  // "invite_room_state"
  static auto JSONFields() {
    using R = PerformInviteRequest;
    using eventutil::Field;
    return std::tuple{Field("room_version", &R::RoomVersion), Field("event", &R::Event),
                      Field("invite_room_state", &R::InviteRoomState)};
  }
};
struct PerformInviteResponse {
  // The invite as it was sent, with the invitee's server's signature added.
  hollowmere::HeaderedEvent Event;  // "event"
  static auto JSONFields() {
    using R = PerformInviteResponse;
    using eventutil::Field;
    return std::tuple{Field("event", &R::Event)};
  }
};

struct PerformJoinRequest {
  std::string RoomID;  // "room_id"
  std::string UserID;  // "user_id"
  // The servers to try.
  std::vector<hollowmere::ServerName> ServerNames;  // "server_names"
  // Extra content of the join event.
  boost::json::object Content;  // "content"
  static auto JSONFields() {
    using R = PerformJoinRequest;
    using eventutil::Field;
    return std::tuple{Field("room_id", &R::RoomID), Field("user_id", &R::UserID),
                      Field("server_names", &R::ServerNames), Field("content", &R::Content)};
  }
};
struct PerformJoinResponse {
  // The server the join went through; empty when none did.
  hollowmere::ServerName JoinedVia;
  // The last remote failure; absent on success.
  std::optional<lindquay::HTTPError> LastError;
  static auto JSONFields() {
    using R = PerformJoinResponse;
    using eventutil::Field;
    return std::tuple{Field("JoinedVia", &R::JoinedVia), Field("LastError", &R::LastError)};
  }
};

struct PerformLeaveRequest {
  std::string RoomID;                               // "room_id"
  std::string UserID;                               // "user_id"
  std::vector<hollowmere::ServerName> ServerNames;  // "server_names"
  static auto JSONFields() {
    using R = PerformLeaveRequest;
    using eventutil::Field;
    return std::tuple{Field("room_id", &R::RoomID), Field("user_id", &R::UserID),
                      Field("server_names", &R::ServerNames)};
  }
};
struct PerformLeaveResponse {
  static auto JSONFields() { return std::tuple{}; }
};

struct PerformOutboundPeekRequest {
  std::string RoomID;                               // "room_id"
  std::vector<hollowmere::ServerName> ServerNames;  // "server_names"
  static auto JSONFields() {
    using R = PerformOutboundPeekRequest;
    using eventutil::Field;
    return std::tuple{Field("room_id", &R::RoomID), Field("server_names", &R::ServerNames)};
  }
};
struct PerformOutboundPeekResponse {
  // The last remote failure; absent on success.
  std::optional<lindquay::HTTPError> LastError;
  static auto JSONFields() {
    using R = PerformOutboundPeekResponse;
    using eventutil::Field;
    return std::tuple{Field("LastError", &R::LastError)};
  }
};

struct QueryJoinedHostServerNamesInRoomRequest {
  std::string RoomID;  // "room_id"
  static auto JSONFields() {
    using R = QueryJoinedHostServerNamesInRoomRequest;
    using eventutil::Field;
    return std::tuple{Field("room_id", &R::RoomID)};
  }
};
struct QueryJoinedHostServerNamesInRoomResponse {
  std::vector<hollowmere::ServerName> ServerNames;  // "server_names"
  static auto JSONFields() {
    using R = QueryJoinedHostServerNamesInRoomResponse;
    using eventutil::Field;
    return std::tuple{Field("server_names", &R::ServerNames)};
  }
};

struct PerformServersAliveRequest {
  std::vector<hollowmere::ServerName> Servers;
  static auto JSONFields() {
    using R = PerformServersAliveRequest;
    using eventutil::Field;
    return std::tuple{Field("Servers", &R::Servers)};
  }
};
struct PerformServersAliveResponse {
  static auto JSONFields() { return std::tuple{}; }
};

struct PerformBroadcastEDURequest {
  // Only these of the joined hosts (a node that has just become
  // reachable); every joined host when empty.
  std::vector<hollowmere::ServerName> Servers;
  static auto JSONFields() {
    using R = PerformBroadcastEDURequest;
    using eventutil::Field;
    return std::tuple{Field("Servers", &R::Servers)};
  }
};
struct PerformBroadcastEDUResponse {
  static auto JSONFields() { return std::tuple{}; }
};

struct QueryServerKeysRequest {
  hollowmere::ServerName ServerName;
  std::map<hollowmere::KeyID, hollowmere::PublicKeyNotaryQueryCriteria> KeyIDToCriteria;

  // The key IDs asked for.
  std::vector<hollowmere::KeyID> KeyIDs() const {
    std::vector<hollowmere::KeyID> ids;
    ids.reserve(KeyIDToCriteria.size());
    for (const auto& [id, criteria] : KeyIDToCriteria) ids.push_back(id);
    return ids;
  }
  static auto JSONFields() {
    using R = QueryServerKeysRequest;
    using eventutil::Field;
    return std::tuple{Field("ServerName", &R::ServerName), Field("KeyIDToCriteria", &R::KeyIDToCriteria)};
  }
};
struct QueryServerKeysResponse {
  std::vector<hollowmere::ServerKeys> ServerKeys;
  static auto JSONFields() {
    using R = QueryServerKeysResponse;
    using eventutil::Field;
    return std::tuple{Field("ServerKeys", &R::ServerKeys)};
  }
};

// The two queries other components ask of the federation sender without
// needing the rest of it.
class FederationSenderQueryAPI {
 public:
  virtual ~FederationSenderQueryAPI() = default;
  // The servers with users joined to the room, as far as this server knows.
  virtual Error QueryJoinedHostServerNamesInRoom(Context ctx, const QueryJoinedHostServerNamesInRoomRequest& req,
                                                 QueryJoinedHostServerNamesInRoomResponse& res) = 0;
  // Another server's signing keys, from the notary cache or from the server.
  virtual Error QueryServerKeys(Context ctx, const QueryServerKeysRequest& req, QueryServerKeysResponse& res) = 0;
};

class FederationSenderInternalAPI : public FederationClient, public FederationSenderQueryAPI {
 public:
  // Sends the wake-up EDU to every server joined to a room here, then marks
  // them alive.
  virtual Error PerformBroadcastEDU(Context ctx, const PerformBroadcastEDURequest& req,
                                    PerformBroadcastEDUResponse& res) = 0;
  // Asks the alias's server for the room and the servers in it.
  virtual Error PerformDirectoryLookup(Context ctx, const PerformDirectoryLookupRequest& req,
                                       PerformDirectoryLookupResponse& res) = 0;
  // Sends the invite to the invitee's server.
  virtual Error PerformInvite(Context ctx, const PerformInviteRequest& req, PerformInviteResponse& res) = 0;
  // Joins through the servers in turn; a failure is in res.LastError.
  virtual void PerformJoin(Context ctx, const PerformJoinRequest& req, PerformJoinResponse& res) = 0;
  // Leaves through the servers in turn.
  virtual Error PerformLeave(Context ctx, const PerformLeaveRequest& req, PerformLeaveResponse& res) = 0;
  // Peeks into the room through the servers in turn and hands its state to
  // the room server.
  virtual Error PerformOutboundPeek(Context ctx, const PerformOutboundPeekRequest& req,
                                    PerformOutboundPeekResponse& res) = 0;
  // Takes each server off the blacklist, ends its back-off and retries its
  // outgoing queue at once.
  virtual Error PerformServersAlive(Context ctx, const PerformServersAliveRequest& req,
                                    PerformServersAliveResponse& res) = 0;
};

}  // namespace korvalin::federationsender::api
