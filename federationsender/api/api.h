#pragma once
// The federation sender's internal API, as far as other components use it
// so far: the remote joins, leaves, invites and peeks of the room server,
// the backfill, event and state fetches of its backfiller, alias lookups on
// other servers, and marking servers alive. The component itself fills this
// in.

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "hollowmere/clientevent.h"
#include "hollowmere/event.h"
#include "hollowmere/federationtypes.h"
#include "hollowmere/identifiers.h"
#include "hollowmere/roomversion.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "lindquay/errors.h"

namespace korvalin::federationsender::api {

struct PerformDirectoryLookupRequest {
  std::string RoomAlias;              // "room_alias"
  hollowmere::ServerName ServerName;  // "server_name"
};
struct PerformDirectoryLookupResponse {
  std::string RoomID;                               // "room_id"
  std::vector<hollowmere::ServerName> ServerNames;  // "server_names"
};

struct PerformInviteRequest {
  hollowmere::RoomVersion RoomVersion;  // "room_version"
  // The signed invite.
  hollowmere::HeaderedEvent Event;                                 // "event"
  std::vector<hollowmere::InviteV2StrippedState> InviteRoomState;  // "invite_room_state"
};
struct PerformInviteResponse {
  // The invite as the invitee's server signed it.
  hollowmere::HeaderedEvent Event;  // "event"
};

struct PerformJoinRequest {
  std::string RoomID;  // "room_id"
  std::string UserID;  // "user_id"
  // The servers to try.
  std::vector<hollowmere::ServerName> ServerNames;  // "server_names"
  // Extra content of the join event.
  boost::json::object Content;  // "content"
};
struct PerformJoinResponse {
  // The server the join went through; empty when none did.
  hollowmere::ServerName JoinedVia;
  // The last remote failure; absent on success.
  std::optional<lindquay::HTTPError> LastError;
};

struct PerformLeaveRequest {
  std::string RoomID;                               // "room_id"
  std::string UserID;                               // "user_id"
  std::vector<hollowmere::ServerName> ServerNames;  // "server_names"
};
struct PerformLeaveResponse {};

struct PerformOutboundPeekRequest {
  std::string RoomID;                               // "room_id"
  std::vector<hollowmere::ServerName> ServerNames;  // "server_names"
};
struct PerformOutboundPeekResponse {
  // The last remote failure; absent on success.
  std::optional<lindquay::HTTPError> LastError;
};

struct PerformServersAliveRequest {
  std::vector<hollowmere::ServerName> Servers;
};
struct PerformServersAliveResponse {};

class FederationSenderInternalAPI {
 public:
  virtual ~FederationSenderInternalAPI() = default;

  // Calls to one server, answered as that server answered.
  // Events before fromEventIDs (GET /backfill).
  virtual Result<hollowmere::Transaction> Backfill(Context ctx, const hollowmere::ServerName& destination,
                                                   const std::string& roomID, int limit,
                                                   const std::vector<std::string>& fromEventIDs) = 0;
  // The event with that ID (GET /event).
  virtual Result<hollowmere::Transaction> GetEvent(Context ctx, const hollowmere::ServerName& destination,
                                                   const std::string& eventID) = 0;
  // The state before the event and its auth chain (GET /state).
  virtual Result<hollowmere::RespState> LookupState(Context ctx, const hollowmere::ServerName& destination,
                                                    const std::string& roomID, const std::string& eventID,
                                                    const hollowmere::RoomVersion& roomVersion) = 0;
  // The IDs of the state before the event and of its auth chain (GET
  // /state_ids).
  virtual Result<hollowmere::RespStateIDs> LookupStateIDs(Context ctx, const hollowmere::ServerName& destination,
                                                          const std::string& roomID, const std::string& eventID) = 0;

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
  // Takes each server off the blacklist (a failure there is ignored) and
  // retries its outgoing queue at once.
  virtual Error PerformServersAlive(Context ctx, const PerformServersAliveRequest& req,
                                    PerformServersAliveResponse& res) = 0;
};

}  // namespace korvalin::federationsender::api
