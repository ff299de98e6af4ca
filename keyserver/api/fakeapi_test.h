#pragma once
// A key server that takes every call and answers with an empty response:
// for tests of code that only tells it of device changes. It can be told to
// fail uploads, as a key server whose store is down does.

#include <atomic>

#include "keyserver/api/api.h"

namespace korvalin::keyserver::api::testing {

class IgnoringKeyServer final : public KeyInternalAPI {
 public:
  void InputDeviceListUpdate(Context, const InputDeviceListUpdateRequest&, InputDeviceListUpdateResponse&) override {}
  void PerformClaimKeys(Context, const PerformClaimKeysRequest&, PerformClaimKeysResponse&) override {}
  void PerformUploadKeys(Context, const PerformUploadKeysRequest&, PerformUploadKeysResponse& res) override {
    if (failUploads.load() > 0 && failUploads.fetch_sub(1) > 0) {
      res.Error = KeyError{"failed to store device keys: database is locked"};
    }
  }
  void QueryDeviceMessages(Context, const QueryDeviceMessagesRequest&, QueryDeviceMessagesResponse&) override {}
  void QueryKeyChanges(Context, const QueryKeyChangesRequest&, QueryKeyChangesResponse&) override {}
  void QueryKeys(Context, const QueryKeysRequest&, QueryKeysResponse&) override {}
  void QueryOneTimeKeys(Context, const QueryOneTimeKeysRequest&, QueryOneTimeKeysResponse&) override {}
  void SetUserAPI(userapi::api::UserInternalAPI*) override {}

  // The next this many uploads fail.
  std::atomic<int> failUploads{0};
};

}  // namespace korvalin::keyserver::api::testing
