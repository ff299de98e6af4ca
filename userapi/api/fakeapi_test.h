/*
 * Provides a complete implementation of UserInternalAPI in which each operation ignores its
 * arguments and returns the same error from one private helper. A test overrides the few
 * operations its code should reach; a call to another one then comes back as an error instead of
 * an empty answer that looks like success. The responses are left untouched, so they keep the
 * values the caller gave them.
 */
#pragma once
// A user API whose every operation fails. Tests derive from it and
// override the operations their code calls.

#include "internal/errors.h"
#include "userapi/api/api.h"

namespace korvalin::userapi::api::testing {

// Overrides all the pure virtual functions, so a derived class can be created after replacing just
// one. A new operation in the interface needs an override here as well, or the tests' classes turn
// abstract.
class FakeUserAPI : public UserInternalAPI {
 public:
  Error InputAccountData(Context, const InputAccountDataRequest&, InputAccountDataResponse&) override {
    return notImplemented();
  }
  Error PerformAccountCreation(Context, const PerformAccountCreationRequest&,
                               PerformAccountCreationResponse&) override {
    return notImplemented();
  }
  Error PerformAccountDeactivation(Context, const PerformAccountDeactivationRequest&,
                                   PerformAccountDeactivationResponse&) override {
    return notImplemented();
  }
  Error PerformDeviceCreation(Context, const PerformDeviceCreationRequest&, PerformDeviceCreationResponse&) override {
    return notImplemented();
  }
  Error PerformDeviceDeletion(Context, const PerformDeviceDeletionRequest&, PerformDeviceDeletionResponse&) override {
    return notImplemented();
  }
  Error PerformDeviceUpdate(Context, const PerformDeviceUpdateRequest&, PerformDeviceUpdateResponse&) override {
    return notImplemented();
  }
  Error PerformLastSeenUpdate(Context, const PerformLastSeenUpdateRequest&, PerformLastSeenUpdateResponse&) override {
    return notImplemented();
  }
  Error PerformOpenIDTokenCreation(Context, const PerformOpenIDTokenCreationRequest&,
                                   PerformOpenIDTokenCreationResponse&) override {
    return notImplemented();
  }
  Error PerformPasswordUpdate(Context, const PerformPasswordUpdateRequest&, PerformPasswordUpdateResponse&) override {
    return notImplemented();
  }
  // Fails through the returned Error, not res.Err. To play a refused token, a test overrides this,
  // sets res.Err and returns no error; to play an unknown one, it returns no error and leaves
  // Device null.
  Error QueryAccessToken(Context, const QueryAccessTokenRequest&, QueryAccessTokenResponse&) override {
    return notImplemented();
  }
  Error QueryAccountByLocalpart(Context, const QueryAccountByLocalpartRequest&,
                                QueryAccountByLocalpartResponse&) override {
    return notImplemented();
  }
  Error QueryAccountData(Context, const QueryAccountDataRequest&, QueryAccountDataResponse&) override {
    return notImplemented();
  }
  Error QueryDeviceInfos(Context, const QueryDeviceInfosRequest&, QueryDeviceInfosResponse&) override {
    return notImplemented();
  }
  Error QueryDevices(Context, const QueryDevicesRequest&, QueryDevicesResponse&) override { return notImplemented(); }
  Error QueryOpenIDToken(Context, const QueryOpenIDTokenRequest&, QueryOpenIDTokenResponse&) override {
    return notImplemented();
  }
  Error QueryProfile(Context, const QueryProfileRequest&, QueryProfileResponse&) override { return notImplemented(); }
  Error PerformAvatarURLUpdate(Context, const PerformAvatarURLUpdateRequest&,
                               PerformAvatarURLUpdateResponse&) override {
    return notImplemented();
  }
  Error PerformDisplayNameUpdate(Context, const PerformDisplayNameUpdateRequest&,
                                 PerformDisplayNameUpdateResponse&) override {
    return notImplemented();
  }
  Error PerformForgetThreePID(Context, const PerformForgetThreePIDRequest&, PerformForgetThreePIDResponse&) override {
    return notImplemented();
  }
  Error PerformSaveThreePIDAssociation(Context, const PerformSaveThreePIDAssociationRequest&,
                                       PerformSaveThreePIDAssociationResponse&) override {
    return notImplemented();
  }
  // A test for a taken name needs an override that returns no error with Available false; this
  // default stands for a failed query instead.
  Error QueryAccountAvailability(Context, const QueryAccountAvailabilityRequest&,
                                 QueryAccountAvailabilityResponse&) override {
    return notImplemented();
  }
  Error QueryAccountByPassword(Context, const QueryAccountByPasswordRequest&,
                               QueryAccountByPasswordResponse&) override {
    return notImplemented();
  }
  // "Not bound to anyone" is likewise a success with an empty Localpart, so it has to be
  // overridden too.
  Error QueryLocalpartForThreePID(Context, const QueryLocalpartForThreePIDRequest&,
                                  QueryLocalpartForThreePIDResponse&) override {
    return notImplemented();
  }
  Error QueryThreePIDsForLocalpart(Context, const QueryThreePIDsForLocalpartRequest&,
                                   QueryThreePIDsForLocalpartResponse&) override {
    return notImplemented();
  }
  // Code that cleans up after a failed registration gets this error from the cleanup as well,
  // unless the test overrides it.
  Error PerformAccountDeletion(Context, const PerformAccountDeletionRequest&,
                               PerformAccountDeletionResponse&) override {
    return notImplemented();
  }
  Error QuerySearchProfiles(Context, const QuerySearchProfilesRequest&, QuerySearchProfilesResponse&) override {
    return notImplemented();
  }

 private:
  // Shared by the overrides so that they fail with one recognizable text. It is private, so a
  // derived test class cannot call it and makes its own errors with NewError.
  static Error notImplemented() { return NewError("fake user API: not implemented"); }
};

}  // namespace korvalin::userapi::api::testing
