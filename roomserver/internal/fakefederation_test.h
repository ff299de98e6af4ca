#pragma once
// A federation sender for the room server's tests: records every request
// and answers what the test scripted (by default: success, and the invite
// handed back as sent).

#include <mutex>
#include <optional>
#include <vector>

#include "federationsender/api/nofederation.h"

namespace korvalin::roomserver::internal::testing {

namespace fsapi = federationsender::api;

class FakeFederationSender final : public fsapi::NoFederation {
 public:
  Error PerformDirectoryLookup(Context, const fsapi::PerformDirectoryLookupRequest& req,
                               fsapi::PerformDirectoryLookupResponse& res) override {
    std::lock_guard lock(mu);
    DirectoryLookups.push_back(req);
    if (DirectoryErr) return DirectoryErr;
    res = DirectoryAnswer;
    return {};
  }
  Error PerformInvite(Context, const fsapi::PerformInviteRequest& req, fsapi::PerformInviteResponse& res) override {
    std::lock_guard lock(mu);
    Invites.push_back(req);
    if (InviteErr) return InviteErr;
    res.Event = InviteAnswer ? *InviteAnswer : req.Event;
    return {};
  }
  void PerformJoin(Context, const fsapi::PerformJoinRequest& req, fsapi::PerformJoinResponse& res) override {
    std::lock_guard lock(mu);
    Joins.push_back(req);
    res = JoinAnswer;
  }
  Error PerformLeave(Context, const fsapi::PerformLeaveRequest& req, fsapi::PerformLeaveResponse&) override {
    std::lock_guard lock(mu);
    Leaves.push_back(req);
    return LeaveErr;
  }
  Error PerformOutboundPeek(Context, const fsapi::PerformOutboundPeekRequest& req,
                            fsapi::PerformOutboundPeekResponse& res) override {
    std::lock_guard lock(mu);
    Peeks.push_back(req);
    res.LastError = PeekLastError;
    return PeekErr;
  }

  // Whether any remote operation was asked for.
  bool Called() {
    std::lock_guard lock(mu);
    return !DirectoryLookups.empty() || !Invites.empty() || !Joins.empty() || !Leaves.empty() || !Peeks.empty();
  }

  std::mutex mu;
  std::vector<fsapi::PerformDirectoryLookupRequest> DirectoryLookups;
  fsapi::PerformDirectoryLookupResponse DirectoryAnswer;
  Error DirectoryErr;

  std::vector<fsapi::PerformInviteRequest> Invites;
  // Handed back in place of the request's event when set.
  std::optional<hollowmere::HeaderedEvent> InviteAnswer;
  Error InviteErr;

  std::vector<fsapi::PerformJoinRequest> Joins;
  fsapi::PerformJoinResponse JoinAnswer;

  std::vector<fsapi::PerformLeaveRequest> Leaves;
  Error LeaveErr;

  std::vector<fsapi::PerformOutboundPeekRequest> Peeks;
  std::optional<lindquay::HTTPError> PeekLastError;
  Error PeekErr;
};

}  // namespace korvalin::roomserver::internal::testing
