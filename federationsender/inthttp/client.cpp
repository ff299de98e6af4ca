/*
 * Carries each method of the federation sender's interface out as one HTTP call to the internal
 * API. Operations that have request and response records pass both straight to the shared Call
 * helper. Outgoing federation calls pack their arguments into an envelope, send it through Proxy
 * and take the answer from the envelope that comes back. Proxy turns a failure reported inside the
 * envelope into a typed error, so callers can tell it from a failure of the HTTP call itself.
 * Nothing is kept between calls except the base URL and a borrowed HTTP client.
 */
#include "federationsender/inthttp/client.h"

#include "federationsender/inthttp/envelopes.h"
#include "federationsender/inthttp/routes.h"
#include "internal/httputil/internalapi.h"

namespace korvalin::federationsender::inthttp {

namespace {

class httpFederationSenderInternalAPI final : public api::FederationSenderInternalAPI {
 public:
  // The URL is put in front of each route as it stands, with no separator added, so the slash
  // between them has to come from one side only.
  httpFederationSenderInternalAPI(std::string federationSenderURL, http::Client& httpClient)
      : federationSenderURL_(std::move(federationSenderURL)), httpClient_(httpClient) {}

  // Each method names its own span, because the names follow no single pattern: this one ends in
  // Request, while the one for PerformServersAlive does not.
  Error PerformLeave(Context ctx, const api::PerformLeaveRequest& req, api::PerformLeaveResponse& res) override {
    return Call(ctx, kPerformLeavePath, "PerformLeaveRequest", req, res);
  }
  Error PerformInvite(Context ctx, const api::PerformInviteRequest& req, api::PerformInviteResponse& res) override {
    return Call(ctx, kPerformInvitePath, "PerformInviteRequest", req, res);
  }
  Error PerformOutboundPeek(Context ctx, const api::PerformOutboundPeekRequest& req,
                            api::PerformOutboundPeekResponse& res) override {
    return Call(ctx, kPerformOutboundPeekPath, "PerformOutboundPeekRequest", req, res);
  }
  Error PerformServersAlive(Context ctx, const api::PerformServersAliveRequest& req,
                            api::PerformServersAliveResponse& res) override {
    return Call(ctx, kPerformServersAlivePath, "PerformServersAlive", req, res);
  }
  Error QueryJoinedHostServerNamesInRoom(Context ctx, const api::QueryJoinedHostServerNamesInRoomRequest& req,
                                         api::QueryJoinedHostServerNamesInRoomResponse& res) override {
    return Call(ctx, kQueryJoinedHostServerNamesInRoomPath, "QueryJoinedHostServerNamesInRoom", req, res);
  }
  // The interface gives this method no error to return, so a failed call can be reported only
  // through res.LastError.
  void PerformJoin(Context ctx, const api::PerformJoinRequest& req, api::PerformJoinResponse& res) override {
    if (Error err = Call(ctx, kPerformJoinPath, "PerformJoinRequest", req, res)) {
      // Only the message and the wrapped error are filled in. Code keeps its default of 0, as
      // there is no HTTP status from a remote server to put there.
      lindquay::HTTPError last;
      last.Message = err.Message();
      last.WrappedError = err;
      res.LastError = std::move(last);
    }
  }
  Error PerformDirectoryLookup(Context ctx, const api::PerformDirectoryLookupRequest& req,
                               api::PerformDirectoryLookupResponse& res) override {
    return Call(ctx, kPerformDirectoryLookupPath, "PerformDirectoryLookup", req, res);
  }
  Error PerformBroadcastEDU(Context ctx, const api::PerformBroadcastEDURequest& req,
                            api::PerformBroadcastEDUResponse& res) override {
    return Call(ctx, kPerformBroadcastEDUPath, "PerformBroadcastEDU", req, res);
  }
  Error QueryServerKeys(Context ctx, const api::QueryServerKeysRequest& req,
                        api::QueryServerKeysResponse& res) override {
    return Call(ctx, kQueryServerKeysPath, "QueryServerKeys", req, res);
  }

  Result<hollowmere::RespUserDevices> GetUserDevices(Context ctx, const api::ServerName& destination,
                                                     const std::string& userID) override {
    // Envelopes are filled by position, so the values must follow the member order in envelopes.h.
    // The two trailing nullopts are Res and Err, which are empty on the way out.
    KV_ASSIGN_OR_RETURN(auto reply, Proxy(ctx, kGetUserDevicesPath, "GetUserDevices",
                                          getUserDevices{destination, userID, std::nullopt, std::nullopt}));
    return Answer(reply.Res, kGetUserDevicesPath);
  }
  Result<hollowmere::RespClaimKeys> ClaimKeys(
      Context ctx, const api::ServerName& destination,
      const std::map<std::string, std::map<std::string, std::string>>& oneTimeKeys) override {
    KV_ASSIGN_OR_RETURN(auto reply, Proxy(ctx, kClaimKeysPath, "ClaimKeys",
                                          claimKeys{destination, oneTimeKeys, std::nullopt, std::nullopt}));
    return Answer(reply.Res, kClaimKeysPath);
  }
  Result<hollowmere::RespQueryKeys> QueryKeys(Context ctx, const api::ServerName& destination,
                                              const std::map<std::string, std::vector<std::string>>& keys) override {
    KV_ASSIGN_OR_RETURN(
        auto reply, Proxy(ctx, kQueryKeysPath, "QueryKeys", queryKeys{destination, keys, std::nullopt, std::nullopt}));
    return Answer(reply.Res, kQueryKeysPath);
  }
  Result<hollowmere::Transaction> Backfill(Context ctx, const api::ServerName& destination, const std::string& roomID,
                                           int limit, const std::vector<std::string>& eventIDs) override {
    // The int limit widens to the envelope's 64-bit field, so no value is lost.
    KV_ASSIGN_OR_RETURN(auto reply, Proxy(ctx, kBackfillPath, "Backfill",
                                          backfill{destination, roomID, limit, eventIDs, std::nullopt, std::nullopt}));
    return Answer(reply.Res, kBackfillPath);
  }
  Result<hollowmere::RespState> LookupState(Context ctx, const api::ServerName& destination, const std::string& roomID,
                                            const std::string& eventID,
                                            const hollowmere::RoomVersion& roomVersion) override {
    // The room version matters twice: it is an argument of the call, and the envelope that comes
    // back needs its own copy before its Res can be parsed.
    KV_ASSIGN_OR_RETURN(auto reply,
                        Proxy(ctx, kLookupStatePath, "LookupState",
                              lookupState{destination, roomID, eventID, roomVersion, std::nullopt, std::nullopt}));
    return Answer(reply.Res, kLookupStatePath);
  }
  Result<hollowmere::RespStateIDs> LookupStateIDs(Context ctx, const api::ServerName& destination,
                                                  const std::string& roomID, const std::string& eventID) override {
    KV_ASSIGN_OR_RETURN(auto reply, Proxy(ctx, kLookupStateIDsPath, "LookupStateIDs",
                                          lookupStateIDs{destination, roomID, eventID, std::nullopt, std::nullopt}));
    return Answer(reply.Res, kLookupStateIDsPath);
  }
  Result<hollowmere::Transaction> GetEvent(Context ctx, const api::ServerName& destination,
                                           const std::string& eventID) override {
    KV_ASSIGN_OR_RETURN(
        auto reply, Proxy(ctx, kGetEventPath, "GetEvent", getEvent{destination, eventID, std::nullopt, std::nullopt}));
    return Answer(reply.Res, kGetEventPath);
  }
  Result<std::vector<hollowmere::ServerKeys>> LookupServerKeys(
      Context ctx, const api::ServerName& destination, const hollowmere::KeyLookupRequests& keyRequests) override {
    // ServerKeys takes the place of Res in this envelope, and Answer is not used, since a missing
    // list is no error here.
    KV_ASSIGN_OR_RETURN(auto reply, Proxy(ctx, kLookupServerKeysPath, "LookupServerKeys",
                                          lookupServerKeys{destination, keyRequests, std::nullopt, std::nullopt}));
    // No keys and no failure: no keys.
    return reply.ServerKeys.value_or(std::vector<hollowmere::ServerKeys>{});
  }
  Result<hollowmere::MSC2836EventRelationshipsResponse> MSC2836EventRelationships(
      Context ctx, const api::ServerName& destination, const hollowmere::MSC2836EventRelationshipsRequest& r,
      const hollowmere::RoomVersion& roomVersion) override {
    // This envelope holds Res by value, hence {} where others have nullopt. A reply without Res
    // therefore cannot be told from an empty answer and is returned as a success.
    KV_ASSIGN_OR_RETURN(auto reply, Proxy(ctx, kMSC2836EventRelationshipsPath, "MSC2836EventRelationships",
                                          eventRelationships{destination, r, roomVersion, {}, std::nullopt}));
    return std::move(reply.Res);
  }
  Result<hollowmere::MSC2946SpacesResponse> MSC2946Spaces(Context ctx, const api::ServerName& destination,
                                                          const std::string& roomID,
                                                          const hollowmere::MSC2946SpacesRequest& r) override {
    // The envelope has Req before RoomID, the reverse of this method's parameters.
    KV_ASSIGN_OR_RETURN(auto reply, Proxy(ctx, kMSC2946SpacesPath, "MSC2946Spaces",
                                          spacesReq{destination, r, roomID, {}, std::nullopt}));
    return std::move(reply.Res);
  }

 private:
  // The one place where a request leaves this class. An error from here concerns the call itself;
  // a remote server's failure arrives inside a successful reply and is left for Proxy to find.
  template <class Req, class Res>
  Error Call(Context ctx, const char* route, std::string_view span, const Req& req, Res& res) {
    return httputil::CallInternalAPI(ctx, httpClient_, federationSenderURL_ + route, span, req, res);
  }

  // The reply envelope; the federation sender's failure as its error.
  template <class E>
  Result<E> Proxy(Context ctx, const char* route, std::string_view span, const E& req) {
    // The reply has the same type as the request but starts out empty, so a field missing from the
    // reply shows its default and not the argument that was sent.
    E reply{};
    KV_TRY(Call(ctx, route, span, req, reply));
    // Checked before any caller looks at Res, so a reply that holds both an answer and a failure
    // counts as a failure.
    if (reply.Err) {
      // Rebuilding the typed error keeps the retry delay and the blacklist flag readable to the
      // caller, as if the federation sender ran in the same process.
      return MakeError<api::FederationClientError>(reply.Err->Err, reply.Err->RetryAfter, reply.Err->Blacklisted);
    }
    return reply;
  }

  // A reply with neither an answer nor a failure is a failure of its own.
  template <class T>
  Result<T> Answer(std::optional<T>& res, const char* route) {
    // A 200 with the body {} ends up here. The URL and route in the message show which endpoint
    // sent it.
    if (!res) return NewError("Internal API: empty reply from " + federationSenderURL_ + route);
    // The envelope is a local of the calling method and is not used again, so its answer can be
    // moved out.
    return std::move(*res);
  }

  const std::string federationSenderURL_;
  // Borrowed, not owned.
  http::Client& httpClient_;
};

}  // namespace

std::unique_ptr<api::FederationSenderInternalAPI> NewFederationSenderClient(std::string federationSenderURL,
                                                                            http::Client& httpClient) {
  return std::make_unique<httpFederationSenderInternalAPI>(std::move(federationSenderURL), httpClient);
}

}  // namespace korvalin::federationsender::inthttp
