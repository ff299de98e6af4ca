#pragma once
// A key server that stores nothing and reports no changes, for a process
// without the key server component: uploads succeed and are dropped, the
// key-change log is always empty and no device has one-time keys.

#include <algorithm>

#include "keyserver/api/api.h"

namespace korvalin::keyserver::api {

class NoChangesKeyAPI final : public KeyInternalAPI {
 public:
  void PerformUploadKeys(const Context&, const PerformUploadKeysRequest&, PerformUploadKeysResponse*) override {}
  void QueryKeyChanges(Context, const QueryKeyChangesRequest& req, QueryKeyChangesResponse& res) override {
    res.Partition = std::max(req.Partition, int32_t{0});
    res.Offset = req.Offset;
  }
  void QueryOneTimeKeys(Context, const QueryOneTimeKeysRequest& req, QueryOneTimeKeysResponse& res) override {
    res.Count.UserID = req.UserID;
    res.Count.DeviceID = req.DeviceID;
  }
};

}  // namespace korvalin::keyserver::api
