#pragma once
// The three federation calls the key server makes to other servers, as an
// interface: the library's signing client (over the overlay) in this
// process, a fake in tests.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hollowmere/client.h"
#include "hollowmere/devicetypes.h"
#include "internal/context.h"

namespace korvalin::keyserver::internal {

class FederationClient {
 public:
  virtual ~FederationClient() = default;
  // GET /_matrix/federation/v1/user/devices/{userID}
  virtual Result<hollowmere::RespUserDevices> GetUserDevices(Context ctx, const hollowmere::ServerName& s,
                                                             const std::string& userID) = 0;
  // POST /_matrix/federation/v1/user/keys/query
  virtual Result<hollowmere::RespQueryKeys> QueryKeys(Context ctx, const hollowmere::ServerName& s,
                                                      const std::map<std::string, std::vector<std::string>>& keys) = 0;
  // POST /_matrix/federation/v1/user/keys/claim
  virtual Result<hollowmere::RespClaimKeys> ClaimKeys(
      Context ctx, const hollowmere::ServerName& s,
      const std::map<std::string, std::map<std::string, std::string>>& oneTimeKeys) = 0;
};

// The library's signing client seen through the interface.
std::shared_ptr<FederationClient> WrapFederationClient(std::shared_ptr<hollowmere::FederationClient> client);

}  // namespace korvalin::keyserver::internal
