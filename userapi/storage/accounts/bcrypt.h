#pragma once
// bcrypt password hashes ("$2b$" through libcrypt).

#include <string>
#include <string_view>

#include "internal/errors.h"

namespace korvalin::userapi::accounts {

// The password does not match the hash.
extern const Error& ErrMismatchedHashAndPassword;
// The stored hash is too short to be a bcrypt hash (the empty hash of a
// password-less account included).
extern const Error& ErrHashTooShort;

// A "$2b$" hash at the cost, with a salt from the CSPRNG.
Result<std::string> HashPassword(std::string_view password, int cost);
// Nil when password matches hash.
Error ComparePassword(std::string_view hash, std::string_view password);

}  // namespace korvalin::userapi::accounts
