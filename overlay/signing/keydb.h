#pragma once
// The peer key store: on the overlay a server name is the hex of the node's
// ed25519 public key, so the key that verifies a server's signatures is its
// name. This store is the key ring's database and answers it from the name
// alone; nothing is fetched and nothing needs keeping.

#include <string>

#include "hollowmere/keys.h"
#include "internal/context.h"
#include "internal/errors.h"

namespace korvalin::signing {

class YggdrasilKeys final : public hollowmere::KeyDatabase {
 public:
  std::string FetcherName() const override { return "yggdrasil"; }
  // Answers every request whose server name is 64 lowercase hex digits with
  // the key that name encodes, whatever key ID was asked.
  Result<hollowmere::KeyLookupResults> FetchKeys(Context ctx, const hollowmere::KeyLookupRequests& requests) override;
  // Keys derived from names need no keeping.
  Error StoreKeys(Context ctx, const hollowmere::KeyLookupResults& results) override { return Error(); }
};

}  // namespace korvalin::signing
