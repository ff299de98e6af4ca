/*
 * Turns a request's access token into the device it belongs to, or into the error response to
 * send. VerifyUserFromRequest takes the token from ExtractAccessToken, asks userAPI about it and
 * stops at the first check that fails.
 */
#include "internal/httputil/auth.h"

#include "util/jsonerror.h"

namespace korvalin::httputil {

Result<std::string> ExtractAccessToken(const http::Request& req) {
  std::string header = req.headers.Get("Authorization");
  std::string query = req.QueryParam("access_token").value_or("");
  // A token in both places is refused, even when the two are equal.
  if (!header.empty() && !query.empty()) {
    return NewError("mixing Authorization headers and access_token query parameters");
  }
  if (!query.empty()) return query;
  if (header.empty()) return NewError("missing access token");
  auto space = header.find(' ');
  // The scheme is matched exactly, case included. For "Bearer abc" space is 6, and the token is
  // what follows it, "abc".
  if (space == std::string::npos || header.substr(0, space) != "Bearer") {
    return NewError("invalid Authorization header");
  }
  return header.substr(space + 1);
}

std::variant<Device, util::JSONResponse> VerifyUserFromRequest(http::Request& req, UserInternalAPI& userAPI) {
  auto token = ExtractAccessToken(req);
  if (!token.ok()) return jsonerror::Respond(401, "M_MISSING_TOKEN", token.error().Message());
  QueryAccessTokenRequest q{*token, req.QueryParam("user_id").value_or("")};
  QueryAccessTokenResponse res;
  if (Error err = userAPI.QueryAccessToken(req.ctx, q, res)) {
    util::GetLogger(req.ctx).WithError(err).Error("userAPI.QueryAccessToken failed");
    return jsonerror::Respond(500, "M_UNKNOWN", "Internal Server Error");
  }
  // A refusal is checked before the missing device, so it answers 403 and not 401.
  if (const auto* forbidden = As<ErrorForbidden>(res.Err)) {
    return jsonerror::Respond(403, "M_FORBIDDEN", forbidden->message);
  }
  if (!res.Device) return jsonerror::Respond(401, "M_UNKNOWN_TOKEN", "Unknown token");
  return *res.Device;
}

}  // namespace korvalin::httputil
