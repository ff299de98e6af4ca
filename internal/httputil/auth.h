#pragma once
// The access-token check of client requests.

#include <string>
#include <variant>

#include "internal/errors.h"
#include "internal/http/message.h"
#include "internal/httputil/interfaces.h"
#include "util/json.h"

namespace korvalin::httputil {

// The token from "Authorization: Bearer <token>" or the "access_token"
// query parameter.
Result<std::string> ExtractAccessToken(const http::Request& req);

// The caller's device, or the answer to send instead.
std::variant<Device, util::JSONResponse> VerifyUserFromRequest(http::Request& req, UserInternalAPI& userAPI);

}  // namespace korvalin::httputil
