#pragma once
// The peer key store: on the overlay a server name is the hex of the node's
// ed25519 public key, so the key that verifies a server's signatures is its
// name. This store answers the key ring from the name alone; nothing is
// fetched and nothing needs keeping.
//
// KeyDatabase below is the least the key ring asks of its database. The
// key ring itself does not exist yet; when it lands, its own types take the
// place of these and this store implements them.

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "internal/context.h"
#include "internal/crypto.h"
#include "internal/errors.h"

namespace korvalin::signing {

// Milliseconds since the Unix epoch.
using Timestamp = uint64_t;

struct PublicKeyLookupRequest {
  std::string server_name;
  std::string key_id;  // "ed25519:…"
  friend bool operator<(const PublicKeyLookupRequest& a, const PublicKeyLookupRequest& b) {
    return std::tie(a.server_name, a.key_id) < std::tie(b.server_name, b.key_id);
  }
  friend bool operator==(const PublicKeyLookupRequest& a, const PublicKeyLookupRequest& b) = default;
};

struct PublicKeyLookupResult {
  crypto::Bytes key;         // the raw 32-byte verify key
  Timestamp expired_ts = 0;  // 0: not an expired key
  Timestamp valid_until_ts = 0;
};

using KeyRequests = std::map<PublicKeyLookupRequest, Timestamp>;  // request -> the time it must be valid at
using KeyResults = std::map<PublicKeyLookupRequest, PublicKeyLookupResult>;

class KeyDatabase {
 public:
  virtual ~KeyDatabase() = default;
  virtual std::string FetcherName() const = 0;
  // The keys it knows among those asked; requests it cannot answer are
  // left out of the result.
  virtual Result<KeyResults> FetchKeys(const Context& ctx, const KeyRequests& requests) = 0;
  virtual Error StoreKeys(const Context& ctx, const KeyResults& results) = 0;
};

class YggdrasilKeys final : public KeyDatabase {
 public:
  std::string FetcherName() const override { return "yggdrasil"; }
  // Answers every request whose server name is 64 lowercase hex digits with
  // the key that name encodes, whatever key ID was asked.
  Result<KeyResults> FetchKeys(const Context& ctx, const KeyRequests& requests) override;
  // Keys derived from names need no keeping.
  Error StoreKeys(const Context& ctx, const KeyResults& results) override { return Error(); }
};

}  // namespace korvalin::signing
