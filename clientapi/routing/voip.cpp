// TURN credentials from the configuration: time-limited ones made with the
// shared secret, or the fixed username and password.

#include <boost/json.hpp>

#include "clientapi/routing/routing.h"
#include "internal/crypto.h"
#include "util/jsonerror.h"

namespace korvalin::clientapi::routing {

using Resp = util::JSONResponse;

// The username carries its own expiry time and the password is an HMAC over that username, so a
// TURN server holding the same secret can verify both without a lookup. The shared secret wins
// when a fixed pair is configured too.
Resp RequestTurnServer(http::Request& req, const Device& dev, const config::ClientAPI& cfg, clocks::Clock& clock) {
  const config::TURN& turn = cfg.TURN;
  if (turn.URIs.empty() || turn.UserLifetime.empty()) return Resp{200, boost::json::object{}, {}};
  // Checked at start, so this parses.
  auto lifetime = config::ParseDuration(turn.UserLifetime);
  if (!lifetime.ok()) {
    util::GetLogger(req.ctx).WithError(lifetime.error()).Error("time.ParseDuration failed");
    return jsonerror::InternalServerError();
  }
  boost::json::array uris;
  for (const auto& u : turn.URIs) uris.emplace_back(u);
  boost::json::object res{{"uris", std::move(uris)},
                          {"ttl", std::chrono::duration_cast<std::chrono::seconds>(*lifetime).count()}};
  if (!turn.SharedSecret.empty()) {
    auto expiry = clock.Now() + *lifetime;
    int64_t expirySeconds = std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count();
    // Example: at Unix time 1000 with a lifetime of one hour, "ttl" is 3600 and the username is
    // "4600:" followed by the user ID.
    std::string username = std::to_string(expirySeconds) + ":" + dev.UserID;
    res["username"] = username;
    // The HMAC covers the exact string sent as "username"; changing either alone breaks the match.
    res["password"] = crypto::Base64Encode(crypto::HMACSHA1(turn.SharedSecret, username));
  } else if (!turn.Username.empty() && !turn.Password.empty()) {
    res["username"] = turn.Username;
    res["password"] = turn.Password;
  } else {
    // URIs without credentials are dropped, giving the same empty object as no TURN setup.
    return Resp{200, boost::json::object{}, {}};
  }
  return Resp{200, std::move(res), {}};
}

}  // namespace korvalin::clientapi::routing
