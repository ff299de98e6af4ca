/*
 * Stands in for the remote servers behind the federation interface. Each override takes the lock,
 * appends its request to a log and only then picks an answer from fields the test has set, so a
 * call that fails is logged as well. The Perform calls have one scripted answer for the whole
 * fake, backfill answers are chosen by server, and event and state answers by server and event ID.
 * A lookup without an answer falls through to NoFederation. The lock covers only the methods, so a
 * test that touches the public fields while calls may be running must take it itself.
 */
#pragma once
// A federation sender for the room server's tests: records every request
// and answers what the test scripted (by default: success, and the invite
// handed back as sent; the calls to one server fail unless answered).

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "federationsender/api/nofederation.h"

namespace korvalin::roomserver::internal::testing {

namespace fsapi = federationsender::api;

// An operation not overridden here keeps the behaviour of NoFederation and leaves no trace in the
// logs, so Called does not notice it.
class FakeFederationSender final : public fsapi::NoFederation {
 public:
  Error PerformDirectoryLookup(Context, const fsapi::PerformDirectoryLookupRequest& req,
                               fsapi::PerformDirectoryLookupResponse& res) override {
    std::lock_guard lock(mu);
    DirectoryLookups.push_back(req);
    // Returns before the answer is copied, so a scripted failure leaves the caller's response as
    // it was.
    if (DirectoryErr) return DirectoryErr;
    res = DirectoryAnswer;
    return {};
  }
  Error PerformInvite(Context, const fsapi::PerformInviteRequest& req, fsapi::PerformInviteResponse& res) override {
    std::lock_guard lock(mu);
    Invites.push_back(req);
    if (InviteErr) return InviteErr;
    // With no answer set the request's own event comes back. Setting one that differs lets a test
    // tell whether the caller goes on with the returned event or with the one it sent.
    res.Event = InviteAnswer ? *InviteAnswer : req.Event;
    return {};
  }
  void PerformJoin(Context, const fsapi::PerformJoinRequest& req, fsapi::PerformJoinResponse& res) override {
    std::lock_guard lock(mu);
    Joins.push_back(req);
    // Replaces the whole response. There is no error to return here, so a failed join has to be
    // scripted inside JoinAnswer.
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
    // Set whether or not PeekErr is, so a test can script the response's error, the returned
    // error, or both.
    res.LastError = PeekLastError;
    return PeekErr;
  }

  Result<hollowmere::Transaction> Backfill(Context ctx, const hollowmere::ServerName& s, const std::string& roomID,
                                           int limit, const std::vector<std::string>& fromEventIDs) override {
    std::lock_guard lock(mu);
    Backfills.push_back({s, roomID, limit, fromEventIDs});
    // Only the exact server name matches; the "" entry that serves every server exists just for
    // the lookups by event. Room, limit and event IDs are logged but do not affect the choice.
    if (auto it = BackfillAnswers.find(s); it != BackfillAnswers.end()) return it->second;
    // The base is called with mu still held. The mutex is not recursive, so a base method that
    // called back into an override of this object would deadlock.
    return NoFederation::Backfill(ctx, s, roomID, limit, fromEventIDs);
  }
  Result<hollowmere::Transaction> GetEvent(Context ctx, const hollowmere::ServerName& s,
                                           const std::string& eventID) override {
    std::lock_guard lock(mu);
    EventFetches.emplace_back(s, eventID);
    if (const auto* answer = find(EventAnswers, s, eventID)) return *answer;
    return NoFederation::GetEvent(ctx, s, eventID);
  }
  Result<hollowmere::RespState> LookupState(Context ctx, const hollowmere::ServerName& s, const std::string& roomID,
                                            const std::string& eventID,
                                            const hollowmere::RoomVersion& roomVersion) override {
    std::lock_guard lock(mu);
    // Only server and event ID are kept; the room ID and room version of the call cannot be
    // checked afterwards.
    StateLookups.emplace_back(s, eventID);
    if (const auto* answer = find(StateAnswers, s, eventID)) return *answer;
    return NoFederation::LookupState(ctx, s, roomID, eventID, roomVersion);
  }
  Result<hollowmere::RespStateIDs> LookupStateIDs(Context ctx, const hollowmere::ServerName& s,
                                                  const std::string& roomID, const std::string& eventID) override {
    std::lock_guard lock(mu);
    StateIDsLookups.emplace_back(s, eventID);
    if (const auto* answer = find(StateIDsAnswers, s, eventID)) return *answer;
    return NoFederation::LookupStateIDs(ctx, s, roomID, eventID);
  }

  // Whether any remote operation was asked for.
  bool Called() {
    std::lock_guard lock(mu);
    // Every log has to be listed here. A new override with a log of its own must be added, or
    // Called would answer false after it ran.
    return !DirectoryLookups.empty() || !Invites.empty() || !Joins.empty() || !Leaves.empty() || !Peeks.empty() ||
           !Backfills.empty() || !EventFetches.empty() || !StateLookups.empty() || !StateIDsLookups.empty();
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

  struct BackfillCall {
    hollowmere::ServerName Server;
    std::string RoomID;
    int Limit = 0;
    std::vector<std::string> FromEventIDs;
  };
  std::vector<BackfillCall> Backfills;
  std::map<hollowmere::ServerName, hollowmere::Transaction> BackfillAnswers;

  // The calls about one event, as (server, event ID); the answers by the
  // same key, where the server "" answers for every server.
  using EventCall = std::pair<hollowmere::ServerName, std::string>;
  std::vector<EventCall> EventFetches, StateLookups, StateIDsLookups;
  std::map<EventCall, hollowmere::Transaction> EventAnswers;
  std::map<EventCall, hollowmere::RespState> StateAnswers;
  std::map<EventCall, hollowmere::RespStateIDs> StateIDsAnswers;

 private:
  // An answer for the exact server goes before the shared one: with entries for ("a", "$e") and
  // ("", "$e"), server a gets its own and server b the shared one. The pointer leads into the map,
  // so callers copy the answer while they still hold the lock.
  template <class T>
  static const T* find(const std::map<EventCall, T>& answers, const hollowmere::ServerName& s,
                       const std::string& eventID) {
    if (auto it = answers.find({s, eventID}); it != answers.end()) return &it->second;
    if (auto it = answers.find({"", eventID}); it != answers.end()) return &it->second;
    return nullptr;
  }
};

}  // namespace korvalin::roomserver::internal::testing
