/*
 * Mounts the user API on a router, one route for each operation. Each line ties a path from
 * routes.h to the interface method that serves it, and the shared httputil helper does the rest,
 * so nothing here depends on a particular operation's types.
 */
#include "userapi/inthttp/server.h"

#include "internal/httputil/internalapi.h"
#include "userapi/inthttp/routes.h"

namespace korvalin::userapi::inthttp {

// Works on the interface, so a real implementation and a test's fake are mounted alike. Calls go
// to the api object passed in, which is taken by reference and not owned here.
void AddRoutes(http::Router& router, api::UserInternalAPI& api) {
  using API = api::UserInternalAPI;
  // The member pointer carries the request and response types. The compiler does not check that
  // path and method belong together, so a mismatched pair would still build; the transport and
  // route tests are what guard the pairing.
  httputil::AddInternalAPIRoute(router, kInputAccountDataPath, api, &API::InputAccountData);
  httputil::AddInternalAPIRoute(router, kPerformAccountCreationPath, api, &API::PerformAccountCreation);
  httputil::AddInternalAPIRoute(router, kPerformPasswordUpdatePath, api, &API::PerformPasswordUpdate);
  httputil::AddInternalAPIRoute(router, kPerformDeviceCreationPath, api, &API::PerformDeviceCreation);
  httputil::AddInternalAPIRoute(router, kPerformDeviceDeletionPath, api, &API::PerformDeviceDeletion);
  httputil::AddInternalAPIRoute(router, kPerformLastSeenUpdatePath, api, &API::PerformLastSeenUpdate);
  httputil::AddInternalAPIRoute(router, kPerformDeviceUpdatePath, api, &API::PerformDeviceUpdate);
  httputil::AddInternalAPIRoute(router, kPerformAccountDeactivationPath, api, &API::PerformAccountDeactivation);
  httputil::AddInternalAPIRoute(router, kPerformOpenIDTokenCreationPath, api, &API::PerformOpenIDTokenCreation);
  httputil::AddInternalAPIRoute(router, kQueryProfilePath, api, &API::QueryProfile);
  httputil::AddInternalAPIRoute(router, kQueryDeviceInfosPath, api, &API::QueryDeviceInfos);
  httputil::AddInternalAPIRoute(router, kQueryAccessTokenPath, api, &API::QueryAccessToken);
  httputil::AddInternalAPIRoute(router, kQueryDevicesPath, api, &API::QueryDevices);
  httputil::AddInternalAPIRoute(router, kQueryAccountDataPath, api, &API::QueryAccountData);
  httputil::AddInternalAPIRoute(router, kQuerySearchProfilesPath, api, &API::QuerySearchProfiles);
  httputil::AddInternalAPIRoute(router, kQueryOpenIDTokenPath, api, &API::QueryOpenIDToken);
  httputil::AddInternalAPIRoute(router, kQueryAccountByLocalpartPath, api, &API::QueryAccountByLocalpart);
  httputil::AddInternalAPIRoute(router, kPerformAvatarURLUpdatePath, api, &API::PerformAvatarURLUpdate);
  httputil::AddInternalAPIRoute(router, kPerformDisplayNameUpdatePath, api, &API::PerformDisplayNameUpdate);
  httputil::AddInternalAPIRoute(router, kPerformForgetThreePIDPath, api, &API::PerformForgetThreePID);
  httputil::AddInternalAPIRoute(router, kPerformSaveThreePIDAssociationPath, api, &API::PerformSaveThreePIDAssociation);
  httputil::AddInternalAPIRoute(router, kQueryAccountAvailabilityPath, api, &API::QueryAccountAvailability);
  httputil::AddInternalAPIRoute(router, kQueryAccountByPasswordPath, api, &API::QueryAccountByPassword);
  httputil::AddInternalAPIRoute(router, kQueryLocalpartForThreePIDPath, api, &API::QueryLocalpartForThreePID);
  httputil::AddInternalAPIRoute(router, kQueryThreePIDsForLocalpartPath, api, &API::QueryThreePIDsForLocalpart);
  // A new operation needs its line in this list; without one the client would call a path that
  // nobody serves.
  httputil::AddInternalAPIRoute(router, kPerformAccountDeletionPath, api, &API::PerformAccountDeletion);
}

}  // namespace korvalin::userapi::inthttp
