#pragma once
// The key server of a build that has none: every operation fails inside
// its response with kNoKeyServer, so no key is ever reported as
// stored, found or claimed.

#include "keyserver/api/api.h"

namespace korvalin::keyserver::api {

inline constexpr const char* kNoKeyServer = "no key server in this build";

class NoKeyServer : public KeyInternalAPI {
 public:
  void PerformUploadKeys(const Context&, const PerformUploadKeysRequest&, PerformUploadKeysResponse* res) override {
    res->Error = KeyError{kNoKeyServer};
  }
  void QueryKeys(Context, const QueryKeysRequest&, QueryKeysResponse& res) override {
    res.Error = KeyError{kNoKeyServer};
  }
  void PerformClaimKeys(Context, const PerformClaimKeysRequest&, PerformClaimKeysResponse& res) override {
    res.Error = KeyError{kNoKeyServer};
  }
};

}  // namespace korvalin::keyserver::api
