#pragma once
// The per-client limiter of the rate-limited client routes: a client may
// start at most Threshold limited requests in any cool-off window, each
// admitted request holding its slot for the cool-off period. A client is
// a remote IP address; on loopback, where the node's own clients all come
// from, a connection.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/clock.h"
#include "internal/http/message.h"
#include "setup/config/config.h"
#include "util/json.h"

namespace korvalin::clientapi::routing {

class rateLimits {
 public:
  // How often entries with no slot in use are dropped.
  static constexpr std::chrono::seconds kCleanInterval{30};

  explicit rateLimits(const config::RateLimiting& settings, std::shared_ptr<clocks::Clock> clock = nullptr);

  // The 429 answer when the client is over its limit, else nothing (and a
  // slot is taken).
  std::optional<util::JSONResponse> rateLimit(const http::Request& req);

  size_t ClientCount();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  void CleanLocked(TimePoint now);

  bool enabled_;
  int64_t requestThreshold_;
  std::chrono::milliseconds cooloffDuration_;
  std::shared_ptr<clocks::Clock> clock_;
  std::mutex mu_;
  // Client key -> the times at which its held slots free, oldest first.
  std::unordered_map<std::string, std::deque<TimePoint>> limits_;  // guarded by mu_
  TimePoint lastClean_;                                            // guarded by mu_
};

}  // namespace korvalin::clientapi::routing
