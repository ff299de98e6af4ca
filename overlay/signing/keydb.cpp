#include "overlay/signing/keydb.h"

#include <chrono>

#include "internal/crypto.h"

namespace korvalin::signing {

namespace {

// Keys derived from names never change, so they are valid "for ever"; a
// year ahead of now is as far as any strict validity check looks.
constexpr std::chrono::hours kValidity{24 * 365};

bool IsLowerHexKey(const std::string& s) {
  if (s.size() != 2 * crypto::kEd25519PublicKeySize) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<hollowmere::KeyLookupResults> YggdrasilKeys::FetchKeys(Context ctx,
                                                              const hollowmere::KeyLookupRequests& requests) {
  hollowmere::Timestamp validUntil = hollowmere::AsTimestamp(std::chrono::system_clock::now() + kValidity);
  hollowmere::KeyLookupResults out;
  for (const auto& [req, at] : requests) {
    // Server names compare byte for byte, and derived names are lowercase:
    // an uppercase spelling is a different server, not this key.
    if (!IsLowerHexKey(req.ServerName)) continue;
    std::optional<crypto::Bytes> key = crypto::HexDecode(req.ServerName);
    if (!key) continue;
    out[req] = hollowmere::PublicKeyLookupResult{hollowmere::VerifyKey{hollowmere::Base64Bytes{std::move(*key)}}, 0,
                                                 validUntil};
  }
  return out;
}

}  // namespace korvalin::signing
