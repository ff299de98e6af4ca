#pragma once
// Login tokens: macaroons (version 2, binary encoding, as unpadded
// URL-safe base64 text) naming a user, MACed with a server key.

#include <chrono>
#include <string>

#include "internal/errors.h"

namespace hollowmere {

struct TokenOptions {
  std::string ServerPrivateKey;  // key bytes
  std::string ServerName;
  std::string UserID;
  // Zero means kDefaultLoginTokenLifetime.
  std::chrono::milliseconds Duration{0};
};

inline constexpr std::chrono::minutes kDefaultLoginTokenLifetime{5};

// "The given TokenOptions is invalid" without a key, server name or user
// ID; "Macaroon creation failed: %s" when the token library fails.
korvalin::Result<std::string> GenerateLoginToken(const TokenOptions& op);

}  // namespace hollowmere
