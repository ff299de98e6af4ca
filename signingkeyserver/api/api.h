#pragma once
// SigningKeyServerAPI: the interface of a signing-key server, a process
// of a split deployment that keeps other servers' signing keys for the
// rest. It is also a key database, so that a key ring can read from and
// write to it. This system builds no such server: the HTTP client is the
// interface's only implementation.

#include <memory>
#include <string>
#include <tuple>

#include "hollowmere/keyring.h"
#include "hollowmere/keys.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "internal/eventutil/recordjson.h"

namespace korvalin::signingkeyserver::api {

struct InputPublicKeysRequest {
  // Keys to store.
  hollowmere::KeyLookupResults Keys;
  static auto JSONFields() { return std::tuple{eventutil::Field("keys", &InputPublicKeysRequest::Keys)}; }
};
struct InputPublicKeysResponse {
  static auto JSONFields() { return std::tuple{}; }
};

struct QueryPublicKeysRequest {
  // Each key with the time it must be valid at.
  hollowmere::KeyLookupRequests Requests;
  static auto JSONFields() { return std::tuple{eventutil::Field("requests", &QueryPublicKeysRequest::Requests)}; }
};
struct QueryPublicKeysResponse {
  hollowmere::KeyLookupResults Results;
  static auto JSONFields() { return std::tuple{eventutil::Field("results", &QueryPublicKeysResponse::Results)}; }
};

class SigningKeyServerAPI : public hollowmere::KeyDatabase {
 public:
  virtual Error InputPublicKeys(Context ctx, const InputPublicKeysRequest& req, InputPublicKeysResponse& res) = 0;
  virtual Error QueryPublicKeys(Context ctx, const QueryPublicKeysRequest& req, QueryPublicKeysResponse& res) = 0;
  // A new key ring over this key database, with no fetchers.
  virtual std::shared_ptr<hollowmere::KeyRing> KeyRing() = 0;
};

}  // namespace korvalin::signingkeyserver::api
