#pragma once
// The application-service component's query API: whether one of the
// registered application services knows a room alias or a user ID. A
// service is asked only when one of its namespaces covers what is asked
// about; nothing is cached.

#include <string>

#include "internal/context.h"
#include "internal/errors.h"
#include "internal/eventutil/recordjson.h"

namespace korvalin::appservice::api {

// JSON key "alias".
struct RoomAliasExistsRequest {
  std::string Alias;
  static auto JSONFields() { return std::tuple{eventutil::Field("alias", &RoomAliasExistsRequest::Alias)}; }
};
// JSON key "exists".
struct RoomAliasExistsResponse {
  bool AliasExists = false;
  static auto JSONFields() { return std::tuple{eventutil::Field("exists", &RoomAliasExistsResponse::AliasExists)}; }
};

// JSON key "user_id".
struct UserIDExistsRequest {
  std::string UserID;
  static auto JSONFields() { return std::tuple{eventutil::Field("user_id", &UserIDExistsRequest::UserID)}; }
};
// JSON key "exists".
struct UserIDExistsResponse {
  bool UserIDExists = false;
  static auto JSONFields() { return std::tuple{eventutil::Field("exists", &UserIDExistsResponse::UserIDExists)}; }
};

class AppServiceQueryAPI {
 public:
  virtual ~AppServiceQueryAPI() = default;

  // Asks the application services whose alias namespaces cover the alias
  // whether it exists, in configuration order, until one answers 200.
  virtual Error RoomAliasExists(Context ctx, const RoomAliasExistsRequest& req, RoomAliasExistsResponse& res) = 0;
  // The same for a full user ID and the services' user namespaces.
  virtual Error UserIDExists(Context ctx, const UserIDExistsRequest& req, UserIDExistsResponse& res) = 0;
};

}  // namespace korvalin::appservice::api
