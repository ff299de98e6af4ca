/*
 * Turns passwords into bcrypt strings and checks them by hashing again. HashPassword draws a fresh
 * salt and packs it with the cost into a setting for crypt_r. ComparePassword passes the stored
 * hash as that setting, so old hashes keep verifying after the configured cost changes.
 */
#include "userapi/storage/accounts/bcrypt.h"

#include <crypt.h>

#include <memory>

#include "internal/crypto.h"

namespace korvalin::userapi::accounts {

const Error& ErrMismatchedHashAndPassword =
    *new Error(NewError("crypto/bcrypt: hashedPassword is not the hash of the given password"));
const Error& ErrHashTooShort = *new Error(NewError("crypto/bcrypt: hashedSecret too short to be a bcrypted password"));

namespace {

// "$2b$10$" + 22 salt characters + 31 hash characters.
constexpr size_t kBcryptHashLength = 60;

// crypt_r stops at the first NUL, so a password holding one would match
// its own prefix: such passwords are refused instead.
bool HasNUL(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

Result<std::string> HashPassword(std::string_view password, int cost) {
  if (HasNUL(password)) return NewError("crypto/bcrypt: password contains a NUL byte");
  std::string random = crypto::RandomBytes(16);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A negative cost becomes a huge unsigned count, which crypt_gensalt_rn refuses. The 16 random
  // bytes become the 22 salt characters.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), random.data(), static_cast<int>(random.size()),
                       setting, sizeof setting) == nullptr) {
    return Errorf("crypto/bcrypt: cost {} is outside the allowed range (4,31)", cost);
  }
  // crypt_data is large, so it lives on the heap; make_unique also zeroes it, as crypt_r needs
  // before first use.
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* out = crypt_r(pw.c_str(), setting, data.get());
  if (out == nullptr || out[0] == '*') return NewError("crypto/bcrypt: hashing failed");
  return std::string(out);
}

Error ComparePassword(std::string_view hash, std::string_view password) {
  // Sizes 0 to 58 stop here.
  if (hash.size() < kBcryptHashLength - 1) return ErrHashTooShort;
  if (hash.substr(0, 2) != "$2") return NewError("crypto/bcrypt: not a bcrypt hash");
  if (HasNUL(password)) return ErrMismatchedHashAndPassword;
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  std::string setting(hash);
  // crypt_r reads the version, cost and salt from the first 29 characters and ignores the old
  // digest after them.
  const char* out = crypt_r(pw.c_str(), setting.c_str(), data.get());
  if (out == nullptr || out[0] == '*') return NewError("crypto/bcrypt: malformed hash");
  if (!crypto::ConstantTimeEqual(out, hash)) return ErrMismatchedHashAndPassword;
  return {};
}

}  // namespace korvalin::userapi::accounts
