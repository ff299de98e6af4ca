#pragma once
// A key server that takes every call and answers with an empty response:
// for tests of code that only tells it of device changes.

#include "keyserver/api/api.h"

namespace korvalin::keyserver::api::testing {

class IgnoringKeyServer final : public KeyInternalAPI {
 public:
  void InputDeviceListUpdate(Context, const InputDeviceListUpdateRequest&, InputDeviceListUpdateResponse&) override {}
  void PerformClaimKeys(Context, const PerformClaimKeysRequest&, PerformClaimKeysResponse&) override {}
  void PerformUploadKeys(Context, const PerformUploadKeysRequest&, PerformUploadKeysResponse&) override {}
  void QueryDeviceMessages(Context, const QueryDeviceMessagesRequest&, QueryDeviceMessagesResponse&) override {}
  void QueryKeyChanges(Context, const QueryKeyChangesRequest&, QueryKeyChangesResponse&) override {}
  void QueryKeys(Context, const QueryKeysRequest&, QueryKeysResponse&) override {}
  void QueryOneTimeKeys(Context, const QueryOneTimeKeysRequest&, QueryOneTimeKeysResponse&) override {}
  void SetUserAPI(userapi::api::UserInternalAPI*) override {}
};

}  // namespace korvalin::keyserver::api::testing
