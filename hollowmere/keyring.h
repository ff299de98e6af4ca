#pragma once
// The key ring: checks signed JSON with the keys of the signing servers,
// taken from its key database and, when that lacks them, from its fetchers.

#include <memory>
#include <vector>

#include "hollowmere/keys.h"
#include "hollowmere/signing.h"

namespace hollowmere {

class KeyRing final : public JSONVerifier {
 public:
  // Asked in order for keys the database lacks or holds only expired; what
  // they find is stored in the database.
  std::vector<std::shared_ptr<KeyFetcher>> KeyFetchers;
  std::shared_ptr<hollowmere::KeyDatabase> KeyDatabase;
  // Threads the checks of one call are spread over; 0 means one per core.
  size_t Parallelism = 0;

  // A request verifies when the message carries at least one ed25519
  // signature of its server under a key known and valid at AtTS, and every
  // such signature is good. The overall error only when the key database
  // fails; a fetcher's failure is logged and the next one asked.
  Result<std::vector<VerifyJSONResult>> VerifyJSONs(korvalin::Context ctx,
                                                    const std::vector<VerifyJSONRequest>& requests) override;
};

}  // namespace hollowmere
