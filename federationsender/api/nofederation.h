/*
 * Answers the whole internal API without a network, in one of three ways. Calls that need another
 * server's answer return an error from refuse, which names the operation. PerformJoin returns
 * nothing, so its failure travels in the response, and the broadcast, alive and joined-hosts calls
 * succeed with nothing done or an empty list. The shared error object is the only state, so calls
 * may come in any order.
 */
#pragma once
// The federation sender of a build that has none: every operation that
// would reach another server fails with ErrNoFederation, so nothing remote
// ever looks as if it had worked. Tests derive from it and override only the
// operations they script.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "federationsender/api/api.h"

namespace korvalin::federationsender::api {

// Compare by identity (Is).
inline const Error& ErrNoFederation = *new Error(NewError("no federation in this build"));

// Overrides every pure virtual of its three bases, so a subclass that replaces one call inherits a
// defined answer for the rest.
class NoFederation : public FederationSenderInternalAPI {
 public:
  Result<hollowmere::Transaction> Backfill(Context, const ServerName&, const std::string&, int,
                                           const std::vector<std::string>&) override {
    return refuse("Backfill");
  }
  Result<hollowmere::RespClaimKeys> ClaimKeys(
      Context, const ServerName&, const std::map<std::string, std::map<std::string, std::string>>&) override {
    return refuse("ClaimKeys");
  }
  Result<hollowmere::Transaction> GetEvent(Context, const ServerName&, const std::string&) override {
    return refuse("GetEvent");
  }
  Result<hollowmere::RespUserDevices> GetUserDevices(Context, const ServerName&, const std::string&) override {
    return refuse("GetUserDevices");
  }
  Result<std::vector<hollowmere::ServerKeys>> LookupServerKeys(Context, const ServerName&,
                                                               const hollowmere::KeyLookupRequests&) override {
    return refuse("LookupServerKeys");
  }
  Result<hollowmere::RespState> LookupState(Context, const ServerName&, const std::string&, const std::string&,
                                            const hollowmere::RoomVersion&) override {
    return refuse("LookupState");
  }
  Result<hollowmere::RespStateIDs> LookupStateIDs(Context, const ServerName&, const std::string&,
                                                  const std::string&) override {
    return refuse("LookupStateIDs");
  }
  Result<hollowmere::MSC2836EventRelationshipsResponse> MSC2836EventRelationships(
      Context, const ServerName&, const hollowmere::MSC2836EventRelationshipsRequest&,
      const hollowmere::RoomVersion&) override {
    return refuse("MSC2836EventRelationships");
  }
  Result<hollowmere::MSC2946SpacesResponse> MSC2946Spaces(Context, const ServerName&, const std::string&,
                                                          const hollowmere::MSC2946SpacesRequest&) override {
    return refuse("MSC2946Spaces");
  }
  Result<hollowmere::RespQueryKeys> QueryKeys(Context, const ServerName&,
                                              const std::map<std::string, std::vector<std::string>>&) override {
    return refuse("QueryKeys");
  }
  // Nobody to wake.
  Error PerformBroadcastEDU(Context, const PerformBroadcastEDURequest&, PerformBroadcastEDUResponse&) override {
    return {};
  }
  Error PerformDirectoryLookup(Context, const PerformDirectoryLookupRequest&,
                               PerformDirectoryLookupResponse&) override {
    return refuse("PerformDirectoryLookup");
  }
  Error PerformInvite(Context, const PerformInviteRequest&, PerformInviteResponse&) override {
    return refuse("PerformInvite");
  }
  // With a void return, LastError is the only sign of failure; left unset, it would read as a
  // success.
  void PerformJoin(Context, const PerformJoinRequest&, PerformJoinResponse& res) override {
    // A reused response may still name a server from an earlier join.
    res.JoinedVia.clear();
    res.LastError = remoteFailure();
  }
  Error PerformLeave(Context, const PerformLeaveRequest&, PerformLeaveResponse&) override {
    return refuse("PerformLeave");
  }
  Error PerformOutboundPeek(Context, const PerformOutboundPeekRequest&, PerformOutboundPeekResponse& res) override {
    // The failure goes out twice: in the response, and as the returned error that names the
    // operation.
    res.LastError = remoteFailure();
    return refuse("PerformOutboundPeek");
  }
  // No server is blacklisted and no queue waits: nothing to do.
  Error PerformServersAlive(Context, const PerformServersAliveRequest&, PerformServersAliveResponse&) override {
    return {};
  }
  // No server is known to be in any room.
  Error QueryJoinedHostServerNamesInRoom(Context, const QueryJoinedHostServerNamesInRoomRequest&,
                                         QueryJoinedHostServerNamesInRoomResponse& res) override {
    // Drops names left in a reused response, which would otherwise pass for an answer.
    res.ServerNames.clear();
    return {};
  }
  // There is no key cache here to answer from. An empty list with no error would look like a
  // server that has no keys, so the call fails instead.
  Error QueryServerKeys(Context, const QueryServerKeysRequest&, QueryServerKeysResponse&) override {
    return refuse("QueryServerKeys");
  }

 private:
  // Puts the operation in front of the shared text, so refuse("GetEvent") reads "GetEvent: no
  // federation in this build".
  static Error refuse(const char* operation) { return Errorf("{}: {}", operation, ErrNoFederation); }
  // No server answered; the message is what a client is shown.
  static lindquay::HTTPError remoteFailure() {
    // Only the message is filled in; the other fields keep their defaults.
    lindquay::HTTPError e;
    e.Message = ErrNoFederation.Message();
    return e;
  }
};

}  // namespace korvalin::federationsender::api
