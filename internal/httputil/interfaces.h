#pragma once
// What the handler wrappers need of the user API, the client API's token
// check, the federation transport and the federation sender. The
// components themselves are built elsewhere; these are the few operations
// and records the wrappers call, kept small so the wrappers build first.

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "federationsender/api/api.h"
#include "hollowmere/identifiers.h"
#include "hollowmere/request.h"
#include "hollowmere/signing.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "internal/http/message.h"
#include "util/json.h"

namespace korvalin::httputil {

// The authenticated caller of a client request.
struct Device {
  Device() = default;
  Device(std::string id, std::string userID, std::string accessToken = "", int64_t sessionID = 0,
         std::string appserviceID = "")
      : ID(std::move(id)),
        UserID(std::move(userID)),
        AccessToken(std::move(accessToken)),
        SessionID(sessionID),
        AppserviceID(std::move(appserviceID)) {}

  std::string ID;  // the device ID
  std::string UserID;
  std::string AccessToken;
  // Numbers the device's sessions; kept with the transactions it sends.
  int64_t SessionID = 0;
  std::string AppserviceID;  // empty for ordinary devices
  // A guest's (registered with kind=guest): held to the rooms that let
  // guests in.
  bool IsGuest = false;
};

struct QueryAccessTokenRequest {
  std::string AccessToken;
  std::string AppServiceUserID;
};

struct QueryAccessTokenResponse {
  std::optional<httputil::Device> Device;  // absent for an unknown token
  Error Err;                               // a refusal, such as ErrorForbidden
};

// The user API's refusal of an application service's token.
class ErrorForbidden final : public ErrorInfo {
 public:
  explicit ErrorForbidden(std::string message) : message(std::move(message)) {}
  std::string Message() const override { return "Forbidden: " + message; }
  std::string message;
};

// The part of the user API that resolves access tokens.
class UserInternalAPI {
 public:
  virtual ~UserInternalAPI() = default;
  virtual Error QueryAccessToken(Context ctx, const QueryAccessTokenRequest& req, QueryAccessTokenResponse& res) = 0;
};

// A verified server-server request.
using hollowmere::FederationRequest;

// The federation sender, of which the federation routes call only
// PerformServersAlive.
using federationsender::api::FederationSenderInternalAPI;
using federationsender::api::PerformServersAliveRequest;
using federationsender::api::PerformServersAliveResponse;

}  // namespace korvalin::httputil
