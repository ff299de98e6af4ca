/*
 * Encodes CSPRNG bytes as text for access tokens and for interactive-authentication session IDs.
 */
#include "clientapi/auth/auth.h"

#include "internal/crypto.h"

namespace korvalin::clientapi::auth {

Result<std::string> GenerateAccessToken() {
  return crypto::Base64URLEncodeUnpadded(crypto::RandomBytes(tokenByteLength));
}

}  // namespace korvalin::clientapi::auth
