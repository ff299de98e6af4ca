#pragma once
// Access tokens of the client API: reading one from a request, resolving
// it to the caller's device, and making new ones.

#include <string>
#include <variant>

#include "internal/errors.h"
#include "internal/http/message.h"
#include "internal/httputil/auth.h"

namespace korvalin::clientapi::auth {

// Bytes of randomness in a token.
inline constexpr size_t tokenByteLength = 32;

// The request's token ("Authorization: Bearer <token>" or the
// "access_token" query parameter).
inline Result<std::string> ExtractAccessToken(const http::Request& req) {
  return ::korvalin::httputil::ExtractAccessToken(req);
}

inline std::variant<::korvalin::httputil::Device, util::JSONResponse> VerifyUserFromRequest(
    http::Request& req, ::korvalin::httputil::UserInternalAPI& userAPI) {
  return ::korvalin::httputil::VerifyUserFromRequest(req, userAPI);
}

// 32 bytes from the CSPRNG as 43 characters of unpadded URL-safe base64.
Result<std::string> GenerateAccessToken();

}  // namespace korvalin::clientapi::auth
