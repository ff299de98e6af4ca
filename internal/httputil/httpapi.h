#pragma once
// The wrappers every client, federation and media route is registered
// through: a tracing span per route, optional wire dumps, the access-token
// check, the federation request check with the sender wake-up, HTML routes
// with a request counter, and the basic-auth guard of the metrics route.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "hollowmere/identifiers.h"
#include "hollowmere/signing.h"
#include "internal/clock.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "internal/http/message.h"
#include "internal/http/server.h"
#include "internal/httputil/basic_auth.h"
#include "internal/httputil/interfaces.h"
#include "util/json.h"

namespace korvalin::httputil {

// The environment switch of the wire dumps; only "1" turns them on.
inline constexpr const char* kTraceHTTPEnv = "KORVALIN_TRACE_HTTP";

using ExternalHandler = std::function<util::JSONResponse(http::Request&)>;
using AuthHandler = std::function<util::JSONResponse(http::Request&, const Device&)>;
using FedHandler = std::function<util::JSONResponse(http::Request&, const FederationRequest&,
                                                    const std::map<std::string, std::string>& vars)>;
// Writes its page into w itself; returns an answer only on failure.
using HTMLHandler = std::function<std::optional<util::JSONResponse>(http::Response& w, http::Request& r)>;

// Tells the federation sender that a server that called us is alive, at
// most once a minute per server after a successful report.
class FederationWakeups {
 public:
  using SpawnFunc = std::function<void(std::function<void()>)>;

  // clock and spawn are for tests; by default the system's clock and a new
  // task.
  explicit FederationWakeups(FederationSenderInternalAPI* fsAPI, std::shared_ptr<clocks::Clock> clock = nullptr,
                             SpawnFunc spawn = nullptr);

  void Wakeup(Context ctx, const hollowmere::ServerName& origin);
  // Runs fn as the wake-up task of a request.
  void Spawn(std::function<void()> fn) const { spawn_(std::move(fn)); }

  FederationSenderInternalAPI* FsAPI;

 private:
  std::shared_ptr<clocks::Clock> clock_;
  SpawnFunc spawn_;
  std::mutex mu_;
  std::unordered_map<hollowmere::ServerName, Clock::time_point> origins;  // guarded by mu_
};

http::Handler MakeExternalAPI(const std::string& metricsName, ExternalHandler f);
http::Handler MakeAuthAPI(const std::string& metricsName, UserInternalAPI* userAPI, AuthHandler f);
// The request passes hollowmere::VerifyHTTPRequest against keyRing, with
// serverName as the expected destination, before f sees it.
http::Handler MakeFedAPI(const std::string& metricsName, hollowmere::ServerName serverName,
                         hollowmere::JSONVerifier* keyRing, std::shared_ptr<FederationWakeups> wakeups, FedHandler f);
// Registers the route's request counter; a second route of the same name
// ends the process at start.
http::Handler MakeHTMLAPI(const std::string& metricsName, HTMLHandler f);

http::Handler WrapHandlerInBasicAuth(http::Handler h, const BasicAuth& b);

// Percent-decodes each value as one path segment ("%2F" -> "/", "+" kept).
Result<std::map<std::string, std::string>> URLDecodeMapValues(const std::map<std::string, std::string>& vars);

}  // namespace korvalin::httputil
