#pragma once
// The application-service component's query API, as far as other
// components use it so far. The component itself fills this in.

#include <string>

#include "internal/context.h"
#include "internal/errors.h"

namespace korvalin::appservice::api {

// JSON key "alias".
struct RoomAliasExistsRequest {
  std::string Alias;
};
// JSON key "exists".
struct RoomAliasExistsResponse {
  bool AliasExists = false;
};

class AppServiceQueryAPI {
 public:
  virtual ~AppServiceQueryAPI() = default;

  // Asks the application services whose alias namespaces cover the alias
  // whether it exists.
  virtual Error RoomAliasExists(Context ctx, const RoomAliasExistsRequest& req, RoomAliasExistsResponse& res) = 0;
};

}  // namespace korvalin::appservice::api
