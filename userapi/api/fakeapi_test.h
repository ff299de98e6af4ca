#pragma once
// A user API whose every operation fails. Tests derive from it and
// override the operations their code calls.

#include "internal/errors.h"
#include "userapi/api/api.h"

namespace korvalin::userapi::api::testing {

class FakeUserAPI : public UserInternalAPI {
 public:
  Error InputAccountData(const Context&, const InputAccountDataRequest&, InputAccountDataResponse*) override {
    return notImplemented();
  }
  Error PerformAccountCreation(const Context&, const PerformAccountCreationRequest&,
                               PerformAccountCreationResponse*) override {
    return notImplemented();
  }
  Error PerformAccountDeactivation(const Context&, const PerformAccountDeactivationRequest&,
                                   PerformAccountDeactivationResponse*) override {
    return notImplemented();
  }
  Error PerformDeviceCreation(const Context&, const PerformDeviceCreationRequest&,
                              PerformDeviceCreationResponse*) override {
    return notImplemented();
  }
  Error PerformDeviceDeletion(const Context&, const PerformDeviceDeletionRequest&,
                              PerformDeviceDeletionResponse*) override {
    return notImplemented();
  }
  Error PerformDeviceUpdate(const Context&, const PerformDeviceUpdateRequest&, PerformDeviceUpdateResponse*) override {
    return notImplemented();
  }
  Error PerformLastSeenUpdate(const Context&, const PerformLastSeenUpdateRequest&,
                              PerformLastSeenUpdateResponse*) override {
    return notImplemented();
  }
  Error PerformOpenIDTokenCreation(const Context&, const PerformOpenIDTokenCreationRequest&,
                                   PerformOpenIDTokenCreationResponse*) override {
    return notImplemented();
  }
  Error PerformPasswordUpdate(const Context&, const PerformPasswordUpdateRequest&,
                              PerformPasswordUpdateResponse*) override {
    return notImplemented();
  }
  Error QueryAccessToken(const Context&, const QueryAccessTokenRequest&, QueryAccessTokenResponse*) override {
    return notImplemented();
  }
  Error QueryAccountByLocalpart(const Context&, const QueryAccountByLocalpartRequest&,
                                QueryAccountByLocalpartResponse*) override {
    return notImplemented();
  }
  Error QueryAccountData(const Context&, const QueryAccountDataRequest&, QueryAccountDataResponse*) override {
    return notImplemented();
  }
  Error QueryDeviceInfos(const Context&, const QueryDeviceInfosRequest&, QueryDeviceInfosResponse*) override {
    return notImplemented();
  }
  Error QueryDevices(const Context&, const QueryDevicesRequest&, QueryDevicesResponse*) override {
    return notImplemented();
  }
  Error QueryOpenIDToken(const Context&, const QueryOpenIDTokenRequest&, QueryOpenIDTokenResponse*) override {
    return notImplemented();
  }
  Error QueryProfile(const Context&, const QueryProfileRequest&, QueryProfileResponse*) override {
    return notImplemented();
  }
  Error QuerySearchProfiles(const Context&, const QuerySearchProfilesRequest&, QuerySearchProfilesResponse*) override {
    return notImplemented();
  }

 private:
  static Error notImplemented() { return NewError("fake user API: not implemented"); }
};

}  // namespace korvalin::userapi::api::testing
