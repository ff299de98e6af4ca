/*
 * Serves device info from an in-memory table: QueryDeviceInfos copies the matching entries into
 * the response, or fails while a flag is set. The remaining operations are stamped out by a macro
 * and return an error, so a test that strays into one sees it as a failed call. Nothing here is
 * locked, so the table and the flag are to be set while no query runs.
 */
#pragma once
// A user API for the key server's tests and benchmarks.

#include <map>
#include <string>

#include "userapi/api/api.h"

namespace korvalin::keyserver::testing {

// Answers QueryDeviceInfos from a table; nothing else is called.
class FakeUserAPI final : public userapi::api::UserInternalAPI {
 public:
  std::map<std::string, userapi::api::DeviceInfo> devices;  // device ID -> info
  // While set, the query fails before it reads the request and leaves the response as it was.
  bool fail = false;

  Error QueryDeviceInfos(Context, const userapi::api::QueryDeviceInfosRequest& req,
                         userapi::api::QueryDeviceInfosResponse& res) override {
    if (fail) return NewError("device store down");
    for (const auto& id : req.DeviceIDs) {
      auto it = devices.find(id);
      // An unknown ID is left out without an error: with only A in the table, asking for A and B
      // fills in A alone.
      if (it != devices.end()) res.DeviceInfo[id] = it->second;
    }
    return {};
  }

// Name is also pasted into the request and response type names, so it only fits operations whose
// types follow that pattern.
#define KV_UNUSED_OP(Name)                                                                          \
  Error Name(Context, const userapi::api::Name##Request&, userapi::api::Name##Response&) override { \
    return NewError("not used");                                                                    \
  }
  KV_UNUSED_OP(InputAccountData)
  KV_UNUSED_OP(PerformAccountCreation)
  KV_UNUSED_OP(PerformAccountDeactivation)
  KV_UNUSED_OP(PerformDeviceCreation)
  KV_UNUSED_OP(PerformDeviceDeletion)
  KV_UNUSED_OP(PerformDeviceUpdate)
  KV_UNUSED_OP(PerformLastSeenUpdate)
  KV_UNUSED_OP(PerformOpenIDTokenCreation)
  KV_UNUSED_OP(PerformPasswordUpdate)
  KV_UNUSED_OP(QueryAccessToken)
  KV_UNUSED_OP(QueryAccountByLocalpart)
  KV_UNUSED_OP(QueryAccountData)
  KV_UNUSED_OP(QueryDevices)
  KV_UNUSED_OP(QueryOpenIDToken)
  KV_UNUSED_OP(QueryProfile)
  KV_UNUSED_OP(QuerySearchProfiles)
  KV_UNUSED_OP(PerformAvatarURLUpdate)
  KV_UNUSED_OP(PerformDisplayNameUpdate)
  KV_UNUSED_OP(PerformForgetThreePID)
  KV_UNUSED_OP(PerformSaveThreePIDAssociation)
  KV_UNUSED_OP(QueryAccountAvailability)
  KV_UNUSED_OP(QueryAccountByPassword)
  KV_UNUSED_OP(QueryLocalpartForThreePID)
  KV_UNUSED_OP(QueryThreePIDsForLocalpart)
  KV_UNUSED_OP(PerformAccountDeletion)
#undef KV_UNUSED_OP
};

}  // namespace korvalin::keyserver::testing
