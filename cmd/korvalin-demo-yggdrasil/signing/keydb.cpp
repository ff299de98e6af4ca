#include "cmd/korvalin-demo-yggdrasil/signing/keydb.h"

#include <chrono>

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

Result<KeyResults> YggdrasilKeys::FetchKeys(const Context& ctx, const KeyRequests& requests) {
  auto now = std::chrono::system_clock::now();
  auto valid_until = static_cast<Timestamp>(
      std::chrono::duration_cast<std::chrono::milliseconds>((now + kValidity).time_since_epoch()).count());
  KeyResults out;
  for (const auto& [req, at] : requests) {
    // Server names compare byte for byte, and derived names are lowercase:
    // an uppercase spelling is a different server, not this key.
    if (!IsLowerHexKey(req.server_name)) continue;
    std::optional<crypto::Bytes> key = crypto::HexDecode(req.server_name);
    if (!key) continue;
    out[req] = PublicKeyLookupResult{std::move(*key), 0, valid_until};
  }
  return out;
}

}  // namespace korvalin::signing
