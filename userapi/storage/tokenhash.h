#pragma once
// Bearer tokens (access tokens, OpenID tokens) are kept only as their
// SHA-256: a copy of the database hands out no working credentials. Lookups
// hash the token they are given.

#include <string>
#include <string_view>

#include "internal/crypto.h"

namespace korvalin::userapi::storage {

inline std::string HashToken(std::string_view token) { return crypto::HexEncode(crypto::SHA256(token)); }

}  // namespace korvalin::userapi::storage
