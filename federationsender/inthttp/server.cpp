/*
 * Binds the federation sender's HTTP paths to calls on its in-process API. Calls of the first
 * group are handed to httputil as member pointers. Those of the second group run through addProxy,
 * where one envelope type serves as both request and answer and a failure travels as data inside
 * it. Nothing is stored here: the handlers keep a pointer to the API object and work on the
 * request they are given.
 */
#include "federationsender/inthttp/server.h"

#include "federationsender/inthttp/envelopes.h"
#include "federationsender/inthttp/routes.h"
#include "internal/httputil/internalapi.h"

namespace korvalin::federationsender::inthttp {

namespace {

// Flattens an error into plain fields that can be sent as data. A FederationClientError with a
// RetryAfter of 5 s and Blacklisted false keeps both values. Any other error becomes its message
// with a zero delay and no blacklisting.
envelopeError toEnvelope(const Error& err) {
  if (const auto* fce = As<api::FederationClientError>(err)) return {fce->Err, fce->RetryAfter, fce->Blacklisted};
  return {err.Message(), std::chrono::nanoseconds(0), false};
}

// A proxied call answers 200 with its envelope: the remote answer, set by
// put, or the failure in Err.
template <class E, class Call>
void addProxy(http::Router& router, const char* route, Call call) {
  // The handler holds its own copy of call, because it runs long after the lambda passed to
  // addProxy has gone out of scope.
  router
      .Handle(route, httputil::MakeInternalAPIHandler<E, E>([call](Context ctx, const E& req, E& res) {
                // Request and answer share type E, so the answer starts as a copy of the request
                // and echoes its fields. This has to come before the call, or the copy would
                // overwrite the result the call has put in.
                res = req;
                // The error is moved into the envelope and the handler itself returns no error.
                // Returning err instead would lose the retry delay and blacklist flag that the
                // caller reads from Err.
                if (Error err = call(ctx, req, res)) res.Err = toEnvelope(err);
                return Error();
              }))
      .Methods("POST");
}

}  // namespace

void AddRoutes(http::Router& router, api::FederationSenderInternalAPI& api) {
  using API = api::FederationSenderInternalAPI;
  httputil::AddInternalAPIRoute(router, kPerformLeavePath, api, &API::PerformLeave);
  httputil::AddInternalAPIRoute(router, kPerformInvitePath, api, &API::PerformInvite);
  httputil::AddInternalAPIRoute(router, kPerformOutboundPeekPath, api, &API::PerformOutboundPeek);
  httputil::AddInternalAPIRoute(router, kPerformServersAlivePath, api, &API::PerformServersAlive);
  httputil::AddInternalAPIRoute(router, kQueryJoinedHostServerNamesInRoomPath, api,
                                &API::QueryJoinedHostServerNamesInRoom);
  httputil::AddInternalAPIRoute(router, kPerformJoinPath, api, &API::PerformJoin);
  httputil::AddInternalAPIRoute(router, kPerformDirectoryLookupPath, api, &API::PerformDirectoryLookup);
  httputil::AddInternalAPIRoute(router, kPerformBroadcastEDUPath, api, &API::PerformBroadcastEDU);
  httputil::AddInternalAPIRoute(router, kQueryServerKeysPath, api, &API::QueryServerKeys);

  // The lambdas capture this pointer by value. Capturing the local variable by reference would
  // leave them dangling once AddRoutes returns.
  auto* a = &api;
  // KV_ASSIGN_OR_RETURN leaves the lambda with the error when the call fails, which addProxy then
  // turns into Err.
  addProxy<getUserDevices>(router, kGetUserDevicesPath, [a](Context ctx, const getUserDevices& q, auto& r) {
    KV_ASSIGN_OR_RETURN(r.Res, a->GetUserDevices(ctx, q.S, q.UserID));
    return Error();
  });
  addProxy<claimKeys>(router, kClaimKeysPath, [a](Context ctx, const claimKeys& q, auto& r) {
    KV_ASSIGN_OR_RETURN(r.Res, a->ClaimKeys(ctx, q.S, q.OneTimeKeys));
    return Error();
  });
  addProxy<queryKeys>(router, kQueryKeysPath, [a](Context ctx, const queryKeys& q, auto& r) {
    KV_ASSIGN_OR_RETURN(r.Res, a->QueryKeys(ctx, q.S, q.Keys));
    return Error();
  });
  addProxy<backfill>(router, kBackfillPath, [a](Context ctx, const backfill& q, auto& r) {
    KV_ASSIGN_OR_RETURN(r.Res, a->Backfill(ctx, q.S, q.RoomID, static_cast<int>(q.Limit), q.EventIDs));
    return Error();
  });
  addProxy<lookupState>(router, kLookupStatePath, [a](Context ctx, const lookupState& q, auto& r) {
    KV_ASSIGN_OR_RETURN(r.Res, a->LookupState(ctx, q.S, q.RoomID, q.EventID, q.RoomVersion));
    return Error();
  });
  addProxy<lookupStateIDs>(router, kLookupStateIDsPath, [a](Context ctx, const lookupStateIDs& q, auto& r) {
    KV_ASSIGN_OR_RETURN(r.Res, a->LookupStateIDs(ctx, q.S, q.RoomID, q.EventID));
    return Error();
  });
  addProxy<getEvent>(router, kGetEventPath, [a](Context ctx, const getEvent& q, auto& r) {
    KV_ASSIGN_OR_RETURN(r.Res, a->GetEvent(ctx, q.S, q.EventID));
    return Error();
  });
  addProxy<lookupServerKeys>(router, kLookupServerKeysPath, [a](Context ctx, const lookupServerKeys& q, auto& r) {
    // This envelope returns its answer in ServerKeys, where the other proxied calls use Res.
    KV_ASSIGN_OR_RETURN(r.ServerKeys, a->LookupServerKeys(ctx, q.S, q.KeyRequests));
    return Error();
  });
  addProxy<eventRelationships>(router, kMSC2836EventRelationshipsPath,
                               [a](Context ctx, const eventRelationships& q, auto& r) {
                                 KV_ASSIGN_OR_RETURN(r.Res, a->MSC2836EventRelationships(ctx, q.S, q.Req, q.RoomVer));
                                 return Error();
                               });
  addProxy<spacesReq>(router, kMSC2946SpacesPath, [a](Context ctx, const spacesReq& q, auto& r) {
    KV_ASSIGN_OR_RETURN(r.Res, a->MSC2946Spaces(ctx, q.S, q.RoomID, q.Req));
    return Error();
  });
}

}  // namespace korvalin::federationsender::inthttp
