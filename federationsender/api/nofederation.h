#pragma once
// The federation sender of a build that has none: every operation that
// would reach another server fails with ErrNoFederation, so nothing remote
// ever looks as if it had worked. Tests derive from it and override only the
// operations they script.

#include <string>
#include <utility>
#include <vector>

#include "federationsender/api/api.h"

namespace korvalin::federationsender::api {

// Compare by identity (Is).
inline const Error ErrNoFederation = NewError("no federation in this build");

class NoFederation : public FederationSenderInternalAPI {
 public:
  Result<hollowmere::Transaction> Backfill(Context, const hollowmere::ServerName&, const std::string&, int,
                                           const std::vector<std::string>&) override {
    return refuse("Backfill");
  }
  Result<hollowmere::Transaction> GetEvent(Context, const hollowmere::ServerName&, const std::string&) override {
    return refuse("GetEvent");
  }
  Result<hollowmere::RespState> LookupState(Context, const hollowmere::ServerName&, const std::string&,
                                            const std::string&, const hollowmere::RoomVersion&) override {
    return refuse("LookupState");
  }
  Result<hollowmere::RespStateIDs> LookupStateIDs(Context, const hollowmere::ServerName&, const std::string&,
                                                  const std::string&) override {
    return refuse("LookupStateIDs");
  }
  Error PerformDirectoryLookup(Context, const PerformDirectoryLookupRequest&,
                               PerformDirectoryLookupResponse&) override {
    return refuse("PerformDirectoryLookup");
  }
  Error PerformInvite(Context, const PerformInviteRequest&, PerformInviteResponse&) override {
    return refuse("PerformInvite");
  }
  void PerformJoin(Context, const PerformJoinRequest&, PerformJoinResponse& res) override {
    res.JoinedVia.clear();
    res.LastError = remoteFailure();
  }
  Error PerformLeave(Context, const PerformLeaveRequest&, PerformLeaveResponse&) override {
    return refuse("PerformLeave");
  }
  Error PerformOutboundPeek(Context, const PerformOutboundPeekRequest&, PerformOutboundPeekResponse& res) override {
    res.LastError = remoteFailure();
    return refuse("PerformOutboundPeek");
  }
  // No server is blacklisted and no queue waits: nothing to do.
  Error PerformServersAlive(Context, const PerformServersAliveRequest&, PerformServersAliveResponse&) override {
    return {};
  }

 private:
  static Error refuse(const char* operation) { return Errorf("{}: {}", operation, ErrNoFederation); }
  // No server answered; the message is what a client is shown.
  static lindquay::HTTPError remoteFailure() {
    lindquay::HTTPError e;
    e.Message = ErrNoFederation.Message();
    return e;
  }
};

}  // namespace korvalin::federationsender::api
