#pragma once
// The federation sender's internal API, as far as other components use it
// so far. The component itself fills this in.

#include <string>
#include <vector>

#include "hollowmere/identifiers.h"
#include "internal/context.h"
#include "internal/errors.h"

namespace korvalin::federationsender::api {

struct PerformServersAliveRequest {
  std::vector<hollowmere::ServerName> Servers;
};
struct PerformServersAliveResponse {};

class FederationSenderInternalAPI {
 public:
  virtual ~FederationSenderInternalAPI() = default;

  // Takes each server off the blacklist (a failure there is ignored) and
  // retries its outgoing queue at once.
  virtual Error PerformServersAlive(Context ctx, const PerformServersAliveRequest& req,
                                    PerformServersAliveResponse& res) = 0;
};

}  // namespace korvalin::federationsender::api
